// SPDX-License-Identifier: MIT
// The streaming engine against the emulated receiver: the ring, the callback's results, the
// completion statuses, ending by itself, failed starts, every sample type, closing and unplugging.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kelvra_dsp.h"
#include "receiver_test_support.h"

namespace {

using namespace std::chrono_literals;
using kelvra_emu::BulkFault;
using kelvra_emu::ControlFault;
using kelvra_emu::Source;
using kelvra_emu::SourceKind;
using kelvra_emu::When;
using kelvra_seam::site;
using rx_test::EmulatedTest;
using rx_test::kBufferWords;
using rx_test::kFileBuffers;
using rx_test::sample_bytes;
using rx_test::sequence_of;
using rx_test::stats_of;
using rx_test::wait_until;

// What the sample callback saw, and how it behaves.
struct Recorder {
    std::mutex mutex;
    // sequence_of() of every raw block: -1 torn or stale, -3 refilled during the callback
    std::vector<int> sequences;
    std::vector<uint32_t> slots;  // read_index at each block
    std::vector<bool> in_ring;    // the slot still held the samples' buffer when the call ended
    // Wide counting source: the block is whole and goes on where the one before ended.
    std::vector<bool> continuous;
    kelvra_emu::CountingTrack track;  // the conversion thread's, read after the stop
    std::atomic<int> blocks{0};
    std::atomic<int> in_callback{0};
    int nonzero_at = -1;                // block number that returns 1
    std::chrono::microseconds work{0};  // time each call takes before it looks at the data
    bool hold_first = false;            // the first block waits for release()
    std::atomic<bool> holding{false};
    bool released = false;
    std::condition_variable release_cv;

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        release_cv.notify_all();
    }
    std::vector<int> sequence_copy() {
        std::lock_guard lock(mutex);
        return sequences;
    }
};

int record_block(kelvra_transfer* transfer) {
    auto* r = static_cast<Recorder*>(transfer->ctx);
    r->in_callback.fetch_add(1);
    const int number = r->blocks.load();
    if (number == 0 && r->hold_first) {
        std::unique_lock lock(r->mutex);
        r->holding = true;
        r->release_cv.wait_for(lock, 20s, [r] { return r->released; });
    }
    kelvra_device* device = transfer->device;
    const auto* words = static_cast<const uint16_t*>(transfer->samples);
    const uint16_t first_word = words[0];
    if (r->work.count() > 0) std::this_thread::sleep_for(r->work);
    const bool continuous =
        transfer->sample_count == kBufferWords && r->track.follow(words, kBufferWords);
    {
        std::lock_guard lock(r->mutex);
        const uint32_t slot = device->read_index;
        r->slots.push_back(slot);
        r->in_ring.push_back(transfer->samples == device->ring[slot]);
        int sequence = transfer->sample_count == kBufferWords ? sequence_of(words) : -2;
        if (words[0] != first_word) sequence = -3;  // refilled while the callback had it
        r->sequences.push_back(sequence);
        r->continuous.push_back(continuous);
    }
    r->blocks.fetch_add(1);
    r->in_callback.fetch_sub(1);
    return number == r->nonzero_at ? 1 : 0;
}

// Sequences seen from index from on must follow each other (modulo the file's 64 buffers).
::testing::AssertionResult consecutive(const std::vector<int>& seq, size_t from, size_t to) {
    for (size_t i = from; i < to && i < seq.size(); ++i) {
        if (seq[i] < 0) return ::testing::AssertionFailure() << "block " << i << " is not whole";
        if (i > from && seq[i] != (seq[i - 1] + 1) % kFileBuffers) {
            return ::testing::AssertionFailure()
                   << "block " << i << " has sequence " << seq[i] << " after " << seq[i - 1];
        }
    }
    return ::testing::AssertionSuccess();
}

class StreamTest : public EmulatedTest {
  protected:
    void SetUp() override {
        EmulatedTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_testbed());
        testbed->set_paced(false);
        ASSERT_NO_FATAL_FAILURE(open_receiver());
        ASSERT_EQ(kelvra_set_sample_type(device, KELVRA_SAMPLE_UINT16_REAL), KELVRA_SUCCESS);
    }
    void TearDown() override {
        recorder.release();
        EmulatedTest::TearDown();
    }
    // Blocks then carry their sequence number (the counting source, word n = n modulo 65536,
    // cannot tell one buffer from the next).
    void use_sequence_file(int buffers = kFileBuffers) {
        Source source;
        source.kind = SourceKind::kFile;
        source.path = rx_test::sequence_file(buffers);
        testbed->set_source(source);
        ASSERT_TRUE(testbed->source_ready());
    }
    int start(Recorder& r) { return kelvra_start_rx(device, record_block, &r); }
    bool blocks_reach(Recorder& r, int n, std::chrono::milliseconds limit = 10s) {
        return wait_until([&] { return r.blocks.load() >= n; }, limit);
    }
    // No block arrives during the given time.
    bool quiet(Recorder& r, std::chrono::milliseconds span = 150ms) {
        const int before = r.blocks.load();
        std::this_thread::sleep_for(span);
        return r.blocks.load() == before;
    }
    void expect_idle_engine() {
        EXPECT_EQ(device->streaming, 0);
        EXPECT_EQ(device->stop_requested, 0);
        EXPECT_EQ(kelvra::record(device)->event_thread_started, 0);
        EXPECT_EQ(kelvra::record(device)->conversion_thread_started, 0);
        for (int i = 0; i < KELVRA_TRANSFER_COUNT; ++i)
            EXPECT_EQ(kelvra::record(device)->in_flight[i], 0) << i;
    }

    Recorder recorder;
};

TEST_F(StreamTest, SecondStartIsBusySendsModeOnAgainAndHandsTheNewCtxOn) {
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 3));
    testbed->clear_control_log();
    Recorder second;
    EXPECT_EQ(kelvra_start_rx(device, record_block, &second), KELVRA_ERROR_BUSY);
    const auto log = testbed->control_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bm_request_type, 0x40);
    EXPECT_EQ(log[0].b_request, KELVRA_REQ_RECEIVER_MODE);
    EXPECT_EQ(log[0].w_value, 1);
    EXPECT_EQ(log[0].w_length, 0);
    EXPECT_TRUE(blocks_reach(second, 3)) << "the running stream goes on with the new ctx";
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    EXPECT_FALSE(testbed->receive_mode());
}

TEST_F(StreamTest, StopOnIdleSendsOnlyModeOff) {
    testbed->clear_control_log();
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    testbed->inject_control_fault(KELVRA_REQ_RECEIVER_MODE, ControlFault::kStall, When::kOnce);
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_ERROR_LIBUSB);
    const auto log = testbed->control_log();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& record : log) {
        EXPECT_EQ(record.bm_request_type, 0x40);
        EXPECT_EQ(record.b_request, KELVRA_REQ_RECEIVER_MODE);
        EXPECT_EQ(record.w_value, 0);
    }
    expect_idle_engine();
}

TEST_F(StreamTest, FailedModeOnChangesNothing) {
    testbed->inject_control_fault(KELVRA_REQ_RECEIVER_MODE, ControlFault::kStall, When::kOnce);
    EXPECT_EQ(start(recorder), KELVRA_ERROR_LIBUSB);
    expect_idle_engine();
    EXPECT_TRUE(quiet(recorder));
    EXPECT_EQ(start(recorder), KELVRA_SUCCESS);
    EXPECT_TRUE(blocks_reach(recorder, 2));
}

TEST_F(StreamTest, DeliveryBeginsAtSlotZeroAfterEveryStart) {
    for (int run = 0; run < 2; ++run) {
        Recorder r;
        ASSERT_EQ(start(r), KELVRA_SUCCESS);
        ASSERT_TRUE(blocks_reach(r, 40));
        ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
        std::lock_guard lock(r.mutex);
        for (size_t i = 0; i < r.slots.size(); ++i) {
            ASSERT_EQ(r.slots[i], i % KELVRA_RING_SLOTS) << "run " << run << " block " << i;
            ASSERT_TRUE(r.in_ring[i]) << "raw samples are the slot's own buffer";
        }
    }
}

// The callback holds the first block: the 31 other slots fill, later buffers are dropped and
// counted, and after the release the 31 come out in order, then the stream goes on past the gap.
// A loaded machine may convert the backlog slowly enough to drop again later: every buffer
// missing from the sequence must then be a counted drop, and the drops that the sequence cannot
// show, those after its last block (the stop may find the ring still full), are among the
// completions after that block.
TEST_F(StreamTest, BlockingCallbackQueuesThirtyOneBuffersAndDropsTheRest) {
    ASSERT_NO_FATAL_FAILURE(use_sequence_file());
    testbed->set_paced(true);  // one buffer every 6.6 ms: drops come from the held callback
    recorder.hold_first = true;
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return recorder.holding.load(); }));
    ASSERT_TRUE(wait_until([&] { return stats_of(device).buffers_dropped >= 1; }));
    recorder.release();
    ASSERT_TRUE(blocks_reach(recorder, KELVRA_RING_SLOTS + 4));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);

    const kelvra_stats stats = stats_of(device);
    const auto seq = recorder.sequence_copy();
    EXPECT_TRUE(consecutive(seq, 0, KELVRA_RING_SLOTS));
    ASSERT_GE(stats.buffers_dropped, 1u);
    EXPECT_NE(seq[KELVRA_RING_SLOTS], (seq[KELVRA_RING_SLOTS - 1] + 1) % kFileBuffers)
        << "the buffers the full ring could not take are missing right after the 32 it held";
    uint64_t missing = 0;
    for (size_t i = 1; i < seq.size(); ++i)
        missing += static_cast<uint64_t>((seq[i] - seq[i - 1] - 1 + kFileBuffers) % kFileBuffers);
    EXPECT_EQ(stats.buffers_delivered, seq.size());
    ASSERT_GE(stats.buffers_completed, seq.size() + missing);
    const uint64_t after_last = stats.buffers_completed - seq.size() - missing;
    EXPECT_GE(stats.buffers_dropped, missing);
    EXPECT_LE(stats.buffers_dropped - missing, after_last);
}

// Completions pile up before the conversion thread first looks at the ring (it is held at its
// start, and kelvra_start_rx creates it first), so it never waits: the ring still keeps the first
// 32 buffers in order and never hands out the slot it converts.
TEST_F(StreamTest, BacklogAtStartNeverOverwritesTheSlotUnderConversion) {
    ASSERT_NO_FATAL_FAILURE(use_sequence_file());
    kelvra_seam::hold_thread(1);
    recorder.work = 1ms;  // data are looked at after this: an overwrite in between shows
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return stats_of(device).buffers_dropped > 0; }));
    kelvra_seam::release_thread();
    ASSERT_TRUE(blocks_reach(recorder, 3 * KELVRA_RING_SLOTS));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    const auto seq = recorder.sequence_copy();
    EXPECT_TRUE(consecutive(seq, 0, KELVRA_RING_SLOTS));
    for (size_t i = 0; i < seq.size(); ++i) {
        EXPECT_GE(seq[i], 0) << "block " << i << (seq[i] == -3 ? " overwritten" : " torn");
    }
    std::lock_guard lock(recorder.mutex);
    for (size_t i = 0; i < recorder.in_ring.size(); ++i) {
        EXPECT_TRUE(recorder.in_ring[i]) << "block " << i << ": its slot was handed out";
    }
    EXPECT_GT(stats_of(device).buffers_dropped, 0u);
}

TEST_F(StreamTest, NonZeroCallbackResultEndsDeliveryAndStartIsBusyUntilStop) {
    recorder.nonzero_at = 2;
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 3));
    EXPECT_TRUE(quiet(recorder, 300ms));
    EXPECT_EQ(recorder.blocks.load(), 3);
    Recorder later;
    EXPECT_EQ(kelvra_start_rx(device, record_block, &later), KELVRA_ERROR_BUSY);
    EXPECT_EQ(kelvra_start_rx(device, record_block, &later), KELVRA_ERROR_BUSY);
    EXPECT_EQ(later.blocks.load(), 0);
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    expect_idle_engine();
    EXPECT_EQ(kelvra_start_rx(device, record_block, &later), KELVRA_SUCCESS);
    EXPECT_TRUE(blocks_reach(later, 5));
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
}

class FailedCompletionTest : public StreamTest, public ::testing::WithParamInterface<BulkFault> {};

// A failed completion delivers nothing (a stale block would break the sequence) and is
// resubmitted, so the stream goes on.
TEST_P(FailedCompletionTest, IsResubmittedDeliversNothingAndIsCounted) {
    ASSERT_NO_FATAL_FAILURE(use_sequence_file());
    testbed->set_paced(true);  // nothing dropped: every delivered block follows the last
    testbed->inject_bulk_fault(GetParam(), When::kNth, 4);
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 12));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    const kelvra_stats stats = stats_of(device);
    EXPECT_EQ(stats.failed_completions, 1u);
    EXPECT_EQ(stats.resubmit_failures, 0u);
    EXPECT_EQ(stats.buffers_dropped, 0u);
    EXPECT_TRUE(consecutive(recorder.sequence_copy(), 0, SIZE_MAX));
    EXPECT_GE(stats.buffers_completed, stats.buffers_delivered);
    // What the stop found in the ring is not delivered: on a busy machine the conversion thread may
    // be several buffers behind, never more than the ring holds.
    EXPECT_LE(stats.buffers_completed, stats.buffers_delivered + KELVRA_RING_SLOTS);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailedCompletionTest,
                         ::testing::Values(BulkFault::kErrorStatus, BulkFault::kStall,
                                           BulkFault::kOverflow));

// A completion with fewer bytes than a buffer holds would hand on what an earlier fill left in the
// rest of the buffer. With the wide counting source every block handed on is whole, and the
// half buffer that the short one carried is missing from the stream exactly once.
TEST_F(StreamTest, ShortCompletionIsCountedAndNotHandedOn) {
    for (int i = 0; i < KELVRA_TRANSFER_COUNT; ++i) {
        std::memset(device->transfers[i]->buffer, 0xA5, KELVRA_BUFFER_SIZE);
    }
    Source source;
    source.kind = SourceKind::kWideCounting;
    testbed->set_source(source);
    testbed->inject_bulk_fault(BulkFault::kShortLength, When::kOnce);
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 10));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    EXPECT_EQ(stats_of(device).short_completions, 1u);
    std::lock_guard lock(recorder.mutex);
    int breaks = recorder.track.first != 0 ? 1 : 0;  // the short one came first
    for (size_t i = 0; i < recorder.continuous.size(); ++i)
        breaks += recorder.continuous[i] ? 0 : 1;
    EXPECT_EQ(breaks, 1);
}

TEST_F(StreamTest, InterruptedEventHandlingKeepsStreaming) {
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 2));
    for (int i = 0; i < 3; ++i) {
        kelvra_seam::arm(site::kHandleEvents, 1, LIBUSB_ERROR_INTERRUPTED);
        ASSERT_TRUE(wait_until([] { return !kelvra_seam::armed(site::kHandleEvents); }));
    }
    const int before = recorder.blocks.load();
    EXPECT_TRUE(blocks_reach(recorder, before + 10));
    EXPECT_EQ(rx_test::shared(device->streaming), 1);
}

// Streaming that ended by itself leaves threads and maybe transfers behind; the next start (or
// the close) ends and joins them first.
class EndedByItselfTest : public StreamTest, public ::testing::WithParamInterface<bool> {
  protected:
    void end_by_itself() {
        if (GetParam()) {
            kelvra_seam::arm(site::kHandleEvents, 1, LIBUSB_ERROR_IO);
        } else {
            kelvra_seam::arm(site::kSubmit, 3);  // the third resubmission from now
        }
        ASSERT_TRUE(wait_until([&] { return rx_test::shared(device->streaming) == 0; }));
        // A block under conversion may still come out, however long it takes; then none.
        EXPECT_TRUE(wait_until([&] { return quiet(recorder); }));
    }
};

TEST_P(EndedByItselfTest, NextStartJoinsTheOldThreadsAndStreams) {
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 2));
    ASSERT_NO_FATAL_FAILURE(end_by_itself());
    EXPECT_EQ(stats_of(device).resubmit_failures, GetParam() ? 0u : 1u);
    Recorder again;
    ASSERT_EQ(kelvra_start_rx(device, record_block, &again), KELVRA_SUCCESS);
    EXPECT_TRUE(blocks_reach(again, 5));
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    expect_idle_engine();
}

TEST_P(EndedByItselfTest, CloseJoinsTheOldThreads) {
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 2));
    ASSERT_NO_FATAL_FAILURE(end_by_itself());
    EXPECT_EQ(kelvra_close(device), KELVRA_SUCCESS);
    device = nullptr;
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);
    EXPECT_FALSE(testbed->receive_mode());
}

INSTANTIATE_TEST_SUITE_P(Causes, EndedByItselfTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "event_error" : "resubmit_failure");
});

struct FailedStartCase {
    const char* name;
    kelvra_seam::site site;
    int nth;
    int expected;
};

class FailedStartTest : public StreamTest, public ::testing::WithParamInterface<FailedStartCase> {};

// A start that fails part-way undoes itself: nothing stays in flight, no thread is left, and the
// following stop, start and close work.
TEST_P(FailedStartTest, LeavesNothingRunningAndTheNextStartWorks) {
    const FailedStartCase& c = GetParam();
    kelvra_seam::arm(c.site, c.nth);
    EXPECT_EQ(start(recorder), c.expected);
    kelvra_seam::clear_all();
    expect_idle_engine();
    EXPECT_TRUE(quiet(recorder));
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    Recorder again;
    ASSERT_EQ(kelvra_start_rx(device, record_block, &again), KELVRA_SUCCESS);
    EXPECT_TRUE(blocks_reach(again, 3));
    EXPECT_EQ(kelvra_close(device), KELVRA_SUCCESS);
    device = nullptr;
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedStartTest,
    ::testing::Values(FailedStartCase{"first_submission", site::kSubmit, 1, KELVRA_ERROR_LIBUSB},
                      FailedStartCase{"ninth_submission", site::kSubmit, 9, KELVRA_ERROR_LIBUSB},
                      FailedStartCase{"last_submission", site::kSubmit, KELVRA_TRANSFER_COUNT,
                                      KELVRA_ERROR_LIBUSB},
                      FailedStartCase{"conversion_thread", site::kThreadCreate, 1,
                                      KELVRA_ERROR_THREAD},
                      FailedStartCase{"event_thread", site::kThreadCreate, 2, KELVRA_ERROR_THREAD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, CloseWhileStreamingEndsTheThreadsFirstAndSwitchesModeOff) {
    recorder.work = 2ms;
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 5));
    testbed->clear_control_log();
    testbed->clear_interface_log();
    EXPECT_EQ(kelvra_close(device), KELVRA_SUCCESS);
    device = nullptr;
    EXPECT_EQ(recorder.in_callback.load(), 0);
    EXPECT_TRUE(quiet(recorder));
    const auto log = testbed->control_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].b_request, KELVRA_REQ_RECEIVER_MODE);
    EXPECT_EQ(log[0].w_value, 0);
    EXPECT_FALSE(testbed->receive_mode());
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);
    // Receive mode goes off while the interface is still claimed.
    const auto ops = testbed->interface_log();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, kelvra_emu::InterfaceOp::kReleaseInterface);
    EXPECT_EQ(ops[0].value, 0);
    EXPECT_EQ(ops[0].result, 0);
    EXPECT_LT(log[0].sequence, ops[0].sequence);
}

TEST_F(StreamTest, UnplugWhileStreamingNeitherCrashesNorHangsAndReplugStreamsAgain) {
    testbed->set_paced(true);
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 5));
    testbed->unplug();
    std::this_thread::sleep_for(50ms);

    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_ERROR_LIBUSB) << "mode off cannot reach it";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(kelvra_close(device), KELVRA_ERROR_LIBUSB);
    device = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);

    testbed->replug();
    ASSERT_NO_FATAL_FAILURE(open_receiver());
    ASSERT_EQ(kelvra_set_sample_type(device, KELVRA_SAMPLE_UINT16_REAL), KELVRA_SUCCESS);
    Recorder again;
    ASSERT_EQ(kelvra_start_rx(device, record_block, &again), KELVRA_SUCCESS);
    EXPECT_TRUE(blocks_reach(again, 5));
    EXPECT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
}

TEST_F(StreamTest, StopRightAfterUnplugReturnsWithinASecond) {
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 5));
    testbed->unplug();
    const auto begin = std::chrono::steady_clock::now();
    kelvra_stop_rx(device);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    expect_idle_engine();
}

// Each sample type hands on what convert_buffer makes of the same words, with converters that
// start fresh at opening: the first two blocks of a stream are compared byte for byte.
class SampleTypeTest : public StreamTest, public ::testing::WithParamInterface<int32_t> {};

struct BlockCopy {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int32_t> counts;
    std::vector<int32_t> types;
    std::vector<bool> in_output;
};

int copy_block(kelvra_transfer* transfer) {
    auto* copy = static_cast<BlockCopy*>(transfer->ctx);
    std::lock_guard lock(copy->mutex);
    if (copy->blocks.size() >= 2) return 0;
    const auto* bytes = static_cast<const uint8_t*>(transfer->samples);
    const size_t size = size_t(transfer->sample_count) * sample_bytes(transfer->sample_type);
    copy->blocks.emplace_back(bytes, bytes + size);
    copy->counts.push_back(transfer->sample_count);
    copy->types.push_back(transfer->sample_type);
    copy->in_output.push_back(transfer->samples == transfer->device->output_buffer);
    return 0;
}

TEST_P(SampleTypeTest, DeliversWhatConvertBufferGives) {
    const int32_t type = GetParam();
    ASSERT_NO_FATAL_FAILURE(use_sequence_file(2));
    testbed->set_paced(true);  // no drops: blocks 0 and 1 are the file's first two buffers
    ASSERT_EQ(kelvra_set_sample_type(device, type), KELVRA_SUCCESS);
    BlockCopy copy;
    ASSERT_EQ(kelvra_start_rx(device, copy_block, &copy), KELVRA_SUCCESS);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(copy.mutex);
        return copy.blocks.size() >= 2;
    }));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);

    float_iq_converter* float_converter = float_iq_converter_create();
    int16_iq_converter* int16_converter = int16_iq_converter_create();
    ASSERT_NE(float_converter, nullptr);
    ASSERT_NE(int16_converter, nullptr);
    std::vector<uint16_t> raw(kBufferWords);
    std::vector<uint64_t> output(kBufferWords);  // 8 bytes a word
    for (int k = 0; k < 2; ++k) {
        for (int32_t j = 0; j < kBufferWords; ++j)
            raw[j] = static_cast<uint16_t>((k << 10) | (j & 1023));
        void* samples = nullptr;
        const int32_t count = convert_buffer(type, raw.data(), kBufferWords, output.data(),
                                             float_converter, int16_converter, &samples);
        ASSERT_EQ(copy.counts[k], count) << "block " << k;
        ASSERT_EQ(copy.types[k], type);
        EXPECT_EQ(copy.in_output[k], samples == output.data()) << "block " << k;
        const auto* expected = static_cast<const uint8_t*>(samples);
        ASSERT_EQ(copy.blocks[k].size(), size_t(count) * sample_bytes(type));
        EXPECT_EQ(std::memcmp(copy.blocks[k].data(), expected, copy.blocks[k].size()), 0)
            << "block " << k;
    }
    float_iq_converter_free(float_converter);
    int16_iq_converter_free(int16_converter);
}

INSTANTIATE_TEST_SUITE_P(Types, SampleTypeTest, ::testing::Range(0, 6));

}  // namespace

namespace {

// What the stream-end callback saw.
struct EndRecord {
    std::atomic<int> calls{0};
    std::atomic<bool> on_conversion_thread{false};
    std::atomic<int> blocks_at_call{-1};
    Recorder* recorder = nullptr;
};

void record_end(kelvra_device* device, void* ctx) {
    auto* end = static_cast<EndRecord*>(ctx);
    end->on_conversion_thread = pthread_equal(pthread_self(), device->conversion_thread) != 0;
    end->blocks_at_call = end->recorder->blocks.load();
    end->calls.fetch_add(1);
}

enum class EndCause { kUnplug, kFailingCompletions, kResubmitFailure, kEventError };

class StreamEndTest : public StreamTest, public ::testing::WithParamInterface<EndCause> {
  protected:
    void SetUp() override {
        StreamTest::SetUp();
        end.recorder = &recorder;
        ASSERT_EQ(kelvra_set_stream_end_callback(device, record_end, &end), KELVRA_SUCCESS);
    }
    EndRecord end;
};

// A stream that ends by itself says so once, on the conversion thread after its last block; the
// stop afterwards is bounded. Completions that keep failing end it too, after about a second.
TEST_P(StreamEndTest, IsToldOnceAfterTheLastBlock) {
    testbed->set_paced(true);
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 3));
    switch (GetParam()) {
        case EndCause::kUnplug:
            testbed->unplug();
            break;
        case EndCause::kFailingCompletions:
            testbed->inject_bulk_fault(BulkFault::kErrorStatus, When::kAlways);
            break;
        case EndCause::kResubmitFailure:
            kelvra_seam::arm(site::kSubmit, 3);
            break;
        case EndCause::kEventError:
            kelvra_seam::arm(site::kHandleEvents, 1, LIBUSB_ERROR_IO);
            break;
    }
    ASSERT_TRUE(wait_until([&] { return end.calls.load() > 0; }, 20s)) << "never told";
    EXPECT_EQ(rx_test::shared(device->streaming), 0);
    EXPECT_TRUE(end.on_conversion_thread.load());
    EXPECT_TRUE(quiet(recorder));
    EXPECT_EQ(recorder.blocks.load(), end.blocks_at_call.load()) << "a block after the word";
    const auto begin = std::chrono::steady_clock::now();
    kelvra_stop_rx(device);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    expect_idle_engine();
    EXPECT_EQ(end.calls.load(), 1);
}

std::string end_cause_name(const ::testing::TestParamInfo<EndCause>& info) {
    static const char* const names[] = {"unplug", "failing_completions", "resubmit_failure",
                                        "event_error"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Causes, StreamEndTest,
                         ::testing::Values(EndCause::kUnplug, EndCause::kFailingCompletions,
                                           EndCause::kResubmitFailure, EndCause::kEventError),
                         end_cause_name);

// Streams the caller ends, by a stop or by the callback's result, are not reported; nor are
// completions that fail now and then between full buffers.
TEST_F(StreamTest, StreamEndIsNotToldForStopsResultsOrPassingFaults) {
    EndRecord end;
    end.recorder = &recorder;
    ASSERT_EQ(kelvra_set_stream_end_callback(device, record_end, &end), KELVRA_SUCCESS);
    testbed->set_paced(true);
    testbed->inject_bulk_fault(BulkFault::kErrorStatus, When::kNth, 2);
    ASSERT_EQ(start(recorder), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(recorder, 10));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    Recorder second;
    second.nonzero_at = 1;
    ASSERT_EQ(kelvra_start_rx(device, record_block, &second), KELVRA_SUCCESS);
    ASSERT_TRUE(blocks_reach(second, 2));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    EXPECT_EQ(end.calls.load(), 0);
}

// The callback's own calls into the library.
struct Reentry {
    std::atomic<int> blocks{0};
    int (*call)(kelvra_device*) = nullptr;
    std::atomic<int> result{1};
};

int reenter(kelvra_transfer* transfer) {
    auto* r = static_cast<Reentry*>(transfer->ctx);
    if (r->blocks.fetch_add(1) == 2) r->result = r->call(transfer->device);
    return 0;
}

// A stop from the callback ends delivery once the callback returns and switches receive mode
// off; a close or a start from there is refused and the stream goes on. The caller's next stop,
// start or close joins what is left.
TEST_F(StreamTest, CallsFromTheCallbackNeitherJoinItselfNorFreeTheRecord) {
    Reentry stop;
    stop.call = kelvra_stop_rx;
    ASSERT_EQ(kelvra_start_rx(device, reenter, &stop), KELVRA_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return stop.result.load() != 1; }));
    EXPECT_EQ(stop.result.load(), KELVRA_SUCCESS);
    EXPECT_TRUE(quiet(recorder));
    EXPECT_EQ(stop.blocks.load(), 3);
    EXPECT_FALSE(testbed->receive_mode());
    Reentry close;
    close.call = kelvra_close;
    ASSERT_EQ(kelvra_start_rx(device, reenter, &close), KELVRA_SUCCESS) << "not joined";
    ASSERT_TRUE(wait_until([&] { return close.result.load() != 1; }));
    EXPECT_EQ(close.result.load(), KELVRA_ERROR_BUSY);
    const int now = close.blocks.load();
    EXPECT_TRUE(wait_until([&] { return close.blocks.load() >= now + 3; }));
    ASSERT_EQ(kelvra_stop_rx(device), KELVRA_SUCCESS);
    expect_idle_engine();

    Reentry stop_again;
    stop_again.call = kelvra_stop_rx;
    ASSERT_EQ(kelvra_start_rx(device, reenter, &stop_again), KELVRA_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return stop_again.result.load() != 1; }));
    EXPECT_EQ(kelvra_close(device), KELVRA_SUCCESS);
    device = nullptr;
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);
}

}  // namespace
