# SPDX-License-Identifier: MIT
# Cross toolchain for 64-bit ARM Linux (Debian's g++-aarch64-linux-gnu) over a sysroot of Debian's
# arm64 packages unpacked by scripts/build-arm64: libsoapysdr-dev and umockdev cannot be installed
# beside their amd64 forms, so nothing of arm64 is installed into the machine itself.
#
# KELVRA_ARM64_SYSROOT (cache or environment): the unpacked arm64 root.
# KELVRA_ARM64_CC=clang (environment): Clang for the target instead of Debian's cross GCC (it uses
# the cross GCC's runtime files, which stay installed when g++-multilib displaces the compiler).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
if("$ENV{KELVRA_ARM64_CC}" STREQUAL "clang")
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
  set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
else()
  set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()

if(NOT KELVRA_ARM64_SYSROOT AND DEFINED ENV{KELVRA_ARM64_SYSROOT})
  set(KELVRA_ARM64_SYSROOT $ENV{KELVRA_ARM64_SYSROOT})
endif()
if(NOT KELVRA_ARM64_SYSROOT)
  message(FATAL_ERROR "KELVRA_ARM64_SYSROOT is not set: scripts/build-arm64 makes the sysroot")
endif()
set(KELVRA_ARM64_SYSROOT "${KELVRA_ARM64_SYSROOT}" CACHE PATH "Unpacked Debian arm64 root")
# try_compile reads this file again in the same process.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVRA_ARM64_SYSROOT)

# The compiler's own C++ headers and runtime stay the cross toolchain's; libc and every library
# come from the sysroot.
set(CMAKE_SYSROOT ${KELVRA_ARM64_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KELVRA_ARM64_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  "${KELVRA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${KELVRA_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under qemu's user-mode emulation, started through the sysroot's own
# loader with the sysroot's libraries. Not with qemu's -L: that maps "/" itself into the sysroot,
# so libudev, which resolves /sys paths from an opened "/", finds umockdev's fake /sys no more and
# the emulated receiver is never enumerated.
find_program(KELVRA_QEMU_AARCH64 qemu-aarch64)
if(KELVRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVRA_QEMU_AARCH64}
    ${KELVRA_ARM64_SYSROOT}/lib/ld-linux-aarch64.so.1 --library-path
    ${KELVRA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${KELVRA_ARM64_SYSROOT}/lib/aarch64-linux-gnu)
endif()
