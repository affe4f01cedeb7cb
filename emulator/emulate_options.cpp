// SPDX-License-Identifier: MIT
#include "emulate_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kelvra_emu {
namespace {

// Far below what a steady_clock deadline can hold, and a year of running is plenty.
constexpr double kLongestUnplugAfterS = 31.0e6;

// The character filter comes first because strtod alone would also take leading blanks, hex, "inf"
// and "nan". The result is written even when the range check then refuses it.
bool parse_seconds(const std::string& text, double* seconds) {
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *seconds = std::strtod(text.c_str(), &end);
    // errno catches a number out of double's range, such as "1e999"; the end check catches text
    // that is only partly a number, such as "1-2", where strtod stops at the "-".
    return errno == 0 && *end == '\0' && *seconds >= 0.0 && *seconds <= kLongestUnplugAfterS;
}

}  // namespace

// Walks argv once and returns at the first "--", help option or error. Options are stored as they
// are met, so after an error *options may be partly filled.
int parse_emulate_options(int argc, char** argv, EmulateOptions* options, std::string* error_text) {
    auto fail = [error_text](const std::string& text) {
        *error_text = text;
        return kEmulateError;
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--") {
            if (i + 1 >= argc) return fail("no PROGRAM after -- (see --help)");
            // Points into argv rather than copying, so the list keeps argv's terminating null
            // pointer and lives as long as argv does.
            options->program = argv + i + 1;
            return kEmulateRun;
        }
        if (name.size() < 2 || name[0] != '-') {
            return fail("unexpected argument '" + name + "' before -- (see --help)");
        }
        std::string value;
        // Tells "--serial=" (an empty value, refused below) from "--serial" (the value is the next
        // argument).
        bool has_value = false;
        const size_t equals = name.find('=');
        // Only the first "=" splits, so "--serial=a=b" gives the value "a=b". Short options are
        // not split: "-h=1" ends as an unknown option.
        if (name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            has_value = true;
        }
        if (name == "-h" || name == "--help" || name == "--unpaced") {
            if (has_value) return fail("option " + name + " takes no value");
            if (name == "--unpaced") {
                options->paced = false;
                continue;
            }
            return kEmulateHelp;
        }
        // Checked before a value is fetched, so a mistyped last option is reported as unknown and
        // not as lacking a value.
        if (!is_source_option(name) && name != "--serial" && name != "--unplug-after") {
            return fail("unknown option '" + name + "' (see --help)");
        }
        if (!has_value) {
            if (i + 1 >= argc) return fail("option " + name + " needs a value (see --help)");
            // Taken whatever it looks like, so "--unplug-after -1" reaches the range check instead
            // of being read as an option.
            value = argv[++i];
        }
        const std::string bad = "invalid value '" + value + "' for " + name + ": ";
        if (is_source_option(name)) {
            const std::string why = parse_source_option(name, value, &options->source);
            if (!why.empty()) return fail(bad + why);
        } else if (name == "--serial") {
            if (value.empty() || value.size() > 126) return fail(bad + "1 to 126 characters");
            options->serials.push_back(value);
        } else if (!parse_seconds(value, &options->unplug_after_s)) {
            return fail(bad + "seconds, 0 to 31e6");
        }
    }
    return fail("no -- PROGRAM (see --help)");
}

const std::string& emulate_usage_text() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::string text =
        std::string(R"(usage: kelvra-emulate [OPTIONS] -- PROGRAM [ARGS...]
Runs PROGRAM with emulated Kelvra receivers (USB 1d50:60a1) that it finds through libusb.
)") + source_options_help() +
        R"(  --serial TEXT          one receiver with this serial, 1 to 126 characters; repeat for
                         several (default: one receiver, serial KV000001)
  --unpaced              deliver samples as fast as the program reads them, not at the rate set
  --unplug-after SECONDS unplug the first receiver that long after PROGRAM starts (0 to 31e6)
  -h, --help             this text
The exit status is PROGRAM's (128 + the signal when a signal ended it). When PROGRAM ends, what
it left running gets SIGTERM, then SIGKILL 3 seconds later, before the receivers go; when
kelvra-emulate dies, PROGRAM and all it started end too.
)";
    return text;
}

}  // namespace kelvra_emu
