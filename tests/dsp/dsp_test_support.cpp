// SPDX-License-Identifier: MIT
#include "dsp_test_support.h"

#include <cmath>
#include <random>

namespace dsp_test {

// Builds a repeatable sine of 12-bit codes around mid-scale 2048; the same arguments and seed give
// the same words. `noise` is the largest deviation either way and must not be negative, since the
// distribution needs its lower bound no higher than its upper. With amplitude 1200, noise 80 and
// offset 60 the codes reach at most 2048 + 60 + 1200 + 80 = 3388.
std::vector<uint16_t> tone_words(size_t count, double cycles_per_word, double amplitude, int noise,
                                 int offset, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise_dist(-noise, noise);
    std::uniform_int_distribution<int> top_dist(0, 15);
    std::vector<uint16_t> words(count);
    for (size_t n = 0; n < count; ++n) {
        double phase = 2.0 * M_PI * cycles_per_word * static_cast<double>(n);
        int v = 2048 + offset + static_cast<int>(std::lround(amplitude * std::sin(phase))) +
                noise_dist(rng);
        // Clamping keeps loud tones within 12 bits; a sum of 4096 or more would otherwise spill
        // into the top four bits.
        if (v < 0) v = 0;
        if (v > 4095) v = 4095;
        // The top four bits are random, so a conversion that fails to mask them differs from the
        // model: code 0x0FFF may arrive as 0xAFFF.
        words[n] = static_cast<uint16_t>(v | (top_dist(rng) << 12));
    }
    return words;
}

// Takes the low 16 bits of each generator output, so codes jump over the whole range and the top
// four bits vary too.
std::vector<uint16_t> random_words(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> words(count);
    for (auto& w : words)
        w = static_cast<uint16_t>(rng());
    return words;
}

// Unpacks with the model's function, one value per word, so that expected values do not come from
// the converter being tested.
std::vector<int16_t> unpacked_int16(const std::vector<uint16_t>& words) {
    std::vector<int16_t> v(words.size());
    for (size_t i = 0; i < words.size(); ++i)
        v[i] = ref::unpack_int16(words[i]);
    return v;
}

std::vector<float> unpacked_float(const std::vector<uint16_t>& words) {
    std::vector<float> v(words.size());
    for (size_t i = 0; i < words.size(); ++i)
        v[i] = ref::unpack_float(words[i]);
    return v;
}

::testing::AssertionResult same_bits(const void* expected, const void* actual, size_t bytes,
                                     size_t element_size) {
    // Compares representations, not values: 0.0f and -0.0f differ, while NaNs with identical bits
    // match. `bytes` must be a multiple of `element_size`, or the last comparison reads past the
    // end; zero bytes succeed.
    auto* e = static_cast<const unsigned char*>(expected);
    auto* a = static_cast<const unsigned char*>(actual);
    for (size_t i = 0; i < bytes; i += element_size) {
        if (std::memcmp(e + i, a + i, element_size) != 0) {
            auto failure = ::testing::AssertionFailure()
                           << "first difference at element " << i / element_size;
            if (element_size == 2) {
                int16_t x, y;
                // Copying avoids reading through a cast pointer, which alignment and aliasing
                // rules could forbid.
                std::memcpy(&x, e + i, 2);
                std::memcpy(&y, a + i, 2);
                failure << ": expected " << x << ", got " << y;
            } else if (element_size == 4) {
                float x, y;
                std::memcpy(&x, e + i, 4);
                std::memcpy(&y, a + i, 4);
                failure << ": expected " << x << ", got " << y;
            }
            return failure;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_state(const ref::Int16State& s, const int16_iq_converter* c) {
    if (c->taps_count != 24) return ::testing::AssertionFailure() << "taps_count " << c->taps_count;
    // Indices come before the arrays, which are compared position by position: the same contents
    // stored at shifted positions count as a difference.
    if (c->fir_index != s.fir_index || c->delay_index != s.delay_index) {
        return ::testing::AssertionFailure()
               << "indices " << c->fir_index << "/" << c->delay_index << ", expected "
               << s.fir_index << "/" << s.delay_index;
    }
    if (c->dc_prev_in != s.dc_prev_in || c->dc_prev_out != s.dc_prev_out || c->dc_acc != s.dc_acc) {
        return ::testing::AssertionFailure()
               << "DC state " << c->dc_prev_in << "/" << c->dc_prev_out << "/" << c->dc_acc
               << ", expected " << s.dc_prev_in << "/" << s.dc_prev_out << "/" << s.dc_acc;
    }
    // The length is the model's, so the converter's array must hold at least that many bytes.
    auto queue = same_bits(s.queue.data(), c->queue, sizeof(s.queue), 4);
    if (!queue) return queue << " (queue)";
    auto delay = same_bits(s.delay_line.data(), c->delay_line, sizeof(s.delay_line), 2);
    if (!delay) return delay << " (delay line)";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_state(const ref::FloatState& s, const float_iq_converter* c) {
    if (c->taps_count != 24) return ::testing::AssertionFailure() << "taps_count " << c->taps_count;
    if (c->fir_index != s.fir_index || c->delay_index != s.delay_index) {
        return ::testing::AssertionFailure()
               << "indices " << c->fir_index << "/" << c->delay_index << ", expected "
               << s.fir_index << "/" << s.delay_index;
    }
    // Filter history must match to the bit, because any difference would carry into the next
    // call's output.
    auto in = same_bits(s.notch_in.data(), c->notch_in, sizeof(s.notch_in), 4);
    if (!in) return in << " (notch_in)";
    auto out = same_bits(s.notch_out.data(), c->notch_out, sizeof(s.notch_out), 4);
    if (!out) return out << " (notch_out)";
    auto queue = same_bits(s.queue.data(), c->queue, sizeof(s.queue), 4);
    if (!queue) return queue << " (queue)";
    auto delay = same_bits(s.delay_line.data(), c->delay_line, sizeof(s.delay_line), 4);
    if (!delay) return delay << " (delay line)";
    return ::testing::AssertionSuccess();
}

void LevelTest::SetUp() {
    // Skipping returns from SetUp at once, so an unsupported level is never selected and the test
    // body does not run; TearDown still does.
    if (!kelvra::dsp_level_supported(GetParam())) GTEST_SKIP() << "level not offered by this CPU";
    ASSERT_EQ(kelvra::dsp_select_level(GetParam()), 0);
}

// The selected level outlasts the test, so this goes down from the highest and stops at the first
// one accepted. Tests that expect the best level, such as DspLevels, then hold in the same
// process.
void LevelTest::TearDown() {
    for (int level = kelvra::kDspLevelCount - 1; level >= kelvra::kDspLevelScalar; --level) {
        if (kelvra::dsp_select_level(level) == 0) break;
    }
}

// GoogleTest appends this to the test's name, so each level instantiated together needs a distinct
// result.
std::string level_name(const ::testing::TestParamInfo<int>& info) {
    switch (info.param) {
        case kelvra::kDspLevelScalar:
            return "scalar";
        case kelvra::kDspLevelSse2:
            return "sse2";
        case kelvra::kDspLevelAvx2:
            return "avx2";
        default:
            return "neon";
    }
}

}  // namespace dsp_test
