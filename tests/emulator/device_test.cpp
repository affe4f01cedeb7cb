// SPDX-License-Identifier: MIT
// Enumeration, the vendor requests and the control faults of the emulated receiver, through plain
// libusb.
#include "usb_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using kelvra_emu::ControlFault;
using kelvra_emu::Device;
using kelvra_emu::When;

using Emulated = emu_test::EmulatedUsb;

// ---- enumeration ----

TEST_F(Emulated, ListsTheConfiguredDevicesInOrderWithTheirDescriptors) {
    start({{Device::kDecoy, Device::kUnclaimable, Device::kReceiver}});
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 3);
    // Only the decoy has a product id of its own. The unclaimable device and the receiver share
    // 0x60a1, so a client can tell them apart only by trying to claim the interface.
    const uint16_t products[] = {0x60a7, 0x60a1, 0x60a1};
    for (int i = 0; i < 3; ++i) {
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        EXPECT_EQ(d.idVendor, 0x1d50);
        EXPECT_EQ(d.idProduct, products[i]) << "position " << i;
        EXPECT_EQ(d.bNumConfigurations, 1);
        EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_HIGH);
        libusb_config_descriptor* cfg = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(list[i], 0, &cfg), 0);
        EXPECT_EQ(cfg->bConfigurationValue, 1);
        ASSERT_EQ(cfg->bNumInterfaces, 1);
        const libusb_interface_descriptor& intf = cfg->interface[0].altsetting[0];
        EXPECT_EQ(intf.bInterfaceNumber, 0);
        ASSERT_EQ(intf.bNumEndpoints, 1);
        EXPECT_EQ(intf.endpoint[0].bEndpointAddress, 0x81);
        // The low two bits of bmAttributes hold the transfer type; the mask drops the others.
        EXPECT_EQ(intf.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(intf.endpoint[0].wMaxPacketSize, 512);
        libusb_free_config_descriptor(cfg);
    }
    // The 1 also drops the reference the list holds on each device, so list[i] must not be used
    // after this.
    libusb_free_device_list(list, 1);
}

// The search of the receiver library: the decoy is never opened, the unclaimable receiver says
// so, and the receiver behind it is the one that answers.
TEST_F(Emulated, SearchSkipsDecoyAndUnclaimableReceiver) {
    start({{Device::kDecoy, Device::kUnclaimable, Device::kReceiver}});
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 3);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(list[1], &h), 0);
    // Opening and configuring both succeed on this device; the refusal comes only at the claim. A
    // search that stopped at a successful open would settle on the wrong one.
    EXPECT_EQ(libusb_set_configuration(h, 1), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    libusb_close(h);
    libusb_free_device_list(list, 1);

    open();
    EXPECT_EQ(emu_test::set_receive_mode(handle, true), 0);
    const auto log = tb->control_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].device_index, 2);
    EXPECT_EQ(tb->open_count(0), 0);
    // One open was made by hand above and the other by the search in open(), which tries this
    // device, is refused and goes on to index 2.
    EXPECT_EQ(tb->open_count(1), 2);
    EXPECT_EQ(tb->open_count(2), 1);
    EXPECT_TRUE(tb->receive_mode());
}

TEST_F(Emulated, AcceptsOnlyInterfaceZeroAndConfigurationOne) {
    start();
    open();
    EXPECT_EQ(libusb_claim_interface(handle, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_set_configuration(handle, 2), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 0);
}

// Configuration and interface operations, refused ones too, are numbered in one sequence with the
// control requests, so the order between the two kinds shows.
TEST_F(Emulated, InterfaceOperationsShareTheRequestsSequence) {
    using kelvra_emu::InterfaceOp;
    // open() accounts for the first two records, configuration 1 and the claim of interface 0. The
    // refused claim and the release below add the other two, which makes four.
    start();
    open();
    EXPECT_EQ(libusb_claim_interface(handle, 1), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    ASSERT_EQ(libusb_release_interface(handle, 0), 0);
    const std::vector<kelvra_emu::InterfaceRecord> ops = tb->interface_log();
    const std::vector<kelvra_emu::ControlRecord> requests = tb->control_log();
    ASSERT_EQ(ops.size(), 4u);
    ASSERT_EQ(requests.size(), 1u);
    // The log keeps a refusal as a positive errno, here ENOENT, while the client sees the same
    // refusal as LIBUSB_ERROR_NOT_FOUND.
    const struct {
        InterfaceOp op;
        int value;
        int result;
    } want[] = {{InterfaceOp::kSetConfiguration, 1, 0},
                {InterfaceOp::kClaimInterface, 0, 0},
                {InterfaceOp::kClaimInterface, 1, ENOENT},
                {InterfaceOp::kReleaseInterface, 0, 0}};
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops[i].op, want[i].op);
        EXPECT_EQ(ops[i].value, want[i].value);
        EXPECT_EQ(ops[i].result, want[i].result);
        EXPECT_EQ(ops[i].device_index, 0);
        if (i > 0) {
            EXPECT_GT(ops[i].sequence, ops[i - 1].sequence);
        }
    }
    // The mode request was sent after the refused claim, ops[2], and before the release, ops[3],
    // so its number must lie strictly between theirs. Separate counters for the two logs could not
    // show this.
    EXPECT_GT(requests[0].sequence, ops[2].sequence);
    EXPECT_LT(requests[0].sequence, ops[3].sequence);
    // Clearing one log leaves the other alone, so the single mode request is still there.
    tb->clear_interface_log();
    EXPECT_TRUE(tb->interface_log().empty());
    EXPECT_EQ(tb->control_log().size(), 1u);
    // The interface was released above, so only the handle is left to close. The pointer is
    // cleared because the handle is gone after this.
    libusb_close(handle);
    handle = nullptr;
}

TEST_F(Emulated, RefusedConfigurationOrClaimLeavesNoReceiver) {
    // Each round refuses just one of the two steps, so the test shows that either refusal alone is
    // enough to make the search come back empty.
    for (bool refuse_config : {true, false}) {
        SCOPED_TRACE(refuse_config ? "configuration" : "claim");
        start();
        if (refuse_config) {
            tb->refuse_configuration(true);
        } else {
            tb->refuse_claim(true);
        }
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(libusb_open(list[0], &h), 0);
        const int cfg = libusb_set_configuration(h, 1);
        // The claim is made even when the configuration was refused, and it then succeeds. A
        // client has to check both results, as a good claim does not prove that the configuration
        // was set.
        const int claim = libusb_claim_interface(h, 0);
        EXPECT_EQ(cfg, refuse_config ? LIBUSB_ERROR_BUSY : 0);
        EXPECT_EQ(claim, refuse_config ? 0 : LIBUSB_ERROR_BUSY);
        libusb_close(h);
        libusb_free_device_list(list, 1);
        EXPECT_EQ(emu_test::open_receiver(ctx), nullptr);
        // The refusals last until they are cleared: the search just above met the same one. After
        // this call the same testbed yields a receiver.
        tb->clear_faults();
        handle = emu_test::open_receiver(ctx);
        EXPECT_NE(handle, nullptr);
        // The second round needs a fresh fixture within the same test, so the teardown is called
        // by hand. GoogleTest calls it once more after the body, hence the two pointers are reset
        // to null here.
        TearDown();
        handle = nullptr;
        ctx = nullptr;
    }
}

// ---- vendor requests ----

struct RequestCase {
    const char* name;
    // 0x40 is a vendor request to the device with an OUT data stage or none; 0xC0 is the IN form.
    // The same request number in the wrong direction is a case of its own, "gain_as_out_stalls".
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> out;  // OUT data stage
    uint16_t in_length;        // IN data stage length
    // On success this is the number of data bytes moved: 0 for a request without data, 1 for an IN
    // reply, 4 for "freq". A stall gives LIBUSB_ERROR_PIPE.
    int result;                // what libusb_control_transfer returns
};

// Each case gets a testbed of its own, so the log starts empty and must hold exactly one record
// after the request.
class RequestTest : public Emulated, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, RoundTripsAndIsLogged) {
    const RequestCase& c = GetParam();
    start();
    open();
    const auto before = std::chrono::steady_clock::now();
    // The filler differs from the expected reply byte 1, so a reply that was counted but never
    // stored would show.
    uint8_t buf[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    if (!c.out.empty()) std::memcpy(buf, c.out.data(), c.out.size());
    // OUT cases take their length from the data and IN cases from in_length. With neither, as in
    // "mode_on", the length is 0 and the buffer is not used.
    const uint16_t length = c.out.empty() ? c.in_length : static_cast<uint16_t>(c.out.size());
    const int r = libusb_control_transfer(handle, c.request_type, c.request, c.value, c.index, buf,
                                          length, 1000);
    EXPECT_EQ(r, c.result);
    if (c.in_length > 0 && r == 1) {
        EXPECT_EQ(buf[0], 1);  // the receiver's 1-byte reply
    }
    const auto log = tb->control_log();
    // This holds for the stalled cases too: a refused request is logged like an answered one.
    ASSERT_EQ(log.size(), 1u);
    const kelvra_emu::ControlRecord& e = log[0];
    EXPECT_EQ(e.bm_request_type, c.request_type);
    EXPECT_EQ(e.b_request, c.request);
    EXPECT_EQ(e.w_value, c.value);
    EXPECT_EQ(e.w_index, c.index);
    EXPECT_EQ(e.w_length, length);
    // For IN requests c.out is empty, so the log must hold no data for them; the reply is not
    // recorded.
    EXPECT_EQ(e.data, c.out);
    EXPECT_EQ(e.device_index, 0);
    EXPECT_GE(e.time, before);
    EXPECT_LE(e.time, std::chrono::steady_clock::now());
    tb->clear_control_log();
    EXPECT_TRUE(tb->control_log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, RequestTest,
    ::testing::Values(RequestCase{"mode_on", 0x40, 1, 1, 0, {}, 0, 0},
                      RequestCase{"mode_off", 0x40, 1, 0, 0, {}, 0, 0},
                      RequestCase{"rate_fast", 0xC0, 12, 0, 0, {}, 1, 1},
                      RequestCase{"rate_slow", 0xC0, 12, 0, 1, {}, 1, 1},
                      RequestCase{"rate_unknown_stalls", 0xC0, 12, 0, 2, {}, 1, LIBUSB_ERROR_PIPE},
                      RequestCase{"freq", 0x40, 13, 0, 0, {0x80, 0x96, 0x98, 0x00}, 0, 4},
                      RequestCase{"lna_gain", 0xC0, 14, 0, 7, {}, 1, 1},
                      RequestCase{"mixer_gain", 0xC0, 15, 0, 15, {}, 1, 1},
                      RequestCase{"vga_gain", 0xC0, 16, 0, 12, {}, 1, 1},
                      RequestCase{"lna_agc", 0xC0, 17, 0, 0, {}, 1, 1},
                      RequestCase{"mixer_agc", 0xC0, 18, 0, 0, {}, 1, 1},
                      RequestCase{"bias_on", 0x40, 21, 1, 45, {}, 0, 0},
                      RequestCase{"bias_off", 0x40, 21, 0, 45, {}, 0, 0},
                      RequestCase{"gain_as_out_stalls", 0x40, 14, 0, 7, {}, 0, LIBUSB_ERROR_PIPE},
                      RequestCase{"unknown_stalls", 0xC0, 99, 0, 0, {}, 1, LIBUSB_ERROR_PIPE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Emulated, ModeAndRateRequestsSetTheReceiverState) {
    start();
    open();
    EXPECT_FALSE(tb->receive_mode());
    EXPECT_EQ(tb->word_rate(), 20000000u);
    ASSERT_EQ(emu_test::set_rate_index(handle, 1), 1);
    EXPECT_EQ(tb->word_rate(), 5000000u);
    ASSERT_EQ(emu_test::set_rate_index(handle, 0), 1);
    EXPECT_EQ(tb->word_rate(), 20000000u);
    // A refused index must leave the rate as it was. Index 0 was set just before, so 20000000 has
    // to remain.
    ASSERT_EQ(emu_test::set_rate_index(handle, 2), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(tb->word_rate(), 20000000u);
    ASSERT_EQ(emu_test::set_receive_mode(handle, true), 0);
    EXPECT_TRUE(tb->receive_mode());
    ASSERT_EQ(emu_test::set_receive_mode(handle, false), 0);
    EXPECT_FALSE(tb->receive_mode());
    const auto log = tb->control_log();
    // Three rate requests, the stalled one included, and two mode requests make five.
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_LE(log[i - 1].time, log[i].time);
}

// ---- control faults ----

struct FaultCase {
    const char* name;
    ControlFault fault;
    uint8_t request;  // 14: IN, 1 byte; 13: OUT, 4 bytes
    // What libusb returns for a faulted request. A short reply is no error but a smaller byte
    // count: 2 instead of 4 for request 13, and 0 instead of 1 for request 14.
    int faulted_result;
};

class ControlFaultTest : public Emulated, public ::testing::WithParamInterface<FaultCase> {
  protected:
    int send(uint8_t request, unsigned timeout_ms = 2000) {
        uint8_t buf[4] = {1, 2, 3, 4};
        // Request 13 is the only one sent as OUT with four bytes; any other number goes out as a
        // one-byte IN. A new fault case with another OUT request needs a branch here and in
        // normal().
        if (request == 13)
            return libusb_control_transfer(handle, 0x40, 13, 0, 0, buf, 4, timeout_ms);
        return libusb_control_transfer(handle, 0xC0, request, 0, 3, buf, 1, timeout_ms);
    }
    int normal(uint8_t request) { return request == 13 ? 4 : 1; }
};

TEST_P(ControlFaultTest, SurfacesAsLibusbReportsIt) {
    const FaultCase& c = GetParam();
    start();
    open();
    struct WhenCase {
        When when;
        int n;
        // True where that request must fail. With kNth and n = 3 the pattern is normal, normal,
        // faulted, normal, normal: the fault strikes once and does not come back at the sixth.
        std::vector<bool> faulted;  // for five requests in a row
    };
    const WhenCase whens[] = {
        {When::kOnce, 1, {true, false, false, false, false}},
        {When::kAlways, 1, {true, true, true, true, true}},
        {When::kNth, 3, {false, false, true, false, false}},
    };
    // The patterns share one testbed, so each round must end with clear_faults(), or the kAlways
    // fault would spill into the kNth round.
    for (const WhenCase& w : whens) {
        SCOPED_TRACE(static_cast<int>(w.when));
        // The fault counts only requests of its own number. The mode request sent next does not
        // use up one of the three in the kNth case, so the third send() is still the one that
        // fails.
        tb->inject_control_fault(c.request, c.fault, w.when, w.n);
        // Another request is not affected.
        EXPECT_EQ(emu_test::set_receive_mode(handle, false), 0);
        for (size_t i = 0; i < w.faulted.size(); ++i) {
            // A request expected to time out waits briefly; the others have time to spare.
            const bool times_out = w.faulted[i] && c.faulted_result == LIBUSB_ERROR_TIMEOUT;
            EXPECT_EQ(send(c.request, times_out ? 100 : 2000),
                      w.faulted[i] ? c.faulted_result : normal(c.request))
                << "request " << i;
        }
        tb->clear_faults();
        // Shows that the request works again once the faults are cleared, which after kAlways
        // happens only through that call.
        EXPECT_EQ(send(c.request), normal(c.request));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ControlFaultTest,
    ::testing::Values(FaultCase{"stall_in", ControlFault::kStall, 14, LIBUSB_ERROR_PIPE},
                      FaultCase{"stall_out", ControlFault::kStall, 13, LIBUSB_ERROR_PIPE},
                      FaultCase{"short_in", ControlFault::kShortReply, 14, 0},
                      FaultCase{"short_out", ControlFault::kShortReply, 13, 2},
                      FaultCase{"no_reply_in", ControlFault::kNoReply, 14, LIBUSB_ERROR_TIMEOUT},
                      FaultCase{"no_reply_out", ControlFault::kNoReply, 13, LIBUSB_ERROR_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// A request without time limit that gets no reply blocks until clear_faults releases it; it then
// gets its normal answer.
TEST_F(Emulated, NoReplyWithoutTimeLimitIsReleasedByClearFaults) {
    start();
    open();
    tb->inject_control_fault(12, ControlFault::kNoReply, When::kOnce);
    // The transfer runs on its own thread because its timeout of 0 means no limit, and it would
    // block the test for good.
    auto pending = std::async(std::launch::async, [this] {
        uint8_t reply = 0;
        return libusb_control_transfer(handle, 0xC0, 12, 0, 1, &reply, 1, 0);
    });
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(tb->word_rate(), 20000000u);  // not answered, not done
    // This has to come before pending goes out of scope: a future from std::async waits for its
    // thread in its destructor.
    tb->clear_faults();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), 1);
    // The held request asked for rate index 1, so the change from 20000000 to 5000000 shows that
    // it was carried out on release and not just ended.
    EXPECT_EQ(tb->word_rate(), 5000000u);
}

// Destroying the testbed is the other way out of such a wait: the request ends with no-device.
TEST_F(Emulated, DestroyingTheTestbedEndsAHeldRequest) {
    start();
    open();
    tb->inject_control_fault(14, ControlFault::kNoReply, When::kAlways);
    auto pending = std::async(std::launch::async, [this] {
        uint8_t reply = 0;
        return libusb_control_transfer(handle, 0xC0, 14, 0, 1, &reply, 1, 0);
    });
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    // The testbed goes while the other thread is still inside libusb_control_transfer. The libusb
    // handle stays open, as that call is using it.
    tb.reset();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(handle);  // closing needs no ioctl; releasing the interface would
    handle = nullptr;
}

// The client's reaps after that release are answered until it has been told there is nothing left,
// however slowly it comes back for that last one: an ioctl that reaches umockdev after the testbed
// has gone is never answered. The client speaks usbdevfs itself, to be slow between its reaps.
TEST_F(Emulated, ASlowClientsReapsAfterTheReleaseAreAnswered) {
    start();
    open();
    // The path is taken from the open handle, so it must be read before the close below.
    const std::string node = emu_test::node_path(handle);
    const int fd = ::open(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << node;
    libusb_close(handle);  // nothing of libusb talks to the testbed after it has gone
    handle = nullptr;
    tb->inject_control_fault(14, ControlFault::kNoReply, When::kAlways);
    // Vendor IN request 14, wIndex 1, one byte.
    uint8_t setup_and_data[9] = {0xC0, 14, 0, 0, 1, 0, 1, 0, 0};
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.buffer = setup_and_data;
    // A control URB's buffer starts with the 8-byte setup packet and the data follows, so one data
    // byte makes 9.
    urb.buffer_length = sizeof setup_and_data;
    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
    // Joins on every way out. A failed ASSERT returns early, and destroying a std::thread that is
    // still joinable would terminate the whole test program.
    struct Joined {
        std::thread t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } destroy{std::thread([this] { tb.reset(); })};

    // Returns the ioctl result and errno as a pair, since errno belongs to the calling thread and
    // one of the calls is made on another. fd is captured by value so that the copy does not
    // depend on this stack frame.
    auto reap = [fd] {
        void* reaped = nullptr;
        const int r = ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped);
        return std::make_pair(r, r == 0 ? 0 : errno);
    };
    // EAGAIN only means that the destruction on the other thread has not ended the request yet, so
    // the loop polls. The deadline turns a request that never ends into a failure.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto first = reap();
    while (first.first != 0 && first.second == EAGAIN &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        first = reap();
    }
    ASSERT_EQ(first.first, 0) << std::strerror(first.second);
    // The ioctl itself succeeds; the request's own outcome is in the URB, as a negative errno.
    EXPECT_EQ(urb.status, -ENODEV);
    std::this_thread::sleep_for(200ms);  // the slow client
    // On a thread of its own, so that a reap never answered fails the test rather than hangs it.
    auto last = std::make_shared<std::promise<std::pair<int, int>>>();
    auto answered = last->get_future();
    // The detached thread may outlive the test, so it holds its own share of the promise and its
    // own copy of reap.
    std::thread([last, reap] { last->set_value(reap()); }).detach();
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    // EAGAIN says that no URB is left to reap, which is the answer the client waits for.
    EXPECT_EQ(answered.get(), std::make_pair(-1, EAGAIN));
    destroy.t.join();
    ::close(fd);
}

// A request that timed out is discarded; the receiver answers the next one normally.
TEST_F(Emulated, RequestAfterATimedOutOneIsAnswered) {
    start();
    open();
    tb->inject_control_fault(14, ControlFault::kNoReply, When::kOnce);
    uint8_t b = 0;
    // The two requests differ in wIndex, 1 and 2, so that the log can tell them apart. The
    // timed-out one is logged as well, hence two records.
    EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 14, 0, 1, &b, 1, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 14, 0, 2, &b, 1, 1000), 1);
    const auto log = tb->control_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].w_index, 1);
    EXPECT_EQ(log[1].w_index, 2);
}

}  // namespace
