// SPDX-License-Identifier: MIT
#include "dsp_test_support.h"

namespace {

using dsp_test::LevelTest;

// Checks the three unpack routines, which turn 16-bit receiver words into int16, float or
// alternating-sign I/Q samples. Fixed words with known results come first, then a sweep over all
// word values against a model, then the sign rule and the empty counts. Each TEST_P body runs once
// per parameter its suite is instantiated with, so all variants must give equal results.
class Unpack : public LevelTest {};

// Only the low 12 bits count: int16 is (word & 0x0FFF) * 16 - 32768 and float is that over 32768.
// So 0x7001 gives 1 * 16 - 32768 = -32752.
struct EdgeWord {
    uint16_t word;
    int16_t as_int16;
    float as_float;
};

TEST_P(Unpack, EdgeWordsGiveStatedValues) {
    const EdgeWord cases[] = {{0x0000, -32768, -1.0f},         {0x0800, 0, 0.0f},
                              {0x0FFF, 32752, 0.99951171875f}, {0xF800, 0, 0.0f},
                              {0xFFFF, 32752, 0.99951171875f}, {0x7001, -32752, -0.99951171875f}};
    for (const auto& c : cases) {
        int16_t i16 = 1;
        float f = 1.0f;
        unpack_int16(&c.word, &i16, 1);
        unpack_float(&c.word, &f, 1);
        EXPECT_EQ(i16, c.as_int16) << std::hex << c.word;
        EXPECT_EQ(f, c.as_float) << std::hex << c.word;
        // EXPECT_EQ takes -0.0 and +0.0 as equal, so the sign needs its own check.
        EXPECT_FALSE(std::signbit(f) && c.as_float == 0.0f) << "zero must be +0.0";
    }
}

// Every word, at every start alignment and with lengths that leave every tail size.
TEST_P(Unpack, AllWordsAtAllAlignmentsMatchModel) {
    std::vector<uint16_t> words(65536 + 64);
    // The multiplier is odd, so the first 65536 products modulo 65536 hit each 16-bit value
    // exactly once, in scattered order.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(i * 40503u);
    for (int offset = 0; offset < 9; ++offset) {
        for (int length : {1, 3, 7, 8, 15, 16, 17, 31, 33, 63, 65536 + 7}) {
            std::vector<uint16_t> src(words.begin() + offset, words.begin() + offset + length);
            std::vector<int16_t> i16(length + 1, 0x5A5A);
            std::vector<float> f(length + 1, 7.0f);
            std::vector<int16_t> alt(2 * length + 1, 0x5A5A);
            unpack_int16(src.data(), i16.data(), length);
            unpack_float(src.data(), f.data(), length);
            unpack_int16_alt_iq(src.data(), alt.data(), length);
            std::vector<int16_t> want_i16 = dsp_test::unpacked_int16(src);
            std::vector<float> want_f = dsp_test::unpacked_float(src);
            std::vector<int16_t> want_alt(2 * length);
            for (int n = 0; n < length; ++n) {
                int16_t v = want_i16[n];
                // Negation wraps in 16 bits: -(-32768) is 32768 as an int and becomes -32768
                // again.
                want_alt[2 * n] = (n & 1) ? static_cast<int16_t>(-v) : v;
                want_alt[2 * n + 1] = 0;
            }
            // The guard value after the last sample is compared too, so a write one past the end
            // fails.
            want_i16.push_back(0x5A5A);
            want_f.push_back(7.0f);
            want_alt.push_back(0x5A5A);
            ASSERT_TRUE(dsp_test::same_values(want_i16, i16)) << offset << "/" << length;
            ASSERT_TRUE(dsp_test::same_values(want_f, f)) << offset << "/" << length;
            ASSERT_TRUE(dsp_test::same_values(want_alt, alt)) << offset << "/" << length;
        }
    }
}

TEST_P(Unpack, AltIqNegatesOddWordsIn16Bits) {
    const uint16_t src[4] = {0x0000, 0x0000, 0x0FFF, 0x0FFF};
    int16_t dst[8];
    unpack_int16_alt_iq(src, dst, 4);
    const int16_t want[8] = {-32768, 0, -32768, 0, 32752, 0, -32752, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(dst[i], want[i]) << i;
}

TEST_P(Unpack, CountZeroOrLessWritesNothing) {
    const uint16_t src[2] = {0x0123, 0x0456};
    int16_t i16[4] = {9, 9, 9, 9};
    float f[2] = {9.0f, 9.0f};
    for (int32_t count : {0, -1, -131072}) {
        unpack_int16(src, i16, count);
        unpack_float(src, f, count);
        unpack_int16_alt_iq(src, i16, count);
    }
    for (int16_t v : i16)
        EXPECT_EQ(v, 9);
    for (float v : f)
        EXPECT_EQ(v, 9.0f);
}

KELVRA_INSTANTIATE_LEVELS(Unpack);

}  // namespace
