// SPDX-License-Identifier: MIT
/* Throughput of the conversion path, counted in input words per second, against liquid-dsp's
 * half-band decimator and a plain memcpy of the same bytes, all in one run. */
#include <benchmark/benchmark.h>
#include <liquid/liquid.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kelvra_dsp_internal.h"

namespace {

constexpr int32_t kWords = 131072;

// Tone plus noise with a small DC offset, as a receiver sees it.
std::vector<uint16_t> tone_words() {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::vector<uint16_t> w(kWords);
    for (int32_t n = 0; n < kWords; ++n) {
        double v = 2048.0 + 17.0 + 700.0 * std::sin(0.0711 * n) + noise(rng);
        w[n] = static_cast<uint16_t>(std::lround(std::fmin(std::fmax(v, 0.0), 4095.0)));
    }
    return w;
}

// The slowest input found for the int16 path: a full-scale tone at a quarter of the rate. Its
// steps of 40000 and more make the DC blocker's output wrap in ways no cheap count foresees, so
// every chunk prediction fails and the blocker runs at its plain speed (as for full-scale white
// noise, which is about as slow).
std::vector<uint16_t> int16_worst_words() {
    std::vector<uint16_t> w(kWords);
    for (int32_t n = 0; n < kWords; ++n) {
        w[n] = static_cast<uint16_t>(2048 + std::lround(2047.0 * std::sin(1.5708 * n + 0.3)));
    }
    return w;
}

// The slowest input found for the float path: a full-scale square wave of half period 1000.
// After every step the notch output decays through the subnormal numbers to the smallest one,
// so much of the arithmetic runs on subnormals (a constant input, stuck at the smallest
// subnormal, is nearly as slow).
std::vector<uint16_t> float_worst_words() {
    std::vector<uint16_t> w(kWords);
    for (int32_t n = 0; n < kWords; ++n)
        w[n] = ((n / 1000) & 1) ? 0x0FFF : 0x0000;
    return w;
}

// Candidate inputs for the worst case, by number: 0 tone plus noise, 1 constant full scale,
// 2 constant zero, 3 random words, 4 random 0x000 / 0xFFF, 5-7 full-scale square waves of half
// periods 300, 1000, 3000, 8 alternating extremes, 9 sparse impulses, 10 quiet tone,
// 11 full-scale quarter-rate tone, 12 square wave of half period 600, 13 full-scale tone at 0.0382
// cycles per word, 14 full-scale noise bursts (300 words in 4000) in a tone.
std::vector<uint16_t> pattern_words(int pattern) {
    std::vector<uint16_t> w(kWords);
    std::mt19937 rng(11);
    auto square = [&](int32_t half_period) {
        for (int32_t n = 0; n < kWords; ++n)
            w[n] = ((n / half_period) & 1) ? 0x0FFF : 0x0000;
    };
    switch (pattern) {
        case 0:
            return tone_words();
        case 1:
            return std::vector<uint16_t>(kWords, 0x0FFF);
        case 2:
            return std::vector<uint16_t>(kWords, 0x0800);
        case 3:
            for (auto& x : w)
                x = static_cast<uint16_t>(rng());
            return w;
        case 4:
            for (auto& x : w)
                x = (rng() & 1) ? 0x0FFF : 0x0000;
            return w;
        case 5:
            square(300);
            return w;
        case 6:
            square(1000);
            return w;
        case 7:
            square(3000);
            return w;
        case 8:
            square(1);
            return w;
        case 9:
            for (int32_t n = 0; n < kWords; ++n)
                w[n] = (n % 2000 == 0) ? 0x0FFF : 0x0800;
            return w;
        case 10:
            for (int32_t n = 0; n < kWords; ++n) {
                w[n] = static_cast<uint16_t>(2048 + std::lround(2.0 * std::sin(0.0711 * n)) +
                                             static_cast<int>(rng() % 3) - 1);
            }
            return w;
        case 11:
            for (int32_t n = 0; n < kWords; ++n) {
                w[n] =
                    static_cast<uint16_t>(2048 + std::lround(2047.0 * std::sin(1.5708 * n + 0.3)));
            }
            return w;
        case 12:
            square(600);
            return w;
        case 13:
            for (int32_t n = 0; n < kWords; ++n)
                w[n] = static_cast<uint16_t>(2048 + std::lround(2047.0 * std::sin(0.24 * n)));
            return w;
        default:
            w = tone_words();
            for (int32_t n = 0; n < kWords; ++n) {
                if (n % 4000 < 300) w[n] = static_cast<uint16_t>(rng() & 0x0FFF);
            }
            return w;
    }
}

struct Device {
    std::vector<uint16_t> raw;
    std::vector<uint64_t> output = std::vector<uint64_t>(kWords);
    float_iq_converter* float_converter = float_iq_converter_create();
    int16_iq_converter* int16_converter = int16_iq_converter_create();
    explicit Device(std::vector<uint16_t> w) : raw(std::move(w)) {}
    ~Device() {
        float_iq_converter_free(float_converter);
        int16_iq_converter_free(int16_converter);
    }
};

void select_best_level() {
    for (int level = kelvra::kDspLevelCount - 1; level > kelvra::kDspLevelScalar; --level) {
        if (kelvra::dsp_select_level(level) == 0) return;
    }
    kelvra::dsp_select_level(kelvra::kDspLevelScalar);
}

// Runs convert_buffer on the same raw buffer again and again; the converters' state runs on.
void run_convert(benchmark::State& state, int32_t type, std::vector<uint16_t> input, int level) {
    if (level >= 0 && kelvra::dsp_select_level(level) != 0) {
        state.SkipWithError("level not offered by this CPU");
        return;
    }
    Device d(std::move(input));
    void* samples = nullptr;
    for (auto _ : state) {
        int32_t count = convert_buffer(type, d.raw.data(), kWords, d.output.data(),
                                       d.float_converter, d.int16_converter, &samples);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(samples);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
    if (level >= 0) select_best_level();
}

void BM_convert_type2_tone(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_IQ, tone_words(), -1);
}
void BM_convert_type2_worst(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_IQ, int16_worst_words(), -1);
}
void BM_convert_type0_tone(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_FLOAT32_IQ, tone_words(), -1);
}
void BM_convert_type0_worst(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_FLOAT32_IQ, float_worst_words(), -1);
}
BENCHMARK(BM_convert_type2_tone)->MinWarmUpTime(0.02);
BENCHMARK(BM_convert_type2_worst)->MinWarmUpTime(0.02);
BENCHMARK(BM_convert_type0_tone)->MinWarmUpTime(0.02);
BENCHMARK(BM_convert_type0_worst)->MinWarmUpTime(0.02);

// Per dispatch level (0 scalar, 1 SSE2, 2 AVX2, 3 NEON), those of this processor family.
void BM_level_type2_tone(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_IQ, tone_words(), static_cast<int>(state.range(0)));
}
void BM_level_type2_worst(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_IQ, int16_worst_words(),
                static_cast<int>(state.range(0)));
}
void BM_level_type0_tone(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_FLOAT32_IQ, tone_words(), static_cast<int>(state.range(0)));
}
void BM_level_type0_worst(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_FLOAT32_IQ, float_worst_words(),
                static_cast<int>(state.range(0)));
}
// The search for the worst case: every candidate input through both paths.
void BM_search_type2(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_IQ, pattern_words(static_cast<int>(state.range(0))), -1);
}
void BM_search_type0(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_FLOAT32_IQ, pattern_words(static_cast<int>(state.range(0))),
                -1);
}
BENCHMARK(BM_search_type2)->DenseRange(0, 14);
BENCHMARK(BM_search_type0)->DenseRange(0, 14);

#ifdef __aarch64__
#define KELVRA_BENCH_LEVELS Arg(kelvra::kDspLevelScalar)->Arg(kelvra::kDspLevelNeon)
#else
#define KELVRA_BENCH_LEVELS DenseRange(kelvra::kDspLevelScalar, kelvra::kDspLevelAvx2)
#endif
BENCHMARK(BM_level_type2_tone)->KELVRA_BENCH_LEVELS;
BENCHMARK(BM_level_type2_worst)->KELVRA_BENCH_LEVELS;
BENCHMARK(BM_level_type0_tone)->KELVRA_BENCH_LEVELS;
BENCHMARK(BM_level_type0_worst)->KELVRA_BENCH_LEVELS;

// The other types: unpacking alone.
void BM_convert_type1(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_FLOAT32_REAL, tone_words(), -1);
}
void BM_convert_type3(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_REAL, tone_words(), -1);
}
void BM_convert_type5(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_ALT_IQ, tone_words(), -1);
}
BENCHMARK(BM_convert_type1);
BENCHMARK(BM_convert_type3);
BENCHMARK(BM_convert_type5);

// Single stages on already unpacked values, at the best level; the input is restored untimed.
template <typename T, typename Stage>
void run_stage(benchmark::State& state, const std::vector<T>& base, Stage stage) {
    std::vector<T> v(base.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(v.data(), base.data(), sizeof(T) * base.size());
        state.ResumeTiming();
        stage(v.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
void BM_stage_int16_dc_block(benchmark::State& state, std::vector<uint16_t> input) {
    Device d(std::move(input));
    std::vector<int16_t> base(kWords);
    unpack_int16(d.raw.data(), base.data(), kWords);
    run_stage(state, base,
              [&](int16_t* v) { int16_iq_converter_dc_block(d.int16_converter, v, kWords); });
}
void BM_stage_int16_process(benchmark::State& state) {
    Device d(tone_words());
    std::vector<int16_t> base(kWords);
    unpack_int16(d.raw.data(), base.data(), kWords);
    run_stage(state, base,
              [&](int16_t* v) { int16_iq_converter_process(d.int16_converter, v, kWords); });
}
void BM_stage_float_process(benchmark::State& state, std::vector<uint16_t> input) {
    Device d(std::move(input));
    std::vector<float> base(kWords);
    unpack_float(d.raw.data(), base.data(), kWords);
    run_stage(state, base,
              [&](float* v) { float_iq_converter_process(d.float_converter, v, kWords); });
}
BENCHMARK_CAPTURE(BM_stage_int16_dc_block, tone, tone_words());
BENCHMARK_CAPTURE(BM_stage_int16_dc_block, worst, int16_worst_words());
BENCHMARK(BM_stage_int16_process);
BENCHMARK_CAPTURE(BM_stage_float_process, tone, tone_words());
BENCHMARK_CAPTURE(BM_stage_float_process, worst, float_worst_words());

void BM_unpack_int16(benchmark::State& state) {
    std::vector<uint16_t> raw = tone_words();
    std::vector<int16_t> out(kWords);
    for (auto _ : state) {
        unpack_int16(raw.data(), out.data(), kWords);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
void BM_unpack_float(benchmark::State& state) {
    std::vector<uint16_t> raw = tone_words();
    std::vector<float> out(kWords);
    for (auto _ : state) {
        unpack_float(raw.data(), out.data(), kWords);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_unpack_int16);
BENCHMARK(BM_unpack_float);

// The raw buffer's bytes copied, the bound for unpack_int16 (same bytes in, same bytes out).
void BM_memcpy(benchmark::State& state) {
    std::vector<uint16_t> raw = tone_words();
    std::vector<uint16_t> out(kWords);
    for (auto _ : state) {
        std::memcpy(out.data(), raw.data(), sizeof(uint16_t) * kWords);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_memcpy)->MinWarmUpTime(0.02);

// liquid-dsp's half-band decimator, m = 12 (49 taps), on the same words unpacked to float.
void BM_liquid_resamp2(benchmark::State& state) {
    std::vector<uint16_t> raw = tone_words();
    std::vector<float> in(kWords), out(kWords / 2);
    unpack_float(raw.data(), in.data(), kWords);
    resamp2_rrrf q = resamp2_rrrf_create(12, 0.0f, 60.0f);
    for (auto _ : state) {
        for (int32_t n = 0; n < kWords / 2; ++n)
            resamp2_rrrf_decim_execute(q, &in[2 * n], &out[n]);
        benchmark::ClobberMemory();
    }
    resamp2_rrrf_destroy(q);
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_liquid_resamp2)->MinWarmUpTime(0.02);

}  // namespace

BENCHMARK_MAIN();
