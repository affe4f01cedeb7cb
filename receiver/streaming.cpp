// SPDX-License-Identifier: MIT
// The streaming engine: transfer pool in flight, the ring between the completion handler and the
// conversion thread, and the two library threads.
#include <atomic>
#include <chrono>

#include "kelvra_dsp.h"
#include "receiver_internal.h"
#include "thread_priority.h"

using kelvra::DeviceRecord;
using kelvra::send_receiver_mode;
using kelvra::tear_down_stream;

namespace {

constexpr long kEventTimeoutUs = 500000;
// How long a stop waits for cancelled transfers to come back; a receiver that is gone completes
// them at once, so this only bounds a receiver that stopped answering.
constexpr auto kCancelWait = std::chrono::milliseconds(500);
constexpr long kDrainStepUs = 20000;
// A stream whose completions have handed on nothing for this long is taken as dead.
constexpr int64_t kFailingStreamNs = 1000000000;

template <typename T>
T load(T& word, std::memory_order order = std::memory_order_acquire) {
    return std::atomic_ref<T>(word).load(order);
}

template <typename T>
void store(T& word, T value, std::memory_order order = std::memory_order_release) {
    std::atomic_ref<T>(word).store(value, order);
}

// Counters have one writer each (completion handlers never run concurrently: libusb serialises
// event handling), so a load and a store count without a read-modify-write.
void count(uint64_t& counter) {
    store(counter, load(counter, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// buffers_dropped has two writers: the completion handler and the conversion thread.
void count_shared(uint64_t& counter) {
    std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

int64_t steady_ns() {
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

bool running(DeviceRecord* device) {
    return load(device->streaming) != 0 && load(device->stop_requested) == 0;
}

void wake_consumer(DeviceRecord* device) {
    pthread_mutex_lock(&device->ring_mutex);
    pthread_cond_signal(&device->ring_cond);
    pthread_mutex_unlock(&device->ring_mutex);
}

// Streaming ends by itself: the conversion thread must not go on waiting for buffers.
void end_by_itself(DeviceRecord* device) {
    store(device->ended_by_itself, 1);
    store(device->streaming, 0);
    wake_consumer(device);
}

int transfer_index(DeviceRecord* device, libusb_transfer* transfer) {
    for (uint32_t i = 0; i < device->transfer_count; ++i) {
        if (device->transfers[i] == transfer) return static_cast<int>(i);
    }
    return -1;
}

int submit(DeviceRecord* device, int index) {
    store(device->in_flight[index], uint8_t{1});
    const int result = libusb_submit_transfer(device->transfers[index]);
    if (result != 0) store(device->in_flight[index], uint8_t{0});
    return result;
}

bool any_in_flight(DeviceRecord* device) {
    for (uint32_t i = 0; i < device->transfer_count; ++i) {
        if (load(device->in_flight[i]) != 0) return true;
    }
    return false;
}

void cancel_in_flight(DeviceRecord* device) {
    for (uint32_t i = 0; i < device->transfer_count; ++i) {
        if (load(device->in_flight[i]) != 0) libusb_cancel_transfer(device->transfers[i]);
    }
}

// Exchanges the filled buffer with the next slot's, or drops it when all 32 slots are taken (31
// waiting and the one under conversion). The counts, not the indices, tell full from empty, so
// the slot under conversion is never handed out, also right after a start.
void offer_to_ring(DeviceRecord* device, libusb_transfer* transfer) {
    const uint32_t filled = device->slots_filled;  // this thread is its writer
    const uint32_t released = load(device->slots_released);
    if (filled - released >= KELVRA_RING_SLOTS) {
        count_shared(device->stats.buffers_dropped);
        return;
    }
    const uint32_t slot = device->write_index;
    unsigned char* filled_buffer = transfer->buffer;
    transfer->buffer = reinterpret_cast<unsigned char*>(device->ring[slot]);
    device->ring[slot] = reinterpret_cast<uint16_t*>(filled_buffer);
    store(device->write_index, (slot + 1) % KELVRA_RING_SLOTS);
    // seq_cst against the consumer's store of consumer_waiting and its reload of the count:
    // either it sees this buffer or this thread sees it waiting.
    store(device->slots_filled, filled + 1, std::memory_order_seq_cst);
    if (load(device->consumer_waiting, std::memory_order_seq_cst) != 0) wake_consumer(device);
}

void LIBUSB_CALL transfer_complete(libusb_transfer* transfer) {
    auto* device = static_cast<DeviceRecord*>(transfer->user_data);
    const int index = transfer_index(device, transfer);
    if (index < 0) return;
    if (!running(device)) {
        store(device->in_flight[index], uint8_t{0});  // last touch: a stop may reclaim it now
        return;
    }
    bool handed_on = false;
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        // A short buffer would hand on stale words from an earlier fill as samples.
        if (transfer->actual_length < static_cast<int>(device->buffer_size)) {
            count(device->stats.short_completions);
        } else {
            count(device->stats.buffers_completed);
            offer_to_ring(device, transfer);
            handed_on = true;
        }
    } else if (transfer->status != LIBUSB_TRANSFER_CANCELLED) {
        count(device->stats.failed_completions);
    }
    if (handed_on) {
        device->failing_since_ns = 0;
    } else if (transfer->status != LIBUSB_TRANSFER_CANCELLED) {
        const int64_t now = steady_ns() | 1;  // never 0, which means "not failing"
        if (device->failing_since_ns == 0) {
            device->failing_since_ns = now;
        } else if (now - device->failing_since_ns >= kFailingStreamNs) {
            store(device->in_flight[index], uint8_t{0});
            end_by_itself(device);
            return;
        }
    }
    if (submit(device, index) != 0) {
        count(device->stats.resubmit_failures);
        end_by_itself(device);
    }
}

void* usb_event_loop(void* argument) {
    auto* device = static_cast<DeviceRecord*>(argument);
    kelvra::os_raise_thread_priority();
    while (running(device)) {
        timeval timeout{0, kEventTimeoutUs};
        const int result =
            libusb_handle_events_timeout_completed(device->usb_context, &timeout, nullptr);
        if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) {
            end_by_itself(device);
            break;
        }
    }
    return nullptr;
}

// Waits until a slot is filled or streaming ends; false when it ended.
bool wait_for_buffer(DeviceRecord* device, uint32_t released) {
    if (load(device->slots_filled) != released) return true;
    pthread_mutex_lock(&device->ring_mutex);
    store(device->consumer_waiting, 1, std::memory_order_seq_cst);
    while (load(device->slots_filled, std::memory_order_seq_cst) == released && running(device)) {
        pthread_cond_wait(&device->ring_cond, &device->ring_mutex);
    }
    store(device->consumer_waiting, 0, std::memory_order_seq_cst);
    pthread_mutex_unlock(&device->ring_mutex);
    return running(device);
}

void* conversion_loop(void* argument) {
    auto* device = static_cast<DeviceRecord*>(argument);
    kelvra::os_raise_thread_priority();
    // The start set it so that a completion before this thread looks is taken; from here on it
    // means only "waiting" again.
    store(device->consumer_waiting, 0, std::memory_order_seq_cst);
    const int32_t word_count = static_cast<int32_t>(device->buffer_size / 2);
    uint32_t released = device->slots_released;
    while (running(device)) {
        if (!wait_for_buffer(device, released)) break;
        const uint32_t slot = device->read_index;
        const int32_t type = load(device->sample_type, std::memory_order_relaxed);
        void* output = device->output_buffer;
        if (device->output_provider != nullptr && type != KELVRA_SAMPLE_UINT16_REAL) {
            output = device->output_provider(device->output_provider_ctx);
        }
        if (output == nullptr) {
            count_shared(device->stats.buffers_dropped);
        } else {
            void* samples = nullptr;
            const int32_t sample_count =
                convert_buffer(type, device->ring[slot], word_count, output,
                               device->float_converter, device->int16_converter, &samples);
            kelvra_transfer block{device, load(device->ctx, std::memory_order_relaxed), samples,
                                  sample_count, type};
            if (device->callback(&block) != 0) store(device->stop_requested, 1);
            count(device->stats.buffers_delivered);
        }
        ++released;
        store(device->read_index, (slot + 1) % KELVRA_RING_SLOTS);
        store(device->slots_released, released);
    }
    // A stop under way (its flag is raised before it joins) needs no word.
    if (load(device->ended_by_itself) != 0 && load(device->stop_requested) == 0 &&
        device->stream_end_callback != nullptr) {
        device->stream_end_callback(device, device->stream_end_ctx);
    }
    return nullptr;
}

void drain_in_flight(DeviceRecord* device) {
    const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
    while (any_in_flight(device) && std::chrono::steady_clock::now() < deadline) {
        cancel_in_flight(device);
        timeval step{0, kDrainStepUs};
        libusb_handle_events_timeout_completed(device->usb_context, &step, nullptr);
    }
}

bool leftovers(DeviceRecord* device) {
    return load(device->streaming) != 0 || load(device->stop_requested) != 0 ||
           device->event_thread_started != 0 || device->conversion_thread_started != 0 ||
           any_in_flight(device);
}

}  // namespace

bool kelvra::on_conversion_thread(DeviceRecord* device) {
    return device->conversion_thread_started != 0 &&
           pthread_equal(pthread_self(), device->conversion_thread) != 0;
}

void kelvra::tear_down_stream(DeviceRecord* device) {
    if (!leftovers(device)) return;
    store(device->stop_requested, 1, std::memory_order_seq_cst);
    cancel_in_flight(device);
    if (device->event_thread_started != 0) libusb_interrupt_event_handler(device->usb_context);
    wake_consumer(device);
    if (device->event_thread_started != 0) {
        pthread_join(device->event_thread, nullptr);
        device->event_thread_started = 0;
    }
    if (device->conversion_thread_started != 0) {
        pthread_join(device->conversion_thread, nullptr);
        device->conversion_thread_started = 0;
    }
    // Only this thread (or a request's synchronous wait) handles events now; a transfer resubmitted
    // while the flag was being raised is cancelled here too.
    drain_in_flight(device);
    store(device->stopped_in_callback, 0);
    store(device->stop_requested, 0);
    store(device->streaming, 0);
}

int kelvra_start_rx(kelvra_device* handle, kelvra_sample_block_cb callback, void* ctx) {
    kelvra::DeviceRecord* device = kelvra::record(handle);
    if (device == nullptr) return KELVRA_ERROR_LIBUSB;
    if (kelvra::on_conversion_thread(device)) {
        return load(device->stopped_in_callback) != 0 ? KELVRA_ERROR_THREAD : KELVRA_ERROR_BUSY;
    }
    if (send_receiver_mode(device, 1) != KELVRA_SUCCESS) return KELVRA_ERROR_LIBUSB;
    store(device->ctx, ctx, std::memory_order_relaxed);
    // A stop from a callback leaves stop_requested raised, but the stream is the caller's to end.
    if (load(device->stopped_in_callback) == 0 &&
        (load(device->streaming) != 0 || load(device->stop_requested) != 0)) {
        return KELVRA_ERROR_BUSY;
    }
    if (callback == nullptr) return KELVRA_ERROR_INVALID_PARAM;
    // Streaming that ended by itself left threads to join and maybe transfers in flight.
    tear_down_stream(device);
    if (any_in_flight(device)) return KELVRA_ERROR_LIBUSB;  // never resubmit one still out

    device->callback = callback;
    store(device->ended_by_itself, 0);
    device->failing_since_ns = 0;
    // The ring is reset before the first submission: a request on another thread may run a
    // completion handler before the USB event thread exists.
    store(device->slots_filled, 0u);
    store(device->slots_released, 0u);
    store(device->write_index, 0u);
    store(device->read_index, 0u);
    store(device->consumer_waiting, 1);
    store(device->streaming, 1, std::memory_order_seq_cst);

    for (uint32_t i = 0; i < device->transfer_count; ++i) {
        libusb_transfer* transfer = device->transfers[i];
        transfer->endpoint = KELVRA_BULK_ENDPOINT;
        transfer->callback = transfer_complete;
        transfer->length = static_cast<int>(device->buffer_size);
        if (submit(device, static_cast<int>(i)) != 0) {
            tear_down_stream(device);  // the ones already out come back before this returns
            return KELVRA_ERROR_LIBUSB;
        }
    }

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        tear_down_stream(device);
        return KELVRA_ERROR_THREAD;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    int result = KELVRA_SUCCESS;
    if (pthread_create(&device->conversion_thread, &attributes, conversion_loop, device) != 0) {
        result = KELVRA_ERROR_THREAD;
    } else {
        device->conversion_thread_started = 1;
        if (pthread_create(&device->event_thread, &attributes, usb_event_loop, device) != 0) {
            result = KELVRA_ERROR_THREAD;
        } else {
            device->event_thread_started = 1;
        }
    }
    pthread_attr_destroy(&attributes);
    if (result != KELVRA_SUCCESS) tear_down_stream(device);
    return result;
}

int kelvra_stop_rx(kelvra_device* handle) {
    kelvra::DeviceRecord* device = kelvra::record(handle);
    if (device == nullptr) return KELVRA_ERROR_LIBUSB;
    if (kelvra::on_conversion_thread(device)) {
        // This thread cannot join itself: end delivery and let the transfers go; the next start,
        // stop or close joins and drains.
        store(device->stopped_in_callback, 1);
        store(device->stop_requested, 1, std::memory_order_seq_cst);
        cancel_in_flight(device);
    } else {
        tear_down_stream(device);
    }
    return send_receiver_mode(device, 0);
}
