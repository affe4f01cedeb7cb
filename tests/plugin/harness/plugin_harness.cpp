// SPDX-License-Identifier: MIT
// The test host of plugin_harness.h.
#include "plugin_harness.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Weak, so the program links without the leak checker too; the address is then null and must be
// tested before the call, as run_in_fresh_process does.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace kelvra_test {

namespace {

// The condition variable that goes with RecordingHost's mutex_: record() notifies it and
// wait_for_blocks() waits on it. One for the process is enough because there is one RecordingHost.
std::condition_variable& block_signal() {
    static std::condition_variable signal;
    return signal;
}

// Walks each list from index 0 until the export answers non-zero, and drops the values, since
// making the calls is the point. The limit of 64 ends the walk even when an export never reports
// the end of its list.
void ask_lists(const PluginApi& api) {
    float value = 0.0f;
    for (int32_t i = 0; i < 64 && api.GetAttenuators(i, &value) == 0; ++i) {
    }
    for (int32_t i = 0; i < 64 && api.ExtIoGetMGCs(i, &value) == 0; ++i) {
    }
    char text[64];
    for (int32_t i = 0; i < 64 && api.ExtIoGetAGCs(i, text) == 0; ++i) {
    }
    double rate = 0.0;
    for (int32_t i = 0; i < 64 && api.ExtIoGetSrates(i, &rate) == 0; ++i) {
    }
}

void hand_back_settings(const PluginApi& api, const HostProfile& profile) {
    api.ExtIoSetSetting(0, "Kelvra_4.x");
    api.ExtIoSetSetting(1, profile.enable_log ? "1" : "0");
    // Sent in the vector's order after 0 and 1, so an entry that repeats one of those indices
    // reaches the plug-in as a second, later call.
    for (const auto& [index, value] : profile.settings)
        api.ExtIoSetSetting(index, value.c_str());
}

void init_hw(const PluginApi& api) {
    char name[64] = "";
    char model[64] = "";
    int32_t type = 0;
    api.InitHW(name, model, &type);
}

}  // namespace

const std::vector<std::string>& export_names() {
    static const std::vector<std::string> names(std::begin(kExportNames), std::end(kExportNames));
    return names;
}

const char* plugin_path() {
    return KELVRA_PLUGIN_PATH;
}

bool load_plugin(PluginApi* api, std::string* error, const char* path) {
    *api = PluginApi{};
    return plugin_load(path, api, error);
}

// Whichever thread first calls instance() becomes the caller thread that on_caller_thread is
// measured against.
RecordingHost::RecordingHost() : caller_thread_(std::this_thread::get_id()) {}

RecordingHost& RecordingHost::instance() {
    static RecordingHost host;
    return host;
}

void RecordingHost::callback(int32_t count, int32_t status, float iq_offset, void* data) {
    instance().record(count, status, iq_offset, data);
}

void RecordingHost::record(int32_t count, int32_t status, float iq_offset, void* data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Notifications and data calls share one list, so their relative order can be read back.
        // Of the data pointer only its being non-null is kept.
        events_.push_back({count, status, iq_offset, data != nullptr,
                           std::this_thread::get_id() == caller_thread_,
                           std::this_thread::get_id()});
        if (count != -1) {
            ++blocks_;
            // With keep_blocks_ at its initial 0 nothing is copied. The copy takes
            // bytes_per_block_ bytes whatever count says, so that size must not exceed the buffer
            // the plug-in hands over.
            if (kept_.size() < keep_blocks_ && data != nullptr) {
                const auto* bytes = static_cast<const uint8_t*>(data);
                kept_.emplace_back(bytes, bytes + bytes_per_block_);
            }
        }
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once. Calls
    // with count -1 leave blocks_ unchanged and need no wake-up.
    if (count != -1) block_signal().notify_all();
}

void RecordingHost::keep_block_bytes(std::size_t blocks, std::size_t bytes_per_block) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_blocks_ = blocks;
    bytes_per_block_ = bytes_per_block;
}

// The limits set by keep_block_bytes() stay, so after a clear the next blocks are copied again
// from the first one.
void RecordingHost::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    blocks_ = 0;
    kept_.clear();
}

std::vector<HostEvent> RecordingHost::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the caller can walk it while plug-in threads go on recording.
    return events_;
}

std::vector<int32_t> RecordingHost::notifications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int32_t> statuses;
    for (const HostEvent& event : events_) {
        if (event.count == -1) statuses.push_back(event.status);
    }
    return statuses;
}

std::size_t RecordingHost::block_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
}

std::vector<std::vector<uint8_t>> RecordingHost::kept_blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

bool RecordingHost::wait_for_blocks(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep and after each wake-up, so blocks that came
    // earlier count and spurious wake-ups do no harm. n is a total since the last clear(), not a
    // number of further blocks: with 5 recorded, waiting for 3 returns at once.
    return block_signal().wait_for(lock, timeout, [&] { return blocks_ >= n; });
}

// Named after the process, so that run_in_fresh_process can show what a child that died wrote.
static std::string capture_path(pid_t pid) {
    return "/tmp/kelvra_stderr_" + std::to_string(pid);
}

ScopedStderrCapture::ScopedStderrCapture() {
    if (!stderr_capture_begin(&capture_, capture_path(getpid()))) {
        ADD_FAILURE() << "standard error cannot be captured";
    }
}

ScopedStderrCapture::~ScopedStderrCapture() {
    stderr_capture_end(&capture_);
}

std::string ScopedStderrCapture::text() const {
    return stderr_capture_text(capture_);
}

void ScopedStderrCapture::clear() {
    stderr_capture_clear(&capture_);
}

TempDesktop::TempDesktop() {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char name[] = "/tmp/kelvra_desktop_XXXXXX";
    if (mkdtemp(name) != nullptr) folder_ = name;
    setenv("XDG_DESKTOP_DIR", folder_.c_str(), 1);
}

TempDesktop::~TempDesktop() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string TempDesktop::log_path() const {
    return folder_ + "/ExtIO_Kelvra.log";
}

bool TempDesktop::log_exists() const {
    struct stat st {};
    return stat(log_path().c_str(), &st) == 0;
}

std::string TempDesktop::log_text() const {
    return read_text_file(log_path());
}

// A missing file and an empty one give the same result, so callers that must tell them apart need
// another check, such as log_exists().
std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string mask_stamps(const std::string& log) {
    // The trailing space belongs to the match, and "<T> " puts one back. A stamp of any other form
    // stays as it is, so a comparison with the expected text then fails.
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2} )");
    return std::regex_replace(log, stamp, "<T> ");
}

std::string opening_text() {
    return "\n\n\n<T> \n*********************\n*** RESTARTED LOG ***\n*********************\n\n";
}

std::string log_after_banner(const std::string& log) {
    const std::string masked = mask_stamps(log);
    const std::string banner = opening_text();
    // Masking comes first because the banner text itself contains "<T> ". The last match is taken
    // since one log can hold several openings; without a banner the whole masked log is returned.
    const std::size_t at = masked.rfind(banner);
    return at == std::string::npos ? masked : masked.substr(at + banner.size());
}

std::string describe(const kelvra_emu::ControlRecord& record) {
    char text[64];
    std::snprintf(text, sizeof text, "b%u v%u i%u", record.b_request, record.w_value,
                  record.w_index);
    std::string out = text;
    if (!record.data.empty()) {
        out += " d";
        for (uint8_t byte : record.data) {
            // Two digits for each byte, so 10 becomes "0a" and the string can be split back into
            // bytes.
            std::snprintf(text, sizeof text, "%02x", byte);
            out += text;
        }
    }
    return out;
}

std::vector<std::string> vendor_requests(const kelvra_emu::Testbed& testbed) {
    std::vector<std::string> out;
    for (const kelvra_emu::ControlRecord& record : testbed.control_log()) {
        // Bits 5 and 6 of the request type hold its class, and 0x40 there means vendor. Both
        // directions pass (0x40 and 0xC0), while standard requests (0x00 and 0x80) are dropped.
        if ((record.bm_request_type & 0x60) == 0x40) out.push_back(describe(record));
    }
    return out;
}

// Must match describe() character for character. For 24000000, which is 0x016E3600, the lowest
// byte goes first and the data part is "d00366e01".
std::string freq_request(uint32_t freq_hz) {
    char text[64];
    std::snprintf(text, sizeof text, "b13 v0 i0 d%02x%02x%02x%02x", freq_hz & 0xFF,
                  (freq_hz >> 8) & 0xFF, (freq_hz >> 16) & 0xFF, (freq_hz >> 24) & 0xFF);
    return text;
}

bool open_in_documented_order(const PluginApi& api, const HostProfile& profile) {
    // Creates the recorder on this thread before the plug-in can call back; a first use from a
    // plug-in thread would make that one the caller thread.
    RecordingHost::instance();
    api.VersionInfo(profile.name.c_str(), profile.major, profile.minor);
    init_hw(api);
    if (profile.registers_callback) api.SetCallback(&RecordingHost::callback);
    if (profile.stores_settings) hand_back_settings(api, profile);
    if (profile.asks_lists) ask_lists(api);
    return api.OpenHW();
}

bool open_in_real_host_order(const PluginApi& api, const HostProfile& profile) {
    RecordingHost::instance();
    if (profile.stores_settings) {
        api.ExtIoSetSetting(-1, "");
        hand_back_settings(api, profile);
    }
    init_hw(api);
    api.VersionInfo(profile.name.c_str(), profile.major, profile.minor);
    if (profile.asks_lists) ask_lists(api);
    if (profile.registers_callback) api.SetCallback(&RecordingHost::callback);
    return api.OpenHW();
}

bool make_rig(Rig* rig, const kelvra_emu::TestbedConfig& config) {
    // First, so that XDG_DESKTOP_DIR already points to the temporary folder when the plug-in is
    // loaded. After a failure further down, the parts made so far stay in *rig and are released
    // with it.
    rig->desktop = std::make_unique<TempDesktop>();
    // Before the capture, so that the reason of a failure stays visible.
    rig->testbed = kelvra_emu::Testbed::create(config);
    if (rig->testbed == nullptr) {
        ADD_FAILURE() << "no emulated receiver (run under umockdev-wrapper)";
        return false;
    }
    rig->boxes = std::make_unique<ScopedStderrCapture>();
    std::string error;
    if (!load_plugin(&rig->api, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

void run_in_fresh_process(const std::function<void()>& body, int timeout_s) {
    // Unwritten stdio output would be copied into the child by fork and could appear twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return;
    }
    if (child == 0) {
        // Nothing handles SIGALRM here, so its default action ends a hanging child, and the parent
        // reports a death by signal.
        alarm(static_cast<unsigned>(timeout_s));
        body();
        // _exit skips the exit-time leak check of a sanitizer build: run it here.
        if (__lsan_do_recoverable_leak_check != nullptr &&
            __lsan_do_recoverable_leak_check() != 0) {
            ADD_FAILURE() << "the scenario leaked memory (see the report above)";
        }
        std::fflush(nullptr);
        // The exit code is the only verdict the parent gets. _exit also keeps the child from
        // returning into the test runner and going on with the remaining tests.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed in its process (see above)";
    } else {
        ADD_FAILURE() << "the scenario's process died from signal " << WTERMSIG(status);
    }
    // Left behind only when the child ended without cleaning up: show it (sanitizer reports).
    const std::string left = capture_path(child);
    const std::string text = read_text_file(left);
    if (!text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::fprintf(stderr, "standard error of the scenario's process:\n%s\n", text.c_str());
    }
    unlink(left.c_str());
}

}  // namespace kelvra_test
