// SPDX-License-Identifier: MIT
// The plug-in against a receiver that fails, each scenario in a process of its own: requests
// that are never answered, starts that leave nothing streaming, streams that die, and a host that
// calls the exports from inside its own callback.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_harness.h"
#include "scenario_helpers.h"

namespace kelvra_test {
namespace {

using kelvra_emu::BulkFault;
using kelvra_emu::ControlFault;
using kelvra_emu::When;
using std::chrono::seconds;

constexpr auto kPatience = std::chrono::milliseconds(5000);
constexpr uint8_t kModeRequest = 1;
constexpr uint8_t kRateRequest = 12;
constexpr uint8_t kFreqRequest = 13;
constexpr int32_t kStopRequest = 108;

std::string log_since(const Rig& rig, const std::string& before) {
    return log_after_banner(rig.desktop->log_text()).substr(before.size());
}

bool streams(const PluginApi& api) {
    return api.StartHW(100000000) == 65536 && blocks_keep_coming();
}

struct UnansweredCase {
    const char* name;
    uint8_t request;
    bool streaming;
    // The export under the fault: false when it did not report its failure as it should.
    std::function<bool(const Rig&)> fails;
    // After the fault is cleared: true when the next request works.
    std::function<bool(const Rig&)> recovers;
};

bool logged(const Rig& rig, const std::string& text) {
    return rig.desktop->log_text().find(text) != std::string::npos;
}

const std::string kLibusbCode = "Code -1000: 'KELVRA_ERROR_LIBUSB'\n";

const std::vector<UnansweredCase>& unanswered_cases() {
    static const std::vector<UnansweredCase> cases = {
        {"StopHW", kModeRequest, true,
         [](const Rig& rig) {
             rig.api.StopHW();
             return logged(rig, "Error at kelvra_stop_rx()! " + kLibusbCode);
         },
         [](const Rig& rig) { return streams(rig.api); }},
        {"CloseHW", kModeRequest, true,
         [](const Rig& rig) {
             rig.api.CloseHW();
             return logged(rig, "Error at kelvra_close()! " + kLibusbCode);
         },
         [](const Rig& rig) { return rig.api.OpenHW() && streams(rig.api); }},
        {"StartHW", kModeRequest, false,
         [](const Rig& rig) { return rig.api.StartHW(100000000) == 0; },
         [](const Rig& rig) { return streams(rig.api); }},
        {"SetHWLO64_idle", kFreqRequest, false,
         [](const Rig& rig) {
             return rig.api.SetHWLO64(100000000) == 0 &&
                    RecordingHost::instance().notifications().back() == 101;
         },
         [](const Rig& rig) {
             rig.api.SetHWLO64(100000000);
             return rig.api.GetHWLO64() == 100000000;
         }},
        {"SetHWLO64_streaming", kFreqRequest, true,
         [](const Rig& rig) {
             return rig.api.SetHWLO64(200000000) == 0 &&
                    RecordingHost::instance().notifications().back() == 101;
         },
         [](const Rig& rig) {
             rig.api.SetHWLO64(200000000);
             return rig.api.GetHWLO64() == 200000000 && blocks_keep_coming();
         }},
        {"ExtIoSetSrate_idle", kRateRequest, false,
         [](const Rig& rig) { return rig.api.ExtIoSetSrate(1) == 1; },
         [](const Rig& rig) {
             return rig.api.ExtIoSetSrate(1) == 0 && rig.api.GetHWSR() == 10000000;
         }},
        {"ExtIoSetSrate_streaming", kRateRequest, true,
         [](const Rig& rig) { return rig.api.ExtIoSetSrate(1) == 1; },
         [](const Rig& rig) { return rig.api.ExtIoSetSrate(1) == 0 && streams(rig.api); }},
    };
    return cases;
}

// A request the receiver never answers: each export returns within the bound with its failure
// result, and the next request works once the receiver answers again.
TEST(UnansweredRequest, EachExportReturnsWithItsFailureResult) {
    for (const UnansweredCase& c : unanswered_cases()) {
        SCOPED_TRACE(c.name);
        run_in_fresh_process([&c] {
            Rig rig;
            ASSERT_TRUE(make_rig(&rig));
            ASSERT_TRUE(open_in_documented_order(rig.api));
            if (c.streaming) {
                ASSERT_EQ(rig.api.StartHW(100000000), 65536);
                ASSERT_TRUE(blocks_keep_coming());
            }
            rig.testbed->inject_control_fault(c.request, ControlFault::kNoReply, When::kAlways);
            bool failed = false;
            std::chrono::steady_clock::duration took{};
            bounded_call(
                *rig.testbed, kPatience, [&] { failed = c.fails(rig); }, &took);
            EXPECT_LT(took, kPatience);
            EXPECT_TRUE(failed) << "not reported as a failure";
            rig.testbed->clear_faults();
            EXPECT_TRUE(c.recovers(rig));
            rig.api.CloseHW();
        });
    }
}

struct DeadStartCase {
    const char* name;
    std::function<void(const Rig&)> prepare;
};

// A start after which nothing streams reports failure and leaves the stream flag clear: the close
// has no stream to stop. Once the receiver works again the next start streams.
TEST(StartHW, ReportsFailureWhenNothingStreams) {
    const std::vector<DeadStartCase> cases = {
        {"mode_request_stalls",
         [](const Rig& rig) {
             rig.testbed->inject_control_fault(kModeRequest, ControlFault::kStall, When::kOnce);
         }},
        {"transfers_still_out",
         [](const Rig& rig) {
             ASSERT_EQ(rig.api.StartHW(100000000), 65536);
             ASSERT_TRUE(blocks_keep_coming());
             rig.testbed->hold_discards(true);
             rig.api.StopHW();
             ASSERT_GT(rig.testbed->discards_held(), 0);
         }},
    };
    for (const DeadStartCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_in_fresh_process([&c] {
            Rig rig;
            ASSERT_TRUE(make_rig(&rig));
            ASSERT_TRUE(open_in_documented_order(rig.api));
            ASSERT_NO_FATAL_FAILURE(c.prepare(rig));
            const std::string before = log_after_banner(rig.desktop->log_text());
            rig.boxes->clear();
            EXPECT_EQ(rig.api.StartHW(100000000), 0);
            EXPECT_EQ(log_since(rig, before),
                      "<T> StartHW64()\n<T> Error at kelvra_start_rx()! " + kLibusbCode);
            EXPECT_EQ(rig.boxes->text(), "");
            // Transfers still out at the close would be leaked by libusb itself.
            rig.testbed->clear_faults();
            const std::string after_start = log_after_banner(rig.desktop->log_text());
            rig.api.CloseHW();
            EXPECT_EQ(log_since(rig, after_start), "<T> CloseHW()\n<T>   return\n");
            ASSERT_TRUE(rig.api.OpenHW());
            EXPECT_TRUE(streams(rig.api));
            rig.api.CloseHW();
        });
    }
}

// The host's answer to a notification, given from inside its callback as a simple host would.
const PluginApi* g_api = nullptr;
std::atomic<int> g_answer{0};  // 0 none, 1 StopHW, 2 CloseHW
std::atomic<bool> g_answered{false};

void answering_host(int32_t count, int32_t status, float iq_offset, void* data) {
    RecordingHost::callback(count, status, iq_offset, data);
    if (count != -1 || status != kStopRequest) return;
    if (g_answer == 1) g_api->StopHW();
    if (g_answer == 2) g_api->CloseHW();
    g_answered = true;
}

struct DeadStreamCase {
    const char* name;
    bool unplug;  // otherwise every bulk completion fails
    int answer;
};

int count_of(const std::vector<int32_t>& statuses, int32_t status) {
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
}

// A stream that dies is reported to the host once with 108 and a log line, from a thread that is
// neither the host's nor the one that delivered the blocks, so the host may stop or close right
// there. Afterwards the exports work as usual and the receiver streams again.
TEST(StreamEnd, HostIsAskedOnceToStop) {
    const std::vector<DeadStreamCase> cases = {{"unplug", true, 0},
                                               {"unplug_closed_in_answer", true, 2},
                                               {"bulk_errors_stopped_in_answer", false, 1}};
    for (const DeadStreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_in_fresh_process([&c] {
            Rig rig;
            ASSERT_TRUE(make_rig(&rig));
            g_api = &rig.api;
            g_answer = c.answer;
            ASSERT_TRUE(open_in_documented_order(rig.api));
            rig.api.SetCallback(answering_host);
            rig.testbed->set_paced(true);
            ASSERT_EQ(rig.api.StartHW(100000000), 65536);
            ASSERT_TRUE(blocks_keep_coming());
            if (c.unplug) {
                rig.testbed->unplug();
            } else {
                rig.testbed->inject_bulk_fault(BulkFault::kErrorStatus, When::kAlways);
            }
            RecordingHost& host = RecordingHost::instance();
            // The host's answer is a host call too: the next ones wait for it to end.
            auto asked = [&] { return g_answered.load(); };
            const auto deadline = std::chrono::steady_clock::now() + seconds(20);
            while (!asked() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(asked()) << "the host was never told";
            std::thread::id block_thread;
            std::thread::id notice_thread;
            for (const HostEvent& event : host.events()) {
                if (event.count != -1) block_thread = event.thread;
                if (event.count == -1 && event.status == kStopRequest) notice_thread = event.thread;
            }
            EXPECT_NE(notice_thread, block_thread);
            EXPECT_NE(mask_stamps(rig.desktop->log_text())
                          .find("<T>   Error: streaming ended by itself!\n"),
                      std::string::npos);
            g_answer = 0;
            std::chrono::steady_clock::duration took{};
            bounded_call(
                *rig.testbed, kPatience, [&] { rig.api.StopHW(); }, &took);
            EXPECT_LT(took, kPatience);
            bounded_call(
                *rig.testbed, kPatience, [&] { rig.api.CloseHW(); }, &took);
            EXPECT_LT(took, kPatience);
            EXPECT_EQ(count_of(host.notifications(), kStopRequest), 1);
            if (c.unplug) {
                rig.testbed->replug();
            } else {
                rig.testbed->clear_faults();
            }
            ASSERT_TRUE(rig.api.OpenHW());
            EXPECT_TRUE(streams(rig.api));
            rig.api.CloseHW();
            EXPECT_EQ(count_of(host.notifications(), kStopRequest), 1);
        });
    }
}

// A host that calls an export from inside its sample callback (the library's conversion thread).
std::atomic<int> g_inner_result{-100};
std::function<int()> g_inner_call;

void calling_host(int32_t count, int32_t status, float iq_offset, void* data) {
    RecordingHost::callback(count, status, iq_offset, data);
    if (count != -1 && RecordingHost::instance().block_count() == 3)
        g_inner_result = g_inner_call();
}

struct InnerCallCase {
    const char* name;
    std::function<int(const PluginApi&)> call;
    const char* log;    // what the call logs
    bool stops_blocks;  // otherwise the stream goes on
    int result;
};

// StopHW from the callback ends delivery at once; ExtIoSetSrate and CloseHW are refused there
// with a log line and the stream goes on. Whatever it was, the host's own StopHW, StartHW and
// CloseHW afterwards work, and nothing is freed while in use (a sanitizer build shows it).
TEST(SampleCallback, ExportsCalledFromItNeitherHangNorFreeWhatIsInUse) {
    const std::vector<InnerCallCase> cases = {
        {"StopHW",
         [](const PluginApi& api) {
             api.StopHW();
             return 0;
         },
         "<T> StopHW()\n", true, 0},
        {"ExtIoSetSrate", [](const PluginApi& api) { return api.ExtIoSetSrate(1); },
         "<T> Error at ExtIoSetSrate()! Called from the sample callback\n", false, 1},
        {"CloseHW",
         [](const PluginApi& api) {
             api.CloseHW();
             return 0;
         },
         "<T> CloseHW()\n<T> Error at CloseHW()! Called from the sample callback\n", false, 0},
    };
    for (const InnerCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_in_fresh_process([&c] {
            Rig rig;
            ASSERT_TRUE(make_rig(&rig));
            ASSERT_TRUE(open_in_documented_order(rig.api));
            g_inner_call = [&] { return c.call(rig.api); };
            rig.api.SetCallback(calling_host);
            const std::string before = log_after_banner(rig.desktop->log_text());
            ASSERT_EQ(rig.api.StartHW(100000000), 65536);
            RecordingHost& host = RecordingHost::instance();
            ASSERT_TRUE(host.wait_for_blocks(3, seconds(10)));
            const auto deadline = std::chrono::steady_clock::now() + seconds(10);
            while (g_inner_result == -100 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(g_inner_result.load(), c.result);
            if (c.stops_blocks) {
                EXPECT_TRUE(no_more_blocks(host.block_count()));
                EXPECT_EQ(host.block_count(), 3u);
            } else {
                EXPECT_TRUE(blocks_keep_coming());
            }
            const std::string log = log_since(rig, before);
            EXPECT_EQ(log.substr(log.size() - std::string(c.log).size()), c.log);
            EXPECT_EQ(rig.api.GetHWSR(), 2500000);
            rig.api.StopHW();
            EXPECT_TRUE(no_more_blocks(host.block_count()));
            EXPECT_TRUE(streams(rig.api));
            rig.api.CloseHW();
            EXPECT_FALSE(rig.testbed->receive_mode());
        });
    }
}

}  // namespace
}  // namespace kelvra_test
