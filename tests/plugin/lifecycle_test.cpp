// SPDX-License-Identifier: MIT
// The plug-in's lifecycle as a host drives it, each scenario in a process of its own: the orders
// of host calls, the capability check, OpenHW's requests and failures, and streaming.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvra_dsp.h"
#include "plugin_harness.h"
#include "scenario_helpers.h"

namespace kelvra_test {
namespace {

using kelvra_emu::ControlFault;
using kelvra_emu::Device;
using kelvra_emu::When;
using std::chrono::seconds;

// Holds only while no sample block has been delivered yet, because it checks every recorded event:
// a block arrives with a count of 65536 and on another thread. Callers therefore run it before
// StartHW or after clearing the record.
void expect_open_notifications() {
    EXPECT_EQ(RecordingHost::instance().notifications(), kOpenNotifications);
    for (const HostEvent& event : RecordingHost::instance().events()) {
        // A count of -1 marks a status call, which carries no samples and must come on the thread
        // that called into the plug-in.
        EXPECT_EQ(event.count, -1);
        EXPECT_EQ(event.iq_offset, 0.0f);
        EXPECT_FALSE(event.has_data);
        EXPECT_TRUE(event.on_caller_thread);
    }
}

FRESH_PROCESS_TEST(HostOrder, DocumentedOrderOpensAndConfiguresTheReceiver) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    ASSERT_TRUE(open_in_documented_order(rig.api));
    EXPECT_EQ(vendor_requests(*rig.testbed), open_requests());
    expect_open_notifications();
    EXPECT_EQ(rig.boxes->text(), "");
    const std::string log = mask_stamps(rig.desktop->log_text());
    // The time stamps differ from run to run, so they are masked before the comparison. Only the
    // opening text is compared here; log_after_banner hands the rest to the next check.
    EXPECT_EQ(log.substr(0, opening_text().size()), opening_text());
    EXPECT_EQ(log_after_banner(rig.desktop->log_text()), kOpenLog);
    // With no gain or frequency chosen by the host, the open leaves gain index 16 and an LO of
    // 24000000.
    EXPECT_EQ(rig.api.GetActualAttIdx(), 16);
    EXPECT_EQ(rig.api.GetHWLO64(), 24000000);
    rig.api.CloseHW();
}

FRESH_PROCESS_TEST(HostOrder, RealHostOrderOpensAndConfiguresTheReceiver) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    ASSERT_TRUE(open_in_real_host_order(rig.api));
    EXPECT_EQ(vendor_requests(*rig.testbed), open_requests());
    expect_open_notifications();
    EXPECT_EQ(rig.boxes->text(), "");
    // The settings came before the log could open; InitHW opens it.
    EXPECT_EQ(log_after_banner(rig.desktop->log_text()),
              "<T> InitHW()\n  return with 1\n" + kOpenLog);
    // 65536 is the number of I/Q pairs the host gets per block, half of the 131072 words in one
    // receiver buffer.
    EXPECT_EQ(rig.api.StartHW(100000000), 65536);
    EXPECT_TRUE(RecordingHost::instance().wait_for_blocks(2, seconds(10)));
    rig.api.StopHW();
    // Real hosts read the settings back until the result is not 0.
    char description[1024], value[1024];
    int32_t index = 0;
    // The bound of 100 ends the loop even if the export kept returning 0. Stopping at 16 means
    // that settings 0 to 15 can be read.
    while (index < 100 && rig.api.ExtIoGetSetting(index, description, value) == 0)
        ++index;
    EXPECT_EQ(index, 16);
    rig.api.CloseHW();
}

FRESH_PROCESS_TEST(InitHW, FillsBothNamesWithinElevenBytesEveryTime) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    // The second pass refills both buffers first, so it shows that the names are written on every
    // call and not just on the first.
    for (int call = 0; call < 2; ++call) {
        char name[64];
        char model[64];
        // The X filling makes an overrun visible: ten characters and the terminator take bytes 0
        // to 10, so byte 11 must still be an X.
        std::memset(name, 'X', sizeof name);
        std::memset(model, 'X', sizeof model);
        int32_t type = 0;
        EXPECT_TRUE(rig.api.InitHW(name, model, &type));
        EXPECT_EQ(type, 3);
        // The explicit length of 11 keeps the terminating zero in the comparison; a plain C string
        // would stop before it.
        EXPECT_EQ(std::string(name, 11), std::string("Kelvra One\0", 11));
        EXPECT_EQ(std::string(model, 11), std::string("Kelvra One\0", 11));
        EXPECT_EQ(name[11], 'X');
        EXPECT_EQ(model[11], 'X');
    }
    // A host that passes no buffers gets nothing written.
    EXPECT_TRUE(rig.api.InitHW(nullptr, nullptr, nullptr));
}

// One host as the plug-in sees it: the name and version it gives, and which calls it makes before
// OpenHW. full_control is the expected verdict, that is, whether StartHW may stream.
struct CapabilityRow {
    const char* label;
    std::string host_name;
    int32_t major, minor;
    bool stores_settings, asks_att, asks_mgc;
    bool full_control;
    // Rows that list eight values leave this false; only name_taken_back sets it.
    bool then_without_name = false;  // a second VersionInfo without a name
};

// The rows pin both ways to pass. The exact name HDSDR passes from 2.52 on, so 2.51, a trailing
// space, lower case or a longer name starting with HDSDR all fail. Another name passes when the
// host asked for both the attenuator and the MGC list; one of them is not enough. A host that
// stored no settings fails even as HDSDR 3.0 with both lists asked.
const CapabilityRow kCapabilityRows[] = {
    {"hdsdr_2_51_is_not_above", "HDSDR", 2, 51, true, false, false, false},
    {"hdsdr_2_52", "HDSDR", 2, 52, true, false, false, true},
    {"hdsdr_3_0", "HDSDR", 3, 0, true, false, false, true},
    {"name_with_a_tail", "HDSDR ", 2, 80, true, false, false, false},
    {"name_in_other_case", "hdsdr", 2, 80, true, false, false, false},
    {"name_of_300_characters", "HDSDR" + std::string(295, 'x'), 3, 0, true, false, false, false},
    {"other_host_asking_both_lists", "SDR#", 1, 0, true, true, true, true},
    {"other_host_asking_gains_only", "SDR#", 1, 0, true, true, false, false},
    {"other_host_asking_mgcs_only", "SDR#", 1, 0, true, false, true, false},
    {"no_settings_stored", "HDSDR", 3, 0, false, true, true, false},
    {"name_taken_back", "HDSDR", 3, 0, true, false, false, false, true},
};

// Makes the host calls one by one instead of using open_in_documented_order, because the rows
// differ in exactly those calls. Everything the check depends on has to happen before OpenHW,
// where the verdict is logged and shown.
void run_capability_row(const CapabilityRow& row) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    api.VersionInfo(row.host_name.c_str(), row.major, row.minor);
    // The version stays the same and only the name is missing, so the refusal expected for this
    // row shows that the earlier HDSDR no longer counts.
    if (row.then_without_name) api.VersionInfo(nullptr, row.major, row.minor);
    char name[16], model[16];
    int32_t type = 0;
    api.InitHW(name, model, &type);
    api.SetCallback(&RecordingHost::callback);
    if (row.stores_settings) {
        api.ExtIoSetSetting(0, "Kelvra_4.x");
        api.ExtIoSetSetting(1, "1");
    }
    float value = 0.0f;
    // Asking for entry 0 alone is enough to count as having asked for the list.
    if (row.asks_att) api.GetAttenuators(0, &value);
    if (row.asks_mgc) api.ExtIoGetMGCs(0, &value);

    // The check decides only about streaming: OpenHW goes on and notifies either way.
    EXPECT_TRUE(api.OpenHW());
    expect_open_notifications();
    EXPECT_EQ(vendor_requests(*rig.testbed), open_requests());
    // Without the stored settings the log is not switched on, so there is no text to compare; the
    // message box below is still checked for such a row.
    if (row.stores_settings) {
        // A refusal adds two unstamped lines right after the entry line of OpenHW. The expected
        // text is built by writing that entry line, then the two lines, then kOpenLog without its
        // first line, so it relies on kOpenLog starting with exactly "<T> OpenHW()\n".
        const std::string expected_open =
            row.full_control ? kOpenLog
                             : "<T> OpenHW()\n"
                               "  SDR program not supported\n"
                               "  HDSDR version > 2.51 or SDR program with support for RF & IFgain "
                               "required\n" +
                                   kOpenLog.substr(std::strlen("<T> OpenHW()\n"));
        EXPECT_EQ(log_after_banner(rig.desktop->log_text()), expected_open);
    }
    EXPECT_EQ(rig.boxes->text(), row.full_control ? "" : kCapabilityBox);

    // Emptied here so that the checks below see only what StartHW itself sends and shows.
    rig.testbed->clear_control_log();
    rig.boxes->clear();
    if (row.full_control) {
        EXPECT_EQ(api.StartHW(100000000), 65536);
        // The start sends the rate first, then receive mode on, then the frequency. In b12 the
        // value i1 goes with the plug-in's rate index 0, 2500000; rate index 1 is sent as i0.
        const std::vector<std::string> start = {"b12 v0 i1", "b1 v1 i0", freq_request(100000000)};
        EXPECT_EQ(vendor_requests(*rig.testbed), start);
        EXPECT_TRUE(RecordingHost::instance().wait_for_blocks(1, seconds(10)));
        api.StopHW();
    } else {
        // Both start exports must refuse with 0 before anything reaches the receiver.
        EXPECT_EQ(api.StartHW(100000000), 0);
        EXPECT_EQ(api.StartHW64(100000000), 0);
        EXPECT_TRUE(vendor_requests(*rig.testbed).empty());
        EXPECT_EQ(RecordingHost::instance().block_count(), 0u);
    }
    // The refusal was shown once by OpenHW; a refused start does not open another box.
    EXPECT_EQ(rig.boxes->text(), "");
    api.CloseHW();
}

TEST(CapabilityCheck, DecidesWhetherStartHWStreams) {
    for (const CapabilityRow& row : kCapabilityRows) {
        SCOPED_TRACE(row.label);
        run_in_fresh_process([&] { run_capability_row(row); });
    }
}

// One step of OpenHW that fails and what must be left behind. fault_nth counts among requests with
// the number fault_request, and requests_sent includes the failing one: request 14 is the second
// of an open, so its row expects 2. log_tail is the last log line without its stamp, and the same
// text goes into the box.
struct OpenFailureRow {
    const char* label;
    int fault_request;  // 0: none
    int fault_nth;
    std::vector<Device> devices;
    std::size_t requests_sent;  // of open_requests()
    std::string log_tail;
    bool box;
    std::vector<int32_t> notifications;
    int32_t gain_idx_after;
};

// Gives the text that both the log and the message box must end up with, so each row names just
// the library call that failed.
std::string libusb_error(const char* operation) {
    return std::string("Error at ") + operation +
           " in OpenHW()! Code -1000: 'KELVRA_ERROR_LIBUSB'\n";
}

// After the row without a receiver, the rows follow the order of the requests of an open, stalling
// one at a time. In the last row the handle is already set up when the gain fails, which is why it
// differs: the host is told 108, the gain index becomes -1 and no box appears.
const OpenFailureRow kOpenFailureRows[] = {
    {"no_receiver",
     0,
     0,
     {Device::kDecoy},
     0,
     "Kelvra not found! Error code -5: 'KELVRA_ERROR_NOT_FOUND'\n",
     true,
     {},
     16},
    {"rf_bias", 21, 1, {Device::kReceiver}, 1, libusb_error("kelvra_set_rf_bias()"), true, {}, 16},
    {"lna_gain",
     14,
     1,
     {Device::kReceiver},
     2,
     libusb_error("kelvra_set_lna_gain()"),
     true,
     {},
     16},
    {"mixer_gain",
     15,
     1,
     {Device::kReceiver},
     3,
     libusb_error("kelvra_set_mixer_gain()"),
     true,
     {},
     16},
    {"vga_gain",
     16,
     1,
     {Device::kReceiver},
     4,
     libusb_error("kelvra_set_vga_gain()"),
     true,
     {},
     16},
    {"lna_agc", 17, 1, {Device::kReceiver}, 5, libusb_error("kelvra_set_lna_agc()"), true, {}, 16},
    {"mixer_agc",
     18,
     1,
     {Device::kReceiver},
     6,
     libusb_error("kelvra_set_mixer_agc()"),
     true,
     {},
     16},
    // The second VGA request is the gain row's: ExtIoSetGain fails, without a box of OpenHW.
    {"gain_row",
     16,
     2,
     {Device::kReceiver},
     11,
     "  Error setting gain at OpenHW()\n",
     false,
     {108},
     -1},
};

void run_open_failure_row(const OpenFailureRow& row) {
    Rig rig;
    kelvra_emu::TestbedConfig config;
    // The set of devices belongs to the testbed's configuration, so it has to be filled in before
    // make_rig builds the rig.
    config.devices = row.devices;
    ASSERT_TRUE(make_rig(&rig, config));
    if (row.fault_request != 0) {
        // Injected after the rig is ready and before the open, so the count of fault_nth starts
        // with OpenHW's own requests.
        rig.testbed->inject_control_fault(static_cast<uint8_t>(row.fault_request),
                                          ControlFault::kStall, When::kNth, row.fault_nth);
    }
    EXPECT_FALSE(open_in_documented_order(rig.api));
    const std::vector<std::string> all = open_requests();
    // The failing request is still recorded and nothing may follow it, so the expected list is a
    // prefix of a full open. For rf_bias it holds one entry, for gain_row eleven.
    EXPECT_EQ(vendor_requests(*rig.testbed),
              std::vector<std::string>(all.begin(), all.begin() + row.requests_sent));
    const std::string log = log_after_banner(rig.desktop->log_text());
    const std::string tail = "<T> " + row.log_tail;
    // Must stop the test here: with a log shorter than the tail the unsigned subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    EXPECT_EQ(rig.boxes->text(), row.box ? error_box(row.log_tail) : "");
    EXPECT_EQ(RecordingHost::instance().notifications(), row.notifications);
    // Read after the failed open: 16 is still the starting index, while -1 says that no gain row
    // is in force.
    EXPECT_EQ(rig.api.GetActualAttIdx(), row.gain_idx_after);
    rig.api.CloseHW();
}

TEST(OpenHW, EachFailureIsLoggedShownAndReported) {
    for (const OpenFailureRow& row : kOpenFailureRows) {
        SCOPED_TRACE(row.label);
        run_in_fresh_process([&] { run_open_failure_row(row); });
    }
}

FRESH_PROCESS_TEST(OpenHW, BeforeInitHWRefusesWithoutTouchingTheReceiver) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    api.SetCallback(&RecordingHost::callback);
    // These two settings switch the log on, so that the refusals below leave a trace even though
    // InitHW was not called.
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    api.ExtIoSetSetting(1, "1");
    const std::string refusal = "<T>   Error: previous InitHW() failed!\n";
    EXPECT_FALSE(api.OpenHW());
    EXPECT_EQ(api.StartHW(100000000), 0);
    EXPECT_EQ(api.StartHW64(100000000), 0);
    api.StopHW();
    api.CloseHW();
    // Each export writes its entry line and then the refusal. StartHW appears as StartHW64 because
    // both starts log under that one name.
    EXPECT_EQ(log_after_banner(rig.desktop->log_text()),
              "<T> OpenHW()\n" + refusal + "<T> StartHW64()\n" + refusal + "<T> StartHW64()\n" +
                  refusal + "<T> StopHW()\n" + refusal + "<T> CloseHW()\n" + refusal);
    EXPECT_TRUE(vendor_requests(*rig.testbed).empty());
    EXPECT_EQ(rig.boxes->text(), "");
    EXPECT_TRUE(RecordingHost::instance().events().empty());
}

FRESH_PROCESS_TEST(OpenHW, WithoutReceiverTheStreamExportsFailAsTheirRequestsWould) {
    Rig rig;
    kelvra_emu::TestbedConfig config;
    // The decoy is present but is not the receiver, so the open fails without a device handle and
    // the later exports have none to work with.
    config.devices = {Device::kDecoy};
    ASSERT_TRUE(make_rig(&rig, config));
    const PluginApi& api = rig.api;
    ASSERT_FALSE(open_in_documented_order(api));
    rig.boxes->clear();
    // The log only grows, so the length of this snapshot marks where the text of the calls below
    // begins.
    const std::string before = log_after_banner(rig.desktop->log_text());

    // The rate is the first thing a start asks for, so that is the call that fails. The text names
    // StartHW for StartHW64 as well.
    const std::string rate_error =
        "Error at kelvra_set_samplerate() in StartHW()! Code -1000: 'KELVRA_ERROR_LIBUSB'\n";
    EXPECT_EQ(api.StartHW(100000000), 0);
    EXPECT_EQ(api.StartHW64(100000000), 0);
    api.StopHW();
    // The failed switch returns 1 and leaves the rate as it was, which GetHWSR confirms with
    // 2500000.
    EXPECT_EQ(api.ExtIoSetSrate(1), 1);
    EXPECT_EQ(api.GetHWSR(), 2500000);
    api.CloseHW();
    EXPECT_EQ(log_after_banner(rig.desktop->log_text()).substr(before.size()),
              "<T> StartHW64()\n<T> " + rate_error + "<T> StartHW64()\n<T> " + rate_error +
                  "<T> StopHW()\n"
                  "<T> Error at kelvra_stop_rx()! Code -1000: 'KELVRA_ERROR_LIBUSB'\n"
                  "<T> Error at kelvra_set_samplerate() in ExtIoSetSrate() while stopped! Code "
                  "-1000: 'KELVRA_ERROR_LIBUSB'\n"
                  "<T> CloseHW()\n<T>   return\n");
    // Just the two starts show a box; the failures of StopHW and ExtIoSetSrate are only logged.
    EXPECT_EQ(rig.boxes->text(), error_box(rate_error) + error_box(rate_error));
    EXPECT_TRUE(vendor_requests(*rig.testbed).empty());
    EXPECT_EQ(RecordingHost::instance().block_count(), 0u);
}

// The known state switches the tee off; the reopened receiver must still get the mode's level.
TEST(OpenHW, ReopenedReceiverGetsTheBiasLevelOfItsMode) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        run_in_fresh_process([mode] {
            Rig rig;
            ASSERT_TRUE(make_rig(&rig));
            HostProfile profile;
            // Setting 8 carries the mode, and ExtIoGetActualMgcIdx reads the same value back
            // further down.
            profile.settings = {{8, std::to_string(mode)}};
            ASSERT_TRUE(open_in_documented_order(rig.api, profile));
            EXPECT_EQ(vendor_requests(*rig.testbed), open_requests(mode));
            rig.api.CloseHW();
            EXPECT_FALSE(rig.testbed->receive_mode());

            rig.testbed->clear_control_log();
            // Calls OpenHW alone, without restoring any setting, so the mode has to come from what
            // the plug-in kept across CloseHW.
            ASSERT_TRUE(rig.api.OpenHW());
            EXPECT_EQ(vendor_requests(*rig.testbed), open_requests(mode));
            EXPECT_EQ(rig.api.ExtIoGetActualMgcIdx(), mode);
            rig.api.CloseHW();
        });
    }
}

FRESH_PROCESS_TEST(OpenHW, SecondOpenReleasesTheStreamingReceiverFirst) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    ASSERT_EQ(api.StartHW(100000000), 65536);
    // Waiting for blocks makes sure that the second open meets a stream that is really running.
    ASSERT_TRUE(RecordingHost::instance().wait_for_blocks(2, seconds(10)));
    rig.testbed->clear_control_log();
    const std::string before = log_after_banner(rig.desktop->log_text());

    ASSERT_TRUE(api.OpenHW());
    // By the time OpenHW returns, the old stream must have ended; the new handle does not stream
    // until StartHW.
    EXPECT_TRUE(no_more_blocks(RecordingHost::instance().block_count()));
    // Stop and close of the earlier receiver (each switches receive mode off), then a full open.
    std::vector<std::string> expected = {"b1 v0 i0", "b1 v0 i0"};
    std::vector<std::string> reopen = open_requests();
    // These two entries differ from a first open because the host has tuned to 100000000 in the
    // meantime; the rest of the list is the same.
    reopen[6] = "b21 v0 i45";
    reopen[7] = freq_request(100000000);  // the LO the host had tuned
    expected.insert(expected.end(), reopen.begin(), reopen.end());
    EXPECT_EQ(vendor_requests(*rig.testbed), expected);
    EXPECT_EQ(log_after_banner(rig.desktop->log_text()).substr(before.size()),
              "<T> OpenHW()\n<T> StopHW()\n<T>   Kelvra present.\n<T> SetHWLO64(100000000)\n"
              "<T> ExtIoSetGain( idx 16 == 0.0 dB )\n");
    EXPECT_EQ(rig.boxes->text(), "");

    // The new handle streams.
    EXPECT_EQ(api.StartHW(100000000), 65536);
    EXPECT_TRUE(blocks_keep_coming());
    // Closes without StopHW, since CloseHW stops a running stream itself.
    api.CloseHW();
}

// The converter's output for the counting pattern, block after block from a fresh converter:
// every 131072-word buffer of it holds 0..65535 twice.
std::vector<std::vector<uint8_t>> reference_blocks(std::size_t count) {
    // Both converters live across the whole loop: they carry state from one buffer to the next, so
    // block n is right only after blocks 0 to n-1 went through the same pair.
    int16_iq_converter* int16 = int16_iq_converter_create();
    float_iq_converter* floats = float_iq_converter_create();
    std::vector<uint16_t> raw(131072);
    std::vector<uint8_t> output(131072 * 8);
    std::vector<std::vector<uint8_t>> blocks;
    for (std::size_t b = 0; b < count; ++b) {
        // Refilled before every conversion, so no block depends on what the previous call left in
        // the buffer. The cast wraps 65536 back to 0.
        for (std::size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<uint16_t>(i);
        // The converter reports here where the result lies, so the bytes are read through this
        // pointer and not straight from output.
        void* samples = nullptr;
        const int32_t n = convert_buffer(KELVRA_SAMPLE_INT16_IQ, raw.data(), 131072, output.data(),
                                         floats, int16, &samples);
        EXPECT_EQ(n, 65536);
        const auto* bytes = static_cast<const uint8_t*>(samples);
        // 65536 pairs of two 16-bit values make 262144 bytes. They are copied because the next
        // pass reuses the buffers.
        blocks.emplace_back(bytes, bytes + 262144);
    }
    int16_iq_converter_free(int16);
    float_iq_converter_free(floats);
    return blocks;
}

FRESH_PROCESS_TEST(Streaming, EachBlockIsOneHostCallWithTheConvertedWords) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    // Drops the notifications of the open, so that every event checked below must be a block.
    RecordingHost::instance().clear();
    // Keeps the bytes of the first six blocks only; later ones are just counted.
    RecordingHost::instance().keep_block_bytes(6);
    rig.testbed->clear_control_log();
    const std::string before = log_after_banner(rig.desktop->log_text());

    ASSERT_EQ(api.StartHW(100000000), 65536);
    const std::vector<std::string> start = {"b12 v0 i1", "b1 v1 i0", freq_request(100000000)};
    EXPECT_EQ(vendor_requests(*rig.testbed), start);
    ASSERT_TRUE(RecordingHost::instance().wait_for_blocks(8, seconds(10)));
    // Cleared while streaming, so the list compared after StopHW holds nothing but the stop's own
    // request.
    rig.testbed->clear_control_log();
    api.StopHW();
    // Taken after StopHW has returned: from then on no further block may reach the host.
    const std::size_t at_stop = RecordingHost::instance().block_count();
    EXPECT_TRUE(no_more_blocks(at_stop));
    EXPECT_EQ(vendor_requests(*rig.testbed), std::vector<std::string>{"b1 v0 i0"});
    EXPECT_FALSE(rig.testbed->receive_mode());

    for (const HostEvent& event : RecordingHost::instance().events()) {
        EXPECT_EQ(event.count, 65536);
        EXPECT_EQ(event.status, 0);
        EXPECT_EQ(event.iq_offset, 0.0f);
        EXPECT_TRUE(event.has_data);
        EXPECT_FALSE(event.on_caller_thread);
    }
    // Blocks the stream converted before StartHW had finished may not reach the host, so the
    // first one that did is looked up among the first few of the reference.
    const auto kept = RecordingHost::instance().kept_blocks();
    ASSERT_EQ(kept.size(), 6u);
    // Sixteen blocks are enough: the first kept block is looked up at positions 0 to 9, and the
    // sixth then lies at 14 at most.
    const auto reference = reference_blocks(16);
    const auto first = std::find(reference.begin(), reference.begin() + 10, kept[0]);
    // Has to end the test, because without a match the loop below would compare against unrelated
    // entries.
    ASSERT_NE(first, reference.begin() + 10) << "first block matches no converted buffer";
    for (std::size_t i = 1; i < kept.size(); ++i) {
        // Each kept block must be the direct successor of the one before it, so a lost, repeated
        // or swapped block fails here.
        EXPECT_TRUE(kept[i] == *(first + static_cast<std::ptrdiff_t>(i))) << "block " << i;
    }
    EXPECT_EQ(log_after_banner(rig.desktop->log_text()).substr(before.size()),
              "<T> StartHW64()\n<T> SetHWLO64(100000000)\n<T> StopHW()\n");
    api.CloseHW();
}

FRESH_PROCESS_TEST(Streaming, StartHWTwiceKeepsTheRunningStream) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    ASSERT_EQ(api.StartHW(100000000), 65536);
    ASSERT_TRUE(RecordingHost::instance().wait_for_blocks(2, seconds(10)));
    const std::string before = log_after_banner(rig.desktop->log_text());
    // The library answers the second start with BUSY, yet the host gets the normal 65536 and the
    // tuning is still carried out. The error is logged without a box, and a single StopHW ends the
    // stream.
    EXPECT_EQ(api.StartHW(100000000), 65536);
    EXPECT_EQ(log_after_banner(rig.desktop->log_text()).substr(before.size()),
              "<T> StartHW64()\n<T> Error at kelvra_start_rx()! Code -6: 'KELVRA_ERROR_BUSY'\n"
              "<T> SetHWLO64(100000000)\n");
    EXPECT_TRUE(blocks_keep_coming());
    EXPECT_EQ(rig.boxes->text(), "");
    api.StopHW();
    EXPECT_TRUE(no_more_blocks(RecordingHost::instance().block_count()));
    api.CloseHW();
}

FRESH_PROCESS_TEST(Streaming, CloseHWWhileStreamingStopsFirstAndTwiceIsHarmless) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    ASSERT_EQ(api.StartHW(100000000), 65536);
    ASSERT_TRUE(RecordingHost::instance().wait_for_blocks(2, seconds(10)));
    const std::string before = log_after_banner(rig.desktop->log_text());
    rig.testbed->clear_control_log();
    api.CloseHW();
    EXPECT_TRUE(no_more_blocks(RecordingHost::instance().block_count()));
    EXPECT_FALSE(rig.testbed->receive_mode());
    // One request comes from stopping the stream and one from closing the handle. The second
    // CloseHW finds nothing open, so the list must not grow.
    const std::vector<std::string> stop_and_close = {"b1 v0 i0", "b1 v0 i0"};
    EXPECT_EQ(vendor_requests(*rig.testbed), stop_and_close);
    api.CloseHW();
    EXPECT_EQ(vendor_requests(*rig.testbed), stop_and_close);
    EXPECT_EQ(log_after_banner(rig.desktop->log_text()).substr(before.size()),
              "<T> CloseHW()\n<T> StopHW()\n<T>   return\n<T> CloseHW()\n<T>   return\n");
    EXPECT_EQ(rig.boxes->text(), "");
}

// StartHW widens its 32-bit LO with its sign; StartHW64 passes all 64 bits on to the tuning.
FRESH_PROCESS_TEST(Streaming, StartPassesTheWholeLOToTheTuning) {
    Rig rig;
    ASSERT_TRUE(make_rig(&rig));
    const PluginApi& api = rig.api;
    ASSERT_TRUE(open_in_documented_order(api));
    // tuned is the frequency the receiver is asked for, lo_after the one reported back to the
    // host; both may differ from lo, while the log shows lo unchanged.
    struct Start {
        bool wide;
        int64_t lo;
        uint32_t tuned;
        int64_t lo_after;
    };
    // -5 ends at the lower limit 24000000; widened without its sign it would be 4294967291 and
    // tune far too high. 2147483647 is the largest value StartHW can pass. 5000000000 is held at
    // 4294967295, whereas cutting it to 32 bits would give 705032704.
    const Start starts[] = {
        {false, -5, 24000000, 24000000},
        {false, 2147483647, 2147483647, 2147483647},
        {true, 5000000000, 4294967295u, 4294967295},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.lo);
        rig.testbed->clear_control_log();
        const std::string before = log_after_banner(rig.desktop->log_text());
        const int32_t result =
            start.wide ? api.StartHW64(start.lo) : api.StartHW(static_cast<int32_t>(start.lo));
        EXPECT_EQ(result, 65536);
        const std::vector<std::string> expected = {"b12 v0 i1", "b1 v1 i0",
                                                   freq_request(start.tuned)};
        EXPECT_EQ(vendor_requests(*rig.testbed), expected);
        EXPECT_EQ(log_after_banner(rig.desktop->log_text()).substr(before.size()),
                  "<T> StartHW64()\n<T> SetHWLO64(" + std::to_string(start.lo) + ")\n");
        EXPECT_EQ(api.GetHWLO64(), start.lo_after);
        // Stopped in every round, because starting a running stream would add a BUSY line to the
        // log compared above.
        api.StopHW();
    }
    api.CloseHW();
}

struct ModuleFileRow {
    const char* label;
    const char* folder;
    const char* file;
    const char* restored_number;  // setting 14, or nullptr
    const char* device_number;
};

// The first name has two digits, and 2 must win over 7 and 27. In the second the file name has no
// digit, so the restored 4 stays, and the 9 of the folder is ignored.
const ModuleFileRow kModuleFileRows[] = {
    {"first_digit_of_the_name_counts", "plain", "ExtIO_Kelvra2b7.so", nullptr, "2"},
    {"digits_of_the_folder_do_not_count", "folder9", "ExtIO_Kelvra.so", "4", "4"},
};

TEST(OpenHW, DeviceNumberFollowsTheFirstDigitOfTheModuleFileName) {
    for (const ModuleFileRow& row : kModuleFileRows) {
        SCOPED_TRACE(row.label);
        run_in_fresh_process([&] {
            Rig rig;
            ASSERT_TRUE(make_rig(&rig));
            const std::filesystem::path folder =
                std::filesystem::path(rig.desktop->folder()) / row.folder;
            std::filesystem::create_directories(folder);
            const std::filesystem::path copy = folder / row.file;
            // The plug-in takes the number from the file it was loaded from, so the library has to
            // be copied under the wanted name and loaded from there.
            std::filesystem::copy_file(plugin_path(), copy);
            // The calls below go through this separately loaded copy; the rig supplies the
            // emulated receiver and the temporary folder.
            PluginApi api;
            std::string error;
            ASSERT_TRUE(load_plugin(&api, &error, copy.c_str())) << error;
            HostProfile profile;
            if (row.restored_number != nullptr) profile.settings = {{14, row.restored_number}};
            ASSERT_TRUE(open_in_documented_order(api, profile));
            char description[1024], value[1024];
            ASSERT_EQ(api.ExtIoGetSetting(14, description, value), 0);
            EXPECT_STREQ(value, row.device_number);
            ASSERT_EQ(api.ExtIoGetSetting(15, description, value), 0);
            // Setting 15 gives the path with links resolved, so the expected side is made
            // canonical too; the temporary folder may be reached through a link.
            EXPECT_EQ(std::string(value), std::filesystem::canonical(copy).string());
            api.CloseHW();
        });
    }
}

}  // namespace
}  // namespace kelvra_test
