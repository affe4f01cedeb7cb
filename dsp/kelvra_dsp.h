// SPDX-License-Identifier: MIT
/* Sample conversion: unpacking of the receiver's 12-bit words, the per-type conversion step and
 * the two real-to-complex converters. Internal to the receiver library and the plug-in; C++.
 *
 * Raw word: bits 0-11 the sample in offset binary (2048 is zero), bits 12-15 ignored.
 * All routines work on caller-owned memory and allocate nothing, except the converters' create.
 * The one state outside the converter records is the implementation level in use (dispatch.cpp):
 * the best the CPU offers, chosen on first use; only tests and benchmarks change it. Only the
 * conversion thread of a device calls these while it streams. */
#ifndef KELVRA_DSP_H
#define KELVRA_DSP_H

#include <stdint.h>

#include "kelvra_sample_types.h"

// At global scope, so that receiver/kelvra.h can name them without the namespace.
struct int16_iq_converter;
struct float_iq_converter;

namespace kelvra {

/* dst[i] = ((src[i] & 0xFFF) - 2048) * 16 as int16. count <= 0 writes nothing. */
void unpack_int16(const uint16_t* src, int16_t* dst, int32_t count);
/* dst[i] = ((src[i] & 0xFFF) - 2048) * 2^-11, exact. */
void unpack_float(const uint16_t* src, float* dst, int32_t count);
/* For every word n of count: dst[2n] = v(src[n]) for even n, -v(src[n]) (16-bit negation) for odd
 * n, dst[2n+1] = 0, with v the unpack_int16 value: count complex samples, 2*count int16 values. */
void unpack_int16_alt_iq(const uint16_t* src, int16_t* dst, int32_t count);

/* Integer converter: DC blocker, fs/4 mix, 24-tap half-band FIR on I, 12-sample delay on Q.
 * create returns NULL when memory runs out. Object and arrays are 16-byte aligned. */
int16_iq_converter* int16_iq_converter_create();
/* DC blocker in place over count values; state runs on across calls. */
void int16_iq_converter_dc_block(int16_iq_converter* c, int16_t* values, int32_t count);
/* count real values (a multiple of 4) in, count/2 complex samples (I even, Q odd) out, in place. */
void int16_iq_converter_process(int16_iq_converter* c, int16_t* values, int32_t count);
/* Releases the arrays, then the object. NULL is ignored. */
void int16_iq_converter_free(int16_iq_converter* c);

/* Float converter: notch (DC and fs/2), fs/4 mix, folded 24-tap FIR on I, delay on Q. */
float_iq_converter* float_iq_converter_create();
void float_iq_converter_process(float_iq_converter* c, float* values, int32_t count);
void float_iq_converter_free(float_iq_converter* c);

/* The per-buffer conversion step of one device, for sample_type 0..5.
 * raw: word_count raw words (the ring slot's buffer); output: the device's output buffer, at least
 * 8 * word_count bytes. Stores in *samples where the result lies (output, or raw for type 4) and
 * returns the sample count handed on: word_count/2 for types 0 and 2, word_count for 1, 3, 4 and 5.
 * An unknown type writes nothing, stores NULL and returns 0. */
int32_t convert_buffer(int32_t sample_type, uint16_t* raw, int32_t word_count, void* output,
                       float_iq_converter* float_converter, int16_iq_converter* int16_converter,
                       void** samples);

}  // namespace kelvra

// The callers name these without the namespace.
using kelvra::convert_buffer;
using kelvra::float_iq_converter_create;
using kelvra::float_iq_converter_free;
using kelvra::float_iq_converter_process;
using kelvra::int16_iq_converter_create;
using kelvra::int16_iq_converter_dc_block;
using kelvra::int16_iq_converter_free;
using kelvra::int16_iq_converter_process;
using kelvra::unpack_float;
using kelvra::unpack_int16;
using kelvra::unpack_int16_alt_iq;

#endif
