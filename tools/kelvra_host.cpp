// kelvra-host: a small SDR host. It loads the plug-in file with dlopen, drives it through its
// exports in the order SDR hosts use (settings restored before OpenHW and stored before
// CloseHW), records the stream to WAV and draws its spectrum and waterfall.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "block_queue.h"
#include "host_options.h"
#include "kelvra_emulator.h"
#include "plugin_api.h"
#include "settings_file.h"
#include "spectrum.h"
#include "spectrum_picture.h"
#include "stderr_capture.h"
#include "wav_writer.h"

namespace {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,
    kExitPlugin = 3,
    kExitReceiver = 4,
    kExitOutput = 5,
    kExitStream = 6,
};

constexpr uint32_t kQueueSlots = 64;      // ~1.7 s at 2.5 MSPS, ~0.4 s at 10 MSPS
constexpr int32_t kLargestBlock = 65536;  // complex samples per callback the host takes
constexpr int kWaterfallRows = 512;
constexpr const char* kHostName = "kelvra-host";

// Status codes of the ExtIO callback that this host tells apart.
constexpr int32_t kStatusLoChanged = 101;
constexpr int32_t kStatusStop = 108;
constexpr int32_t kStatusAttChanged = 125;
constexpr int32_t kStatusIqOrder = 134;
constexpr int32_t kStatusListsChanged = 136;
constexpr int32_t kStatusAgcChanged = 140;
constexpr int32_t kStatusMgcChanged = 145;
constexpr int32_t kKnownStatus[] = {kStatusLoChanged, kStatusStop,         kStatusAttChanged,
                                    kStatusIqOrder,   kStatusListsChanged, kStatusAgcChanged,
                                    kStatusMgcChanged};
constexpr int kStatusSlots = 8;  // the seven above and "other"

// What the callback shares with the host's threads. The callback runs on the plug-in's
// conversion thread for blocks and on the host's calling thread for notifications.
struct CallbackShared {
    BlockQueue queue;
    std::atomic<uint64_t> blocks{0};      // data calls seen
    std::atomic<uint64_t> bad_blocks{0};  // data calls without data or with a count of 0
    std::atomic<uint32_t> status_count[kStatusSlots] = {};
    std::atomic<uint32_t> pending{0};  // bit per status slot, cleared by the host thread
};

CallbackShared* g_shared = nullptr;
volatile std::sig_atomic_t g_interrupted = 0;

int status_slot(int32_t status) {
    for (int i = 0; i < kStatusSlots - 1; ++i) {
        if (kKnownStatus[i] == status) return i;
    }
    return kStatusSlots - 1;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The host callback. Blocks are copied into the preallocated queue at once: the plug-in's
// buffer is only valid during the call, and files and FFTs belong on the writer thread.
extern "C" void host_callback(int32_t count, int32_t status, float /*iq_offset*/, void* data) {
    CallbackShared* shared = g_shared;
    if (shared == nullptr) return;
    if (count < 0) {
        const int slot = status_slot(status);
        shared->status_count[slot].fetch_add(1, std::memory_order_relaxed);
        shared->pending.fetch_or(1u << slot, std::memory_order_release);
        return;
    }
    if (count == 0 || data == nullptr) {
        shared->bad_blocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    shared->blocks.fetch_add(1, std::memory_order_relaxed);
    block_queue_push(&shared->queue, data, size_t(count) * 4, now_ns());
}

void on_sigint(int) {
    g_interrupted = 1;
}

// The writer thread's record: it alone touches the files and the analyzer while streaming.
struct Writer {
    BlockQueue* queue = nullptr;
    WavWriter* wav = nullptr;  // null: no WAV file
    std::FILE* raw = nullptr;
    std::string raw_path;
    SpectrumAnalyzer* analyzer = nullptr;
    int64_t block_period_ns = 0;  // set before the first block
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::string error_text;  // set before failed
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> bytes{0};
    uint64_t gaps = 0;
    int64_t longest_interval_ns = 0;
    int64_t first_arrival_ns = 0;
    int64_t last_arrival_ns = 0;
};

void writer_main(Writer* writer) {
    int64_t last_patch_ns = now_ns();
    for (;;) {
        const uint8_t* data = nullptr;
        uint32_t bytes = 0;
        int64_t arrival_ns = 0;
        if (!block_queue_peek(writer->queue, std::chrono::milliseconds(50), &data, &bytes,
                              &arrival_ns)) {
            if (writer->stop.load(std::memory_order_acquire)) break;
            continue;
        }
        if (writer->blocks.load(std::memory_order_relaxed) == 0) {
            writer->first_arrival_ns = arrival_ns;
        } else {
            const int64_t interval = arrival_ns - writer->last_arrival_ns;
            writer->longest_interval_ns = std::max(writer->longest_interval_ns, interval);
            // A pause of more than 2.5 block times means at least one block did not come.
            if (interval * 2 > writer->block_period_ns * 5) ++writer->gaps;
        }
        writer->last_arrival_ns = arrival_ns;
        if (!writer->failed.load(std::memory_order_relaxed)) {
            if (writer->wav != nullptr && !wav_append(writer->wav, data, bytes)) {
                writer->error_text =
                    "cannot write " + writer->wav->path + ": " + std::strerror(writer->wav->error);
                writer->failed.store(true, std::memory_order_release);
            }
            if (writer->raw != nullptr && std::fwrite(data, 1, bytes, writer->raw) != bytes) {
                writer->error_text =
                    "cannot write " + writer->raw_path + ": " + std::strerror(errno);
                writer->failed.store(true, std::memory_order_release);
            }
        }
        spectrum_add_iq16(writer->analyzer, reinterpret_cast<const int16_t*>(data), bytes / 4);
        block_queue_release(writer->queue);
        writer->blocks.fetch_add(1, std::memory_order_relaxed);
        writer->bytes.fetch_add(bytes, std::memory_order_relaxed);
        // Keep the header current, so a file cut short by a crash is still readable.
        if (writer->wav != nullptr && arrival_ns - last_patch_ns > 1000000000) {
            last_patch_ns = arrival_ns;
            if (!wav_patch_header(writer->wav) && !writer->failed.load()) {
                writer->error_text =
                    "cannot write " + writer->wav->path + ": " + std::strerror(writer->wav->error);
                writer->failed.store(true, std::memory_order_release);
            }
        }
    }
}

void fail_line(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kHostName, text.c_str());
}

std::string dirname_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string stem_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

std::string self_path() {
    char buffer[PATH_MAX];
    const ssize_t got = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (got <= 0) return "";
    buffer[got] = '\0';
    return buffer;
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The plug-in beside the program: ../ExtIO_Kelvra.so in the build tree (the program is in
// build/tools/), the program's own folder, or the installed plug-in folder.
std::string default_plugin_path() {
    const std::string dir = dirname_of(self_path());
    const std::string candidates[] = {dir + "/../ExtIO_Kelvra.so", dir + "/ExtIO_Kelvra.so",
                                      dir + "/" KELVRA_PLUGIN_REL_DIR "/ExtIO_Kelvra.so"};
    for (const std::string& candidate : candidates) {
        if (file_exists(candidate)) return candidate;
    }
    return candidates[0];
}

bool make_dirs(const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "/") return true;
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (!make_dirs(dirname_of(dir))) return false;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string default_settings_path(const std::string& plugin_path) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.config";
    }
    std::string name = plugin_path.substr(plugin_path.rfind('/') + 1);
    name = stem_of(name);
    return base + "/kelvra-host/" + (name.empty() ? "ExtIO_Kelvra" : name) + ".ini";
}

// Runs the program again under umockdev-wrapper, which preloads the USB emulation.
int reexec_under_umockdev(char** argv) {
    if (std::getenv("KELVRA_HOST_REEXEC") != nullptr) {
        fail_line("--emulate: umockdev's preload is still missing under umockdev-wrapper");
        return kExitReceiver;
    }
    setenv("KELVRA_HOST_REEXEC", "1", 1);
    const std::string self = self_path();
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; argv[i] != nullptr; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("umockdev-wrapper", args.data());
    fail_line(std::string("--emulate needs umockdev-wrapper (package umockdev): ") +
              std::strerror(errno));
    return kExitReceiver;
}

std::string trim_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// One line from what the plug-in wrote during a call: its message boxes are "Error: text".
std::string one_line(const std::string& captured) {
    std::string text = trim_line_end(captured);
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

const char* bias_mode_name(int mode) {
    switch (mode) {
        case 0:
            return "off";
        case 1:
            return "on";
        case 2:
            return "off in range";
        case 3:
            return "on in range";
        default:
            return "off (unknown mode)";
    }
}

struct PluginLists {
    std::vector<float> gains_db;
    std::vector<float> mgcs;
    std::vector<std::string> agcs;
    std::vector<double> rates;
};

void query_lists(const PluginApi& api, PluginLists* lists) {
    lists->gains_db.clear();
    lists->mgcs.clear();
    lists->agcs.clear();
    lists->rates.clear();
    float value = 0.0f;
    for (int i = 0; i < 256 && api.GetAttenuators(i, &value) == 0; ++i) {
        lists->gains_db.push_back(value);
    }
    for (int i = 0; i < 256 && api.ExtIoGetMGCs(i, &value) == 0; ++i)
        lists->mgcs.push_back(value);
    char text[256];
    for (int i = 0; i < 256; ++i) {
        std::memset(text, 0, sizeof text);
        if (api.ExtIoGetAGCs(i, text) != 0) break;
        text[sizeof text - 1] = '\0';
        lists->agcs.emplace_back(text);
    }
    double rate = 0.0;
    for (int i = 0; i < 16 && api.ExtIoGetSrates(i, &rate) == 0; ++i)
        lists->rates.push_back(rate);
}

std::vector<StoredSetting> read_plugin_settings(const PluginApi& api) {
    std::vector<StoredSetting> settings;
    std::vector<char> description(kSettingTextBytes);
    std::vector<char> value(kSettingTextBytes);
    for (int i = 0; i < 1000; ++i) {
        std::fill(description.begin(), description.end(), '\0');
        std::fill(value.begin(), value.end(), '\0');
        if (api.ExtIoGetSetting(i, description.data(), value.data()) != 0) break;
        description.back() = '\0';
        value.back() = '\0';
        settings.push_back({i, description.data(), value.data()});
    }
    return settings;
}

void set_value(std::vector<StoredSetting>* settings, int index, const std::string& value) {
    for (StoredSetting& setting : *settings) {
        if (setting.index == index) {
            setting.value = value;
            return;
        }
    }
    settings->push_back({index, "", value});
}

// What the host knows of the plug-in's state, re-read after each notification.
struct Readback {
    int64_t lo_hz = 0;
    int32_t gain_idx = 0;
    int32_t bias_mode = 0;
    int32_t agc_idx = 0;
    bool iq_order_told = false;
};

// Acts on the notifications that arrived during the last call, as a host does after it.
bool handle_notifications(const PluginApi& api, CallbackShared* shared, PluginLists* lists,
                          Readback* readback) {
    const uint32_t pending = shared->pending.exchange(0, std::memory_order_acquire);
    if (pending & (1u << status_slot(kStatusLoChanged))) readback->lo_hz = api.GetHWLO64();
    if (pending & (1u << status_slot(kStatusAttChanged)))
        readback->gain_idx = api.GetActualAttIdx();
    if (pending & (1u << status_slot(kStatusMgcChanged))) {
        readback->bias_mode = api.ExtIoGetActualMgcIdx();
    }
    if (pending & (1u << status_slot(kStatusAgcChanged))) {
        readback->agc_idx = api.ExtIoGetActualAGCidx();
    }
    if (pending & (1u << status_slot(kStatusIqOrder))) readback->iq_order_told = true;
    if (pending & (1u << status_slot(kStatusListsChanged))) {
        query_lists(api, lists);
        readback->gain_idx = api.GetActualAttIdx();
        readback->agc_idx = api.ExtIoGetActualAGCidx();
        readback->bias_mode = api.ExtIoGetActualMgcIdx();
    }
    return (pending & (1u << status_slot(kStatusStop))) != 0;
}

int nearest_gain(const std::vector<float>& gains_db, double db) {
    int best = 0;
    for (size_t i = 1; i < gains_db.size(); ++i) {
        if (std::fabs(gains_db[i] - db) < std::fabs(gains_db[size_t(best)] - db)) best = int(i);
    }
    return best;
}

std::string format_bytes(uint64_t bytes) {
    char text[32];
    if (bytes >= (1ull << 30)) {
        std::snprintf(text, sizeof text, "%.2f GiB", double(bytes) / double(1ull << 30));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(1ull << 20));
    }
    return text;
}

std::string notification_summary(const CallbackShared& shared) {
    std::string text;
    for (int i = 0; i < kStatusSlots; ++i) {
        const uint32_t n = shared.status_count[i].load(std::memory_order_relaxed);
        if (n == 0) continue;
        if (!text.empty()) text += ", ";
        text += (i < kStatusSlots - 1 ? std::to_string(kKnownStatus[i]) : std::string("other")) +
                " x" + std::to_string(n);
    }
    return text.empty() ? "none" : text;
}

uint32_t notification_total(const CallbackShared& shared) {
    uint32_t total = 0;
    for (const auto& count : shared.status_count)
        total += count.load(std::memory_order_relaxed);
    return total;
}

// Files that this run created, removed again when it fails before any sample was written.
struct CreatedFiles {
    std::vector<std::string> paths;
    void remove_all() {
        for (const std::string& path : paths)
            unlink(path.c_str());
        paths.clear();
    }
};

bool probe_writable(const std::string& path, CreatedFiles* created, std::string* error_text) {
    const bool existed = file_exists(path);
    std::FILE* file = std::fopen(path.c_str(), existed ? "r+b" : "wb");
    if (file == nullptr) {
        *error_text = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    if (!existed) created->paths.push_back(path);
    return true;
}

struct Outputs {
    std::string wav_path;
    std::string raw_path;
    std::string png_path;
    std::string csv_path;
    std::string settings_path;  // empty: none
};

void resolve_outputs(const HostOptions& options, const std::string& plugin_path, Outputs* out) {
    out->wav_path = options.wav_path;
    out->raw_path = options.raw_path;
    const std::string stem = !options.wav_path.empty() ? stem_of(options.wav_path) : "kelvra";
    out->png_path = !options.png_path.empty() ? options.png_path : stem + ".png";
    out->csv_path =
        !options.csv_path.empty() ? options.csv_path : stem_of(out->png_path) + "-spectrum.csv";
    if (!options.no_settings) {
        out->settings_path = !options.settings_path.empty() ? options.settings_path
                                                            : default_settings_path(plugin_path);
    }
}

void print_progress(double elapsed_s, uint64_t samples, double mb_per_s, uint64_t dropped,
                    uint32_t notifications) {
    std::fprintf(
        stderr, "\r  %6.1f s  %8.2f M samples  %6.1f MB/s  dropped %llu  notifications %u   ",
        elapsed_s, double(samples) / 1e6, mb_per_s, (unsigned long long)dropped, notifications);
    std::fflush(stderr);
}

int run(const HostOptions& options, char** argv) {
    if (options.emulate && !kelvra_emu::preload_active()) return reexec_under_umockdev(argv);

    const std::string plugin_path =
        options.plugin_path.empty() ? default_plugin_path() : options.plugin_path;
    Outputs outputs;
    resolve_outputs(options, plugin_path, &outputs);

    // Every output is checked before the receiver is touched.
    CreatedFiles created;
    std::string error_text;
    WavWriter wav;
    std::FILE* raw = nullptr;
    // Existing files are not truncated until the stream is about to start.
    for (const std::string* path :
         {&outputs.wav_path, &outputs.raw_path, &outputs.png_path, &outputs.csv_path}) {
        if (path->empty()) continue;
        if (!probe_writable(*path, &created, &error_text)) {
            fail_line(error_text);
            created.remove_all();
            return kExitOutput;
        }
    }
    if (!outputs.settings_path.empty()) {
        if (options.settings_path.empty()) make_dirs(dirname_of(outputs.settings_path));
        // A link is followed to its target; a device node or FIFO is never replaced.
        std::string target;
        if (!settings_file_target(outputs.settings_path, &target, &error_text)) {
            fail_line("settings file: " + error_text);
            created.remove_all();
            return kExitOutput;
        }
        const std::string temporary = settings_file_temporary(target);
        if (!probe_writable(temporary, &created, &error_text)) {
            fail_line("settings file: " + error_text);
            created.remove_all();
            return kExitOutput;
        }
        unlink(temporary.c_str());
    }
    auto close_outputs_on_failure = [&] {
        if (wav.file != nullptr) wav_close(&wav);
        if (raw != nullptr) std::fclose(raw);
        raw = nullptr;
        created.remove_all();
    };

    std::unique_ptr<kelvra_emu::Testbed> testbed;
    kelvra_emu::Source source;
    if (options.emulate) {
        // Before the plug-in's first libusb_init, which happens in OpenHW.
        testbed = kelvra_emu::Testbed::create();
        if (!testbed) {
            fail_line("the emulated receiver could not be set up");
            close_outputs_on_failure();
            return kExitReceiver;
        }
        source.kind = options.source_file.empty() ? kelvra_emu::SourceKind::tone
                                                  : kelvra_emu::SourceKind::file;
        source.path = options.source_file;
        if (!options.tones.empty()) {
            source.tones.clear();
            for (const EmulatedTone& tone : options.tones) {
                source.tones.push_back({tone.offset_hz, tone.level_dbfs});
            }
        }
        if (options.noise_dbfs) source.noise_dbfs = *options.noise_dbfs;
        if (options.seed) source.seed = *options.seed;
        testbed->set_source(source);
        testbed->set_paced(true);
    }

    PluginApi api;
    if (!plugin_load(plugin_path, &api, &error_text)) {
        fail_line(error_text);
        close_outputs_on_failure();
        return kExitPlugin;
    }

    auto shared = std::make_unique<CallbackShared>();
    if (!block_queue_init(&shared->queue, kQueueSlots, uint32_t(kLargestBlock) * 4)) {
        fail_line("out of memory for the block queue");
        close_outputs_on_failure();
        return kExitStream;
    }
    g_shared = shared.get();

    // The order of calls of an SDR host: VersionInfo, InitHW, SetCallback, the stored settings
    // (index 0 first), the list queries, OpenHW.
    api.VersionInfo(kHostName, 1, 0);
    char name[256] = {};
    char model[256] = {};
    int32_t hardware_type = 0;
    if (!api.InitHW(name, model, &hardware_type)) {
        fail_line("plug-in " + plugin_path + ": InitHW failed");
        close_outputs_on_failure();
        return kExitPlugin;
    }
    name[sizeof name - 1] = '\0';
    if (hardware_type != kHardwareTypeInt16) {
        fail_line("plug-in " + plugin_path + " delivers hardware type " +
                  std::to_string(hardware_type) + "; kelvra-host takes type 3 (16-bit I/Q)");
        close_outputs_on_failure();
        return kExitPlugin;
    }
    api.SetCallback(host_callback);

    // The plug-in's own values stand in for a settings file that does not exist yet.
    bool restored_from_file = false;
    const std::vector<StoredSetting> defaults = read_plugin_settings(api);
    std::vector<StoredSetting> restore = defaults;
    std::string warning_text;
    if (!outputs.settings_path.empty()) {
        std::vector<StoredSetting> stored;
        const int found =
            settings_file_read(outputs.settings_path, &stored, &error_text, &warning_text);
        if (found < 0) {
            fail_line(error_text);
            close_outputs_on_failure();
            return kExitOutput;
        }
        if (!warning_text.empty()) {
            fail_line("settings file " + outputs.settings_path + ": skipped " + warning_text);
        }
        const std::string identifier = defaults.empty() ? "" : defaults[0].value;
        if (found > 0 && !stored.empty() && stored[0].index == 0 && stored[0].value == identifier) {
            restore = stored;
            restored_from_file = true;
        } else if (found > 0) {
            fail_line("settings file " + outputs.settings_path +
                      " belongs to another plug-in or version; starting from the defaults");
        }
    }
    // Command-line values that only travel as settings.
    if (options.log) set_value(&restore, 1, "1");
    if (options.bias_min_khz) set_value(&restore, 9, std::to_string(*options.bias_min_khz));
    if (options.bias_max_khz) set_value(&restore, 10, std::to_string(*options.bias_max_khz));
    if (options.if_shift_off_hz) set_value(&restore, 11, std::to_string(*options.if_shift_off_hz));
    if (options.if_shift_on_hz) set_value(&restore, 12, std::to_string(*options.if_shift_on_hz));
    // Index -1 only says "this host stores settings"; then index 0, the identifier, first.
    api.ExtIoSetSetting(-1, "");
    for (const StoredSetting& setting : restore) {
        if (setting.index == 0) api.ExtIoSetSetting(0, setting.value.c_str());
    }
    for (const StoredSetting& setting : restore) {
        if (setting.index != 0) api.ExtIoSetSetting(setting.index, setting.value.c_str());
    }

    PluginLists lists;
    query_lists(api, &lists);
    int gain_request = -1;
    if (options.gain_idx) {
        if (*options.gain_idx >= int(lists.gains_db.size())) {
            fail_line("gain step " + std::to_string(*options.gain_idx) +
                      " out of range: the plug-in offers steps 0 to " +
                      std::to_string(int(lists.gains_db.size()) - 1));
            close_outputs_on_failure();
            return kExitUsage;
        }
        gain_request = *options.gain_idx;
    }
    if (options.gain_db) {
        const double lowest = lists.gains_db.empty() ? 0.0 : lists.gains_db.front();
        const double highest = lists.gains_db.empty() ? 0.0 : lists.gains_db.back();
        if (lists.gains_db.empty() || *options.gain_db < std::min(lowest, highest) - 5.0 ||
            *options.gain_db > std::max(lowest, highest) + 5.0) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "gain %.1f dB out of range: the plug-in offers %.1f to %.1f dB",
                          *options.gain_db, lowest, highest);
            fail_line(text);
            close_outputs_on_failure();
            return kExitUsage;
        }
        gain_request = nearest_gain(lists.gains_db, *options.gain_db);
    }
    if (options.rate_idx && *options.rate_idx >= int(lists.rates.size())) {
        fail_line("the plug-in offers no sample rate index " + std::to_string(*options.rate_idx));
        close_outputs_on_failure();
        return kExitUsage;
    }

    StderrCapture capture;
    const bool capturing = stderr_capture_begin(&capture);
    const bool opened = api.OpenHW();
    const std::string open_text = capturing ? stderr_capture_end(&capture) : "";
    Readback readback;
    if (!opened) {
        const std::string message = one_line(open_text);
        fail_line("receiver not opened; the plug-in says: " +
                  (message.empty() ? std::string("OpenHW failed without a message") : message));
        api.CloseHW();
        close_outputs_on_failure();
        return kExitReceiver;
    }
    // Messages of a successful open (a warning box, for instance) are passed on unchanged.
    if (!open_text.empty()) std::fputs(open_text.c_str(), stderr);
    bool stop_asked = handle_notifications(api, shared.get(), &lists, &readback);

    // Choices of this run, made as a user would in a host's controls.
    std::string control_error;
    if (options.rate_idx && api.ExtIoSetSrate(*options.rate_idx) != 0) {
        control_error =
            "the plug-in refused sample rate index " + std::to_string(*options.rate_idx);
    }
    if (control_error.empty() && gain_request >= 0 && api.SetAttenuator(gain_request) != 0) {
        control_error = "the plug-in refused gain step " + std::to_string(gain_request);
    }
    // The plug-in takes only bias modes 0 and 1 back as a setting; like a host that remembers
    // the entry it chose, the stored mode is selected again when the plug-in did not take it.
    std::optional<int> bias_mode = options.bias_mode;
    if (!bias_mode && restored_from_file) {
        for (const StoredSetting& setting : restore) {
            if (setting.index != 8 || (setting.value != "2" && setting.value != "3")) continue;
            if (api.ExtIoGetActualMgcIdx() != setting.value[0] - '0') {
                bias_mode = setting.value[0] - '0';
            }
        }
    }
    if (control_error.empty() && bias_mode) api.ExtIoSetMGC(*bias_mode);
    // The host's own changes send no notification: read the state back as a host's display does.
    readback.bias_mode = api.ExtIoGetActualMgcIdx();
    readback.gain_idx = api.GetActualAttIdx();
    readback.agc_idx = api.ExtIoGetActualAGCidx();
    stop_asked = handle_notifications(api, shared.get(), &lists, &readback) || stop_asked;
    if (!control_error.empty() || stop_asked) {
        fail_line(!control_error.empty() ? control_error
                                         : "the plug-in asked to stop (status 108) before "
                                           "streaming: a gain request failed");
        api.CloseHW();
        close_outputs_on_failure();
        return kExitReceiver;
    }

    const int32_t rate_hz = api.GetHWSR();
    const int32_t srate_idx = api.ExtIoGetActualSrateIdx();
    if (rate_hz <= 0) {
        fail_line("the plug-in reports a sample rate of " + std::to_string(rate_hz) + " Hz");
        api.CloseHW();
        close_outputs_on_failure();
        return kExitReceiver;
    }
    if (!outputs.wav_path.empty() &&
        !wav_open(&wav, outputs.wav_path, uint32_t(rate_hz), &error_text)) {
        fail_line(error_text);
        api.CloseHW();
        close_outputs_on_failure();
        return kExitOutput;
    }
    if (!outputs.raw_path.empty()) {
        raw = std::fopen(outputs.raw_path.c_str(), "wb");
        if (raw == nullptr) {
            fail_line("cannot write " + outputs.raw_path + ": " + std::strerror(errno));
            api.CloseHW();
            close_outputs_on_failure();
            return kExitOutput;
        }
        std::setvbuf(raw, nullptr, _IOFBF, 1 << 20);
    }

    SpectrumAnalyzer analyzer;
    const uint64_t expected_frames =
        uint64_t(options.duration_s * double(rate_hz) / double(options.fft_size));
    if (!spectrum_init(&analyzer, options.fft_size, double(rate_hz), expected_frames,
                       kWaterfallRows)) {
        fail_line("cannot set up the FFT");
        api.CloseHW();
        close_outputs_on_failure();
        return kExitStream;
    }
    Writer writer;
    writer.queue = &shared->queue;
    writer.wav = wav.file != nullptr ? &wav : nullptr;
    writer.raw = raw;
    writer.raw_path = outputs.raw_path;
    writer.analyzer = &analyzer;
    writer.block_period_ns = int64_t(double(kLargestBlock) * 1e9 / double(rate_hz));
    std::thread writer_thread(writer_main, &writer);

    std::printf("%s: %s, %s at %lld Hz, %d samples/s\n", kHostName,
                options.emulate ? "emulated receiver (umockdev)" : "USB receiver", name,
                (long long)options.lo_hz, rate_hz);
    std::fflush(stdout);

    const bool start_capturing = stderr_capture_begin(&capture);
    const int64_t start_ns = now_ns();
    const int32_t block_count = api.StartHW64(options.lo_hz);
    const std::string start_text = start_capturing ? stderr_capture_end(&capture) : "";
    if (!start_text.empty() && block_count > 0) std::fputs(start_text.c_str(), stderr);
    if (block_count <= 0 || block_count > kLargestBlock) {
        const std::string message = one_line(start_text);
        if (block_count > 0) api.StopHW();
        writer.stop.store(true, std::memory_order_release);
        writer_thread.join();
        api.CloseHW();
        g_shared = nullptr;
        spectrum_free(&analyzer);
        close_outputs_on_failure();
        fail_line(block_count <= 0
                      ? "StartHW64 refused to stream" +
                            (message.empty()
                                 ? std::string(" (the plug-in grants this host no full control)")
                                 : ": " + message)
                      : "StartHW64 announced blocks of " + std::to_string(block_count) +
                            " samples; kelvra-host takes at most " + std::to_string(kLargestBlock));
        return kExitReceiver;
    }
    readback.lo_hz = api.GetHWLO64();
    stop_asked = handle_notifications(api, shared.get(), &lists, &readback);

    // Receive until the duration is over, Ctrl-C, the plug-in's stop request or a write error.
    int64_t last_progress_ns = 0;
    const bool show_progress = !options.quiet && isatty(STDERR_FILENO) != 0;
    const uint64_t words_per_buffer = uint64_t(block_count) * 2;
    bool interrupted = false;
    uint64_t sent_a_tick_ago = 0;
    for (;;) {
        const int64_t t = now_ns();
        const double elapsed_s = double(t - start_ns) / 1e9;
        if (options.duration_s > 0.0 && elapsed_s >= options.duration_s) break;
        if (g_interrupted != 0) {
            interrupted = true;
            break;
        }
        if (stop_asked || writer.failed.load(std::memory_order_acquire)) break;
        if (show_progress && t - last_progress_ns > 250000000) {
            last_progress_ns = t;
            const uint64_t received = shared->blocks.load(std::memory_order_relaxed);
            uint64_t dropped = shared->queue.overflows.load(std::memory_order_relaxed);
            if (testbed) {
                // Buffers sent a progress tick ago must have arrived by now; the one being
                // converted at this moment is not dropped.
                dropped += sent_a_tick_ago > received ? sent_a_tick_ago - received : 0;
                sent_a_tick_ago = testbed->words_sent() / words_per_buffer;
            }
            print_progress(elapsed_s, received * uint64_t(block_count),
                           double(writer.bytes.load()) / 1e6 / std::max(elapsed_s, 1e-3), dropped,
                           notification_total(*shared));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int64_t stop_ns = now_ns();
    // With the emulated receiver the host can see what was sent: every buffer sent by now
    // should reach it within a few block times. What is still missing after that was dropped;
    // what the receiver sends while it is being stopped is not expected.
    uint64_t sent_buffers = 0;
    uint64_t lost_buffers = 0;
    if (testbed) {
        sent_buffers = testbed->words_sent() / words_per_buffer;
        const int64_t wait_until =
            now_ns() + std::max<int64_t>(100000000, 4 * writer.block_period_ns);
        while (shared->blocks.load() < sent_buffers && now_ns() < wait_until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const uint64_t arrived = shared->blocks.load();
        lost_buffers = sent_buffers > arrived ? sent_buffers - arrived : 0;
    }
    api.StopHW();
    stop_asked = handle_notifications(api, shared.get(), &lists, &readback) || stop_asked;
    if (show_progress && last_progress_ns != 0) std::fputs("\n", stderr);
    writer.stop.store(true, std::memory_order_release);
    writer_thread.join();

    // Settings go back to the store before CloseHW, read with increasing index.
    const std::vector<StoredSetting> final_settings = read_plugin_settings(api);
    api.CloseHW();
    g_shared = nullptr;
    testbed.reset();

    std::vector<std::string> written;
    std::vector<std::string> failures;
    if (!outputs.settings_path.empty() &&
        !settings_file_write(outputs.settings_path, final_settings, &error_text)) {
        failures.push_back(error_text);
    }
    if (writer.failed.load()) failures.push_back(writer.error_text);
    if (wav.file != nullptr) {
        const uint64_t wav_bytes = wav.data_bytes;
        if (!wav_close(&wav) && !writer.failed.load()) {
            failures.push_back("cannot write " + wav.path + ": " + std::strerror(wav.error));
        }
        written.push_back(outputs.wav_path + "  (WAV, 2 ch, 16-bit, " + std::to_string(rate_hz) +
                          " Hz, " + format_bytes(wav_bytes + kWavHeaderBytes) +
                          (wav_bytes + kWavHeaderBytes - 8 > 0xFFFFFFFFull ? ", RF64)" : ")"));
    }
    if (raw != nullptr) {
        if (std::fclose(raw) != 0 && !writer.failed.load()) {
            failures.push_back("cannot write " + outputs.raw_path + ": " + std::strerror(errno));
        }
        written.push_back(outputs.raw_path + "  (raw interleaved int16 I/Q)");
    }
    spectrum_finish(&analyzer);
    const std::vector<double> average_db = spectrum_average_db(analyzer);
    const int peak = spectrum_peak_bin(average_db);
    SpectrumPictureInput picture;
    picture.average_db = average_db;
    picture.rows = analyzer.rows.data();
    picture.row_count = analyzer.row_count;
    picture.row_seconds = spectrum_row_seconds(analyzer);
    picture.lo_hz = readback.lo_hz;
    picture.rate_hz = double(rate_hz);
    picture.title = std::string(name) + "  LO " + std::to_string(readback.lo_hz) + " Hz  " +
                    std::to_string(rate_hz) + " samples/s";
    const int32_t gain_idx = api.GetActualAttIdx();
    const float gain_db = gain_idx >= 0 && gain_idx < int(lists.gains_db.size())
                              ? lists.gains_db[size_t(gain_idx)]
                              : 0.0f;
    char subtitle[320];
    std::snprintf(subtitle, sizeof subtitle,
                  "%s  gain step %d (%.1f dB)  bias tee %s  FFT %d, Hann, %llu frames averaged  "
                  "waterfall row %.3f s",
                  options.emulate ? "emulated receiver" : "USB receiver", gain_idx, gain_db,
                  bias_mode_name(readback.bias_mode), options.fft_size,
                  (unsigned long long)analyzer.frame_count, picture.row_seconds);
    picture.subtitle = subtitle;
    RgbImage image;
    spectrum_picture_render(picture, &image);
    if (png_write_rgb(outputs.png_path, image, &error_text)) {
        written.push_back(outputs.png_path + "  (spectrum and waterfall)");
    } else {
        failures.push_back(error_text);
    }
    if (spectrum_write_csv(outputs.csv_path, average_db, readback.lo_hz, double(rate_hz),
                           &error_text)) {
        written.push_back(outputs.csv_path + "  (averaged spectrum, frequency_hz,power_dbfs)");
    } else {
        failures.push_back(error_text);
    }
    if (!outputs.settings_path.empty() && failures.empty()) {
        written.push_back(outputs.settings_path + "  (plug-in settings)");
    }
    spectrum_free(&analyzer);

    // The summary.
    const double seconds = double(stop_ns - start_ns) / 1e9;
    const uint64_t received = shared->blocks.load();
    const double predicted = block_count > 0 ? seconds * rate_hz / block_count : 0.0;
    std::printf("%s: received %.2f s from the %s", kHostName, seconds,
                options.emulate ? "emulated receiver" : "USB receiver");
    if (interrupted) std::printf(" (stopped by Ctrl-C)");
    std::printf(
        "\n  LO %lld Hz, %d samples/s (rate index %d), gain step %d (%.1f dB), bias tee %s\n",
        (long long)readback.lo_hz, rate_hz, srate_idx, gain_idx, gain_db,
        bias_mode_name(readback.bias_mode));
    if (readback.lo_hz != options.lo_hz) {
        std::printf("  note: asked for LO %lld Hz; the plug-in tuned %lld Hz (receiver limits)\n",
                    (long long)options.lo_hz, (long long)readback.lo_hz);
    }
    if (options.emulate && source.kind == kelvra_emu::SourceKind::tone) {
        std::printf("  source: ");
        for (size_t i = 0; i < source.tones.size(); ++i) {
            std::printf("%stone %+.0f Hz at %.1f dBFS", i > 0 ? ", " : "",
                        source.tones[i].offset_hz, source.tones[i].level_dbfs);
        }
        std::printf(", noise %.1f dBFS\n", source.noise_dbfs);
    }
    std::printf("  blocks:        %llu received of %d samples, %.1f predicted by rate and time\n",
                (unsigned long long)received, block_count, predicted);
    std::printf(
        "  gaps:          %llu (pauses over 2.5 block times; longest %.1f ms, a block "
        "lasts %.1f ms)\n",
        (unsigned long long)writer.gaps, double(writer.longest_interval_ns) / 1e6,
        double(writer.block_period_ns) / 1e6);
    const uint64_t overflows = shared->queue.overflows.load();
    if (options.emulate) {
        std::printf(
            "  dropped:       %llu buffers (the receiver sent %llu full buffers until the "
            "stop), %llu in this host's queue\n",
            (unsigned long long)lost_buffers, (unsigned long long)sent_buffers,
            (unsigned long long)overflows);
    } else {
        const double missing = predicted - double(received);
        std::printf(
            "  dropped:       about %.0f buffers missing against the prediction, %llu in "
            "this host's queue\n",
            missing > 0.0 ? missing : 0.0, (unsigned long long)overflows);
    }
    std::printf("  notifications: %s\n", notification_summary(*shared).c_str());
    if (peak >= 0) {
        std::printf("  strongest:     %.0f Hz (%+.0f Hz from the LO), %.1f dBFS\n",
                    spectrum_bin_hz(readback.lo_hz, rate_hz, options.fft_size, peak),
                    spectrum_bin_hz(0, rate_hz, options.fft_size, peak), average_db[size_t(peak)]);
    }
    if (options.log) {
        for (const StoredSetting& setting : final_settings) {
            if (setting.index == 2 && !setting.value.empty()) {
                std::printf("  plug-in log:   %s\n", setting.value.c_str());
            }
        }
    }
    for (size_t i = 0; i < written.size(); ++i) {
        std::printf("  %s %s\n", i == 0 ? "wrote:        " : "              ", written[i].c_str());
    }
    std::fflush(stdout);

    for (const std::string& failure : failures)
        fail_line(failure);
    if (!failures.empty()) return kExitOutput;
    if (stop_asked) {
        fail_line("the plug-in asked to stop (status 108): a gain request failed");
        return kExitStream;
    }
    if (received == 0 && seconds >= 1.0) {
        fail_line("no samples arrived in " + std::to_string(int(seconds)) + " s");
        return kExitStream;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    std::string error_text;
    const int parsed = parse_host_options(argc, argv, &options, &error_text);
    if (parsed == kParseHelp) {
        std::fputs(host_usage_text(), stdout);
        return kExitOk;
    }
    if (parsed == kParseError) {
        fail_line(error_text);
        return kExitUsage;
    }
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the program at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return run(options, argv);
}
