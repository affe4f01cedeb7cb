// SPDX-License-Identifier: MIT
// The bias-tee decision of the tuning exports, shared with their tests; the clamping of the tuner
// frequency (plan_tuning) is the receiver's, in its description. Pure functions of their
// arguments.
#pragma once

#include <cstdint>

#include "receiver_description.h"

// Bias-tee decision for a requested LO: mode 0 off, 1 on, 2 off inside the range and on outside,
// 3 on inside and off outside, any other mode off. The range is min_khz..max_khz (inclusive,
// kHz widened to Hz in 64 bits); min above max makes it empty.
constexpr bool bias_decision(int32_t mode, int32_t min_khz, int32_t max_khz, int64_t lo_hz) {
    const bool in_range = int64_t{min_khz} * 1000 <= lo_hz && lo_hz <= int64_t{max_khz} * 1000;
    switch (mode) {
        case 1:
            return true;
        case 2:
            return !in_range;
        case 3:
            return in_range;
        default:
            return false;
    }
}
