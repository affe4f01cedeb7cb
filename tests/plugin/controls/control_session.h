// SPDX-License-Identifier: MIT
// A loaded plug-in under the emulated receiver, with marks so that a test step can assert exactly
// what it caused: the vendor requests, the notifications, the log text and the message boxes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin_harness.h"

namespace kelvra_controls {

struct Session {
    kelvra_test::Rig rig;
    std::size_t request_mark = 0;
    std::size_t log_mark = 0;

    const kelvra_test::PluginApi& api() const { return rig.api; }
    kelvra_emu::Testbed& testbed() { return *rig.testbed; }

    // Forgets what came before: requests, notifications, log text and boxes.
    void mark();
    // The vendor requests since the mark, as kelvra_test::describe gives them.
    std::vector<std::string> requests() const;
    // The log text written since the mark, timestamps masked as "<T> ".
    std::string log() const;
    std::vector<int32_t> notifications() const;
    std::string boxes() const;
};

// Makes the rig (emulated receiver first) and loads the plug-in. False (test failed) otherwise.
bool make_session(Session* session, const kelvra_emu::TestbedConfig& config = {});
// make_session, then the documented host order up to a successful OpenHW, then mark().
bool open_session(Session* session, const kelvra_test::HostProfile& profile = {});
// Hands back the identifier and "1" for logging, so that tests see the log from the start.
void restore_identifier_and_logging(const kelvra_test::PluginApi& api);
void init_hw(const kelvra_test::PluginApi& api);

// The text of one frequency, gain or bias request as kelvra_test::describe gives it.
std::string bias_request(int level);
std::string gain_request(int b_request, int step);

}  // namespace kelvra_controls
