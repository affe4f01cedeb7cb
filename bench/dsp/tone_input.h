// SPDX-License-Identifier: MIT
/* The inputs of the converter benchmarks, shared by kelvra_dsp_bench (and its peers, which time
 * the same tone), kelvra_dsp_count and kelvra_dsp_calls. */
#ifndef KELVRA_BENCH_TONE_INPUT_H
#define KELVRA_BENCH_TONE_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

namespace kelvra_bench {

/* The buffers the converters are timed on, 64-byte aligned as the receiver library's ring and
 * output buffers are: a C runtime aligns large blocks as it likes (8 bytes in 32-bit Windows, 16
 * in glibc), which moved the figures of the same code between builds and between binaries. */
template <typename T>
struct Aligned64 {
    using value_type = T;
    Aligned64() = default;
    template <typename U>
    Aligned64(const Aligned64<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64}));
    }
    void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
    friend bool operator==(const Aligned64&, const Aligned64&) { return true; }
    friend bool operator!=(const Aligned64&, const Aligned64&) { return false; }
};
template <typename T>
using aligned_vector = std::vector<T, Aligned64<T>>;

inline aligned_vector<uint16_t> aligned_copy(const std::vector<uint16_t>& w) {
    return aligned_vector<uint16_t>(w.begin(), w.end());
}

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

// The named worst input of the int16 path: a full-scale tone at a quarter of the rate. The DC
// blocker's output has a second attractor half the circle away from the true one, which lanes
// started from the call's output fall into.
inline std::vector<uint16_t> quarter_words(int32_t count = 131072) {
    std::vector<uint16_t> w(count);
    for (int32_t n = 0; n < count; ++n)
        w[n] = static_cast<uint16_t>(2048 + std::lround(2047.0 * std::sin(1.5708 * n + 0.3)));
    return w;
}

/* Built to make the DC blocker's lanes start in the wrong residue class: a square wave of +-1250
 * steps, whose every edge wraps the output (a step of 40000) although no step is large enough to
 * wrap it whatever the state, so the lanes' count of wraps misses them all. The odd half period
 * (301) puts an odd number of edges before about every other lane. */
inline std::vector<uint16_t> repair_words(int32_t count = 131072) {
    std::vector<uint16_t> w(count);
    for (int32_t n = 0; n < count; ++n)
        w[n] = static_cast<uint16_t>(((n / 301) & 1) ? 2048 + 1250 : 2048 - 1250);
    return w;
}

// The slowest input found for the float path: a full-scale square wave of half period 1000.
// After every step the notch output decays through the subnormal numbers to the smallest one.
inline std::vector<uint16_t> square_words(int32_t count = 131072) {
    std::vector<uint16_t> w(count);
    for (int32_t n = 0; n < count; ++n)
        w[n] = ((n / 1000) & 1) ? 0x0FFF : 0x0000;
    return w;
}

}  // namespace kelvra_bench

#endif
