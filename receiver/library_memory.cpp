// SPDX-License-Identifier: MIT
#include "library_memory.h"

#include <cstring>
#include <new>

namespace {

constexpr std::size_t kLibraryAlignment = 64;

}  // namespace

void* kelvra_internal_library_alloc(std::size_t size, bool zero) {
    const std::size_t rounded =
        (size + kLibraryAlignment - 1) / kLibraryAlignment * kLibraryAlignment;
    // The aligned operator new is the one aligned allocation every C++ runtime has.
    void* block = ::operator new (rounded, std::align_val_t{kLibraryAlignment}, std::nothrow);
    if (block != nullptr && zero) std::memset(block, 0, rounded);
    return block;
}

void kelvra_internal_library_free(void* block) {
    if (block != nullptr) ::operator delete (block, std::align_val_t{kLibraryAlignment});
}
