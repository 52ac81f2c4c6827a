# Packages made by CPack from the install rules of cmake/install.cmake, at the version of the
# project() line.
#
# Linux: three Debian packages, one per install component (cpack -G DEB in the build tree;
# configure with -DCMAKE_INSTALL_PREFIX=/usr for the multiarch library directory):
#   logfetch       the tool and its manual page                 (component tool)
#   libutils<N>    the shared library of soname libutils.so.<N>  (component runtime)
#   libutils-dev   headers, static library, the link to the shared one, CMake package and
#                  pkg-config file                              (component dev)
#   libutils-doc   the API reference in /usr/share/doc/libutils-doc/html (component doc; only
#                  from a tree configured with -DUTILS_BUILD_DOCS=ON, which builds it)
# Each carries /usr/share/doc/<package>/ with the copyright file, CHANGELOG.md as changelog.gz
# and the Debian changelog; these rules belong to the packages alone (EXCLUDE_FROM_ALL), so
# `cmake --install` does not install them. The run-time dependencies come from dpkg-shlibdeps.
#
# Windows: logfetch.exe, devsim.exe, the README and the LICENSE in logfetch-<version>-win32.zip
# (cpack -G ZIP in the mingw build tree).
#
# The licence (MIT, in LICENSE) is in every package: the Debian copyright file says it in
# Debian's machine-readable form, the archive carries LICENSE.

set(UTILS_PACKAGE_MAINTAINER "utils developers <utils@example.org>")
set(UTILS_PACKAGE_HOMEPAGE "https://example.org/utils")

set(CPACK_PACKAGE_NAME utils)
set(CPACK_PACKAGE_VENDOR "utils developers")
set(CPACK_PACKAGE_CONTACT "${UTILS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_OUTPUT_FILE_PREFIX packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL tool)
  # One folder of that name in the archive, with the programs and the README.
  set(CPACK_PACKAGE_FILE_NAME logfetch-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_TOOL_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION . COMPONENT tool EXCLUDE_FROM_ALL)
  include(CPack)
  return()
endif()

# The library's package is named after its soname, as the Debian policy asks.
set(UTILS_RUNTIME_PACKAGE libutils0)
if(TARGET utils_shared)
  get_target_property(UTILS_SOVERSION utils_shared SOVERSION)
  set(UTILS_RUNTIME_PACKAGE libutils${UTILS_SOVERSION})
endif()
set(UTILS_DEB_RELEASE 1)
set(UTILS_DEB_VERSION ${PROJECT_VERSION}-${UTILS_DEB_RELEASE})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool)
if(TARGET utils_shared)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
endif()
list(APPEND CPACK_COMPONENTS_ALL dev)
if(TARGET docs AND UTILS_BUILD_DOCS)
  list(APPEND CPACK_COMPONENTS_ALL doc)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${UTILS_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UTILS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${UTILS_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SOURCE utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME logfetch)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "print the log of a device's cloud-service plug-in as it streams in
logfetch connects to the log service of a network device on TCP port 1555,
asks for the log of the device's cloud-service plug-in at a verbosity level
and prints the log text as it arrives. When an exchange ends it prints a
banner with the reason and starts again, for as long as it runs.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${UTILS_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader's cache is refreshed by libc's ldconfig trigger. (CPack also writes a postinst
# and a postrm that call ldconfig themselves; they are redundant but harmless.)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "utility library for logging, files, time and text
The utils library offers a log front end with a log file, rotation, archives,
listeners and crash saves; numbered crash files; file helpers with atomic
replacement and listing by pattern; time values and calendar days; number
scanners, text encoders and code-page converters; parameter sets; language
names and translation discovery; thread priorities and aligned allocation.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libutils-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The public headers use Boost, and the CMake package and the pkg-config file name its
# libraries: the development packages of the Boost libraries that utilsConfig.cmake finds.
set(UTILS_DEV_DEPENDS "libboost-dev (>= 1.74)")
foreach(component system filesystem regex thread date-time)
  string(APPEND UTILS_DEV_DEPENDS ", libboost-${component}-dev (>= 1.74)")
endforeach()
# The static library links OpenSSL (the TLS forwarder), and the CMake package finds it.
if(UTILS_TLS_LIBS)
  string(APPEND UTILS_DEV_DEPENDS ", libssl-dev")
endif()
if(TARGET utils_shared)
  set(UTILS_DEV_DEPENDS "${UTILS_RUNTIME_PACKAGE} (= ${UTILS_DEB_VERSION}), ${UTILS_DEV_DEPENDS}")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${UTILS_DEV_DEPENDS}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "utility library for logging, files, time and text (development files)
The utils library offers a log front end with a log file, rotation, archives,
listeners and crash saves; numbered crash files; file helpers with atomic
replacement and listing by pattern; time values and calendar days; number
scanners, text encoders and code-page converters; parameter sets; language
names and translation discovery; thread priorities and aligned allocation.
.
This package holds the headers, the static library, the CMake package
(find_package(utils)) and the pkg-config file (utils.pc).")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME libutils-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DOC_DESCRIPTION "utility library for logging, files, time and text (API reference)
The utils library offers a log front end with a log file, rotation, archives,
listeners and crash saves; numbered crash files; file helpers with atomic
replacement and listing by pattern; time values and calendar days; number
scanners, text encoders and code-page converters; parameter sets; language
names and translation discovery; thread priorities and aligned allocation.
.
This package holds the API reference in HTML, generated from the headers,
in /usr/share/doc/libutils-doc/html.")

# The Debian changelog: one entry for this version, dated as CHANGELOG.md dates it.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md UTILS_CHANGELOG_HEADING
  REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9-]+$")
if(UTILS_CHANGELOG_HEADING MATCHES " - ([0-9-]+)$")
  set(UTILS_RELEASE_DATE ${CMAKE_MATCH_1})
else()
  message(WARNING "CHANGELOG.md has no entry \"## [${PROJECT_VERSION}] - DATE\"")
  string(TIMESTAMP UTILS_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
execute_process(COMMAND date -u -R -d "${UTILS_RELEASE_DATE} 00:00:00"
  OUTPUT_VARIABLE UTILS_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE UTILS_DATE_RESULT)
if(NOT UTILS_DATE_RESULT EQUAL 0)
  string(TIMESTAMP UTILS_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(UTILS_DEB_DOC_DIR ${PROJECT_BINARY_DIR}/debian-doc)
file(WRITE ${UTILS_DEB_DOC_DIR}/changelog.Debian.new
  "utils (${UTILS_DEB_VERSION}) unstable; urgency=medium\n\n"
  "  * Version ${PROJECT_VERSION}; changelog.gz beside this file says what it holds.\n\n"
  " -- ${UTILS_PACKAGE_MAINTAINER}  ${UTILS_RELEASE_DATE_RFC2822}\n")
# Copied only when it changed, so that the compressed forms are not made again on every run.
configure_file(${UTILS_DEB_DOC_DIR}/changelog.Debian.new ${UTILS_DEB_DOC_DIR}/changelog.Debian COPYONLY)

if(UTILS_GZIP)
  add_custom_command(OUTPUT ${UTILS_DEB_DOC_DIR}/changelog.Debian.gz ${UTILS_DEB_DOC_DIR}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${UTILS_DEB_DOC_DIR}/changelog
    COMMAND ${UTILS_GZIP} -9nkf ${UTILS_DEB_DOC_DIR}/changelog.Debian
    COMMAND ${UTILS_GZIP} -9nf ${UTILS_DEB_DOC_DIR}/changelog
    DEPENDS ${UTILS_DEB_DOC_DIR}/changelog.Debian ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    COMMENT "Compressing the changelogs of the Debian packages"
    VERBATIM)
  add_custom_target(utils_deb_doc ALL
    DEPENDS ${UTILS_DEB_DOC_DIR}/changelog.Debian.gz ${UTILS_DEB_DOC_DIR}/changelog.gz)
  foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
      ${UTILS_DEB_DOC_DIR}/changelog.gz ${UTILS_DEB_DOC_DIR}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()


include(CPack)
