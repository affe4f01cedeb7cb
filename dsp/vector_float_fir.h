// SPDX-License-Identifier: MIT
/* The float process: the notch per superblock (vector_notch.h), then mixing, the folded FIR on I
 * and the delay on Q in blocks, as in the int16 process. Every lane of the FIR forms the plain
 * form's terms and partial sums in the plain form's order. */

// The I values and their copy kFCopy values on (vector_fir_state.h).
constexpr int32_t kFCopy = line_copy_distance<float>(kIHistory + kBlock);
constexpr int kFPad = line_pad<float>(kIHistory);

struct alignas(64) FloatBlocks {
    float taps[kFoldedTaps * 8];  // each tap broadcast over one vector
    float pad[kFPad];
    float i[2 * kFCopy];  // the I values from i, their copy from i + kFCopy
    float q[kQHistory + kBlock];
};
static_assert((offsetof(FloatBlocks, i) + sizeof(float) * kIHistory) % kLineBytes == 0);

/* The FIR's products: plain multiplies, or subnormal_safe_mul for blocks whose I values come near
 * the subnormals (kSafe), where a product may have a subnormal operand or result. The two give
 * the same bits; the fused form is slower on normal values, so it is chosen per block. */
template <bool kSafe>
inline Ops::vf fir_product(Ops::vf tap, Ops::vf sum) {
    return kSafe ? subnormal_safe_mul(tap, sum) : Ops::mul_f(tap, sum);
}
// Blocks with an I value below this magnitude (zeros too) take the fused products.
constexpr float kFirTinyValue = 0x1p-90f;
#if defined(KELVRA_DSP_SUBNORMAL_FMA)
constexpr bool kFirHasSafeForm = true;
#else
constexpr bool kFirHasSafeForm = false;  // subnormal_safe_mul is the multiply
#endif
inline bool fir_tiny(float v) {
    return (float_bits(v) & 0x7FFFFFFFu) < float_bits(kFirTinyValue);
}
// acc with the lanes of v that are tiny set (only where the fused form exists).
inline Ops::vf fir_tiny_lanes(Ops::vf acc, Ops::vf v) {
#if defined(KELVRA_DSP_SUBNORMAL_FMA)
    const Ops::vf magnitude = Ops::cast_f(Ops::set1_32(0x7FFFFFFF));
    return Ops::or_f(acc, Ops::cmplt_f(Ops::and_f(v, magnitude), Ops::set1_f(kFirTinyValue)));
#else
    (void)v;
    return acc;
#endif
}

// Term m of the FIR for the outputs at t on (a vector of phase P): tap m times the sum of the
// window's ends.
template <bool kSafe, int P>
inline Ops::vf fir_term(const FloatBlocks& b, const float* t, int m) {
    return fir_product<kSafe>(
        Ops::loadu_f(b.taps + m * Ops::kLanes),
        Ops::add_f(Ops::loadu_f(t + line_window<float, P>(-m, kFCopy)),
                   Ops::loadu_f(t + line_window<float, P>(-(kFirTaps - 1) + m, kFCopy))));
}

// A vector of FIR outputs, from output n on, with their delayed Q values between them.
inline void fir_store(const FloatBlocks& b, float* dst, int32_t n, Ops::vf out) {
    Ops::vf lo, hi;
    Ops::vf q = Ops::loadu_f(b.q + kQHistory - kQDelay + n);
#if defined(__i386__)
    // Loaded once: left to itself, the 32-bit compiler reads it from memory in both unpacks
    // (type 0 2% faster loaded once; the 64-bit code, which does the same, measured no
    // different).
    __asm__("" : "+x"(q));
#endif
    Ops::interleave_f(out, q, lo, hi);
    Ops::storeu_f(dst + 2 * n, lo);
    Ops::storeu_f(dst + 2 * n + Ops::kLanes, hi);
}

// The FIR over the whole vectors of a block; returns the outputs written.
template <bool kSafe>
__attribute__((always_inline)) inline int32_t fir_vectors(const FloatBlocks& b, float* dst,
                                                          int32_t nb, Ops::vf zero) {
    using vf = Ops::vf;
    const int32_t whole = nb & ~(Ops::kLanes - 1);
    line_rounds<Ops::kLanes>(
        0, whole, [] {},
        [&](auto phase, int32_t n) __attribute__((always_inline)) {
            constexpr int P = decltype(phase)::value;
            const float* t = b.i + kIHistory + n;
            // Hiding t keeps the compiler from carrying loaded windows over to the next iteration,
            // which costs spills.
            __asm__("" : "+r"(t));
            // Terms in order, each added to its partial sum at once: the same operations as
            // ((0 + t[r]) + t[r + 4]) + t[r + 8] with fewer values alive. Taps come from memory so
            // that the compiler does not spill.
            vf p[4];
#pragma GCC unroll 12
            for (int m = 0; m < kFoldedTaps; ++m)
                p[m % 4] = Ops::add_f(m < 4 ? zero : p[m % 4], fir_term<kSafe, P>(b, t, m));
            fir_store(b, dst, n, Ops::add_f(Ops::add_f(p[0], p[2]), Ops::add_f(p[1], p[3])));
        });
    return whole;
}

#if defined(__i386__)
/* fir_vectors for 32-bit x86, whose eight registers cannot hold the 12 taps beside the sums, so
 * that each output vector loads them: two passes over a block, six taps each, p0 + p2 into a
 * scratch, then p1 + p3 and the output (five fewer loads a vector). A partial sum starts from its
 * first term here, not from 0 + term: the two differ only where a sum is -0 rather than +0
 * (0 + -0 is +0), and a sum started from +0 is never -0, so adding +0 to the output makes them
 * the same bits. */
// One of the two passes: p_first + p_(first+2) over the block's whole vectors, each given to
// finish with its output index.
template <bool kSafe, int kFirst, typename Finish>
__attribute__((always_inline)) inline void fir_pass(const FloatBlocks& b, int32_t whole,
                                                    Finish finish) {
    line_rounds<Ops::kLanes>(
        0, whole, [] {},
        [&](auto phase, int32_t n) __attribute__((always_inline)) {
            constexpr int P = decltype(phase)::value;
            auto term = [&](const float* t, int m) { return fir_term<kSafe, P>(b, t, m); };
            const float* t = b.i + kIHistory + n;
            __asm__("" : "+r"(t));  // as in fir_vectors
            Ops::vf pa =
                Ops::add_f(Ops::add_f(term(t, kFirst), term(t, kFirst + 4)), term(t, kFirst + 8));
            Ops::vf pb = Ops::add_f(Ops::add_f(term(t, kFirst + 2), term(t, kFirst + 6)),
                                    term(t, kFirst + 10));
            finish(n, Ops::add_f(pa, pb));
        });
}

template <bool kSafe>
__attribute__((always_inline)) inline int32_t fir_in_two_passes(const FloatBlocks& b, float* dst,
                                                                int32_t nb, Ops::vf zero) {
    alignas(32) float even_sums[kBlock];
    const int32_t whole = nb & ~(Ops::kLanes - 1);
    fir_pass<kSafe, 0>(
        b, whole, [&](int32_t n, Ops::vf even) __attribute__((always_inline)) {
            Ops::storeu_f(even_sums + n, even);
        });
    fir_pass<kSafe, 1>(
        b, whole, [&](int32_t n, Ops::vf odd) __attribute__((always_inline)) {
            fir_store(b, dst, n, Ops::add_f(Ops::add_f(Ops::loadu_f(even_sums + n), odd), zero));
        });
    return whole;
}
#endif

// The FIR's whole vectors of a block in this target's form; returns the outputs written.
template <bool kSafe>
__attribute__((always_inline)) inline int32_t fir_block(const FloatBlocks& b, float* dst,
                                                        int32_t nb, Ops::vf zero) {
#if defined(__i386__)
    return fir_in_two_passes<kSafe>(b, dst, nb, zero);
#else
    return fir_vectors<kSafe>(b, dst, nb, zero);
#endif
}

// Converts count inputs (floats in place, or raw words) into values.
template <typename In>
void float_process(float_iq_converter* c, const In* in, float* values, int32_t count) {
    using vf = Ops::vf;
    constexpr int kLanes = Ops::kLanes;
    NotchState notch;
    memcpy(notch.in, c->notch_in, sizeof notch.in);
    memcpy(notch.out, c->notch_out, sizeof notch.out);
    alignas(32) float scratch[sizeof(In) == sizeof(uint16_t) ? 8 : kSuperblock];
    FloatBlocks b;
    load_fir_and_delay_state(c, b.i, b.q);
    memcpy(b.i + kFCopy, b.i, sizeof(float) * kIHistory);
    for (int m = 0; m < kFoldedTaps; ++m)
        Ops::storeu_f(b.taps + m * kLanes, Ops::set1_f(c->kernel[m]));
    vf i_sign, q_scale;
    {
        alignas(32) int32_t sign[kLanes];
        alignas(32) float scale[kLanes];
        for (int j = 0; j < kLanes; ++j) {
            sign[j] = (j % 2 == 0) ? static_cast<int32_t>(0x80000000u) : 0;
            scale[j] = (j % 2 == 0) ? -0.5f : 0.5f;
        }
        i_sign = Ops::cast_f(Ops::loadu(sign));
        q_scale = Ops::loadu_f(scale);
    }
    const vf zero = Ops::set1_f(0.0f);
    // Whether the values before the block (the history) hold a tiny one.
    bool tiny_before = false;
    for (int j = 0; j < kIHistory; ++j)
        tiny_before = tiny_before || fir_tiny(b.i[j]);
    // Floats in place: superblocks of equal size (a multiple of 8) through the scratch, whose
    // length bounds them; the inputs stay intact for chunks computed again. Raw words stay
    // intact anyway: one superblock, the notch writing straight into the values.
    const bool raw = sizeof(In) == sizeof(uint16_t);
    const int32_t superblocks = raw ? 1 : (count + kSuperblock - 1) / kSuperblock;
    const int32_t even_size = ((count + superblocks - 1) / superblocks + 7) & ~7;
    for (int32_t s0 = 0; s0 < count; s0 += even_size) {
        const int32_t sn = count - s0 < even_size ? count - s0 : even_size;
        float* notched = raw ? values + s0 : scratch;
        notch_superblock(notch, in + s0, notched, sn, raw ? kRawNotchWarmup : kNotchWarmup);
        // Superblocks hold whole groups of four (superblock is a multiple of 8).
        const int32_t pairs = sn / 2;
        for (int32_t b0 = 0; b0 < pairs; b0 += kBlock) {
            const int32_t nb = pairs - b0 < kBlock ? pairs - b0 : kBlock;
            const float* src = notched + 2 * b0;
            float* dst = values + s0 + 2 * b0;
            int32_t n = 0;
            vf tiny = Ops::cast_f(Ops::zero());
            for (; n + kLanes <= nb; n += kLanes) {
                vf even, odd;
                Ops::deinterleave_f(Ops::loadu_f(src + 2 * n), Ops::loadu_f(src + 2 * n + kLanes),
                                    even, odd);
                const vf i_values = Ops::xor_f(even, i_sign);
                Ops::storeu_f(b.i + kIHistory + n, i_values);
                Ops::storeu_f(b.i + kFCopy + kIHistory + n, i_values);
                Ops::storeu_f(b.q + kQHistory + n, subnormal_safe_mul(odd, q_scale));
                tiny = fir_tiny_lanes(tiny, i_values);
            }
            bool tiny_here = Ops::movemask8(Ops::cast_i(tiny)) != 0;
            for (; n < nb; ++n) {
                b.i[kIHistory + n] = (n % 2 == 0) ? -src[2 * n] : src[2 * n];
                b.i[kFCopy + kIHistory + n] = b.i[kIHistory + n];
                b.q[kQHistory + n] = src[2 * n + 1] * ((n % 2 == 0) ? -0.5f : 0.5f);
                tiny_here = tiny_here || fir_tiny(b.i[kIHistory + n]);
            }
            // Both forms are exact: the choice is only about speed, so the fused one only where
            // the values may need it (and where they are not normal floats, NaN for example).
            const bool safe = kFirHasSafeForm && (tiny_here || tiny_before);
            tiny_before = tiny_here;
            n = safe ? fir_block<true>(b, dst, nb, zero) : fir_block<false>(b, dst, nb, zero);
            for (; n < nb; ++n) {
                const float* t = b.i + kIHistory + n;
                float term[kFoldedTaps];
                for (int m = 0; m < kFoldedTaps; ++m)
                    term[m] = c->kernel[m] * (t[-m] + t[-(kFirTaps - 1) + m]);
                float p[4];
                for (int r = 0; r < 4; ++r)
                    p[r] = ((0.0f + term[r]) + term[r + 4]) + term[r + 8];
                dst[2 * n] = (p[0] + p[2]) + (p[1] + p[3]);
                dst[2 * n + 1] = b.q[kQHistory - kQDelay + n];
            }
            move_history_down<kIHistory>(b.i, b.i + nb, b.i + kFCopy);
            move_history_down<kQHistory>(b.q, b.q + nb);
        }
    }
    memcpy(c->notch_in, notch.in, sizeof notch.in);
    memcpy(c->notch_out, notch.out, sizeof notch.out);
    store_fir_and_delay_state(c, b.i + kIHistory, b.q + kQHistory, count / 2);
}

void vector_float_process(float_iq_converter* c, float* values, int32_t count) {
    if (count % 4 != 0) {
        scalar_float_process(c, values, count);
        return;
    }
    float_process(c, values, values, count);
}

/* convert_buffer's types 0 and 2 with the unpacking folded into the first stage: the same values
 * and state as unpacking into the output and converting it there, one pass less over memory. */
void vector_float_convert(float_iq_converter* c, const uint16_t* raw, float* out, int32_t count) {
    if (count % 4 != 0) {
        vector_unpack_float(raw, out, count);
        scalar_float_process(c, out, count);
        return;
    }
    float_process(c, raw, out, count);
}
