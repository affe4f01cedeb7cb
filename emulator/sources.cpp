// Sample sources of the emulated receiver: words in the receiver's 12-bit offset-binary format.
#include "emulator_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace kelvra_emu {

namespace {

constexpr double full_scale = 2047.0;

// The generators write only into a buffer that the caller owns for the moment (umockdev's copy in
// a TSan build); instrumenting every word store would cut a TSan build below the paced rate.
#if defined(__SANITIZE_THREAD__)
#define KELVRA_EMU_FILL_ATTR __attribute__((no_sanitize("thread")))
#else
#define KELVRA_EMU_FILL_ATTR
#endif

double dbfs_to_counts(double dbfs) {
    return full_scale * std::pow(10.0, dbfs / 20.0);
}

KELVRA_EMU_FILL_ATTR void fill_tone(SourceState& state, uint32_t rate, uint16_t* out,
                                    size_t count) {
    const Source& src = state.source;
    // The converter multiplies by -1, -j, +1, +j (a shift by +fs/4) and keeps the band below
    // fs/4, so a tone the host sees at offset d is a real tone at fs/4 - d.
    std::vector<double> step(src.tones.size());
    std::vector<double> amp(src.tones.size());
    for (size_t k = 0; k < src.tones.size(); ++k) {
        step[k] = (rate / 4.0 - src.tones[k].offset_hz) / rate;
        amp[k] = dbfs_to_counts(src.tones[k].level_dbfs);
    }
    const bool noisy = src.noise_dbfs > -200.0;
    const double sigma = noisy ? dbfs_to_counts(src.noise_dbfs) : 0.0;
    constexpr double two_pi = 6.283185307179586;
    for (size_t i = 0; i < count; ++i) {
        double x = 0.0;
        for (size_t k = 0; k < step.size(); ++k) {
            x += amp[k] * std::cos(two_pi * state.phase[k]);
            state.phase[k] += step[k];
            if (state.phase[k] >= 1.0) state.phase[k] -= std::floor(state.phase[k]);
        }
        if (noisy) x += sigma * state.gauss(state.rng);
        long v = std::lround(x) + 2048;
        if (v < 0) v = 0;
        if (v > 4095) v = 4095;
        out[i] = static_cast<uint16_t>(v);
    }
}

// A plain loop rather than memcpy: TSan intercepts memcpy even in uninstrumented code.
KELVRA_EMU_FILL_ATTR void copy_words(uint16_t* out, const uint16_t* in, size_t n) {
#if defined(__SANITIZE_THREAD__)
    for (size_t i = 0; i < n; ++i)
        out[i] = in[i];
#else
    std::memcpy(out, in, n * sizeof *out);
#endif
}

}  // namespace

void source_reset(SourceState& state, const Source& source) {
    state.source = source;
    state.phase.assign(source.tones.size(), 0.0);
    state.rng.seed(source.seed);
    state.gauss.reset();
    state.file_words.clear();
    state.ready = true;
    state.next_pos = 0;
    if (source.kind == SourceKind::file) {
        std::ifstream in(source.path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) bytes.clear();
        state.file_words.resize(bytes.size() / 2);
        for (size_t i = 0; i < state.file_words.size(); ++i) {
            state.file_words[i] = static_cast<uint16_t>(
                static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
        }
        if (state.file_words.empty()) {
            std::fprintf(stderr, "kelvra_emu: no sample words in '%s'\n", source.path.c_str());
            state.ready = false;
        }
    }
}

KELVRA_EMU_FILL_ATTR void source_fill(SourceState& state, uint64_t pos, uint32_t rate,
                                      uint16_t* out, size_t count) {
    switch (state.source.kind) {
        case SourceKind::counting: {
            // Copied from one period of the pattern: the fill is on umockdev's single worker
            // thread, so its speed bounds the unpaced throughput.
            static const std::vector<uint16_t> period = [] {
                std::vector<uint16_t> p(65536);
                for (size_t i = 0; i < p.size(); ++i)
                    p[i] = static_cast<uint16_t>(i);
                return p;
            }();
            size_t done = 0;
            while (done < count) {
                const size_t at = static_cast<size_t>((pos + done) % period.size());
                const size_t n = std::min(count - done, period.size() - at);
                copy_words(out + done, period.data() + at, n);
                done += n;
            }
            break;
        }
        case SourceKind::tone:
            fill_tone(state, rate, out, count);
            break;
        case SourceKind::file:
            if (state.file_words.empty()) {
                // A missing file gives mid-scale silence, never stale memory.
                for (size_t i = 0; i < count; ++i)
                    out[i] = 2048;
                break;
            }
            for (size_t i = 0; i < count; ++i) {
                out[i] = state.file_words[(pos + i) % state.file_words.size()];
            }
            break;
    }
    state.next_pos = pos + count;
}

}  // namespace kelvra_emu
