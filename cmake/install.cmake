# Installation: headers, the static and the shared library, a CMake package and a pkg-config file.
#
#   <prefix>/include/utils/*.hpp
#   <prefix>/<libdir>/libutils.a, libutils.so -> libutils.so.0 -> libutils.so.0.1.0
#   <prefix>/<libdir>/cmake/utils/utilsConfig.cmake, utilsConfigVersion.cmake, utilsTargets*.cmake
#   <prefix>/<libdir>/pkgconfig/utils.pc
#   <prefix>/bin/logfetch

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(UTILS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/utils)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/utils
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")

set(UTILS_INSTALL_TARGETS utils)
if(TARGET utils_shared)
  list(APPEND UTILS_INSTALL_TARGETS utils_shared)
endif()
install(TARGETS ${UTILS_INSTALL_TARGETS}
  EXPORT utilsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET logfetch)
  install(TARGETS logfetch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(EXPORT utilsTargets
  NAMESPACE utils::
  DESTINATION ${UTILS_CMAKE_DIR})

list(JOIN UTILS_BOOST_COMPONENTS " " UTILS_BOOST_COMPONENT_LIST)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/utilsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/utilsConfig.cmake
  INSTALL_DESTINATION ${UTILS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/utilsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/utilsConfig.cmake ${PROJECT_BINARY_DIR}/utilsConfigVersion.cmake
  DESTINATION ${UTILS_CMAKE_DIR})

# pkg-config: Boost ships no .pc files, so its libraries are named directly. They are in Libs,
# not Libs.private, because the public headers use Boost (threads, mutexes) themselves.
set(UTILS_PC_BOOST_LIBS "")
foreach(component ${UTILS_BOOST_COMPONENTS})
  string(APPEND UTILS_PC_BOOST_LIBS " -lboost_${component}")
endforeach()
set(UTILS_PC_PRIVATE_LIBS "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND UTILS_PC_PRIVATE_LIBS " -l${lib}")
endforeach()
# The prefix is found from the file's own place, so that the installed tree can be moved
# (and `cmake --install --prefix` works after configuring with another prefix).
file(RELATIVE_PATH UTILS_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" UTILS_PC_UP "${UTILS_PC_UP}")
set(UTILS_PC_PREFIX "\${pcfiledir}/${UTILS_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/utils.pc.in ${PROJECT_BINARY_DIR}/utils.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/utils.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
