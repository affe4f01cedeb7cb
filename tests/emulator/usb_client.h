// SPDX-License-Identifier: MIT
// A plain libusb client of the emulated receiver, as the tests drive it: opening, and a stream of
// asynchronous bulk transfers that checks the wide counting pattern on the event thread.
#pragma once

#include "kelvra_emulator.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace emu_test {

inline constexpr int kTransferCount = 16;
inline constexpr int kTransferBytes = 262144;
inline constexpr uint8_t kBulkEp = 0x81;

// Opens the first 1d50:60a1 that accepts configuration 1 and a claim of interface 0.
libusb_device_handle* open_receiver(libusb_context* ctx);

// A testbed, a libusb context on it and, once open() has run, the receiver's handle; the handle
// and the context go before the testbed, which they still talk to.
class EmulatedUsb : public ::testing::Test {
  protected:
    void start(const kelvra_emu::TestbedConfig& config = {}) {
        tb = kelvra_emu::Testbed::create(config);
        ASSERT_NE(tb, nullptr);
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void open() {
        handle = open_receiver(ctx);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        if (handle != nullptr) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        if (ctx != nullptr) libusb_exit(ctx);
        tb.reset();
    }
    std::unique_ptr<kelvra_emu::Testbed> tb;
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
};

// The usbdevfs node of an open device ("/dev/bus/usb/BBB/DDD"), for tests that speak usbdevfs
// themselves.
std::string node_path(libusb_device_handle* handle);

// Sends request 1 (receiver mode) with wValue `on`; returns libusb's result.
int set_receive_mode(libusb_device_handle* handle, bool on);
// Sends request 12 with wIndex `rate_index`; returns libusb's result.
int set_rate_index(libusb_device_handle* handle, uint16_t rate_index);

// 16 transfers of 262144 bytes on 0x81, resubmitted until stop(), with an event thread.
struct Stream {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    std::vector<libusb_transfer*> transfers;
    std::vector<std::vector<uint8_t>> buffers;
    std::thread events;
    std::atomic<bool> stopping{false};
    std::atomic<int> in_flight{0};
    bool check_counting = true;
    // Written by the event thread only; read after stop().
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> pattern_errors{0};
    std::atomic<uint64_t> short_completions{0};   // completed with less than was asked
    std::atomic<uint64_t> resubmit_no_device{0};  // resubmissions refused with no-device
    std::atomic<uint64_t> pace_violations{0};
    std::atomic<int> last_status{LIBUSB_TRANSFER_COMPLETED};
    std::atomic<uint64_t> status_counts[8] = {};
    kelvra_emu::CountingTrack track;  // the event thread's, read after stop()
    // Pacing check: words received never exceed rate x elapsed since `t0`.
    double pace_rate = 0.0;
    std::chrono::steady_clock::time_point t0{};
    int submit_error = 0;
};

// Allocates and submits the transfers and starts the event thread; false if a submission failed.
bool stream_start(Stream& s, libusb_context* ctx, libusb_device_handle* handle);
// Stops resubmitting, cancels, waits (bounded) for every transfer to come back, joins, frees.
// Returns false when a transfer did not come back in time.
bool stream_stop(Stream& s);

}  // namespace emu_test
