// SPDX-License-Identifier: MIT
/* The converters' complex output against a mask of the half-band response: a real tone at input
 * frequency f is mixed by -j^n (up by a quarter of the rate), so it lands at 2(1/4 - f) cycles per
 * output sample and its mirror at -2(1/4 - f). The pass
 * band must be flat and the mirror, which falls in the stop band, attenuated. A wrong or shifted
 * kernel breaks the flatness or the attenuation; a mirrored mix or a misaligned Q rail swaps or
 * leaks the two. */
#include "dsp_test_support.h"

#include <cmath>
#include <complex>

namespace {

constexpr int kSettle = 64;         // output samples skipped while the filters fill
constexpr int kMeasured = 4096;     // output samples in each DFT
constexpr double kAmplitude = 0.5;  // of full scale

double power_at(const std::vector<std::complex<double>>& z, double cycles) {
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < z.size(); ++n) {
        sum += z[n] * std::polar(1.0, -2.0 * M_PI * cycles * static_cast<double>(n));
    }
    return std::norm(sum / static_cast<double>(z.size()));
}

struct Response {
    double pass_db;    // level of the wanted component relative to amplitude / 2
    double mirror_db;  // level of the mirror relative to the wanted component
};

// `bin` picks the output frequency bin/measured, so the tone sits on a DFT bin exactly.
template <typename Convert>
Response measure(int bin, Convert convert) {
    const double out_cycles = static_cast<double>(bin) / kMeasured;
    const double in_cycles = 0.25 - out_cycles / 2.0;
    std::vector<double> x(2 * (kSettle + kMeasured));
    for (size_t n = 0; n < x.size(); ++n) {
        x[n] = kAmplitude * std::cos(2.0 * M_PI * in_cycles * static_cast<double>(n) + 0.3);
    }
    std::vector<std::complex<double>> z = convert(x);
    z.erase(z.begin(), z.begin() + kSettle);
    double wanted = power_at(z, out_cycles);
    double mirror = power_at(z, -out_cycles);
    double reference = (kAmplitude / 2.0) * (kAmplitude / 2.0);
    return {10.0 * std::log10(wanted / reference), 10.0 * std::log10(mirror / wanted)};
}

std::vector<std::complex<double>> through_int16(const std::vector<double>& x) {
    std::vector<int16_t> v(x.size());
    for (size_t n = 0; n < x.size(); ++n)
        v[n] = static_cast<int16_t>(std::lround(x[n] * 32768.0));
    int16_iq_converter* c = int16_iq_converter_create();
    int16_iq_converter_process(c, v.data(), static_cast<int32_t>(v.size()));
    int16_iq_converter_free(c);
    std::vector<std::complex<double>> z(v.size() / 2);
    for (size_t n = 0; n < z.size(); ++n)
        z[n] = {v[2 * n] / 32768.0, v[2 * n + 1] / 32768.0};
    return z;
}

// The notch runs first in the float converter; its response g(1 - z^-2) / (1 - f z^-2) is
// divided out, so what remains is the half-band filter again.
double notch_gain_at(double cycles) {
    std::complex<double> z2 = std::polar(1.0, -4.0 * M_PI * cycles);
    return std::abs(0.86327124 * (1.0 - z2) / (1.0 - 0.72654253 * z2));
}

std::vector<std::complex<double>> through_float(const std::vector<double>& x) {
    std::vector<float> v(x.begin(), x.end());
    float_iq_converter* c = float_iq_converter_create();
    float_iq_converter_process(c, v.data(), static_cast<int32_t>(v.size()));
    float_iq_converter_free(c);
    std::vector<std::complex<double>> z(v.size() / 2);
    for (size_t n = 0; n < z.size(); ++n)
        z[n] = {v[2 * n], v[2 * n + 1]};
    return z;
}

class HalfBandMask : public dsp_test::LevelTest {};

// Pass band: |f - 1/4| <= 0.21 of the input rate, i.e. |output bin| <= 0.42 * measured. The
// mirror then lies at least 0.29 of the input rate from the centre: the whole stop band.
TEST_P(HalfBandMask, PassBandFlatAndMirrorInStopBand) {
    for (int bin : {-1700, -1200, -600, -150, 37, 400, 1000, 1500, 1720}) {
        SCOPED_TRACE(bin);
        double in_cycles = 0.25 - static_cast<double>(bin) / kMeasured / 2.0;
        Response i = measure(bin, through_int16);
        EXPECT_NEAR(i.pass_db, 0.0, 0.1);
        EXPECT_LT(i.mirror_db, -55.0);
        Response f = measure(bin, through_float);
        EXPECT_NEAR(f.pass_db - 20.0 * std::log10(notch_gain_at(in_cycles)), 0.0, 0.05);
        EXPECT_LT(f.mirror_db, -58.0);
    }
}

KELVRA_INSTANTIATE_LEVELS(HalfBandMask);

}  // namespace
