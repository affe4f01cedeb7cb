// SPDX-License-Identifier: MIT
#include "source_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace kelvra_emu {
namespace {

// A decimal number as a user writes one ("-20", "1.5", "2e5"): no blanks, no hexadecimal, no
// "inf" or "nan", nothing after it.
bool parse_decimal(const std::string& text, double* value) {
    const size_t digits = text.find_first_not_of("+-");
    if (digits > 1 || digits == std::string::npos ||
        text.find_first_of("xX") != std::string::npos ||
        (std::isdigit(static_cast<unsigned char>(text[digits])) == 0 && text[digits] != '.')) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

// Hertz with an optional k, M or G factor, as kelvra-host reads its frequencies ("250k", "-1.5M");
// not rounded, as a tone may lie between whole hertz. The factor becomes an exponent, so that
// "0.005G" is exactly 5000000 as "5M" is, not a product that rounds past the limit.
bool parse_hz(std::string text, double* hz) {
    const char* exponent = nullptr;
    if (!text.empty()) {
        const char last = text.back();
        if (last == 'k' || last == 'K') exponent = "e3";
        if (last == 'M') exponent = "e6";
        if (last == 'G' || last == 'g') exponent = "e9";
    }
    if (exponent == nullptr) return parse_decimal(text, hz);
    text.pop_back();
    double value = 0.0;
    if (text.find_first_of("eE") != std::string::npos) {
        if (!parse_decimal(text, &value)) return false;
        *hz = value * std::pow(10.0, exponent[1] - '0');
        return std::isfinite(*hz);
    }
    return parse_decimal(text + exponent, hz);
}

bool parse_level(const std::string& text, double* dbfs) {
    return parse_decimal(text, dbfs) && *dbfs >= kLowestLevelDbfs && *dbfs <= 0.0;
}

// Decimal digits only: strtoull alone would take "-1" as 2^64 - 1 and skip leading blanks.
bool parse_seed(const std::string& text, uint64_t* seed) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *seed = parsed;
    return true;
}

}  // namespace

bool is_source_option(const std::string& name) {
    return std::any_of(std::begin(kSourceOptionEntries), std::end(kSourceOptionEntries),
                       [&name](const SourceOptionEntry& entry) { return name == entry.name; });
}

std::string parse_source_option(const std::string& name, const std::string& value,
                                SourceOptions* options) {
    Source& source = options->source;
    if (name == "--tone") {
        const size_t comma = value.find(',');
        Source::Tone tone{0.0, kDefaultToneLevelDbfs};
        if (!parse_hz(value.substr(0, comma), &tone.offset_hz) ||
            std::fabs(tone.offset_hz) > kMaxToneOffsetHz ||
            (comma != std::string::npos &&
             !parse_level(value.substr(comma + 1), &tone.level_dbfs))) {
            return "OFFSET[,DBFS], OFFSET -5M to 5M (Hz) and DBFS -150 to 0, e.g. 250k,-20";
        }
        if (!options->tones_given) source.tones.clear();
        options->tones_given = true;
        source.tones.push_back(tone);
    } else if (name == "--noise") {
        double dbfs = 0.0;
        if (value == "off") {
            source.noise_dbfs = kNoNoiseDbfs;
        } else if (parse_level(value, &dbfs)) {
            source.noise_dbfs = dbfs;
        } else {
            return "off, or -150 to 0 dBFS";
        }
    } else if (name == "--seed") {
        if (!parse_seed(value, &source.seed)) {
            return "a whole number from 0 to 18446744073709551615";
        }
    } else if (name == "--source-file") {
        if (value.empty()) return "empty path";
        source.kind = SourceKind::kFile;
        source.path = value;
    } else {
        return "not an option of the emulated source";
    }
    options->given = true;
    return "";
}

std::string source_options_help() {
    std::string text;
    for (const SourceOptionEntry& entry : kSourceOptionEntries) {
        std::string names = std::string("  ") + entry.name + " " + entry.metavar;
        names.resize(std::max(names.size() + 1, kHelpColumn), ' ');
        text += names;
        for (const char* c = entry.help; *c != '\0'; ++c) {
            text += *c;
            if (*c == '\n') text.append(kHelpColumn, ' ');
        }
        text += '\n';
    }
    return text;
}

}  // namespace kelvra_emu
