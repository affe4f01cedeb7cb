// SPDX-License-Identifier: MIT
// Command line of kelvra-emulate.
#pragma once

#include <string>
#include <vector>

#include "source_options.h"

namespace kelvra_emu {

struct EmulateOptions {
    SourceOptions source;
    std::vector<std::string> serials;  // one receiver each; empty: one receiver, KV000001
    bool paced = true;
    double unplug_after_s = -1.0;  // below 0: never
    char** program = nullptr;      // what follows "--" in argv
};

enum EmulateParse { kEmulateRun = 0, kEmulateHelp = 1, kEmulateError = -1 };

// Parses argv[1..] up to "--": "--name value" or "--name=value". On kEmulateError,
// *error_text is one line.
int parse_emulate_options(int argc, char** argv, EmulateOptions* options, std::string* error_text);

const std::string& emulate_usage_text();

}  // namespace kelvra_emu
