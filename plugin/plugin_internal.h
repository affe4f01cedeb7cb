// SPDX-License-Identifier: MIT
// What the exports share behind the ExtIO interface: the state, the log and the operations that
// more than one export runs. None of these is exported.
#pragma once

#include <cstdint>

#include "extio.h"
#include "kelvra.h"
#include "plugin_state.h"

// Stores mode in bias_mode and re-tunes to lo_freq through SetHWLO64; always 0.
int32_t apply_bias_mode(int32_t mode);

// Applies gain_table row index (clamped to 0..26) to the receiver and logs
// "ExtIoSetGain( idx ... )": 0, or -1 when the VGA request failed. Not exported; it keeps its
// ExtIO-style name because its log line carries that name.
int32_t ExtIoSetGain(int32_t index);

// The library's sample callback (conversion thread): passes each full block of the converted
// buffer to the host while rx_active is set; always 0. Never logs, locks or allocates.
int on_sample_block(kelvra_transfer* transfer);

// True when the calling thread is inside on_sample_block's call of the host callback: the
// library's conversion thread, which an export called from there must not stop for good or join.
bool in_sample_callback();

// The stream watcher (stream_watch.cpp): a thread of the plug-in that sends 108 once for a
// stream the host started that ended by itself (with a log line) or that a host call lost. Host
// calls only, but for on_stream_end.
// Starts the watcher unless it runs, and watches the stream about to be started (before
// kelvra_start_rx, so that an end right after the start is told): StartHW, the switch's restart.
void stream_watch_arm();
// Stops watching and drops a word not sent yet: the stream has been stopped (or did not start).
void stream_watch_forget();
// The stream being watched is lost (a switch stopped it and could not restart it): 108 goes out,
// unless it has for this stream already.
void stream_watch_lost();
// Ends the watcher; joined unless called from its own notification. CloseHW.
void stream_watch_stop();
// The library's kelvra_stream_end_cb: hands the word to the watcher. Conversion thread.
void on_stream_end(kelvra_device* device, void* ctx);
