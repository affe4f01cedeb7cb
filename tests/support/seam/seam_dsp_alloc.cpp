// SPDX-License-Identifier: MIT
// The converters' aligned allocator (kelvra::dsp_aligned_alloc), failed on demand.
#include <cstddef>

#include "seam.h"
#include "seam_internal.h"

#define REAL_ALLOC KELVRA_SEAM_SIZE_T_NAME(__real__ZN6kelvra17dsp_aligned_allocE, )
#define WRAP_ALLOC KELVRA_SEAM_SIZE_T_NAME(__wrap__ZN6kelvra17dsp_aligned_allocE, )

extern "C" void* REAL_ALLOC(std::size_t bytes);

extern "C" void* WRAP_ALLOC(std::size_t bytes) {
    if (kelvra_seam::check(kelvra_seam::site::kDspAlloc) != 0) return nullptr;
    return REAL_ALLOC(bytes);
}
