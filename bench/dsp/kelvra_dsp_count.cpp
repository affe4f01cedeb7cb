// SPDX-License-Identifier: MIT
/* Runs convert_buffer a given number of times on one standard buffer at one dispatch level, for
 * counting executed instructions under an instruction counter (bench/dsp/count-instructions),
 * where timings mean nothing (an emulated CPU). The inputs are those of kelvra_dsp_bench: the
 * tone, the full-scale quarter-rate tone (the int16 path's worst) and the full-scale square wave
 * (the float path's worst).
 *
 * Usage: kelvra_dsp_count LEVEL TYPE INPUT CALLS
 *        kelvra_dsp_count --write INPUT FILE
 *   LEVEL  0 scalar, 1 SSE2, 2 AVX2, 3 NEON;  TYPE  a sample type, 0 to 5;
 *   INPUT  tone | quarter | square, or a file of raw words written by --write (a name with a
 *          '/'), so that a slow instruction counter need not run the generators;
 *   CALLS  how many buffers are converted. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvra_dsp_internal.h"
#include "tone_input.h"

namespace {

constexpr int32_t kWords = 131072;

std::vector<uint16_t> input_words(const std::string& name) {
    std::vector<uint16_t> w(kWords);
    if (name == "tone") {
        w = kelvra_bench::tone_words(kWords);
    } else if (name == "quarter") {
        w = kelvra_bench::quarter_words(kWords);
    } else if (name == "square") {
        w = kelvra_bench::square_words(kWords);
    } else if (name.find('/') != std::string::npos) {
        std::FILE* f = std::fopen(name.c_str(), "rb");
        const bool whole =
            f != nullptr && std::fread(w.data(), sizeof(uint16_t), w.size(), f) == w.size();
        if (f != nullptr) std::fclose(f);
        if (!whole) w.clear();
    } else {
        w.clear();
    }
    return w;
}

int write_words(const std::string& name, const char* path) {
    std::vector<uint16_t> w = input_words(name);
    std::FILE* f = w.empty() ? nullptr : std::fopen(path, "wb");
    bool ok = f != nullptr && std::fwrite(w.data(), sizeof(uint16_t), w.size(), f) == w.size();
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "kelvra_dsp_count: cannot write %s\n", path);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0) return write_words(argv[2], argv[3]);
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: kelvra_dsp_count LEVEL TYPE INPUT CALLS | --write INPUT FILE\n");
        return 2;
    }
    const int level = std::atoi(argv[1]);
    const int32_t type = std::atoi(argv[2]);
    kelvra_bench::aligned_vector<uint16_t> raw = kelvra_bench::aligned_copy(input_words(argv[3]));
    const int calls = std::atoi(argv[4]);
    if (raw.empty() || type < 0 || type > 5 || calls < 0) {
        std::fprintf(stderr, "kelvra_dsp_count: unknown input, type or count\n");
        return 2;
    }
    if (kelvra::dsp_select_level(level) != 0) {
        std::fprintf(stderr, "kelvra_dsp_count: level %d is not offered here\n", level);
        return 1;
    }
    kelvra_bench::aligned_vector<uint64_t> output(kWords);
    float_iq_converter* floats = float_iq_converter_create();
    int16_iq_converter* int16 = int16_iq_converter_create();
    if (floats == nullptr || int16 == nullptr) return 1;
    uint32_t check = 0;
    for (int k = 0; k < calls; ++k) {
        void* samples = nullptr;
        const int32_t count =
            convert_buffer(type, raw.data(), kWords, output.data(), floats, int16, &samples);
        // Something of every output, so that no call can be left out.
        uint32_t word;
        std::memcpy(&word, static_cast<const char*>(samples) + 4 * (k % 1000), sizeof word);
        check = check * 31u + word + static_cast<uint32_t>(count);
    }
    std::printf("level %d type %d %s: %d calls, check %08x\n", level, type, argv[3], calls, check);
    float_iq_converter_free(floats);
    int16_iq_converter_free(int16);
    return 0;
}
