#include "spectrum.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFloorDb = -200.0;

void close_row(SpectrumAnalyzer* analyzer) {
    const int n = analyzer->fft_size;
    float* row = &analyzer->rows[size_t(analyzer->row_count) * n];
    for (int k = 0; k < n; ++k) {
        row[k] = static_cast<float>(analyzer->row_sum[k] / double(analyzer->row_frames));
        analyzer->row_sum[k] = 0.0;
    }
    analyzer->row_frames = 0;
    if (++analyzer->row_count < analyzer->max_rows) return;
    // Full: merge neighbours, so that the whole run stays in the picture at half the time
    // resolution; every row then covers the new frames_per_row.
    for (int r = 0; r < analyzer->row_count / 2; ++r) {
        float* target = &analyzer->rows[size_t(r) * n];
        const float* a = &analyzer->rows[size_t(2 * r) * n];
        const float* b = &analyzer->rows[size_t(2 * r + 1) * n];
        for (int k = 0; k < n; ++k)
            target[k] = 0.5f * (a[k] + b[k]);
    }
    analyzer->row_count /= 2;
    analyzer->frames_per_row *= 2;
}

void run_frame(SpectrumAnalyzer* analyzer) {
    const int n = analyzer->fft_size;
    fftwf_execute(analyzer->plan);
    for (int k = 0; k < n; ++k) {
        // fftshift: output bin (k + n/2) mod n is frequency k - n/2.
        const fftwf_complex& x = analyzer->out[(k + n / 2) % n];
        const double p = (double(x[0]) * x[0] + double(x[1]) * x[1]) * analyzer->power_scale;
        analyzer->sum[k] += p;
        analyzer->row_sum[k] += p;
    }
    ++analyzer->frame_count;
    if (++analyzer->row_frames >= analyzer->frames_per_row) close_row(analyzer);
}

}  // namespace

bool spectrum_init(SpectrumAnalyzer* analyzer, int fft_size, double rate_hz,
                   uint64_t expected_frames, int max_rows) {
    if (fft_size < 2 || max_rows < 2 || max_rows % 2 != 0) return false;
    analyzer->fft_size = fft_size;
    analyzer->rate_hz = rate_hz;
    analyzer->in = fftwf_alloc_complex(size_t(fft_size));
    analyzer->out = fftwf_alloc_complex(size_t(fft_size));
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
    analyzer->row_sum.assign(size_t(fft_size), 0.0);
    analyzer->max_rows = max_rows;
    analyzer->rows.assign(size_t(max_rows) * fft_size, 0.0f);
    // Aim at about 256 rows over the expected run; unknown length: a row every ~0.1 s.
    const uint64_t frames =
        expected_frames > 0 ? expected_frames : uint64_t(rate_hz * 0.1 / fft_size) * 256;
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

void spectrum_add_iq16(SpectrumAnalyzer* analyzer, const int16_t* iq, size_t pairs) {
    const float scale = 1.0f / 32768.0f;
    for (size_t i = 0; i < pairs; ++i) {
        const float w = analyzer->window[analyzer->fill] * scale;
        analyzer->in[analyzer->fill][0] = float(iq[2 * i]) * w;
        analyzer->in[analyzer->fill][1] = float(iq[2 * i + 1]) * w;
        if (++analyzer->fill == analyzer->fft_size) {
            run_frame(analyzer);
            analyzer->fill = 0;
        }
    }
}

void spectrum_finish(SpectrumAnalyzer* analyzer) {
    if (analyzer->row_frames > 0) close_row(analyzer);
}

double spectrum_row_seconds(const SpectrumAnalyzer& analyzer) {
    return double(analyzer.frames_per_row) * analyzer.fft_size / analyzer.rate_hz;
}

std::vector<double> spectrum_average_db(const SpectrumAnalyzer& analyzer) {
    std::vector<double> db;
    if (analyzer.frame_count == 0) return db;
    db.resize(analyzer.sum.size());
    for (size_t k = 0; k < db.size(); ++k) {
        const double p = analyzer.sum[k] / double(analyzer.frame_count);
        db[k] = p > 0.0 ? std::max(kFloorDb, 10.0 * std::log10(p)) : kFloorDb;
    }
    return db;
}

double spectrum_bin_hz(int64_t lo_hz, double rate_hz, int fft_size, int bin) {
    const int from_centre = bin - fft_size / 2;
    return double(lo_hz) + from_centre * rate_hz / fft_size;
}

int spectrum_peak_bin(const std::vector<double>& db) {
    int best = -1;
    for (size_t k = 0; k < db.size(); ++k) {
        if (best < 0 || db[k] > db[size_t(best)]) best = int(k);
    }
    return best;
}

bool spectrum_write_csv(const std::string& path, const std::vector<double>& db, int64_t lo_hz,
                        double rate_hz, std::string* error_text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        *error_text = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(file, "frequency_hz,power_dbfs\n");
    const int n = int(db.size());
    for (int k = 0; k < n; ++k) {
        std::fprintf(file, "%.1f,%.2f\n", spectrum_bin_hz(lo_hz, rate_hz, n, k), db[size_t(k)]);
    }
    const bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !ok) {
        *error_text = "cannot write " + path;
        return false;
    }
    return true;
}
