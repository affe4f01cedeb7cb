// SPDX-License-Identifier: MIT
// The options that describe what the emulated receiver sends (--tone, --noise, --seed and
// --source-file), read by kelvra-host and kelvra-emulate alike: one reading, one set of limits,
// one help text, so that the same value gets the same answer from both programs.
#pragma once

#include <cstdint>
#include <string>

#include "kelvra_emulator.h"

namespace kelvra_emu {

// The limits; the reasons that parse_source_option gives and the help texts below say them.
// The receiver's 20 M words/s carry 0 to 10 MHz of real input, which a host sees as +-5 MHz
// around the LO at 10 MSPS; at 2.5 MSPS it sees the +-1.25 MHz of that.
constexpr double kMaxToneOffsetHz = 5.0e6;
// One floor for tone and noise levels, far above the noise level that means none (-200), so
// "off" is the one way to ask for no noise. 12-bit words show nothing this low anyway.
constexpr double kLowestLevelDbfs = -150.0;
constexpr double kDefaultToneLevelDbfs = -20.0;  // a --tone without its level
constexpr double kNoNoiseDbfs = -300.0;          // what "--noise off" sets

struct SourceOptions {
    SourceOptions() { source.kind = SourceKind::kTone; }

    // The emulator's default tones and noise until the options say otherwise.
    Source source;
    bool tones_given = false;  // the first --tone replaces the default tone, later ones add
    bool given = false;        // any of the four options appeared
};

struct SourceOptionEntry {
    const char* name;     // "--tone"
    const char* metavar;  // "OFFSET[,DBFS]", the value's name in the help
    const char* help;     // the help text, "\n" between its lines
};

// The four options in the order both programs' help lists them.
inline constexpr SourceOptionEntry kSourceOptionEntries[] = {
    {"--tone", "OFFSET[,DBFS]",
     "emulated tone OFFSET Hz from the LO, -5M to 5M (k, M or G\n"
     "suffix), at DBFS of the receiver's real input, -150 to 0 (default\n"
     "-20); repeat for several tones. Without --tone: one tone 250 kHz\n"
     "above the LO at -6 dBFS"},
    {"--noise", "DBFS|off", "emulated noise, RMS: -150 to 0 dBFS (default -60), or off"},
    {"--seed", "N", "seed of the emulated noise, 0 to 18446744073709551615 (default 1)"},
    {"--source-file", "PATH",
     "raw little-endian 16-bit receiver words instead of tones: a file\n"
     "(repeated) or a pipe (as it comes; silence after its end)"},
};

// Where the help text of an option begins, in both programs' help.
constexpr size_t kHelpColumn = 25;

// Whether `name` ("--tone", ...) is one of the four options.
bool is_source_option(const std::string& name);

// Applies option `name` with its `value` to `options`. Returns "" when it takes the value, else
// what the option takes, the reason that both programs give after "invalid value 'V' for NAME: ".
// --source-file only takes a non-empty path here; check_source_file looks at the file when the
// program is about to use it.
std::string parse_source_option(const std::string& name, const std::string& value,
                                SourceOptions* options);

// kSourceOptionEntries as lines of a help text: "  --seed N               seed of ...".
std::string source_options_help();

}  // namespace kelvra_emu
