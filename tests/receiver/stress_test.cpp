// SPDX-License-Identifier: MIT
// Many start/stop cycles and rate changes with requests from another thread in between: no
// deadlock, no leak, nothing left running. Run under TSan and ASan too.
#include <atomic>
#include <thread>

#include "receiver_test_support.h"

namespace {

using rx_test::EmulatedTest;

#ifndef KELVRA_RX_STRESS_CYCLES
// Can be overridden at build time; the tests wait for a delivery at cycles 0, 100, 200 and so on,
// so 1000 cycles give ten such waits.
#define KELVRA_RX_STRESS_CYCLES 1000
#endif
constexpr int kCycles = KELVRA_RX_STRESS_CYCLES;
#ifndef KELVRA_RX_STRESS_PACED
#define KELVRA_RX_STRESS_PACED 0
#endif

// At namespace scope because both tests pass a null context to count_block. Relaxed order is
// enough, as only the count itself is read.
std::atomic<long> delivered{0};

int count_block(kelvra_transfer*) {
    delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

class StressTest : public EmulatedTest {
  protected:
    void SetUp() override {
        EmulatedTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_testbed());
        testbed->set_paced(KELVRA_RX_STRESS_PACED != 0);
        // The descriptor baseline is taken before the open and the allocation baseline after it,
        // so finish() can check the first once the device is closed and the second while it is
        // still open.
        descriptors = settled_descriptors();
        ASSERT_NO_FATAL_FAILURE(open_receiver());
        allocations = kelvra_seam::live_allocations();
        ASSERT_EQ(kelvra_set_sample_type(device, KELVRA_SAMPLE_UINT16_REAL), KELVRA_SUCCESS);
        delivered = 0;
    }
    // Requests and counter reads beside the stream, as a host's control thread makes them.
    void start_requests() {
        requests = std::thread([this] {
            for (uint32_t i = 0; !done.load(); ++i) {
                EXPECT_EQ(kelvra_set_freq(device, 100000000 + i), KELVRA_SUCCESS);
                // The remainder keeps the gain within 0 to 14: round 14 sends 14, round 15 starts
                // again at 0.
                EXPECT_EQ(kelvra_set_lna_gain(device, static_cast<uint8_t>(i % 15)),
                          KELVRA_SUCCESS);
                kelvra_stats stats{};
                EXPECT_EQ(kelvra_get_stats(device, &stats), KELVRA_SUCCESS);
                ++request_rounds;
            }
        });
    }
    // Call with the stream already stopped. The request thread is joined first, so no request can
    // use the device while it is checked, closed and set to null.
    void finish() {
        done = true;
        requests.join();
        EXPECT_GT(request_rounds.load(), 0);
        EXPECT_EQ(device->streaming, 0);
        EXPECT_EQ(kelvra::record(device)->event_thread_started, 0);
        EXPECT_EQ(kelvra::record(device)->conversion_thread_started, 0);
        for (int i = 0; i < KELVRA_TRANSFER_COUNT; ++i)
            EXPECT_EQ(kelvra::record(device)->in_flight[i], 0);
        EXPECT_EQ(kelvra_seam::live_allocations(), allocations);
        EXPECT_GT(delivered.load(), 0);
        EXPECT_EQ(kelvra_close(device), KELVRA_SUCCESS);
        device = nullptr;
        EXPECT_EQ(kelvra_seam::live_allocations(), 0);
        EXPECT_TRUE(rx_test::descriptors_back_to(descriptors));
    }

    int descriptors = 0;
    long allocations = 0;
    std::thread requests;
    std::atomic<bool> done{false};
    std::atomic<int> request_rounds{0};
};

TEST_F(StressTest, ThousandStartStopCycles) {
    start_requests();
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_EQ(kelvra_start_rx(device, count_block, nullptr), KELVRA_SUCCESS) << "cycle " << i;
        // Waiting only now and then proves that data still flows, while the other cycles stop at
        // once, possibly before a first block.
        if (i % 100 == 0) {
            const long before = delivered.load();
            ASSERT_TRUE(rx_test::wait_until([&] { return delivered.load() > before; }));
        }
        ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS) << "cycle " << i;
    }
    finish();
}

TEST_F(StressTest, ThousandRateChangesWhileStreaming) {
    // Streaming starts before the loop because each pass begins with a stop and ends with a start.
    ASSERT_EQ(kelvra_start_rx(device, count_block, nullptr), KELVRA_SUCCESS);
    start_requests();
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS) << "cycle " << i;
        ASSERT_EQ(kelvra_set_samplerate(device, static_cast<uint32_t>(i % 2)), KELVRA_SUCCESS);
        ASSERT_EQ(kelvra_start_rx(device, count_block, nullptr), KELVRA_SUCCESS) << "cycle " << i;
        if (i % 100 == 0) {
            const long before = delivered.load();
            ASSERT_TRUE(rx_test::wait_until([&] { return delivered.load() > before; }));
        }
    }
    // The last pass sets index (kCycles - 1) % 2: 1000 cycles end on index 1 and 5000000 words, an
    // odd number on index 0 and 20000000.
    EXPECT_EQ(testbed->word_rate(), kCycles % 2 == 0 ? 5000000u : 20000000u);
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    finish();
}

}  // namespace
