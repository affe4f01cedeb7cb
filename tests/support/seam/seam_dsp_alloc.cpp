// The converters' aligned allocator (kelvra::dsp_aligned_alloc), failed on demand.
#include <cstddef>

#include "seam.h"

extern "C" void* __real__ZN6kelvra17dsp_aligned_allocEm(std::size_t bytes);

extern "C" void* __wrap__ZN6kelvra17dsp_aligned_allocEm(std::size_t bytes) {
    if (kelvra_seam::check(kelvra_seam::site::dsp_alloc) != 0) return nullptr;
    return __real__ZN6kelvra17dsp_aligned_allocEm(bytes);
}
