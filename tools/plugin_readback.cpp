// SPDX-License-Identifier: MIT
#include "plugin_readback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "receiver_description.h"

// Reads the plug-in's lists, settings and state through its exports and turns parts of them into
// host values and text. The queries count an index up until the plug-in returns nonzero, with a
// fixed cap for one that never does. handle_notifications takes the status bits left in the shared
// callback state and calls the getter that belongs to each, refilling the lists when they changed.
void query_lists(const PluginApi& api, PluginLists* lists) {
    lists->gains_db.clear();
    lists->mgcs.clear();
    lists->agcs.clear();
    lists->rates.clear();
    float value = 0.0f;
    for (int i = 0; i < 256 && api.GetAttenuators(i, &value) == 0; ++i) {
        lists->gains_db.push_back(value);
    }
    for (int i = 0; i < 256 && api.ExtIoGetMGCs(i, &value) == 0; ++i)
        lists->mgcs.push_back(value);
    char text[256];
    for (int i = 0; i < 256; ++i) {
        // Cleared before each call so that no text of the previous entry can show through.
        std::memset(text, 0, sizeof text);
        if (api.ExtIoGetAGCs(i, text) != 0) break;
        // A text that fills the whole buffer is cut to 255 characters here, so building the string
        // stops inside it.
        text[sizeof text - 1] = '\0';
        lists->agcs.emplace_back(text);
    }
    double rate = 0.0;
    for (int i = 0; i < 16 && api.ExtIoGetSrates(i, &rate) == 0; ++i)
        lists->rates.push_back(rate);
}

std::vector<StoredSetting> read_plugin_settings(const PluginApi& api) {
    std::vector<StoredSetting> settings;
    std::vector<char> description(kSettingTextBytes);
    std::vector<char> value(kSettingTextBytes);
    // The first refused index ends the reading, so a setting behind a gap in the numbering is not
    // seen. The cap of 1000 bounds the loop.
    for (int i = 0; i < 1000; ++i) {
        std::fill(description.begin(), description.end(), '\0');
        std::fill(value.begin(), value.end(), '\0');
        if (api.ExtIoGetSetting(i, description.data(), value.data()) != 0) break;
        description.back() = '\0';
        value.back() = '\0';
        settings.push_back({i, description.data(), value.data()});
    }
    return settings;
}

void set_value(std::vector<StoredSetting>* settings, int index, const std::string& value) {
    for (StoredSetting& setting : *settings) {
        if (setting.index == index) {
            setting.value = value;
            return;
        }
    }
    // A setting added this way has no description, because only the plug-in supplies one.
    settings->push_back({index, "", value});
}

bool handle_notifications(const PluginApi& api, CallbackShared* shared, PluginLists* lists,
                          Readback* readback) {
    // Takes and clears all bits in one step. A notification that arrives while the getters below
    // run sets its bit again and waits for the next call.
    const uint32_t pending = shared->pending.exchange(0, std::memory_order_acquire);
    if (pending & (1u << status_slot(kStatusLoChanged))) readback->lo_hz = api.GetHWLO64();
    if (pending & (1u << status_slot(kStatusAttChanged)))
        readback->gain_idx = api.GetActualAttIdx();
    if (pending & (1u << status_slot(kStatusMgcChanged))) {
        readback->bias_mode = api.ExtIoGetActualMgcIdx();
    }
    if (pending & (1u << status_slot(kStatusAgcChanged))) {
        readback->agc_idx = api.ExtIoGetActualAGCidx();
    }
    if (pending & (1u << status_slot(kStatusIqOrder))) readback->iq_order_told = true;
    // New lists can move the current rows, so the three indices are read again even if their own
    // bits were not set.
    if (pending & (1u << status_slot(kStatusListsChanged))) {
        query_lists(api, lists);
        readback->gain_idx = api.GetActualAttIdx();
        readback->agc_idx = api.ExtIoGetActualAGCidx();
        readback->bias_mode = api.ExtIoGetActualMgcIdx();
    }
    return (pending & (1u << status_slot(kStatusStop))) != 0;
}

int nearest_gain(const std::vector<float>& gains_db, double db) {
    int best = 0;
    // Strictly less keeps the earlier row on a tie: with gains 0, 10 and 20, a request of 15 gives
    // row 1. An empty list skips the loop and returns 0.
    for (size_t i = 1; i < gains_db.size(); ++i) {
        if (std::fabs(gains_db[i] - db) < std::fabs(gains_db[size_t(best)] - db)) best = int(i);
    }
    return best;
}

const char* bias_mode_name(int mode) {
    const char* name = bias_tee_mode_name(mode);
    // The plug-in decides "off" at every tuning for a mode it does not know.
    return name != nullptr ? name : "off (unknown mode)";
}

std::string one_line(const std::string& captured) {
    std::string text = captured;
    // Line ends at the end are dropped first; otherwise the loop below would turn them into
    // trailing spaces.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}
