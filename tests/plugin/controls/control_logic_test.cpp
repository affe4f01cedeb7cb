// SPDX-License-Identifier: MIT
// The arithmetic behind the control exports, on its own: tuning clamps, bias decisions, gain row
// clamping and the reading of setting numbers, including the extremes of each argument's type.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "gain.h"
#include "settings.h"
#include "tuning.h"

namespace {

// Checks plan_tuning, bias_decision, gain_lookup and parse_setting_number against tables of inputs
// and expected results. The functions get plain arguments, so no plug-in is loaded, no receiver is
// emulated and the rows do not depend on each other. A new edge case needs only a new row.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// One call of plan_tuning and its expected plan. The tuner frequency is lo + shift held within
// 24000000..4294967295, and adjusted is the tuner frequency minus shift. The result is 0 when lo
// can be reached, adjusted when lo is too high, and minus adjusted when it is too low.
struct TuningCase {
    int64_t lo;
    int32_t shift;
    uint32_t tuner;
    int64_t adjusted;
    int64_t result;
};

// Example: lo 24500000 with shift -1000000 asks for 23500000, so the tuner stays at 24000000, the
// adjusted LO is 25000000 and the result is -25000000.
TEST(PlanTuning, ClampsTheTunerFrequencyAndReportsTheReachableLo) {
    const TuningCase cases[] = {
        {23999999, 0, 24000000, 24000000, -24000000},
        {24000000, 0, 24000000, 24000000, 0},
        {4294967295, 0, 4294967295u, 4294967295, 0},
        {4294967296, 0, 4294967295u, 4294967295, 4294967295},
        {-5, 0, 24000000, 24000000, -24000000},
        {24500000, -1000000, 24000000, 25000000, -25000000},
        {100000000, 1000000, 101000000, 100000000, 0},
        {4294967295, 1, 4294967295u, 4294967294, 4294967294},
        {4294967295, -1, 4294967294u, 4294967295, 0},
        // The sum LO + shift would overflow 64 bits here; the plan must not compute it.
        {kI64Max, 2147483647, 4294967295u, 4294967295 - 2147483647, 4294967295 - 2147483647},
        {kI64Min, -2147483647 - 1, 24000000, 24000000 + 2147483648, -(24000000 + 2147483648)},
        {kI64Max, -2147483647 - 1, 4294967295u, 4294967295 + 2147483648, 4294967295 + 2147483648},
        // A shift above the bottom limit leaves a negative adjusted LO: the result is its negation.
        {kI64Min, 2147483647, 24000000, 24000000 - 2147483647, 2147483647 - 24000000},
    };
    for (const TuningCase& c : cases) {
        const tuning_plan plan = plan_tuning(c.lo, c.shift);
        EXPECT_EQ(plan.tuner_hz, c.tuner) << "lo " << c.lo << " shift " << c.shift;
        EXPECT_EQ(plan.adjusted_lo, c.adjusted) << "lo " << c.lo << " shift " << c.shift;
        EXPECT_EQ(plan.result, c.result) << "lo " << c.lo << " shift " << c.shift;
        // Holds for clamped and unclamped rows alike. The tuner value is widened first, because
        // subtracting an int32_t from a uint32_t would be done in unsigned 32-bit arithmetic and
        // could not go negative.
        EXPECT_EQ(plan.adjusted_lo, int64_t{plan.tuner_hz} - c.shift);
    }
}

// The range is in kHz and lo in Hz, so 100000 stands for an lo of 100000000.
struct BiasCase {
    int32_t mode;
    int32_t min_khz;
    int32_t max_khz;
    int64_t lo;
    bool on;
};

// Mode 1 is on and 0 is off whatever the range; 3 is on inside the range and 2 outside it, so the
// two give opposite answers for the same lo. Other modes, such as 4 and -1, are off.
TEST(BiasDecision, FollowsTheModeAndTheInclusiveRange) {
    const BiasCase cases[] = {
        {0, 0, 2147000, 100000000, false},
        {1, 0, 2147000, 100000000, true},
        {3, 100000, 200000, 99999999, false},
        {3, 100000, 200000, 100000000, true},
        {3, 100000, 200000, 200000000, true},
        {3, 100000, 200000, 200000001, false},
        {2, 100000, 200000, 99999999, true},
        {2, 100000, 200000, 100000000, false},
        {2, 100000, 200000, 200000000, false},
        {2, 100000, 200000, 200000001, true},
        // min above max: an empty range.
        {2, 200000, 100000, 150000000, true},
        {3, 200000, 100000, 150000000, false},
        {3, 200000, 100000, 200000000, false},
        // kHz bounds are widened before scaling: 2147483647 kHz does not wrap.
        {3, 0, 2147483647, 2147483647000, true},
        {3, 0, 2147483647, 2147483647001, false},
        {3, 0, 2147000, -1, false},
        {2, 0, 2147000, kI64Min, true},
        {4, 0, 2147000, 100000000, false},
        {-1, 0, 2147000, 100000000, false},
    };
    for (const BiasCase& c : cases) {
        EXPECT_EQ(bias_decision(c.mode, c.min_khz, c.max_khz, c.lo), c.on)
            << "mode " << c.mode << " range " << c.min_khz << ".." << c.max_khz << " lo " << c.lo;
    }
}

// The table has rows 0 to 26, so 27 gives 26 and -3 gives 0.
TEST(GainLookup, ClampsTheIndexToTheTable) {
    const int32_t cases[][2] = {{-3, 0},
                                {0, 0},
                                {16, 16},
                                {26, 26},
                                {27, 26},
                                {std::numeric_limits<int32_t>::min(), 0},
                                {std::numeric_limits<int32_t>::max(), 26}};
    for (const auto& c : cases)
        EXPECT_EQ(gain_lookup(c[0]).index, c[1]) << "index " << c[0];
}

// Leading blanks and a sign are accepted and reading stops at the first other character, so
// "12abc" gives 12. 2147483648 would fit a 64-bit long and still has to come back as 2147483647,
// while the 23-digit rows overflow 64 bits as well.
TEST(ParseSettingNumber, ReadsAsStrtolAndSaturatesTo32Bits) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {"  \t-7", -7},
        {"+5", 5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483649", -2147483647 - 1},
        {"99999999999999999999999", 2147483647},
        {"-99999999999999999999999", -2147483647 - 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_setting_number(c.text), c.value) << c.text;
}

}  // namespace
