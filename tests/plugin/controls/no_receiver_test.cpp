// SPDX-License-Identifier: MIT
// With no receiver open the control exports behave as if every request had failed: the same log
// lines, results and notifications, and nothing reaches any device.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control_session.h"

namespace {

using kelvra_controls::Session;
using Notes = std::vector<int32_t>;

// Runs every control export that sends requests and checks what a failure of each gives.
// bias_state is never 1 here, so mode 1 always tries a bias request. lo_before is below the
// tuner's range in every situation, so re-tuning to it asks for 24 MHz.
void expect_every_request_failed(Session& s, int64_t lo_before) {
    const auto& api = s.api();
    s.mark();
    EXPECT_EQ(api.ExtIoSetMGC(1), 0);
    EXPECT_EQ(api.SetHWLO64(100000000), 0);
    EXPECT_EQ(api.SetHWLO(5000000), 0);
    EXPECT_EQ(api.GetHWLO64(), lo_before);
    EXPECT_EQ(s.notifications(), (Notes{101, 101, 101}));
    const std::string bias_failed = "<T>   Error setting bias T at SetHWLO64()\n";
    EXPECT_EQ(s.log(), "<T> SetHWLO64(" + std::to_string(lo_before) + ")\n" + bias_failed +
                           "  Error with setFrequency(24000000) at SetHWLO64() with internal freq "
                           "24000000. New internal freq 4294967295\n"
                           "<T> SetHWLO64(100000000)\n" +
                           bias_failed +
                           "  Error with setFrequency(100000000) at SetHWLO64() with internal freq "
                           "100000000. New internal freq 4294967295\n"
                           "<T> SetHWLO64(5000000)\n" +
                           bias_failed +
                           "  Error with setFrequency(24000000) at SetHWLO64() with internal freq "
                           "24000000. New internal freq 4294967295\n");

    s.mark();
    EXPECT_EQ(api.SetAttenuator(30), -1);
    EXPECT_EQ(api.GetActualAttIdx(), 16);
    EXPECT_EQ(s.notifications(), (Notes{108, 108, 108}));
    EXPECT_EQ(s.log(),
              "<T> SetAttenuator()\n<T> ExtIoSetGain( idx 26 == 33.7 dB )\n"
              "  Error with kelvra_set_lna_gain(14)\n  Error with kelvra_set_mixer_gain(12)\n"
              "<T>   Error with setIfGain()\n");

    s.mark();
    const char* message =
        "Error at kelvra_set_lna_agc() in OpenHW()! Code -1000: 'KELVRA_ERROR_LIBUSB'\n";
    EXPECT_EQ(api.ExtIoSetAGC(2), 1);
    EXPECT_EQ(api.ExtIoGetActualAGCidx(), 2);
    EXPECT_TRUE(s.notifications().empty());
    EXPECT_EQ(s.log(), "<T> ignoring ExtIoSetAGC( idx 2 )\n<T> " + std::string(message));
    EXPECT_EQ(s.boxes(), std::string("Error: ") + message);

    // The receiver of the testbed (if any) saw none of it.
    s.mark();
    EXPECT_TRUE(s.requests().empty());
}

void hand_over(Session& s) {
    const auto& api = s.api();
    kelvra_controls::restore_identifier_and_logging(api);
    kelvra_controls::init_hw(api);
    api.SetCallback(&kelvra_test::RecordingHost::callback);
}

FRESH_PROCESS_TEST(NoReceiver, BeforeOpenHw) {
    Session s;
    if (!kelvra_controls::make_session(&s)) return;
    hand_over(s);
    const std::size_t before = kelvra_test::vendor_requests(s.testbed()).size();
    expect_every_request_failed(s, 10000000);
    EXPECT_EQ(kelvra_test::vendor_requests(s.testbed()).size(), before);
}

FRESH_PROCESS_TEST(NoReceiver, AfterAFailedOpenHw) {
    Session s;
    kelvra_emu::TestbedConfig only_decoy;
    only_decoy.devices = {kelvra_emu::Device::kDecoy};
    if (!kelvra_controls::make_session(&s, only_decoy)) return;
    hand_over(s);
    ASSERT_FALSE(s.api().OpenHW());
    expect_every_request_failed(s, 10000000);
    EXPECT_TRUE(kelvra_test::vendor_requests(s.testbed()).empty());
}

FRESH_PROCESS_TEST(NoReceiver, AfterCloseHw) {
    Session s;
    if (!kelvra_controls::open_session(&s)) return;
    s.api().CloseHW();
    const std::size_t before = kelvra_test::vendor_requests(s.testbed()).size();
    expect_every_request_failed(s, 24000000);
    EXPECT_EQ(kelvra_test::vendor_requests(s.testbed()).size(), before);
}

}  // namespace
