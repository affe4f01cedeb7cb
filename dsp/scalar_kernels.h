// SPDX-License-Identifier: MIT
/* The plain stages, shared by the scalar level and the tails of the vector levels. */
#ifndef KELVRA_SCALAR_KERNELS_H
#define KELVRA_SCALAR_KERNELS_H

#include "kelvra_dsp_internal.h"

namespace kelvra {

// Declares the single stages as well as the whole processes, so a caller can run one stage over
// part of a buffer. The stages that take a converter read and update its history, so each must see
// the samples in stream order, once. Mix and process expect a pointer at the start of a group of
// four.
void scalar_unpack_int16(const uint16_t* src, int16_t* dst, int32_t count);
void scalar_unpack_float(const uint16_t* src, float* dst, int32_t count);
void scalar_unpack_int16_alt_iq(const uint16_t* src, int16_t* dst, int32_t count);
void scalar_int16_dc_block(int16_iq_converter* c, int16_t* values, int32_t count);
void scalar_int16_mix(int16_t* values, int32_t count);
// Touches even positions only, and the delay odd ones only, so these two may run in either order
// after the mix.
void scalar_int16_fir(int16_iq_converter* c, int16_t* values, int32_t count);
void scalar_int16_delay(int16_iq_converter* c, int16_t* values, int32_t count);
void scalar_int16_process(int16_iq_converter* c, int16_t* values, int32_t count);
void scalar_float_notch(float_iq_converter* c, float* values, int32_t count);
void scalar_float_mix(float* values, int32_t count);
void scalar_float_fir(float_iq_converter* c, float* values, int32_t count);
void scalar_float_delay(float_iq_converter* c, float* values, int32_t count);
void scalar_float_process(float_iq_converter* c, float* values, int32_t count);

}  // namespace kelvra

#endif
