// SPDX-License-Identifier: MIT
// Tuning and the bias tee through the loaded plug-in and the emulated receiver: what the receiver
// is sent, what the host is told and what the log says.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "control_session.h"

namespace {

using kelvra_controls::bias_request;
using kelvra_controls::Session;
using kelvra_emu::ControlFault;
using kelvra_emu::When;
using kelvra_test::freq_request;
using Requests = std::vector<std::string>;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Builds the log line that SetHWLO64 writes on entry, with the LO as the host passed it, before
// shift and clamping. The <T> stands for the masked timestamp. The longest 64-bit value takes 20
// characters, which makes 36 with the fixed text, so 64 bytes are enough.
std::string entry_line(int64_t lo) {
    char text[64];
    std::snprintf(text, sizeof text, "<T> SetHWLO64(%" PRId64 ")\n", lo);
    return text;
}

// The receiver's bias level as the last accepted-or-not bias request left it; -1 for none.
int last_bias_level(const kelvra_emu::Testbed& testbed) {
    // Walks the whole control log instead of the requests since the last mark. A tuning call that
    // leaves the tee as it was sends no bias request, so the level in force may come from a much
    // earlier call.
    int level = -1;
    for (const kelvra_emu::ControlRecord& record : testbed.control_log())
        if (record.b_request == 21) level = record.w_value;
    return level;
}

// Checks the clamping rule with the tee off. The tuner gets LO plus shift, limited to
// 24000000..4294967295, and the LO kept afterwards is that tuner frequency minus the shift.
FRESH_PROCESS_TEST(Tuning, ClampsToTheTunerRangeWithTheIfShift) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    // OpenHW's re-tune from InitHW's 10 MHz: below the range, so the bottom of it.
    EXPECT_EQ(s.api().GetHWLO64(), 24000000);

    const struct {
        int64_t lo;
        int32_t shift;
        // 0 when LO plus shift is in range. Below the range it is the lowest reachable LO,
        // negated; above it, the highest reachable LO as a positive number. LO 24500000 with shift
        // -1000000 gives 23500000, so the tuner goes to 24000000, the stored LO becomes 25000000
        // and the result is -25000000.
        int64_t result;
        uint32_t tuner;
        int64_t stored;
    } cases[] = {
        {23999999, 0, -24000000, 24000000, 24000000},
        {24000000, 0, 0, 24000000, 24000000},
        {4294967295, 0, 0, 4294967295u, 4294967295},
        {4294967296, 0, 4294967295, 4294967295u, 4294967295},
        {5000000000, 0, 4294967295, 4294967295u, 4294967295},
        {-5, 0, -24000000, 24000000, 24000000},
        {24500000, -1000000, -25000000, 24000000, 25000000},
        {100000000, 250000, 0, 100250000, 100000000},
        {4294967295, 1, 4294967294, 4294967295u, 4294967294},
        // LO plus shift leaves the 64-bit range: clamped all the same.
        {kI64Max, 2147483647, 4294967295 - 2147483647, 4294967295u, 4294967295 - 2147483647},
        {kI64Min, -2147483647 - 1, -(24000000 + 2147483648), 24000000, 24000000 + 2147483648},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("lo " + std::to_string(c.lo) + " shift " + std::to_string(c.shift));
        // Index 11 is the shift used while the bias is off, which mode 0 guarantees here. It is
        // set before the mark because each setting call writes a log line of its own, which would
        // spoil the exact log comparison below.
        s.api().ExtIoSetSetting(11, std::to_string(c.shift).c_str());
        s.mark();
        EXPECT_EQ(s.api().SetHWLO64(c.lo), c.result);
        EXPECT_EQ(s.api().GetHWLO64(), c.stored);
        // Mode 0 stays off: no bias request, only the frequency.
        EXPECT_EQ(s.requests(), Requests{freq_request(c.tuner)});
        // Clamping is no error: the log holds just the entry line with the unclamped LO, and the
        // host learns of the limit from the result alone, not from a notification.
        EXPECT_EQ(s.log(), entry_line(c.lo));
        EXPECT_TRUE(s.notifications().empty());
    }
}

// Checks the 32-bit entry point against the 64-bit rules. The LO must be widened with its sign: -5
// taken as unsigned would be 4294967291, which the tuner range accepts, and the result would be 0
// instead of -24000000.
FRESH_PROCESS_TEST(Tuning, SetHwloWidensTheLoAndReturnsTheLow32BitsOfTheResult) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const struct {
        int32_t lo;
        int32_t shift;
        // The 64-bit result cut to 32 bits. In the last case it is -2171483648, and adding 2^32
        // gives 2123483648, so a host using this call cannot rely on the sign when the shift is
        // this large.
        int32_t result;
        uint32_t tuner;
        int64_t stored;
    } cases[] = {
        {-5, 0, -24000000, 24000000, 24000000},
        {2147483647, 0, 0, 2147483647u, 2147483647},
        // Result -(24000000 + 2^31) does not fit 32 bits: its low half is positive.
        {0, -2147483647 - 1, 2123483648, 24000000, 2171483648},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("lo " + std::to_string(c.lo) + " shift " + std::to_string(c.shift));
        s.api().ExtIoSetSetting(11, std::to_string(c.shift).c_str());
        s.mark();
        EXPECT_EQ(s.api().SetHWLO(c.lo), c.result);
        EXPECT_EQ(s.api().GetHWLO64(), c.stored);
        EXPECT_EQ(s.requests(), Requests{freq_request(c.tuner)});
        // The log names SetHWLO64 although the host called SetHWLO, because both share one path.
        EXPECT_EQ(s.log(), entry_line(c.lo));
    }
}

// Checks which modes and ranges switch the tee on. Both range limits are inclusive, mode 2 is the
// exact opposite of mode 3, and the range is compared with the host's LO before any shift:
// 99999999 stays outside 100000 kHz although the on-shift would carry it inside.
FRESH_PROCESS_TEST(Tuning, BiasModesDecideTheLevelAndTheShift) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    // Distinct shifts show in the frequency request which decision was taken.
    s.api().ExtIoSetSetting(11, "-1000");
    s.api().ExtIoSetSetting(12, "1000");
    const struct {
        int32_t mode;
        int32_t min_khz;
        int32_t max_khz;
        int64_t lo;
        bool on;
    } cases[] = {
        {1, 0, 2147000, 100000000, true},
        {0, 0, 2147000, 100000000, false},
        {3, 100000, 200000, 99999999, false},
        {3, 100000, 200000, 100000000, true},
        {3, 100000, 200000, 200000000, true},
        {3, 100000, 200000, 200000001, false},
        {2, 100000, 200000, 99999999, true},
        {2, 100000, 200000, 100000000, false},
        {2, 100000, 200000, 200000000, false},
        {2, 100000, 200000, 200000001, true},
        // An empty range: min above max.
        {2, 200000, 100000, 150000000, true},
        {3, 200000, 100000, 150000000, false},
        {3, 200000, 100000, 100000000, false},
        // The default top, 2147000 kHz, in Hz.
        {3, 0, 2147000, 2147000000, true},
        {3, 0, 2147000, 2147000001, false},
        // Unknown modes are off.
        {4, 0, 2147000, 100000000, false},
        {1, 0, 2147000, 100000000, true},
        {-1, 0, 2147000, 100000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " range " + std::to_string(c.min_khz) +
                     ".." + std::to_string(c.max_khz) + " lo " + std::to_string(c.lo));
        s.api().ExtIoSetSetting(9, std::to_string(c.min_khz).c_str());
        s.api().ExtIoSetSetting(10, std::to_string(c.max_khz).c_str());
        // Setting the mode re-tunes at the current LO, so the bias request for a new mode may
        // already go out here, before the mark. That is why the level below is read from the whole
        // control log. Unknown modes are stored and reported back unchanged.
        EXPECT_EQ(s.api().ExtIoSetMGC(c.mode), 0);
        EXPECT_EQ(s.api().ExtIoGetActualMgcIdx(), c.mode);
        s.mark();
        EXPECT_EQ(s.api().SetHWLO64(c.lo), 0);
        const Requests sent = s.requests();
        ASSERT_FALSE(sent.empty());
        // The frequency comes last, after any bias request. For LO 100000000 it is 100001000 with
        // the tee on and 99999000 with it off, so a wrong decision shows even if the level happens
        // to be right.
        EXPECT_EQ(sent.back(), freq_request(static_cast<uint32_t>(c.lo + (c.on ? 1000 : -1000))));
        EXPECT_EQ(last_bias_level(s.testbed()), c.on ? 1 : 0);
        EXPECT_EQ(s.api().GetHWLO64(), c.lo);
    }
}

// The steps build on each other, since each expectation depends on the level and LO the step
// before left behind. The frequency is sent on every step, even when neither LO nor mode changed
// the decision; the bias request precedes it only on a change.
FRESH_PROCESS_TEST(Tuning, SendsTheBiasRequestOnlyWhenTheDecisionChanges) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    s.api().ExtIoSetSetting(9, "100000");
    s.api().ExtIoSetSetting(10, "200000");
    s.mark();
    const auto& api = s.api();
    // After OpenHW the tee is off at 24 MHz.
    const struct {
        const char* step;
        void (*call)(const kelvra_test::PluginApi&);
        // Everything the step sends, in order. Entering the range at 150 MHz switches the tee on,
        // 160 MHz sends no bias request because it is still on, and 250 MHz switches it off.
        Requests expected;
    } steps[] = {
        {"mode 3 outside the range",
         [](const kelvra_test::PluginApi& a) { a.ExtIoSetMGC(3); },
         {freq_request(24000000)}},
        {"into the range",
         [](const kelvra_test::PluginApi& a) { a.SetHWLO64(150000000); },
         {bias_request(1), freq_request(150000000)}},
        {"again inside",
         [](const kelvra_test::PluginApi& a) { a.SetHWLO64(160000000); },
         {freq_request(160000000)}},
        {"out of it",
         [](const kelvra_test::PluginApi& a) { a.SetHWLO64(250000000); },
         {bias_request(0), freq_request(250000000)}},
        {"mode 1 at the same LO",
         [](const kelvra_test::PluginApi& a) { a.ExtIoSetMGC(1); },
         {bias_request(1), freq_request(250000000)}},
        {"mode 1 again",
         [](const kelvra_test::PluginApi& a) { a.ExtIoSetMGC(1); },
         {freq_request(250000000)}},
        {"unknown mode 7",
         [](const kelvra_test::PluginApi& a) { a.ExtIoSetMGC(7); },
         {bias_request(0), freq_request(250000000)}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        s.mark();
        step.call(api);
        EXPECT_EQ(s.requests(), step.expected);
        EXPECT_TRUE(s.notifications().empty());
    }
    EXPECT_EQ(api.ExtIoGetActualMgcIdx(), 7);
}

// OpenHW switches the tee off in its known-state step, then applies the stored mode: the mode's
// level must follow even when the last level accepted before was the same one.
FRESH_PROCESS_TEST(Tuning, EveryOpenSendsTheStoredModesLevelAfterSwitchingTheTeeOff) {
    Session s;
    kelvra_test::HostProfile profile;
    profile.settings = {{8, "1"}};
    if (!kelvra_controls::make_session(&s)) return;
    // The tee is switched off and requests 14 to 18 are zeroed first; then the stored mode's
    // level, the frequency and the gains follow. InitHW's 10 MHz is below the range, hence
    // 24000000.
    const Requests open_requests = {
        bias_request(0), "b14 v0 i0",  "b15 v0 i0",     "b16 v0 i0",
        "b17 v0 i0",     "b18 v0 i0",  bias_request(1), freq_request(24000000),
        "b14 v0 i14",    "b15 v0 i12", "b16 v0 i5"};
    ASSERT_TRUE(kelvra_test::open_in_documented_order(s.api(), profile));
    EXPECT_EQ(s.requests(), open_requests);
    EXPECT_EQ(s.api().ExtIoGetActualMgcIdx(), 1);
    s.api().CloseHW();
    // Marked after CloseHW, so that only the second opening is compared. The last level sent
    // before closing was 1; if that were still taken as current, the second bias_request(1) would
    // be missing and the tee would stay off.
    s.mark();
    ASSERT_TRUE(s.api().OpenHW());
    EXPECT_EQ(s.requests(), open_requests);
}

FRESH_PROCESS_TEST(Tuning, FailedFrequencyRequestKeepsTheLoAndNotifies101) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const auto& api = s.api();
    // With this shift, 4294967295 becomes 4294972295 and is clamped to the tuner's 4294967295,
    // which makes the adjusted LO 4294962295. The log line further down shows both numbers.
    api.ExtIoSetSetting(11, "5000");
    ASSERT_EQ(api.SetHWLO64(90000000), 0);
    s.mark();
    s.testbed().inject_control_fault(13, ControlFault::kStall, When::kOnce);
    // A successful call would return 4294962295 here. On failure the result is 0, the same as for
    // an LO in range, so notification 101 is what tells the host that its LO was not taken.
    EXPECT_EQ(api.SetHWLO64(4294967295), 0);
    EXPECT_EQ(api.GetHWLO64(), 90000000);
    EXPECT_EQ(s.notifications(), std::vector<int32_t>{101});
    EXPECT_EQ(s.requests(), Requests{freq_request(4294967295u)});
    // The adjusted LO, then the clamped tuner frequency; no timestamp on the error.
    EXPECT_EQ(s.log(),
              "<T> SetHWLO64(4294967295)\n"
              "  Error with setFrequency(4294962295) at SetHWLO64() with internal freq "
              "4294967295. New internal freq 4294967295\n");
    EXPECT_EQ(s.boxes(), "");

    // The next request goes through again.
    s.mark();
    EXPECT_EQ(api.SetHWLO64(100000000), 0);
    EXPECT_EQ(api.GetHWLO64(), 100000000);
    EXPECT_TRUE(s.notifications().empty());
}

// A failed bias request does not stop the tuning and, unlike a failed frequency request, causes no
// notification. The level counts as set only after a request succeeds, so the next tuning call
// sends it again.
FRESH_PROCESS_TEST(Tuning, FailedBiasRequestIsLoggedAndTriedAgain) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const auto& api = s.api();
    api.ExtIoSetSetting(12, "2000");
    s.mark();
    s.testbed().inject_control_fault(21, ControlFault::kStall, When::kOnce);
    EXPECT_EQ(api.ExtIoSetMGC(1), 0);
    // Tuning goes on with the shift of the new decision.
    EXPECT_EQ(s.requests(), (Requests{bias_request(1), freq_request(24002000)}));
    EXPECT_EQ(api.GetHWLO64(), 24000000);
    EXPECT_EQ(s.log(), "<T> SetHWLO64(24000000)\n<T>   Error setting bias T at SetHWLO64()\n");
    EXPECT_TRUE(s.notifications().empty());

    s.mark();
    EXPECT_EQ(api.SetHWLO64(50000000), 0);
    EXPECT_EQ(s.requests(), (Requests{bias_request(1), freq_request(50002000)}));
    s.mark();
    // The retry at 50 MHz succeeded, so from here on the frequency goes out alone.
    EXPECT_EQ(api.SetHWLO64(60000000), 0);
    EXPECT_EQ(s.requests(), Requests{freq_request(60002000)});
    EXPECT_EQ(s.log(), "<T> SetHWLO64(60000000)\n");
}

FRESH_PROCESS_TEST(Tuning, BeforeInitHwNothingIsSentAndTheEntryLineNeedsAnOpenLog) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    kelvra_controls::restore_identifier_and_logging(api);
    api.SetCallback(&kelvra_test::RecordingHost::callback);
    s.mark();
    // The log is still closed: the entry line is skipped, the guard's line opens it.
    EXPECT_EQ(api.SetHWLO64(100000000), 0);
    EXPECT_EQ(s.log(), kelvra_test::opening_text() + "<T>   Error: previous InitHW() failed!\n");
    s.mark();
    // The guard comes before the clamping: -5 gives 0 here, not the -24000000 of an initialised
    // plug-in. ExtIoSetMGC still stores its mode, and its re-tune is turned away the same way at
    // the untouched LO of 10000000.
    EXPECT_EQ(api.SetHWLO(-5), 0);
    EXPECT_EQ(api.ExtIoSetMGC(1), 0);
    EXPECT_EQ(api.ExtIoGetActualMgcIdx(), 1);
    EXPECT_EQ(s.log(),
              "<T> SetHWLO64(-5)\n<T>   Error: previous InitHW() failed!\n"
              "<T> SetHWLO64(10000000)\n<T>   Error: previous InitHW() failed!\n");
    EXPECT_EQ(api.GetHWLO64(), 10000000);
    EXPECT_TRUE(s.requests().empty());
    EXPECT_TRUE(s.notifications().empty());
}

FRESH_PROCESS_TEST(Tuning, MgcListHasTwoEntriesAndEveryQueryCounts) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    const struct {
        int32_t idx;
        int32_t result;
        float value;  // 99 when nothing may be written
    } cases[] = {{0, 0, 0.0f},
                 {1, 0, 0.01f},
                 {2, 1, 99.0f},
                 {-1, 1, 99.0f},
                 {std::numeric_limits<int32_t>::min(), 1, 99.0f}};
    for (const auto& c : cases) {
        // A marker no list entry uses, set anew for each case, so that a write for a refused index
        // would show.
        float value = 99.0f;
        EXPECT_EQ(api.ExtIoGetMGCs(c.idx, &value), c.result) << c.idx;
        EXPECT_EQ(value, c.value) << c.idx;
    }
}

// The capability check of OpenHW sees the host's list queries even when they asked for indices
// outside the lists, and sees stored settings even when their identifier did not match.
FRESH_PROCESS_TEST(Tuning, ListQueriesOutsideTheListsStillCountForTheCapabilityCheck) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    api.VersionInfo("OtherHost", 1, 0);
    kelvra_controls::init_hw(api);
    // This identifier does not match, so values after it would be refused, but the call itself
    // still counts as the host's use of settings.
    api.ExtIoSetSetting(0, "Kelvra_3.x");
    float value = 0.0f;
    // Index -1 is refused with 1 and still counts as a query of the attenuator list. This call is
    // the one difference from the next test, where the check fails.
    EXPECT_EQ(api.GetAttenuators(-1, &value), 1);
    EXPECT_EQ(api.ExtIoGetMGCs(2, &value), 1);
    ASSERT_TRUE(api.OpenHW());
    // Looks for this one message only, so other boxes do not matter; the full text is printed if
    // the test fails.
    EXPECT_EQ(s.boxes().find("SDR program not fully supported!"), std::string::npos) << s.boxes();
}

FRESH_PROCESS_TEST(Tuning, WithoutTheListQueriesTheCapabilityCheckFails) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    api.VersionInfo("OtherHost", 1, 0);
    kelvra_controls::init_hw(api);
    api.ExtIoSetSetting(0, "Kelvra_3.x");
    float value = 0.0f;
    EXPECT_EQ(api.ExtIoGetMGCs(2, &value), 1);
    // A failed capability check only shows a message; the receiver is opened all the same.
    ASSERT_TRUE(api.OpenHW());
    EXPECT_NE(s.boxes().find("SDR program not fully supported!"), std::string::npos);
}

}  // namespace
