// SPDX-License-Identifier: MIT
// The converters' aligned allocator (kelvra_internal_dsp_aligned_alloc), failed on demand.
#include <cstddef>

#include "seam.h"
#include "seam_internal.h"

extern "C" void* __real_kelvra_internal_dsp_aligned_alloc(std::size_t bytes);

extern "C" void* __wrap_kelvra_internal_dsp_aligned_alloc(std::size_t bytes) {
    if (kelvra_seam::check(kelvra_seam::site::kDspAlloc) != 0) return nullptr;
    return __real_kelvra_internal_dsp_aligned_alloc(bytes);
}
