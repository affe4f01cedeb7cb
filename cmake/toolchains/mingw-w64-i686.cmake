# Cross build for 32-bit Windows hosts: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake
#
# Hosts built with MSVC call with the stack aligned to 4 bytes only, while mingw's code assumes
# 16: every function that needs more realigns its own frame (-mstackrealign), so no SSE spill in
# an export, a callback or a thread entry can fault. SSE2 is the floor for the vector kernels;
# the baseline code stays i686 and the dispatcher asks the CPU.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(kelvra_mingw_triplet i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
set(CMAKE_C_FLAGS_INIT -mstackrealign)
set(CMAKE_CXX_FLAGS_INIT -mstackrealign)
