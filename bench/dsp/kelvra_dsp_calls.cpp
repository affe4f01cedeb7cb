// SPDX-License-Identifier: MIT
/* The converter cases of kelvra_dsp_bench timed call by call: each case on converters of its own,
 * CALLS timed passes over one standard buffer, the fastest pass and the tenth percentile printed.
 * On a shared machine, whose speed moves from one second to the next, these settle where a
 * benchmark's averages over a fraction of a second do not; built for Linux and both Windows
 * targets alike, so that builds can be set side by side on one core (the 32-bit DLL against the
 * native library). Passes shorter than kMinSample are timed a few at a time and the time divided:
 * the clock's cost and resolution (about 0.16 us and 0.1 us under Wine, 0.03 us and 1 ns on Linux)
 * would otherwise be a few percent of a 3 us pass and differ between the builds compared.
 *
 * Usage: kelvra_dsp_calls [CALLS]      (default 400)
 * Output, one line a case: NAME WORDS FASTEST_US TENTH_US, WORDS the call size (a pass over the
 * 131072-word buffer is made of calls of that size). */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kelvra_dsp_internal.h"
#include "tone_input.h"

namespace {

constexpr int32_t kWords = 131072;

struct Case {
    const char* name;
    int32_t type;
    kelvra_bench::aligned_vector<uint16_t> words;
    bool sizes;  // also in smaller calls
    Case(const char* n, int32_t t, const std::vector<uint16_t>& w, bool s)
        : name(n), type(t), words(kelvra_bench::aligned_copy(w)), sizes(s) {}
};

constexpr double kMinSample = 50.0;  // us

void time_case(Case& c, int32_t call_words, int samples) {
    kelvra_bench::aligned_vector<uint64_t> out(kWords);
    float_iq_converter* float_converter = float_iq_converter_create();
    int16_iq_converter* int16_converter = int16_iq_converter_create();
    void* samples_out = nullptr;
    auto passes = [&](int n) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < n; ++k) {
            for (int32_t at = 0; at < kWords; at += call_words) {
                convert_buffer(c.type, c.words.data() + at, call_words, out.data(), float_converter,
                               int16_converter, &samples_out);
            }
        }
        const auto end = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::micro>(end - start).count() / n;
    };
    // Passes per sample: from the fastest of a few single passes (the first also warms up).
    double single = passes(1);
    for (int k = 0; k < 4; ++k)
        single = std::min(single, passes(1));
    const int group = std::clamp(static_cast<int>(std::ceil(kMinSample / single)), 1, 64);
    std::vector<double> us;
    us.reserve(samples);
    for (int p = 0; p < samples; ++p)
        us.push_back(passes(group));
    std::sort(us.begin(), us.end());
    std::printf("%-13s %6d %9.2f %9.2f\n", c.name, static_cast<int>(call_words), us.front(),
                us[us.size() / 10]);
    float_iq_converter_free(float_converter);
    int16_iq_converter_free(int16_converter);
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 400;
    if (argc > 2 || passes < 1) {
        std::fprintf(stderr, "usage: kelvra_dsp_calls [CALLS]\n");
        return 2;
    }
    std::vector<Case> cases = {
        {"type2_tone", KELVRA_SAMPLE_INT16_IQ, kelvra_bench::tone_words(kWords), true},
        {"type2_worst", KELVRA_SAMPLE_INT16_IQ, kelvra_bench::quarter_words(kWords), true},
        {"type2_repair", KELVRA_SAMPLE_INT16_IQ, kelvra_bench::repair_words(kWords), true},
        {"type0_tone", KELVRA_SAMPLE_FLOAT32_IQ, kelvra_bench::tone_words(kWords), true},
        {"type0_worst", KELVRA_SAMPLE_FLOAT32_IQ, kelvra_bench::square_words(kWords), true},
        {"type1", KELVRA_SAMPLE_FLOAT32_REAL, kelvra_bench::tone_words(kWords), false},
        {"type3", KELVRA_SAMPLE_INT16_REAL, kelvra_bench::tone_words(kWords), false},
        {"type5", KELVRA_SAMPLE_INT16_ALT_IQ, kelvra_bench::tone_words(kWords), false},
    };
    for (Case& c : cases) {
        time_case(c, kWords, passes);
        if (!c.sizes) continue;
        for (int32_t size = 16384; size < kWords; size *= 2)
            time_case(c, size, passes);
    }
    return 0;
}
