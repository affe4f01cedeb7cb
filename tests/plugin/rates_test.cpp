// SPDX-License-Identifier: MIT
// Sample-rate switching through the emulated receiver, stopped and while streaming, with each of
// its failures; each scenario in a process of its own.
#include <string>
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

struct SwitchFailureRow {
    const char* label;
    bool streaming;
    int fault_request;
    int fault_nth;
    std::vector<std::string> requests;
    std::string log;
};

const std::string kLibusb = "Code -1000: 'KELVRA_ERROR_LIBUSB'\n";

const SwitchFailureRow kSwitchFailureRows[] = {
    {"rate_request_while_stopped",
     false,
     12,
     1,
     {"b12 v0 i0"},
     "Error at kelvra_set_samplerate() in ExtIoSetSrate() while stopped! " + kLibusb},
    {"rate_request_while_streaming",
     true,
     12,
     1,
     {"b1 v0 i0", "b12 v0 i0"},
     "Error at kelvra_set_samplerate() in ExtIoSetSrate() while started! " + kLibusb},
    {"stop", true, 1, 1, {"b1 v0 i0"}, "Error at kelvra_stop_rx() in ExtIoSetSrate()! " + kLibusb},
    {"restart",
     true,
     1,
     2,
     {"b1 v0 i0", "b12 v0 i0", "b1 v1 i0"},
     "Error at kelvra_start_rx() in ExtIoSetSrate()! " + kLibusb},
};

void run_switch_failure(const SwitchFailureRow& row) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    if (row.streaming) {
        ASSERT_EQ(api.StartHW(100000000), 65536);
        ASSERT_TRUE(RecordingHost::instance().wait_for_blocks(2, seconds(10)));
    }
    rig.testbed->clear_control_log();
    rig.testbed->inject_control_fault(static_cast<uint8_t>(row.fault_request), ControlFault::kStall,
                                      When::kNth, row.fault_nth);
    const std::string before = log_after_banner(rig.desktop->log_text());
    const std::size_t notified = RecordingHost::instance().notifications().size();

    EXPECT_EQ(api.ExtIoSetSrate(1), 1);
    EXPECT_EQ(vendor_requests(*rig.testbed), row.requests);
    EXPECT_EQ(new_log(rig, before), "<T> " + row.log);
    // The index stays, so the next start programs the previous rate again.
    EXPECT_EQ(api.GetHWSR(), 2500000);
    EXPECT_TRUE(no_more_blocks(RecordingHost::instance().block_count()));
    EXPECT_EQ(rig.boxes->text(), "");
    EXPECT_EQ(RecordingHost::instance().notifications().size(), notified);

    rig.testbed->clear_faults();
    rig.testbed->clear_control_log();
    api.StopHW();
    ASSERT_EQ(api.StartHW(100000000), 65536);
    EXPECT_EQ(vendor_requests(*rig.testbed).at(1), "b12 v0 i1");
    EXPECT_TRUE(blocks_keep_coming());
    api.CloseHW();
}

TEST(Rates, EachSwitchFailureIsLoggedAndLeavesTheStreamStopped) {
    for (const SwitchFailureRow& row : kSwitchFailureRows) {
        SCOPED_TRACE(row.label);
        run_in_fresh_process([&] { run_switch_failure(row); });
    }
}

}  // namespace
}  // namespace kelvra_test
