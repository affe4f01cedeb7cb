// SPDX-License-Identifier: MIT
#include "usb_client.h"

#include <cstdio>
#include <cstring>

namespace emu_test {

// Finds and claims the receiver, sends it vendor requests and keeps a bulk stream running.
// stream_start queues the transfers and starts an event thread; libusb then calls on_complete for
// a finished transfer, which counts and checks its data and submits it again. in_flight ties the
// threads together: the event loop runs while it is above zero and stream_stop waits for zero, so
// a transfer that is not resubmitted must lower it exactly once. Set pace_rate, t0 and
// check_counting before stream_start, because on_complete reads them without a lock.
libusb_device_handle* open_receiver(libusb_context* ctx) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return nullptr;
    libusb_device_handle* found = nullptr;
    for (ssize_t i = 0; i < n && found == nullptr; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor != 0x1d50 || desc.idProduct != 0x60a1) continue;
        libusb_device_handle* h = nullptr;
        if (libusb_open(list[i], &h) != 0) continue;
        if (libusb_set_configuration(h, 1) == 0 && libusb_claim_interface(h, 0) == 0) {
            found = h;
        } else {
            libusb_close(h);
        }
    }
    // The 1 drops the list's device references; the opened handle keeps its own.
    libusb_free_device_list(list, 1);
    return found;
}

std::string node_path(libusb_device_handle* handle) {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                  libusb_get_bus_number(libusb_get_device(handle)),
                  libusb_get_device_address(libusb_get_device(handle)));
    return node;
}

int set_receive_mode(libusb_device_handle* handle, bool on) {
    return libusb_control_transfer(handle, 0x40, 1, on ? 1 : 0, 0, nullptr, 0, 2000);
}

int set_rate_index(libusb_device_handle* handle, uint16_t rate_index) {
    uint8_t reply = 0;
    // Success returns 1, the length of the reply, not 0 as in set_receive_mode.
    return libusb_control_transfer(handle, 0xC0, 12, 0, rate_index, &reply, 1, 2000);
}

namespace {

void LIBUSB_CALL on_complete(libusb_transfer* t) {
    auto& s = *static_cast<Stream*>(t->user_data);
    const auto now = std::chrono::steady_clock::now();
    s.last_status.store(t->status);
    if (t->status >= 0 && t->status < 8) s.status_counts[t->status].fetch_add(1);
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        s.completed.fetch_add(1);
        if (t->actual_length < t->length) s.short_completions.fetch_add(1);
        // fetch_add returns the old count, so adding the length again gives the total including
        // this transfer.
        const uint64_t total = s.bytes.fetch_add(static_cast<uint64_t>(t->actual_length)) +
                               static_cast<uint64_t>(t->actual_length);
        if (s.pace_rate > 0.0) {
            const double elapsed = std::chrono::duration<double>(now - s.t0).count();
            // Two bytes make a word: a full transfer is 131072 words, which at a pace_rate of
            // 1000000 may not arrive before 0.131072 s after t0.
            if (static_cast<double>(total / 2) > s.pace_rate * elapsed)
                s.pace_violations.fetch_add(1);
        }
        if (s.check_counting && !s.track.follow(reinterpret_cast<const uint16_t*>(t->buffer),
                                                static_cast<size_t>(t->actual_length / 2))) {
            s.pattern_errors.fetch_add(1);
        }
    }
    if (s.stopping.load() || t->status == LIBUSB_TRANSFER_NO_DEVICE ||
        t->status == LIBUSB_TRANSFER_CANCELLED) {
        s.in_flight.fetch_sub(1);
        return;
    }
    const int r = libusb_submit_transfer(t);
    if (r != 0) {
        if (r == LIBUSB_ERROR_NO_DEVICE) s.resubmit_no_device.fetch_add(1);
        // A refused resubmission brings no further callback, so the transfer is retired here.
        s.in_flight.fetch_sub(1);
    }
}

}  // namespace

bool stream_start(Stream& s, libusb_context* ctx, libusb_device_handle* handle) {
    s.ctx = ctx;
    s.handle = handle;
    s.buffers.assign(kTransferCount, std::vector<uint8_t>(kTransferBytes));
    for (int i = 0; i < kTransferCount; ++i) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, handle, kBulkEp, s.buffers[i].data(), kTransferBytes,
                                  on_complete, &s, 0);
        s.transfers.push_back(t);
    }
    for (libusb_transfer* t : s.transfers) {
        // Counted before submission, so that a completion finds its transfer included; a refusal
        // takes it back.
        s.in_flight.fetch_add(1);
        const int r = libusb_submit_transfer(t);
        if (r != 0) {
            s.in_flight.fetch_sub(1);
            s.submit_error = r;
            // Earlier transfers are still queued, so the event thread starts and stream_stop is
            // needed even when the result is false.
            break;
        }
    }
    s.events = std::thread([&s] {
        while (s.in_flight.load() > 0) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(s.ctx, &tv, nullptr);
        }
    });
    return s.submit_error == 0;
}

bool stream_stop(Stream& s) {
    // Set before cancelling, or a transfer completing meanwhile would go back into the queue.
    s.stopping.store(true);
    for (libusb_transfer* t : s.transfers)
        libusb_cancel_transfer(t);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Cancellation is asynchronous: the event thread has to go on running to deliver the
    // callbacks.
    while (s.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool all_back = s.in_flight.load() == 0;
    if (!all_back) {
        // Leave the event loop anyway so that the test ends; the transfers are leaked on purpose.
        s.in_flight.store(0);
    }
    if (s.events.joinable()) s.events.join();
    if (all_back) {
        for (libusb_transfer* t : s.transfers)
            libusb_free_transfer(t);
    }
    s.transfers.clear();
    return all_back;
}

}  // namespace emu_test
