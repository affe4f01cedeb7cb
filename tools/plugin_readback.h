// SPDX-License-Identifier: MIT
// What the host reads back from the plug-in, as a host's controls and display do: the lists
// behind its menus, the settings it stores, and its state after each notification.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_callback.h"
#include "plugin_api.h"
#include "settings_file.h"

struct PluginLists {
    std::vector<float> gains_db;
    std::vector<float> mgcs;
    std::vector<std::string> agcs;
    std::vector<double> rates;
};

// Refills *lists through the list queries (each ends at its first refused index).
void query_lists(const PluginApi& api, PluginLists* lists);

// Every setting ExtIoGetSetting reports, with increasing index up to the first refused one.
std::vector<StoredSetting> read_plugin_settings(const PluginApi& api);
// Sets the value of setting index in *settings, appending it when it is not there.
void set_value(std::vector<StoredSetting>* settings, int index, const std::string& value);

// What the host knows of the plug-in's state, re-read after each notification.
struct Readback {
    int64_t lo_hz = 0;
    int32_t gain_idx = 0;
    int32_t bias_mode = 0;
    int32_t agc_idx = 0;
    bool iq_order_told = false;
};

// Acts on the notifications that arrived during the last call, as a host does after it. True
// when one of them was the plug-in's request to stop (status 108).
bool handle_notifications(const PluginApi& api, CallbackShared* shared, PluginLists* lists,
                          Readback* readback);

// Row of gains_db nearest to db (the first of equals); 0 for an empty list.
int nearest_gain(const std::vector<float>& gains_db, double db);
// The bias-tee mode as the summary names it.
const char* bias_mode_name(int mode);
// One line from what the plug-in wrote during a call: its message boxes are "Error: text".
std::string one_line(const std::string& captured);
