// SPDX-License-Identifier: MIT
// The streaming engine against a receiver that stops answering cancellations: the cancels are
// accepted but the transfers never come back until the emulator lets them go. Stopping, starting
// and closing must end in bounded time, never resubmit or free a transfer still in flight, and
// recover once the receiver answers again.
#include <atomic>

#include "receiver_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// libusb frees the URB array of a transfer only when it reaps it. A transfer still in flight at
// libusb_close is dropped unreaped, so libusb itself leaks that array (56 bytes per transfer);
// the library's own memory is counted through the seam instead. The other test
// programs keep the full leak check on libusb allocations.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libusb-1.0.so\n";
}
#endif

namespace {

using namespace std::chrono_literals;
using rx_test::EmulatedTest;
using rx_test::wait_until;

struct Counter {
    std::atomic<int> blocks{0};
};

int count_block(kelvra_transfer* transfer) {
    static_cast<Counter*>(transfer->ctx)->blocks.fetch_add(1);
    return 0;
}

int library_in_flight(kelvra_device* device) {
    int n = 0;
    for (int i = 0; i < KELVRA_TRANSFER_COUNT; ++i)
        n += std::atomic_ref<uint8_t>(kelvra::record(device)->in_flight[i]).load() != 0 ? 1 : 0;
    return n;
}

// Paced, so that transfers wait in the receiver when their cancellation comes.
class HungReceiverTest : public EmulatedTest {
  protected:
    void SetUp() override {
        EmulatedTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_testbed());
        testbed->set_paced(true);
        ASSERT_NO_FATAL_FAILURE(open_raw());
    }
    void open_raw() {
        ASSERT_NO_FATAL_FAILURE(open_receiver());
        ASSERT_EQ(kelvra_set_sample_type(device, KELVRA_SAMPLE_UINT16_REAL), KELVRA_SUCCESS);
    }
    void TearDown() override {
        testbed->clear_faults();
        EmulatedTest::TearDown();
    }
    bool blocks_reach(Counter& c, int n) {
        return wait_until([&] { return c.blocks.load() >= n; }, 10s);
    }
    void expect_threads_gone() {
        EXPECT_EQ(kelvra::record(device)->event_thread_started, 0);
        EXPECT_EQ(kelvra::record(device)->conversion_thread_started, 0);
        EXPECT_EQ(device->streaming, 0);
        EXPECT_EQ(device->stop_requested, 0);
    }
};

// Only transfers that wait in the receiver when their cancellation comes can be held. A starved
// event thread may leave all 16 completed and unreaped by then (105 ms of paced data), so that
// none is held: such a round is run again, a few times at most.
constexpr int kRounds = 5;

// A stop ends in bounded time and leaves the unanswered transfers in flight; a start meanwhile
// submits nothing and says so; once the receiver answers again the next start takes them back
// and streams.
TEST_F(HungReceiverTest, StopIsBoundedAndTheNextStartWaitsForTheTransfersToComeBack) {
    int held = 0;
    auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds && held == 0; ++round) {
        testbed->hold_discards(false);
        Counter first;
        ASSERT_EQ(kelvra_start_rx(device, count_block, &first), KELVRA_SUCCESS);
        ASSERT_TRUE(blocks_reach(first, 3));
        testbed->hold_discards(true);
        begin = std::chrono::steady_clock::now();
        EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
        expect_threads_gone();
        held = testbed->discards_held();
    }
    ASSERT_GT(held, 0) << "every cancellation was answered, in every round";
    EXPECT_EQ(library_in_flight(device), held);
    EXPECT_FALSE(testbed->receive_mode());

    const uint64_t completions = testbed->bulk_completions();
    Counter blocked;
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(kelvra_start_rx(device, count_block, &blocked), KELVRA_ERROR_LIBUSB);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    expect_threads_gone();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(blocked.blocks.load(), 0);
    EXPECT_EQ(testbed->bulk_completions(), completions) << "a transfer was submitted";
    EXPECT_EQ(testbed->discards_held(), held);
    EXPECT_EQ(library_in_flight(device), held);

    testbed->clear_faults();
    Counter again;
    ASSERT_EQ(kelvra_start_rx(device, count_block, &again), KELVRA_SUCCESS);
    EXPECT_TRUE(blocks_reach(again, 5));
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    expect_threads_gone();
    EXPECT_EQ(library_in_flight(device), 0);
    EXPECT_EQ(kelvra_close(device), KELVRA_SUCCESS);
    device = nullptr;
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);
}

// Closing while streaming: bounded, receive mode off before the interface goes, and everything
// freed, the transfers that never came back too; a sanitizer build shows any use after free.
TEST_F(HungReceiverTest, CloseWhileStreamingFreesEverythingInBoundedTime) {
    int held = 0;
    for (int round = 0; round < kRounds && held == 0; ++round) {
        if (round > 0) {
            testbed->hold_discards(false);
            ASSERT_NO_FATAL_FAILURE(open_raw());
        }
        Counter counter;
        ASSERT_EQ(kelvra_start_rx(device, count_block, &counter), KELVRA_SUCCESS);
        ASSERT_TRUE(blocks_reach(counter, 3));
        testbed->hold_discards(true);
        testbed->clear_control_log();
        testbed->clear_interface_log();
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(kelvra_close(device), KELVRA_SUCCESS);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
        device = nullptr;
        EXPECT_EQ(kelvra_seam::live_allocations(), 0);
        held = testbed->discards_held();
    }
    EXPECT_GT(held, 0) << "every cancellation was answered, in every round";

    const auto requests = testbed->control_log();
    const auto ops = testbed->interface_log();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].b_request, KELVRA_REQ_RECEIVER_MODE);
    EXPECT_EQ(requests[0].w_value, 0);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, kelvra_emu::InterfaceOp::kReleaseInterface);
    EXPECT_EQ(ops[0].result, 0);
    EXPECT_LT(requests[0].sequence, ops[0].sequence);
    EXPECT_FALSE(testbed->receive_mode());
}

}  // namespace

namespace {

using kelvra_emu::ControlFault;
using kelvra_emu::When;

struct RequestCase {
    const char* name;
    uint8_t request;
    int (*call)(kelvra_device*);
};

// Every kind of request, each through the operation that sends it; receive mode through the stop,
// whose mode-off request is the last thing it waits for.
const RequestCase kRequests[] = {
    {"receiver_mode", KELVRA_REQ_RECEIVER_MODE, [](kelvra_device* d) { return kelvra_stop_rx(d); }},
    {"samplerate", KELVRA_REQ_SET_SAMPLERATE,
     [](kelvra_device* d) { return kelvra_set_samplerate(d, 1); }},
    {"freq", KELVRA_REQ_SET_FREQ, [](kelvra_device* d) { return kelvra_set_freq(d, 100000000); }},
    {"lna_gain", KELVRA_REQ_SET_LNA_GAIN,
     [](kelvra_device* d) { return kelvra_set_lna_gain(d, 3); }},
    {"mixer_gain", KELVRA_REQ_SET_MIXER_GAIN,
     [](kelvra_device* d) { return kelvra_set_mixer_gain(d, 3); }},
    {"vga_gain", KELVRA_REQ_SET_VGA_GAIN,
     [](kelvra_device* d) { return kelvra_set_vga_gain(d, 3); }},
    {"lna_agc", KELVRA_REQ_SET_LNA_AGC, [](kelvra_device* d) { return kelvra_set_lna_agc(d, 0); }},
    {"mixer_agc", KELVRA_REQ_SET_MIXER_AGC,
     [](kelvra_device* d) { return kelvra_set_mixer_agc(d, 0); }},
    {"rf_bias", KELVRA_REQ_GPIO_WRITE, [](kelvra_device* d) { return kelvra_set_rf_bias(d, 1); }},
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr auto kPatience = std::chrono::milliseconds(5000);

class UnansweredRequestTest : public HungReceiverTest,
                              public ::testing::WithParamInterface<std::tuple<RequestCase, bool>> {
};

// A request the receiver never answers runs out and fails instead of holding the caller, idle and
// beside a stream (which goes on); once the receiver answers again the next one works.
TEST_P(UnansweredRequestTest, RunsOutFailsAndTheNextOneWorks) {
    // Named, not a structured binding: Clang 14 cannot capture a binding in a lambda.
    const RequestCase& c = std::get<0>(GetParam());
    const bool streaming = std::get<1>(GetParam());
    Counter counter;
    if (streaming) {
        ASSERT_EQ(kelvra_start_rx(device, count_block, &counter), KELVRA_SUCCESS);
        ASSERT_TRUE(blocks_reach(counter, 3));
    }
    testbed->inject_control_fault(c.request, ControlFault::kNoReply, When::kAlways);
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(rx_test::bounded_call(
                  *testbed, kPatience, [&] { return c.call(device); }, &took),
              KELVRA_ERROR_LIBUSB);
    EXPECT_LT(took, kPatience);
    testbed->clear_faults();
    if (streaming && c.request != KELVRA_REQ_RECEIVER_MODE) {
        const int now = counter.blocks.load();
        EXPECT_TRUE(blocks_reach(counter, now + 3)) << "the stream did not go on";
    }
    EXPECT_EQ(c.call(device), KELVRA_SUCCESS);
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);  // before the counter goes
}

INSTANTIATE_TEST_SUITE_P(Requests, UnansweredRequestTest,
                         ::testing::Combine(::testing::ValuesIn(kRequests), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_streaming" : "_idle");
                         });

// A close whose mode-off request is never answered still frees everything in bounded time.
TEST_F(HungReceiverTest, CloseWithAnUnansweredModeOffReleasesEverything) {
    Counter counter;
    ASSERT_EQ(kelvra_start_rx(device, count_block, &counter), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(counter, 3));
    testbed->inject_control_fault(KELVRA_REQ_RECEIVER_MODE, ControlFault::kNoReply, When::kAlways);
    std::chrono::steady_clock::duration took{};
    kelvra_device* closing = device;
    device = nullptr;
    EXPECT_EQ(rx_test::bounded_call(
                  *testbed, kPatience, [&] { return kelvra_close(closing); }, &took),
              KELVRA_ERROR_LIBUSB);
    EXPECT_LT(took, kPatience);
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);
}

}  // namespace
