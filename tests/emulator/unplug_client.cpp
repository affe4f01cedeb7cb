// SPDX-License-Identifier: MIT
// A libusb program that knows nothing of the emulator, run in a process of its own: it streams
// bulk transfers from the receiver with a hotplug listener registered, and reports on stdout, one
// line each, what an unplug did to it: "streaming", "transfer: no-device" (an in-flight transfer
// ended with LIBUSB_TRANSFER_NO_DEVICE), "submit: no-device" (a new transfer was refused with
// LIBUSB_ERROR_NO_DEVICE), "control: no-device", "hotplug: left"; with --replug N it waits for the
// receiver to come back N times, opens it again and streams ("reopened"). Exit 0 when all of that
// happened, 1 with a "fail: ..." line when a step did not come within --timeout seconds.
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kVendor = 0x1d50;
constexpr uint16_t kProduct = 0x60a1;
constexpr int kTransfers = 4;
constexpr int kTransferBytes = 65536;

struct Client {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    std::vector<libusb_transfer*> transfers;
    std::vector<std::vector<unsigned char>> buffers;
    int in_flight = 0;
    long completed = 0;
    bool transfer_no_device = false;
    bool submit_no_device = false;
    int left = 0;
    int arrived = 0;
};

void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void LIBUSB_CALL on_transfer(libusb_transfer* transfer) {
    auto* c = static_cast<Client*>(transfer->user_data);
    --c->in_flight;
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
        if (!c->transfer_no_device) say("transfer: no-device");
        c->transfer_no_device = true;
        return;
    }
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED && transfer->actual_length > 0) {
        if (++c->completed == 1) say("streaming");
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) return;
    const int r = libusb_submit_transfer(transfer);
    if (r == 0) {
        ++c->in_flight;
    } else if (r == LIBUSB_ERROR_NO_DEVICE) {
        if (!c->submit_no_device) say("submit: no-device");
        c->submit_no_device = true;
    }
}

int LIBUSB_CALL on_hotplug(libusb_context* /*ctx*/, libusb_device* /*dev*/,
                           libusb_hotplug_event event, void* user) {
    auto* c = static_cast<Client*>(user);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
        ++c->left;
        say("hotplug: left");
    } else {
        ++c->arrived;
        say("hotplug: arrived");
    }
    return 0;
}

// Handles events until `done` holds or the deadline passes.
template <typename Done>
bool wait_for(Client& c, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(c.ctx, &tv, nullptr);
    }
    return true;
}

bool open_and_stream(Client& c) {
    c.handle = libusb_open_device_with_vid_pid(c.ctx, kVendor, kProduct);
    if (c.handle == nullptr) return false;
    if (libusb_set_configuration(c.handle, 1) != 0 || libusb_claim_interface(c.handle, 0) != 0) {
        return false;
    }
    // Receive mode on: request 1, wValue 1.
    if (libusb_control_transfer(c.handle, 0x40, 1, 1, 0, nullptr, 0, 2000) != 0) return false;
    c.completed = 0;
    c.transfer_no_device = false;
    c.submit_no_device = false;
    for (int i = 0; i < kTransfers; ++i) {
        libusb_fill_bulk_transfer(c.transfers[i], c.handle, 0x81, c.buffers[i].data(),
                                  kTransferBytes, on_transfer, &c, 0);
        if (libusb_submit_transfer(c.transfers[i]) != 0) return false;
        ++c.in_flight;
    }
    return true;
}

// Waits for the unplug to show everywhere a program can see it, then lets go of the handle.
bool see_unplug(Client& c, std::chrono::steady_clock::time_point deadline, int left_before) {
    if (!wait_for(c, deadline, [&] { return c.transfer_no_device && c.in_flight == 0; })) {
        say("fail: the transfers did not end with no-device");
        return false;
    }
    libusb_fill_bulk_transfer(c.transfers[0], c.handle, 0x81, c.buffers[0].data(), kTransferBytes,
                              on_transfer, &c, 0);
    const int r = libusb_submit_transfer(c.transfers[0]);
    if (r == LIBUSB_ERROR_NO_DEVICE) {
        if (!c.submit_no_device) say("submit: no-device");
        c.submit_no_device = true;
    } else if (r == 0) {
        ++c.in_flight;
    }
    if (!c.submit_no_device) {
        say("fail: a new transfer was not refused with no-device");
        return false;
    }
    if (libusb_control_transfer(c.handle, 0x40, 1, 0, 0, nullptr, 0, 2000) !=
        LIBUSB_ERROR_NO_DEVICE) {
        say("fail: a control request after the unplug did not fail with no-device");
        return false;
    }
    say("control: no-device");
    if (!wait_for(c, deadline, [&] { return c.left > left_before; })) {
        say("fail: the hotplug listener did not hear of the removal");
        return false;
    }
    libusb_release_interface(c.handle, 0);
    libusb_close(c.handle);
    c.handle = nullptr;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int replugs = 0;
    double timeout_s = 60.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--replug") == 0) replugs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--timeout") == 0) timeout_s = std::atof(argv[i + 1]);
    }
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout_s));
    Client c;
    if (libusb_init(&c.ctx) != 0) {
        say("fail: libusb_init");
        return 1;
    }
    for (int i = 0; i < kTransfers; ++i) {
        c.transfers.push_back(libusb_alloc_transfer(0));
        c.buffers.emplace_back(kTransferBytes);
    }
    libusb_hotplug_callback_handle hotplug = 0;
    if (libusb_hotplug_register_callback(
            c.ctx,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_NO_FLAGS, kVendor, kProduct, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &c,
            &hotplug) != 0) {
        say("fail: no hotplug listener");
        return 1;
    }
    int status = 0;
    for (int round = 0; round <= replugs && status == 0; ++round) {
        if (round > 0) {
            const int arrived = c.arrived;
            if (!wait_for(c, std::chrono::steady_clock::now() + step,
                          [&] { return c.arrived > arrived; })) {
                say("fail: the receiver did not come back");
                status = 1;
                break;
            }
        }
        if (!open_and_stream(c)) {
            say("fail: cannot open the receiver and stream");
            status = 1;
            break;
        }
        if (!wait_for(c, std::chrono::steady_clock::now() + step,
                      [&] { return c.completed > 0; })) {
            say("fail: no data");
            status = 1;
            break;
        }
        if (round > 0) say("reopened");
        if (!see_unplug(c, std::chrono::steady_clock::now() + step, c.left)) status = 1;
    }
    libusb_hotplug_deregister_callback(c.ctx, hotplug);
    if (c.handle != nullptr) {
        libusb_release_interface(c.handle, 0);
        libusb_close(c.handle);
    }
    // Transfers still in flight after a failure are left to the process's end.
    if (status == 0) {
        for (libusb_transfer* t : c.transfers)
            libusb_free_transfer(t);
    }
    libusb_exit(c.ctx);
    return status;
}
