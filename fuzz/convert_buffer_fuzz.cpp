// SPDX-License-Identifier: MIT
// convert_buffer with any sample type, call sizes and words, several calls on the same converters
// (their state runs on as in a stream): nothing may crash or read or write outside the buffers,
// and every known type must agree bit for bit with the reference model.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kelvra_dsp.h"
#include "reference_model.h"

namespace {

constexpr int32_t kLargestCall = 1024;  // words; beyond every vector width, with any tail
// Calls of the IQ types whose size has its two top bits set are long, kLongCallBase words and up
// to 65532 more in steps of 4: long enough for the recursions' speculative lanes (the DC
// blocker's and the notch's), on the input's words repeated.
constexpr int32_t kLongCallBase = 8192;

void check(bool condition) {
    if (!condition) std::abort();
}

template <typename T>
bool same_bits(const std::vector<T>& want, const void* got) {
    return want.empty() || std::memcmp(want.data(), got, want.size() * sizeof(T)) == 0;
}

// Exactly the bytes asked for, aligned as the device's ring and output buffers are, so that a
// read or write past the end is caught.
struct Aligned {
    static constexpr std::align_val_t kAlignment{64};
    explicit Aligned(size_t bytes) : data(static_cast<uint8_t*>(operator new(bytes, kAlignment))) {}
    ~Aligned() { operator delete(data, kAlignment); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
    uint8_t* data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Types 6 and 7 are outside the known ones.
    const int32_t type = data[0] % 8;
    ++data;
    --size;
    int16_iq_converter* int16 = int16_iq_converter_create();
    float_iq_converter* floats = float_iq_converter_create();
    check(int16 != nullptr && floats != nullptr);
    ref::Int16State int16_state;
    ref::FloatState float_state;

    // Up to eight calls: two bytes of size each; a call's words come from the input after its size
    // (repeated when it runs short).
    for (int call = 0; call < 8 && size >= 2; ++call) {
        const int32_t size_field = data[0] | data[1] << 8;
        int32_t count = size_field % (kLargestCall + 1);
        data += 2;
        size -= 2;
        // The IQ converters take multiples of 4 real values.
        if (type == KELVRA_SAMPLE_FLOAT32_IQ || type == KELVRA_SAMPLE_INT16_IQ) {
            count = (size_field & 0xC000) == 0xC000 ? kLongCallBase + 4 * (size_field & 0x3FFF)
                                                    : count & ~3;
        }
        std::vector<uint16_t> raw(static_cast<size_t>(count));
        for (size_t i = 0; i < raw.size(); ++i) {
            raw[i] =
                size >= 2
                    ? static_cast<uint16_t>(data[(2 * i) % size] | data[(2 * i + 1) % size] << 8)
                    : static_cast<uint16_t>(i * 40503u);
        }
        Aligned input(2 * raw.size());
        if (!raw.empty()) std::memcpy(input.data, raw.data(), 2 * raw.size());
        auto* words = reinterpret_cast<uint16_t*>(input.data);
        Aligned out(8 * raw.size());  // 8 bytes a word, as the device's output buffer
        void* const output = out.data;
        void* samples = nullptr;
        const int32_t n = convert_buffer(type, words, count, output, floats, int16, &samples);
        check(raw.empty() || std::memcmp(words, raw.data(), 2 * raw.size()) == 0);
        switch (type) {
            case KELVRA_SAMPLE_FLOAT32_IQ: {
                std::vector<float> want(raw.size());
                for (size_t i = 0; i < raw.size(); ++i)
                    want[i] = ref::unpack_float(raw[i]);
                ref::float_process(float_state, want);
                check(n == count / 2 && samples == output && same_bits(want, samples));
                break;
            }
            case KELVRA_SAMPLE_FLOAT32_REAL: {
                std::vector<float> want(raw.size());
                for (size_t i = 0; i < raw.size(); ++i)
                    want[i] = ref::unpack_float(raw[i]);
                check(n == count && samples == output && same_bits(want, samples));
                break;
            }
            case KELVRA_SAMPLE_INT16_IQ: {
                std::vector<int16_t> want(raw.size());
                for (size_t i = 0; i < raw.size(); ++i)
                    want[i] = ref::unpack_int16(raw[i]);
                ref::dc_block(int16_state, want);
                ref::int16_process(int16_state, want);
                check(n == count / 2 && samples == output && same_bits(want, samples));
                break;
            }
            case KELVRA_SAMPLE_INT16_REAL: {
                std::vector<int16_t> want(raw.size());
                for (size_t i = 0; i < raw.size(); ++i)
                    want[i] = ref::unpack_int16(raw[i]);
                check(n == count && samples == output && same_bits(want, samples));
                break;
            }
            case KELVRA_SAMPLE_UINT16_REAL:
                check(n == count && samples == words);
                break;
            case KELVRA_SAMPLE_INT16_ALT_IQ: {
                // Every word a complex sample with a zero Q part, the odd ones negated.
                std::vector<int16_t> want;
                for (int32_t m = 0; m < count; ++m) {
                    const int16_t v = ref::unpack_int16(raw[static_cast<size_t>(m)]);
                    want.push_back(m % 2 == 0 ? v : static_cast<int16_t>(-v));
                    want.push_back(0);
                }
                check(n == count && samples == output && same_bits(want, samples));
                break;
            }
            default:
                check(n == 0 && samples == nullptr);
                break;
        }
    }
    int16_iq_converter_free(int16);
    float_iq_converter_free(floats);
    return 0;
}
