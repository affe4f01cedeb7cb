// SPDX-License-Identifier: MIT
/* The NEON level: Advanced SIMD, which every ARMv8-A CPU has; still chosen at run time like the
 * x86 levels, so that tests and benchmarks can select each level. */
#include "kelvra_dsp_internal.h"

#ifdef KELVRA_DSP_NEON
#include <arm_neon.h>
#include <string.h>

#include <numeric>
#include <type_traits>

#include "scalar_kernels.h"

namespace kelvra {
namespace {
#include "vector_ops_neon.h"
#include "vector_kernels.h"
}  // namespace

const dsp_kernels kNeonKernels = {
    vector_unpack_int16,  vector_unpack_float,  vector_unpack_int16_alt_iq, vector_int16_dc_block,
    vector_int16_process, vector_float_process, vector_float_convert,       vector_int16_convert};

}  // namespace kelvra
#endif
