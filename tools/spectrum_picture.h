// The picture of a run: the averaged power spectrum (frequency in Hz around the LO, dBFS) above
// a waterfall over time, written as PNG with libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap_font.h"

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

// Draws the picture into *image.
void spectrum_picture_render(const SpectrumPictureInput& input, RgbImage* image);
// Writes image as an 8-bit RGB PNG; false with *error_text set on failure.
bool png_write_rgb(const std::string& path, const RgbImage& image, std::string* error_text);
