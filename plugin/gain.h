// SPDX-License-Identifier: MIT
// The lookup behind the attenuator exports over the receiver's 27-step gain table (in the
// receiver's description). Pure data and functions.
#pragma once

#include <cstdint>

#include "receiver_description.h"

struct gain_choice {
    int32_t index;  // the requested index clamped to 0..26
    gain_step step;
};

constexpr gain_choice gain_lookup(int32_t index) {
    const int32_t clamped = index < 0 ? 0 : (index >= kGainStepCount ? kGainStepCount - 1 : index);
    return {clamped, gain_table[clamped]};
}
