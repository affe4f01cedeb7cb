// SPDX-License-Identifier: MIT
#include "dsp_test_support.h"

#include <memory>

namespace {

using dsp_test::LevelTest;

constexpr auto make_converter = dsp_test::make_int16_converter;

// Each test creates its own converters, so no filter history passes from one test to the next.
class Int16Converter_ : public LevelTest {};

// The input step passes whole as 1000, then 32100 * 1000 >> 15 gives 979 with 20128 left over,
// which is carried into the next product. The carry shows in the fourth value: 32100 * 959 alone
// would give 939, but with 21516 carried in it gives 940.
TEST_P(Int16Converter_, DcBlockerOnConstantGivesStatedSequence) {
    auto c = make_converter();
    std::vector<int16_t> v(12, 1000);
    int16_iq_converter_dc_block(c.get(), v.data(), 12);
    const std::vector<int16_t> want = {1000, 979, 959, 940, 920, 902, 883, 865, 848, 830, 813, 797};
    EXPECT_EQ(v, want);
}

TEST_P(Int16Converter_, ImpulseGivesTheKernelOnIAndZeroQ) {
    auto c = make_converter();
    std::vector<int16_t> v(48, 0);
    v[0] = 16384;
    int16_iq_converter_process(c.get(), v.data(), 48);
    // Each value is tap * -16384 >> 15, rounded down rather than toward zero: tap -33 gives 16.5
    // and so 16, while tap 389 gives -194.5 and so -195.
    const int16_t want_i[24] = {16,   -28,  50,   -83,   129,   -195, 285,  -415,
                                610,  -943, 1676, -5195, -5195, 1676, -943, 610,
                                -415, 285,  -195, 129,   -83,   50,   -28,  16};
    for (int n = 0; n < 24; ++n) {
        EXPECT_EQ(v[2 * n], want_i[n]) << "I " << n;
        EXPECT_EQ(v[2 * n + 1], 0) << "Q " << n;
    }
}

TEST_P(Int16Converter_, QComesOutTwelveSamplesLaterHalvedAndMixed) {
    auto c = make_converter();
    std::vector<int16_t> v(32, 0);
    // Words 1 and 3 are the Q inputs of complex samples 0 and 1, which the mix scales by -1/2 and
    // +1/2. Twelve samples later their Q words are 2 * 12 + 1 = 25 and 2 * 13 + 1 = 27.
    v[1] = 1000;
    v[3] = 1000;
    int16_iq_converter_process(c.get(), v.data(), 32);
    for (int n = 0; n < 12; ++n)
        EXPECT_EQ(v[2 * n + 1], 0) << n;
    EXPECT_EQ(v[25], -500);
    EXPECT_EQ(v[27], 500);
    EXPECT_EQ(v[29], 0);
    EXPECT_EQ(v[31], 0);
}

// Mixing wraps and rounds toward minus infinity; seen through the Q delay and the FIR's first tap.
TEST_P(Int16Converter_, MixingExtremes) {
    auto c = make_converter();
    std::vector<int16_t> v(32, 0);
    v[0] = -32768;  // stays -32768: FIR output -33 * -32768 >> 15 = 33
    v[1] = -32768;  // becomes 16384
    v[5] = 1;       // (-1) >> 1 = -1
    v[7] = -1;      // -1 >> 1 = -1
    // Q words reappear 24 positions later, so inputs 1, 5 and 7 are read back at 25, 29 and 31.
    // Input 1 does not wrap because 32768 is halved before it is narrowed to 16 bits.
    int16_iq_converter_process(c.get(), v.data(), 32);
    EXPECT_EQ(v[0], 33);
    EXPECT_EQ(v[25], 16384);
    EXPECT_EQ(v[29], -1);
    EXPECT_EQ(v[31], -1);
}

struct Signal {
    const char* name;
    std::vector<uint16_t> words;
};

std::vector<Signal> signals(size_t count) {
    std::vector<Signal> s;
    s.push_back({"quiet tone", dsp_test::tone_words(count, 0.0371, 20.0, 2, 3, 1)});
    s.push_back({"tone plus noise", dsp_test::tone_words(count, 0.1234, 900.0, 60, -40, 2)});
    s.push_back({"full scale tone", dsp_test::tone_words(count, 0.2499, 2047.0, 0, 0, 3)});
    s.push_back({"clipping tone", dsp_test::tone_words(count, 0.011, 4000.0, 400, 0, 4)});
    s.push_back({"random words", dsp_test::random_words(count, 5)});
    // Unpacking takes the low 12 bits, subtracts 2048 and multiplies by 16, so the three constants
    // become 32752, -32768 and -16. The top four bits of 0xF7FF must not matter.
    s.push_back({"constant 0x0FFF", std::vector<uint16_t>(count, 0x0FFF)});
    s.push_back({"constant 0x0000", std::vector<uint16_t>(count, 0x0000)});
    s.push_back({"constant 0xF7FF", std::vector<uint16_t>(count, 0xF7FF)});
    std::vector<uint16_t> square(count);
    // Runs of three words put the edges on both rails in turn. Each edge is a jump of 65520, more
    // than 16 bits hold, so the DC blocker's difference wraps.
    for (size_t n = 0; n < count; ++n)
        square[n] = ((n / 3) & 1) ? 0x0FFF : 0xF000;
    s.push_back({"full scale square", square});
    std::vector<uint16_t> alternating(count);
    for (size_t n = 0; n < count; ++n)
        alternating[n] = (n & 1) ? 0x0FFF : 0x0000;
    s.push_back({"alternating extremes", alternating});
    return s;
}

// dc_block then process, as convert_buffer runs them, in calls of varied sizes against the model
// run as one long call; outputs and the complete state must agree after every call.
TEST_P(Int16Converter_, MatchesModelAcrossCallSizes) {
    // Every size is a multiple of 4 because the mix pattern spans four words and starts afresh in
    // each call. A call of 4 moves the 24-tap filter on by only two samples, so its history must
    // survive across calls.
    const std::vector<int32_t> sizes = {4, 8, 12, 100, 4096, 44, 131072, 20, 1000, 65536, 4, 3072};
    size_t total = 0;
    for (int32_t s : sizes)
        total += s;
    for (const auto& signal : signals(total)) {
        SCOPED_TRACE(signal.name);
        auto c = make_converter();
        ref::Int16State state;
        std::vector<int16_t> all = dsp_test::unpacked_int16(signal.words);
        size_t at = 0;
        for (int32_t s : sizes) {
            std::vector<int16_t> got(all.begin() + at, all.begin() + at + s);
            std::vector<int16_t> want = got;
            int16_iq_converter_dc_block(c.get(), got.data(), s);
            int16_iq_converter_process(c.get(), got.data(), s);
            ref::dc_block(state, want);
            ref::int16_process(state, want);
            ASSERT_TRUE(dsp_test::same_values(want, got)) << "call of " << s << " at " << at;
            // Comparing the state finds an error in the call that caused it, even if it would
            // reach the output only later.
            ASSERT_TRUE(dsp_test::same_state(state, c.get()))
                << "after call of " << s << " at " << at;
            at += s;
        }
    }
}

// Each stage alone over consecutive pieces; process sees extreme values without DC removal.
TEST_P(Int16Converter_, StagesMatchModelSeparately) {
    for (const auto& signal : signals(80000)) {
        SCOPED_TRACE(signal.name);
        auto c = make_converter();
        ref::Int16State state;
        const std::vector<int16_t> all = dsp_test::unpacked_int16(signal.words);
        size_t at = 0;
        // These lengths add up to 40000, the first half of the signal. Odd ones are allowed
        // because dc_block works word by word.
        for (int32_t s : {1, 2, 3, 999, 13000, 25995}) {
            std::vector<int16_t> got(all.begin() + at, all.begin() + at + s);
            std::vector<int16_t> want = got;
            int16_iq_converter_dc_block(c.get(), got.data(), s);
            ref::dc_block(state, want);
            ASSERT_TRUE(dsp_test::same_values(want, got)) << "dc_block of " << s;
            ASSERT_TRUE(dsp_test::same_state(state, c.get())) << "dc_block of " << s;
            at += s;
        }
        // The second half goes to process as unpacked, in multiples of 4 to keep the mix pattern
        // whole.
        for (int32_t s : {4, 40, 4000, 35956}) {
            std::vector<int16_t> got(all.begin() + at, all.begin() + at + s);
            std::vector<int16_t> want = got;
            int16_iq_converter_process(c.get(), got.data(), s);
            ref::int16_process(state, want);
            ASSERT_TRUE(dsp_test::same_values(want, got)) << "process of " << s;
            ASSERT_TRUE(dsp_test::same_state(state, c.get())) << "process of " << s;
            at += s;
        }
    }
}

TEST_P(Int16Converter_, TwoStandardBuffersEqualOneDoubleBuffer) {
    std::vector<int16_t> all =
        dsp_test::unpacked_int16(dsp_test::tone_words(262144, 0.0913, 1500.0, 100, 25, 9));
    auto split = make_converter();
    auto whole = make_converter();
    std::vector<int16_t> first(all.begin(), all.begin() + 131072);
    std::vector<int16_t> second(all.begin() + 131072, all.end());
    // The halves must go in order through one converter, since the second starts from the history
    // the first leaves.
    for (auto* part : {&first, &second}) {
        int16_iq_converter_dc_block(split.get(), part->data(), 131072);
        int16_iq_converter_process(split.get(), part->data(), 131072);
    }
    // Here DC removal covers the whole buffer before filtering begins, while the split run
    // alternates the two. The results can match because neither stage depends on the other's
    // state.
    int16_iq_converter_dc_block(whole.get(), all.data(), 262144);
    int16_iq_converter_process(whole.get(), all.data(), 262144);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_TRUE(dsp_test::same_values(all, first));
}

TEST_P(Int16Converter_, CountZeroOrLessChangesNothing) {
    auto c = make_converter();
    // Nonzero history makes an unwanted reset visible, which a fresh converter would hide.
    std::vector<int16_t> warm(400, 1234);
    int16_iq_converter_dc_block(c.get(), warm.data(), 400);
    int16_iq_converter_process(c.get(), warm.data(), 400);
    int16_iq_converter before = *c;
    // The entries are copied out by value, so the queue's contents are checked apart from the
    // bytes of the struct.
    std::vector<int32_t> queue(c->queue, c->queue + 48);
    std::vector<int16_t> v(8, 77);
    for (int32_t count : {0, -4}) {
        int16_iq_converter_dc_block(c.get(), v.data(), count);
        int16_iq_converter_process(c.get(), v.data(), count);
    }
    EXPECT_EQ(v, std::vector<int16_t>(8, 77));
    EXPECT_EQ(std::memcmp(&before, c.get(), sizeof before), 0);
    EXPECT_EQ(queue, std::vector<int32_t>(c->queue, c->queue + 48));
}

KELVRA_INSTANTIATE_LEVELS(Int16Converter_);

}  // namespace
