// SPDX-License-Identifier: MIT
// Finding, opening and closing the receiver, and the record's memory: ring, output buffer,
// transfer pool and converters are all allocated here at opening and freed here at closing.
#include <atomic>
#include <cstring>

#include "discovery.h"
#include "kelvra_dsp.h"
#include "library_memory.h"
#include "receiver_internal.h"

using kelvra::DeviceRecord;
using kelvra::library_alloc;
using kelvra::library_free;

namespace {

constexpr int kReceiverConfiguration = 1;
constexpr int kReceiverInterface = 0;

// The first receiver that opens, has the serial asked for (any, when serial is NULL or empty),
// takes configuration 1 and lets interface 0 be claimed.
int find_receiver(DeviceRecord* device, const char* serial) {
    const bool any = serial == nullptr || serial[0] == '\0';
    bool busy = false;
    device->usb_handle = nullptr;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(device->usb_context, &list);
    if (count < 0) return KELVRA_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < count && device->usb_handle == nullptr; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        if (descriptor.idVendor != KELVRA_USB_VENDOR_ID ||
            descriptor.idProduct != KELVRA_USB_PRODUCT_ID) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != 0) continue;
        char found[KELVRA_SERIAL_SIZE];
        if (!any && (!kelvra::read_serial(handle, found, sizeof found) ||
                     std::strcmp(found, serial) != 0)) {
            libusb_close(handle);
            continue;
        }
        if (libusb_set_configuration(handle, kReceiverConfiguration) == 0 &&
            libusb_claim_interface(handle, kReceiverInterface) == 0) {
            device->usb_handle = handle;
        } else {
            busy = !any;
            libusb_close(handle);
        }
    }
    libusb_free_device_list(list, 1);
    if (device->usb_handle != nullptr) return KELVRA_SUCCESS;
    return busy ? KELVRA_ERROR_BUSY : KELVRA_ERROR_NOT_FOUND;
}

// Frees every buffer wherever it is now (slots and transfers exchange them while streaming) and
// every transfer record; each reference is cleared so nothing is freed twice. With idle_only, a
// transfer still in flight (its cancellation never came back) is kept for after libusb_close.
void release_pool(DeviceRecord* device, bool idle_only) {
    if (device->transfers != nullptr) {
        for (uint32_t i = 0; i < device->transfer_count; ++i) {
            libusb_transfer* transfer = device->transfers[i];
            if (transfer == nullptr) continue;
            if (idle_only && std::atomic_ref<uint8_t>(device->in_flight[i]).load() != 0) continue;
            library_free(transfer->buffer);
            transfer->buffer = nullptr;
            libusb_free_transfer(transfer);
            device->transfers[i] = nullptr;
        }
        if (idle_only) return;
        library_free(device->transfers);
        device->transfers = nullptr;
    }
    if (idle_only) return;
    library_free(device->output_buffer);
    device->output_buffer = nullptr;
    for (auto& slot : device->ring) {
        library_free(slot);
        slot = nullptr;
    }
}

int allocate_pool(DeviceRecord* device) {
    for (auto& slot : device->ring) {
        slot = static_cast<uint16_t*>(library_alloc(2 * size_t{device->buffer_size}, true));
        if (slot == nullptr) return KELVRA_ERROR_NO_MEM;
    }
    device->output_buffer = library_alloc(size_t{device->buffer_size} / 2 * 8, false);
    if (device->output_buffer == nullptr) return KELVRA_ERROR_NO_MEM;
    // An array of transfer references, as libusb hands them out.
    const size_t array_bytes =
        device->transfer_count * sizeof(libusb_transfer*);  // NOLINT(bugprone-sizeof-expression)
    device->transfers = static_cast<libusb_transfer**>(library_alloc(array_bytes, true));
    if (device->transfers == nullptr) return KELVRA_ERROR_NO_MEM;
    for (uint32_t i = 0; i < device->transfer_count; ++i) {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) return KELVRA_ERROR_NO_MEM;
        device->transfers[i] = transfer;
        auto* buffer = static_cast<unsigned char*>(library_alloc(device->buffer_size, false));
        if (buffer == nullptr) return KELVRA_ERROR_NO_MEM;
        transfer->dev_handle = device->usb_handle;
        transfer->type = LIBUSB_TRANSFER_TYPE_BULK;
        transfer->timeout = 0;
        transfer->buffer = buffer;
        transfer->length = static_cast<int>(device->buffer_size);
        transfer->user_data = device;
        transfer->callback = nullptr;
    }
    return KELVRA_SUCCESS;
}

int create_converters(DeviceRecord* device) {
    device->float_converter = float_iq_converter_create();
    if (device->float_converter == nullptr) return KELVRA_ERROR_NO_MEM;
    device->int16_converter = int16_iq_converter_create();
    if (device->int16_converter == nullptr) return KELVRA_ERROR_NO_MEM;
    return KELVRA_SUCCESS;
}

// Everything after the record itself, in reverse order of acquisition; sync_ready tells whether
// ring_cond and ring_mutex exist. The transfers go before the handle is closed:
// libusb_free_transfer looks at the transfer's handle, which libusb_close frees.
void release_device(DeviceRecord* device, bool sync_ready) {
    float_iq_converter_free(device->float_converter);
    device->float_converter = nullptr;
    int16_iq_converter_free(device->int16_converter);
    device->int16_converter = nullptr;
    if (sync_ready) {
        pthread_cond_destroy(&device->ring_cond);
        pthread_mutex_destroy(&device->ring_mutex);
    }
    if (device->usb_handle != nullptr) {
        release_pool(device, true);
        libusb_release_interface(device->usb_handle, kReceiverInterface);
        // Closing also ends a transfer whose cancellation never came back (a receiver that stopped
        // answering): libusb drops it from its in-flight list and the kernel discards the request,
        // so it can be freed below.
        libusb_close(device->usb_handle);
        device->usb_handle = nullptr;
    }
    release_pool(device, false);
    libusb_exit(device->usb_context);
    device->usb_context = nullptr;
    library_free(device);
}

}  // namespace

int kelvra_open(kelvra_device** device_out) {
    return kelvra::open_device(device_out, nullptr);
}

int kelvra::open_device(kelvra_device** device_out, const char* serial) {
    if (device_out == nullptr) return KELVRA_ERROR_INVALID_PARAM;
    *device_out = nullptr;
    auto* device = static_cast<DeviceRecord*>(library_alloc(sizeof(DeviceRecord), true));
    if (device == nullptr) return KELVRA_ERROR_NO_MEM;
    if (libusb_init(&device->usb_context) != 0) {
        library_free(device);
        return KELVRA_ERROR_LIBUSB;
    }
    const int found = find_receiver(device, serial);
    if (found != KELVRA_SUCCESS) {
        libusb_exit(device->usb_context);
        library_free(device);
        return found;
    }
    device->transfers = nullptr;
    device->callback = nullptr;
    device->transfer_count = KELVRA_TRANSFER_COUNT;
    device->buffer_size = KELVRA_BUFFER_SIZE;
    device->streaming = 0;
    device->stop_requested = 0;
    device->sample_type = KELVRA_SAMPLE_FLOAT32_IQ;

    // A converter that cannot be created would crash the first block of its type: refuse to open.
    if (allocate_pool(device) != KELVRA_SUCCESS || create_converters(device) != KELVRA_SUCCESS) {
        release_device(device, false);
        return KELVRA_ERROR_NO_MEM;
    }
    if (pthread_cond_init(&device->ring_cond, nullptr) != 0) {
        release_device(device, false);
        return KELVRA_ERROR_NO_MEM;
    }
    if (pthread_mutex_init(&device->ring_mutex, nullptr) != 0) {
        pthread_cond_destroy(&device->ring_cond);
        release_device(device, false);
        return KELVRA_ERROR_NO_MEM;
    }
    *device_out = device;
    return KELVRA_SUCCESS;
}

int kelvra_close(kelvra_device* handle) {
    kelvra::DeviceRecord* device = kelvra::record(handle);
    if (device == nullptr) return KELVRA_SUCCESS;
    // From a callback the record is still in use by the thread that would be joined.
    if (kelvra::on_conversion_thread(device)) return KELVRA_ERROR_BUSY;
    // Threads joined and transfers back before anything goes; receive mode off while the
    // interface is still claimed.
    kelvra::tear_down_stream(device);
    const int result = kelvra::send_receiver_mode(device, 0);
    release_device(device, true);
    return result;
}

int kelvra_set_sample_type(kelvra_device* handle, int32_t type) {
    kelvra::DeviceRecord* device = kelvra::record(handle);
    if (device == nullptr) return KELVRA_ERROR_INVALID_PARAM;
    if (type < KELVRA_SAMPLE_FLOAT32_IQ || type > KELVRA_SAMPLE_INT16_ALT_IQ) {
        return KELVRA_ERROR_INVALID_PARAM;
    }
    std::atomic_ref<int32_t>(device->sample_type).store(type, std::memory_order_relaxed);
    return KELVRA_SUCCESS;
}

int kelvra_get_stats(kelvra_device* handle, kelvra_stats* stats) {
    kelvra::DeviceRecord* device = kelvra::record(handle);
    if (device == nullptr || stats == nullptr) return KELVRA_ERROR_INVALID_PARAM;
    auto read = [](uint64_t& counter) {
        return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
    };
    stats->buffers_completed = read(device->stats.buffers_completed);
    stats->buffers_delivered = read(device->stats.buffers_delivered);
    stats->buffers_dropped = read(device->stats.buffers_dropped);
    stats->short_completions = read(device->stats.short_completions);
    stats->failed_completions = read(device->stats.failed_completions);
    stats->resubmit_failures = read(device->stats.resubmit_failures);
    return KELVRA_SUCCESS;
}
