// SPDX-License-Identifier: MIT
// Bulk streaming of the emulated receiver through plain libusb: 16 transfers of 262144 bytes on
// 0x81, the wide counting pattern without gap, repeat or reordering of words or whole transfers,
// paced at the receiver's rate or as fast as the client reaps.
#include "usb_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "process_counts.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Stream;

// A TSan build copies every buffer through umockdev's socket and checks every access: there the
// emulator is slower than the receiver's real rate, so only the upper bounds are strict.
#if defined(__SANITIZE_THREAD__)
constexpr double kMinPacedShare = 0.2;
#else
constexpr double kMinPacedShare = 0.6;
#endif

class StreamTest : public emu_test::EmulatedUsb {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        kelvra_emu::Source source;
        source.kind = kelvra_emu::SourceKind::kWideCounting;
        tb->set_source(source);
        ASSERT_NO_FATAL_FAILURE(open());
    }
};

struct PacedCase {
    uint16_t rate_index;
    double words_per_second;
};

class PacedStreamTest : public StreamTest, public ::testing::WithParamInterface<PacedCase> {};

// The receiver sends at its real rate: never more words than rate x time since mode on, and not
// much fewer; the pattern runs on across all transfers.
TEST_P(PacedStreamTest, DeliversCountingPatternAtTheWordRate) {
    const PacedCase c = GetParam();
    ASSERT_EQ(emu_test::set_rate_index(handle, c.rate_index), 1);
    EXPECT_EQ(tb->word_rate(), static_cast<uint32_t>(c.words_per_second));
    Stream s;
    s.pace_rate = c.words_per_second;
    s.t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    const auto run = 2s;
    std::this_thread::sleep_for(run);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s.t0).count();
    const uint64_t words = s.bytes.load() / 2;
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_EQ(emu_test::set_receive_mode(handle, false), 0);

    EXPECT_EQ(s.pattern_errors.load(), 0u);
    EXPECT_EQ(s.pace_violations.load(), 0u);
    // Slow machines (sanitizers, 2 cores) still keep up with 40 MB/s but may trail a little.
    EXPECT_GT(static_cast<double>(words), kMinPacedShare * c.words_per_second * elapsed);
    EXPECT_LE(static_cast<double>(words), c.words_per_second * elapsed);
    EXPECT_GE(tb->words_sent(), words);
    std::printf("paced %.0f words/s: %.1f MB/s over %.2f s\n", c.words_per_second,
                2.0 * static_cast<double>(words) / elapsed / 1e6, elapsed);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedStreamTest,
                         ::testing::Values(PacedCase{0, 20e6}, PacedCase{1, 5e6}),
                         [](const auto& info) {
                             return info.param.rate_index == 0 ? "fast" : "slow";
                         });

TEST_F(StreamTest, UnpacedDeliversAsFastAsReapedWithoutGaps) {
    // At the slow rate a paced receiver sends 10 MB/s and never gets ahead of that schedule
    // (PacedStreamTest); an unpaced one does at its first completions, however slow the client.
    constexpr double kSlowWordsPerS = 5e6;
    constexpr uint64_t kBytes = 32u << 20;  // enough to show a gap in the pattern
    ASSERT_EQ(emu_test::set_rate_index(handle, 1), 1);
    tb->set_paced(false);
    Stream s;
    s.pace_rate = kSlowWordsPerS;
    s.t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    const auto deadline = s.t0 + 60s;
    while (s.bytes.load() < kBytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s.t0).count();
    const uint64_t bytes = s.bytes.load();
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_GE(bytes, kBytes);
    EXPECT_EQ(s.pattern_errors.load(), 0u);
    EXPECT_GT(s.pace_violations.load(), 0u) << "the stream kept to the paced schedule";
    std::printf("unpaced: %.0f MB/s\n", static_cast<double>(bytes) / elapsed / 1e6);
}

// Bulk URBs submitted while receive mode is off stay pending: nothing completes until mode on,
// and then the pattern starts where the receiver left off.
TEST_F(StreamTest, TransfersWaitForReceiveMode) {
    tb->set_paced(false);
    Stream s;
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.completed.load(), 0u);
    EXPECT_EQ(tb->bulk_completions(), 0u);
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (s.completed.load() < 64 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(emu_test::set_receive_mode(handle, false), 0);
    std::this_thread::sleep_for(50ms);
    const uint64_t after_off = s.completed.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.completed.load(), after_off);  // mode off holds them again
    EXPECT_GE(after_off, 64u);
    // Cancelling pending URBs returns every transfer.
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_EQ(s.pattern_errors.load(), 0u);
    EXPECT_EQ(s.status_counts[LIBUSB_TRANSFER_CANCELLED].load(), 16u);
}

}  // namespace

namespace {

// The kernel drops the URBs of a closed file. URBs left pending by a client that closed the node
// must never be completed into its (possibly freed) buffers when the next client streams. The
// first client speaks usbdevfs itself, so that nothing of it outlives the close.
TEST_F(StreamTest, UrbsOfAClosedClientAreNeverCompleted) {
    const std::string node = emu_test::node_path(handle);
    const int fd = ::open(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << node;
    std::vector<uint8_t> stale(emu_test::kTransferBytes, 0xEE);
    usbdevfs_urb urbs[4] = {};
    for (usbdevfs_urb& u : urbs) {
        u.type = USBDEVFS_URB_TYPE_BULK;
        u.endpoint = emu_test::kBulkEp;
        u.buffer = stale.data();
        u.buffer_length = emu_test::kTransferBytes;
        ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &u), 0);  // receive mode is off: they wait
    }
    ::close(fd);

    libusb_close(handle);
    handle = emu_test::open_receiver(ctx);
    ASSERT_NE(handle, nullptr);
    tb->set_paced(false);
    Stream s;
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (s.completed.load() < 40 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_EQ(s.pattern_errors.load(), 0u);
    EXPECT_EQ(s.track.first, 0u);  // began at word 0
    EXPECT_EQ(tb->bulk_completions(), s.completed.load());
    EXPECT_EQ(std::count(stale.begin(), stale.end(), 0xEE), static_cast<long>(stale.size()));
}

struct BulkFaultCase {
    const char* name;
    kelvra_emu::BulkFault fault;
    libusb_transfer_status status;
};

class BulkFaultTest : public StreamTest, public ::testing::WithParamInterface<BulkFaultCase> {};

// The n-th completion carries the fault; the stream goes on, and the pattern has no gap because a
// failed completion carries no words and a short one carries the next ones.
TEST_P(BulkFaultTest, NthCompletionCarriesTheFault) {
    const BulkFaultCase& c = GetParam();
    tb->set_paced(false);
    tb->inject_bulk_fault(c.fault, kelvra_emu::When::kNth, 5);
    Stream s;
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.completed.load() < 40 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_GE(s.completed.load(), 40u);
    EXPECT_EQ(s.pattern_errors.load(), 0u);
    if (c.status == LIBUSB_TRANSFER_COMPLETED) {
        EXPECT_EQ(s.short_completions.load(), 1u);
    } else {
        EXPECT_EQ(s.status_counts[c.status].load(), 1u);
        EXPECT_EQ(s.short_completions.load(), 0u);
    }
    EXPECT_EQ(tb->words_sent(), s.bytes.load() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BulkFaultTest,
    ::testing::Values(
        BulkFaultCase{"error_status", kelvra_emu::BulkFault::kErrorStatus, LIBUSB_TRANSFER_ERROR},
        BulkFaultCase{"stall", kelvra_emu::BulkFault::kStall, LIBUSB_TRANSFER_STALL},
        BulkFaultCase{"overflow", kelvra_emu::BulkFault::kOverflow, LIBUSB_TRANSFER_OVERFLOW},
        BulkFaultCase{"short_length", kelvra_emu::BulkFault::kShortLength,
                      LIBUSB_TRANSFER_COMPLETED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, AlwaysFailingCompletionsDeliverNothing) {
    tb->set_paced(false);
    tb->inject_bulk_fault(kelvra_emu::BulkFault::kErrorStatus, kelvra_emu::When::kAlways);
    Stream s;
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.status_counts[LIBUSB_TRANSFER_ERROR].load() < 50 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    tb->clear_faults();
    while (s.completed.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_GE(s.status_counts[LIBUSB_TRANSFER_ERROR].load(), 50u);
    EXPECT_GE(s.completed.load(), 5u);
    EXPECT_EQ(s.pattern_errors.load(), 0u);
    EXPECT_EQ(s.track.first, 0u);  // starts at word 0
}

// A receiver that stops answering cancellations: the cancels succeed but no transfer comes back,
// not even with receive mode on, until the hold is released one way or the other; then each one
// ends as cancelled and without words, and streaming goes on from where it was.
class HeldDiscardTest : public StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldDiscardTest, CancelledTransfersStayOutUntilReleased) {
    const bool by_clear_faults = GetParam();
    tb->set_paced(false);
    Stream s;
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));  // receive mode off: they wait
    tb->hold_discards(true);
    s.stopping.store(true);
    for (libusb_transfer* t : s.transfers)
        EXPECT_EQ(libusb_cancel_transfer(t), 0);
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.in_flight.load(), emu_test::kTransferCount);
    EXPECT_EQ(tb->discards_held(), emu_test::kTransferCount);
    EXPECT_EQ(tb->bulk_completions(), 0u);

    if (by_clear_faults) {
        tb->clear_faults();
    } else {
        tb->hold_discards(false);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (s.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(tb->discards_held(), 0);
    EXPECT_EQ(s.status_counts[LIBUSB_TRANSFER_CANCELLED].load(),
              static_cast<uint64_t>(emu_test::kTransferCount));
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_EQ(s.bytes.load(), 0u);

    Stream again;
    ASSERT_TRUE(emu_test::stream_start(again, ctx, handle));
    while (again.completed.load() < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(emu_test::stream_stop(again));
    EXPECT_GE(again.completed.load(), 20u);
    EXPECT_EQ(again.pattern_errors.load(), 0u);
    EXPECT_EQ(again.track.first, 0u);  // from word 0
}

INSTANTIATE_TEST_SUITE_P(Release, HeldDiscardTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "clear_faults" : "hold_off");
                         });

// Unplug while streaming: every transfer in flight ends with no-device, later requests fail,
// a new search finds nothing; after replug a fresh libusb_init finds the receiver and it streams.
TEST_F(StreamTest, UnplugEndsTransfersAndReplugBringsTheReceiverBack) {
    Stream s;
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(s.completed.load(), 0u);
    tb->unplug();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (s.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(s.in_flight.load(), 0);
    // A transfer that completed just before the unplug fails at its resubmission instead.
    EXPECT_EQ(s.status_counts[LIBUSB_TRANSFER_NO_DEVICE].load() + s.resubmit_no_device.load(), 16u);
    EXPECT_GE(s.status_counts[LIBUSB_TRANSFER_NO_DEVICE].load(), 14u);
    EXPECT_EQ(emu_test::set_receive_mode(handle, false), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_submit_transfer(s.transfers[0]), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_EQ(s.pattern_errors.load(), 0u);
    libusb_close(handle);
    handle = nullptr;
    libusb_exit(ctx);

    ASSERT_EQ(libusb_init(&ctx), 0);
    EXPECT_EQ(emu_test::open_receiver(ctx), nullptr);
    libusb_exit(ctx);

    tb->replug();
    ASSERT_EQ(libusb_init(&ctx), 0);
    handle = emu_test::open_receiver(ctx);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(tb->receive_mode());  // a fresh receiver
    Stream again;
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    EXPECT_TRUE(tb->receive_mode());
    ASSERT_TRUE(emu_test::stream_start(again, ctx, handle));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (again.completed.load() < 5 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(emu_test::stream_stop(again));
    EXPECT_GE(again.completed.load(), 5u);
    EXPECT_EQ(again.pattern_errors.load(), 0u);
}

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event event,
                           void* user) {
    auto* events = static_cast<std::atomic<int>*>(user);
    events[event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? 0 : 1].fetch_add(1);
    return 0;
}

TEST_F(StreamTest, HotplugSeesUnplugAndReplug) {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) GTEST_SKIP() << "libusb without hotplug";
    std::atomic<int> events[2] = {0, 0};  // arrived, left
    libusb_hotplug_callback_handle cb = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_NO_FLAGS, 0x1d50, 0x60a1, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug,
                  events, &cb),
              0);
    auto wait_for = [&](int which, int count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (events[which].load() < count && std::chrono::steady_clock::now() < deadline) {
            timeval tv{0, 20000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        return events[which].load();
    };
    tb->unplug();
    EXPECT_EQ(wait_for(1, 1), 1);
    tb->replug();
    EXPECT_EQ(wait_for(0, 1), 1);
    libusb_hotplug_deregister_callback(ctx, cb);
}

using kelvra_test_support::open_descriptors;

// Unplugging a receiver that a client holds open, then closing it and plugging it back, leaves
// no descriptor behind: the old node's FIFO and ioctl socket go with it. One client keeps its
// handle across a replug, which delays that node's release to the next cycle. umockdev closes
// its end of a client's socket on its own thread, so the count is waited for.
TEST_F(StreamTest, UnplugCyclesLeaveNoDescriptorsBehind) {
    constexpr int kCycles = 50;
    auto one_cycle = [&](bool close_before_replug) {
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
        tb->unplug();
        EXPECT_EQ(emu_test::set_receive_mode(handle, false), LIBUSB_ERROR_NO_DEVICE);
        if (close_before_replug) libusb_close(handle);
        tb->replug();
        if (!close_before_replug) libusb_close(handle);
        libusb_exit(ctx);
        ASSERT_EQ(libusb_init(&ctx), 0);
        handle = emu_test::open_receiver(ctx);
    };
    ASSERT_NO_FATAL_FAILURE(one_cycle(true));  // what the testbed opens lazily is open now
    const int before = open_descriptors();
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(one_cycle(i != kCycles / 2)) << "cycle " << i;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (open_descriptors() != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(open_descriptors(), before) << "after " << kCycles << " cycles";
    EXPECT_EQ(tb->open_count(0), kCycles + 2);

    Stream s;
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    while (s.completed.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_GE(s.completed.load(), 5u);
    EXPECT_EQ(s.pattern_errors.load(), 0u);
}

}  // namespace
