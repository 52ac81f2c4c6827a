# 32-bit Windows console programs built with mingw-w64 (POSIX thread model) and run under Wine.
# Boost and GoogleTest for this target are not in Debian; scripts/setup-cross --windows builds
# them into build-windows/boost/install and build-windows/gtest/install, or below
# $UTILS_MINGW_DEPS_DIR when that is set.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(UTILS_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${UTILS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UTILS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${UTILS_MINGW_TRIPLE}-windres)

# 64-bit off_t for ftello and fseeko, and the C99 printf and scanf family of mingw-w64 (%zu,
# %llu, C99 rounding and exponents, vsnprintf's return value), as on the other builds.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D__USE_MINGW_ANSI_STDIO=1")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs to ship next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# The system libraries that the static Boost needs, at the end of every link line.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw32-libraries.cmake)

# CTest and gtest_discover_tests run the test programs through Wine.
find_program(UTILS_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${UTILS_WINE})

if(DEFINED ENV{UTILS_MINGW_DEPS_DIR})
  set(UTILS_MINGW_DEPS_DIR $ENV{UTILS_MINGW_DEPS_DIR})
else()
  get_filename_component(UTILS_MINGW_DEPS_DIR ${CMAKE_CURRENT_LIST_DIR}/../../build-windows ABSOLUTE)
endif()
set(UTILS_MINGW_BOOST_PREFIX ${UTILS_MINGW_DEPS_DIR}/boost/install)
set(UTILS_MINGW_GTEST_PREFIX ${UTILS_MINGW_DEPS_DIR}/gtest/install)

set(CMAKE_FIND_ROOT_PATH /usr/${UTILS_MINGW_TRIPLE} ${UTILS_MINGW_BOOST_PREFIX} ${UTILS_MINGW_GTEST_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME ON)
