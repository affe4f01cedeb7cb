#include "kelvra_dsp_internal.h"

float_iq_converter* float_iq_converter_create(void) {
    auto* c =
        static_cast<float_iq_converter*>(kelvra_dsp_aligned_alloc(sizeof(float_iq_converter)));
    if (c == nullptr) return nullptr;
    for (int32_t j = 0; j < 3; ++j) {
        c->notch_in[j] = 0.0f;
        c->notch_out[j] = 0.0f;
    }
    c->taps_count = kelvra_fir_taps;
    c->fir_index = 0;
    c->delay_index = 0;
    c->kernel = static_cast<float*>(kelvra_dsp_aligned_alloc(kelvra_fir_taps * sizeof(float)));
    c->queue = static_cast<float*>(kelvra_dsp_aligned_alloc(2 * kelvra_fir_taps * sizeof(float)));
    c->delay_line = static_cast<float*>(kelvra_dsp_aligned_alloc(kelvra_q_delay * sizeof(float)));
    if (c->kernel == nullptr || c->queue == nullptr || c->delay_line == nullptr) {
        float_iq_converter_free(c);
        return nullptr;
    }
    for (int32_t k = 0; k < kelvra_fir_taps; ++k)
        c->kernel[k] = half_band_kernel_float[2 * k];
    for (int32_t j = 0; j < 2 * kelvra_fir_taps; ++j)
        c->queue[j] = 0.0f;
    for (int32_t j = 0; j < kelvra_q_delay; ++j)
        c->delay_line[j] = 0.0f;
    return c;
}

void float_iq_converter_process(float_iq_converter* c, float* values, int32_t count) {
    if (count > 0) kelvra_dsp_active()->float_process(c, values, count);
}

void float_iq_converter_free(float_iq_converter* c) {
    if (c == nullptr) return;
    kelvra_dsp_aligned_free(c->kernel);
    kelvra_dsp_aligned_free(c->queue);
    kelvra_dsp_aligned_free(c->delay_line);
    kelvra_dsp_aligned_free(c);
}
