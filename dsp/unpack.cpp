// SPDX-License-Identifier: MIT
#include "kelvra_dsp_internal.h"

namespace kelvra {

// Routes each unpacking call to the level in use; a count of zero or less returns before the
// kernels are looked up, so neither buffer is touched.
void unpack_int16(const uint16_t* src, int16_t* dst, int32_t count) {
    if (count > 0) dsp_active_kernels()->unpack_int16(src, dst, count);
}

void unpack_float(const uint16_t* src, float* dst, int32_t count) {
    if (count > 0) dsp_active_kernels()->unpack_float(src, dst, count);
}

void unpack_int16_alt_iq(const uint16_t* src, int16_t* dst, int32_t count) {
    if (count > 0) dsp_active_kernels()->unpack_int16_alt_iq(src, dst, count);
}

}  // namespace kelvra
