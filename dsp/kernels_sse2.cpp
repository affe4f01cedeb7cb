// SPDX-License-Identifier: MIT
/* The SSE2 level: the baseline of every x86-64 CPU. */
#include "kelvra_dsp_internal.h"

#ifdef KELVRA_DSP_X86
#include <emmintrin.h>
#include <string.h>

#include <numeric>
#include <type_traits>

#include "scalar_kernels.h"

namespace kelvra {
namespace {
#include "vector_ops_sse2.h"
#include "vector_kernels.h"
}  // namespace

const dsp_kernels kSse2Kernels = {
    vector_unpack_int16,  vector_unpack_float,  vector_unpack_int16_alt_iq, vector_int16_dc_block,
    vector_int16_process, vector_float_process, vector_float_convert,       vector_int16_convert};

}  // namespace kelvra
#endif
