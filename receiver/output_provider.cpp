// The caller's destinations for converted buffers: only the record's two fields, set while no
// conversion thread exists (its creation and join order them against its reads).
#include <atomic>

#include "kelvra.h"

int kelvra_set_output_provider(kelvra_device* device, kelvra_output_fn provider, void* ctx) {
    if (device == nullptr) return KELVRA_ERROR_INVALID_PARAM;
    // A stream that ended by itself leaves its conversion thread until the stop joins it.
    if (std::atomic_ref<int32_t>(device->streaming).load() != 0 ||
        std::atomic_ref<int32_t>(device->stop_requested).load() != 0 ||
        device->conversion_thread_started != 0) {
        return KELVRA_ERROR_BUSY;
    }
    device->output_provider = provider;
    device->output_provider_ctx = ctx;
    return KELVRA_SUCCESS;
}
