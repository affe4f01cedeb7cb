// SPDX-License-Identifier: MIT
// Test host for the plug-in: loads ExtIO_Kelvra.so as a host program does, records what its
// callback receives, captures the message boxes on standard error and reads the log file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kelvra_emulator.h"
#include "plugin_api.h"
#include "stderr_capture.h"

namespace kelvra_test {

// The record of the 29 exports and the loader are the host program's (tools/plugin_api.h).
using ::PluginApi;

// The names of the 29 exports, in the order of the list in extio_exports.h.
const std::vector<std::string>& export_names();

// Path of the plug-in built with the tests.
const char* plugin_path();

// plugin_load(path): *api is empty first; false with *error set when the file cannot be loaded or
// any export is missing.
bool load_plugin(PluginApi* api, std::string* error, const char* path = plugin_path());

// One call of the host callback.
struct HostEvent {
    int32_t count;
    int32_t status;
    float iq_offset;
    bool has_data;
    bool on_caller_thread;  // came on the thread that created the RecordingHost
    std::thread::id thread;
};

// Records every call of the host callback (thread-safe). One per process: the callback is a plain
// C function. Keeps a copy of the bytes of the first keep_blocks data calls.
class RecordingHost {
  public:
    static RecordingHost& instance();
    static void callback(int32_t count, int32_t status, float iq_offset, void* data);

    void keep_block_bytes(std::size_t blocks, std::size_t bytes_per_block = 262144);
    void clear();

    std::vector<HostEvent> events() const;
    std::vector<int32_t> notifications() const;  // statuses of the count -1 calls, in order
    std::size_t block_count() const;             // data calls (count != -1)
    std::vector<std::vector<uint8_t>> kept_blocks() const;
    // Waits until at least n data calls have come; false on time-out.
    bool wait_for_blocks(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    RecordingHost();
    void record(int32_t count, int32_t status, float iq_offset, void* data);

    mutable std::mutex mutex_;
    std::thread::id caller_thread_;
    std::vector<HostEvent> events_;
    std::size_t blocks_ = 0;
    std::size_t keep_blocks_ = 0;
    std::size_t bytes_per_block_ = 262144;
    std::vector<std::vector<uint8_t>> kept_;
};

// Sends standard error (where the POSIX message boxes go) into a file while it lives, through
// the host program's capture. The file is named after the process, so that run_in_fresh_process
// can show what a child that died wrote.
class ScopedStderrCapture {
  public:
    ScopedStderrCapture();
    ~ScopedStderrCapture();
    ScopedStderrCapture(const ScopedStderrCapture&) = delete;
    ScopedStderrCapture& operator=(const ScopedStderrCapture&) = delete;
    std::string text() const;  // everything written so far
    void clear();              // forget what was written so far

  private:
    StderrCapture capture_;
};

// A fresh folder set as XDG_DESKTOP_DIR while it lives; removed afterwards.
class TempDesktop {
  public:
    TempDesktop();
    ~TempDesktop();
    TempDesktop(const TempDesktop&) = delete;
    TempDesktop& operator=(const TempDesktop&) = delete;
    const std::string& folder() const { return folder_; }
    std::string log_path() const;  // folder + "/ExtIO_Kelvra.log"
    bool log_exists() const;
    std::string log_text() const;  // empty when there is no file

  private:
    std::string folder_;
};

// The whole file, or empty when there is none.
std::string read_text_file(const std::string& path);

// The log text with each timestamp prefix replaced by "<T> ", after checking that it has the
// form "YYYY-MM-DD_hh:mm:ss ".
std::string mask_stamps(const std::string& log);
// The masked log text after the last opening banner (what this run wrote after opening).
std::string log_after_banner(const std::string& log);
// The exact text of one opening: "\n\n\n<T> " and the banner.
std::string opening_text();

// One vendor request as "b<request> v<value> i<index>" and, for an OUT data stage, " d<hex
// bytes>" (little-endian as sent), e.g. "b21 v1 i45" or "b13 v0 i0 d00366e01".
std::string describe(const kelvra_emu::ControlRecord& record);
// The receiver's vendor requests since the last clear, described.
std::vector<std::string> vendor_requests(const kelvra_emu::Testbed& testbed);
// The frequency request for freq_hz, described.
std::string freq_request(uint32_t freq_hz);

// How a test host introduces itself before OpenHW.
struct HostProfile {
    std::string name = "HDSDR";
    int32_t major = 2;
    int32_t minor = 80;
    bool stores_settings = true;  // hands back index 0 ("Kelvra_4.x") and the settings below
    bool enable_log = true;       // setting 1 = "1"
    std::vector<std::pair<int32_t, std::string>> settings;  // after indices 0 and 1
    bool asks_lists = true;  // GetAttenuators and ExtIoGetMGCs before OpenHW
    bool registers_callback = true;
};

// The order the plug-in relies on: VersionInfo, InitHW, SetCallback, the settings (index 0
// first), the list queries, OpenHW. Returns OpenHW's result.
bool open_in_documented_order(const PluginApi& api, const HostProfile& profile = {});
// The order real hosts use: settings first (beginning with index -1), InitHW, VersionInfo, the
// list queries, SetCallback, OpenHW. Returns OpenHW's result.
bool open_in_real_host_order(const PluginApi& api, const HostProfile& profile = {});

// Everything one end-to-end scenario needs, made in the right order: the temp desktop, the
// captured standard error, the emulated receiver (before the plug-in's first libusb_init) and
// the loaded plug-in. Use inside a FRESH_PROCESS_TEST only.
struct Rig {
    std::unique_ptr<TempDesktop> desktop;
    std::unique_ptr<ScopedStderrCapture> boxes;
    std::unique_ptr<kelvra_emu::Testbed> testbed;
    PluginApi api;
};
// Fails the test (returns false) when the testbed or the plug-in cannot be made.
bool make_rig(Rig* rig, const kelvra_emu::TestbedConfig& config = {});

// Runs body in a forked child, so that the plug-in's process-wide state and libusb start fresh;
// the child ends after timeout_s at the latest. The test fails when the child fails or dies.
void run_in_fresh_process(const std::function<void()>& body, int timeout_s = 60);

}  // namespace kelvra_test

// A test whose body runs in its own process (see run_in_fresh_process).
#define FRESH_PROCESS_TEST(suite, name)                              \
    static void suite##_##name##_body();                             \
    TEST(suite, name) {                                              \
        ::kelvra_test::run_in_fresh_process(&suite##_##name##_body); \
    }                                                                \
    static void suite##_##name##_body()
