// SPDX-License-Identifier: MIT
// The converters' allocator, alone in its file: the tests wrap it at link time to make an
// allocation fail, which works only for calls from other object files.
#include <new>

#include "kelvra_dsp_internal.h"

namespace kelvra {
namespace {

constexpr std::align_val_t kConverterAlignment{16};

}  // namespace

void dsp_aligned_free(void* block) {
    if (block != nullptr) ::operator delete(block, kConverterAlignment);
}

}  // namespace kelvra

void* kelvra_internal_dsp_aligned_alloc(std::size_t bytes) {
    // The aligned operator new is the one aligned allocation every C++ runtime offers.
    return ::operator new(bytes == 0 ? 1 : bytes, kelvra::kConverterAlignment, std::nothrow);
}
