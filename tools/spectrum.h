// SPDX-License-Identifier: MIT
// Averaged power spectrum and waterfall of the received IQ stream (FFTW, Hann window). Runs on
// the host's writer thread; nothing here is on the plug-in's sample path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fftw3.h>

struct SpectrumAnalyzer {
    int fft_size = 0;
    double rate_hz = 0.0;
    fftwf_complex* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;
    std::vector<float> window;
    double power_scale = 0.0;  // 1 / (sum of the window)^2: a full-scale tone reads 0 dBFS
    int fill = 0;              // samples in `in` waiting for a full frame
    // One frame is taken every stride samples (fft_size: every sample); the samples between
    // frames are skipped.
    uint64_t stride = 0;
    uint64_t skip = 0;        // samples still to skip before the next frame starts
    std::vector<double> sum;  // sum of the power of every frame in closed rows
    uint64_t frame_count = 0;
    // Waterfall: rows of linear power averaged over frames_per_row frames each. When the rows
    // fill max_rows (even), neighbours are merged in pairs and each row then covers twice the
    // time. Only the last row, closed by spectrum_finish, may hold fewer frames.
    int max_rows = 0;
    uint64_t frames_per_row = 1;
    std::vector<float> row_sum;  // the open row's frames, summed
    uint64_t row_frames = 0;
    std::vector<float> rows;  // row_count * fft_size, grown as rows close
    int row_count = 0;
};

// Plans the FFT (call on one thread at a time: FFTW planning is not thread-safe).
// expected_frames spreads the waterfall's rows over the expected length; 0 when unknown.
bool spectrum_init(SpectrumAnalyzer* analyzer, int fft_size, double rate_hz,
                   uint64_t expected_frames, int max_rows);
void spectrum_free(SpectrumAnalyzer* analyzer);
// Takes at most frames_per_second frames of the stream (evenly spread) instead of one of every
// fft_size samples; the waterfall's rows keep covering the expected length. Call after init.
void spectrum_limit_frame_rate(SpectrumAnalyzer* analyzer, double frames_per_second);
// Adds interleaved int16 I/Q pairs; frames need not line up with calls.
void spectrum_add_iq16(SpectrumAnalyzer* analyzer, const int16_t* iq, size_t pairs);
// Closes the waterfall row in progress, if it holds any frame.
void spectrum_finish(SpectrumAnalyzer* analyzer);
// Time one waterfall row covers.
double spectrum_row_seconds(const SpectrumAnalyzer& analyzer);

// Average power per bin in dBFS, bin 0 at lo - rate/2; empty when no frame was seen.
std::vector<double> spectrum_average_db(const SpectrumAnalyzer& analyzer);
// Frequency of bin k in Hz.
double spectrum_bin_hz(int64_t lo_hz, double rate_hz, int fft_size, int bin);
// Index of the strongest bin, -1 for an empty spectrum.
int spectrum_peak_bin(const std::vector<double>& db);

// Writes "frequency_hz,power_dbfs" lines; false with *error_text set when the file fails.
bool spectrum_write_csv(const std::string& path, const std::vector<double>& db, int64_t lo_hz,
                        double rate_hz, std::string* error_text);
