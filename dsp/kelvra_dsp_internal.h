// SPDX-License-Identifier: MIT
/* Internal to the DSP library and its tests: the converter records, the coefficient tables and
 * the choice of the vector implementation. */
#ifndef KELVRA_DSP_INTERNAL_H
#define KELVRA_DSP_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "converter_constants.h"
#include "kelvra_dsp.h"

// The FIR length is a property of the code, not of the record (see kFirTaps): taps_count states it.
struct int16_iq_converter {
    static constexpr int32_t taps_count = kelvra::kFirTaps;
    int32_t fir_index;
    int32_t delay_index;
    int16_t dc_prev_in;
    int16_t dc_prev_out;
    int32_t dc_acc;
    int32_t* kernel;      // kFirTaps entries
    int32_t* queue;       // 2 * kFirTaps entries
    int16_t* delay_line;  // kQDelay entries
};

struct float_iq_converter {
    static constexpr int32_t taps_count = kelvra::kFirTaps;
    float notch_in[3];
    float notch_out[3];
    int32_t fir_index;
    int32_t delay_index;
    float* kernel;      // kFirTaps entries, of which the FIR reads the first kFoldedTaps
    float* queue;       // 2 * kFirTaps entries
    float* delay_line;  // kQDelay entries
};

namespace kelvra {

// Symmetric half-band low-pass filter; odd entries are zero but the centre.
extern const float kHalfBandKernelFloat[kHalfBandLength];
extern const int16_t kHalfBandKernelInt16[kHalfBandLength];

/* Implementation levels; on one processor family a higher one is the better. A level is usable
 * when this build has it and the CPU offers its instructions. kDspLevelCount is one past the
 * highest of every family. */
enum dsp_level : int {
    kDspLevelScalar = 0,
    kDspLevelSse2 = 1,
    kDspLevelAvx2 = 2,
    kDspLevelNeon = 3,
    kDspLevelCount = 4
};

/* The routines of one level. The public functions call those of the level in use. */
struct dsp_kernels {
    void (*unpack_int16)(const uint16_t* src, int16_t* dst, int32_t count);
    void (*unpack_float)(const uint16_t* src, float* dst, int32_t count);
    void (*unpack_int16_alt_iq)(const uint16_t* src, int16_t* dst, int32_t count);
    void (*int16_dc_block)(int16_iq_converter* c, int16_t* values, int32_t count);
    void (*int16_process)(int16_iq_converter* c, int16_t* values, int32_t count);
    void (*float_process)(float_iq_converter* c, float* values, int32_t count);
    // convert_buffer's types 0 and 2 (count > 0): unpack raw into out, then convert out in place.
    void (*float_convert)(float_iq_converter* c, const uint16_t* raw, float* out, int32_t count);
    void (*int16_convert)(int16_iq_converter* c, const uint16_t* raw, int16_t* out, int32_t count);
};

extern const dsp_kernels kScalarKernels;
#if defined(KELVRA_DSP_VECTOR) && (defined(__x86_64__) || defined(__i386__))
#define KELVRA_DSP_X86 1
extern const dsp_kernels kSse2Kernels;
extern const dsp_kernels kAvx2Kernels;
#endif
#if defined(KELVRA_DSP_VECTOR) && defined(__aarch64__)
#define KELVRA_DSP_NEON 1
extern const dsp_kernels kNeonKernels;
#endif

/* The kernels in use (the best supported level unless a test selected another). */
const dsp_kernels* dsp_active_kernels();

/* True when this build and this CPU can run the level. */
bool dsp_level_supported(int level);
/* Makes every routine use the level from now on; returns 0, or -1 (nothing changed) when the level
 * is not supported. Tests and benchmarks use it; by default the best supported level runs. */
int dsp_select_level(int level);
/* The level in use. */
int dsp_current_level();

/* 16-byte aligned allocation and its release (aligned_memory.cpp); NULL when memory runs out.
 * Only the converters' create calls it, never the sample path. The allocation has a C name, so
 * that a test build wraps it at link time by that name (the shared library does not export it). */
inline void* dsp_aligned_alloc(std::size_t bytes);
void dsp_aligned_free(void* block);

}  // namespace kelvra

extern "C" void* kelvra_internal_dsp_aligned_alloc(std::size_t bytes);

inline void* kelvra::dsp_aligned_alloc(std::size_t bytes) {
    return kelvra_internal_dsp_aligned_alloc(bytes);
}

#endif
