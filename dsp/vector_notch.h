// SPDX-License-Identifier: MIT
/* The float converter's notch, a recursion, run per superblock as kNotchLanes chunks in vector
 * lanes (into a scratch array for floats in place, into the values for raw words), each chunk
 * started a warm-up ahead from a guessed state: the recursion contracts by the feedback 0.7265
 * every two samples, so the lane soon holds exactly the true outputs. A chunk whose start state
 * does not match is computed again from the inputs, which stay untouched until the superblock is
 * finished, up to where it meets the lane's values. Every lane performs the plain form's float
 * operations in the plain form's order. */

constexpr int32_t kNotchWarmup = 192;
// Raw input has no scratch to bound the chunks: a longer warm-up, over which a decay after a
// step reaches the smallest subnormal (about 650 samples from full scale).
constexpr int32_t kRawNotchWarmup = 1024;
// For chunks shorter than twice that (calls below about 34K words), where the long warm-up would
// cost more than the chunk: a lane started within a decay then mostly misses the truth by the
// rest of the decay only, which the recomputation covers.
constexpr int32_t kRawNotchShortWarmup = 512;
// Vectors of lanes run side by side: two, or one where the registers hold only that
// (KELVRA_DSP_NOTCH_QUARTERS, run four samples at a time), with chunks twice as long so that
// superblocks keep their size.
#if defined(KELVRA_DSP_NOTCH_QUARTERS)
constexpr int kNotchVectors = 1;
#else
constexpr int kNotchVectors = 2;
#endif
constexpr int32_t kNotchChunk = 2048 / kNotchVectors;
constexpr int kNotchLanes = kNotchVectors * Ops::kLanes;
constexpr int32_t kSuperblock = kNotchWarmup + kNotchLanes * kNotchChunk;

// As in the converter: scaled inputs and outputs of samples n-2, n-1, n after the latest step.
struct NotchState {
    float in[3];
    float out[3];
};

// Inputs of the notch: unpacked floats, or raw words unpacked on the way.
inline float notch_input(const float* p, int32_t i) {
    return p[i];
}
inline float notch_input(const uint16_t* p, int32_t i) {
    return unpack_word_float(p[i]);
}
inline Ops::vf notch_load(const float* p) {
    return Ops::loadu_f(p);
}
inline Ops::vf notch_load(const uint16_t* p) {
    return Ops::load_words_f(p);
}

inline uint32_t float_bits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}
inline bool same_float(float a, float b) {
    return float_bits(a) == float_bits(b);
}

/* The plain recursion over the pairs of out[0..n), the state held in registers. Samples go in
 * pairs, one of each chain (even and odd samples), so that the state needs no shuffling. With
 * kUntilMet it stops after the first pair equal to the values already in out (a lane's, see
 * notch_run_until_met). Leaves s at the state after the values computed; returns their count. */
template <bool kUntilMet, typename In>
int32_t notch_pairs(NotchState& s, const In* x, float* out, int32_t n) {
    float in_a = s.in[1], in_b = s.in[2];  // scaled inputs of samples i-2 and i-1
    float out_a = s.out[1], out_b = s.out[2];
    float in_old = s.in[0], out_old = s.out[0];
    int32_t i = 0;
    while (i + 2 <= n) {
        in_old = in_b;  // sample i-1 becomes sample n-3 after the pair
        out_old = out_b;
        const float g0 = kNotchGain * notch_input(x, i);
        const float y0 = (g0 - in_a) + kNotchFeedback * out_a;
        const float g1 = kNotchGain * notch_input(x, i + 1);
        const float y1 = (g1 - in_b) + kNotchFeedback * out_b;
        const bool met = kUntilMet && same_float(out[i], y0) && same_float(out[i + 1], y1);
        out[i] = y0;
        out[i + 1] = y1;
        in_a = g0;
        in_b = g1;
        out_a = y0;
        out_b = y1;
        i += 2;
        if (met) break;
    }
    s = NotchState{{in_old, in_a, in_b}, {out_old, out_a, out_b}};
    return i;
}

// The plain recursion over n values.
template <typename In>
void notch_run(NotchState& s, const In* x, float* out, int32_t n) {
    for (int32_t i = notch_pairs<false>(s, x, out, n); i < n; ++i) {
        s.in[0] = s.in[1];
        s.in[1] = s.in[2];
        s.in[2] = kNotchGain * notch_input(x, i);
        s.out[0] = s.out[1];
        s.out[1] = s.out[2];
        s.out[2] = (s.in[2] - s.in[0]) + kNotchFeedback * s.out[0];
        out[i] = s.out[2];
    }
}

/* notch_run over a chunk whose lane (started from a wrong guess) has already written out[0..n),
 * stopping at the first pair of outputs equal to the lane's: the state is the same from there
 * on, so the lane's later values are the plain form's. Leaves s at the state after the last
 * value computed; returns how many were (n when the two never met before the end). */
template <typename In>
int32_t notch_run_until_met(NotchState& s, const In* x, float* out, int32_t n) {
    const int32_t i = notch_pairs<true>(s, x, out, n);
    if (i < (n & ~1)) return i;
    notch_run(s, x + i, out + i, n - i);  // an odd value left
    return n;
}

inline bool notch_same_input(const float* p, int32_t i, int32_t j) {
    return same_float(p[i], p[j]);
}
inline bool notch_same_input(const uint16_t* p, int32_t i, int32_t j) {
    return ((p[i] ^ p[j]) & kRawSampleMask) == 0;
}

#if defined(KELVRA_DSP_NOTCH_QUARTERS)
/* The quarters' loop written out in assembly: compiled, the eight rows' addresses and the state
 * do not fit the registers beside the quarter (the row pointers live on the stack and are moved
 * on there), and a quarter takes about 105 instructions; here 78 (type 0 1 to 2% faster in
 * 32-bit code). The chain's state stays in ymm0 and ymm1; the rows are one address mode each of
 * two bases (rows 0 and 5) and the indices S and 3 S (the stride in bytes), the output rows the
 * same from bases of their own. The plain form's operations in its order: in = gain * x,
 * y = (in - in two before) + feedback * y two before (its product in the fused form near the
 * subnormals). */
struct NotchQuarterState {
    Ops::vf y1, y2;    // outputs of the two samples before
    Ops::vf in1, in2;  // scaled inputs of the two samples before
};
struct NotchQuarterConstants {
    Ops::vf mask, zero, scale, gain, feedback, minus_zero;
};
inline NotchQuarterConstants notch_quarter_constants() {
    return {Ops::cast_f(Ops::set1_32(static_cast<int32_t>(kRawSampleMask))),
            Ops::cast_f(Ops::set1_32(kRawZero)),
            Ops::set1_f(kFloatScale),
            Ops::set1_f(kNotchGain),
            Ops::set1_f(kNotchFeedback),
            Ops::set1_f(-0.0f)};
}
// clang-format off
#define KNQ_IN_0 "(%[bx])"
#define KNQ_IN_1 "(%[bx],%[s],1)"
#define KNQ_IN_2 "(%[bx],%[s],2)"
#define KNQ_IN_3 "(%[bx],%[s3],1)"
#define KNQ_IN_4 "(%[bx],%[s],4)"
#define KNQ_IN_5 "(%[bx5])"
#define KNQ_IN_6 "(%[bx],%[s3],2)"
#define KNQ_IN_7 "(%[bx5],%[s],2)"
/* Output row r: floats, whose stride in bytes is S for float inputs and 2 S for raw words, hence
 * the scales (the second base at row 5 either way). */
#define KNQ_OUT_0 "(%[bo])"
#define KNQ_OUT_1 "(%[bo],%[s],1+%c[raw])"
#define KNQ_OUT_2 "(%[bo],%[s],(1+%c[raw])*2)"
#define KNQ_OUT_3 "(%[bo],%[s3],1+%c[raw])"
#define KNQ_OUT_4 "(%[bo],%[s],(1+%c[raw])*4)"
#define KNQ_OUT_5 "(%[bo5])"
#define KNQ_OUT_6 "(%[bo],%[s3],(1+%c[raw])*2)"
#define KNQ_OUT_7 "(%[bo5],%[s],(1+%c[raw])*2)"
/* The 4 x 4 transposes within the halves of ymm a, b, c and d (one of them two rows' four
 * samples, the other lanes' four samples), through ymm x: the results in d, x, b and a. */
#define KNQ_TRANSPOSE(a, b, c, d, x)                      \
    "vunpcklps %%ymm" #b ", %%ymm" #a ", %%ymm" #x "\n\t"  \
    "vunpckhps %%ymm" #b ", %%ymm" #a ", %%ymm" #a "\n\t"  \
    "vunpcklps %%ymm" #d ", %%ymm" #c ", %%ymm" #b "\n\t"  \
    "vunpckhps %%ymm" #d ", %%ymm" #c ", %%ymm" #c "\n\t"  \
    "vshufps $0x44, %%ymm" #b ", %%ymm" #x ", %%ymm" #d "\n\t" \
    "vshufps $0xee, %%ymm" #b ", %%ymm" #x ", %%ymm" #x "\n\t" \
    "vshufps $0x44, %%ymm" #c ", %%ymm" #a ", %%ymm" #b "\n\t" \
    "vshufps $0xee, %%ymm" #c ", %%ymm" #a ", %%ymm" #a "\n\t"
// Rows a (low half) and b (high half) of the quarter's four samples into ymm `reg`, as floats.
#define KNQ_LOAD(a, b, reg)                                            \
    ".if %c[raw]\n\t"                                                  \
    "vmovq " KNQ_IN_##a ", %%xmm" #reg "\n\t"                          \
    "vmovhpd " KNQ_IN_##b ", %%xmm" #reg ", %%xmm" #reg "\n\t"         \
    "vpmovzxwd %%xmm" #reg ", %%ymm" #reg "\n\t"                       \
    "vpand %[mask], %%ymm" #reg ", %%ymm" #reg "\n\t"                  \
    "vpsubd %[zero], %%ymm" #reg ", %%ymm" #reg "\n\t"                 \
    "vcvtdq2ps %%ymm" #reg ", %%ymm" #reg "\n\t"                       \
    "vmulps %[scale], %%ymm" #reg ", %%ymm" #reg "\n\t"                \
    ".else\n\t"                                                        \
    "vmovups " KNQ_IN_##a ", %%xmm" #reg "\n\t"                        \
    "vinsertf128 $1, " KNQ_IN_##b ", %%ymm" #reg ", %%ymm" #reg "\n\t" \
    ".endif\n\t"
// One step: ymm d (the term) += feedback * ymm y (the output two before), the product in ymm p.
#define KNQ_STEP(y, p, d)                                       \
    ".if %c[near]\n\t"                                          \
    "vmovaps %[minus_zero], %%ymm" #p "\n\t"                    \
    "vfmadd231ps %[feedback], %%ymm" #y ", %%ymm" #p "\n\t"     \
    ".else\n\t"                                                 \
    "vmulps %[feedback], %%ymm" #y ", %%ymm" #p "\n\t"          \
    ".endif\n\t"                                                \
    "vaddps %%ymm" #p ", %%ymm" #d ", %%ymm" #d "\n\t"
// clang-format on

/* The quarters from `from` to `to` (multiples of 4, from < to) of the lane rows x + g stride, their
 * outputs into out + g stride (lane 0's alone when kFirstOnly). */
template <bool kNear, bool kFirstOnly, typename In>
__attribute__((always_inline)) inline void notch_quarters_i386(const In* x, float* out,
                                                               intptr_t stride, int32_t from,
                                                               int32_t to, NotchQuarterState& st,
                                                               const NotchQuarterConstants& k) {
    const intptr_t s = stride * static_cast<intptr_t>(sizeof(In));
    const intptr_t s3 = 3 * s;
    uintptr_t bx = reinterpret_cast<uintptr_t>(x + from);
    uintptr_t bx5 = bx + 5 * s;
    uintptr_t bo = reinterpret_cast<uintptr_t>(out + from);
    uintptr_t bo5 = bo + 5 * stride * static_cast<intptr_t>(sizeof(float));
    const uintptr_t end = reinterpret_cast<uintptr_t>(x + to);
    // clang-format off
    __asm__ volatile(
        "vmovaps %[y1], %%ymm0\n\t"
        "vmovaps %[y2], %%ymm1\n\t"
        "1:\n\t"
        KNQ_LOAD(0, 4, 2) KNQ_LOAD(1, 5, 3) KNQ_LOAD(2, 6, 4) KNQ_LOAD(3, 7, 5)
        // Lanes to samples: sample j of the eight lanes in ymm5, ymm6, ymm3, ymm2.
        KNQ_TRANSPOSE(2, 3, 4, 5, 6)
        // The scaled inputs, and the terms in ymm5, ymm6, ymm4, ymm7.
        "vmulps %[gain], %%ymm5, %%ymm5\n\t"
        "vmulps %[gain], %%ymm6, %%ymm6\n\t"
        "vmulps %[gain], %%ymm3, %%ymm3\n\t"
        "vmulps %[gain], %%ymm2, %%ymm2\n\t"
        "vsubps %%ymm5, %%ymm3, %%ymm4\n\t"
        "vsubps %%ymm6, %%ymm2, %%ymm7\n\t"
        "vsubps %[in1], %%ymm5, %%ymm5\n\t"
        "vsubps %[in2], %%ymm6, %%ymm6\n\t"
        "vmovaps %%ymm3, %[in1]\n\t"
        "vmovaps %%ymm2, %[in2]\n\t"
        // The chain: the outputs in ymm5, ymm6, ymm4, ymm7, the last two its new state.
        KNQ_STEP(0, 2, 5) KNQ_STEP(1, 3, 6) KNQ_STEP(5, 2, 4) KNQ_STEP(6, 3, 7)
        "vmovaps %%ymm4, %%ymm0\n\t"
        "vmovaps %%ymm7, %%ymm1\n\t"
        // Samples back to lanes: rows 0 and 4 in ymm7, 1 and 5 in ymm2, 2 and 6 in ymm6, 3 and 7
        // in ymm5.
        KNQ_TRANSPOSE(5, 6, 4, 7, 2)
        "vmovups %%xmm7, " KNQ_OUT_0 "\n\t"
        ".if !%c[first_only]\n\t"
        "vextractf128 $1, %%ymm7, " KNQ_OUT_4 "\n\t"
        "vmovups %%xmm2, " KNQ_OUT_1 "\n\t"
        "vextractf128 $1, %%ymm2, " KNQ_OUT_5 "\n\t"
        "vmovups %%xmm6, " KNQ_OUT_2 "\n\t"
        "vextractf128 $1, %%ymm6, " KNQ_OUT_6 "\n\t"
        "vmovups %%xmm5, " KNQ_OUT_3 "\n\t"
        "vextractf128 $1, %%ymm5, " KNQ_OUT_7 "\n\t"
        ".endif\n\t"
        "add %[in_step], %[bx]\n\t"
        "add %[in_step], %[bx5]\n\t"
        "add $16, %[bo]\n\t"
        "add $16, %[bo5]\n\t"
        "cmp %[end], %[bx]\n\t"
        "jb 1b\n\t"
        "vmovaps %%ymm0, %[y1]\n\t"
        "vmovaps %%ymm1, %[y2]\n\t"
        : [bx] "+r"(bx), [bx5] "+r"(bx5), [bo] "+r"(bo), [bo5] "+r"(bo5), [y1] "+m"(st.y1),
          [y2] "+m"(st.y2), [in1] "+m"(st.in1), [in2] "+m"(st.in2)
        : [s] "r"(s), [s3] "r"(s3), [end] "m"(end), [mask] "m"(k.mask), [zero] "m"(k.zero),
          [scale] "m"(k.scale), [gain] "m"(k.gain), [feedback] "m"(k.feedback),
          [minus_zero] "m"(k.minus_zero), [in_step] "i"(4 * sizeof(In)),
          [raw] "i"(std::is_same_v<In, uint16_t> ? 1 : 0), [near] "i"(kNear ? 1 : 0),
          [first_only] "i"(kFirstOnly ? 1 : 0)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
    // clang-format on
}
#undef KNQ_IN_0
#undef KNQ_IN_1
#undef KNQ_IN_2
#undef KNQ_IN_3
#undef KNQ_IN_4
#undef KNQ_IN_5
#undef KNQ_IN_6
#undef KNQ_IN_7
#undef KNQ_OUT_0
#undef KNQ_OUT_1
#undef KNQ_OUT_2
#undef KNQ_OUT_3
#undef KNQ_OUT_4
#undef KNQ_OUT_5
#undef KNQ_OUT_6
#undef KNQ_OUT_7
#undef KNQ_TRANSPOSE
#undef KNQ_LOAD
#undef KNQ_STEP
#endif

// A vector of inputs from `from` on (2 * lanes raw words, or lanes floats) without any change
// against the inputs two before.
inline bool notch_still(const uint16_t* x, int32_t from) {
    const Ops::vi mask = Ops::set1_16(kRawSampleMask);
    Ops::vi d = Ops::and_(Ops::xor_(Ops::loadu(x + from), Ops::loadu(x + from - 2)), mask);
    return Ops::movemask8(Ops::cmpeq16(d, Ops::zero())) == Ops::kAllBytes;
}
inline bool notch_still(const float* x, int32_t from) {
    Ops::vi d = Ops::cmpeq32(Ops::loadu(x + from), Ops::loadu(x + from - 2));
    return Ops::movemask8(d) == Ops::kAllBytes;
}

// How far back notch_floor_guess looks for a change of input.
constexpr int32_t kFloorGuessReach = 4096;

/* A lane's guess for the output of sample i. The recursion (a chain over every other sample)
 * forgets any start on realistic input, but not where the input stands still: there a decaying
 * output ends at the smallest subnormal, 2^-149 times the sign of the step it decays from, and
 * stays (0.7265 * 2^-149 rounds back up). A start that small is also absorbed by the next step.
 * So the guess is that value for the chain's latest change of input within kFloorGuessReach
 * samples, else `fallback`, the superblock's start state, right for an input that did not change
 * at all. */
template <typename In>
float notch_floor_guess(const In* x, int32_t i, float fallback) {
    const int32_t stop = i - kFloorGuessReach > 1 ? i - kFloorGuessReach : 1;
    int32_t p = i;
    // Skipped a vector at a time while the input stands still (an even count keeps the chain).
    constexpr int32_t kVectorWidth = sizeof(In) == sizeof(uint16_t) ? 2 * Ops::kLanes : Ops::kLanes;
    while (p - kVectorWidth + 1 - 2 >= stop && notch_still(x, p - kVectorWidth + 1))
        p -= kVectorWidth;
    for (; p > stop; p -= 2) {
        if (!notch_same_input(x, p, p - 2)) {
            const uint32_t bits =
                notch_input(x, p) > notch_input(x, p - 2) ? 0x00000001u : 0x80000001u;
            float guess;
            memcpy(&guess, &bits, sizeof guess);
            return guess;
        }
    }
    return fallback;
}

/* a * b with the multiply's bits for every input: a fused multiply-add of -0 rounds the exact
 * product once, as the multiply does, and x + -0 is x, for x = +-0 too (checked against the
 * multiply on all 2^32 patterns of b for the converters' constants). At the AVX2 level it is the
 * form used where values may be subnormal: AMD's cores take a multiply with a subnormal operand
 * or result on a slow path and their fused multiply-add not, and a decaying notch lingers in the
 * subnormals (its Q values and its feedback products with them). */
inline Ops::vf subnormal_safe_mul(Ops::vf a, Ops::vf b) {
#if defined(KELVRA_DSP_SUBNORMAL_FMA)
    return Ops::fmadd_f(a, b, Ops::set1_f(-0.0f));
#else
    return Ops::mul_f(a, b);
#endif
}

/* The feedback product in one of its two forms: subnormal_safe_mul where a lane of the vector
 * may come near the subnormals (kNear), the multiply elsewhere, as the fused form lengthens the
 * recursion's chain by a cycle a step. */
template <bool kNear>
inline Ops::vf notch_product(Ops::vf feedback, Ops::vf y) {
    return kNear ? subnormal_safe_mul(feedback, y) : Ops::mul_f(feedback, y);
}

/* Whether a lane of either state vector may come near the subnormals within the next
 * kNotchNearBlocks blocks of lanes steps: a lane decays by the feedback every second step, and
 * only a decay takes it there (a change of input moves it far above, or to exactly zero). Only a
 * choice of form, made seldom as it costs: both forms are exact. */
constexpr int kNotchNearBlocks = 4;
constexpr int32_t kNotchNearLimit = 0x04800000;  // 2^-118, above 2^-126 / feedback^17
inline bool notch_near_subnormal(Ops::vf a, Ops::vf b) {
#if defined(KELVRA_DSP_SUBNORMAL_FMA)
    const Ops::vi abs_mask = Ops::set1_32(0x7FFFFFFF);
    const Ops::vi limit = Ops::set1_32(kNotchNearLimit);
    const Ops::vi zero = Ops::zero();
    const Ops::vi ma = Ops::and_(Ops::cast_i(a), abs_mask);
    const Ops::vi mb = Ops::and_(Ops::cast_i(b), abs_mask);
    const Ops::vi near = Ops::or_(Ops::andnot_(Ops::cmpeq32(ma, zero), Ops::cmpgt32(limit, ma)),
                                  Ops::andnot_(Ops::cmpeq32(mb, zero), Ops::cmpgt32(limit, mb)));
    return Ops::movemask8(near) != 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

/* The notch over n values from `truth` into out, leaving `truth` at the state after them.
 * Returns the number of chunks whose prediction failed (each computed again), or -1 when n was
 * too short for the lanes and ran plain. */
template <typename In>
__attribute__((noinline)) int notch_superblock(NotchState& truth, const In* x, float* out,
                                               int32_t n, int32_t warmup) {
    using vf = Ops::vf;
    constexpr int kLanes = Ops::kLanes;
    // Chunks as long as the values allow, a multiple of the vector length; the rest runs plain.
    int32_t chunk = ((n - warmup) / kNotchLanes) & ~(kLanes - 1);
    if (warmup == kRawNotchWarmup && chunk < 2 * warmup) {
        warmup = kRawNotchShortWarmup;
        chunk = ((n - warmup) / kNotchLanes) & ~(kLanes - 1);
    }
    if (chunk < warmup / 2) {
        notch_run(truth, x, out, n);
        return -1;
    }
    // Chunk g reads x + g chunk + t and writes out + g chunk + t: the rows are addressed from one
    // pointer and the stride, as 32-bit targets have too few registers for a pointer per lane.
    const auto stride = intptr_t{chunk};
    alignas(32) float in1[kNotchLanes], in2[kNotchLanes], out1[kNotchLanes], out2[kNotchLanes];
    for (int g = 0; g < kNotchLanes; ++g) {
        const In* in_base = x + g * stride;
        if (g == 0) {
            in1[g] = truth.in[1];
            in2[g] = truth.in[2];
            out1[g] = truth.out[1];
            out2[g] = truth.out[2];
        } else {
            in1[g] = kNotchGain * notch_input(in_base, -2);
            in2[g] = kNotchGain * notch_input(in_base, -1);
            // The guess from the input for raw words; the in-place superblocks are short, and
            // their lanes start from the superblock's state (right for a constant input).
            const bool raw = sizeof(In) == sizeof(uint16_t);
            out1[g] = raw ? notch_floor_guess(x, g * chunk - 2, truth.out[1]) : truth.out[1];
            out2[g] = raw ? notch_floor_guess(x, g * chunk - 1, truth.out[2]) : truth.out[2];
        }
    }
    vf gin1[kNotchVectors], gin2[kNotchVectors], y1[kNotchVectors], y2[kNotchVectors];
    for (int v = 0; v < kNotchVectors; ++v) {
        gin1[v] = Ops::loadu_f(in1 + v * kLanes);
        gin2[v] = Ops::loadu_f(in2 + v * kLanes);
        y1[v] = Ops::loadu_f(out1 + v * kLanes);
        y2[v] = Ops::loadu_f(out2 + v * kLanes);
    }
    alignas(32) float guess1[kNotchLanes], guess2[kNotchLanes];
    const int32_t steps = warmup + chunk;
#if defined(KELVRA_DSP_NOTCH_QUARTERS)
    // One vector of lanes, four samples at a time, in spans between the checks for the
    // subnormals, each span in the assembly's form for it.
    constexpr int32_t kSpan = kNotchNearBlocks * kLanes;
    static_assert(kNotchWarmup % kSpan == 0 && kRawNotchWarmup % kSpan == 0 &&
                  kRawNotchShortWarmup % kSpan == 0);
    NotchQuarterState qs{y1[0], y2[0], gin1[0], gin2[0]};
    const NotchQuarterConstants qk = notch_quarter_constants();
    for (int32_t t = 0; t < steps; t += kSpan) {
        if (t == warmup) {
            Ops::storeu_f(guess1, qs.y1);
            Ops::storeu_f(guess2, qs.y2);
        }
        const int32_t end = steps - t < kSpan ? steps : t + kSpan;
        auto span = [&](auto first_only) __attribute__((always_inline)) {
            constexpr bool kFirstOnly = decltype(first_only)::value;
            if (notch_near_subnormal(qs.y1, qs.y2))
                notch_quarters_i386<true, kFirstOnly>(x, out, stride, t, end, qs, qk);
            else
                notch_quarters_i386<false, kFirstOnly>(x, out, stride, t, end, qs, qk);
        };
        // Lanes other than the first write only their own chunk, past the warm-up.
        if (t < warmup)
            span(std::true_type{});
        else
            span(std::false_type{});
    }
    y1[0] = qs.y1;
    y2[0] = qs.y2;
#else
    const vf gain = Ops::set1_f(kNotchGain);
    const vf feedback = Ops::set1_f(kNotchFeedback);
    bool near[2] = {true, true};
    for (int32_t t = 0; t < steps; t += kLanes) {
        if (t == warmup) {
            for (int v = 0; v < kNotchVectors; ++v) {
                Ops::storeu_f(guess1 + v * kLanes, y1[v]);
                Ops::storeu_f(guess2 + v * kLanes, y2[v]);
            }
        }
#pragma GCC unroll 8
        for (int v = 0; v < 2; ++v) {
            vf r[kLanes];
#pragma GCC unroll 8
            for (int j = 0; j < kLanes; ++j)
                r[j] = notch_load(x + t + (v * kLanes + j) * stride);
            Ops::transpose_f(r);
            // The plain form's operations, one lane per chunk; near the subnormals the products
            // in the fused form (notch_product).
            auto steps_of = [&](auto near_subnormal) {
#pragma GCC unroll 8
                for (int j = 0; j < kLanes; ++j) {
                    vf in = Ops::mul_f(gain, r[j]);
                    vf p = notch_product<decltype(near_subnormal)::value>(feedback, y1[v]);
                    vf y = Ops::add_f(Ops::sub_f(in, gin1[v]), p);
                    gin1[v] = gin2[v];
                    gin2[v] = in;
                    y1[v] = y2[v];
                    y2[v] = y;
                    r[j] = y;
                }
            };
            if (t % (kNotchNearBlocks * kLanes) == 0) near[v] = notch_near_subnormal(y1[v], y2[v]);
            if (near[v])
                steps_of(std::true_type{});
            else
                steps_of(std::false_type{});
            Ops::transpose_f(r);
#pragma GCC unroll 8
            for (int j = 0; j < kLanes; ++j) {
                int g = v * kLanes + j;
                // Lanes other than the first write only their own chunk, past the warm-up.
                if (t >= warmup || g == 0) Ops::storeu_f(out + t + g * stride, r[j]);
            }
        }
    }
#endif
    alignas(32) float end1[kNotchLanes], end2[kNotchLanes];
    for (int v = 0; v < kNotchVectors; ++v) {
        Ops::storeu_f(end1 + v * kLanes, y1[v]);
        Ops::storeu_f(end2 + v * kLanes, y2[v]);
    }
    int failures = 0;
    for (int g = 0; g < kNotchLanes; ++g) {
        const int32_t first = g == 0 ? 0 : warmup + g * chunk;
        const int32_t last = warmup + (g + 1) * chunk;  // one past
        bool right =
            g == 0 || (same_float(guess1[g], truth.out[1]) && same_float(guess2[g], truth.out[2]));
        failures += right ? 0 : 1;
        // A lane that missed the truth mostly meets it again soon (after the decay it started
        // in, or the next step of the input): computed again up to there only.
        if (!right)
            right = notch_run_until_met(truth, x + first, out + first, last - first) < last - first;
        if (right) {
            for (int k = 0; k < 3; ++k)
                truth.in[k] = kNotchGain * notch_input(x, last - 3 + k);
            truth.out[0] = out[last - 3];
            truth.out[1] = end1[g];
            truth.out[2] = end2[g];
        }
    }
    const int32_t done = warmup + kNotchLanes * chunk;
    notch_run(truth, x + done, out + done, n - done);
    return failures;
}
