// SPDX-License-Identifier: MIT
// Sample rates and bandwidths, all from the receiver's description: the host's index (srate_idx,
// a host_srate_idx) is a position in output_rates; the receiver's own rate index, which runs the
// other way, is the entry's receiver_rate_index.
#include <cinttypes>

#include "plugin_internal.h"
#include "receiver_description.h"

namespace {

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
    if (!is_host_srate_idx(srate_idx)) return 1;
    if (samplerate != nullptr) *samplerate = static_cast<double>(output_rates[srate_idx].rate_hz);
    return 0;
}

int32_t EXTIO_CALL ExtIoGetActualSrateIdx() {
    log_linef("ExtIoGetActualSrateIdx() returns %d\n", g_state.srate_idx);
    return g_state.srate_idx;
}

int32_t EXTIO_CALL GetHWSR() {
    return static_cast<int32_t>(output_rate_at(g_state.srate_idx).rate_hz);
}

int32_t EXTIO_CALL ExtIoGetBandwidth(int32_t srate_idx) {
    if (!is_host_srate_idx(srate_idx)) return -1;
    return static_cast<int32_t>(output_rates[srate_idx].usable_bandwidth_hz);
}

int32_t EXTIO_CALL ExtIoSetSrate(int32_t srate_idx) {
    if (!is_host_srate_idx(srate_idx)) return 1;
    const output_rate& chosen = output_rates[srate_idx];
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

    const int rate = kelvra_set_samplerate(g_state.device, chosen.receiver_rate_index);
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
    log_linef("ExtIoSetSrate( idx %d ) successful: srate %" PRId64 "\n", srate_idx, chosen.rate_hz);
    return 0;
}
