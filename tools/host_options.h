// SPDX-License-Identifier: MIT
// Command line of kelvra-host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "receiver_description.h"
#include "source_options.h"

// Sample format of raw recordings and pipes; WAV files are always cs16.
enum class SampleFormat { kCs16, kCf32, kCu8, kCs8 };

// The receiver's tuning range: the plug-in clamps an LO outside it (plus the IF shift).
constexpr int64_t kLowestLoHz = kTunerMinHz;
constexpr int64_t kHighestLoHz = kTunerMaxHz;

struct HostOptions {
    std::string plugin_path;  // empty: the plug-in built or installed beside the program
    int64_t lo_hz = 100000000;
    std::optional<int> rate_idx;    // host_srate_idx: position in output_rates (0 = 2.5 MSPS)
    std::optional<int> gain_idx;    // row of the plug-in's gain list
    std::optional<double> gain_db;  // mapped to the nearest row
    std::optional<int> bias_mode;   // 0 off, 1 on, 2 off in range, 3 on in range
    std::optional<int32_t> bias_min_khz;
    std::optional<int32_t> bias_max_khz;
    std::optional<int32_t> if_shift_off_hz;
    std::optional<int32_t> if_shift_on_hz;
    bool clamp = false;       // an LO outside the range goes to the plug-in, which clamps it
    bool log = false;         // switch the plug-in's diagnostic log on
    double duration_s = 3.0;  // 0: until Ctrl-C (or -n)
    std::optional<uint64_t> sample_limit;  // -n: exactly this many complex samples
    std::string wav_path;                  // empty: no WAV file, or the default name (below)
    bool wav_default_name = true;          // no -o: kelvra_YYYYMMDD_HHMMSSZ_<LO>Hz.wav
    bool samples_to_stdout = false;        // -o -: raw samples to standard output
    std::string raw_path;                  // raw interleaved I/Q; "-": standard output; empty: none
    std::string sigmf_base;                // BASE.sigmf-data and BASE.sigmf-meta; empty: none
    SampleFormat format = SampleFormat::kCs16;
    bool fft_all = false;       // analyse every sample instead of a bounded frame rate
    bool probe = false;         // describe the receiver and stop
    bool list = false;          // list the attached receivers and stop
    std::string device_serial;  // the receiver to use; empty: the first usable one
    bool version = false;
    std::string png_path;       // empty: beside the WAV file (or kelvra.png)
    std::string csv_path;       // empty: beside the PNG file
    std::string settings_path;  // empty: none, the run starts from the plug-in's defaults
    int fft_size = 4096;
    bool quiet = false;
    bool emulate = false;
    std::vector<std::string> emulate_serials;   // one emulated receiver each; empty: one receiver
    kelvra_emu::SourceOptions emulated_source;  // --tone, --noise, --seed, --source-file
};

enum ParseResult { kParseOk = 0, kParseHelp = 1, kParseError = -1 };

// True when raw samples go to standard output: messages then all go to standard error.
bool writes_to_stdout(const HostOptions& options);
// "cs16", "cf32", "cu8", "cs8"; bytes of one complex sample (4, 8, 2, 2).
const char* sample_format_name(SampleFormat format);
int sample_format_bytes(SampleFormat format);

// Parses argv[1..]: "--name value" or "--name=value". On kParseError, *error_text is one line.
int parse_host_options(int argc, char** argv, HostOptions* options, std::string* error_text);

// Reads "100M", "2.5e6", "433.92M", "-250k": a number with an optional k, M or G factor, rounded
// to whole hertz. False when the text is not such a number.
bool parse_frequency_hz(const std::string& text, int64_t* hz);

const char* host_usage_text();
