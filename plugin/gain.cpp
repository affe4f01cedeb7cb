// SPDX-License-Identifier: MIT
// Gain and AGC: the 27-step attenuator list, ExtIoSetGain behind it, and the one-entry AGC list
// whose only effect is to keep both receiver AGCs off.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "plugin_internal.h"
#include "gain.h"

// With no receiver open g_state.device is null and every request below fails without touching
// anything: the exports then log, notify and answer as for a failed request.

int32_t EXTIO_CALL GetAttenuators(int32_t atten_idx, float* attenuation) {
    g_state.host_asked_att = true;
    if (atten_idx < 0) return 1;
    // An index above the list still gets the top row's value, with the result 1.
    if (attenuation != nullptr) *attenuation = gain_lookup(atten_idx).step.gain_db;
    return atten_idx < kGainStepCount ? 0 : 1;
}

int32_t EXTIO_CALL GetActualAttIdx() {
    return g_state.rf_gain_idx;
}

int32_t EXTIO_CALL SetAttenuator(int32_t atten_idx) {
    log_line("SetAttenuator()\n");
    if (!require_init()) return 1;
    return ExtIoSetGain(atten_idx);
}

int32_t ExtIoSetGain(int32_t index) {
    const gain_choice choice = gain_lookup(index);
    log_linef("ExtIoSetGain( idx %d == %.1f dB )\n", choice.index,
              static_cast<double>(choice.step.gain_db));
    // The receiver takes LNA 0..14 and mixer and VGA 0..15; no row exceeds them, this keeps it so.
    const uint8_t lna = std::min(choice.step.lna, kLnaStepMax);
    const uint8_t mixer = std::min(choice.step.mixer, kMixerStepMax);
    const uint8_t vga = std::min(choice.step.vga, kVgaStepMax);

    if (kelvra_set_lna_gain(g_state.device, lna) != KELVRA_SUCCESS) {
        notify_host(108);
        log_plainf("  Error with kelvra_set_lna_gain(%d)\n", lna);
    }
    if (kelvra_set_mixer_gain(g_state.device, mixer) != KELVRA_SUCCESS) {
        notify_host(108);
        log_plainf("  Error with kelvra_set_mixer_gain(%d)\n", mixer);
    }
    if (kelvra_set_vga_gain(g_state.device, vga) != KELVRA_SUCCESS) {
        notify_host(108);
        // The host-visible log text, kept as it is: "setIfGain" names the VGA request.
        log_line("  Error with setIfGain()\n");
        return -1;
    }
    g_state.rf_gain_idx = choice.index;
    if (choice.index != index) notify_host(125);
    return 0;
}

int32_t EXTIO_CALL ExtIoGetAGCs(int32_t agc_idx, char* text) {
    if (agc_idx != 0) return 1;
    if (text != nullptr) std::memcpy(text, "MGC", sizeof "MGC");
    return 0;
}

int32_t EXTIO_CALL ExtIoGetActualAGCidx() {
    return g_state.agc_idx;
}

// Logs and shows the failure of one AGC-off request.
static void report_agc_failure(const char* operation, int code) {
    char message[160];
    std::snprintf(message, sizeof message, "Error at %s() in OpenHW()! Code %d: '%s'\n", operation,
                  code, kelvra_error_name(code));
    log_line(message);
    platform_message_box("Error", message);
}

int32_t EXTIO_CALL ExtIoSetAGC(int32_t agc_idx) {
    log_linef("ignoring ExtIoSetAGC( idx %d )\n", agc_idx);
    const int32_t old_idx = g_state.agc_idx;
    g_state.agc_idx = agc_idx;
    int code = kelvra_set_lna_agc(g_state.device, 0);
    if (code != KELVRA_SUCCESS) {
        report_agc_failure("kelvra_set_lna_agc", code);
        return 1;
    }
    code = kelvra_set_mixer_agc(g_state.device, 0);
    if (code != KELVRA_SUCCESS) {
        report_agc_failure("kelvra_set_mixer_agc", code);
        return 1;
    }
    if (agc_idx != old_idx) {
        notify_host(136);
        ExtIoSetGain(g_state.rf_gain_idx);
    }
    return 0;
}

int32_t EXTIO_CALL ExtIoShowMGC(int32_t agc_idx) {
    log_linef("ExtIoShowMGC( idx %d )\n", agc_idx);
    return 1;
}
