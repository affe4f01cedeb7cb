// SPDX-License-Identifier: MIT
/* The numbers of the sample conversion, named once for the plain and the vector forms alike.
 * Internal to the DSP library. */
#ifndef KELVRA_CONVERTER_CONSTANTS_H
#define KELVRA_CONVERTER_CONSTANTS_H

#include <stdint.h>

namespace kelvra {

// Raw word: bits 0-11 the sample in offset binary, bits 12-15 ignored.
constexpr uint32_t kRawSampleMask = 0x0FFF;
constexpr int32_t kRawZero = 2048;
// int16 full scale: the 12-bit sample times 16.
constexpr int kInt16Shift = 4;
// float full scale: the 12-bit sample times 2^-11, exact.
constexpr float kFloatScale = 0.00048828125f;

// The 12-bit value of a raw word as int16, the top bits shifted out of the 16-bit product.
constexpr int16_t unpack_word_int16(uint16_t word) {
    return static_cast<int16_t>(
        static_cast<uint16_t>((word - static_cast<uint32_t>(kRawZero)) << kInt16Shift));
}
constexpr float unpack_word_float(uint16_t word) {
    return static_cast<float>(static_cast<int32_t>(word & kRawSampleMask) - kRawZero) * kFloatScale;
}

// The half-band filter and the FIR over its even taps. The FIR length is fixed: the folded float
// form takes its terms in a fixed order, and the vector forms hold the taps in registers.
constexpr int32_t kHalfBandLength = 47;
constexpr int32_t kFirTaps = 24;
constexpr int32_t kFoldedTaps = kFirTaps / 2;
// The int16 kernel is the float one times 2^kKernelShift.
constexpr int kKernelShift = 15;
// fir_index runs from kFirTaps down to 0: the queue repeats every kFirTaps + 1 I values.
constexpr int32_t kFirQueueCycle = kFirTaps + 1;
// Q waits the FIR's group delay: kFirTaps - 1 input positions, that many complex samples.
constexpr int32_t kQDelay = kFirTaps / 2;

/* DC blocker: y = x - x[-1] + d with d the top of A = r + kDcFeedback * y[-1] over kDcUnity, and
 * r the remainder kept for the next step. */
constexpr int32_t kDcFeedback = 32100;
constexpr int kDcShift = 15;
constexpr int32_t kDcUnity = 1 << kDcShift;
constexpr int32_t kDcRemainderMask = kDcUnity - 1;
// A[n+1] = A[n] - kDcResidueModulus d + kDcFeedback dx: modulo kDcResidueModulus, A moves by
// kDcResidueStep per unit of input step, and back by kDcWrapResidue for each wrap of y.
constexpr int32_t kDcResidueModulus = kDcUnity - kDcFeedback;
constexpr int32_t kDcResidueStep = kDcFeedback % kDcResidueModulus;
constexpr int32_t kDcWrapResidue =
    static_cast<int32_t>((int64_t{kDcFeedback} * 65536) % kDcResidueModulus);
// An input step this large wraps y whatever the state: d lies within +-kDcFeedback.
constexpr int32_t kDcCertainWrapStep = kDcUnity + kDcFeedback;
static_assert(kDcResidueModulus == 668 && kDcResidueStep == 36 && kDcWrapResidue == 588 &&
              kDcCertainWrapStep == 64868);

// Notch with zeros at DC and half the rate; gain (1 + feedback) / 2 makes the quarter-rate gain
// one.
constexpr float kNotchGain = 0.86327124f;
constexpr float kNotchFeedback = 0.72654253f;

}  // namespace kelvra

#endif
