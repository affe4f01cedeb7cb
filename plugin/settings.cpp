// SPDX-License-Identifier: MIT
// Host-stored settings: 16 indexed pairs of description and value texts. Restoring only stores
// values in g_state; they take effect where they are used.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "plugin_internal.h"
#include "receiver_description.h"
#include "settings.h"

namespace {

constexpr char kSettingsIdentifier[] = "Kelvra_4.x";
constexpr int32_t kSettingCount = 16;
// Both host buffers are 1024 bytes: at most 1023 characters and the terminator.
constexpr std::size_t kSettingTextSize = 1024;

const char* const kSettingDescriptions[kSettingCount] = {
    "Identifier",
    "Logging 0 = off",
    "Log filename",
    "RF gain idx (0 .. )",
    "IF gain NOT used - see bias T mode",
    nullptr,  // "AGC idx (0 .. %d)", filled in with the highest AGC index
    nullptr,  // "Samplerate idx: 0(2.5MSPS), 1(10MSPS)", made from the receiver's rates
    "Info_Firmware_Version",
    "bias T mode: 0(off), 1(on), -- 2(off in range), 3(on in range)",
    "bias T value for LO >= min. frequency in kHz ; default = 0",
    "bias T value for LO <= max. frequency in kHz ; default = 2147000",
    "IF frequency shift in Hz, when bias off. default = 0",
    "IF frequency shift in Hz, when bias on.  default = 0",
    "Info: number of found devices",
    "Config: use device number (0 - number-1).  default = 0",
    "Info: DLL filename",
};

// The AGC list has the single index 0.
constexpr int32_t kHighestAgcIdx = 0;

void write_text(char* out, const char* text) {
    std::snprintf(out, kSettingTextSize, "%s", text);
}

void write_number(char* out, int32_t value) {
    std::snprintf(out, kSettingTextSize, "%d", value);
}

// Setting 6's description: each host index with its rate in MSPS, "0(2.5MSPS), 1(10MSPS)".
void write_rate_description(char* out) {
    int used = std::snprintf(out, kSettingTextSize, "Samplerate idx: ");
    for (int32_t i = 0; i < kOutputRateCount; ++i) {
        if (used < 0 || static_cast<std::size_t>(used) >= kSettingTextSize) return;
        const int added = std::snprintf(
            out + used, kSettingTextSize - static_cast<std::size_t>(used), "%s%d(%gMSPS)",
            i > 0 ? ", " : "", i, static_cast<double>(output_rates[i].rate_hz) / 1e6);
        if (added < 0) return;
        used += added;
    }
}

}  // namespace

int32_t EXTIO_CALL ExtIoGetSetting(int32_t idx, char* description, char* value) {
    if (idx < 0 || idx >= kSettingCount) return -1;
    if (description != nullptr) {
        if (idx == 5) {
            std::snprintf(description, kSettingTextSize, "AGC idx (0 .. %d)", kHighestAgcIdx);
        } else if (idx == 6) {
            write_rate_description(description);
        } else {
            write_text(description, kSettingDescriptions[idx]);
        }
    }
    if (value == nullptr) return 0;
    switch (idx) {
        case 0:
            write_text(value, kSettingsIdentifier);
            break;
        case 1:
            write_number(value, g_state.log_enabled);
            break;
        case 2:
            write_text(value, g_state.log_path);
            break;
        case 3:
            write_number(value, g_state.rf_gain_idx);
            break;
        case 4:
            write_text(value, "0");
            break;
        case 5:
            write_number(value, g_state.agc_idx);
            break;
        case 6:
            write_number(value, g_state.srate_idx);
            break;
        case 7:
            write_text(value, g_state.firmware_version);
            break;
        case 8:
            write_number(value, g_state.bias_mode);
            break;
        case 9:
            write_number(value, g_state.bias_min_khz);
            break;
        case 10:
            write_number(value, g_state.bias_max_khz);
            break;
        case 11:
            write_number(value, g_state.if_shift_off_hz);
            break;
        case 12:
            write_number(value, g_state.if_shift_on_hz);
            break;
        case 13:
            write_number(value, g_state.found_devices);
            break;
        case 14:
            write_number(value, g_state.device_number);
            break;
        default:
            write_text(value, g_state.dll_path);
            break;
    }
    return 0;
}

void EXTIO_CALL ExtIoSetSetting(int32_t idx, const char* value) {
    // A missing text counts as an empty one: it matches no identifier and reads as the number 0.
    const char* text = value != nullptr ? value : "";
    log_open();
    // No setting keeps more than 1023 characters; logging no more keeps the line whole.
    log_plainf("Called ExtIoSetSetting( idx = %d, '%.1023s' )\n", idx, text);
    g_state.host_stores_settings = true;
    if (idx == 0) {
        g_state.settings_match = std::strcmp(text, kSettingsIdentifier) == 0;
        return;
    }
    // Values stored by another plug-in (or another version of this one) mean nothing here.
    if (!g_state.settings_match) return;
    if (idx < 0 || idx > 14) return;

    if (idx == 2) {
        std::snprintf(g_state.log_path, sizeof g_state.log_path, "%s", text);
        return;
    }
    const int32_t number = parse_setting_number(text);
    switch (idx) {
        case 1:
            // A latch: once on, logging stays on while the module is loaded.
            if (number != 0) g_state.log_enabled = 1;
            break;
        case 3:
            // Up to 59 is taken; ExtIoSetGain clamps it to the table when it is applied.
            if (number >= 0 && number <= 59) g_state.rf_gain_idx = number;
            break;
        case 5:
            if (number == 0) g_state.agc_idx = 0;
            break;
        case 6:
            if (is_host_srate_idx(number)) g_state.srate_idx = number;
            break;
        case 8:
            // The range modes 2 and 3 are not taken back.
            if (number == 0 || number == 1) g_state.bias_mode = number;
            break;
        case 9:
            if (number >= 0) g_state.bias_min_khz = number;
            break;
        case 10:
            if (number >= 0) g_state.bias_max_khz = number;
            break;
        case 11:
            g_state.if_shift_off_hz = number;
            break;
        case 12:
            g_state.if_shift_on_hz = number;
            break;
        case 14:
            g_state.device_number = number;
            break;
        default:
            // 4, 7 and 13 only report values.
            break;
    }
}
