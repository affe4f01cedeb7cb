// SPDX-License-Identifier: MIT
#include "sample_format.h"

#include <cstring>

namespace {

// int16 to the nearest multiple of 256 in units of 256, halves away from zero: -128 to 128.
int round_to_8_bits(int value) {
    // The shift works on a non-negative number, so both signs round alike: 127 gives 0, 128 gives
    // 1 and -128 gives -1.
    return value >= 0 ? (value + 128) >> 8 : -((-value + 128) >> 8);
}

}  // namespace

uint64_t convert_samples(SampleFormat format, const int16_t* in, size_t count, void* out) {
    uint64_t clipped = 0;
    switch (format) {
        case SampleFormat::kCs16:
            std::memcpy(out, in, count * sizeof(int16_t));
            break;
        case SampleFormat::kCf32: {
            float* f = static_cast<float*>(out);
            for (size_t i = 0; i < count; ++i)
                f[i] = float(in[i]) * (1.0f / 32768.0f);
            break;
        }
        case SampleFormat::kCs8:
        case SampleFormat::kCu8: {
            const int offset = format == SampleFormat::kCu8 ? 128 : 0;
            uint8_t* b = static_cast<uint8_t*>(out);
            for (size_t i = 0; i < count; ++i) {
                int v = round_to_8_bits(in[i]);
                // Only the top end can overflow: 32640 and above round to 128, while -32768 gives
                // -128, which fits.
                if (v > 127) {
                    v = 127;
                    ++clipped;
                }
                // For cu8 the range -128 to 127 moves to 0 to 255; for cs8 the cast keeps the
                // two's complement byte, so -1 is stored as 0xFF.
                b[i] = uint8_t(v + offset);
            }
            break;
        }
    }
    return clipped;
}
