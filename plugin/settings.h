// SPDX-License-Identifier: MIT
// Reading numbers out of the host's stored setting texts.
#pragma once

#include <cstdint>
#include <cstdlib>

// Reads text as a base-10 string-to-long conversion does (leading blanks, a sign, digits up to
// the first other character; no digits reads 0) and saturates to the 32-bit signed range, on
// every platform whatever the width of long.
inline int32_t parse_setting_number(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}
