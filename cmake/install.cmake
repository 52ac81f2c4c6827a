# Installation: headers, the static and the shared library, a CMake package and a pkg-config file.
#
#   <prefix>/include/utils/*.hpp
#   <prefix>/<libdir>/libutils.a, libutils.so -> libutils.so.0 -> libutils.so.0.2.1
#   <prefix>/<libdir>/cmake/utils/utilsConfig.cmake, utilsConfigVersion.cmake, utilsTargets*.cmake
#   <prefix>/<libdir>/pkgconfig/utils.pc
#   <prefix>/bin/logfetch, <prefix>/share/man/man1/logfetch.1.gz
#
# Every rule names the component, and so the Debian package, that carries its files (see
# cmake/packaging.cmake): `tool` the program and its manual page, `runtime` the shared library,
# `dev` everything a program built on the library needs besides. On Windows the tool component
# holds logfetch.exe and devsim.exe at the top of the prefix, for the ZIP archive.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(UTILS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/utils)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/utils
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp")

install(TARGETS utils
  EXPORT utilsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# A stripped install (cmake --install --strip, and the packages) strips the programs and the
# shared library whole, and the static library of its debugging information only.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:utils>\")
    endif()" COMPONENT dev)
endif()
if(TARGET utils_shared)
  # The versioned library for the run time, the unversioned link for the linker. A shared
  # library is not a program: no execute bits.
  install(TARGETS utils_shared
    EXPORT utilsTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT runtime NAMELINK_COMPONENT dev
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
if(WIN32)
  install(TARGETS logfetch devsim RUNTIME DESTINATION . COMPONENT tool)
else()
  install(TARGETS logfetch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  # The manual page, compressed as man and the Debian policy expect it (no name or time stamp
  # in the gzip header, so the package is the same whenever it is built).
  find_program(UTILS_GZIP gzip)
  if(UTILS_GZIP)
    set(UTILS_MAN_DIR ${PROJECT_BINARY_DIR}/man)
    add_custom_command(OUTPUT ${UTILS_MAN_DIR}/logfetch.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${UTILS_MAN_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tool/logfetch.1 ${UTILS_MAN_DIR}/logfetch.1
      COMMAND ${UTILS_GZIP} -9nf ${UTILS_MAN_DIR}/logfetch.1
      DEPENDS ${PROJECT_SOURCE_DIR}/tool/logfetch.1
      COMMENT "Compressing the manual page logfetch(1)"
      VERBATIM)
    add_custom_target(logfetch_man ALL DEPENDS ${UTILS_MAN_DIR}/logfetch.1.gz)
    install(FILES ${UTILS_MAN_DIR}/logfetch.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()
install(EXPORT utilsTargets
  NAMESPACE utils::
  DESTINATION ${UTILS_CMAKE_DIR}
  COMPONENT dev)

list(JOIN UTILS_BOOST_COMPONENTS " " UTILS_BOOST_COMPONENT_LIST)
if(UTILS_TLS_LIBS)
  set(UTILS_HAS_TLS TRUE)
else()
  set(UTILS_HAS_TLS FALSE)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/utilsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/utilsConfig.cmake
  INSTALL_DESTINATION ${UTILS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/utilsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/utilsConfig.cmake ${PROJECT_BINARY_DIR}/utilsConfigVersion.cmake
  DESTINATION ${UTILS_CMAKE_DIR}
  COMPONENT dev)

# pkg-config: -lutils takes the shared library, which names the Boost libraries it needs itself;
# `pkg-config --static` adds those for the static library (Boost ships no .pc files, so they
# are named directly). The public headers use Boost.Thread only through inline code that needs
# no Boost library, and threads: -pthread belongs to every program.
set(UTILS_PC_PRIVATE_LIBS "")
foreach(component ${UTILS_BOOST_COMPONENTS})
  string(APPEND UTILS_PC_PRIVATE_LIBS " -lboost_${component}")
endforeach()
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND UTILS_PC_PRIVATE_LIBS " -l${lib}")
endforeach()
if(UTILS_TLS_LIBS)
  string(APPEND UTILS_PC_PRIVATE_LIBS " -lssl -lcrypto")
endif()
# The prefix is found from the file's own place, so that the installed tree can be moved
# (and `cmake --install --prefix` works after configuring with another prefix).
file(RELATIVE_PATH UTILS_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" UTILS_PC_UP "${UTILS_PC_UP}")
set(UTILS_PC_PREFIX "\${pcfiledir}/${UTILS_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/utils.pc.in ${PROJECT_BINARY_DIR}/utils.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/utils.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
