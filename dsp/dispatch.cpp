#include <atomic>

#include "kelvra_dsp_internal.h"

static const kelvra_dsp_kernels* kernels_of(int level) {
    switch (level) {
        case KELVRA_DSP_LEVEL_SCALAR:
            return &kelvra_dsp_scalar_kernels;
#ifdef KELVRA_DSP_X86
        case KELVRA_DSP_LEVEL_SSE2:
            return &kelvra_dsp_sse2_kernels;
        case KELVRA_DSP_LEVEL_AVX2:
            return &kelvra_dsp_avx2_kernels;
#endif
        default:
            return nullptr;
    }
}

int kelvra_dsp_level_supported(int level) {
    if (kernels_of(level) == nullptr) return 0;
#ifdef KELVRA_DSP_X86
    if (level == KELVRA_DSP_LEVEL_SSE2) return __builtin_cpu_supports("sse2") ? 1 : 0;
    if (level == KELVRA_DSP_LEVEL_AVX2) return __builtin_cpu_supports("avx2") ? 1 : 0;
#endif
    return 1;
}

static int best_level() {
    for (int level = KELVRA_DSP_LEVEL_AVX2; level > KELVRA_DSP_LEVEL_SCALAR; --level) {
        if (kelvra_dsp_level_supported(level)) return level;
    }
    return KELVRA_DSP_LEVEL_SCALAR;
}

// Chosen on first use; racing first uses store the same value.
static std::atomic<int> active_level{-1};

int kelvra_dsp_select_level(int level) {
    if (!kelvra_dsp_level_supported(level)) return -1;
    active_level.store(level, std::memory_order_release);
    return 0;
}

int kelvra_dsp_current_level(void) {
    int level = active_level.load(std::memory_order_acquire);
    if (level < 0) {
        level = best_level();
        active_level.store(level, std::memory_order_release);
    }
    return level;
}

const kelvra_dsp_kernels* kelvra_dsp_active(void) {
    return kernels_of(kelvra_dsp_current_level());
}
