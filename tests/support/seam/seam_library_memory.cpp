// SPDX-License-Identifier: MIT
// The receiver library's allocator: failure injection and the count of live blocks. Wrapped by
// its mangled names, kelvra::library_alloc(std::size_t, bool) and kelvra::library_free(void*).
#include <cstddef>

#include "seam.h"
#include "seam_internal.h"

#define REAL_ALLOC KELVRA_SEAM_SIZE_T_NAME(__real__ZN6kelvra13library_allocE, b)
#define WRAP_ALLOC KELVRA_SEAM_SIZE_T_NAME(__wrap__ZN6kelvra13library_allocE, b)

extern "C" {

void* REAL_ALLOC(std::size_t size, bool zero);
void __real__ZN6kelvra12library_freeEPv(void* block);

void* WRAP_ALLOC(std::size_t size, bool zero) {
    if (kelvra_seam::check(kelvra_seam::site::kLibraryAlloc) != 0) return nullptr;
    void* block = REAL_ALLOC(size, zero);
    if (block != nullptr) kelvra_seam::live_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void __wrap__ZN6kelvra12library_freeEPv(void* block) {
    if (block != nullptr) kelvra_seam::live_blocks.fetch_sub(1, std::memory_order_relaxed);
    __real__ZN6kelvra12library_freeEPv(block);
}

}  // extern "C"
