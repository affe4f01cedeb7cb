// SPDX-License-Identifier: MIT
// The receiver library's allocator: failure injection and the count of live blocks.
#include <cstddef>

#include "seam.h"
#include "seam_internal.h"

extern "C" {

void* __real_kelvra_internal_library_alloc(std::size_t size, bool zero);
void __real_kelvra_internal_library_free(void* block);

void* __wrap_kelvra_internal_library_alloc(std::size_t size, bool zero) {
    if (kelvra_seam::check(kelvra_seam::site::kLibraryAlloc) != 0) return nullptr;
    void* block = __real_kelvra_internal_library_alloc(size, zero);
    if (block != nullptr) kelvra_seam::live_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void __wrap_kelvra_internal_library_free(void* block) {
    if (block != nullptr) kelvra_seam::live_blocks.fetch_sub(1, std::memory_order_relaxed);
    __real_kelvra_internal_library_free(block);
}

}  // extern "C"
