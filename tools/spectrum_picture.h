// SPDX-License-Identifier: MIT
// The picture of a run: the averaged power spectrum (frequency in Hz around the LO, dBFS) above
// a waterfall over time, written as PNG with libpng; its text is set in DejaVu Sans by FreeType.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rgb_image.h"

struct SpectrumPictureInput {
    std::vector<double> average_db;  // fft_size bins, bin 0 at lo - rate/2
    const float* rows = nullptr;     // waterfall: row_count rows of fft_size linear powers
    int row_count = 0;
    double row_seconds = 0.0;
    int64_t lo_hz = 0;
    double rate_hz = 0.0;
    std::string title;
    std::string subtitle;
};

// A tick of the frequency axis: its frequency and its label in the axis's unit.
struct FrequencyTick {
    double hz = 0.0;
    std::string label;
};

// Ticks at round frequencies (1, 2 or 5 times a power of ten) across lo_hz +- rate_hz / 2, at
// most max_ticks + 1 of them, labelled in *unit ("MHz", "kHz" or "Hz") with as many decimals as
// the step needs; never "-0".
std::vector<FrequencyTick> frequency_ticks(int64_t lo_hz, double rate_hz, int max_ticks,
                                           std::string* unit);

// Draws the picture into *image. False when no font could be loaded: the picture then has no
// text.
bool spectrum_picture_render(const SpectrumPictureInput& input, RgbImage* image);
// Writes image as an 8-bit RGB PNG; false with *error_text set on failure.
bool png_write_rgb(const std::string& path, const RgbImage& image, std::string* error_text);
