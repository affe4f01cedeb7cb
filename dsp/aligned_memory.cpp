#include <new>

#include "kelvra_dsp_internal.h"

/* Only create calls the allocator, never the sample path; the limit exists for tests. */
static int32_t allocations_left = -1;

static constexpr std::align_val_t kConverterAlignment{16};

void kelvra_dsp_limit_allocations(int32_t allocations) {
    allocations_left = allocations < 0 ? -1 : allocations;
}

void* kelvra_dsp_aligned_alloc(size_t bytes) {
    if (allocations_left == 0) return NULL;
    if (allocations_left > 0) --allocations_left;
    // The aligned operator new is the one aligned allocation every C++ runtime offers.
    return ::operator new(bytes == 0 ? 1 : bytes, kConverterAlignment, std::nothrow);
}

void kelvra_dsp_aligned_free(void* block) {
    if (block != NULL) ::operator delete(block, kConverterAlignment);
}
