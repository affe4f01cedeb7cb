/* Internal to the DSP library and its tests: the converter records, the coefficient tables and
 * the choice of the vector implementation. C++ only. */
#ifndef KELVRA_DSP_INTERNAL_H
#define KELVRA_DSP_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kelvra_dsp.h"

struct int16_iq_converter {
    int32_t taps_count;
    int32_t fir_index;
    int32_t delay_index;
    int16_t dc_prev_in;
    int16_t dc_prev_out;
    int32_t dc_acc;
    int32_t* kernel;
    int32_t* queue;
    int16_t* delay_line;
};

struct float_iq_converter {
    float notch_in[3];
    float notch_out[3];
    int32_t taps_count;
    int32_t fir_index;
    int32_t delay_index;
    float* kernel;
    float* queue;
    float* delay_line;
};

enum { kelvra_half_band_length = 47, kelvra_fir_taps = 24, kelvra_q_delay = 12 };

extern const int16_t half_band_kernel_int16[kelvra_half_band_length];
extern const float half_band_kernel_float[kelvra_half_band_length];
extern const float notch_gain;
extern const float notch_feedback;

/* Implementation levels, lowest first. A level is usable when the CPU offers its instructions. */
enum kelvra_dsp_level {
    KELVRA_DSP_LEVEL_SCALAR = 0,
    KELVRA_DSP_LEVEL_SSE2 = 1,
    KELVRA_DSP_LEVEL_AVX2 = 2
};

/* The routines of one level. The public functions call those of the level in use. */
struct kelvra_dsp_kernels {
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

extern const kelvra_dsp_kernels kelvra_dsp_scalar_kernels;
#if defined(KELVRA_DSP_VECTOR) && (defined(__x86_64__) || defined(__i386__))
#define KELVRA_DSP_X86 1
extern const kelvra_dsp_kernels kelvra_dsp_sse2_kernels;
extern const kelvra_dsp_kernels kelvra_dsp_avx2_kernels;
#endif

/* The kernels in use (the best supported level unless a test selected another). */
const kelvra_dsp_kernels* kelvra_dsp_active(void);

/* 1 when this build and this CPU can run the level, else 0. */
int kelvra_dsp_level_supported(int level);
/* Makes every routine use the level from now on; returns 0, or -1 (nothing changed) when the level
 * is not supported. Tests and benchmarks use it; by default the best supported level runs. */
int kelvra_dsp_select_level(int level);
/* The level in use. */
int kelvra_dsp_current_level(void);

/* Test hook: after `allocations` more successful aligned allocations every further one fails;
 * a negative value lifts the limit. Not for use while converters are created elsewhere. */
void kelvra_dsp_limit_allocations(int32_t allocations);

/* 16-byte aligned allocation and its release; NULL when memory runs out. */
void* kelvra_dsp_aligned_alloc(size_t bytes);
void kelvra_dsp_aligned_free(void* block);

#endif
