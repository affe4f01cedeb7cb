// SPDX-License-Identifier: MIT
/* The AVX2 level. This file alone is built with -mavx2 -mfma; it runs only when the CPU offers
 * AVX2 and FMA. */
#include "kelvra_dsp_internal.h"

// Products that may meet subnormals through fused multiply-adds of -0 (vector_notch.h).
#define KELVRA_DSP_SUBNORMAL_FMA 1

#ifdef KELVRA_DSP_X86
#include <immintrin.h>
#include <string.h>

#include <numeric>
#include <type_traits>

#include "scalar_kernels.h"

namespace kelvra {
namespace {
#include "vector_ops_avx2.h"
#include "vector_kernels.h"
}  // namespace

const dsp_kernels kAvx2Kernels = {
    vector_unpack_int16,  vector_unpack_float,  vector_unpack_int16_alt_iq, vector_int16_dc_block,
    vector_int16_process, vector_float_process, vector_float_convert,       vector_int16_convert};

}  // namespace kelvra
#endif
