// SPDX-License-Identifier: MIT
#include "dsp_test_support.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "seam.h"

namespace {

using dsp_test::LevelTest;

constexpr int32_t kWordsPerBuffer = 131072;
constexpr uint16_t kMarker = 0xA5C3;

// A device's conversion resources: the output buffer (8 bytes a word) and both converters.
struct Device {
    std::vector<uint16_t> raw;
    std::unique_ptr<uint64_t[]> output_storage{new uint64_t[kWordsPerBuffer + 2]};
    int16_t* output = reinterpret_cast<int16_t*>(output_storage.get());
    float_iq_converter* float_converter = float_iq_converter_create();
    int16_iq_converter* int16_converter = int16_iq_converter_create();

    explicit Device(std::vector<uint16_t> words) : raw(std::move(words)) {
        std::fill(output, output + 4 * kWordsPerBuffer + 8, static_cast<int16_t>(kMarker));
    }
    ~Device() {
        float_iq_converter_free(float_converter);
        int16_iq_converter_free(int16_converter);
    }
    int32_t convert(int32_t type, void** samples) {
        return convert_buffer(type, raw.data(), static_cast<int32_t>(raw.size()), output,
                              float_converter, int16_converter, samples);
    }
    // Bytes past `bytes` of the output buffer still hold the marker.
    bool untouched_from(size_t bytes) const {
        auto* b = reinterpret_cast<const uint16_t*>(output);
        for (size_t i = bytes / 2; i < 4 * kWordsPerBuffer + 8; ++i) {
            if (b[i] != kMarker) return false;
        }
        return true;
    }
};

class ConvertBuffer : public LevelTest {};

struct TypeCase {
    int32_t type;
    int32_t count;
    bool raw_handed_on;
    size_t bytes_written;
};

TEST_P(ConvertBuffer, CountsPointersAndExtentPerType) {
    const TypeCase cases[] = {
        {KELVRA_SAMPLE_FLOAT32_IQ, kWordsPerBuffer / 2, false, 4 * kWordsPerBuffer},
        {KELVRA_SAMPLE_FLOAT32_REAL, kWordsPerBuffer, false, 4 * kWordsPerBuffer},
        {KELVRA_SAMPLE_INT16_IQ, kWordsPerBuffer / 2, false, 2 * kWordsPerBuffer},
        {KELVRA_SAMPLE_INT16_REAL, kWordsPerBuffer, false, 2 * kWordsPerBuffer},
        {KELVRA_SAMPLE_UINT16_REAL, kWordsPerBuffer, true, 0},
        {KELVRA_SAMPLE_INT16_ALT_IQ, kWordsPerBuffer, false, 4 * kWordsPerBuffer},
    };
    for (const auto& c : cases) {
        Device d(dsp_test::tone_words(kWordsPerBuffer, 0.1, 700.0, 30, 0, 11));
        const std::vector<uint16_t> before = d.raw;
        void* samples = reinterpret_cast<void*>(1);
        EXPECT_EQ(d.convert(c.type, &samples), c.count) << c.type;
        EXPECT_EQ(samples, c.raw_handed_on ? static_cast<void*>(d.raw.data()) : d.output) << c.type;
        EXPECT_TRUE(d.untouched_from(c.bytes_written)) << c.type;
        EXPECT_EQ(d.raw, before) << c.type;
    }
}

TEST_P(ConvertBuffer, UnknownTypeWritesNothing) {
    for (int32_t type : {-1, 6, 1000}) {
        Device d(dsp_test::random_words(kWordsPerBuffer, 3));
        void* samples = d.output;
        EXPECT_EQ(d.convert(type, &samples), 0);
        EXPECT_EQ(samples, nullptr);
        EXPECT_TRUE(d.untouched_from(0));
    }
}

// Quiet, realistic and loud buffers (loud ones defeat the recursions' chunk predictions), two in a
// row each so that the converters' state runs on; outputs and state against the model.
TEST_P(ConvertBuffer, EveryTypeMatchesModel) {
    std::vector<std::pair<const char*, std::vector<uint16_t>>> inputs;
    inputs.push_back({"tone", dsp_test::tone_words(kWordsPerBuffer, 0.173, 1200.0, 80, 60, 12)});
    inputs.push_back({"random words", dsp_test::random_words(kWordsPerBuffer, 13)});
    inputs.push_back({"constant", std::vector<uint16_t>(kWordsPerBuffer, 0x0FFF)});
    std::vector<uint16_t> square(kWordsPerBuffer), quarter(kWordsPerBuffer);
    for (int32_t n = 0; n < kWordsPerBuffer; ++n) {
        square[n] = ((n / 1000) & 1) ? 0x0FFF : 0x0000;
        quarter[n] = static_cast<uint16_t>(2048 + std::lround(2047.0 * std::sin(1.5708 * n + 0.3)));
    }
    inputs.push_back({"square", square});
    inputs.push_back({"full-scale quarter-rate tone", quarter});
    for (const auto& [name, words] : inputs) {
        SCOPED_TRACE(name);
        const std::vector<int16_t> i16 = dsp_test::unpacked_int16(words);
        const std::vector<float> f = dsp_test::unpacked_float(words);
        Device d(words);
        ref::Int16State int16_state;
        ref::FloatState float_state;
        for (int round = 0; round < 2; ++round) {
            void* samples = nullptr;
            std::vector<int16_t> want_i16 = i16;
            ref::dc_block(int16_state, want_i16);
            ref::int16_process(int16_state, want_i16);
            ASSERT_EQ(d.convert(KELVRA_SAMPLE_INT16_IQ, &samples), kWordsPerBuffer / 2);
            EXPECT_TRUE(dsp_test::same_bits(want_i16.data(), samples, 2 * kWordsPerBuffer, 2));
            EXPECT_TRUE(dsp_test::same_state(int16_state, d.int16_converter));

            std::vector<float> want_f = f;
            ref::float_process(float_state, want_f);
            ASSERT_EQ(d.convert(KELVRA_SAMPLE_FLOAT32_IQ, &samples), kWordsPerBuffer / 2);
            EXPECT_TRUE(dsp_test::same_bits(want_f.data(), samples, 4 * kWordsPerBuffer, 4));
            EXPECT_TRUE(dsp_test::same_state(float_state, d.float_converter));
        }
        void* samples = nullptr;
        d.convert(KELVRA_SAMPLE_FLOAT32_REAL, &samples);
        EXPECT_TRUE(dsp_test::same_bits(f.data(), samples, 4 * kWordsPerBuffer, 4));
        d.convert(KELVRA_SAMPLE_INT16_REAL, &samples);
        EXPECT_TRUE(dsp_test::same_bits(i16.data(), samples, 2 * kWordsPerBuffer, 2));
    }
}

// Type 5 hands on one complex sample per word: every one of them must be freshly written.
TEST_P(ConvertBuffer, AltIqHandsOnOnlyWrittenSamples) {
    Device d(dsp_test::random_words(kWordsPerBuffer, 21));
    void* samples = nullptr;
    int32_t count = d.convert(KELVRA_SAMPLE_INT16_ALT_IQ, &samples);
    ASSERT_EQ(count, kWordsPerBuffer);
    auto* iq = static_cast<const int16_t*>(samples);
    for (int32_t n = 0; n < count; ++n) {
        int16_t v = ref::unpack_int16(d.raw[n]);
        ASSERT_EQ(iq[2 * n], (n & 1) ? static_cast<int16_t>(-v) : v) << n;
        ASSERT_EQ(iq[2 * n + 1], 0) << n;
    }
    EXPECT_TRUE(d.untouched_from(4 * static_cast<size_t>(count)));
}

TEST_P(ConvertBuffer, TopBitsIgnoredExceptByRawType) {
    Device d(std::vector<uint16_t>(kWordsPerBuffer, 0xF800));
    void* samples = nullptr;
    d.convert(KELVRA_SAMPLE_INT16_REAL, &samples);
    EXPECT_EQ(static_cast<int16_t*>(samples)[0], 0);
    d.convert(KELVRA_SAMPLE_FLOAT32_REAL, &samples);
    EXPECT_EQ(static_cast<float*>(samples)[kWordsPerBuffer - 1], 0.0f);
    d.convert(KELVRA_SAMPLE_UINT16_REAL, &samples);
    EXPECT_EQ(static_cast<uint16_t*>(samples)[5], 0xF800);
}

/* Type 2 in calls of varied sizes, state running on, against the model. The sizes take each way
 * through the DC blocker: too short for chunk predictions (the blocker then runs beside the
 * process), predictions right, most of them wrong (the rest runs plain beside the process), and
 * not a multiple of 4 (short or long); the short warm-up from the smallest call the lanes take
 * (8832 words, 8828 just below it) to 33796. The slow full-scale tone makes predictions fail that
 * become right within the chunk, where the recomputation stops early. */
TEST_P(ConvertBuffer, Int16IqMatchesModelAcrossCallSizes) {
    const std::vector<int32_t> sizes = {131072, 4,     4096,  70000, 1002, 131072,
                                        70002,  33796, 16384, 8832,  8828, 2048};
    size_t total = 0;
    for (int32_t s : sizes)
        total += s;
    const std::pair<const char*, std::vector<uint16_t>> inputs[] = {
        {"tone plus noise", dsp_test::tone_words(total, 0.1234, 900.0, 60, -40, 2)},
        {"slow full-scale tone", dsp_test::tone_words(total, 0.0382, 2047.0, 0, 0, 3)},
        {"full-scale quarter-rate tone", dsp_test::tone_words(total, 0.25, 2047.0, 0, 0, 4)},
        {"random words", dsp_test::random_words(total, 6)},
    };
    for (const auto& [name, words] : inputs) {
        SCOPED_TRACE(name);
        int16_iq_converter* c = int16_iq_converter_create();
        ref::Int16State state;
        const std::vector<int16_t> all = dsp_test::unpacked_int16(words);
        size_t at = 0;
        for (int32_t s : sizes) {
            std::vector<uint16_t> raw(words.begin() + at, words.begin() + at + s);
            std::vector<int16_t> got(s);
            std::vector<int16_t> want(all.begin() + at, all.begin() + at + s);
            void* samples = nullptr;
            ASSERT_EQ(convert_buffer(KELVRA_SAMPLE_INT16_IQ, raw.data(), s, got.data(), nullptr, c,
                                     &samples),
                      s / 2);
            ref::dc_block(state, want);
            ref::int16_process(state, want);
            ASSERT_TRUE(dsp_test::same_values(want, got)) << "call of " << s << " at " << at;
            ASSERT_TRUE(dsp_test::same_state(state, c)) << "after call of " << s << " at " << at;
            at += s;
        }
        int16_iq_converter_free(c);
    }
}

/* Types 2 and 0 over a long input in calls of random sizes (multiples of 4, log-uniform from 4 to
 * 200000 words, so that calls take the plain chain, one speculative pass and several passes with
 * the second round for the DC blocker's residue classes) give what one call over the whole input
 * gives, and both the model's output, bit for bit, with the converters' state after each call.
 * The loud inputs make lanes start in the wrong attractor (the quarter-rate tone), in the wrong
 * residue class (the square wave of +-1250 steps and the slow full-scale tone) or fail outright
 * (random words); the float square wave decays into subnormal numbers after every edge. */
TEST_P(ConvertBuffer, RandomCallSplitsGiveTheOutputOfOneCall) {
    constexpr size_t kTotal = 3 * kWordsPerBuffer + 4096;
    std::vector<uint16_t> quarter(kTotal), wraps(kTotal), square(kTotal);
    for (size_t n = 0; n < kTotal; ++n) {
        quarter[n] = static_cast<uint16_t>(2048 + std::lround(2047.0 * std::sin(1.5708 * n + 0.3)));
        wraps[n] = static_cast<uint16_t>(((n / 301) & 1) ? 2048 + 1250 : 2048 - 1250);
        square[n] = ((n / 1000) & 1) ? 0x0FFF : 0x0000;
    }
    std::pair<const char*, std::vector<uint16_t>> inputs[] = {
        {"tone plus noise", dsp_test::tone_words(kTotal, 0.1234, 900.0, 60, -40, 21)},
        {"full-scale quarter-rate tone", quarter},
        {"slow full-scale tone", dsp_test::tone_words(kTotal, 0.0382, 2047.0, 0, 0, 22)},
        {"square wave of uncertain wraps", wraps},
        {"random words", dsp_test::random_words(kTotal, 23)},
        {"full-scale square wave", square},
    };
    std::mt19937 rng(GetParam() + 100);
    std::uniform_real_distribution<double> log_size(std::log(4.0), std::log(200000.0));
    for (auto& [name, words] : inputs) {
        SCOPED_TRACE(name);
        // One call over everything, and the model over everything.
        std::vector<int16_t> whole_i16(kTotal);
        std::vector<float> whole_f(kTotal);
        int16_iq_converter* whole_int16 = int16_iq_converter_create();
        float_iq_converter* whole_float = float_iq_converter_create();
        void* samples = nullptr;
        convert_buffer(KELVRA_SAMPLE_INT16_IQ, words.data(), kTotal, whole_i16.data(), nullptr,
                       whole_int16, &samples);
        convert_buffer(KELVRA_SAMPLE_FLOAT32_IQ, words.data(), kTotal, whole_f.data(), whole_float,
                       nullptr, &samples);
        std::vector<int16_t> model_i16 = dsp_test::unpacked_int16(words);
        std::vector<float> model_f = dsp_test::unpacked_float(words);
        ref::Int16State int16_state;
        ref::FloatState float_state;
        ref::dc_block(int16_state, model_i16);
        ref::int16_process(int16_state, model_i16);
        ref::float_process(float_state, model_f);
        ASSERT_TRUE(dsp_test::same_values(model_i16, whole_i16));
        ASSERT_TRUE(dsp_test::same_values(model_f, whole_f));
        ASSERT_TRUE(dsp_test::same_state(int16_state, whole_int16));
        ASSERT_TRUE(dsp_test::same_state(float_state, whole_float));

        int16_iq_converter* split_int16 = int16_iq_converter_create();
        float_iq_converter* split_float = float_iq_converter_create();
        std::vector<int16_t> split_i16(kTotal);
        std::vector<float> split_f(kTotal);
        size_t at = 0;
        while (at < kTotal) {
            size_t s = static_cast<size_t>(std::exp(log_size(rng))) & ~size_t{3};
            s = std::min(std::max<size_t>(s, 4), kTotal - at);
            const int32_t n = static_cast<int32_t>(s);
            convert_buffer(KELVRA_SAMPLE_INT16_IQ, words.data() + at, n, split_i16.data() + at,
                           nullptr, split_int16, &samples);
            convert_buffer(KELVRA_SAMPLE_FLOAT32_IQ, words.data() + at, n, split_f.data() + at,
                           split_float, nullptr, &samples);
            at += s;
            ASSERT_TRUE(dsp_test::same_bits(whole_i16.data(), split_i16.data(), 2 * at, 2))
                << "type 2, call of " << n << " ending at " << at;
            ASSERT_TRUE(dsp_test::same_bits(whole_f.data(), split_f.data(), 4 * at, 4))
                << "type 0, call of " << n << " ending at " << at;
        }
        EXPECT_TRUE(dsp_test::same_state(int16_state, split_int16));
        EXPECT_TRUE(dsp_test::same_state(float_state, split_float));
        for (auto* c : {whole_int16, split_int16})
            int16_iq_converter_free(c);
        for (auto* c : {whole_float, split_float})
            float_iq_converter_free(c);
    }
}

KELVRA_INSTANTIATE_LEVELS(ConvertBuffer);

bool aligned16(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

TEST(ConverterCreate, ObjectAndArraysAre16ByteAlignedWithStatedContents) {
    int16_iq_converter* i = int16_iq_converter_create();
    float_iq_converter* f = float_iq_converter_create();
    ASSERT_NE(i, nullptr);
    ASSERT_NE(f, nullptr);
    for (const void* p :
         {static_cast<const void*>(i), static_cast<const void*>(i->kernel),
          static_cast<const void*>(i->queue), static_cast<const void*>(i->delay_line),
          static_cast<const void*>(f), static_cast<const void*>(f->kernel),
          static_cast<const void*>(f->queue), static_cast<const void*>(f->delay_line)}) {
        EXPECT_TRUE(aligned16(p));
    }
    int32_t int_sum = 0, int_magnitudes = 0;
    for (int k = 0; k < 24; ++k) {
        EXPECT_EQ(i->kernel[k], i->kernel[23 - k]);
        EXPECT_EQ(f->kernel[k], f->kernel[23 - k]);
        EXPECT_EQ(i->kernel[k], static_cast<int32_t>(std::lround(f->kernel[k] * 32768.0)));
        int_sum += i->kernel[k];
        int_magnitudes += std::abs(i->kernel[k]);
    }
    EXPECT_EQ(int_sum, 16356);
    EXPECT_EQ(int_magnitudes, 38500);
    EXPECT_EQ(i->taps_count, 24);
    EXPECT_EQ(f->taps_count, 24);
    float_iq_converter_free(f);
    int16_iq_converter_free(i);
    int16_iq_converter_free(nullptr);
    float_iq_converter_free(nullptr);
}

// The processor family's baseline vector level is built and offered, and a fresh process runs
// the best offered level: a build whose level is missing would skip every test of it and pass.
TEST(DspLevels, BaselineVectorLevelIsBuiltAndBestLevelRuns) {
    int best = kelvra::kDspLevelScalar;
    for (int level = kelvra::kDspLevelScalar; level < kelvra::kDspLevelCount; ++level) {
        if (kelvra::dsp_level_supported(level)) best = level;
    }
#if defined(__x86_64__)
    EXPECT_TRUE(kelvra::dsp_level_supported(kelvra::kDspLevelSse2));
#elif defined(__aarch64__)
    EXPECT_TRUE(kelvra::dsp_level_supported(kelvra::kDspLevelNeon));
    EXPECT_FALSE(kelvra::dsp_level_supported(kelvra::kDspLevelSse2));
#endif
    EXPECT_EQ(kelvra::dsp_current_level(), best);
}

// Running out of memory at any of the four allocations gives NULL, whether or not the others
// succeed; the sanitizer build shows that the allocations made before are released. Each
// converter makes exactly four: a failure armed for the fifth does not fire.
TEST(ConverterCreate, ReturnsNullWhenMemoryRunsOut) {
    using kelvra_seam::site;
    for (int nth = 1; nth <= 4; ++nth) {
        kelvra_seam::arm(site::kDspAlloc, nth);
        EXPECT_EQ(int16_iq_converter_create(), nullptr) << nth;
        EXPECT_FALSE(kelvra_seam::armed(site::kDspAlloc)) << nth;
        kelvra_seam::arm(site::kDspAlloc, nth);
        EXPECT_EQ(float_iq_converter_create(), nullptr) << nth;
        EXPECT_FALSE(kelvra_seam::armed(site::kDspAlloc)) << nth;
    }
    kelvra_seam::arm(site::kDspAlloc, 5);
    dsp_test::Int16Converter i(int16_iq_converter_create());
    EXPECT_NE(i, nullptr);
    EXPECT_TRUE(kelvra_seam::armed(site::kDspAlloc));
    kelvra_seam::arm(site::kDspAlloc, 5);
    dsp_test::FloatConverter f(float_iq_converter_create());
    EXPECT_NE(f, nullptr);
    EXPECT_TRUE(kelvra_seam::armed(site::kDspAlloc));
    kelvra_seam::clear_all();
}

}  // namespace
