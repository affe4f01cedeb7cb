// SPDX-License-Identifier: MIT
#include "kelvra_dsp_internal.h"

namespace kelvra {

// 47 taps, symmetric about the centre (one half).
const float kHalfBandKernelFloat[kHalfBandLength] = {
    -0.0009986063f, 0.0f, 0.0016956372f,  0.0f, -0.0030544302f, 0.0f, 0.0050555044f, 0.0f,
    -0.007901319f,  0.0f, 0.011873357f,   0.0f, -0.01741116f,   0.0f, 0.025304817f,  0.0f,
    -0.037225224f,  0.0f, 0.057533287f,   0.0f, -0.10232746f,   0.0f, 0.31703448f,   0.5f,
    0.31703448f,    0.0f, -0.10232746f,   0.0f, 0.057533287f,   0.0f, -0.037225224f, 0.0f,
    0.025304817f,   0.0f, -0.01741116f,   0.0f, 0.011873357f,   0.0f, -0.007901319f, 0.0f,
    0.0050555044f,  0.0f, -0.0030544302f, 0.0f, 0.0016956372f,  0.0f, -0.0009986063f};

// The float table times 32768, rounded to the nearest integer.
const int16_t kHalfBandKernelInt16[kHalfBandLength] = {
    -33,   0, 56,   0, -100,  0, 166,   0,     -259,  0, 389,   0, -571, 0, 829,   0,
    -1220, 0, 1885, 0, -3353, 0, 10389, 16384, 10389, 0, -3353, 0, 1885, 0, -1220, 0,
    829,   0, -571, 0, 389,   0, -259,  0,     166,   0, -100,  0, 56,   0, -33};

}  // namespace kelvra
