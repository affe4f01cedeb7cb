// SPDX-License-Identifier: MIT
// Tuning and the bias tee: the LO exports, the MGC list that serves as the bias-tee switch, and
// apply_bias_mode for OpenHW.
#include <cinttypes>
#include <cstdint>

#include "plugin_internal.h"
#include "receiver_description.h"
#include "tuning.h"

// With no receiver open (before OpenHW, after a failed one) g_state.device is null and every
// request below fails without touching anything, so tuning then behaves as a failed request does.

int32_t EXTIO_CALL SetHWLO(int32_t lo_freq) {
    const int64_t result = SetHWLO64(lo_freq);
    return static_cast<int32_t>(static_cast<uint32_t>(result));
}

int64_t EXTIO_CALL SetHWLO64(int64_t lo_freq) {
    // Tuning is frequent: its entry line goes only into a log that is already open.
    log_stamp();
    log_plainf("SetHWLO64(%" PRId64 ")\n", lo_freq);
    if (!require_init()) return 0;

    const bool bias_on =
        bias_decision(g_state.bias_mode, g_state.bias_min_khz, g_state.bias_max_khz, lo_freq);
    const tuning_plan plan =
        plan_tuning(lo_freq, bias_on ? g_state.if_shift_on_hz : g_state.if_shift_off_hz);

    const int32_t level = bias_on ? 1 : 0;
    if (level != g_state.bias_state) {
        if (kelvra_set_rf_bias(g_state.device, static_cast<uint8_t>(level)) == KELVRA_SUCCESS) {
            g_state.bias_state = level;
        } else {
            // bias_state stays, so the next tuning tries again.
            log_line("  Error setting bias T at SetHWLO64()\n");
        }
    }

    if (kelvra_set_freq(g_state.device, plan.tuner_hz) != KELVRA_SUCCESS) {
        // The host-visible log text, kept as it is: "setFrequency" names the frequency request.
        log_plainf(
            "  Error with setFrequency(%u) at SetHWLO64() with internal freq %u. New internal "
            "freq %u\n",
            static_cast<uint32_t>(plan.adjusted_lo), plan.tuner_hz, 4294967295u);
        // lo_freq keeps the frequency really set; the host re-reads it after 101.
        notify_host(101);
        return 0;
    }
    g_state.lo_freq = plan.adjusted_lo;
    return plan.result;
}

int64_t EXTIO_CALL GetHWLO64() {
    return g_state.lo_freq;
}

int32_t EXTIO_CALL ExtIoGetMGCs(int32_t mgc_idx, float* gain) {
    g_state.host_asked_mgc = true;
    if (mgc_idx != 0 && mgc_idx != 1) return 1;
    if (gain != nullptr) *gain = mgc_idx == 0 ? 0.0f : 0.01f;
    return 0;
}

int32_t EXTIO_CALL ExtIoGetActualMgcIdx() {
    return g_state.bias_mode;
}

int32_t EXTIO_CALL ExtIoSetMGC(int32_t mgc_idx) {
    return apply_bias_mode(mgc_idx);
}

int32_t apply_bias_mode(int32_t mode) {
    // Any mode is stored; the unknown ones decide "off" at every tuning.
    g_state.bias_mode = mode;
    SetHWLO64(g_state.lo_freq);
    return 0;
}
