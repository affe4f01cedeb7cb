// SPDX-License-Identifier: MIT
// The Kelvra receiver described once: the output rates it delivers, its gain table, its tuning
// range and IF-shift limits, its bias-tee modes. Constant data and small queries over it, read by
// the plug-in, the SoapySDR module and kelvra-host; internal, not installed. The emulated receiver
// keeps a list of its own of what it accepts: it checks these figures instead of repeating them.
// A new rate, gain row or mode is added here and nowhere else in the fronts.
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>

// ---- Output rates ----------------------------------------------------------------------------

struct output_rate {
    int64_t rate_hz;               // complex samples a second delivered to the host
    uint32_t receiver_rate_index;  // kelvra_set_samplerate's rate_index for this rate
    int64_t usable_bandwidth_hz;   // the flat part of the passband, truncated to whole Hz
};

// In the hosts' order: a position in this list is the `host_srate_idx` that the plug-in's rate
// exports, its setting 6, the SoapySDR module's rate list and kelvra-host's --rate use. The
// receiver's own rate index runs the other way (0 is its fastest rate). The usable bandwidth is
// 0.6 of 2.5 MSPS and 0.9 of 10 MSPS.
inline constexpr output_rate output_rates[] = {
    {2500000, 1, 1500000},
    {10000000, 0, 9000000},
};
inline constexpr int32_t kOutputRateCount = static_cast<int32_t>(std::size(output_rates));

constexpr bool is_host_srate_idx(int64_t host_srate_idx) {
    return host_srate_idx >= 0 && host_srate_idx < kOutputRateCount;
}

// The rate at host_srate_idx; an index outside the list reads as the last rate (the plug-in's
// GetHWSR and StartHW answer so for an index no setter stores).
constexpr const output_rate& output_rate_at(int64_t host_srate_idx) {
    return output_rates[is_host_srate_idx(host_srate_idx) ? host_srate_idx : kOutputRateCount - 1];
}

// The host index of the rate of exactly rate_hz, or -1.
constexpr int32_t host_srate_idx_of(int64_t rate_hz) {
    for (int32_t i = 0; i < kOutputRateCount; ++i) {
        if (output_rates[i].rate_hz == rate_hz) return i;
    }
    return -1;
}

namespace receiver_description_detail {

constexpr bool rates_are_sound() {
    for (int32_t i = 0; i < kOutputRateCount; ++i) {
        const output_rate& rate = output_rates[i];
        if (rate.rate_hz <= 0 || rate.rate_hz > std::numeric_limits<int32_t>::max()) return false;
        if (rate.usable_bandwidth_hz <= 0 || rate.usable_bandwidth_hz > rate.rate_hz) return false;
        // The receiver's index travels in a 16-bit wIndex.
        if (rate.receiver_rate_index > 0xFFFF) return false;
        for (int32_t j = 0; j < i; ++j) {
            if (output_rates[j].rate_hz == rate.rate_hz) return false;
            if (output_rates[j].receiver_rate_index == rate.receiver_rate_index) return false;
        }
    }
    return kOutputRateCount > 0;
}
static_assert(rates_are_sound(), "every rate is distinct, fits GetHWSR, and has its own index");

}  // namespace receiver_description_detail

// ---- Gain --------------------------------------------------------------------------------------

struct gain_step {
    uint8_t lna;  // receiver steps as sent: LNA 0..14, mixer and VGA 0..15
    uint8_t mixer;
    uint8_t vga;
    float gain_db;  // what the host shows for the step
};

// The most each gain request takes.
inline constexpr uint8_t kLnaStepMax = 14;
inline constexpr uint8_t kMixerStepMax = 15;
inline constexpr uint8_t kVgaStepMax = 15;

inline constexpr int32_t kGainStepCount = 27;

// Ascending gain: the LNA climbs first (rows 0..10), then the mixer (11..14), then the VGA
// (15..26). Row 16 (0.0 dB) is the plug-in's default.
inline constexpr gain_step gain_table[kGainStepCount] = {
    {0, 1, 3, -57.7f},   {1, 1, 3, -54.1f},   {2, 1, 3, -50.2f},   {3, 1, 3, -47.0f},
    {5, 1, 3, -43.4f},   {6, 1, 3, -40.6f},   {7, 1, 3, -37.8f},   {8, 1, 3, -34.7f},
    {9, 1, 3, -31.6f},   {12, 1, 3, -27.4f},  {14, 1, 3, -22.5f},  {14, 3, 3, -19.2f},
    {14, 6, 3, -15.0f},  {14, 9, 3, -10.7f},  {14, 12, 3, -6.7f},  {14, 12, 4, -3.3f},
    {14, 12, 5, 0.0f},   {14, 12, 6, 3.5f},   {14, 12, 7, 6.7f},   {14, 12, 8, 10.1f},
    {14, 12, 9, 13.5f},  {14, 12, 10, 16.8f}, {14, 12, 11, 20.3f}, {14, 12, 12, 23.7f},
    {14, 12, 13, 27.2f}, {14, 12, 14, 30.4f}, {14, 12, 15, 33.7f},
};
inline constexpr int32_t kDefaultGainStep = 16;

namespace receiver_description_detail {

constexpr bool gain_table_is_sound() {
    for (int32_t i = 0; i < kGainStepCount; ++i) {
        const gain_step& row = gain_table[i];
        if (row.lna > kLnaStepMax || row.mixer > kMixerStepMax || row.vga > kVgaStepMax) {
            return false;
        }
        if (i > 0 && !(gain_table[i - 1].gain_db < row.gain_db)) return false;
    }
    return gain_table[kDefaultGainStep].gain_db == 0.0f;
}
static_assert(gain_table_is_sound(), "rows within the requests' limits, ascending, 0 dB default");

}  // namespace receiver_description_detail

// ---- Tuning ------------------------------------------------------------------------------------

// The tuner's range, both ends inclusive; the top is the most the 32-bit request can carry.
inline constexpr int64_t kTunerMinHz = 24000000;
inline constexpr int64_t kTunerMaxHz = 4294967295;

// The IF shift added to the LO: a signed 32-bit number of Hz.
inline constexpr int64_t kIfShiftMinHz = std::numeric_limits<int32_t>::min();
inline constexpr int64_t kIfShiftMaxHz = std::numeric_limits<int32_t>::max();

struct tuning_plan {
    uint32_t tuner_hz;    // what the frequency request sends
    int64_t adjusted_lo;  // the LO the host gets when the request succeeds: tuner_hz - shift
    int64_t result;       // 0 in range, the highest LO above it, minus the lowest LO below it
};

// Adds the IF shift to the LO and clamps the sum to the tuner's range. The comparisons are made
// against the limits minus the shift, so no LO of the whole 64-bit range overflows.
constexpr tuning_plan plan_tuning(int64_t lo_hz, int32_t shift_hz) {
    const int64_t shift = shift_hz;
    if (lo_hz > kTunerMaxHz - shift) {
        const int64_t adjusted = kTunerMaxHz - shift;
        return {static_cast<uint32_t>(kTunerMaxHz), adjusted, adjusted};
    }
    if (lo_hz < kTunerMinHz - shift) {
        const int64_t adjusted = kTunerMinHz - shift;
        return {static_cast<uint32_t>(kTunerMinHz), adjusted, -adjusted};
    }
    return {static_cast<uint32_t>(lo_hz + shift), lo_hz, 0};
}

// ---- Bias tee ----------------------------------------------------------------------------------

// The modes the plug-in offers (its MGC list index, setting 8): the receiver itself has a tee
// that is off or on; the two range modes decide per tuning from the LO.
struct bias_tee_mode {
    int32_t mode;
    const char* name;
};
inline constexpr bias_tee_mode bias_tee_modes[] = {
    {0, "off"},
    {1, "on"},
    {2, "off in range"},
    {3, "on in range"},
};
inline constexpr int32_t kBiasTeeModeCount = static_cast<int32_t>(std::size(bias_tee_modes));

// The name of mode, or nullptr for a mode not in the list.
constexpr const char* bias_tee_mode_name(int64_t mode) {
    for (const bias_tee_mode& known : bias_tee_modes) {
        if (known.mode == mode) return known.name;
    }
    return nullptr;
}
