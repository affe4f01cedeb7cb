// SPDX-License-Identifier: MIT
/* The tone input of the converter benchmarks, shared with the peers so that both time the same
 * words. */
#ifndef KELVRA_BENCH_TONE_INPUT_H
#define KELVRA_BENCH_TONE_INPUT_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kelvra_bench {

// Tone plus noise with a small DC offset, as a receiver sees it.
inline std::vector<uint16_t> tone_words(int32_t count = 131072) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::vector<uint16_t> w(count);
    for (int32_t n = 0; n < count; ++n) {
        double v = 2048.0 + 17.0 + 700.0 * std::sin(0.0711 * n) + noise(rng);
        w[n] = static_cast<uint16_t>(std::lround(std::fmin(std::fmax(v, 0.0), 4095.0)));
    }
    return w;
}

}  // namespace kelvra_bench

#endif
