// SPDX-License-Identifier: MIT
#include "host_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

bool parse_double(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

bool parse_int64(const std::string& text, int64_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    *value = parsed;
    return true;
}

// "2.5" and "10" are MSPS; anything else is a rate in samples/s as --lo reads it ("10M",
// "2.5e6", "1e7", "2500000").
bool parse_rate(const std::string& text, int* rate_idx) {
    double value = 0.0;
    if (parse_double(text, &value) && (value == 2.5 || value == 10.0)) {
        *rate_idx = value == 2.5 ? 0 : 1;
        return true;
    }
    int64_t hz = 0;
    if (!parse_frequency_hz(text, &hz) || (hz != 2500000 && hz != 10000000)) return false;
    *rate_idx = hz == 2500000 ? 0 : 1;
    return true;
}

bool parse_bias(const std::string& text, int* mode) {
    static const char* const names[] = {"off", "on", "off-in-range", "on-in-range"};
    for (int i = 0; i < 4; ++i) {
        if (text == names[i] || text == std::to_string(i)) {
            *mode = i;
            return true;
        }
    }
    return false;
}

struct Parser {
    int argc;
    char** argv;
    int next;
    std::string* error_text;
    std::string* lo_text;  // the last --lo value as written
    std::string* lo_name;  // and the name it was given under (-f or --lo)
    bool* duration_given;
};

// The value of option name: the text after '=' or the next argument.
bool take_value(Parser* parser, const std::string& name, const std::string* inline_value,
                std::string* value) {
    if (inline_value != nullptr) {
        *value = *inline_value;
        return true;
    }
    if (parser->next >= parser->argc) {
        *parser->error_text = "option " + name + " needs a value (see --help)";
        return false;
    }
    *value = parser->argv[parser->next++];
    return true;
}

bool fail(std::string* error_text, const std::string& text) {
    *error_text = text;
    return false;
}

// One option; false with the error text set.
bool parse_one(Parser* parser, const std::string& name, const std::string* inline_value,
               HostOptions* options, bool* help) {
    std::string* error_text = parser->error_text;
    static const char* const without_value[] = {
        "--help",        "-h",      "--log",     "--quiet", "-q",        "--emulate", "--no-wav",
        "--no-settings", "--clamp", "--fft-all", "--probe", "--version", "-V",        "--list"};
    bool flag = false;
    for (const char* candidate : without_value)
        flag = flag || name == candidate;
    if (flag) {
        if (inline_value != nullptr) return fail(error_text, "option " + name + " takes no value");
        if (name == "--help" || name == "-h") *help = true;
        if (name == "--log") options->log = true;
        if (name == "--quiet" || name == "-q") options->quiet = true;
        if (name == "--emulate") options->emulate = true;
        if (name == "--no-wav") {
            options->wav_path.clear();
            options->wav_default_name = false;
        }
        // The default since runs are stateless; it cancels an earlier --settings.
        if (name == "--no-settings") options->settings_path.clear();
        if (name == "--clamp") options->clamp = true;
        if (name == "--fft-all") options->fft_all = true;
        if (name == "--probe") options->probe = true;
        if (name == "--list") options->list = true;
        if (name == "--version" || name == "-V") options->version = true;
        return true;
    }
    static const char* const with_value[] = {
        "--plugin",      "--lo",       "-f",         "--rate",           "--gain",
        "--gain-db",     "--bias",     "--bias-min", "--bias-max",       "--if-shift-off",
        "--if-shift-on", "--duration", "-d",         "--output",         "-o",
        "--raw",         "--png",      "--csv",      "--settings",       "--fft",
        "--tone",        "--noise",    "--seed",     "--source-file",    "--sigmf",
        "--format",      "-n",         "--device",   "--emulate-serials"};
    bool known = false;
    for (const char* candidate : with_value)
        known = known || name == candidate;
    if (!known) return fail(error_text, "unknown option '" + name + "' (see --help)");

    std::string value;
    if (!take_value(parser, name, inline_value, &value)) return false;
    const std::string bad = "invalid value '" + value + "' for " + name + ": ";
    int64_t integer = 0;
    double real = 0.0;
    if (name == "--plugin") {
        if (value.empty()) return fail(error_text, bad + "empty path");
        options->plugin_path = value;
    } else if (name == "--lo" || name == "-f") {
        if (!parse_frequency_hz(value, &integer)) return fail(error_text, bad + "not a frequency");
        options->lo_hz = integer;
        *parser->lo_text = value;
        *parser->lo_name = name;
    } else if (name == "--rate") {
        int rate_idx = 0;
        if (!parse_rate(value, &rate_idx)) {
            return fail(error_text,
                        bad + "the sample rate is 2.5 or 10 (MSPS), or 2.5M, 10M, 2.5e6, 1e7");
        }
        options->rate_idx = rate_idx;
    } else if (name == "--gain") {
        if (!parse_int64(value, &integer)) return fail(error_text, bad + "not a gain step index");
        if (integer < 0 || integer > 1000) return fail(error_text, bad + "out of range");
        options->gain_idx = static_cast<int>(integer);
        options->gain_db.reset();
    } else if (name == "--gain-db") {
        std::string number = value;
        if (number.size() > 2 && (number.ends_with("dB") || number.ends_with("db"))) {
            number.resize(number.size() - 2);
        }
        if (!parse_double(number, &real)) return fail(error_text, bad + "not a gain in dB");
        options->gain_db = real;
        options->gain_idx.reset();
    } else if (name == "--bias") {
        int mode = 0;
        if (!parse_bias(value, &mode)) {
            return fail(error_text, bad + "use off, on, off-in-range or on-in-range (0 to 3)");
        }
        options->bias_mode = mode;
    } else if (name == "--bias-min" || name == "--bias-max") {
        if (!parse_int64(value, &integer)) return fail(error_text, bad + "not a number of kHz");
        if (integer < 0 || integer > std::numeric_limits<int32_t>::max()) {
            return fail(error_text, bad + "the bias range is 0 to 2147483647 kHz");
        }
        (name == "--bias-min" ? options->bias_min_khz : options->bias_max_khz) =
            static_cast<int32_t>(integer);
    } else if (name == "--if-shift-off" || name == "--if-shift-on") {
        if (!parse_frequency_hz(value, &integer)) return fail(error_text, bad + "not a frequency");
        if (integer < std::numeric_limits<int32_t>::min() ||
            integer > std::numeric_limits<int32_t>::max()) {
            return fail(error_text, bad + "an IF shift must fit in 32 bits (about +-2.1 GHz)");
        }
        (name == "--if-shift-off" ? options->if_shift_off_hz : options->if_shift_on_hz) =
            static_cast<int32_t>(integer);
    } else if (name == "--duration" || name == "-d") {
        if (!parse_double(value, &real)) return fail(error_text, bad + "not a number of seconds");
        if (real < 0.0 || real > 31.0e6) {
            return fail(error_text, bad + "the duration is 0 (until Ctrl-C) to 31e6 seconds");
        }
        options->duration_s = real;
        *parser->duration_given = true;
    } else if (name == "-n") {
        if (!parse_int64(value, &integer) || integer < 1) {
            return fail(error_text, bad + "not a number of samples (1 or more)");
        }
        options->sample_limit = static_cast<uint64_t>(integer);
    } else if (name == "--output" || name == "-o") {
        if (value.empty()) return fail(error_text, bad + "empty path");
        options->wav_default_name = false;
        // A WAV header cannot precede a stream of unknown length: a pipe gets raw samples.
        options->samples_to_stdout = value == "-";
        options->wav_path = value == "-" ? "" : value;
    } else if (name == "--sigmf") {
        if (value.empty() || value == "-") return fail(error_text, bad + "not a file name base");
        options->sigmf_base = value;
    } else if (name == "--format") {
        static const SampleFormat formats[] = {SampleFormat::kCs16, SampleFormat::kCf32,
                                               SampleFormat::kCu8, SampleFormat::kCs8};
        bool found = false;
        for (SampleFormat format : formats) {
            if (value == sample_format_name(format)) {
                options->format = format;
                found = true;
            }
        }
        if (!found) return fail(error_text, bad + "the formats are cs16, cf32, cu8 and cs8");
    } else if (name == "--raw") {
        if (value.empty()) return fail(error_text, bad + "empty path");
        options->raw_path = value;
    } else if (name == "--png") {
        if (value.empty()) return fail(error_text, bad + "empty path");
        options->png_path = value;
    } else if (name == "--csv") {
        if (value.empty()) return fail(error_text, bad + "empty path");
        options->csv_path = value;
    } else if (name == "--settings") {
        if (value.empty()) return fail(error_text, bad + "empty path");
        options->settings_path = value;
    } else if (name == "--fft") {
        if (!parse_int64(value, &integer) || integer < 256 || integer > 65536 ||
            (integer & (integer - 1)) != 0) {
            return fail(error_text, bad + "the FFT size is a power of two from 256 to 65536");
        }
        options->fft_size = static_cast<int>(integer);
    } else if (kelvra_emu::is_source_option(name)) {
        const std::string why =
            kelvra_emu::parse_source_option(name, value, &options->emulated_source);
        if (!why.empty()) return fail(error_text, bad + why);
    } else if (name == "--device") {
        if (value.empty() || value.size() >= 128) {
            return fail(error_text, bad + "a serial of 1 to 127 characters (see --list)");
        }
        options->device_serial = value;
    } else if (name == "--emulate-serials") {
        options->emulate_serials.clear();
        size_t start = 0;
        for (;;) {
            const size_t comma = value.find(',', start);
            const std::string serial = value.substr(start, comma - start);
            if (serial.empty() || serial.size() > 126) {
                return fail(error_text,
                            bad + "serials of 1 to 126 characters, separated by commas");
            }
            options->emulate_serials.push_back(serial);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return true;
}

}  // namespace

bool parse_frequency_hz(const std::string& text, int64_t* hz) {
    if (text.empty()) return false;
    double factor = 1.0;
    std::string number = text;
    const char last = number.back();
    if (last == 'k' || last == 'K') factor = 1e3;
    if (last == 'M') factor = 1e6;
    if (last == 'G' || last == 'g') factor = 1e9;
    if (factor != 1.0) number.pop_back();
    double value = 0.0;
    if (!parse_double(number, &value)) return false;
    const double scaled = std::round(value * factor);
    if (std::fabs(scaled) > 9.0e18) return false;
    *hz = static_cast<int64_t>(scaled);
    return true;
}

int parse_host_options(int argc, char** argv, HostOptions* options, std::string* error_text) {
    std::string lo_text;
    std::string lo_name;
    bool duration_given = false;
    Parser parser{argc, argv, 1, error_text, &lo_text, &lo_name, &duration_given};
    bool help = false;
    while (parser.next < argc) {
        const std::string arg = argv[parser.next++];
        if (arg.size() < 2 || arg[0] != '-') {
            *error_text = "unexpected argument '" + arg + "' (see --help)";
            return kParseError;
        }
        const size_t equals = arg.find('=');
        if (arg.starts_with("--") && equals != std::string::npos) {
            const std::string value = arg.substr(equals + 1);
            if (!parse_one(&parser, arg.substr(0, equals), &value, options, &help)) {
                return kParseError;
            }
        } else if (!parse_one(&parser, arg, nullptr, options, &help)) {
            return kParseError;
        }
    }
    if (help) return kParseHelp;
    if (options->version) return kParseOk;
    // --clamp hands the plug-in an LO outside the receiver's range, but nothing absurd.
    const bool in_range = options->lo_hz >= kLowestLoHz && options->lo_hz <= kHighestLoHz;
    const bool clampable = options->lo_hz >= 1 && options->lo_hz <= 10000000000LL;
    if (!(in_range || (options->clamp && clampable))) {
        *error_text = "invalid value '" + lo_text + "' for " + lo_name +
                      ": the LO must lie between 24 MHz and 4294967295 Hz, the "
                      "receiver's range (" +
                      (options->clamp ? "--clamp takes 1 Hz to 10 GHz"
                                      : "--clamp tunes to the nearest end instead") +
                      ")";
        return kParseError;
    }
    if (options->sample_limit && !duration_given) options->duration_s = 0.0;
    // A pipe carries the samples alone, as rtl_sdr's does: no files unless asked for.
    if (writes_to_stdout(*options)) options->wav_default_name = false;
    if (options->format != SampleFormat::kCs16 && !writes_to_stdout(*options) &&
        options->raw_path.empty() && options->sigmf_base.empty()) {
        *error_text = "--format applies to --raw, -o - and --sigmf (WAV files are cs16)";
        return kParseError;
    }
    if (!options->emulate &&
        (options->emulated_source.given || !options->emulate_serials.empty())) {
        *error_text =
            "--tone, --noise, --seed and --source-file describe the emulated receiver: "
            "add --emulate";
        return kParseError;
    }
    return kParseOk;
}

bool writes_to_stdout(const HostOptions& options) {
    return options.samples_to_stdout || options.raw_path == "-";
}

const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::kCf32:
            return "cf32";
        case SampleFormat::kCu8:
            return "cu8";
        case SampleFormat::kCs8:
            return "cs8";
        case SampleFormat::kCs16:
            break;
    }
    return "cs16";
}

int sample_format_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::kCf32:
            return 8;
        case SampleFormat::kCu8:
        case SampleFormat::kCs8:
            return 2;
        case SampleFormat::kCs16:
            break;
    }
    return 4;
}

const char* host_usage_text() {
    static const std::string text = R"(Usage: kelvra-host [OPTIONS]

Loads the Kelvra ExtIO plug-in as an SDR host does, receives for a while, writes the IQ stream
to a WAV file (or raw samples to a file or a pipe) and draws its spectrum and waterfall as a
PNG picture.

Plug-in and receiver:
  --plugin PATH          plug-in file (default: ExtIO_Kelvra.so built or installed beside
                         this program)
  --list                 list the attached receivers (serial, USB bus and address) and stop
  --device SERIAL        use the receiver with this serial (default: the first one that is
                         free). ExtIO cannot name a receiver, so kelvra-host claims every
                         other receiver while the plug-in opens, which then takes this one,
                         and lets them go right after
  --probe                open the receiver, list its rates, gain table, tuning range and
                         bias-tee modes, and stop
  --emulate              use the emulated receiver instead of a USB one (runs itself under
                         umockdev-wrapper when needed)
)" + kelvra_emu::source_options_help() +
                                    R"(
Tuning and gain (every run starts from the plug-in's defaults, 2.5 MSPS, gain step 16 and the
bias tee off, unless --settings names a file that stores them; the LO is never stored):
  -f, --lo HZ            LO frequency, e.g. 100M, 433.92M (default 100M); the receiver tunes
                         24 MHz to 4294967295 Hz
  --clamp                take an LO outside that range and let the plug-in tune to the
                         nearest end (otherwise it is an error)
  --rate 2.5|10          output sample rate in MSPS (also 2.5M, 10M, 2.5e6, 1e7)
  --gain IDX             gain step index (0 = lowest; see the summary for the dB)
  --gain-db DB           gain in dB, mapped to the nearest step
  --bias MODE            bias tee: off, on, off-in-range, on-in-range (0 to 3)
  --bias-min KHZ         lower end of the bias range, kHz
  --bias-max KHZ         upper end of the bias range, kHz
  --if-shift-off HZ      IF shift while the bias tee is off
  --if-shift-on HZ       IF shift while the bias tee is on
  --log                  switch the plug-in's diagnostic log on (ExtIO_Kelvra.log on the
                         desktop: $XDG_DESKTOP_DIR or ~/Desktop)

Output:
  -d, --duration S       seconds to receive (default 3, or none with -n; 0 = until Ctrl-C)
  -n N                   stop after exactly N complex samples
  -o, --output PATH      WAV file, 2 channels (I, Q), 16-bit, at the sample rate; RF64 past
                         4 GiB (default kelvra_YYYYMMDD_HHMMSSZ_<LO>Hz.wav, UTC);
                         "-o -" writes raw samples to standard output instead
  --no-wav               write no WAV file
  --raw PATH             also write raw interleaved little-endian I/Q ("-": standard
                         output), with a SigMF description PATH-without-extension.sigmf-meta
  --sigmf BASE           also write a SigMF recording: BASE.sigmf-data and BASE.sigmf-meta
  --format F             sample format of --raw, -o - and --sigmf: cs16 (default), cf32,
                         cu8 or cs8 (rounded; clipped samples are counted in the summary)
  --png PATH             spectrum and waterfall picture (default: the WAV name with .png)
  --csv PATH             averaged spectrum as numbers: frequency_hz,power_dbfs (default: the
                         picture's name with -spectrum.csv)
  --fft N                FFT size, a power of two from 256 to 65536 (default 4096)
  --fft-all              transform every sample (default: a bounded number of frames a
                         second, enough for the picture)
  --settings PATH        restore the plug-in's settings from PATH and store them there at the
                         end, as an ExtIO host does (a link is followed to its file); without
                         it nothing is restored or stored
  --no-settings          no settings file (the default; cancels an earlier --settings)
  -q, --quiet            no progress line (also off while writing to standard output)
  -V, --version          the program's version
  -h, --help             this text

While writing to standard output, every message goes to standard error and no picture, CSV or
WAV file is written unless asked for with --png, --csv or -o.

Outputs are regular files ("-" is standard output): a device, FIFO or folder is refused. An
existing file is replaced only once the stream runs, and a run that fails before leaves it as
it was.

Exit status: 0 done (also after Ctrl-C, and when the reader of standard output went away
after -n was met), 2 bad command line, 3 bad plug-in file, 4 receiver not opened or not
streaming, 5 output file not writable or not a regular file, 6 the stream failed or stopped
before its time or -n.
)";
    return text.c_str();
}
