// SPDX-License-Identifier: MIT
// The receiver's description as kelvra-host's help and error texts say it, made from the
// description itself so that a new rate or bias-tee mode shows in them without a new text.
#pragma once

#include <cstdint>
#include <string>

#include "receiver_description.h"

// A frequency in whole MHz when it is one ("24 MHz"), else in Hz ("4294967295 Hz").
std::string frequency_text(int64_t hz);
// Hz in the e-notation --rate reads: 2500000 is "2.5e6", 10000000 "1e7".
std::string e_notation_text(int64_t hz);

// The rates in MSPS, separator between them and last_separator before the last: "2.5|10".
std::string rate_msps_list(const char* separator, const char* last_separator);
// Every other spelling --rate takes: "2.5M, 10M, 2.5e6, 1e7".
std::string rate_spellings_text();
// "2.5 or 10 (MSPS), or 2.5M, 10M, 2.5e6, 1e7": the receiver's rates, for a refusal.
std::string rate_choices_text();

// A mode's name as --bias takes it: "off-in-range".
std::string bias_option_name(const bias_tee_mode& mode);
// The modes' --bias names: "off, on, off-in-range" and last_separator before the last one.
std::string bias_option_names(const char* last_separator);
// Their numbers: "0 to 3".
std::string bias_mode_numbers_text();

// kelvra-host's option texts that name these facts: --lo's help, --rate's value name and help,
// --bias's refusal and help.
std::string lo_help_text();
std::string rate_metavar_text();
std::string rate_help_text();
std::string bias_error_text();
std::string bias_help_text();
