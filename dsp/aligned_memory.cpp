#include <stdlib.h>
#ifdef _WIN32
#include <malloc.h>
#endif

#include "kelvra_dsp_internal.h"

/* Only create calls the allocator, never the sample path; the limit exists for tests. */
static int32_t allocations_left = -1;

void kelvra_dsp_limit_allocations(int32_t allocations) {
    allocations_left = allocations < 0 ? -1 : allocations;
}

void* kelvra_dsp_aligned_alloc(size_t bytes) {
    if (allocations_left == 0) return NULL;
    if (allocations_left > 0) --allocations_left;
    // aligned_alloc wants a size that is a multiple of the alignment.
    size_t rounded = (bytes + 15) & ~static_cast<size_t>(15);
    if (rounded == 0) rounded = 16;
#ifdef _WIN32
    return _aligned_malloc(rounded, 16);
#else
    return aligned_alloc(16, rounded);
#endif
}

void kelvra_dsp_aligned_free(void* block) {
#ifdef _WIN32
    _aligned_free(block);
#else
    free(block);
#endif
}
