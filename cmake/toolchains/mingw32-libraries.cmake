# Read after CMake's own Windows-GNU rules (CMAKE_USER_MAKE_RULES_OVERRIDE of mingw32.cmake), once
# per language. Adds the system libraries that the static Boost needs in every program: the
# sockets of Boost.Asio and the random source of Boost.Filesystem's unique_path.
foreach(lang C CXX)
  if(DEFINED CMAKE_${lang}_STANDARD_LIBRARIES_INIT AND
     NOT CMAKE_${lang}_STANDARD_LIBRARIES_INIT MATCHES "-lws2_32")
    string(PREPEND CMAKE_${lang}_STANDARD_LIBRARIES_INIT "-lws2_32 -lmswsock -lbcrypt ")
  endif()
endforeach()
