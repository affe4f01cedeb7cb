// SPDX-License-Identifier: MIT
// Sample rates and bandwidths: the host's index 0 is 2.5 MSPS, 1 is 10 MSPS; the receiver's own
// rate index runs the other way.
#include <cinttypes>

#include "plugin_internal.h"

namespace {

constexpr int64_t kRateHz[2] = {2500000, 10000000};
constexpr double kUsableShare[2] = {0.6, 0.9};

uint32_t receiver_rate_index(int32_t host_idx) {
    return static_cast<uint32_t>(1 - host_idx);
}

// A switch that stopped the host's stream and cannot start it again: the stream is over, so the
// receiver is told receive mode off (once more after a failed stop, a second at most) and the
// host, which believes it streams, is asked to stop as for any stream that ended.
void lose_stream(bool mode_off) {
    if (mode_off) (void)kelvra_stop_rx(g_state.device);
    g_state.rx_active.store(false, std::memory_order_release);
    stream_watch_lost();
}

}  // namespace

int32_t EXTIO_CALL ExtIoGetSrates(int32_t srate_idx, double* samplerate) {
    if (srate_idx < 0 || srate_idx > 1) return 1;
    if (samplerate != nullptr) *samplerate = static_cast<double>(kRateHz[srate_idx]);
    return 0;
}

int32_t EXTIO_CALL ExtIoGetActualSrateIdx() {
    log_linef("ExtIoGetActualSrateIdx() returns %d\n", g_state.srate_idx);
    return g_state.srate_idx;
}

int32_t EXTIO_CALL GetHWSR() {
    return g_state.srate_idx == 0 ? 2500000 : 10000000;
}

int32_t EXTIO_CALL ExtIoGetBandwidth(int32_t srate_idx) {
    if (srate_idx < 0 || srate_idx > 1) return -1;
    return static_cast<int32_t>(static_cast<double>(kRateHz[srate_idx]) * kUsableShare[srate_idx]);
}

int32_t EXTIO_CALL ExtIoSetSrate(int32_t srate_idx) {
    if (static_cast<uint32_t>(srate_idx) > 1) return 1;
    // The stream cannot be started again from the thread that delivers it.
    if (in_sample_callback()) {
        log_line("Error at ExtIoSetSrate()! Called from the sample callback\n");
        return 1;
    }
    const bool was_streaming = g_state.rx_active.load(std::memory_order_acquire);

    // With no receiver open each request fails as it would on a dead device, and is reported so.
    if (was_streaming) {
        const int stopped = kelvra_stop_rx(g_state.device);
        if (stopped != KELVRA_SUCCESS) {
            log_linef("Error at kelvra_stop_rx() in ExtIoSetSrate()! Code %d: '%s'\n", stopped,
                      kelvra_error_name(stopped));
            // Only its receive-mode-off failed: the stream has ended all the same.
            lose_stream(true);
            return 1;
        }
        g_state.rx_active.store(false, std::memory_order_release);
        stream_watch_forget();
    }

    const int rate = kelvra_set_samplerate(g_state.device, receiver_rate_index(srate_idx));
    if (rate != KELVRA_SUCCESS) {
        log_linef("Error at kelvra_set_samplerate() in ExtIoSetSrate() while %s! Code %d: '%s'\n",
                  was_streaming ? "started" : "stopped", rate, kelvra_error_name(rate));
        if (was_streaming) lose_stream(false);
        return 1;
    }

    if (was_streaming) {
        stream_watch_arm();
        const int started = kelvra_start_rx(g_state.device, on_sample_block, nullptr);
        if (started != KELVRA_SUCCESS) {
            log_linef("Error at kelvra_start_rx() in ExtIoSetSrate()! Code %d: '%s'\n", started,
                      kelvra_error_name(started));
            // A start that failed after its receive-mode-on leaves the mode on.
            lose_stream(true);
            return 1;
        }
        g_state.rx_active.store(true, std::memory_order_release);
    }

    g_state.srate_idx = srate_idx;
    log_linef("ExtIoSetSrate( idx %d ) successful: srate %" PRId64 "\n", srate_idx,
              kRateHz[srate_idx]);
    return 0;
}
