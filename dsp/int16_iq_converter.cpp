#include "kelvra_dsp_internal.h"

int16_iq_converter* int16_iq_converter_create(void) {
    auto* c =
        static_cast<int16_iq_converter*>(kelvra_dsp_aligned_alloc(sizeof(int16_iq_converter)));
    if (c == nullptr) return nullptr;
    c->taps_count = kelvra_fir_taps;
    c->fir_index = 0;
    c->delay_index = 0;
    c->dc_prev_in = 0;
    c->dc_prev_out = 0;
    c->dc_acc = 0;
    c->kernel = static_cast<int32_t*>(kelvra_dsp_aligned_alloc(kelvra_fir_taps * sizeof(int32_t)));
    c->queue =
        static_cast<int32_t*>(kelvra_dsp_aligned_alloc(2 * kelvra_fir_taps * sizeof(int32_t)));
    c->delay_line =
        static_cast<int16_t*>(kelvra_dsp_aligned_alloc(kelvra_q_delay * sizeof(int16_t)));
    if (c->kernel == nullptr || c->queue == nullptr || c->delay_line == nullptr) {
        int16_iq_converter_free(c);
        return nullptr;
    }
    for (int32_t k = 0; k < kelvra_fir_taps; ++k)
        c->kernel[k] = half_band_kernel_int16[2 * k];
    for (int32_t j = 0; j < 2 * kelvra_fir_taps; ++j)
        c->queue[j] = 0;
    for (int32_t j = 0; j < kelvra_q_delay; ++j)
        c->delay_line[j] = 0;
    return c;
}

void int16_iq_converter_dc_block(int16_iq_converter* c, int16_t* values, int32_t count) {
    if (count > 0) kelvra_dsp_active()->int16_dc_block(c, values, count);
}

void int16_iq_converter_process(int16_iq_converter* c, int16_t* values, int32_t count) {
    if (count > 0) kelvra_dsp_active()->int16_process(c, values, count);
}

void int16_iq_converter_free(int16_iq_converter* c) {
    if (c == nullptr) return;
    kelvra_dsp_aligned_free(c->kernel);
    kelvra_dsp_aligned_free(c->queue);
    kelvra_dsp_aligned_free(c->delay_line);
    kelvra_dsp_aligned_free(c);
}
