# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows hosts: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake
#
# SSE2 is the floor (as for every Windows since 8): float arithmetic then rounds each operation
# to single precision as on x86-64, where x87 code would keep excess precision and the DSP would
# no longer be bit-exact. AVX2 is still chosen at run time.
#
# Hosts built with MSVC call with the stack aligned to 4 bytes only, while mingw's code assumes
# 16: every function that needs more realigns its own frame (-mstackrealign), so no SSE spill in
# an export, a callback or a thread entry can fault.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(kelvra_mingw_triplet i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
