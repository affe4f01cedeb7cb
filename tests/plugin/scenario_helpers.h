// SPDX-License-Identifier: MIT
// Expected texts and request sequences shared by the plug-in's end-to-end tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_call.h"
#include "plugin_harness.h"

namespace kelvra_test {

using kelvra_test_support::bounded_call;

inline const std::vector<std::string> kKnownState = {"b21 v0 i45", "b14 v0 i0", "b15 v0 i0",
                                                     "b16 v0 i0",  "b17 v0 i0", "b18 v0 i0"};

// What OpenHW sends on a fresh load with the defaults or with bias_level's mode: the known
// state, the bias level of the mode, the re-tune of InitHW's 10 MHz (24 MHz, the tuner's lowest)
// and gain row 16 (LNA 14, mixer 12, VGA 5).
inline std::vector<std::string> open_requests(int bias_level = 0) {
    std::vector<std::string> requests = kKnownState;
    requests.push_back(bias_level ? "b21 v1 i45" : "b21 v0 i45");
    requests.push_back(freq_request(24000000));
    requests.insert(requests.end(), {"b14 v0 i14", "b15 v0 i12", "b16 v0 i5"});
    return requests;
}

// The log OpenHW writes in that case, once the log is open.
inline const std::string kOpenLog =
    "<T> OpenHW()\n"
    "<T>   Kelvra present.\n"
    "<T> SetHWLO64(10000000)\n"
    "<T> ExtIoSetGain( idx 16 == 0.0 dB )\n";

inline const std::vector<int32_t> kOpenNotifications = {125, 145, 140, 134};

inline const std::string kCapabilityBox =
    "SDR program not fully supported!: SDR program does not allow full control of Kelvra !\n\n"
    "Full control requires an SDR program with support for\n"
    "  * RF & IF gain\n"
    "  * storing settings\n";

inline std::string error_box(const std::string& text) {
    return "Error: " + text;
}

// True when no data call arrives within a while after count was taken: the stream is over.
inline bool no_more_blocks(std::size_t count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return RecordingHost::instance().block_count() == count;
}

// Blocks keep coming: `more` new data calls within the time-out.
inline bool blocks_keep_coming(std::size_t more = 3) {
    const std::size_t now = RecordingHost::instance().block_count();
    return RecordingHost::instance().wait_for_blocks(now + more, std::chrono::seconds(10));
}

}  // namespace kelvra_test
