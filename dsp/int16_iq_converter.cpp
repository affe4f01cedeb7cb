// SPDX-License-Identifier: MIT
#include "kelvra_dsp_internal.h"

namespace kelvra {

// Builds and releases the integer converter, and forwards its two sample steps to the kernels of
// the level in use. The caller runs the DC blocker first and the process second, both in place on
// the same values. Filter histories, indices and the DC remainder live in the record and carry
// over between calls.
int16_iq_converter* int16_iq_converter_create() {
    auto* c = static_cast<int16_iq_converter*>(dsp_aligned_alloc(sizeof(int16_iq_converter)));
    if (c == nullptr) return nullptr;
    c->fir_index = 0;
    c->delay_index = 0;
    c->dc_prev_in = 0;
    c->dc_prev_out = 0;
    c->dc_acc = 0;
    c->kernel = static_cast<int32_t*>(dsp_aligned_alloc(kFirTaps * sizeof(int32_t)));
    c->queue = static_cast<int32_t*>(dsp_aligned_alloc(2 * kFirTaps * sizeof(int32_t)));
    c->delay_line = static_cast<int16_t*>(dsp_aligned_alloc(kQDelay * sizeof(int16_t)));
    // Tested only once all three pointers are assigned, since the free routine reads each of them.
    if (c->kernel == nullptr || c->queue == nullptr || c->delay_line == nullptr) {
        int16_iq_converter_free(c);
        return nullptr;
    }
    for (int32_t k = 0; k < kFirTaps; ++k)
        c->kernel[k] = kHalfBandKernelInt16[2 * k];
    for (int32_t j = 0; j < 2 * kFirTaps; ++j)
        c->queue[j] = 0;
    for (int32_t j = 0; j < kQDelay; ++j)
        c->delay_line[j] = 0;
    return c;
}

// A count of zero or less leaves the values and the filter state untouched.
void int16_iq_converter_dc_block(int16_iq_converter* c, int16_t* values, int32_t count) {
    if (count > 0) dsp_active_kernels()->int16_dc_block(c, values, count);
}

void int16_iq_converter_process(int16_iq_converter* c, int16_t* values, int32_t count) {
    if (count > 0) dsp_active_kernels()->int16_process(c, values, count);
}

void int16_iq_converter_free(int16_iq_converter* c) {
    if (c == nullptr) return;
    dsp_aligned_free(c->kernel);
    dsp_aligned_free(c->queue);
    dsp_aligned_free(c->delay_line);
    dsp_aligned_free(c);
}

}  // namespace kelvra
