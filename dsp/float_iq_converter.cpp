// SPDX-License-Identifier: MIT
#include "kelvra_dsp_internal.h"

namespace kelvra {

// Owns the float converter's record and its three arrays, and hands the sample work to the kernels
// of the level in use. Create clears the filter histories and both indices, so a new converter
// starts from silence. Process advances that state from call to call, so one converter serves one
// continuous stream.
float_iq_converter* float_iq_converter_create() {
    auto* c = static_cast<float_iq_converter*>(dsp_aligned_alloc(sizeof(float_iq_converter)));
    if (c == nullptr) return nullptr;
    for (int32_t j = 0; j < 3; ++j) {
        c->notch_in[j] = 0.0f;
        c->notch_out[j] = 0.0f;
    }
    c->fir_index = 0;
    c->delay_index = 0;
    c->kernel = static_cast<float*>(dsp_aligned_alloc(kFirTaps * sizeof(float)));
    c->queue = static_cast<float*>(dsp_aligned_alloc(2 * kFirTaps * sizeof(float)));
    c->delay_line = static_cast<float*>(dsp_aligned_alloc(kQDelay * sizeof(float)));
    if (c->kernel == nullptr || c->queue == nullptr || c->delay_line == nullptr) {
        float_iq_converter_free(c);
        return nullptr;
    }
    // Entries 0, 2, ... 46 of the table; the centre, 0.5 at odd index 23, is left out because the
    // mix halves the odd samples instead.
    for (int32_t k = 0; k < kFirTaps; ++k)
        c->kernel[k] = kHalfBandKernelFloat[2 * k];
    for (int32_t j = 0; j < 2 * kFirTaps; ++j)
        c->queue[j] = 0.0f;
    for (int32_t j = 0; j < kQDelay; ++j)
        c->delay_line[j] = 0.0f;
    return c;
}

void float_iq_converter_process(float_iq_converter* c, float* values, int32_t count) {
    if (count > 0) dsp_active_kernels()->float_process(c, values, count);
}

void float_iq_converter_free(float_iq_converter* c) {
    if (c == nullptr) return;
    dsp_aligned_free(c->kernel);
    dsp_aligned_free(c->queue);
    dsp_aligned_free(c->delay_line);
    dsp_aligned_free(c);
}

}  // namespace kelvra
