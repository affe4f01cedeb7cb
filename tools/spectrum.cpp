// SPDX-License-Identifier: MIT
#include "spectrum.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host_files.h"

namespace {

// Turns a stream of int16 I/Q pairs into windowed FFT power, kept as an average over the run and
// as a bounded table of rows over time. Samples fill a frame; a full frame is transformed and
// added to the open row, and a finished row goes into the table and the run's total. spectrum_init
// comes first, then any frame rate limit, then the samples; spectrum_finish closes a partial last
// row and spectrum_free releases the FFTW plan and buffers. The remaining functions turn the sums
// into decibels, frequencies and a CSV file.
constexpr double kPi = 3.14159265358979323846;
// Lowest level reported, so that a bin without power gives a number and not minus infinity.
constexpr double kFloorDb = -200.0;

// Stores the mean of the open row and adds its sum to the run's total. row_frames is the divisor,
// so callers come here only with at least one frame in the row.
void close_row(SpectrumAnalyzer* analyzer) {
    const int n = analyzer->fft_size;
    // rows keeps its size after a merge, so row_count and not rows.size() tells how many rows are
    // valid.
    const size_t needed = size_t(analyzer->row_count + 1) * n;
    if (analyzer->rows.size() < needed) analyzer->rows.resize(needed);
    float* row = &analyzer->rows[size_t(analyzer->row_count) * n];
    const float frames = float(analyzer->row_frames);
    for (int k = 0; k < n; ++k) {
        analyzer->sum[k] += double(analyzer->row_sum[k]);
        row[k] = analyzer->row_sum[k] / frames;
        analyzer->row_sum[k] = 0.0f;
    }
    analyzer->row_frames = 0;
    if (++analyzer->row_count < analyzer->max_rows) return;
    // Full: merge neighbours, so that the whole run stays in the picture at half the time
    // resolution; every row then covers the new frames_per_row.
    for (int r = 0; r < analyzer->row_count / 2; ++r) {
        // Merging in place works because row r is written only after its old content was used.
        // With max_rows 4, rows 0 and 1 go to row 0, rows 2 and 3 to row 1, and two rows remain.
        float* target = &analyzer->rows[size_t(r) * n];
        const float* a = &analyzer->rows[size_t(2 * r) * n];
        const float* b = &analyzer->rows[size_t(2 * r + 1) * n];
        for (int k = 0; k < n; ++k)
            target[k] = 0.5f * (a[k] + b[k]);
    }
    analyzer->row_count /= 2;
    analyzer->frames_per_row *= 2;
}

// Adds the power of out[from .. from + count) to the open row from bin `to` on. Rows hold
// float sums of a bounded number of frames; the run's total is summed in double per row.
void add_power(SpectrumAnalyzer* analyzer, int from, int to, int count) {
    const fftwf_complex* out = analyzer->out + from;
    float* row_sum = analyzer->row_sum.data() + to;
    const float scale = float(analyzer->power_scale);
    for (int k = 0; k < count; ++k)
        row_sum[k] += (out[k][0] * out[k][0] + out[k][1] * out[k][1]) * scale;
}

void run_frame(SpectrumAnalyzer* analyzer) {
    const int n = analyzer->fft_size;
    fftwf_execute(analyzer->plan);
    // fftshift: output bin k + n/2 (mod n) is frequency k - n/2.
    add_power(analyzer, n / 2, 0, n / 2);
    // With n = 8, out[4..7] lands in bins 0 to 3 and out[0..3] in bins 4 to 7, so zero frequency
    // is bin 4, as spectrum_bin_hz counts it.
    add_power(analyzer, 0, n / 2, n / 2);
    ++analyzer->frame_count;
    if (++analyzer->row_frames >= analyzer->frames_per_row) close_row(analyzer);
}

}  // namespace

bool spectrum_init(SpectrumAnalyzer* analyzer, int fft_size, double rate_hz,
                   uint64_t expected_frames, int max_rows) {
    // close_row merges rows in pairs, so an odd max_rows would leave the last row without a
    // partner.
    if (fft_size < 2 || max_rows < 2 || max_rows % 2 != 0) return false;
    analyzer->fft_size = fft_size;
    analyzer->rate_hz = rate_hz;
    analyzer->in = fftwf_alloc_complex(size_t(fft_size));
    analyzer->out = fftwf_alloc_complex(size_t(fft_size));
    // What was allocated before a failure stays in the analyzer for spectrum_free, which skips
    // null members.
    if (analyzer->in == nullptr || analyzer->out == nullptr) return false;
    analyzer->plan =
        fftwf_plan_dft_1d(fft_size, analyzer->in, analyzer->out, FFTW_FORWARD, FFTW_ESTIMATE);
    if (analyzer->plan == nullptr) return false;
    analyzer->window.resize(size_t(fft_size));
    double window_sum = 0.0;
    for (int i = 0; i < fft_size; ++i) {
        analyzer->window[i] = float(0.5 - 0.5 * std::cos(2.0 * kPi * i / fft_size));
        window_sum += analyzer->window[i];
    }
    // Samples are scaled to +-1 (full scale) before the window.
    analyzer->power_scale = 1.0 / (window_sum * window_sum);
    analyzer->sum.assign(size_t(fft_size), 0.0);
    analyzer->row_sum.assign(size_t(fft_size), 0.0f);
    analyzer->max_rows = max_rows;
    analyzer->rows.clear();
    analyzer->stride = uint64_t(fft_size);
    analyzer->skip = 0;
    // Aim at about 256 rows over the expected run; unknown length: a row every ~0.1 s.
    const uint64_t frames =
        expected_frames > 0 ? expected_frames : uint64_t(rate_hz * 0.1 / fft_size) * 256;
    // 25600 expected frames give 100 per row; fewer than 256 would give 0, so one frame is the
    // least.
    analyzer->frames_per_row = frames / 256 > 0 ? frames / 256 : 1;
    return true;
}

void spectrum_free(SpectrumAnalyzer* analyzer) {
    if (analyzer->plan != nullptr) fftwf_destroy_plan(analyzer->plan);
    if (analyzer->in != nullptr) fftwf_free(analyzer->in);
    if (analyzer->out != nullptr) fftwf_free(analyzer->out);
    analyzer->plan = nullptr;
    analyzer->in = nullptr;
    analyzer->out = nullptr;
}

// Starts a frame only every stride samples and leaves out those between. At 2048000 Hz and 50
// frames per second stride is 40960; with 1024-point frames, 400 planned frames per row become 10,
// so a row still covers the same time.
void spectrum_limit_frame_rate(SpectrumAnalyzer* analyzer, double frames_per_second) {
    const uint64_t n = uint64_t(analyzer->fft_size);
    const uint64_t stride = uint64_t(analyzer->rate_hz / frames_per_second);
    // Frames placed end to end already stay within the wanted rate, so nothing needs skipping.
    if (stride <= n) return;
    // Rows were planned for a frame every n samples.
    analyzer->frames_per_row = std::max<uint64_t>(1, analyzer->frames_per_row * n / stride);
    analyzer->stride = stride;
}

// Blocks may have any length: fill and skip carry an unfinished frame or gap over to the next
// call.
void spectrum_add_iq16(SpectrumAnalyzer* analyzer, const int16_t* iq, size_t pairs) {
    const float scale = 1.0f / 32768.0f;
    const int n = analyzer->fft_size;
    size_t i = 0;
    while (i < pairs) {
        if (analyzer->skip > 0) {
            const uint64_t skipped = std::min<uint64_t>(analyzer->skip, pairs - i);
            analyzer->skip -= skipped;
            i += size_t(skipped);
            continue;
        }
        const size_t take = std::min<size_t>(size_t(n - analyzer->fill), pairs - i);
        const int16_t* in = iq + 2 * i;
        fftwf_complex* frame = analyzer->in + analyzer->fill;
        const float* window = analyzer->window.data() + analyzer->fill;
        for (size_t j = 0; j < take; ++j) {
            const float w = window[j] * scale;
            frame[j][0] = float(in[2 * j]) * w;
            frame[j][1] = float(in[2 * j + 1]) * w;
        }
        analyzer->fill += int(take);
        i += take;
        if (analyzer->fill == n) {
            run_frame(analyzer);
            analyzer->fill = 0;
            // With stride equal to n this is 0 and the next frame follows without a gap.
            analyzer->skip = analyzer->stride - uint64_t(n);
        }
    }
}

void spectrum_finish(SpectrumAnalyzer* analyzer) {
    // A run that ends exactly with a row has no open one, and closing it would divide by zero
    // frames.
    if (analyzer->row_frames > 0) close_row(analyzer);
}

double spectrum_row_seconds(const SpectrumAnalyzer& analyzer) {
    // Follows the doubling in close_row, so it has to be asked after the last samples to fit the
    // final table. A last row closed early covers less time than this.
    return double(analyzer.frames_per_row) * double(analyzer.stride) / analyzer.rate_hz;
}

std::vector<double> spectrum_average_db(const SpectrumAnalyzer& analyzer) {
    std::vector<double> db;
    if (analyzer.frame_count == 0) return db;
    db.resize(analyzer.sum.size());
    for (size_t k = 0; k < db.size(); ++k) {
        // sum holds closed rows only, so the open row is added to match frame_count. After
        // spectrum_finish row_sum is zero and nothing counts twice.
        const double p =
            (analyzer.sum[k] + double(analyzer.row_sum[k])) / double(analyzer.frame_count);
        db[k] = p > 0.0 ? std::max(kFloorDb, 10.0 * std::log10(p)) : kFloorDb;
    }
    return db;
}

// At 2048000 Hz and 1024 bins the step is 2000 Hz: bin 512 is lo_hz itself and bin 0 lies 1024000
// Hz below it.
double spectrum_bin_hz(int64_t lo_hz, double rate_hz, int fft_size, int bin) {
    const int from_centre = bin - fft_size / 2;
    return double(lo_hz) + from_centre * rate_hz / fft_size;
}

// Returns -1 for an empty list; among equal peaks the lowest bin wins.
int spectrum_peak_bin(const std::vector<double>& db) {
    int best = -1;
    for (size_t k = 0; k < db.size(); ++k) {
        if (best < 0 || db[k] > db[size_t(best)]) best = int(k);
    }
    return best;
}

bool spectrum_write_csv(const std::string& path, const std::vector<double>& db, int64_t lo_hz,
                        double rate_hz, std::string* error_text) {
    return write_replacing(
        path,
        [&](std::FILE* file) {
            std::fprintf(file, "frequency_hz,power_dbfs\n");
            const int n = int(db.size());
            for (int k = 0; k < n; ++k) {
                std::fprintf(file, "%.1f,%.2f\n", spectrum_bin_hz(lo_hz, rate_hz, n, k),
                             db[size_t(k)]);
            }
            // The stream's error flag stays set once a write fails, so one check after the loop
            // covers the lines before it.
            return std::ferror(file) == 0;
        },
        error_text);
}
