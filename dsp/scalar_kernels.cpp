// SPDX-License-Identifier: MIT
/* Plain forms of every stage, one sample at a time as the arithmetic is stated. They run where the
 * CPU offers no vector unit and handle the short tails the vector forms leave. */
#include "scalar_kernels.h"

namespace kelvra {

// Implements unpacking, DC removal and real-to-complex conversion in portable loops, and gathers
// them in the scalar level's table. Both converters work in place: a mix changes signs and halves
// the odd values, then a FIR filters the even positions (I) and a delay line shifts the odd ones
// (Q). The float process begins with its notch, whereas the integer DC blocker is a separate step
// that must come before the process. Filter state is kept in the converter record, so splitting a
// stream into calls of whole groups of four does not change the result.
void scalar_unpack_int16(const uint16_t* src, int16_t* dst, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        dst[i] = unpack_word_int16(src[i]);
    }
}

void scalar_unpack_float(const uint16_t* src, float* dst, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        dst[i] = unpack_word_float(src[i]);
    }
}

void scalar_unpack_int16_alt_iq(const uint16_t* src, int16_t* dst, int32_t count) {
    for (int32_t n = 0; n < count; ++n) {
        uint16_t v = static_cast<uint16_t>(unpack_word_int16(src[n]));
        // Negated as unsigned, so -32768 (raw word 0) wraps to itself without signed overflow. The
        // sign pattern restarts at plus in each call.
        if (n & 1) v = static_cast<uint16_t>(0u - v);
        dst[2 * n] = static_cast<int16_t>(v);
        dst[2 * n + 1] = 0;
    }
}

void scalar_int16_dc_block(int16_iq_converter* c, int16_t* values, int32_t count) {
    int32_t acc = c->dc_acc;
    int16_t prev_in = c->dc_prev_in;
    int16_t prev_out = c->dc_prev_out;
    for (int32_t i = 0; i < count; ++i) {
        int16_t x = values[i];
        // The remainder of each shift stays in acc and joins the next sum, so rounding error is
        // not lost. From a zero state, inputs 1000, 1000 give 1000, then 32100 * 1000 >> 15 = 979
        // with 20128 left over.
        acc += kDcFeedback * prev_out;
        int16_t d = static_cast<int16_t>(acc >> kDcShift);
        int16_t y = static_cast<int16_t>(x - prev_in + d);
        acc -= d * kDcUnity;
        prev_in = x;
        prev_out = y;
        values[i] = y;
    }
    c->dc_acc = acc;
    c->dc_prev_in = prev_in;
    c->dc_prev_out = prev_out;
}

// Multiplies each group of four by -1, -1/2, 1, 1/2. The pattern starts anew in each call, so a
// count that is not a multiple of 4 would break the phase and leave its tail unmixed.
void scalar_int16_mix(int16_t* values, int32_t count) {
    for (int32_t g = 0; g + 4 <= count; g += 4) {
        values[g] = static_cast<int16_t>(-values[g]);
        // The right shift rounds down: 3 becomes -3 >> 1 = -2.
        values[g + 1] = static_cast<int16_t>((-static_cast<int32_t>(values[g + 1])) >> 1);
        values[g + 3] = static_cast<int16_t>(values[g + 3] >> 1);
    }
}

void scalar_int16_fir(int16_iq_converter* c, int16_t* values, int32_t count) {
    const int32_t* kernel = c->kernel;
    int32_t* queue = c->queue;
    int32_t index = c->fir_index;
    for (int32_t p = 0; p < count; p += 2) {
        queue[index] = values[p];
        int32_t a = 0;
        // Newest sample first. The coefficient magnitudes sum to 38500, so even full-scale input
        // stays below 2^31 (38500 * 32768 is about 1.26e9).
        for (int32_t k = 0; k < kFirTaps; ++k)
            a += kernel[k] * queue[index + k];
        // The window slides down through a double-length queue, which avoids wrapping inside the
        // sum. At the bottom, the newest kFirTaps - 1 samples move to the top and the next one
        // goes in just below them.
        if (--index < 0) {
            for (int32_t j = 0; j < kFirTaps - 1; ++j)
                queue[kFirTaps + 1 + j] = queue[j];
            index = kFirTaps;
        }
        values[p] = static_cast<int16_t>(a >> kKernelShift);
    }
    c->fir_index = index;
}

void scalar_int16_delay(int16_iq_converter* c, int16_t* values, int32_t count) {
    int32_t index = c->delay_index;
    for (int32_t p = 1; p < count; p += 2) {
        int16_t q = values[p];
        // The slot holds the value stored kQDelay odd samples ago; it must be read before q
        // replaces it.
        values[p] = c->delay_line[index];
        c->delay_line[index] = q;
        if (++index == kQDelay) index = 0;
    }
    c->delay_index = index;
}

void scalar_int16_process(int16_iq_converter* c, int16_t* values, int32_t count) {
    scalar_int16_mix(values, count);
    scalar_int16_fir(c, values, count);
    scalar_int16_delay(c, values, count);
}

void scalar_float_notch(float_iq_converter* c, float* values, int32_t count) {
    float* in = c->notch_in;
    float* out = c->notch_out;
    for (int32_t i = 0; i < count; ++i) {
        in[0] = in[1];
        in[1] = in[2];
        in[2] = kNotchGain * values[i];
        out[0] = out[1];
        out[1] = out[2];
        // After the shifts, in[0] and out[0] are two samples old. Constant input and input
        // alternating in sign both cancel in the difference, leaving only the decaying feedback.
        float y = (in[2] - in[0]) + kNotchFeedback * out[0];
        out[2] = y;
        values[i] = y;
    }
}

void scalar_float_mix(float* values, int32_t count) {
    for (int32_t g = 0; g + 4 <= count; g += 4) {
        values[g] = -values[g];
        values[g + 1] = values[g + 1] * -0.5f;
        values[g + 3] = values[g + 3] * 0.5f;
    }
}

void scalar_float_fir(float_iq_converter* c, float* values, int32_t count) {
    const float* kernel = c->kernel;
    float* queue = c->queue;
    int32_t index = c->fir_index;
    for (int32_t p = 0; p < count; p += 2) {
        queue[index] = values[p];
        float t[kFoldedTaps];
        for (int32_t m = 0; m < kFoldedTaps; ++m) {
            // The kernel is symmetric, so samples at equal distance from both ends share one
            // multiplication.
            t[m] = kernel[m] * (queue[index + m] + queue[index + kFirTaps - 1 - m]);
        }
        float partial[4];
        // Float addition is not associative: another grouping of these sums can change the last
        // bits of the output.
        for (int32_t r = 0; r < 4; ++r)
            partial[r] = ((0.0f + t[r]) + t[r + 4]) + t[r + 8];
        float out = (partial[0] + partial[2]) + (partial[1] + partial[3]);
        if (--index < 0) {
            for (int32_t j = 0; j < kFirTaps - 1; ++j)
                queue[kFirTaps + 1 + j] = queue[j];
            index = kFirTaps;
        }
        values[p] = out;
    }
    c->fir_index = index;
}

void scalar_float_delay(float_iq_converter* c, float* values, int32_t count) {
    int32_t index = c->delay_index;
    for (int32_t p = 1; p < count; p += 2) {
        float q = values[p];
        values[p] = c->delay_line[index];
        c->delay_line[index] = q;
        if (++index == kQDelay) index = 0;
    }
    c->delay_index = index;
}

void scalar_float_process(float_iq_converter* c, float* values, int32_t count) {
    scalar_float_notch(c, values, count);
    scalar_float_mix(values, count);
    scalar_float_fir(c, values, count);
    scalar_float_delay(c, values, count);
}

void scalar_float_convert(float_iq_converter* c, const uint16_t* raw, float* out, int32_t count) {
    scalar_unpack_float(raw, out, count);
    scalar_float_process(c, out, count);
}

void scalar_int16_convert(int16_iq_converter* c, const uint16_t* raw, int16_t* out, int32_t count) {
    scalar_unpack_int16(raw, out, count);
    scalar_int16_dc_block(c, out, count);
    scalar_int16_process(c, out, count);
}

// Filled by position, so the order must follow dsp_kernels; some neighbours share a signature, and
// swapping them would still compile.
const dsp_kernels kScalarKernels = {
    scalar_unpack_int16,  scalar_unpack_float,  scalar_unpack_int16_alt_iq, scalar_int16_dc_block,
    scalar_int16_process, scalar_float_process, scalar_float_convert,       scalar_int16_convert};

}  // namespace kelvra
