// SPDX-License-Identifier: MIT
#include "receiver_texts.h"

#include <cstdio>

namespace {

// "2.5", "10"
std::string msps_text(const output_rate& rate) {
    // %g drops trailing zeros and a bare point, so 2500000 gives "2.5" and 10000000 gives "10".
    char number[32];
    std::snprintf(number, sizeof number, "%g", static_cast<double>(rate.rate_hz) / 1e6);
    return number;
}

}  // namespace

std::string frequency_text(int64_t hz) {
    // Zero is a multiple of every number, so it is excluded here and comes out as "0 Hz".
    // 433920000 is not a whole number of MHz and stays "433920000 Hz".
    if (hz != 0 && hz % 1000000 == 0) return std::to_string(hz / 1000000) + " MHz";
    return std::to_string(hz) + " Hz";
}

std::string e_notation_text(int64_t hz) {
    // Zero must leave here: it divides by 10 without remainder for ever, and the loop below would
    // not end.
    if (hz <= 0) return std::to_string(hz);
    int exponent = 0;
    while (hz % 10 == 0) {
        hz /= 10;
        ++exponent;
    }
    // The digits left, with the point after the first: 25 and 5 are 2.5e6.
    std::string digits = std::to_string(hz);
    // Moving the point behind the first digit raises the exponent by the digits it passes. 1250000
    // is stripped to 125 with exponent 4, gets 2 more and becomes "1.25e6".
    exponent += int(digits.size()) - 1;
    if (digits.size() > 1) digits.insert(1, ".");
    return digits + "e" + std::to_string(exponent);
}

std::string rate_msps_list(const char* separator, const char* last_separator) {
    std::string text;
    for (int32_t i = 0; i < kOutputRateCount; ++i) {
        // The first entry is tested before the last, so a table with a single rate gets no
        // separator at all.
        text += (i == 0                      ? ""
                 : i + 1 == kOutputRateCount ? last_separator
                                             : separator) +
                msps_text(output_rates[i]);
    }
    return text;
}

std::string rate_spellings_text() {
    std::string suffixed;
    std::string e_notation;
    for (int32_t i = 0; i < kOutputRateCount; ++i) {
        // Each suffixed rate keeps its trailing comma, which also joins this half to the
        // e-notation half on return.
        suffixed += msps_text(output_rates[i]) + "M, ";
        e_notation += (i == 0 ? "" : ", ") + e_notation_text(output_rates[i].rate_hz);
    }
    return suffixed + e_notation;
}

std::string rate_choices_text() {
    return rate_msps_list(", ", " or ") + " (MSPS), or " + rate_spellings_text();
}

std::string bias_option_name(const bias_tee_mode& mode) {
    std::string name = mode.name;
    for (char& c : name) {
        // Hyphens let the name be typed as one command-line word without quotes.
        if (c == ' ') c = '-';
    }
    return name;
}

std::string bias_option_names(const char* last_separator) {
    std::string text;
    for (int32_t i = 0; i < kBiasTeeModeCount; ++i) {
        text += (i == 0                       ? ""
                 : i + 1 == kBiasTeeModeCount ? last_separator
                                              : ", ") +
                bias_option_name(bias_tee_modes[i]);
    }
    return text;
}

std::string bias_mode_numbers_text() {
    // Takes the first and last rows as the range, so the table has to stay in ascending order of
    // mode, without gaps, for the text to be true.
    return std::to_string(bias_tee_modes[0].mode) + " to " +
           std::to_string(bias_tee_modes[kBiasTeeModeCount - 1].mode);
}

std::string lo_help_text() {
    return "LO frequency, e.g. 100M, 433.92M (default 100M); the receiver tunes\n" +
           frequency_text(kTunerMinHz) + " to " + frequency_text(kTunerMaxHz);
}

std::string rate_metavar_text() {
    // The same separator in both places gives the usual form for alternatives, "2.5|10".
    return rate_msps_list("|", "|");
}

std::string rate_help_text() {
    return "output sample rate in MSPS (also " + rate_spellings_text() + ")";
}

std::string bias_error_text() {
    return "use " + bias_option_names(" or ") + " (" + bias_mode_numbers_text() + ")";
}

std::string bias_help_text() {
    return "bias tee: " + bias_option_names(", ") + " (" + bias_mode_numbers_text() + ")";
}
