// SPDX-License-Identifier: MIT
// The 27-step gain table behind the attenuator exports, and its lookup. Pure data and functions.
#pragma once

#include <cstdint>

struct gain_step {
    uint8_t lna;  // receiver steps as sent: LNA 0..14, mixer and VGA 0..15
    uint8_t mixer;
    uint8_t vga;
    float gain_db;  // what the host shows for the step
};

inline constexpr int32_t kGainStepCount = 27;

// Ascending gain: the LNA climbs first (rows 0..10), then the mixer (11..14), then the VGA
// (15..26).
inline constexpr gain_step gain_table[kGainStepCount] = {
    {0, 1, 3, -57.7f},   {1, 1, 3, -54.1f},   {2, 1, 3, -50.2f},   {3, 1, 3, -47.0f},
    {5, 1, 3, -43.4f},   {6, 1, 3, -40.6f},   {7, 1, 3, -37.8f},   {8, 1, 3, -34.7f},
    {9, 1, 3, -31.6f},   {12, 1, 3, -27.4f},  {14, 1, 3, -22.5f},  {14, 3, 3, -19.2f},
    {14, 6, 3, -15.0f},  {14, 9, 3, -10.7f},  {14, 12, 3, -6.7f},  {14, 12, 4, -3.3f},
    {14, 12, 5, 0.0f},   {14, 12, 6, 3.5f},   {14, 12, 7, 6.7f},   {14, 12, 8, 10.1f},
    {14, 12, 9, 13.5f},  {14, 12, 10, 16.8f}, {14, 12, 11, 20.3f}, {14, 12, 12, 23.7f},
    {14, 12, 13, 27.2f}, {14, 12, 14, 30.4f}, {14, 12, 15, 33.7f},
};

struct gain_choice {
    int32_t index;  // the requested index clamped to 0..26
    gain_step step;
};

constexpr gain_choice gain_lookup(int32_t index) {
    const int32_t clamped = index < 0 ? 0 : (index >= kGainStepCount ? kGainStepCount - 1 : index);
    return {clamped, gain_table[clamped]};
}
