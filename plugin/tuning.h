// SPDX-License-Identifier: MIT
// Tuning arithmetic shared by the tuning exports and their tests: the bias-tee decision and the
// clamping of the tuner frequency. Pure functions of their arguments.
#pragma once

#include <cstdint>

// The tuner's range, both ends inclusive; the top is the most the 32-bit request can carry.
inline constexpr int64_t kTunerMinHz = 24000000;
inline constexpr int64_t kTunerMaxHz = 4294967295;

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

struct tuning_plan {
    uint32_t tuner_hz;    // what the frequency request sends
    int64_t adjusted_lo;  // the LO the host gets when the request succeeds: tuner_hz - shift
    int64_t result;       // 0 in range, the highest LO above it, minus the lowest LO below it
};

// Adds the IF shift to the LO and clamps the sum to the tuner's range. The comparisons are made
// against the limits minus the shift, so no LO of the whole 64-bit range overflows.
constexpr tuning_plan plan_tuning(int64_t lo_hz, int32_t shift_hz) {
    const int64_t shift = shift_hz;
    if (lo_hz > kTunerMaxHz - shift) {
        const int64_t adjusted = kTunerMaxHz - shift;
        return {static_cast<uint32_t>(kTunerMaxHz), adjusted, adjusted};
    }
    if (lo_hz < kTunerMinHz - shift) {
        const int64_t adjusted = kTunerMinHz - shift;
        return {static_cast<uint32_t>(kTunerMinHz), adjusted, -adjusted};
    }
    return {static_cast<uint32_t>(lo_hz + shift), lo_hz, 0};
}
