// SPDX-License-Identifier: MIT
// Gain steps and the AGC list through the loaded plug-in and the emulated receiver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "control_session.h"

namespace {

using kelvra_controls::gain_request;
using kelvra_controls::Session;
using kelvra_emu::ControlFault;
using kelvra_emu::When;
using Requests = std::vector<std::string>;
using Notes = std::vector<int32_t>;

// Drives the gain and AGC exports of the loaded plug-in and compares the results, vendor requests,
// log text, notifications and stored indices with what is expected. kRows is the expected gain
// table; row_requests and gain_lines turn one of its rows into the requests and log lines of a
// gain change. The tests open a session and mark it before a step, so each comparison covers that
// step alone. The plug-in's gain and AGC indices carry over from case to case, so the order of
// some tables matters.
struct Row {
    int lna;
    int mixer;
    int vga;
    // Kept as text because it is pasted into the expected log line, where "0.0" must keep its
    // decimal; the value test parses it.
    const char* db;
};

// The receiver's three gain steps for each of the 27 host steps, lowest gain first.
const Row kRows[27] = {
    {0, 1, 3, "-57.7"},   {1, 1, 3, "-54.1"},   {2, 1, 3, "-50.2"},   {3, 1, 3, "-47.0"},
    {5, 1, 3, "-43.4"},   {6, 1, 3, "-40.6"},   {7, 1, 3, "-37.8"},   {8, 1, 3, "-34.7"},
    {9, 1, 3, "-31.6"},   {12, 1, 3, "-27.4"},  {14, 1, 3, "-22.5"},  {14, 3, 3, "-19.2"},
    {14, 6, 3, "-15.0"},  {14, 9, 3, "-10.7"},  {14, 12, 3, "-6.7"},  {14, 12, 4, "-3.3"},
    {14, 12, 5, "0.0"},   {14, 12, 6, "3.5"},   {14, 12, 7, "6.7"},   {14, 12, 8, "10.1"},
    {14, 12, 9, "13.5"},  {14, 12, 10, "16.8"}, {14, 12, 11, "20.3"}, {14, 12, 12, "23.7"},
    {14, 12, 13, "27.2"}, {14, 12, 14, "30.4"}, {14, 12, 15, "33.7"},
};

// The order counts, since whole lists are compared: row 16 gives "b14 v0 i14", "b15 v0 i12", "b16
// v0 i5".
Requests row_requests(int row) {
    return {gain_request(14, kRows[row].lna), gain_request(15, kRows[row].mixer),
            gain_request(16, kRows[row].vga)};
}

// Row 16 gives "SetAttenuator()" and then "ExtIoSetGain( idx 16 == 0.0 dB )", each behind a masked
// timestamp.
std::string gain_lines(int row) {
    return "<T> SetAttenuator()\n<T> ExtIoSetGain( idx " + std::to_string(row) +
           " == " + kRows[row].db + " dB )\n";
}

constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

FRESH_PROCESS_TEST(Gain, EveryRowSendsItsThreeSteps) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const auto& api = s.api();
    for (int row = 0; row < 27; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        s.mark();
        EXPECT_EQ(api.SetAttenuator(row), 0);
        EXPECT_EQ(s.requests(), row_requests(row));
        EXPECT_EQ(s.log(), gain_lines(row));
        // An index inside the table is taken as it is, so no 125 follows.
        EXPECT_TRUE(s.notifications().empty());
        EXPECT_EQ(api.GetActualAttIdx(), row);
        // 99 is in no row, so a call that left db unwritten would show.
        float db = 99.0f;
        EXPECT_EQ(api.GetAttenuators(row, &db), 0);
        // Exact equality is intended: the plug-in must return the same float that parsing the
        // decimal text gives.
        EXPECT_EQ(db, std::strtof(kRows[row].db, nullptr));
    }
}

// The clamped row is really applied: 27 sends the steps of row 26 and logs index 26, not 27.
// kI32Min and -1 both land on row 0, yet each sends its three requests and one 125, so an
// unchanged row is not skipped.
FRESH_PROCESS_TEST(Gain, IndicesOutsideTheTableAreClampedAndNotified125) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const auto& api = s.api();
    const struct {
        int32_t asked;
        int row;
    } cases[] = {{27, 26}, {-3, 0}, {kI32Max, 26}, {kI32Min, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.asked));
        s.mark();
        EXPECT_EQ(api.SetAttenuator(c.asked), 0);
        EXPECT_EQ(s.requests(), row_requests(c.row));
        EXPECT_EQ(s.log(), gain_lines(c.row));
        EXPECT_EQ(s.notifications(), Notes{125});
        EXPECT_EQ(api.GetActualAttIdx(), c.row);
    }

    // The list itself: past its end the top row's value with result 1, below it nothing.
    float db = 99.0f;
    EXPECT_EQ(api.GetAttenuators(27, &db), 1);
    EXPECT_EQ(db, 33.7f);
    // Put back to 99 because the calls below must leave it untouched.
    db = 99.0f;
    EXPECT_EQ(api.GetAttenuators(-1, &db), 1);
    EXPECT_EQ(db, 99.0f);
    EXPECT_EQ(api.GetAttenuators(kI32Min, &db), 1);
    EXPECT_EQ(db, 99.0f);
}

// A stalled LNA or mixer request is reported by 108, but the call still returns 0 and stores the
// new index. A stalled VGA request makes it return -1.
FRESH_PROCESS_TEST(Gain, FailedStageRequestsNotify108AndOnlyTheVgaFailsTheCall) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const auto& api = s.api();
    // The order matters: asking for 30 leaves index 26, and the two VGA cases after it expect to
    // find 26 unchanged.
    const struct {
        uint8_t failing;
        int32_t asked;
        int32_t result;
        Notes notes;
        // The number in the text is the step that was refused, not the row: row 5 has mixer step
        // 1, row 20 has LNA step 14.
        std::string error_lines;
        int32_t idx_after;
    } cases[] = {
        {14, 20, 0, {108}, "  Error with kelvra_set_lna_gain(14)\n", 20},
        {15, 5, 0, {108}, "  Error with kelvra_set_mixer_gain(1)\n", 5},
        {14, 30, 0, {108, 125}, "  Error with kelvra_set_lna_gain(14)\n", 26},
        // A failed VGA step ends the call: the index stays, no 125 for the clamp.
        {16, 12, -1, {108}, "<T>   Error with setIfGain()\n", 26},
        {16, -4, -1, {108}, "<T>   Error with setIfGain()\n", 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.failing) + " index " + std::to_string(c.asked));
        // The same clamp as the plug-in's, to find the expected row: 30 gives 26 and -4 gives 0.
        const int row = c.asked < 0 ? 0 : (c.asked > 26 ? 26 : c.asked);
        s.mark();
        s.testbed().inject_control_fault(c.failing, ControlFault::kStall, When::kOnce);
        EXPECT_EQ(api.SetAttenuator(c.asked), c.result);
        // Every stage is still asked for.
        EXPECT_EQ(s.requests(), row_requests(row));
        EXPECT_EQ(s.notifications(), c.notes);
        // The gain line comes before the error, so it appears even when the step then fails.
        EXPECT_EQ(s.log(), gain_lines(row) + c.error_lines);
        EXPECT_EQ(api.GetActualAttIdx(), c.idx_after);
        EXPECT_EQ(s.boxes(), "");
    }
}

FRESH_PROCESS_TEST(Gain, BeforeInitHwSetAttenuatorSendsNothing) {
    Session s;
    // Only the rig is made here: open_session would run the host's opening order and the error
    // path would not be reached.
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    kelvra_controls::restore_identifier_and_logging(api);
    // Registered so that an unwanted notification would be recorded and not merely lost.
    api.SetCallback(&kelvra_test::RecordingHost::callback);
    s.mark();
    EXPECT_EQ(api.SetAttenuator(5), 1);
    // The mark is set before the call, so the opening text counts as part of what this call
    // logged.
    EXPECT_EQ(s.log(), kelvra_test::opening_text() +
                           "<T> SetAttenuator()\n<T>   Error: previous InitHW() failed!\n");
    // The index is 16, the 0.0 dB row, before any gain has been sent, and the refused 5 does not
    // replace it.
    EXPECT_EQ(api.GetActualAttIdx(), 16);
    EXPECT_TRUE(s.requests().empty());
    EXPECT_TRUE(s.notifications().empty());
}

FRESH_PROCESS_TEST(Agc, TheListHasOnlyMgc) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    const auto& api = s.api();
    for (int32_t idx : {0, 1, -1, kI32Min, kI32Max}) {
        char text[8];
        // Filling the buffer shows how far the call writes: "MGC" and its terminator take four
        // bytes and the other four must stay 'x'.
        std::memset(text, 'x', sizeof text);
        const int32_t result = api.ExtIoGetAGCs(idx, text);
        if (idx == 0) {
            EXPECT_EQ(result, 0);
            // memcmp looks past the terminator, where a string comparison would stop.
            EXPECT_EQ(std::memcmp(text, "MGC\0xxxx", 8), 0);
        } else {
            EXPECT_EQ(result, 1) << idx;
            EXPECT_EQ(std::memcmp(text, "xxxxxxxx", 8), 0) << idx;
        }
    }
}

// An index outside the list is accepted and read back as given, even -2, but both AGC requests are
// sent with 0 each time.
FRESH_PROCESS_TEST(Agc, SelectingAnIndexKeepsBothAgcsOff) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const auto& api = s.api();
    const Requests agc_off = {"b17 v0 i0", "b18 v0 i0"};
    // The cases build on each other: the first 0 and the second 3 repeat the stored index and
    // bring only the two AGC requests, while 0 to 3 and 3 to -2 are changes and add 136 and the
    // gain steps.
    const struct {
        int32_t idx;
        Requests requests;
        Notes notes;
        std::string log;
    } cases[] = {
        {0, agc_off, {}, "<T> ignoring ExtIoSetAGC( idx 0 )\n"},
        // A change re-applies the current gain step (16 after OpenHW).
        {3,
         {"b17 v0 i0", "b18 v0 i0", "b14 v0 i14", "b15 v0 i12", "b16 v0 i5"},
         {136},
         "<T> ignoring ExtIoSetAGC( idx 3 )\n<T> ExtIoSetGain( idx 16 == 0.0 dB )\n"},
        {3, agc_off, {}, "<T> ignoring ExtIoSetAGC( idx 3 )\n"},
        {-2,
         {"b17 v0 i0", "b18 v0 i0", "b14 v0 i14", "b15 v0 i12", "b16 v0 i5"},
         {136},
         "<T> ignoring ExtIoSetAGC( idx -2 )\n<T> ExtIoSetGain( idx 16 == 0.0 dB )\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.idx));
        s.mark();
        EXPECT_EQ(api.ExtIoSetAGC(c.idx), 0);
        EXPECT_EQ(s.requests(), c.requests);
        EXPECT_EQ(s.notifications(), c.notes);
        EXPECT_EQ(s.log(), c.log);
        EXPECT_EQ(api.ExtIoGetActualAGCidx(), c.idx);
        // The gain is sent again from the stored index, which itself does not move.
        EXPECT_EQ(api.GetActualAttIdx(), 16);
    }
}

// The two requests go out in order and the first failure ends the call: when 17 stalls, 18 is not
// sent.
FRESH_PROCESS_TEST(Agc, FailedAgcRequestShowsABoxAndKeepsTheNewIndex) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const auto& api = s.api();
    // Both cases change the index, to 5 and then back to 0, so without the fault each would have
    // brought 136 and the gain step.
    const struct {
        uint8_t failing;
        int32_t idx;
        Requests requests;
        const char* message;
    } cases[] = {
        {17,
         5,
         {"b17 v0 i0"},
         "Error at kelvra_set_lna_agc() in OpenHW()! Code -1000: 'KELVRA_ERROR_LIBUSB'\n"},
        {18,
         0,
         {"b17 v0 i0", "b18 v0 i0"},
         "Error at kelvra_set_mixer_agc() in OpenHW()! Code -1000: 'KELVRA_ERROR_LIBUSB'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.failing));
        s.mark();
        s.testbed().inject_control_fault(c.failing, ControlFault::kStall, When::kOnce);
        EXPECT_EQ(api.ExtIoSetAGC(c.idx), 1);
        EXPECT_EQ(s.requests(), c.requests);
        // Neither 136 nor the gain step follows the failure.
        EXPECT_TRUE(s.notifications().empty());
        EXPECT_EQ(s.log(), "<T> ignoring ExtIoSetAGC( idx " + std::to_string(c.idx) + " )\n<T> " +
                               c.message);
        // The box carries the same message as the log, with "Error: " in place of the timestamp.
        EXPECT_EQ(s.boxes(), std::string("Error: ") + c.message);
        EXPECT_EQ(api.ExtIoGetActualAGCidx(), c.idx);
    }
}

// The result is 1 for 0, -7 and 1 alike. There is no mark between the calls, so one comparison
// checks all three log lines and their order.
FRESH_PROCESS_TEST(Agc, ShowMgcOnlyLogs) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    const auto& api = s.api();
    EXPECT_EQ(api.ExtIoShowMGC(0), 1);
    EXPECT_EQ(api.ExtIoShowMGC(-7), 1);
    EXPECT_EQ(api.ExtIoShowMGC(1), 1);
    EXPECT_EQ(s.log(),
              "<T> ExtIoShowMGC( idx 0 )\n<T> ExtIoShowMGC( idx -7 )\n<T> ExtIoShowMGC( idx 1 )\n");
    EXPECT_TRUE(s.requests().empty());
    EXPECT_TRUE(s.notifications().empty());
}

}  // namespace
