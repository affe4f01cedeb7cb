// SPDX-License-Identifier: MIT
// The model rounds every product before it is added, whatever flags this file is built with.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#else
#pragma STDC FP_CONTRACT OFF
#endif

#include "reference_model.h"

namespace ref {

namespace {

// First half of a symmetric 24-tap kernel, equal to kFloatTaps times 32768, rounded. The
// magnitudes of all 24 taps add up to 38500, so a sum over 16-bit samples is at most 38500 * 32768
// = 1261568000 and fits int32_t.
const int32_t kIntTaps[12] = {-33, 56, -100, 166, -259, 389, -571, 829, -1220, 1885, -3353, 10389};
const float kFloatTaps[12] = {-0.0009986063f, 0.0016956372f, -0.0030544302f, 0.0050555044f,
                              -0.007901319f,  0.011873357f,  -0.01741116f,   0.025304817f,
                              -0.037225224f,  0.057533287f,  -0.10232746f,   0.31703448f};

int32_t int_tap(int k) {
    return k < 12 ? kIntTaps[k] : kIntTaps[23 - k];
}

// Keeps the low 16 bits instead of saturating: 32768 becomes -32768.
int16_t wrap16(int32_t x) {
    return static_cast<int16_t>(static_cast<uint16_t>(x & 0xFFFF));
}

}  // namespace

int16_t unpack_int16(uint16_t w) {
    return wrap16((static_cast<int32_t>(w & 0x0FFF) - 2048) * 16);
}

float unpack_float(uint16_t w) {
    return static_cast<float>(static_cast<int32_t>(w & 0x0FFF) - 2048) / 2048.0f;
}

void dc_block(Int16State& s, std::vector<int16_t>& v) {
    for (auto& value : v) {
        int32_t x = value;
        s.dc_acc = s.dc_acc + 32100 * s.dc_prev_out;
        int32_t d = wrap16(s.dc_acc >> 15);
        int16_t y = wrap16(x - s.dc_prev_in + d);
        // Only the fraction dropped by the shift, 0 to 32767, stays in the accumulator and joins
        // the next product, so truncation is made up for later.
        s.dc_acc = s.dc_acc - d * 32768;
        s.dc_prev_in = static_cast<int16_t>(x);
        s.dc_prev_out = y;
        value = y;
    }
}

void int16_process(Int16State& s, std::vector<int16_t>& v) {
    const size_t n = v.size();
    for (size_t g = 0; g + 4 <= n; g += 4) {
        v[g] = wrap16(-static_cast<int32_t>(v[g]));
        // Negating before the shift matters for odd values: 1 gives -1, whereas shifting first
        // would give 0.
        v[g + 1] = wrap16((-static_cast<int32_t>(v[g + 1])) >> 1);
        v[g + 3] = wrap16(static_cast<int32_t>(v[g + 3]) >> 1);
    }
    for (size_t p = 0; p < n; p += 2) {
        s.queue[s.fir_index] = v[p];
        int32_t a = 0;
        for (int k = 0; k < 24; ++k)
            a += int_tap(k) * s.queue[s.fir_index + k];
        s.fir_index -= 1;
        // The window moves down one slot per sample. Once slot 0 is used, the 23 newest samples
        // are copied to 25..47, so the next window, 24..47, is again contiguous.
        if (s.fir_index < 0) {
            for (int j = 0; j <= 22; ++j)
                s.queue[25 + j] = s.queue[j];
            s.fir_index = 24;
        }
        v[p] = wrap16(a >> 15);
    }
    for (size_t p = 1; p < n; p += 2) {
        int16_t held = s.delay_line[s.delay_index];
        s.delay_line[s.delay_index] = v[p];
        v[p] = held;
        s.delay_index = (s.delay_index + 1) % 12;
    }
}

void float_notch(FloatState& s, std::vector<float>& v) {
    const float gain = 0.86327124f;
    const float feedback = 0.72654253f;
    for (auto& x : v) {
        // After the shift entry 0 is two samples old, which makes the output gain * x[n] - gain *
        // x[n-2] + feedback * y[n-2].
        s.notch_in = {s.notch_in[1], s.notch_in[2], gain * x};
        s.notch_out = {s.notch_out[1], s.notch_out[2], 0.0f};
        float difference = s.notch_in[2] - s.notch_in[0];
        float feedback_term = feedback * s.notch_out[0];
        float y = difference + feedback_term;
        s.notch_out[2] = y;
        x = y;
    }
}

void float_process(FloatState& s, std::vector<float>& v) {
    float_notch(s, v);
    const size_t n = v.size();
    for (size_t g = 0; g + 4 <= n; g += 4) {
        v[g] = -v[g];
        v[g + 1] = v[g + 1] * -0.5f;
        v[g + 3] = v[g + 3] * 0.5f;
    }
    for (size_t p = 0; p < n; p += 2) {
        s.queue[s.fir_index] = v[p];
        float t[12];
        for (int m = 0; m < 12; ++m) {
            float pair = s.queue[s.fir_index + m] + s.queue[s.fir_index + 23 - m];
            t[m] = kFloatTaps[m] * pair;
        }
        // Float addition is not associative, so this grouping is part of the result: four running
        // sums, then 0 with 2 and 1 with 3. Starting from 0.0f also turns a product of -0.0f into
        // +0.0f.
        float partial[4];
        for (int r = 0; r < 4; ++r) {
            partial[r] = 0.0f;
            partial[r] = partial[r] + t[r];
            partial[r] = partial[r] + t[r + 4];
            partial[r] = partial[r] + t[r + 8];
        }
        float left = partial[0] + partial[2];
        float right = partial[1] + partial[3];
        float out = left + right;
        s.fir_index -= 1;
        if (s.fir_index < 0) {
            for (int j = 0; j <= 22; ++j)
                s.queue[25 + j] = s.queue[j];
            s.fir_index = 24;
        }
        v[p] = out;
    }
    for (size_t p = 1; p < n; p += 2) {
        float held = s.delay_line[s.delay_index];
        s.delay_line[s.delay_index] = v[p];
        v[p] = held;
        s.delay_index = (s.delay_index + 1) % 12;
    }
}

}  // namespace ref
