// SPDX-License-Identifier: MIT
// The options that describe what the emulated receiver sends (--tone, --noise, --seed and
// --source-file), read by kelvra-host and kelvra-emulate alike: one reading, one set of limits,
// one help text, so that the same value gets the same answer from both programs.
#pragma once

#include <cstdint>
#include <string>

#include "kelvra_emulator.h"

namespace kelvra_emu {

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

// Whether `name` ("--tone", ...) is one of the four options.
bool is_source_option(const std::string& name);

// Applies option `name` with its `value` to `options`. Returns "" or one line that names the
// value, the option and what it takes ("invalid value 'x' for --seed: ..."). --source-file only
// takes a non-empty path here; check_source_file looks at the file when the program is about to
// use it.
std::string parse_source_option(const std::string& name, const std::string& value,
                                SourceOptions* options);

// The help lines of the four options, as both programs' usage texts show them.
const char* source_options_help();

}  // namespace kelvra_emu
