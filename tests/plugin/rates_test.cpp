// SPDX-License-Identifier: MIT
// Sample-rate switching through the emulated receiver, stopped and while streaming, with each of
// its failures; each scenario in a process of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_harness.h"
#include "scenario_helpers.h"

namespace kelvra_test {
namespace {

using kelvra_emu::ControlFault;
using kelvra_emu::When;
using std::chrono::seconds;

std::string new_log(const Rig& rig, const std::string& before) {
    return log_after_banner(rig.desktop->log_text()).substr(before.size());
}

FRESH_PROCESS_TEST(Rates, ListsAndIndicesOutsideTheTable) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    double rate = -1.0;
    EXPECT_EQ(api.ExtIoGetSrates(0, &rate), 0);
    EXPECT_EQ(rate, 2500000.0);
    EXPECT_EQ(api.ExtIoGetSrates(1, &rate), 0);
    EXPECT_EQ(rate, 10000000.0);
    for (const int32_t outside : {2, -1}) {
        rate = -1.0;
        EXPECT_EQ(api.ExtIoGetSrates(outside, &rate), 1);
        EXPECT_EQ(rate, -1.0);
        EXPECT_EQ(api.ExtIoGetBandwidth(outside), -1);
    }
    EXPECT_EQ(api.ExtIoGetSrates(1, nullptr), 0);
    EXPECT_EQ(api.ExtIoGetBandwidth(0), 1500000);
    EXPECT_EQ(api.ExtIoGetBandwidth(1), 9000000);

    rig.testbed->clear_control_log();
    const std::string before = log_after_banner(rig.desktop->log_text());
    EXPECT_EQ(api.ExtIoSetSrate(2), 1);
    EXPECT_EQ(api.ExtIoSetSrate(-1), 1);
    EXPECT_EQ(new_log(rig, before), "");
    EXPECT_TRUE(vendor_requests(*rig.testbed).empty());
    EXPECT_EQ(api.GetHWSR(), 2500000);
    api.CloseHW();
}

FRESH_PROCESS_TEST(Rates, SwitchWhileStoppedSendsOnlyTheRate) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    rig.testbed->clear_control_log();
    const std::string before = log_after_banner(rig.desktop->log_text());

    EXPECT_EQ(api.ExtIoSetSrate(1), 0);
    EXPECT_EQ(vendor_requests(*rig.testbed), std::vector<std::string>{"b12 v0 i0"});
    EXPECT_EQ(api.GetHWSR(), 10000000);
    EXPECT_EQ(api.ExtIoGetActualSrateIdx(), 1);
    EXPECT_EQ(new_log(rig, before),
              "<T> ExtIoSetSrate( idx 1 ) successful: srate 10000000\n"
              "<T> ExtIoGetActualSrateIdx() returns 1\n");

    // The next start programs the new rate.
    rig.testbed->clear_control_log();
    ASSERT_EQ(api.StartHW(100000000), 65536);
    EXPECT_EQ(vendor_requests(*rig.testbed).at(0), "b12 v0 i0");
    EXPECT_EQ(rig.testbed->word_rate(), 20000000u);
    EXPECT_TRUE(RecordingHost::instance().wait_for_blocks(2, seconds(10)));
    api.StopHW();
    api.CloseHW();
}

FRESH_PROCESS_TEST(Rates, SwitchWhileStreamingRestartsTheStream) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    HostProfile profile;
    profile.settings = {{6, "1"}};
    ASSERT_TRUE(open_in_documented_order(api, profile));
    rig.testbed->clear_control_log();
    ASSERT_EQ(api.StartHW(100000000), 65536);
    EXPECT_EQ(vendor_requests(*rig.testbed).at(0), "b12 v0 i0");
    ASSERT_TRUE(RecordingHost::instance().wait_for_blocks(2, seconds(10)));
    rig.testbed->clear_control_log();
    const std::string before = log_after_banner(rig.desktop->log_text());

    EXPECT_EQ(api.ExtIoSetSrate(0), 0);
    const std::vector<std::string> switched = {"b1 v0 i0", "b12 v0 i1", "b1 v1 i0"};
    EXPECT_EQ(vendor_requests(*rig.testbed), switched);
    EXPECT_EQ(rig.testbed->word_rate(), 5000000u);
    EXPECT_TRUE(blocks_keep_coming());
    EXPECT_EQ(api.GetHWSR(), 2500000);
    EXPECT_EQ(new_log(rig, before), "<T> ExtIoSetSrate( idx 0 ) successful: srate 2500000\n");
    EXPECT_EQ(RecordingHost::instance().notifications(), kOpenNotifications);
    api.StopHW();
    EXPECT_TRUE(no_more_blocks(RecordingHost::instance().block_count()));
    api.CloseHW();
}

// The host's stop request: how a failed switch of a running stream is told.
constexpr int32_t kStopRequest = 108;
constexpr uint8_t kModeRequest = 1;
constexpr uint8_t kRateRequest = 12;
constexpr auto kPatience = std::chrono::milliseconds(10000);

int stop_requests(const RecordingHost& host) {
    int count = 0;
    for (const int32_t status : host.notifications())
        count += status == kStopRequest ? 1 : 0;
    return count;
}

bool wait_for_stop_request(const RecordingHost& host, int count, seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stop_requests(host) < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return stop_requests(host) >= count;
}

struct SwitchFailureRow {
    const char* label;
    bool streaming;
    uint8_t fault_request;  // with fault, the fault_nth one from the call on
    ControlFault fault;
    int fault_nth;
    bool unplug;  // instead of a request fault: the receiver is pulled just before the call
    // What the receiver was asked, in order; not looked at after an unplug (nothing arrives).
    std::vector<std::string> requests;
    std::string log;  // the error line
};

const std::string kLibusb = "Code -1000: 'KELVRA_ERROR_LIBUSB'\n";
const std::string kStopFailed = "Error at kelvra_stop_rx() in ExtIoSetSrate()! " + kLibusb;
const std::string kRestartFailed = "Error at kelvra_start_rx() in ExtIoSetSrate()! " + kLibusb;
const std::vector<std::string> kRestartRequests = {"b1 v0 i0", "b12 v0 i0", "b1 v1 i0", "b1 v0 i0"};

// Each step of a switch that can fail. A failed switch of a running stream keeps its result (1,
// the index unchanged) and tells the host once with 108, from a thread that is neither the host's
// nor the one that delivered the blocks; the receiver is left out of receive mode; StopHW and
// StartHW then work as usual. A failed switch of a stopped receiver has no stream to tell about.
const SwitchFailureRow kSwitchFailureRows[] = {
    {"rate_request_while_stopped",
     false,
     kRateRequest,
     ControlFault::kStall,
     1,
     false,
     {"b12 v0 i0"},
     "Error at kelvra_set_samplerate() in ExtIoSetSrate() while stopped! " + kLibusb},
    // The stop's receive-mode-off is tried once more, so that the receiver is left out of it.
    {"mode_off_of_the_stop",
     true,
     kModeRequest,
     ControlFault::kStall,
     1,
     false,
     {"b1 v0 i0", "b1 v0 i0"},
     kStopFailed},
    {"mode_off_of_the_stop_unanswered",
     true,
     kModeRequest,
     ControlFault::kNoReply,
     1,
     false,
     {"b1 v0 i0", "b1 v0 i0"},
     kStopFailed},
    {"rate_request",
     true,
     kRateRequest,
     ControlFault::kStall,
     1,
     false,
     {"b1 v0 i0", "b12 v0 i0"},
     "Error at kelvra_set_samplerate() in ExtIoSetSrate() while started! " + kLibusb},
    {"mode_on_of_the_restart", true, kModeRequest, ControlFault::kStall, 2, false, kRestartRequests,
     kRestartFailed},
    {"bulk_submit_of_the_restart", true, kModeRequest, ControlFault::kRefuseBulkAfter, 2, false,
     kRestartRequests, kRestartFailed},
    {"unplug", true, 0, ControlFault::kStall, 0, true, {}, kStopFailed},
};

void run_switch_failure(const SwitchFailureRow& row) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    RecordingHost& host = RecordingHost::instance();
    ASSERT_TRUE(open_in_documented_order(api));
    if (row.streaming) {
        ASSERT_EQ(api.StartHW(100000000), 65536);
        ASSERT_TRUE(host.wait_for_blocks(2, seconds(10)));
    }
    rig.testbed->clear_control_log();
    if (row.unplug) {
        rig.testbed->unplug();
    } else {
        rig.testbed->inject_control_fault(row.fault_request, row.fault, When::kNth, row.fault_nth);
    }
    const std::string before = log_after_banner(rig.desktop->log_text());

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(bounded_call(
                  *rig.testbed, kPatience, [&] { return api.ExtIoSetSrate(1); }, &took),
              1);
    EXPECT_LT(took, kPatience);
    if (row.streaming) {
        EXPECT_TRUE(wait_for_stop_request(host, 1, seconds(10))) << "the host was never told";
    }
    std::thread::id block_thread;
    std::thread::id notice_thread;
    for (const HostEvent& event : host.events()) {
        if (event.count != -1) block_thread = event.thread;
        if (event.count == -1 && event.status == kStopRequest) notice_thread = event.thread;
    }
    if (row.streaming) {
        EXPECT_NE(notice_thread, std::this_thread::get_id());
        EXPECT_NE(notice_thread, block_thread);
    }
    std::string log = new_log(rig, before);
    // After an unplug the stream may also have ended by itself before the stop reached it.
    const std::string ended = "<T>   Error: streaming ended by itself!\n";
    if (row.unplug && log.find(ended) != std::string::npos)
        log.erase(log.find(ended), ended.size());
    EXPECT_EQ(log, "<T> " + row.log);
    if (!row.unplug) {
        EXPECT_EQ(vendor_requests(*rig.testbed), row.requests);
    }
    EXPECT_FALSE(rig.testbed->receive_mode());
    // The index stays, so the next start programs the previous rate again.
    EXPECT_EQ(api.GetHWSR(), 2500000);
    EXPECT_EQ(api.ExtIoGetActualSrateIdx(), 0);
    EXPECT_TRUE(no_more_blocks(host.block_count()));
    EXPECT_EQ(rig.boxes->text(), "");

    rig.testbed->clear_faults();
    bounded_call(
        *rig.testbed, kPatience, [&] { api.StopHW(); }, &took);
    EXPECT_LT(took, kPatience);
    if (row.unplug) {
        // The open record belongs to the receiver that is gone: the host opens the new one.
        api.CloseHW();
        rig.testbed->replug();
        ASSERT_TRUE(api.OpenHW());
    }
    rig.testbed->clear_control_log();
    ASSERT_EQ(api.StartHW(100000000), 65536);
    EXPECT_EQ(vendor_requests(*rig.testbed).at(0), "b12 v0 i1");
    EXPECT_TRUE(blocks_keep_coming());
    api.StopHW();
    api.CloseHW();
    // Every word for this loss has gone out: CloseHW has ended the plug-in's own thread.
    EXPECT_EQ(stop_requests(host), row.streaming ? 1 : 0);
}

TEST(Rates, EachSwitchFailureIsToldOnceAndLeavesTheReceiverStopped) {
    for (const SwitchFailureRow& row : kSwitchFailureRows) {
        SCOPED_TRACE(row.label);
        run_in_fresh_process([&] { run_switch_failure(row); });
    }
}

// The receiver pulled at any moment of a switch while streaming (before, during or after the
// stop, the rate request or the restart, or just after the switch): whatever the switch returns,
// the host hears 108 exactly once, the result and the index agree, and a stop, close, replug and
// open bring the stream back. KELVRA_SWITCH_UNPLUG_CYCLES sets the number of cycles.
void run_switch_unplugs(int cycles) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    RecordingHost& host = RecordingHost::instance();
    ASSERT_TRUE(open_in_documented_order(api));

    // How long a switch takes here, so that the unplugs fall across the whole of one.
    ASSERT_EQ(api.StartHW(100000000), 65536);
    ASSERT_TRUE(blocks_keep_coming());
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(api.ExtIoSetSrate(1), 0);
    ASSERT_EQ(api.ExtIoSetSrate(0), 0);
    const auto switch_us =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                     .count() /
                                 2);
    api.StopHW();

    std::mt19937 random(1);
    std::uniform_int_distribution<int64_t> delay_us(0, switch_us * 3 / 2);
    int failed = 0;
    int told_once = 0;
    int untold = 0;
    int told_twice = 0;
    int disagreeing = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const int told_before = stop_requests(host);
        const std::size_t blocks_before = host.block_count();
        if (api.StartHW(100000000) != 65536 ||
            !host.wait_for_blocks(blocks_before + 2, kPatience)) {
            ADD_FAILURE() << "cycle " << cycle << " did not stream";
            break;
        }
        const auto delay = std::chrono::microseconds(delay_us(random));
        std::thread puller([&] {
            std::this_thread::sleep_for(delay);
            rig.testbed->unplug();
        });
        std::chrono::steady_clock::duration took{};
        const int32_t result = bounded_call(
            *rig.testbed, kPatience, [&] { return api.ExtIoSetSrate(1); }, &took);
        puller.join();
        EXPECT_LT(took, kPatience);
        failed += result == 1 ? 1 : 0;
        // 1 keeps the index, 0 took the new one.
        const int32_t index = api.ExtIoGetActualSrateIdx();
        if (index != (result == 1 ? 0 : 1)) ++disagreeing;
        wait_for_stop_request(host, told_before + 1, seconds(5));
        bounded_call(
            *rig.testbed, kPatience, [&] { api.StopHW(); }, &took);
        EXPECT_LT(took, kPatience);
        api.CloseHW();
        const int told = stop_requests(host) - told_before;
        told_once += told == 1 ? 1 : 0;
        untold += told == 0 ? 1 : 0;
        told_twice += told > 1 ? 1 : 0;
        rig.testbed->replug();
        if (!api.OpenHW()) {
            ADD_FAILURE() << "cycle " << cycle << ": the replugged receiver did not open";
            break;
        }
        if (index != 0) {
            EXPECT_EQ(api.ExtIoSetSrate(0), 0);
        }
    }
    std::printf(
        "switch with an unplug: %d cycles, 1 returned in %d, 108 once in %d, never in %d, "
        "more than once in %d, result and index disagreeing in %d\n",
        cycles, failed, told_once, untold, told_twice, disagreeing);
    EXPECT_EQ(told_once, cycles);
    EXPECT_EQ(disagreeing, 0);
    api.CloseHW();
}

TEST(Rates, UnplugAtAnyMomentOfASwitchIsToldOnce) {
    int cycles = 25;
    if (const char* text = std::getenv("KELVRA_SWITCH_UNPLUG_CYCLES")) cycles = std::atoi(text);
    // A testbed numbers each replugged receiver anew, and USB device numbers end at 255.
    constexpr int kCyclesPerProcess = 100;
    for (int done = 0; done < cycles; done += kCyclesPerProcess) {
        const int now = std::min(kCyclesPerProcess, cycles - done);
        run_in_fresh_process([now] { run_switch_unplugs(now); }, 60 + now * 10);
    }
}

}  // namespace
}  // namespace kelvra_test
