// SPDX-License-Identifier: MIT
// The overall gain of the SoapySDR device: the plug-in's 27-step table, searched by dB.
#pragma once

#include <cmath>
#include <cstdint>

#include "gain.h"

namespace kelvra::soapy {

// The step whose dB is nearest to `db` (the lower one on a tie; NaN takes step 0).
constexpr int32_t nearest_gain_step(double db) {
    int32_t best = 0;
    for (int32_t i = 1; i < kGainStepCount; ++i) {
        const double here = db - static_cast<double>(gain_table[i].gain_db);
        const double there = db - static_cast<double>(gain_table[best].gain_db);
        if ((here < 0 ? -here : here) < (there < 0 ? -there : there)) best = i;
    }
    return best;
}

inline constexpr double kGainMinDb = gain_table[0].gain_db;
inline constexpr double kGainMaxDb = gain_table[kGainStepCount - 1].gain_db;

}  // namespace kelvra::soapy
