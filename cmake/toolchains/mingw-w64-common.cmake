# SPDX-License-Identifier: MIT
# Shared part of the two Windows cross toolchains (Debian's mingw-w64, posix thread model, so that
# std::thread and the pthread calls of the receiver library work). The including file sets
# kelvra_mingw_triplet and CMAKE_SYSTEM_PROCESSOR.
#
# KELVRA_WINDOWS_DEPS (cache or environment): prefix of the cross-built libusb
# (scripts/build-libusb-windows). pkg-config then looks there and only there, so the host's own
# libusb can never end up in a Windows build.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${kelvra_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kelvra_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${kelvra_mingw_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${kelvra_mingw_triplet})

if(NOT KELVRA_WINDOWS_DEPS AND DEFINED ENV{KELVRA_WINDOWS_DEPS})
  set(KELVRA_WINDOWS_DEPS $ENV{KELVRA_WINDOWS_DEPS})
endif()
set(KELVRA_WINDOWS_DEPS "${KELVRA_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built libusb")
# try_compile reads this file again, in the same process: without the prefix it would reset the
# environment below.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVRA_WINDOWS_DEPS)
if(KELVRA_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KELVRA_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${KELVRA_WINDOWS_DEPS}/lib/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /nonexistent)
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here (the Windows tests) run under Wine.
find_program(KELVRA_WINE wine)
if(KELVRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVRA_WINE})
endif()
