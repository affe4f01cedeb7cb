// SPDX-License-Identifier: MIT
#include "dsp_test_support.h"

#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <random>

namespace {

using dsp_test::LevelTest;

constexpr auto make_converter = dsp_test::make_float_converter;

class FloatConverter_ : public LevelTest {};

// The notch's pairs show through the Q rail: Q[n] is -0.5, +0.5 times the notch output at
// input position 2n+1 - 24, so the notch is checked on its own with the model.
TEST_P(FloatConverter_, NotchOnConstantGivesStatedPairs) {
    ref::FloatState s;
    std::vector<float> v(8, 1.0f);
    ref::float_notch(s, v);
    const std::vector<float> want = {0.86327124f, 0.86327124f, 0.6272033f,  0.6272033f,
                                     0.45568988f, 0.45568988f, 0.33107808f, 0.33107808f};
    EXPECT_EQ(v, want);
    // The converter's own notch, seen on Q: input 2n+1 comes out 12 samples later as Q.
    auto c = make_converter();
    std::vector<float> x(64, 1.0f);
    float_iq_converter_process(c.get(), x.data(), 64);
    for (int n = 12; n < 16; ++n) {
        float notch = want[2 * (n - 12) + 1];
        float factor = ((n - 12) % 2 == 0) ? -0.5f : 0.5f;
        EXPECT_EQ(x[2 * n + 1], notch * factor) << n;
    }
}

TEST_P(FloatConverter_, QuarterRateToneSettlesToStatedI) {
    auto c = make_converter();
    std::vector<float> v(4096);
    const float pattern[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    for (size_t n = 0; n < v.size(); ++n)
        v[n] = pattern[n % 4];
    float_iq_converter_process(c.get(), v.data(), 4096);
    for (size_t n = 1024; n < 2048; ++n) {
        ASSERT_EQ(v[2 * n], -0.4991578f) << n;
        ASSERT_EQ(v[2 * n + 1], 0.0f) << n;
    }
}

TEST_P(FloatConverter_, FirstTwelveQAreZeroAndConstantInputDiesOut) {
    auto c = make_converter();
    std::vector<float> v(8192, 0.75f);
    float_iq_converter_process(c.get(), v.data(), 8192);
    for (int n = 0; n < 12; ++n)
        EXPECT_EQ(v[2 * n + 1], 0.0f) << n;
    EXPECT_NE(v[25], 0.0f);
    // The notch output decays to the smallest subnormal, not to zero: 0.7265 * 2^-149 rounds
    // back up. So "zero" here is below any normal float.
    for (int n = 2048; n < 4096; ++n) {
        ASSERT_LT(std::fabs(v[2 * n]), std::numeric_limits<float>::min()) << n;
        ASSERT_LT(std::fabs(v[2 * n + 1]), std::numeric_limits<float>::min()) << n;
    }
}

// A contracted build (fused multiply-add) rounds (a - b) + f * y once instead of twice. Two inputs
// whose notch output tells the two apart, seen on the Q rail: Q of complex sample 13 is half the
// notch output at input position 3, y3 = (g x3 - g x1) + f y1 with y1 = g x1.
TEST_P(FloatConverter_, ProductsAreRoundedBeforeTheyAreAdded) {
    const float g = 0.86327124f, f = 0.72654253f;
    float x1 = 0.0f, x3 = 0.0f, separate = 0.0f;
    for (int a = 1; a < 2048 && separate == 0.0f; ++a) {
        for (int b = 1; b < 64; ++b) {
            volatile float gx1 = g * (a / 2048.0f);
            volatile float gx3 = g * (-b / 2048.0f);
            volatile float difference = gx3 - gx1;
            volatile float product = f * gx1;
            float rounded_twice = difference + product;
            if (rounded_twice !=
                std::fma(f, static_cast<float>(gx1), static_cast<float>(difference))) {
                x1 = a / 2048.0f;
                x3 = -b / 2048.0f;
                separate = rounded_twice;
                break;
            }
        }
    }
    ASSERT_NE(separate, 0.0f) << "no discriminating input found";
    auto c = make_converter();
    std::vector<float> v(64, 0.0f);
    v[1] = x1;
    v[3] = x3;
    float_iq_converter_process(c.get(), v.data(), 64);
    EXPECT_EQ(v[2 * 13 + 1], 0.5f * separate);
}

struct Signal {
    const char* name;
    std::vector<float> values;
};

std::vector<Signal> signals(size_t count) {
    std::vector<Signal> s;
    s.push_back({"quiet tone",
                 dsp_test::unpacked_float(dsp_test::tone_words(count, 0.0371, 20.0, 2, 3, 1))});
    s.push_back({"tone plus noise",
                 dsp_test::unpacked_float(dsp_test::tone_words(count, 0.1234, 900.0, 60, -40, 2))});
    s.push_back({"full scale tone",
                 dsp_test::unpacked_float(dsp_test::tone_words(count, 0.2499, 2047.0, 0, 0, 3))});
    s.push_back({"random words", dsp_test::unpacked_float(dsp_test::random_words(count, 5))});
    s.push_back({"constant -1.0", std::vector<float>(count, -1.0f)});
    s.push_back({"constant 0.99951171875", std::vector<float>(count, 0.99951171875f)});
    s.push_back({"zeros", std::vector<float>(count, 0.0f)});
    std::vector<float> steps(count);
    for (size_t n = 0; n < count; ++n)
        steps[n] = ((n / 5000) & 1) ? -1.0f : 0.5f;
    s.push_back({"slow steps", steps});
    std::vector<float> alternating(count);
    for (size_t n = 0; n < count; ++n)
        alternating[n] = (n & 1) ? 0.99951171875f : -1.0f;
    s.push_back({"alternating extremes", alternating});
    // Held values near and in the subnormals, either sign, zeros of either sign among them: the
    // notch lingers there with every kind of mantissa, where the vector forms round products
    // their own way.
    std::vector<float> tiny(count);
    std::mt19937 rng(17);
    for (size_t n = 0; n < count;) {
        uint32_t bits = rng();
        // Subnormal or zero, exponent fields 1 to 12, +-0, or +-0.5 to 1.
        const uint32_t exponent[4] = {0, static_cast<uint32_t>(1 + rng() % 12), 0, 126};
        const int kind = static_cast<int>(rng() % 4);
        bits = kind == 2 ? bits & 0x80000000u : (bits & 0x807FFFFFu) | (exponent[kind] << 23);
        float v;
        memcpy(&v, &bits, sizeof v);
        for (size_t run = 1 + rng() % 400; run > 0 && n < count; --run)
            tiny[n++] = v;
    }
    s.push_back({"held values near the subnormals", tiny});
    return s;
}

TEST_P(FloatConverter_, MatchesModelAcrossCallSizes) {
    const std::vector<int32_t> sizes = {4, 8, 12, 100, 4096, 44, 131072, 20, 1000, 65536, 4, 3072};
    size_t total = 0;
    for (int32_t s : sizes)
        total += s;
    for (const auto& signal : signals(total)) {
        SCOPED_TRACE(signal.name);
        auto c = make_converter();
        ref::FloatState state;
        size_t at = 0;
        for (int32_t s : sizes) {
            std::vector<float> got(signal.values.begin() + at, signal.values.begin() + at + s);
            std::vector<float> want = got;
            float_iq_converter_process(c.get(), got.data(), s);
            ref::float_process(state, want);
            ASSERT_TRUE(dsp_test::same_values(want, got)) << "call of " << s << " at " << at;
            ASSERT_TRUE(dsp_test::same_state(state, c.get()))
                << "after call of " << s << " at " << at;
            at += s;
        }
    }
}

TEST_P(FloatConverter_, TwoStandardBuffersEqualOneDoubleBuffer) {
    std::vector<float> all =
        dsp_test::unpacked_float(dsp_test::tone_words(262144, 0.0913, 1500.0, 100, 25, 9));
    auto split = make_converter();
    auto whole = make_converter();
    std::vector<float> first(all.begin(), all.begin() + 131072);
    std::vector<float> second(all.begin() + 131072, all.end());
    float_iq_converter_process(split.get(), first.data(), 131072);
    float_iq_converter_process(split.get(), second.data(), 131072);
    float_iq_converter_process(whole.get(), all.data(), 262144);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_TRUE(dsp_test::same_values(all, first));
}

TEST_P(FloatConverter_, CountZeroOrLessChangesNothing) {
    auto c = make_converter();
    std::vector<float> warm(400, 0.25f);
    float_iq_converter_process(c.get(), warm.data(), 400);
    float_iq_converter before = *c;
    std::vector<float> queue(c->queue, c->queue + 48);
    std::vector<float> v(8, 7.0f);
    float_iq_converter_process(c.get(), v.data(), 0);
    float_iq_converter_process(c.get(), v.data(), -8);
    EXPECT_EQ(v, std::vector<float>(8, 7.0f));
    EXPECT_EQ(std::memcmp(&before, c.get(), sizeof before), 0);
    EXPECT_EQ(queue, std::vector<float>(c->queue, c->queue + 48));
}

KELVRA_INSTANTIATE_LEVELS(FloatConverter_);

}  // namespace
