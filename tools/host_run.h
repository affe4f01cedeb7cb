// SPDX-License-Identifier: MIT
// One run of kelvra-host as a single record, and the phases that fill it in the order an SDR
// host calls the plug-in. Each phase returns an exit code; on failure it leaves the reason in
// `failure` and what it acquired in the record, and host_run_release gives everything back in
// reverse order of acquisition.
#pragma once

#include <csignal>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_callback.h"
#include "host_files.h"
#include "host_options.h"
#include "kelvra_emulator.h"
#include "plugin_api.h"
#include "plugin_readback.h"
#include "recorder.h"
#include "settings_file.h"
#include "spectrum.h"
#include "wav_writer.h"

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,
    kExitPlugin = 3,
    kExitReceiver = 4,
    kExitOutput = 5,
    kExitStream = 6,
};

constexpr const char* kHostName = "kelvra-host";
constexpr int32_t kLargestBlock = 65536;  // complex samples per callback the host takes

struct kelvra_device;

struct Outputs {
    bool to_stdout = false;  // raw samples to standard output (-o -, --raw -)
    std::string wav_path;
    std::string raw_path;       // a --raw file; empty: none
    std::string raw_meta_path;  // SigMF description beside the raw file; empty: none
    std::string sigmf_data_path;
    std::string sigmf_meta_path;
    std::string png_path;
    std::string csv_path;
    std::string settings_path;  // empty: none
};

struct HostRun {
    const HostOptions* options = nullptr;
    std::string plugin_path;
    Outputs outputs;
    std::string failure;         // the one line a failed phase reports
    std::FILE* report = stdout;  // the summary's stream: stderr while samples go to stdout

    // Acquired in this order, released in the reverse one.
    CreatedFiles created;
    // The streamed outputs, opened (not truncated) before anything starts; -1: none.
    int wav_fd = -1;
    int raw_fd = -1;
    int sigmf_fd = -1;
    std::unique_ptr<kelvra_emu::Testbed> testbed;  // --emulate only
    kelvra_emu::Source source;
    // Receivers this host claims while the plug-in opens, so that its open takes the one of
    // --device; released right after OpenHW.
    std::vector<kelvra_device*> held;
    PluginApi api;
    std::unique_ptr<CallbackShared> shared;  // installed as the callback's record
    bool close_owed = false;                 // OpenHW was called: CloseHW is due
    WavWriter wav;
    std::FILE* raw = nullptr;
    std::FILE* sigmf_data = nullptr;
    bool committed = false;  // the outputs were started: from here on a failure keeps them
    SpectrumAnalyzer analyzer;
    Recorder recorder;
    std::thread recorder_thread;
    bool stop_owed = false;  // StartHW64 announced a stream: StopHW is due

    // What the plug-in said and what the host chose.
    char name[256] = {};
    PluginLists lists;
    std::vector<StoredSetting> stored;    // the named settings file as read before the run
    bool settings_writable = false;       // a save of it can succeed (else warned, not saved)
    std::vector<StoredSetting> restore;   // what ExtIoSetSetting handed the plug-in
    std::vector<StoredSetting> baseline;  // what the run started from: the file or the defaults
    bool restored_from_file = false;
    bool settings_saved = false;
    int gain_request = -1;
    Readback readback;
    std::string serial;       // of the receiver the plug-in opened; empty: unknown
    std::string usb_address;  // "bus 1, address 2"; empty: unknown
    int emulated_index = -1;  // --emulate: the emulated receiver the plug-in claimed
    int emulated_count = 0;
    bool sent_counted = false;  // the testbed counts what the streaming receiver sent
    bool stop_asked = false;
    int32_t rate_hz = 0;
    int32_t srate_idx = 0;
    int32_t block_count = 0;

    // The stream as it went.
    std::time_t start_utc = 0;
    int64_t start_ns = 0;
    int64_t stop_ns = 0;
    bool interrupted = false;
    // The stream stopped before the run's end (no block for longer than a stall may last).
    bool stream_stopped = false;
    int64_t last_block_ns = 0;  // 0: none came
    uint64_t sent_buffers = 0;
    uint64_t lost_buffers = 0;
    std::vector<StoredSetting> final_settings;
};

// What the command line names beyond the options' syntax: a --source-file to emulate from.
int check_inputs(HostRun* run);
// Where each file goes; every output is checked for writing before the receiver is touched, and a
// named settings file is read (and refused when it is not one).
int plan_outputs(HostRun* run, const std::string& plugin_path);
// The emulated receiver, before the plug-in's first libusb_init (in OpenHW).
int set_up_emulation(HostRun* run);
// plugin_load, the block queue, VersionInfo, InitHW, SetCallback.
int load_plugin(HostRun* run);
// ExtIoSetSetting of a whole set: the plug-in's defaults, the named settings file's values over
// them, and the command line's over both.
int restore_settings(HostRun* run);
// The list queries, and the command line's choices checked against them.
int query_choices(HostRun* run);
// OpenHW, then the run's rate, gain and bias choices as a host's controls make them.
int open_receiver(HostRun* run);
int configure(HostRun* run);
// --probe: what the opened receiver offers, printed; nothing is recorded.
int describe_receiver(HostRun* run);
// The sample conversion and the analyser planned (the files are started by stream).
int open_outputs(HostRun* run);
// StartHW64; once it streams the outputs are committed (existing files truncated, the WAV
// header and the SigMF descriptions written) and the writer thread started; receiving until
// the end, StopHW, the settings read back.
int stream(HostRun* run, const volatile std::sig_atomic_t* interrupted);
// The settings read back, saved to the named settings file (what this run changed, under its
// lock); a save that fails is one warning, never the run's failure.
int store_settings(HostRun* run);
// Gives back what the phases acquired: StopHW and the writer thread when still running,
// CloseHW, the callback's record, the emulated receiver; on a failure before the outputs were
// committed also the outputs, with the files this run created removed (existing files are left
// as they were), and the failure line. On success it closes and writes the
// outputs and prints the summary; the result is the run's exit code.
int host_run_release(HostRun* run, int code);

// The program's version, "kelvra-host 0.1.0".
std::string host_version_text();

// How long the stream may be silent before the run takes it as stopped: a few seconds, longer
// for the first block, which a receiver takes a while to send.
constexpr int64_t kStallLimitNs = 3000000000;
constexpr int64_t kFirstBlockLimitNs = 5000000000;

void fail_line(const std::string& text);

// A phase's failure: the reason kept for the one line host_run_release reports, and its code.
inline int fail(HostRun* run, int code, const std::string& text) {
    run->failure = text;
    return code;
}
