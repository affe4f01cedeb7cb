// SPDX-License-Identifier: MIT
// What the caller hands the conversion thread besides the block callback: the destination of
// each converted buffer and the word that a stream ended by itself. Both are fields of the record
// set while no conversion thread exists, so its creation and join order them against its reads.
#include <atomic>

#include "device_record.h"

using kelvra::DeviceRecord;

namespace {

// A stream that ended by itself leaves its conversion thread until the stop joins it.
bool conversion_thread_may_run(DeviceRecord* device) {
    return std::atomic_ref<int32_t>(device->streaming).load() != 0 ||
           std::atomic_ref<int32_t>(device->stop_requested).load() != 0 ||
           device->conversion_thread_started != 0;
}

}  // namespace

int kelvra_set_output_provider(kelvra_device* handle, kelvra_output_fn provider, void* ctx) {
    kelvra::DeviceRecord* device = kelvra::record(handle);
    if (device == nullptr) return KELVRA_ERROR_INVALID_PARAM;
    if (conversion_thread_may_run(device)) return KELVRA_ERROR_BUSY;
    device->output_provider = provider;
    device->output_provider_ctx = ctx;
    return KELVRA_SUCCESS;
}

int kelvra_set_stream_end_callback(kelvra_device* handle, kelvra_stream_end_cb callback,
                                   void* ctx) {
    kelvra::DeviceRecord* device = kelvra::record(handle);
    if (device == nullptr) return KELVRA_ERROR_INVALID_PARAM;
    if (conversion_thread_may_run(device)) return KELVRA_ERROR_BUSY;
    device->stream_end_callback = callback;
    device->stream_end_ctx = ctx;
    return KELVRA_SUCCESS;
}
