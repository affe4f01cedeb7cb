// SPDX-License-Identifier: MIT
/* A plain model of every conversion stage, written from the stated arithmetic one sample at a
 * time. The library's fast forms must agree with it bit for bit, outputs and state. */
#ifndef KELVRA_REFERENCE_MODEL_H
#define KELVRA_REFERENCE_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ref {

int16_t unpack_int16(uint16_t w);
float unpack_float(uint16_t w);

struct Int16State {
    int32_t fir_index = 0;
    int32_t delay_index = 0;
    int16_t dc_prev_in = 0;
    int16_t dc_prev_out = 0;
    int32_t dc_acc = 0;
    std::array<int32_t, 48> queue{};
    std::array<int16_t, 12> delay_line{};
};

void dc_block(Int16State& s, std::vector<int16_t>& v);
void int16_process(Int16State& s, std::vector<int16_t>& v);

struct FloatState {
    std::array<float, 3> notch_in{};
    std::array<float, 3> notch_out{};
    int32_t fir_index = 0;
    int32_t delay_index = 0;
    std::array<float, 48> queue{};
    std::array<float, 12> delay_line{};
};

void float_notch(FloatState& s, std::vector<float>& v);
void float_process(FloatState& s, std::vector<float>& v);

}  // namespace ref

#endif
