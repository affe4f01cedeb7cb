// SPDX-License-Identifier: MIT
#include <atomic>

#ifdef __aarch64__
#include <sys/auxv.h>
#endif

#include "kelvra_dsp_internal.h"

namespace kelvra {
namespace {

const dsp_kernels* kernels_of(int level) {
    switch (level) {
        case kDspLevelScalar:
            return &kScalarKernels;
#ifdef KELVRA_DSP_X86
        case kDspLevelSse2:
            return &kSse2Kernels;
        case kDspLevelAvx2:
            return &kAvx2Kernels;
#endif
#ifdef KELVRA_DSP_NEON
        case kDspLevelNeon:
            return &kNeonKernels;
#endif
        default:
            return nullptr;
    }
}

int best_level() {
    for (int level = kDspLevelCount - 1; level > kDspLevelScalar; --level) {
        if (dsp_level_supported(level)) return level;
    }
    return kDspLevelScalar;
}

// The level in use: chosen on first use (racing first uses store the same value), replaced only
// by dsp_select_level.
std::atomic<int> active_level{-1};

}  // namespace

bool dsp_level_supported(int level) {
    if (kernels_of(level) == nullptr) return false;
#ifdef KELVRA_DSP_X86
    if (level == kDspLevelSse2) return __builtin_cpu_supports("sse2");
    // The AVX2 kernels use fused multiply-adds too (every CPU with AVX2 so far has them).
    if (level == kDspLevelAvx2)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
#ifdef KELVRA_DSP_NEON
    // Mandatory in ARMv8-A, yet asked of the kernel as the x86 levels ask the CPU.
    if (level == kDspLevelNeon) return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#endif
    return true;
}

int dsp_select_level(int level) {
    if (!dsp_level_supported(level)) return -1;
    active_level.store(level, std::memory_order_release);
    return 0;
}

int dsp_current_level() {
    int level = active_level.load(std::memory_order_acquire);
    if (level < 0) {
        level = best_level();
        active_level.store(level, std::memory_order_release);
    }
    return level;
}

const dsp_kernels* dsp_active_kernels() {
    return kernels_of(dsp_current_level());
}

}  // namespace kelvra
