// Command line of kelvra-host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct EmulatedTone {
    double offset_hz = 0.0;
    double level_dbfs = 0.0;
};

struct HostOptions {
    std::string plugin_path;  // empty: the plug-in built or installed beside the program
    int64_t lo_hz = 100000000;
    std::optional<int> rate_idx;    // host rate index: 0 = 2.5 MSPS, 1 = 10 MSPS
    std::optional<int> gain_idx;    // row of the plug-in's gain list
    std::optional<double> gain_db;  // mapped to the nearest row
    std::optional<int> bias_mode;   // 0 off, 1 on, 2 off in range, 3 on in range
    std::optional<int32_t> bias_min_khz;
    std::optional<int32_t> bias_max_khz;
    std::optional<int32_t> if_shift_off_hz;
    std::optional<int32_t> if_shift_on_hz;
    bool log = false;                     // switch the plug-in's diagnostic log on
    double duration_s = 3.0;              // 0: until Ctrl-C
    std::string wav_path = "kelvra.wav";  // empty: no WAV file
    std::string raw_path;                 // raw interleaved int16 I/Q; empty: none
    std::string png_path;                 // empty: beside the WAV file (or kelvra.png)
    std::string csv_path;                 // empty: beside the PNG file
    std::string settings_path;            // empty: $XDG_CONFIG_HOME/kelvra-host/ExtIO_Kelvra.ini
    bool no_settings = false;             // neither read nor write a settings file
    int fft_size = 4096;
    bool quiet = false;
    bool emulate = false;
    std::vector<EmulatedTone> tones;  // empty: the emulator's default tone
    std::optional<double> noise_dbfs;
    std::optional<uint64_t> seed;
    std::string source_file;  // raw receiver words instead of tones
};

enum ParseResult { kParseOk = 0, kParseHelp = 1, kParseError = -1 };

// Parses argv[1..]: "--name value" or "--name=value". On kParseError, *error_text is one line.
int parse_host_options(int argc, char** argv, HostOptions* options, std::string* error_text);

// Reads "100M", "2.5e6", "433.92M", "-250k": a number with an optional k, M or G factor, rounded
// to whole hertz. False when the text is not such a number.
bool parse_frequency_hz(const std::string& text, int64_t* hz);

const char* host_usage_text();
