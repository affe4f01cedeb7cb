// Bulk streaming of the emulated receiver through plain libusb: 16 transfers of 262144 bytes on
// 0x81, the counting pattern without gap, repeat or reordering, paced at the receiver's rate or
// as fast as the client reaps.
#include "usb_client.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace std::chrono_literals;
using emu_test::Stream;

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tb = kelvra_emu::Testbed::create();
        ASSERT_NE(tb, nullptr);
        ASSERT_EQ(libusb_init(&ctx), 0);
        handle = emu_test::open_receiver(ctx);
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
    EXPECT_GT(static_cast<double>(words), 0.75 * c.words_per_second * elapsed);
    EXPECT_LE(static_cast<double>(words), c.words_per_second * elapsed);
    EXPECT_EQ(tb->words_sent() >= words, true);
    std::printf("paced %.0f words/s: %.1f MB/s over %.2f s\n", c.words_per_second,
                2.0 * static_cast<double>(words) / elapsed / 1e6, elapsed);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedStreamTest,
                         ::testing::Values(PacedCase{0, 20e6}, PacedCase{1, 5e6}),
                         [](const auto& info) {
                             return info.param.rate_index == 0 ? "fast" : "slow";
                         });

TEST_F(StreamTest, UnpacedDeliversAsFastAsReapedWithoutGaps) {
    tb->set_paced(false);
    Stream s;
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(emu_test::stream_start(s, ctx, handle));
    std::this_thread::sleep_for(1500ms);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t bytes = s.bytes.load();
    EXPECT_TRUE(emu_test::stream_stop(s));
    EXPECT_EQ(s.pattern_errors.load(), 0u);
    // Far beyond the paced 40 MB/s even under sanitizers.
    EXPECT_GT(static_cast<double>(bytes) / elapsed, 80e6);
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
