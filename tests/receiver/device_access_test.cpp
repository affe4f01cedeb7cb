// SPDX-License-Identifier: MIT
// Finding and opening the receiver, its failure paths, the error names and the vendor requests,
// all through the real libusb against the emulated receiver.
#include <algorithm>
#include <climits>

#include "receiver_test_support.h"

namespace {

using kelvra_emu::ControlFault;
using kelvra_emu::Device;
using kelvra_emu::When;
using kelvra_seam::site;
using rx_test::EmulatedTest;
using rx_test::open_descriptors;

// One bus layout with its refusals and the expected result of kelvra_open. taken_index matters
// only for cases that succeed; the failing ones hold -1.
struct OpenCase {
    const char* name;
    std::vector<Device> devices;
    bool refuse_configuration;
    bool refuse_claim;
    int expected;
    int taken_index;  // testbed position of the device that must get the requests
};

class OpenTest : public EmulatedTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, TakesTheFirstUsableReceiverOrLeavesNothingOpen) {
    const OpenCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_testbed({c.devices}));
    // Counted once the testbed exists, so that its own descriptors belong to the baseline and a
    // difference later comes from the open.
    const int descriptors_before = settled_descriptors();
    testbed->clear_control_log();
    testbed->refuse_configuration(c.refuse_configuration);
    testbed->refuse_claim(c.refuse_claim);

    int sentinel = 0;
    // A non-null start value shows that a failed open writes NULL itself; a pointer that began as
    // NULL would hide a missing write.
    auto* opened = reinterpret_cast<kelvra_device*>(&sentinel);  // must be overwritten
    const int result = kelvra_open(&opened);
    if (result == KELVRA_SUCCESS) device = opened;
    ASSERT_EQ(result, c.expected);
    // Checked for failing cases too: a decoy has to be passed over without being opened at all,
    // not opened and then closed.
    for (size_t i = 0; i < c.devices.size(); ++i) {
        if (c.devices[i] == Device::kDecoy) {
            EXPECT_EQ(testbed->open_count(int(i)), 0) << "a decoy was opened";
        }
    }
    if (c.expected != KELVRA_SUCCESS) {
        EXPECT_EQ(opened, nullptr);
        EXPECT_TRUE(rx_test::descriptors_back_to(descriptors_before))
            << "a context or handle stayed open";
        EXPECT_EQ(kelvra_seam::live_allocations(), 0);
        return;
    }
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->sample_type, KELVRA_SAMPLE_FLOAT32_IQ);
    EXPECT_EQ(device->streaming, 0);
    // The gain request shows which device the handle talks to. The log was cleared before the
    // open, so a single entry also shows that the open sent no request of its own.
    ASSERT_EQ(kelvra_set_vga_gain(device, 3), KELVRA_SUCCESS);
    const auto log = testbed->control_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].device_index, c.taken_index);
    EXPECT_FALSE(testbed->receive_mode()) << "opening must not switch receive mode on";
}

// In the two mixed layouts the receiver stands second, so taken_index is 1. The two refusal cases
// use an ordinary receiver and make its configuration or claim fail, which ends in NOT_FOUND just
// like an empty bus.
INSTANTIATE_TEST_SUITE_P(
    Receivers, OpenTest,
    ::testing::Values(
        OpenCase{"none", {}, false, false, KELVRA_ERROR_NOT_FOUND, -1},
        OpenCase{"decoy_only", {Device::kDecoy}, false, false, KELVRA_ERROR_NOT_FOUND, -1},
        OpenCase{
            "decoy_skipped", {Device::kDecoy, Device::kReceiver}, false, false, KELVRA_SUCCESS, 1},
        OpenCase{"unclaimable_then_receiver",
                 {Device::kUnclaimable, Device::kReceiver},
                 false,
                 false,
                 KELVRA_SUCCESS,
                 1},
        OpenCase{
            "unclaimable_only", {Device::kUnclaimable}, false, false, KELVRA_ERROR_NOT_FOUND, -1},
        OpenCase{
            "configuration_refused", {Device::kReceiver}, true, false, KELVRA_ERROR_NOT_FOUND, -1},
        OpenCase{"claim_refused", {Device::kReceiver}, false, true, KELVRA_ERROR_NOT_FOUND, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared step for the failure tests: fail one chosen call during an open and check that nothing is
// left behind.
class OpenFailureTest : public EmulatedTest {
  protected:
    // Makes call number nth at site fail during one open; true while the open failed that way.
    bool open_fails_at(site s, int nth, int expected, int descriptors_before) {
        kelvra_seam::arm(s, nth);
        kelvra_device* opened = nullptr;
        const int result = kelvra_open(&opened);
        // Disarmed before anything else runs. If the open made fewer than nth calls, the fault is
        // still pending and could otherwise hit the close below or the next open.
        kelvra_seam::clear_all();
        // Success means the open never reached call nth. The false result is what ends a caller's
        // loop, and the receiver is closed so that the next attempt starts from the same state.
        if (result == KELVRA_SUCCESS) {
            EXPECT_EQ(kelvra_close(opened), KELVRA_SUCCESS);
            return false;
        }
        EXPECT_EQ(result, expected) << "failure at call " << nth;
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(kelvra_seam::live_allocations(), 0) << "leak after failure at call " << nth;
        EXPECT_TRUE(rx_test::descriptors_back_to(descriptors_before))
            << "after failure at call " << nth;
        return true;
    }
};

// Every allocation of the open (record, ring, output buffer, transfer array and buffers through
// the library's allocator, then the converters' through theirs) fails in turn; each failure
// releases everything, and the receiver can be opened again afterwards.
TEST_F(OpenFailureTest, EachAllocationFailureIsNoMemAndReleasesEverything) {
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    const int descriptors = settled_descriptors();
    int failures = 0;
    for (site allocator : {site::kLibraryAlloc, site::kDspAlloc}) {
        // Counts nth up until an open succeeds. With k allocations at this site, attempts 1 to k
        // fail and attempt k + 1 ends the loop, so the number of allocations need not be known
        // here.
        for (int nth = 1; open_fails_at(allocator, nth, KELVRA_ERROR_NO_MEM, descriptors); ++nth) {
            ++failures;
            // Stops a loop that would never end if the open kept failing for some other reason.
            ASSERT_LT(nth, 1000);
        }
    }
    // A lower bound, not an exact count: at least one allocation for each ring slot and each
    // transfer buffer, and two more. Without it the test would pass even if no armed failure ever
    // took effect.
    EXPECT_GE(failures, KELVRA_RING_SLOTS + KELVRA_TRANSFER_COUNT + 2);
}

TEST_F(OpenFailureTest, TransferRecordFailureIsNoMem) {
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    const int descriptors = settled_descriptors();
    for (int nth = 1; nth <= KELVRA_TRANSFER_COUNT; ++nth) {
        EXPECT_TRUE(open_fails_at(site::kAllocTransfer, nth, KELVRA_ERROR_NO_MEM, descriptors));
    }
    // One past the last record the open succeeds, so it allocates exactly KELVRA_TRANSFER_COUNT of
    // them.
    EXPECT_FALSE(open_fails_at(site::kAllocTransfer, KELVRA_TRANSFER_COUNT + 1, KELVRA_ERROR_NO_MEM,
                               descriptors));
}

TEST_F(OpenFailureTest, LibusbInitFailureIsLibusbError) {
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    EXPECT_TRUE(open_fails_at(site::kUsbInit, 1, KELVRA_ERROR_LIBUSB, settled_descriptors()));
}

TEST(ErrorNameTest, EveryCodeHasItsTextAndOthersAreUnknown) {
    // The unknown values include neighbours of real codes, such as 2 above KELVRA_TRUE and -1004
    // below -1003, the gaps -1 and -3, and both ends of int.
    const std::pair<int, const char*> cases[] = {
        {0, "KELVRA_SUCCESS"},
        {1, "KELVRA_TRUE"},
        {-2, "KELVRA_ERROR_INVALID_PARAM"},
        {-5, "KELVRA_ERROR_NOT_FOUND"},
        {-6, "KELVRA_ERROR_BUSY"},
        {-11, "KELVRA_ERROR_NO_MEM"},
        {-1000, "KELVRA_ERROR_LIBUSB"},
        {-1001, "KELVRA_ERROR_THREAD"},
        {-1002, "KELVRA_ERROR_STREAMING_THREAD_ERR"},
        {-1003, "KELVRA_ERROR_STREAMING_STOPPED"},
        {-9999, "KELVRA_ERROR_OTHER"},
        {-3, "kelvra unknown error"},
        {2, "kelvra unknown error"},
        {-1004, "kelvra unknown error"},
        {-1, "kelvra unknown error"},
        {INT_MIN, "kelvra unknown error"},
        {INT_MAX, "kelvra unknown error"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_STREQ(kelvra_error_name(code), text) << code;
}

// An operation and the setup packet it must produce. In request_type, 0xC0 is a vendor request to
// the device with data coming in, and 0x40 one with data going out or none.
struct RequestCase {
    const char* name;
    int (*operation)(kelvra_device*);
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    // Bytes the host sends in the data stage; empty for IN requests and for requests without a
    // data stage.
    std::vector<uint8_t> out_data;
};

// Gains, AGC and sample rate travel in the index field and read back one byte. The frequency goes
// out as four bytes, lowest first: 0x05F5E100, which is 100 MHz, becomes 00 E1 F5 05. The bias
// switch has its state in the value field, a fixed index of 45 and no data, so its length is 0.
const RequestCase kRequestCases[] = {
    {"samplerate_fast",
     [](kelvra_device* d) { return kelvra_set_samplerate(d, 0); },
     0xC0,
     12,
     0,
     0,
     1,
     {}},
    {"samplerate_slow",
     [](kelvra_device* d) { return kelvra_set_samplerate(d, 1); },
     0xC0,
     12,
     0,
     1,
     1,
     {}},
    {"freq",
     [](kelvra_device* d) { return kelvra_set_freq(d, 0x05F5E100); },
     0x40,
     13,
     0,
     0,
     4,
     {0x00, 0xE1, 0xF5, 0x05}},
    {"freq_top",
     [](kelvra_device* d) { return kelvra_set_freq(d, 0xFFFFFFFFu); },
     0x40,
     13,
     0,
     0,
     4,
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {"lna_gain", [](kelvra_device* d) { return kelvra_set_lna_gain(d, 7); }, 0xC0, 14, 0, 7, 1, {}},
    {"mixer_gain",
     [](kelvra_device* d) { return kelvra_set_mixer_gain(d, 15); },
     0xC0,
     15,
     0,
     15,
     1,
     {}},
    {"vga_gain", [](kelvra_device* d) { return kelvra_set_vga_gain(d, 9); }, 0xC0, 16, 0, 9, 1, {}},
    {"lna_agc", [](kelvra_device* d) { return kelvra_set_lna_agc(d, 0); }, 0xC0, 17, 0, 0, 1, {}},
    {"mixer_agc",
     [](kelvra_device* d) { return kelvra_set_mixer_agc(d, 0); },
     0xC0,
     18,
     0,
     0,
     1,
     {}},
    {"bias_on", [](kelvra_device* d) { return kelvra_set_rf_bias(d, 1); }, 0x40, 21, 1, 45, 0, {}},
    {"bias_off", [](kelvra_device* d) { return kelvra_set_rf_bias(d, 0); }, 0x40, 21, 0, 45, 0, {}},
};

// Runs each test once per row of kRequestCases on a freshly opened receiver.
class RequestTest : public EmulatedTest, public ::testing::WithParamInterface<RequestCase> {
  protected:
    void SetUp() override {
        EmulatedTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_testbed());
        ASSERT_NO_FATAL_FAILURE(open_receiver());
        // Leaves only the operation's own requests in the log, which the size checks in the tests
        // depend on.
        testbed->clear_control_log();
    }
};

TEST_P(RequestTest, SendsOneTransferWithItsSetupFields) {
    const RequestCase& c = GetParam();
    ASSERT_EQ(c.operation(device), KELVRA_SUCCESS);
    const auto log = testbed->control_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bm_request_type, c.request_type);
    EXPECT_EQ(log[0].b_request, c.request);
    EXPECT_EQ(log[0].w_value, c.value);
    EXPECT_EQ(log[0].w_index, c.index);
    EXPECT_EQ(log[0].w_length, c.length);
    EXPECT_EQ(log[0].data, c.out_data);
}

// The stalled attempt is logged as well, so two calls must give two entries; a hidden retry would
// add a third and could turn the first result into a success.
TEST_P(RequestTest, StallIsLibusbError) {
    const RequestCase& c = GetParam();
    testbed->inject_control_fault(c.request, ControlFault::kStall, When::kOnce);
    EXPECT_EQ(c.operation(device), KELVRA_ERROR_LIBUSB);
    EXPECT_EQ(c.operation(device), KELVRA_SUCCESS) << "the fault was once only";
    EXPECT_EQ(testbed->control_log().size(), 2u) << "no retry";
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestTest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An IN reply of 0 bytes, or a frequency of which the receiver took 3 bytes, is a failure.
TEST_F(EmulatedTest, ShortDataStageIsLibusbError) {
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    ASSERT_NO_FATAL_FAILURE(open_receiver());
    for (const RequestCase& c : kRequestCases) {
        // This skips the bias requests, which have no data stage.
        if (c.length == 0) continue;  // nothing to shorten
        testbed->inject_control_fault(c.request, ControlFault::kShortReply, When::kOnce);
        EXPECT_EQ(c.operation(device), KELVRA_ERROR_LIBUSB) << c.name;
        // The second call shows that the one-time fault was used up, so it cannot spill over into
        // the next row, and that the receiver still answers after a short transfer.
        EXPECT_EQ(c.operation(device), KELVRA_SUCCESS) << c.name;
    }
}

// The plug-in relies on this to treat every request as failed while no receiver is open.
TEST_F(EmulatedTest, NullDeviceFailsEveryOperationWithoutSendingAnything) {
    // A receiver is present but never opened, so the empty log at the end means that no request
    // reached it, not that there was nothing to reach.
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    for (const RequestCase& c : kRequestCases) {
        EXPECT_EQ(c.operation(nullptr), KELVRA_ERROR_LIBUSB) << c.name;
    }
    EXPECT_EQ(kelvra_start_rx(
                  nullptr, [](kelvra_transfer*) { return 0; }, nullptr),
              KELVRA_ERROR_LIBUSB);
    EXPECT_EQ(kelvra_stop_rx(nullptr), KELVRA_ERROR_LIBUSB);
    // Closing nothing counts as success, unlike the other operations on a null device.
    EXPECT_EQ(kelvra_close(nullptr), KELVRA_SUCCESS);
    // 2 lies inside the valid range 0 to 5, so the refusal comes from the missing device and not
    // from the type.
    EXPECT_EQ(kelvra_set_sample_type(nullptr, 2), KELVRA_ERROR_INVALID_PARAM);
    kelvra_stats stats{};
    EXPECT_EQ(kelvra_get_stats(nullptr, &stats), KELVRA_ERROR_INVALID_PARAM);
    EXPECT_TRUE(testbed->control_log().empty());
}

// The record as a start finds it: pool, ring and output buffer in place, nothing streaming.
TEST_F(EmulatedTest, OpenFillsTheRecordAndItsTransferPool) {
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    ASSERT_NO_FATAL_FAILURE(open_receiver());
    EXPECT_NE(device->usb_context, nullptr);
    ASSERT_NE(device->usb_handle, nullptr);
    EXPECT_EQ(device->transfer_count, 16u);
    EXPECT_EQ(device->buffer_size, 262144u);
    EXPECT_EQ(device->callback, nullptr);
    EXPECT_EQ(device->streaming, 0);
    EXPECT_EQ(device->stop_requested, 0);
    EXPECT_EQ(device->sample_type, KELVRA_SAMPLE_FLOAT32_IQ);
    EXPECT_NE(device->output_buffer, nullptr);
    EXPECT_NE(device->float_converter, nullptr);
    EXPECT_NE(device->int16_converter, nullptr);

    std::vector<const void*> buffers;
    for (uint16_t* slot : device->ring) {
        ASSERT_NE(slot, nullptr);
        // Two transfers' worth of words, all zero: a slot may later take either kind of buffer.
        bool zero = true;
        // buffer_size is a byte count but is used here as a number of 16-bit words: 262144 words
        // are 524288 bytes, twice one transfer.
        for (uint32_t i = 0; i < device->buffer_size; ++i)
            zero = zero && slot[i] == 0;
        EXPECT_TRUE(zero) << "ring slot not cleared";
        buffers.push_back(slot);
    }
    ASSERT_NE(device->transfers, nullptr);
    for (uint32_t i = 0; i < device->transfer_count; ++i) {
        const libusb_transfer* t = device->transfers[i];
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(t->dev_handle, device->usb_handle) << i;
        EXPECT_EQ(t->type, LIBUSB_TRANSFER_TYPE_BULK) << i;
        // For libusb a timeout of 0 means no limit, so a transfer waits for data as long as it
        // takes.
        EXPECT_EQ(t->timeout, 0u) << i;
        EXPECT_EQ(t->length, 262144) << i;
        EXPECT_EQ(t->user_data, device) << i;
        EXPECT_EQ(t->callback, nullptr) << i;
        EXPECT_EQ(t->num_iso_packets, 0) << i;
        ASSERT_NE(t->buffer, nullptr) << i;
        buffers.push_back(t->buffer);
    }
    buffers.push_back(device->output_buffer);
    // Sorting puts equal pointers side by side, so one pass of adjacent_find catches any buffer
    // shared between the ring, the transfers and the output.
    std::sort(buffers.begin(), buffers.end());
    EXPECT_EQ(std::adjacent_find(buffers.begin(), buffers.end()), buffers.end())
        << "two owners share a buffer";
}

TEST_F(EmulatedTest, SampleTypeOutsideTheSixTypesIsRefusedAndKeepsTheOldOne) {
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    ASSERT_NO_FATAL_FAILURE(open_receiver());
    // A type other than the default float one, so that a refusal which fell back to the default
    // would be noticed.
    ASSERT_EQ(kelvra_set_sample_type(device, KELVRA_SAMPLE_INT16_ALT_IQ), KELVRA_SUCCESS);
    // -1 and 6 lie directly outside the valid range; the other two are the ends of the 32-bit
    // type.
    for (int32_t type : {-1, 6, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(kelvra_set_sample_type(device, type), KELVRA_ERROR_INVALID_PARAM) << type;
        EXPECT_EQ(device->sample_type, KELVRA_SAMPLE_INT16_ALT_IQ);
    }
}

TEST_F(EmulatedTest, CloseOfAnOpenReceiverSwitchesReceiveModeOffAndFreesEverything) {
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    const int descriptors = settled_descriptors();
    ASSERT_NO_FATAL_FAILURE(open_receiver());
    testbed->clear_control_log();
    EXPECT_EQ(kelvra_close(device), KELVRA_SUCCESS);
    // The record is gone after the close, so the fixture's pointer must not keep pointing at it.
    device = nullptr;
    const auto log = testbed->control_log();
    // Exactly one request even though nothing was streaming: receive mode is switched off on every
    // close of an open receiver, here with the value 0.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].b_request, KELVRA_REQ_RECEIVER_MODE);
    EXPECT_EQ(log[0].w_value, 0);
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);
    EXPECT_TRUE(rx_test::descriptors_back_to(descriptors));
}

TEST_F(EmulatedTest, CloseReportsAFailedModeOffButReleasesAll) {
    ASSERT_NO_FATAL_FAILURE(make_testbed());
    ASSERT_NO_FATAL_FAILURE(open_receiver());
    testbed->inject_control_fault(KELVRA_REQ_RECEIVER_MODE, ControlFault::kStall, When::kOnce);
    // The error only reports the failed request. The record is freed all the same, so a caller
    // must not use or close the handle again after this result.
    EXPECT_EQ(kelvra_close(device), KELVRA_ERROR_LIBUSB);
    device = nullptr;
    EXPECT_EQ(kelvra_seam::live_allocations(), 0);
    // Opening again needs to claim the interface, which works only if the failed close gave it
    // back.
    ASSERT_NO_FATAL_FAILURE(open_receiver()) << "the interface was released";
}

}  // namespace
