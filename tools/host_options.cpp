// SPDX-License-Identifier: MIT
#include "host_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "receiver_texts.h"

namespace {

// Turns the command line into HostOptions and makes the --help text from the same constexpr table,
// kOptions. parse_host_options walks argv and gives each option to parse_one, which finds its
// entry, reads the text by the entry's kind and passes the result to the entry's setter.
// ParseState carries what the setters must remember for the checks that follow the loop; those
// span several options and have to wait, since options may come in any order. A static_assert
// checks the table's rules at compile time.
bool parse_double(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    // The number must reach the end of the text, so "2.5x" is refused. strtod reads "inf" and
    // "nan" without an error, which is why the result is also tested for being finite.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

// Reads base 10 only: "010" is ten, and "0x10" stops at the x and is refused. A number too large
// for long long sets errno and is refused too, with *value left as it was.
bool parse_int64(const std::string& text, int64_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    *value = parsed;
    return true;
}

// A rate of the receiver's in MSPS ("2.5", "10"), or in samples/s as --lo reads it ("10M",
// "2.5e6", "1e7", "2500000"); rate_idx is its host_srate_idx.
bool parse_rate(const std::string& text, int* rate_idx) {
    double value = 0.0;
    // A plain number is tried as MSPS first: "2.5" times 1e6 is 2500000 and is compared with the
    // table's rates. "2500000" read this way would be 2.5e12, matches no rate and goes on to the
    // reading in Hz below, as does "10M", which is not a plain number.
    if (parse_double(text, &value)) {
        for (int32_t i = 0; i < kOutputRateCount; ++i) {
            if (value * 1e6 == static_cast<double>(output_rates[i].rate_hz)) {
                *rate_idx = i;
                return true;
            }
        }
    }
    int64_t hz = 0;
    // A negative index means that the frequency is not one of the receiver's rates; nothing is
    // rounded to a near one.
    if (!parse_frequency_hz(text, &hz) || host_srate_idx_of(hz) < 0) return false;
    *rate_idx = host_srate_idx_of(hz);
    return true;
}

// The LO the receiver tunes, and what --clamp may hand the plug-in to clamp: nothing absurd.
bool lo_in_range(int64_t hz) {
    return hz >= kLowestLoHz && hz <= kHighestLoHz;
}
// Both ends count, 1 Hz and 10000000000 Hz. parse_host_options uses this wider range in place of
// lo_in_range when --clamp was given.
bool lo_clampable(int64_t hz) {
    return hz >= 1 && hz <= 10000000000LL;
}

// A bias-tee mode by its name with hyphens ("off-in-range") or its number.
bool parse_bias(const std::string& text, int* mode) {
    for (const bias_tee_mode& known : bias_tee_modes) {
        // The number is compared as text, so mode 1 is matched by "1" but not by "01" or "+1".
        if (text == bias_option_name(known) || text == std::to_string(known.mode)) {
            *mode = known.mode;
            return true;
        }
    }
    return false;
}

// What parsing has seen so far, beside the options themselves.
struct ParseState {
    // Where the setters store their results; it belongs to the caller of parse_host_options.
    HostOptions* options = nullptr;
    std::string name;     // the option as given: "-f" or "--lo"
    std::string lo_text;  // the last --lo value as written
    std::string lo_name;  // and the name it was given under (-f or --lo)
    // Tells a duration that was asked for from the default one, so that -n lifts the time limit
    // only when -d was not given.
    bool duration_given = false;
    // Kept here instead of ending the loop, so that the rest of the command line is still read and
    // an error in it wins over --help.
    bool help = false;
};

// How an option's value is read before its setter sees it.
enum class ValueKind {
    kNone,       // a flag: "--name=value" is refused
    kText,       // any text: the setter checks it
    kPath,       // a file name: not empty
    kInteger,    // a whole number within [min, max]
    kReal,       // a number within [min, max]
    kFrequency,  // as parse_frequency_hz reads it, within [min, max]
};

// What read_value hands to a setter. integer is filled for kInteger and kFrequency, real for
// kReal; the other number stays 0. A flag's setter gets all members at their defaults, text
// included.
struct OptionValue {
    std::string text;  // as given
    int64_t integer = 0;
    double real = 0.0;
};

// Sets what the option sets. False refuses the value: *why is the reason that follows
// "invalid value 'V' for NAME: ", or stays empty for the option's range_error.
using OptionSetter = bool (*)(const OptionValue& value, ParseState* state, std::string* why);

// A text of the table: a literal, or one made from the receiver's description when asked for.
// Both convert implicitly, so that an entry names either alike.
class OptionText {
  public:
    constexpr OptionText() = default;
    constexpr OptionText(const char* literal) : literal_(literal) {}
    // made_ apart: with the sanitizers' null checks a function's address is not constant.
    constexpr OptionText(std::string (*make)()) : make_(make), made_(true) {}
    // Goes by made_ and not by the function pointer, so that options_well_formed can call it in a
    // constant expression.
    constexpr bool given() const { return literal_ != nullptr || made_; }
    // A made text is built anew on each call, and an entry without a text gives an empty string.
    std::string str() const { return made_ ? make_() : literal_ != nullptr ? literal_ : ""; }

  private:
    const char* literal_ = nullptr;
    std::string (*make_)() = nullptr;
    bool made_ = false;
};

// One row of kOptions. The rows use designated initializers, which must follow the order of the
// members here, so moving a member means reordering the rows. Members that a row leaves out keep
// the defaults below.
struct OptionEntry {
    const char* short_name = nullptr;  // "-f"; nullptr: none
    const char* long_name = nullptr;   // "--lo"; nullptr: none
    OptionText metavar{};              // "HZ", the value's name in the help; none: a flag
    ValueKind kind = ValueKind::kNone;
    // Held as double for whole numbers too; read_value converts the value read to double before it
    // compares.
    double min = 0.0;  // the range of kInteger, kReal and kFrequency values
    double max = 0.0;
    const char* kind_error = nullptr;  // the reason for a value that is not of its kind
    OptionText range_error{};          // for one outside the range or refused by the setter
    // Needed in each row: parse_one calls it without testing for null.
    OptionSetter set = nullptr;
    int section = 0;    // the heading of kUsageSections it is listed under
    OptionText help{};  // the help text, "\n" between its lines; none: not listed
};

// Setters of the options that only store their value.
template <std::string HostOptions::*field>
bool set_text(const OptionValue& value, ParseState* state, std::string* /*why*/) {
    state->options->*field = value.text;
    return true;
}

// The cast narrows without a check, so a row that uses this setter must keep its min and max
// within 32 bits, as --bias-min does with 0 to 2147483647.
template <std::optional<int32_t> HostOptions::*field>
bool set_int32(const OptionValue& value, ParseState* state, std::string* /*why*/) {
    state->options->*field = static_cast<int32_t>(value.integer);
    return true;
}

// The member is a template argument, so each instance is a plain function that fits the
// OptionSetter pointer, with no captured state.
template <bool HostOptions::*field>
bool set_true(const OptionValue& /*value*/, ParseState* state, std::string* /*why*/) {
    state->options->*field = true;
    return true;
}

constexpr double kInt32Max = std::numeric_limits<int32_t>::max();
// The largest int64_t has no exact double and becomes 2^63. A value read at that limit is
// converted the same way, so it compares as equal and not as outside the range.
constexpr double kInt64Max = static_cast<double>(std::numeric_limits<int64_t>::max());

constexpr const char* kUsageIntro = R"(Usage: kelvra-host [OPTIONS]

Loads the Kelvra ExtIO plug-in as an SDR host does, receives for a while, writes the IQ stream
to a WAV file (or raw samples to a file or a pipe) and draws its spectrum and waterfall as a
PNG picture.

)";

// Indexed by Section, so a heading added or moved here needs the same change in that enum.
constexpr const char* kUsageSections[] = {
    "Plug-in and receiver:",
    "Tuning and gain (every run starts from the plug-in's defaults, 2.5 MSPS, gain step 16 and "
    "the\n"
    "bias tee off, unless --settings names a file that stores them; the LO is never stored):",
    "Output:",
};
enum Section { kReceiverSection = 0, kTuningSection = 1, kOutputSection = 2 };

constexpr const char* kUsageEnd = R"(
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

// The emulated source: kelvra-emulate's parser, so that both programs read it alike.
bool set_source(const OptionValue& value, ParseState* state, std::string* why) {
    *why =
        kelvra_emu::parse_source_option(state->name, value.text, &state->options->emulated_source);
    // The parser answers with a text; an empty one means that the value was taken.
    return why->empty();
}

// Builds row i from the emulator's own table at compile time, so that name, metavar and help are
// kept in one place. The kind is kText because set_source passes the raw text to the emulator's
// parser, which checks it.
template <size_t i>
constexpr OptionEntry source_option() {
    return {.long_name = kelvra_emu::kSourceOptionEntries[i].name,
            .metavar = kelvra_emu::kSourceOptionEntries[i].metavar,
            .kind = ValueKind::kText,
            .set = set_source,
            .section = kReceiverSection,
            .help = kelvra_emu::kSourceOptionEntries[i].help};
}

// Every option of kelvra-host, in the order --help lists them. The parser finds an option here
// by either name, reads its value as its kind says and hands it to its setter; --help is made
// from the names, the metavars and the help texts.
constexpr OptionEntry kOptions[] = {
    {.long_name = "--plugin",
     .metavar = "PATH",
     .kind = ValueKind::kPath,
     .set = set_text<&HostOptions::plugin_path>,
     .section = kReceiverSection,
     .help = "plug-in file (default: ExtIO_Kelvra.so built or installed beside\n"
             "this program)"},
    {.long_name = "--list",
     .set = set_true<&HostOptions::list>,
     .section = kReceiverSection,
     .help = "list the attached receivers (serial, USB bus and address) and stop"},
    {.long_name = "--device",
     .metavar = "SERIAL",
     .kind = ValueKind::kText,
     .range_error = "a serial of 1 to 127 characters (see --list)",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             // Refused without a reason in *why, so parse_one reports the row's range_error.
             if (v.text.empty() || v.text.size() >= 128) return false;
             s->options->device_serial = v.text;
             return true;
         },
     .section = kReceiverSection,
     .help = "use the receiver with this serial (default: the first one that is\n"
             "free). ExtIO cannot name a receiver, so kelvra-host claims every\n"
             "other receiver while the plug-in opens, which then takes this one,\n"
             "and lets them go right after"},
    // Several emulated receivers with these serials, for --list and --device without hardware;
    // not listed in the help.
    {.long_name = "--emulate-serials",
     .metavar = "SERIALS",
     .kind = ValueKind::kText,
     .range_error = "serials of 1 to 126 characters, separated by commas",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             std::vector<std::string>& serials = s->options->emulate_serials;
             // A second --emulate-serials replaces the first list instead of adding to it.
             serials.clear();
             size_t start = 0;
             for (;;) {
                 const size_t comma = v.text.find(',', start);
                 // At the last serial comma is npos, and substr cuts the huge count down to what
                 // is left. "A,B" gives "A" with comma 1, then "B" from start 2.
                 std::string serial = v.text.substr(start, comma - start);
                 // An empty piece refuses the whole value, so "A,,B" and a trailing comma are
                 // errors.
                 if (serial.empty() || serial.size() > 126) return false;
                 serials.push_back(std::move(serial));
                 if (comma == std::string::npos) return true;
                 start = comma + 1;
             }
         },
     .section = kReceiverSection},
    {.long_name = "--probe",
     .set = set_true<&HostOptions::probe>,
     .section = kReceiverSection,
     .help = "open the receiver, list its rates, gain table, tuning range and\n"
             "bias-tee modes, and stop"},
    {.long_name = "--emulate",
     .set = set_true<&HostOptions::emulate>,
     .section = kReceiverSection,
     .help = "use the emulated receiver instead of a USB one (runs itself under\n"
             "umockdev-wrapper when needed)"},
    source_option<0>(),  // --tone
    source_option<1>(),  // --noise
    source_option<2>(),  // --seed
    source_option<3>(),  // --source-file

    {.short_name = "-f",
     .long_name = "--lo",
     .metavar = "HZ",
     .kind = ValueKind::kFrequency,
     .min = -kInt64Max,
     .max = kInt64Max,
     .kind_error = "not a frequency",
     // The range is checked once every option is read: --clamp may come later.
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             s->options->lo_hz = v.integer;
             // Text and name are kept for the error message, because the range is checked when the
             // loop in parse_host_options is over and the argument is no longer at hand.
             s->lo_text = v.text;
             s->lo_name = s->name;
             return true;
         },
     .section = kTuningSection,
     .help = lo_help_text},
    {.long_name = "--clamp",
     .set = set_true<&HostOptions::clamp>,
     .section = kTuningSection,
     .help = "take an LO outside that range and let the plug-in tune to the\n"
             "nearest end (otherwise it is an error)"},
    {.long_name = "--rate",
     .metavar = rate_metavar_text,
     .kind = ValueKind::kText,
     .set =
         [](const OptionValue& v, ParseState* s, std::string* why) {
             int rate_idx = 0;
             // The reason is set here and not in range_error because this row puts its own text
             // together from the list of rates.
             if (!parse_rate(v.text, &rate_idx)) {
                 *why = "the sample rate is " + rate_choices_text();
                 return false;
             }
             s->options->rate_idx = rate_idx;
             return true;
         },
     .section = kTuningSection,
     .help = rate_help_text},
    // A sanity bound only: the plug-in's gain list is checked once it is loaded.
    {.long_name = "--gain",
     .metavar = "IDX",
     .kind = ValueKind::kInteger,
     .min = 0,
     .max = 1000,
     .kind_error = "not a gain step index",
     .range_error = "out of range",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             s->options->gain_idx = static_cast<int>(v.integer);
             // --gain and --gain-db exclude each other: each one clears the other, so the later on
             // the command line counts.
             s->options->gain_db.reset();
             return true;
         },
     .section = kTuningSection,
     .help = "gain step index (0 = lowest; see the summary for the dB)"},
    {.long_name = "--gain-db",
     .metavar = "DB",
     .kind = ValueKind::kText,
     .range_error = "not a gain in dB",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             std::string number = v.text;
             // The length test leaves a bare "dB" as it is, which then fails as a number. "20dB"
             // becomes "20"; "20DB" keeps its suffix and is refused.
             if (number.size() > 2 && (number.ends_with("dB") || number.ends_with("db"))) {
                 number.resize(number.size() - 2);
             }
             double db = 0.0;
             if (!parse_double(number, &db)) return false;
             s->options->gain_db = db;
             // The counterpart of the reset in --gain, so that at most one of the two gains is
             // set.
             s->options->gain_idx.reset();
             return true;
         },
     .section = kTuningSection,
     .help = "gain in dB, mapped to the nearest step"},
    {.long_name = "--bias",
     .metavar = "MODE",
     .kind = ValueKind::kText,
     .range_error = bias_error_text,
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             int mode = 0;
             // Accepts what parse_bias knows; anything else falls back on the row's range_error,
             // which lists the choices when it is needed.
             if (!parse_bias(v.text, &mode)) return false;
             s->options->bias_mode = mode;
             return true;
         },
     .section = kTuningSection,
     .help = bias_help_text},
    {.long_name = "--bias-min",
     .metavar = "KHZ",
     .kind = ValueKind::kInteger,
     .min = 0,
     .max = kInt32Max,
     .kind_error = "not a number of kHz",
     .range_error = "the bias range is 0 to 2147483647 kHz",
     .set = set_int32<&HostOptions::bias_min_khz>,
     .section = kTuningSection,
     .help = "lower end of the bias range, kHz"},
    {.long_name = "--bias-max",
     .metavar = "KHZ",
     .kind = ValueKind::kInteger,
     .min = 0,
     .max = kInt32Max,
     .kind_error = "not a number of kHz",
     .range_error = "the bias range is 0 to 2147483647 kHz",
     .set = set_int32<&HostOptions::bias_max_khz>,
     .section = kTuningSection,
     .help = "upper end of the bias range, kHz"},
    {.long_name = "--if-shift-off",
     .metavar = "HZ",
     .kind = ValueKind::kFrequency,
     .min = static_cast<double>(kIfShiftMinHz),
     .max = static_cast<double>(kIfShiftMaxHz),
     .kind_error = "not a frequency",
     .range_error = "an IF shift must fit in 32 bits (about +-2.1 GHz)",
     .set = set_int32<&HostOptions::if_shift_off_hz>,
     .section = kTuningSection,
     .help = "IF shift while the bias tee is off"},
    {.long_name = "--if-shift-on",
     .metavar = "HZ",
     .kind = ValueKind::kFrequency,
     .min = static_cast<double>(kIfShiftMinHz),
     .max = static_cast<double>(kIfShiftMaxHz),
     .kind_error = "not a frequency",
     .range_error = "an IF shift must fit in 32 bits (about +-2.1 GHz)",
     .set = set_int32<&HostOptions::if_shift_on_hz>,
     .section = kTuningSection,
     .help = "IF shift while the bias tee is on"},
    {.long_name = "--log",
     .set = set_true<&HostOptions::log>,
     .section = kTuningSection,
     .help = "switch the plug-in's diagnostic log on (ExtIO_Kelvra.log on the\n"
             "desktop: $XDG_DESKTOP_DIR or ~/Desktop)"},

    {.short_name = "-d",
     .long_name = "--duration",
     .metavar = "S",
     .kind = ValueKind::kReal,
     .min = 0.0,
     .max = 31.0e6,
     .kind_error = "not a number of seconds",
     .range_error = "the duration is 0 (until Ctrl-C) to 31e6 seconds",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             s->options->duration_s = v.real;
             // Set for "-d 0" as well, which differs from giving no -d although both mean no time
             // limit once -n is there.
             s->duration_given = true;
             return true;
         },
     .section = kOutputSection,
     .help = "seconds to receive (default 3, or none with -n; 0 = until Ctrl-C)"},
    {.short_name = "-n",
     .metavar = "N",
     .kind = ValueKind::kInteger,
     .min = 1,
     .max = kInt64Max,
     .kind_error = "not a number of samples (1 or more)",
     .range_error = "not a number of samples (1 or more)",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             // The row's min of 1 has ruled out 0 and negative numbers, so the cast to unsigned
             // keeps the value.
             s->options->sample_limit = static_cast<uint64_t>(v.integer);
             return true;
         },
     .section = kOutputSection,
     .help = "stop after exactly N complex samples"},
    {.short_name = "-o",
     .long_name = "--output",
     .metavar = "PATH",
     .kind = ValueKind::kPath,
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             // Any -o switches the default name off. samples_to_stdout is written on each -o, so a
             // later "-o file.wav" takes back an earlier "-o -".
             s->options->wav_default_name = false;
             // A WAV header cannot precede a stream of unknown length: a pipe gets raw samples.
             s->options->samples_to_stdout = v.text == "-";
             // The path is left empty for "-", so that no file of that name is made.
             s->options->wav_path = v.text == "-" ? "" : v.text;
             return true;
         },
     .section = kOutputSection,
     .help = "WAV file, 2 channels (I, Q), 16-bit, at the sample rate; RF64 past\n"
             "4 GiB (default kelvra_YYYYMMDD_HHMMSSZ_<LO>Hz.wav, UTC);\n"
             "\"-o -\" writes raw samples to standard output instead"},
    {.long_name = "--no-wav",
     .set =
         [](const OptionValue&, ParseState* s, std::string*) {
             // Clears the path of an earlier -o; a later -o sets it again. The standard output
             // choice of "-o -" is not touched, since that writes no WAV file.
             s->options->wav_path.clear();
             s->options->wav_default_name = false;
             return true;
         },
     .section = kOutputSection,
     .help = "write no WAV file"},
    {.long_name = "--raw",
     .metavar = "PATH",
     .kind = ValueKind::kPath,
     .set = set_text<&HostOptions::raw_path>,
     .section = kOutputSection,
     .help = "also write raw interleaved little-endian I/Q (\"-\": standard\n"
             "output), with a SigMF description PATH-without-extension.sigmf-meta"},
    {.long_name = "--sigmf",
     .metavar = "BASE",
     .kind = ValueKind::kText,
     .range_error = "not a file name base",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             // A recording is two files made from the base name, so "-" cannot stand for standard
             // output here.
             if (v.text.empty() || v.text == "-") return false;
             s->options->sigmf_base = v.text;
             return true;
         },
     .section = kOutputSection,
     .help = "also write a SigMF recording: BASE.sigmf-data and BASE.sigmf-meta"},
    {.long_name = "--format",
     .metavar = "F",
     .kind = ValueKind::kText,
     .range_error = "the formats are cs16, cf32, cu8 and cs8",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             for (SampleFormat format : {SampleFormat::kCs16, SampleFormat::kCf32,
                                         SampleFormat::kCu8, SampleFormat::kCs8}) {
                 // Compares with the names that sample_format_name gives, so the spelling is kept
                 // there alone. Case counts: "CS16" is refused.
                 if (v.text == sample_format_name(format)) {
                     s->options->format = format;
                     return true;
                 }
             }
             return false;
         },
     .section = kOutputSection,
     .help = "sample format of --raw, -o - and --sigmf: cs16 (default), cf32,\n"
             "cu8 or cs8 (rounded; clipped samples are counted in the summary)"},
    {.long_name = "--png",
     .metavar = "PATH",
     .kind = ValueKind::kPath,
     .set = set_text<&HostOptions::png_path>,
     .section = kOutputSection,
     .help = "spectrum and waterfall picture (default: the WAV name with .png)"},
    {.long_name = "--csv",
     .metavar = "PATH",
     .kind = ValueKind::kPath,
     .set = set_text<&HostOptions::csv_path>,
     .section = kOutputSection,
     .help = "averaged spectrum as numbers: frequency_hz,power_dbfs (default: the\n"
             "picture's name with -spectrum.csv)"},
    {.long_name = "--fft",
     .metavar = "N",
     .kind = ValueKind::kInteger,
     .min = 256,
     .max = 65536,
     .kind_error = "the FFT size is a power of two from 256 to 65536",
     .range_error = "the FFT size is a power of two from 256 to 65536",
     .set =
         [](const OptionValue& v, ParseState* s, std::string*) {
             // A power of two has a single bit set, which the subtraction clears: 4096 & 4095 is
             // 0, while 5000 & 4999 is 4992 and is refused. Zero would pass this test, but the
             // row's min of 256 has already kept it out.
             if ((v.integer & (v.integer - 1)) != 0) return false;
             s->options->fft_size = static_cast<int>(v.integer);
             return true;
         },
     .section = kOutputSection,
     .help = "FFT size, a power of two from 256 to 65536 (default 4096)"},
    {.long_name = "--fft-all",
     .set = set_true<&HostOptions::fft_all>,
     .section = kOutputSection,
     .help = "transform every sample (default: a bounded number of frames a\n"
             "second, enough for the picture)"},
    {.long_name = "--settings",
     .metavar = "PATH",
     .kind = ValueKind::kPath,
     .set = set_text<&HostOptions::settings_path>,
     .section = kOutputSection,
     .help = "restore the plug-in's settings from PATH and store them there at the\n"
             "end, as an ExtIO host does (a link is followed to its file); without\n"
             "it nothing is restored or stored"},
    // The default since runs are stateless; it cancels an earlier --settings.
    {.long_name = "--no-settings",
     .set =
         [](const OptionValue&, ParseState* s, std::string*) {
             // An empty path is what "no settings file" looks like, so a --settings that comes
             // later still takes effect.
             s->options->settings_path.clear();
             return true;
         },
     .section = kOutputSection,
     .help = "no settings file (the default; cancels an earlier --settings)"},
    {.short_name = "-q",
     .long_name = "--quiet",
     .set = set_true<&HostOptions::quiet>,
     .section = kOutputSection,
     .help = "no progress line (also off while writing to standard output)"},
    {.short_name = "-V",
     .long_name = "--version",
     .set = set_true<&HostOptions::version>,
     .section = kOutputSection,
     .help = "the program's version"},
    {.short_name = "-h",
     .long_name = "--help",
     .set =
         [](const OptionValue&, ParseState* s, std::string*) {
             // Noted only; parse_host_options returns kParseHelp when the loop has ended without
             // an error.
             s->help = true;
             return true;
         },
     .section = kOutputSection,
     .help = "this text"},
};

// Two missing names are not equal. Otherwise two options without a short name would count as
// duplicates in the check of the table. string_view compares the characters, not the pointers, and
// does so at compile time too.
constexpr bool names_equal(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::string_view(a) == std::string_view(b);
}

// The table's own rules: every option has a name, each name is used once, a flag has no value
// name and an option with a value has one, a number has a range and a reason for what is not
// one, and the help lists the sections in their order.
constexpr bool options_well_formed() {
    // Holds the section of the row before, against which the order of the next row is checked.
    int section = 0;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        const OptionEntry& entry = kOptions[i];
        if (entry.short_name == nullptr && entry.long_name == nullptr) return false;
        // Both sides are true for a flag with a metavar and both are false for a valued option
        // without one, so equality catches either mistake.
        if ((entry.kind == ValueKind::kNone) == entry.metavar.given()) return false;
        const bool numeric = entry.kind == ValueKind::kInteger || entry.kind == ValueKind::kReal ||
                             entry.kind == ValueKind::kFrequency;
        // read_value assigns kind_error to a string for numeric kinds, which must not be null.
        if (numeric && (entry.kind_error == nullptr || entry.min > entry.max)) return false;
        // make_usage_text prints a heading whenever the section changes, so a row out of order
        // would make a heading appear twice.
        if (entry.section < section) return false;
        if (entry.section >= int(std::size(kUsageSections))) return false;
        section = entry.section;
        // Starts behind i, so each pair of rows is compared once, with short and long names
        // checked against each other as well.
        for (size_t j = i + 1; j < std::size(kOptions); ++j) {
            for (const char* name : {entry.short_name, entry.long_name}) {
                if (names_equal(name, kOptions[j].short_name) ||
                    names_equal(name, kOptions[j].long_name)) {
                    return false;
                }
            }
        }
    }
    return true;
}
// A row that breaks one of these rules stops the build instead of showing up in a run.
static_assert(options_well_formed());

// Matches whole names: "--dur" is not taken for "--duration", and "-n100" or joined flags such as
// "-qV" are unknown. The result points into kOptions and stays valid for the whole run; nullptr
// means there is no such option.
const OptionEntry* find_option(const std::string& name) {
    for (const OptionEntry& entry : kOptions) {
        if (names_equal(name.c_str(), entry.short_name) ||
            names_equal(name.c_str(), entry.long_name))
            return &entry;
    }
    return nullptr;
}

// Reads text as entry's kind; false with the reason when it is not one or outside the range.
bool read_value(const OptionEntry& entry, const std::string& text, OptionValue* value,
                std::string* why) {
    // Stored before the kind is looked at, because setters of kText and kPath options read nothing
    // else.
    value->text = text;
    bool of_kind = true;
    double number = 0.0;
    switch (entry.kind) {
        case ValueKind::kNone:
        case ValueKind::kText:
            // No check is made here for kText; the setter judges the text, an empty one included.
            return true;
        case ValueKind::kPath:
            if (text.empty()) {
                *why = "empty path";
                return false;
            }
            return true;
        case ValueKind::kInteger:
            // When the text is no number, integer keeps its 0; the test below looks at of_kind
            // first, so that 0 is not taken for a value.
            of_kind = parse_int64(text, &value->integer);
            number = static_cast<double>(value->integer);
            break;
        case ValueKind::kFrequency:
            of_kind = parse_frequency_hz(text, &value->integer);
            number = static_cast<double>(value->integer);
            break;
        case ValueKind::kReal:
            of_kind = parse_double(text, &value->real);
            number = value->real;
            break;
    }
    // The ends of the range are allowed. For a value outside it, a row without a range_error
    // leaves *why empty. --lo is such a row, but its limits of about 9.22e18 lie beyond the 9.0e18
    // that parse_frequency_hz lets through.
    if (!of_kind || number < entry.min || number > entry.max) {
        *why = of_kind ? entry.range_error.str() : entry.kind_error;
        return false;
    }
    return true;
}

// The value of option name: the text after '=' or the next argument.
bool take_value(int argc, char** argv, int* next, const std::string& name,
                const std::string* inline_value, std::string* value, std::string* error_text) {
    // An inline value counts even when it is empty: "--raw=" is an empty path for read_value to
    // refuse, not a missing value, and the next argument is left alone.
    if (inline_value != nullptr) {
        *value = *inline_value;
        return true;
    }
    // The next argument is taken whatever it looks like, so "--if-shift-off -1000" and "-o -"
    // work, but an option written where a value is missing is swallowed as that value.
    if (*next >= argc) {
        *error_text = "option " + name + " needs a value (see --help)";
        return false;
    }
    *value = argv[(*next)++];
    return true;
}

// One option; false with the error text set.
bool parse_one(int argc, char** argv, int* next, const std::string& name,
               const std::string* inline_value, ParseState* state, std::string* error_text) {
    const OptionEntry* entry = find_option(name);
    if (entry == nullptr) {
        *error_text = "unknown option '" + name + "' (see --help)";
        return false;
    }
    // Set before the setter runs, because set_source and the setter of --lo read it. It is the
    // name as typed, so messages say -f or --lo as the user did.
    state->name = name;
    OptionValue value;
    if (entry->kind == ValueKind::kNone) {
        if (inline_value != nullptr) {
            *error_text = "option " + name + " takes no value";
            return false;
        }
        // The setters of flags give no reason, so this text is not looked at.
        std::string unused;
        return entry->set(value, state, &unused);
    }
    std::string text;
    if (!take_value(argc, argv, next, name, inline_value, &text, error_text)) return false;
    std::string why;
    // The setter runs only on a value that is of its kind and within its range. If both succeed,
    // the option is done; if either fails, why holds its reason or is empty.
    if (read_value(*entry, text, &value, &why) && entry->set(value, state, &why)) return true;
    *error_text = "invalid value '" + text + "' for " + name + ": " +
                  (why.empty() && entry->range_error.given() ? entry->range_error.str() : why);
    return false;
}

// "  -f, --lo HZ" padded to the column where the help texts start.
// kelvra-emulate's help shows the emulated source's options from this column too.
constexpr size_t kHelpColumn = kelvra_emu::kHelpColumn;

// Walks kOptions once, in its order. Rows without a help text are skipped, which keeps
// --emulate-serials out of the listing.
std::string make_usage_text() {
    std::string text = kUsageIntro;
    // No section yet, so the first row prints its heading without a blank line before it.
    int section = -1;
    for (const OptionEntry& entry : kOptions) {
        if (!entry.help.given()) continue;
        if (entry.section != section) {
            if (section >= 0) text += '\n';
            section = entry.section;
            text += kUsageSections[section];
            text += '\n';
        }
        std::string names = "  ";
        if (entry.short_name != nullptr) names += entry.short_name;
        if (entry.short_name != nullptr && entry.long_name != nullptr) names += ", ";
        if (entry.long_name != nullptr) names += entry.long_name;
        if (entry.metavar.given()) names += " " + entry.metavar.str();
        // Pads short names to the help column. A name that reaches the column gets one space more
        // than its own length, so that it never touches its help text.
        names.resize(std::max(names.size() + 1, kHelpColumn), ' ');
        text += names;
        for (const char c : entry.help.str()) {
            text += c;
            // Each further line of a help text is indented to the same column; the table's texts
            // therefore hold no indentation of their own.
            if (c == '\n') text.append(kHelpColumn, ' ');
        }
        text += '\n';
    }
    return text + kUsageEnd;
}

}  // namespace

// Reads a number with an optional suffix and rounds it to whole Hz: "2.5M" gives 2500000 and "1.6"
// gives 2. k and g are taken in either case but M only as a capital, so "10m" is refused. Negative
// values pass, as the IF shifts need them; ranges are left to the caller.
bool parse_frequency_hz(const std::string& text, int64_t* hz) {
    if (text.empty()) return false;
    double factor = 1.0;
    std::string number = text;
    const char last = number.back();
    if (last == 'k' || last == 'K') factor = 1e3;
    if (last == 'M') factor = 1e6;
    if (last == 'G' || last == 'g') factor = 1e9;
    // The suffix is cut off before parse_double, which refuses trailing characters. A lone "k"
    // leaves an empty text and is refused there.
    if (factor != 1.0) number.pop_back();
    double value = 0.0;
    if (!parse_double(number, &value)) return false;
    const double scaled = std::round(value * factor);
    // Converting a double outside int64_t's range is undefined, so the limit stays below the
    // largest value, about 9.22e18. An infinite product of number and factor is caught here too.
    if (std::fabs(scaled) > 9.0e18) return false;
    *hz = static_cast<int64_t>(scaled);
    return true;
}

// Returns kParseOk, kParseHelp or kParseError. It reads the options from left to right and stops
// at the first error, so *options may be partly filled after a failure. Later options overwrite
// earlier ones.
int parse_host_options(int argc, char** argv, HostOptions* options, std::string* error_text) {
    ParseState state;
    state.options = options;
    int next = 1;
    while (next < argc) {
        const std::string arg = argv[next++];
        // A lone "-" is refused as an option; it has a meaning only as the value of one.
        if (arg.size() < 2 || arg[0] != '-') {
            *error_text = "unexpected argument '" + arg + "' (see --help)";
            return kParseError;
        }
        const size_t equals = arg.find('=');
        // Only long options are split, at the first '=': "--raw=a=b" gives the value "a=b".
        // "-f=10" is looked up as a whole and is unknown.
        if (arg.starts_with("--") && equals != std::string::npos) {
            const std::string value = arg.substr(equals + 1);
            // The address of value tells take_value that there is an inline value; the call below
            // passes nullptr for none.
            if (!parse_one(argc, argv, &next, arg.substr(0, equals), &value, &state, error_text)) {
                return kParseError;
            }
        } else if (!parse_one(argc, argv, &next, arg, nullptr, &state, error_text)) {
            return kParseError;
        }
    }
    if (state.help) return kParseHelp;
    // The version is answered without the checks that follow, so it works beside options that do
    // not go together. --help, tested first, wins over it.
    if (options->version) return kParseOk;
    // --clamp hands the plug-in an LO outside the receiver's range, but nothing absurd.
    if (!(lo_in_range(options->lo_hz) || (options->clamp && lo_clampable(options->lo_hz)))) {
        *error_text = "invalid value '" + state.lo_text + "' for " + state.lo_name +
                      ": the LO must lie between " + frequency_text(kLowestLoHz) + " and " +
                      frequency_text(kHighestLoHz) + ", the receiver's range (" +
                      (options->clamp ? "--clamp takes 1 Hz to 10 GHz"
                                      : "--clamp tunes to the nearest end instead") +
                      ")";
        return kParseError;
    }
    // "-n 1000" alone runs until the samples are there, since a duration of 0 sets no time limit.
    // With "-d 3 -n 1000" both limits stay.
    if (options->sample_limit && !state.duration_given) options->duration_s = 0.0;
    // A pipe carries the samples alone, as rtl_sdr's does: no files unless asked for.
    if (writes_to_stdout(*options)) options->wav_default_name = false;
    // cs16 passes even when it was given by name, because it is the default and cannot be told
    // apart from it here.
    if (options->format != SampleFormat::kCs16 && !writes_to_stdout(*options) &&
        options->raw_path.empty() && options->sigmf_base.empty()) {
        *error_text = "--format applies to --raw, -o - and --sigmf (WAV files are cs16)";
        return kParseError;
    }
    // Refused rather than ignored, so that a run with a real receiver is not mistaken for one that
    // uses the emulated source.
    if (!options->emulate &&
        (options->emulated_source.given || !options->emulate_serials.empty())) {
        *error_text =
            "--tone, --noise, --seed and --source-file describe the emulated receiver: "
            "add --emulate";
        return kParseError;
    }
    return kParseOk;
}

// True for "-o -" and for "--raw -". parse_host_options relies on it to drop the default WAV name,
// so it must be asked after the options are read.
bool writes_to_stdout(const HostOptions& options) {
    return options.samples_to_stdout || options.raw_path == "-";
}

// The switch has no default label, so a compiler can warn when a new format is not handled. kCs16
// leaves the switch and shares the last return. --format takes its spellings from here, so a
// changed name changes the command line.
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

// The text is built on the first call and kept in a static, so the pointer stays valid until the
// program's static objects are destroyed and the caller must not free it.
const char* host_usage_text() {
    static const std::string text = make_usage_text();
    return text.c_str();
}
