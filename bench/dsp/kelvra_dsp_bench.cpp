// SPDX-License-Identifier: MIT
/* Throughput of the conversion path, counted in input words per second, beside a plain memcpy of
 * the same bytes and (peer_bench.cpp, Linux only) the same job done with VOLK and liquid-dsp, all
 * in one run. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kelvra_dsp_internal.h"
#include "tone_input.h"

namespace {

constexpr int32_t kWords = 131072;

using kelvra_bench::tone_words;

std::vector<uint16_t> int16_worst_words() {
    return kelvra_bench::quarter_words(kWords);
}
std::vector<uint16_t> int16_repair_words() {
    return kelvra_bench::repair_words(kWords);
}
std::vector<uint16_t> float_worst_words() {
    return kelvra_bench::square_words(kWords);
}

// Candidate inputs for the worst case, by number: 0 tone plus noise, 1 constant full scale,
// 2 constant zero, 3 random words, 4 random 0x000 / 0xFFF, 5-7 full-scale square waves of half
// periods 300, 1000, 3000, 8 alternating extremes, 9 sparse impulses, 10 quiet tone,
// 11 full-scale quarter-rate tone, 12 square wave of half period 600, 13 full-scale tone at 0.0382
// cycles per word, 14 full-scale noise bursts (300 words in 4000) in a tone, 15 the square wave
// of int16_repair_words.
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
        case 15:
            return int16_repair_words();
        default:
            w = tone_words();
            for (int32_t n = 0; n < kWords; ++n) {
                if (n % 4000 < 300) w[n] = static_cast<uint16_t>(rng() & 0x0FFF);
            }
            return w;
    }
}

struct Device {
    kelvra_bench::aligned_vector<uint16_t> raw;
    kelvra_bench::aligned_vector<uint64_t> output = kelvra_bench::aligned_vector<uint64_t>(kWords);
    float_iq_converter* float_converter = float_iq_converter_create();
    int16_iq_converter* int16_converter = int16_iq_converter_create();
    explicit Device(const std::vector<uint16_t>& w) : raw(kelvra_bench::aligned_copy(w)) {}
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

/* Runs convert_buffer on the same raw buffer again and again, in calls of call_words words (a
 * divisor of the buffer), each converted into the start of the output as a caller with buffers
 * of that size would; the converters' state runs on. */
void run_convert(benchmark::State& state, int32_t type, std::vector<uint16_t> input, int level,
                 int32_t call_words = kWords) {
    if (level >= 0 && kelvra::dsp_select_level(level) != 0) {
        state.SkipWithError("level not offered by this CPU");
        return;
    }
    Device d(input);
    void* samples = nullptr;
    for (auto _ : state) {
        for (int32_t at = 0; at < kWords; at += call_words) {
            int32_t count = convert_buffer(type, d.raw.data() + at, call_words, d.output.data(),
                                           d.float_converter, d.int16_converter, &samples);
            benchmark::DoNotOptimize(count);
            benchmark::DoNotOptimize(samples);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * kWords);
    if (level >= 0) select_best_level();
}

// The argument is the call size in words.
void BM_convert_type2_tone(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_IQ, tone_words(), -1,
                static_cast<int32_t>(state.range(0)));
}
void BM_convert_type2_worst(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_IQ, int16_worst_words(), -1,
                static_cast<int32_t>(state.range(0)));
}
void BM_convert_type2_repair(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_INT16_IQ, int16_repair_words(), -1,
                static_cast<int32_t>(state.range(0)));
}
void BM_convert_type0_tone(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_FLOAT32_IQ, tone_words(), -1,
                static_cast<int32_t>(state.range(0)));
}
void BM_convert_type0_worst(benchmark::State& state) {
    run_convert(state, KELVRA_SAMPLE_FLOAT32_IQ, float_worst_words(), -1,
                static_cast<int32_t>(state.range(0)));
}
/* Call sizes from 16384 words to the receiver's buffer; the first warm-up also lets the clock rise.
 * With --benchmark_repetitions each case also reports its fastest repetition ("_min"), the figure
 * least moved by other work on a shared machine. */
double fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
#define KELVRA_BENCH_CALL_SIZES \
    MinWarmUpTime(0.1)->RangeMultiplier(2)->Range(16384, kWords)->ComputeStatistics("min", fastest)
BENCHMARK(BM_convert_type2_tone)->KELVRA_BENCH_CALL_SIZES;
BENCHMARK(BM_convert_type2_worst)->KELVRA_BENCH_CALL_SIZES;
BENCHMARK(BM_convert_type2_repair)->KELVRA_BENCH_CALL_SIZES;
BENCHMARK(BM_convert_type0_tone)->KELVRA_BENCH_CALL_SIZES;
BENCHMARK(BM_convert_type0_worst)->KELVRA_BENCH_CALL_SIZES;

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
BENCHMARK(BM_search_type2)->DenseRange(0, 15);
BENCHMARK(BM_search_type0)->DenseRange(0, 15);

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
    kelvra_bench::aligned_vector<T> v(base.size());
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
    Device d(input);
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
    Device d(input);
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
    const kelvra_bench::aligned_vector<uint16_t> raw = kelvra_bench::aligned_copy(tone_words());
    kelvra_bench::aligned_vector<int16_t> out(kWords);
    for (auto _ : state) {
        unpack_int16(raw.data(), out.data(), kWords);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
void BM_unpack_float(benchmark::State& state) {
    const kelvra_bench::aligned_vector<uint16_t> raw = kelvra_bench::aligned_copy(tone_words());
    kelvra_bench::aligned_vector<float> out(kWords);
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
    const kelvra_bench::aligned_vector<uint16_t> raw = kelvra_bench::aligned_copy(tone_words());
    kelvra_bench::aligned_vector<uint16_t> out(kWords);
    for (auto _ : state) {
        std::memcpy(out.data(), raw.data(), sizeof(uint16_t) * kWords);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_memcpy)->MinWarmUpTime(0.02);

}  // namespace

BENCHMARK_MAIN();
