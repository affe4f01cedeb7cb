// SPDX-License-Identifier: MIT
// The record kelvra_open allocates: the documented kelvra_device and, after it, the engine's own
// bookkeeping, which the public header leaves out. The library's files and the tests reach it
// through record(); nothing of it is installed.
#pragma once

#include <cstdint>

#include "kelvra.h"

namespace kelvra {

struct DeviceRecord : kelvra_device {
    /* Free-running counts of buffers put into the ring by the completion handler and released by
     * the conversion thread since the start; their difference (0..32) tells a full ring from an
     * empty one, which equal indices cannot. slots_filled is published (after the slot store)
     * with release, slots_released after the slot's buffer is no longer read. */
    uint32_t slots_filled;   /* written by the completion handler (and start) */
    uint32_t slots_released; /* written by the conversion thread (and start) */
    /* Per transfer: set by whoever submits it, cleared by its completion handler as its last touch
     * of a transfer it does not resubmit. A set entry is never resubmitted or freed. */
    uint8_t in_flight[KELVRA_TRANSFER_COUNT];
    /* Written by the caller's thread only: a thread of the last start not joined yet. */
    int32_t event_thread_started;
    int32_t conversion_thread_started;
    kelvra_stats stats;
    /* Written by kelvra_set_output_provider while no conversion thread exists; NULL: output_buffer.
     */
    kelvra_output_fn output_provider;
    void* output_provider_ctx;
    /* Written by kelvra_set_stream_end_callback while no conversion thread exists. */
    kelvra_stream_end_cb stream_end_callback;
    void* stream_end_ctx;
    /* 1 once the library ended the stream by itself (reset by a start). */
    int32_t ended_by_itself;
    /* 1 after kelvra_stop_rx ran on the conversion thread, until a stop, start or close joins. */
    int32_t stopped_in_callback;
    /* Written by the completion handler (and start): steady-clock nanoseconds of the first of an
     * unbroken run of completions that handed on nothing, 0 after a full buffer. */
    int64_t failing_since_ns;
};

// Every kelvra_device the library hands out is the start of a DeviceRecord.
inline DeviceRecord* record(kelvra_device* device) {
    return static_cast<DeviceRecord*>(device);
}
inline const DeviceRecord* record(const kelvra_device* device) {
    return static_cast<const DeviceRecord*>(device);
}

}  // namespace kelvra
