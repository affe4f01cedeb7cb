// SPDX-License-Identifier: MIT
#include "kelvra_dsp_internal.h"

namespace kelvra {

int32_t convert_buffer(int32_t sample_type, uint16_t* raw, int32_t word_count, void* output,
                       float_iq_converter* float_converter, int16_iq_converter* int16_converter,
                       void** samples) {
    switch (sample_type) {
        case KELVRA_SAMPLE_FLOAT32_IQ:
            // unpack_float into the output, then float_iq_converter_process on it, in one pass.
            if (word_count > 0) {
                dsp_active_kernels()->float_convert(float_converter, raw,
                                                    static_cast<float*>(output), word_count);
            }
            *samples = output;
            return word_count / 2;
        case KELVRA_SAMPLE_FLOAT32_REAL:
            unpack_float(raw, static_cast<float*>(output), word_count);
            *samples = output;
            return word_count;
        case KELVRA_SAMPLE_INT16_IQ:
            // unpack_int16 into the output, the DC blocker and process on it; the unpacking is
            // folded into the DC blocker's pass.
            if (word_count > 0) {
                dsp_active_kernels()->int16_convert(int16_converter, raw,
                                                    static_cast<int16_t*>(output), word_count);
            }
            *samples = output;
            return word_count / 2;
        case KELVRA_SAMPLE_INT16_REAL:
            unpack_int16(raw, static_cast<int16_t*>(output), word_count);
            *samples = output;
            return word_count;
        case KELVRA_SAMPLE_UINT16_REAL:
            *samples = raw;
            return word_count;
        case KELVRA_SAMPLE_INT16_ALT_IQ:
            // Every word becomes a complex sample, so the count handed on covers written data only.
            unpack_int16_alt_iq(raw, static_cast<int16_t*>(output), word_count);
            *samples = output;
            return word_count;
        default:
            *samples = nullptr;
            return 0;
    }
}

}  // namespace kelvra
