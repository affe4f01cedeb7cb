// SPDX-License-Identifier: MIT
// The gain of the SoapySDR device: the receiver's 27-step table (its description), searched by
// dB, and the three elements (LNA, MIX, VGA) in dB, whose sum is the overall gain.
#pragma once

#include <cmath>
#include <cstdint>

#include "receiver_description.h"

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

// One gain element: the receiver's steps it offers and each step's gain in tenths of a dB.
//
// The table fixes only the sum of each row, but each of its three runs moves one element while
// the other two stay put (the LNA in rows 0-10 at MIX 1 and VGA 3, the mixer in rows 10-14 at
// LNA 14 and VGA 3, the VGA in rows 14-26 at LNA 14 and MIX 12). So the rows give every step they
// use exactly, up to where each element's 0 dB lies: here the step of the 0.0 dB row (16: LNA 14,
// MIX 12, VGA 5) reads 0 dB on each element. No per-step linear model fits (a least-squares line
// per element misses rows by up to 2.1 dB): the steps are not even. The steps that the table
// passes over (LNA 4, 10, 11, 13; MIX 2, 4, 5, 7, 8, 10, 11) are interpolated between their
// neighbours and rounded to 0.1 dB; those beyond its runs (MIX 0 and 13-15, VGA 0-2) have no
// figure and are not offered. The element ranges then add up to the table's -57.7 to 33.7 dB.
struct GainElement {
    const char* name;
    uint8_t first_step;
    uint8_t last_step;
    int16_t tenths_db[16];  // by step; only first_step..last_step hold figures
};

inline constexpr int kLna = 0;
inline constexpr int kMixer = 1;
inline constexpr int kVga = 2;
inline constexpr GainElement kGainElements[3] = {
    {"LNA",
     0,
     14,
     {-352, -316, -277, -245, -227, -209, -181, -153, -122, -91, -77, -63, -49, -25, 0}},
    {"MIX", 1, 12, {0, -158, -142, -125, -111, -97, -83, -69, -54, -40, -27, -13, 0}},
    {"VGA", 3, 15, {0, 0, 0, -67, -33, 0, 35, 67, 101, 135, 168, 203, 237, 272, 304, 337}},
};

constexpr double element_db(const GainElement& element, uint8_t step) {
    return element.tenths_db[step] / 10.0;
}

// The offered step of `element` nearest to `db`, the end step beyond its range (the lower one on
// a tie).
constexpr uint8_t nearest_element_step(const GainElement& element, double db) {
    uint8_t best = element.first_step;
    for (int step = element.first_step + 1; step <= element.last_step; ++step) {
        const double here = db - element_db(element, static_cast<uint8_t>(step));
        const double there = db - element_db(element, best);
        if ((here < 0 ? -here : here) < (there < 0 ? -there : there)) {
            best = static_cast<uint8_t>(step);
        }
    }
    return best;
}

// The overall gain of the element steps, in tenths of a dB.
constexpr int gain_tenths(uint8_t lna, uint8_t mixer, uint8_t vga) {
    return kGainElements[kLna].tenths_db[lna] + kGainElements[kMixer].tenths_db[mixer] +
           kGainElements[kVga].tenths_db[vga];
}

namespace detail {

constexpr int tenths_of(float db) {
    return static_cast<int>(db < 0 ? db * 10.0f - 0.5f : db * 10.0f + 0.5f);
}

// Every row of the table is the sum of its elements; every element rises with its step and its
// steps cover every row.
constexpr bool elements_reproduce_the_table() {
    for (const gain_step& row : gain_table) {
        if (gain_tenths(row.lna, row.mixer, row.vga) != tenths_of(row.gain_db)) return false;
        const uint8_t steps[3] = {row.lna, row.mixer, row.vga};
        for (int e = 0; e < 3; ++e) {
            if (steps[e] < kGainElements[e].first_step || steps[e] > kGainElements[e].last_step) {
                return false;
            }
        }
    }
    for (const GainElement& element : kGainElements) {
        for (int step = element.first_step + 1; step <= element.last_step; ++step) {
            if (element.tenths_db[step] <= element.tenths_db[step - 1]) return false;
        }
    }
    return true;
}
static_assert(elements_reproduce_the_table());

}  // namespace detail

inline constexpr int kGainMinTenths =
    gain_tenths(kGainElements[kLna].first_step, kGainElements[kMixer].first_step,
                kGainElements[kVga].first_step);
inline constexpr int kGainMaxTenths = gain_tenths(
    kGainElements[kLna].last_step, kGainElements[kMixer].last_step, kGainElements[kVga].last_step);
static_assert(kGainMinTenths == detail::tenths_of(gain_table[0].gain_db));
static_assert(kGainMaxTenths == detail::tenths_of(gain_table[kGainStepCount - 1].gain_db));

}  // namespace kelvra::soapy
