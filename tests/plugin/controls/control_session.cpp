// SPDX-License-Identifier: MIT
#include "control_session.h"

namespace kelvra_controls {

using kelvra_test::RecordingHost;

// Lets a test step see only what it caused. The request list and the log keep growing, so mark
// stores their sizes and requests and log return what lies beyond; notifications and boxes are
// emptied instead. open_session builds the rig, opens the hardware and then marks, so a test
// starts without the opening traffic.
void Session::mark() {
    request_mark = kelvra_test::vendor_requests(*rig.testbed).size();
    log_mark = rig.desktop->log_text().size();
    RecordingHost::instance().clear();
    rig.boxes->clear();
}

std::vector<std::string> Session::requests() const {
    const std::vector<std::string> all = kelvra_test::vendor_requests(*rig.testbed);
    // An iterator range starting beyond the end would be undefined.
    if (all.size() <= request_mark) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(request_mark), all.end()};
}

std::string Session::log() const {
    const std::string text = rig.desktop->log_text();
    // log_mark is an offset into the raw text, so the cut has to come before masking.
    return kelvra_test::mask_stamps(text.size() > log_mark ? text.substr(log_mark) : "");
}

std::vector<int32_t> Session::notifications() const {
    return RecordingHost::instance().notifications();
}

std::string Session::boxes() const {
    return rig.boxes->text();
}

bool make_session(Session* session, const kelvra_emu::TestbedConfig& config) {
    if (!kelvra_test::make_rig(&session->rig, config)) return false;
    // The recorder is one shared instance and may hold notifications from an earlier session.
    RecordingHost::instance().clear();
    return true;
}

bool open_session(Session* session, const kelvra_test::HostProfile& profile) {
    if (!make_session(session)) return false;
    if (!kelvra_test::open_in_documented_order(session->api(), profile)) {
        ADD_FAILURE() << "OpenHW failed; boxes: " << session->boxes();
        return false;
    }
    session->mark();
    return true;
}

void restore_identifier_and_logging(const kelvra_test::PluginApi& api) {
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    api.ExtIoSetSetting(1, "1");
}

void init_hw(const kelvra_test::PluginApi& api) {
    char name[16] = "";
    char model[16] = "";
    int32_t type = 0;
    api.InitHW(name, model, &type);
}

// Level 1 gives "b21 v1 i45": the level travels as the value.
std::string bias_request(int level) {
    return "b21 v" + std::to_string(level) + " i45";
}

// Here the step travels as the index and the value stays 0: request 14 with step 5 gives "b14 v0
// i5".
std::string gain_request(int b_request, int step) {
    return "b" + std::to_string(b_request) + " v0 i" + std::to_string(step);
}

}  // namespace kelvra_controls
