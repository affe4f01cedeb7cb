// SPDX-License-Identifier: MIT
/* The DC blocker, a serial recursion, run as independent chunks in vector lanes, each started
 * from a predicted state; a chunk whose predicted start differs from the true one is computed
 * again, so outputs and state are always those of the plain form.
 *
 * Per lane the state is DcChain's 32-bit word: the previous output y in the high half and the
 * remainder in the low half, so that a step is two additions and a madd (y times the modulus
 * step).
 *
 * Prediction: the accumulator A = r + kDcFeedback * y obeys
 * A[n+1] = A[n] - kDcResidueModulus d + kDcFeedback dx (no wrap), so A modulo kDcResidueModulus
 * (668) advances by kDcResidueStep (36) dx and is known at every position from the true start
 * state and the input; each wrap of y moves it back by kDcWrapResidue. Two trajectories whose
 * accumulators differ by a multiple of 668 (the same residue class) draw together by the factor
 * kDcFeedback / kDcUnity a step and meet within a few hundred samples, unless one wraps where
 * the other does not. A lane is started a warm-up ahead of its chunk with an output estimated
 * from the input (dc_output_estimate) and the predicted residue. Loud input can defeat the
 * prediction in two ways: a wrap that depends on the state escapes the count of wraps and puts
 * the lane in another class (dc_correct_classes repairs this for all lanes at once), and a lane
 * may settle on another attractor or be kicked between classes (full-scale noise); such chunks
 * are computed again. */

/* Steps a lane runs ahead of its chunk: the long warm-up for chunks of at least twice its length,
 * the short one for shorter chunks (calls of about 9K to 34K words), where a long warm-up would
 * cost more than the chunk. Started from the output estimate and the predicted residue, a lane
 * draws to the truth by kDcFeedback / kDcUnity a step, its accumulator's distance (the estimate's
 * error times kDcFeedback) falling below the modulus in ln(error * 48) / 0.0206 steps: 640 cover
 * an error of up to about 10000, where 512 covered about 800, short of what loud input gives (a
 * full-scale quarter-rate tone: 760 to 860). A lane that misses is near the truth and soon met by
 * the recomputation. */
constexpr int32_t kDcWarmup = 1024;
constexpr int32_t kDcShortWarmup = 640;
// The shortest chunk the lanes take (calls from about 8.8K words).
constexpr int32_t kDcMinChunk = 512;

struct DcState {
    int16_t prev_in;
    int16_t prev_out;
    int32_t acc;
};

// Inputs of the DC blocker: unpacked values in place, or raw words unpacked on the way.
inline int16_t dc_input(const int16_t* p, int32_t i) {
    return p[i];
}
inline int16_t dc_input(const uint16_t* p, int32_t i) {
    return unpack_word_int16(p[i]);
}
inline Ops::vi dc_load_row(const int16_t* a, const int16_t* b) {
    return Ops::load_row(a, b);
}
inline Ops::vi dc_load_row(const uint16_t* a, const uint16_t* b) {
    Ops::vi w =
        Ops::load_row(reinterpret_cast<const int16_t*>(a), reinterpret_cast<const int16_t*>(b));
    return Ops::slli16<kInt16Shift>(Ops::sub16(w, Ops::set1_16(kRawZero)));
}
// The input under a mispredicted output: recovered from it in place, read from the raw words.
inline int16_t dc_recovered(const int16_t*, int32_t, int16_t y_guess, int16_t d, int16_t prev_in) {
    return static_cast<int16_t>(y_guess - d + prev_in);
}
inline int16_t dc_recovered(const uint16_t* in, int32_t n, int16_t, int16_t, int16_t) {
    return dc_input(in, n);
}

/* The serial recursion in one 32-bit word Q = y << 16 | r << 1 (low bit zero). Then
 * Q - kDcResidueModulus y << 1 is A << 1 for the next accumulator A = kDcFeedback y + r, since
 * y << 16 is kDcUnity y << 1; |A| < 2^30, so A << 1 fits the word. Its top 16 bits are
 * d = A >> kDcShift and bits 1..15 its remainder; adding dx << 16 makes the top bits y' = dx + d,
 * wrapped to 16 bits by the word's own overflow. One step is a shift, a multiply and a
 * subtraction on the dependency chain; dx is added beside it. All in 32 bits, so that 32-bit
 * targets keep the chain in one register per value. */
struct DcChain {
    static constexpr int kOutShift = 16;
    static constexpr int kRemainderShift = kOutShift - kDcShift;
    static constexpr uint32_t kModulusStep = static_cast<uint32_t>(kDcResidueModulus)
                                             << kRemainderShift;
    uint32_t q;
    int16_t prev_in;

    static uint32_t pack(int16_t out, int32_t acc) {
        return (static_cast<uint32_t>(static_cast<uint16_t>(out)) << kOutShift) |
               (static_cast<uint32_t>(acc) << kRemainderShift);
    }
    explicit DcChain(const DcState& s) : q(pack(s.prev_out, s.acc)), prev_in(s.prev_in) {}
    int16_t step(int16_t x) {
        const uint32_t dx = static_cast<uint32_t>(static_cast<uint16_t>(x - prev_in)) << kOutShift;
        prev_in = x;
        const auto y = static_cast<uint32_t>(static_cast<int32_t>(q) >> kOutShift);
        q = (q + dx) - y * kModulusStep;
        return static_cast<int16_t>(q >> kOutShift);
    }
    DcState result() const {
        return DcState{prev_in, static_cast<int16_t>(q >> kOutShift),
                       static_cast<int32_t>((q >> kRemainderShift) & kDcRemainderMask)};
    }
};
static_assert(DcChain::kRemainderShift == 1 && int64_t{kDcFeedback} * 32768 + kDcUnity < (1 << 30));

/* A chunk holds the outputs of a mispredicted lane, which started from `guess` (prev_out, acc)
 * with the true prev_in. Recovers each input from the lane's output (x = y - d + prev_in, exact
 * in 16 bits) or reads it from the raw words, and writes the true output. Returns true as soon
 * as both trajectories reach the same state: the lane's remaining outputs are then the true
 * ones. */
template <typename In>
bool dc_recompute(DcState& truth, int16_t guess_out, int32_t guess_acc, const In* in, int16_t* v,
                  int32_t count, int64_t& steps) {
    DcChain chain(truth);
    for (int32_t n = 0; n < count; ++n) {
        int16_t y_guess = v[n];
        int32_t a = guess_acc + kDcFeedback * guess_out;
        int16_t d = static_cast<int16_t>(a >> kDcShift);
        guess_acc = a - d * kDcUnity;
        guess_out = y_guess;
        int16_t x = dc_recovered(in, n, y_guess, d, chain.prev_in);
        v[n] = chain.step(x);
        if (chain.q == DcChain::pack(guess_out, guess_acc)) {
            truth = chain.result();
            steps += n + 1;
            return true;
        }
    }
    truth = chain.result();
    steps += count;
    return false;
}

/* The same for raw words, which need no recovery: the lane's remainder after step n is
 * acc + kDcFeedback (y[-1] + ... + y[n-1]) modulo 2^15 (each step keeps a sum's low 15 bits), so a
 * running sum of its outputs gives its state, compared every 16 steps. Once both agree they
 * agree from then on, and the outputs written since were the lane's already. */
inline bool dc_recompute(DcState& truth, int16_t guess_out, int32_t guess_acc, const uint16_t* in,
                         int16_t* v, int32_t count, int64_t& steps) {
    DcChain chain(truth);
    uint32_t sum = static_cast<uint32_t>(static_cast<int32_t>(guess_out));
    int32_t n = 0;
    while (n < count) {
        const int32_t stop = count - n < 16 ? count : n + 16;
        int16_t last = 0;
        for (; n < stop; ++n) {
            last = v[n];
            sum += static_cast<uint32_t>(static_cast<int32_t>(last));
            v[n] = chain.step(dc_input(in, n));
        }
        const uint32_t before = sum - static_cast<uint32_t>(static_cast<int32_t>(last));
        const int32_t acc = static_cast<int32_t>(
            (static_cast<uint32_t>(guess_acc) + kDcFeedback * before) & kDcRemainderMask);
        if (chain.q == DcChain::pack(last, acc)) {
            truth = chain.result();
            steps += n;
            return true;
        }
    }
    truth = chain.result();
    steps += count;
    return false;
}

// The plain recursion.
template <typename In>
void dc_run(DcState& s, const In* in, int16_t* v, int32_t n) {
    DcChain chain(s);
    for (int32_t i = 0; i < n; ++i)
        v[i] = chain.step(dc_input(in, i));
    s = chain.result();
}

inline Ops::vi dc_load(const int16_t* p) {
    return Ops::loadu(p);
}
inline Ops::vi dc_load(const uint16_t* p) {
    return Ops::slli16<kInt16Shift>(Ops::sub16(Ops::loadu(p), Ops::set1_16(kRawZero)));
}

// Vectors between flushes of dc_certain_wraps' 16-bit counters, which gain at most one each.
constexpr int32_t kWrapCountFlush = 2048;

/* Raw words: the input is the word's 12 bits a, less kRawZero, times 16, so an input step of
 * kDcCertainWrapStep or more is a step of a by kRawCertainWrapStep or more (16 * 4054 < 64868 <=
 * 16 * 4055). */
constexpr int32_t kRawCertainWrapStep =
    (kDcCertainWrapStep + (1 << kInt16Shift) - 1) >> kInt16Shift;
static_assert(kRawCertainWrapStep << kInt16Shift >= kDcCertainWrapStep &&
              (kRawCertainWrapStep - 1) << kInt16Shift < kDcCertainWrapStep &&
              static_cast<uint32_t>(kRawCertainWrapStep) <= kRawSampleMask);

/* The steps into the vector at p, counted into two 16-bit counters whose difference gains the
 * vector's certain rises less its certain falls. Raw words: differences of the masked words,
 * exact in 16 bits, against +-(kRawCertainWrapStep - 1), the rises and falls themselves. */
inline void dc_count_wraps(const uint16_t* p, Ops::vi& plus, Ops::vi& minus) {
    const Ops::vi mask = Ops::set1_16(static_cast<int16_t>(kRawSampleMask));
    const Ops::vi d =
        Ops::sub16(Ops::and_(Ops::loadu(p), mask), Ops::and_(Ops::loadu(p - 1), mask));
    plus = Ops::sub16(plus,
                      Ops::cmpgt16(d, Ops::set1_16(static_cast<int16_t>(kRawCertainWrapStep - 1))));
    minus = Ops::sub16(
        minus, Ops::cmpgt16(Ops::set1_16(static_cast<int16_t>(1 - kRawCertainWrapStep)), d));
}
/* int16 inputs, in unsigned order (offset binary) so that saturating differences past the limit
 * find the steps: the positions without a fall count into `plus` and those without a rise into
 * `minus`, a subtraction of the comparison's -1 each and no constant 1. */
inline void dc_count_wraps(const int16_t* p, Ops::vi& plus, Ops::vi& minus) {
    const Ops::vi flip = Ops::set1_16(static_cast<int16_t>(0x8000));
    const Ops::vi limit = Ops::set1_16(static_cast<int16_t>(kDcCertainWrapStep - 1));
    const Ops::vi x = Ops::xor_(Ops::loadu(p), flip);
    const Ops::vi prev = Ops::xor_(Ops::loadu(p - 1), flip);
    plus =
        Ops::sub16(plus, Ops::cmpeq16(Ops::subs_u16(Ops::subs_u16(prev, x), limit), Ops::zero()));
    minus =
        Ops::sub16(minus, Ops::cmpeq16(Ops::subs_u16(Ops::subs_u16(x, prev), limit), Ops::zero()));
}

/* The net number of certain wraps of the DC blocker's output over inputs [from, to) (from >= 1):
 * a step of kDcCertainWrapStep or more wraps whatever the state, since the feedback term lies
 * within +-kDcFeedback. Full-scale steps (square waves, clipping) are of this kind; counting
 * them keeps the lanes' residue prediction right across them. */
template <typename In>
int32_t dc_certain_wraps(const In* in, int32_t from, int32_t to) {
    constexpr int kWords = 2 * Ops::kLanes;
    int32_t net = 0;
    int32_t i = from;
    while (i + kWords <= to) {
        // 16-bit counters: flushed before they could overflow, counted in a loop with one exit.
        const int32_t vectors =
            (to - i) / kWords < kWrapCountFlush ? (to - i) / kWords : kWrapCountFlush;
        const In* p = in + i;
        Ops::vi plus = Ops::zero(), minus = Ops::zero();
        // Two vectors an iteration, each into a pair of counters of its own; in 32-bit code the
        // second pair takes more registers than there are and spills, so there both share one
        // (half the loop's own instructions a vector; the count then costs what it costs in
        // 64-bit code).
#if defined(__i386__)
        Ops::vi& plus2 = plus;
        Ops::vi& minus2 = minus;
#else
        Ops::vi plus2 = Ops::zero(), minus2 = Ops::zero();
#endif
        int32_t k = 0;
        for (; k + 2 <= vectors; k += 2) {
            dc_count_wraps(p + k * kWords, plus, minus);
            dc_count_wraps(p + (k + 1) * kWords, plus2, minus2);
        }
#if !defined(__i386__)
        plus = Ops::add16(plus, plus2);
        minus = Ops::add16(minus, minus2);
#endif
        if (k < vectors) dc_count_wraps(p + k * kWords, plus, minus);
        i += vectors * kWords;
        alignas(32) int16_t u[kWords], d[kWords];
        Ops::storeu(u, plus);
        Ops::storeu(d, minus);
        for (int j = 0; j < kWords; ++j)
            net += static_cast<uint16_t>(u[j]) - static_cast<uint16_t>(d[j]);
    }
    for (; i < to; ++i) {
        int32_t dx = dc_input(in, i) - dc_input(in, i - 1);
        net += (dx >= kDcCertainWrapStep) - (dx <= -kDcCertainWrapStep);
    }
    return net;
}

/* A lane's start needs an output near the true one as well as the right residue: the blocker
 * has more than one attractor for loud periodic input (a full-scale quarter-rate tone holds a
 * second orbit half the circle away from the true one), and a lane started in the wrong one
 * never meets the truth. The estimate is the linear filter the blocker approximates, the sum of
 * (kDcFeedback / kDcUnity)^k times the input step k back for k below kDcEstimateReach, in 8-bit
 * weights w[k]: within a few hundred of the output wherever the output does not wrap. Only a
 * start guess, so its rounding does not matter. Summed by input instead of by step, input p - k
 * has the weight w[k] - w[k - 1] (w[-1] = 0, w[kDcEstimateReach] = 0), so that one madd takes
 * two inputs: kDcEstimateReach + 1 inputs, whole vectors. */
constexpr int32_t kDcEstimateReach = 255;
constexpr int32_t kDcEstimateInputs = kDcEstimateReach + 1;
struct DcEstimateWeights {
    alignas(32) int16_t u[kDcEstimateInputs];  // by input, oldest first
};
constexpr DcEstimateWeights dc_estimate_weights() {
    int32_t w[kDcEstimateReach + 1] = {};
    double p = 256.0;
    for (int32_t k = 0; k < kDcEstimateReach; ++k) {
        const auto whole = static_cast<int32_t>(p);  // p > 0: nearest, as the rounding goes
        w[k] = whole + (p - whole >= 0.5 ? 1 : 0);
        p *= static_cast<double>(kDcFeedback) / kDcUnity;
    }
    DcEstimateWeights t{};
    for (int32_t k = 0; k <= kDcEstimateReach; ++k)
        t.u[kDcEstimateReach - k] = static_cast<int16_t>(w[k] - (k > 0 ? w[k - 1] : 0));
    return t;
}
constexpr DcEstimateWeights kDcEstimateWeights = dc_estimate_weights();
// Input weights sum to at most 2 * 256 in magnitude: no 32-bit sum can overflow.
static_assert(kDcEstimateInputs % 16 == 0 && 2 * 256 * 32768 < (1 << 30));

// The estimated output at position p (inputs p - kDcEstimateReach to p are read).
template <typename In>
int16_t dc_output_estimate(const In* in, int32_t p) {
    constexpr int kWords = 2 * Ops::kLanes;
    const In* first = in + p - kDcEstimateReach;
    Ops::vi acc = Ops::zero();
    for (int32_t i = 0; i < kDcEstimateInputs; i += kWords)
        acc =
            Ops::add32(acc, Ops::madd16(dc_load(first + i), Ops::loadu(kDcEstimateWeights.u + i)));
    alignas(32) int32_t lanes[Ops::kLanes];
    Ops::storeu(lanes, acc);
    int32_t sum = 0;
    for (int j = 0; j < Ops::kLanes; ++j)
        sum += lanes[j];
    return static_cast<int16_t>((sum + 128) >> 8);
}

/* A call runs in passes of at least kDcPassWords values. Where a pass computed more than half
 * of its values again (loud input whose outputs wrap in ways no lane foresees, such as
 * full-scale noise), the rest of the call runs plain rather than paying for lanes as well. */
constexpr int32_t kDcPassWords = 65536;

// What a pass's failed predictions cost: values computed again on the serial chain.
struct DcFailures {
    int64_t recomputed = 0;
    int64_t length = 0;
    bool mostly_failed() const { return 2 * recomputed > length; }
};

// The first pass over count: at least kDcPassWords values, a multiple of 8, or all of them.
inline int32_t dc_pass_length(int32_t count) {
    const int32_t passes = count / kDcPassWords > 4 ? 4 : count / kDcPassWords;
    return passes <= 1 ? count : (count / passes) & ~7;
}
/* The values of the pass from `from`: the first short, to learn early whether the lanes pay, the
 * later ones half as long again (longer chunks cost fewer warm-ups and leave less to compute
 * again after a failure), the last taking the rest. A multiple of 8 except for the rest. */
inline int32_t dc_pass_values(int32_t count, int32_t from, int32_t pass) {
    const int32_t want = from == 0 ? pass : (pass + pass / 2) & ~7;
    return count - from < want + pass ? count - from : want;
}

/* What the lanes leave for the walk over their chunks: chunk g >= 1 covers values
 * [warm-up + g chunk, warm-up + (g + 1) chunk), chunk 0 the values before; lane g's guessed
 * start state, its end state and the chunk's last input. */
struct DcPlan {
    int32_t warmup;
    int32_t chunk;
    int16_t guess_out[Ops::kGroup];
    int32_t guess_acc[Ops::kGroup];
    int16_t end_out[Ops::kGroup];
    int32_t end_acc[Ops::kGroup];
    int16_t last_in[Ops::kGroup];
};

/* Lane states as the vector loop holds them: lane g's DcChain word in position k of vector h, where
 * g = 2k + h (the lanes whose inputs are the low and the high half of a step vector's 32-bit
 * words). */
struct DcLaneStates {
    alignas(32) uint32_t word[2][Ops::kLanes];
    void set(int g, int16_t out, int32_t acc) { word[g % 2][g / 2] = DcChain::pack(out, acc); }
    int16_t out(int g) const {
        return static_cast<int16_t>(word[g % 2][g / 2] >> DcChain::kOutShift);
    }
    int32_t acc(int g) const {
        return static_cast<int32_t>((word[g % 2][g / 2] >> DcChain::kRemainderShift) &
                                    kDcRemainderMask);
    }
};

#if defined(__i386__)
/* The chain takes only differences of its inputs: on 32-bit x86 the lanes take raw words as
 * w << 4, which is the input plus 0x8000 modulo 2^16, saving the subtraction and the register its
 * constant would take; the lanes' last inputs are moved into that form and back. */
inline Ops::vi dc_lane_row(const int16_t* a, const int16_t* b) {
    return Ops::load_row(a, b);
}
inline Ops::vi dc_lane_row(const uint16_t* a, const uint16_t* b) {
    return Ops::slli16<kInt16Shift>(
        Ops::load_row(reinterpret_cast<const int16_t*>(a), reinterpret_cast<const int16_t*>(b)));
}
inline Ops::vi dc_lane_offset(const int16_t*) {
    return Ops::zero();
}
inline Ops::vi dc_lane_offset(const uint16_t*) {
    return Ops::set1_16(static_cast<int16_t>(0x8000));
}
#endif

/* One step of every lane: DcChain's step on the words of state0 (the lanes of the low halves of
 * x's 32-bit words) and state1 (the high halves), dx << 16 from the 16-bit difference (the low
 * halves' moved up, the high halves' masked) and y * kModulusStep by a madd over the word's halves
 * (y in the high half, the remainder's factor 0). Returns the outputs in x's layout. */
__attribute__((always_inline)) inline Ops::vi dc_lanes_step(Ops::vi x, Ops::vi& last_x,
                                                            Ops::vi& state0, Ops::vi& state1,
                                                            Ops::vi modulus, Ops::vi high_half) {
    using vi = Ops::vi;
    vi dx = Ops::sub16(x, last_x);
    last_x = x;
    vi step0 = Ops::add32(state0, Ops::slli32<16>(dx));
    vi step1 = Ops::add32(state1, Ops::and_(dx, high_half));
    state0 = Ops::add32(step0, Ops::madd16(state0, modulus));
    state1 = Ops::add32(step1, Ops::madd16(state1, modulus));
    return Ops::merge16(Ops::srli32<16>(state0), state1);
}

// The first two rounds of an 8 x 8 transpose of 16-bit values over four rows a, b, c, d.
__attribute__((always_inline)) inline void dc_transpose_half(Ops::vi a, Ops::vi b, Ops::vi c,
                                                             Ops::vi d, Ops::vi* to) {
    using vi = Ops::vi;
    vi b0 = Ops::unpacklo16(a, b), b1 = Ops::unpackhi16(a, b);
    vi b2 = Ops::unpacklo16(c, d), b3 = Ops::unpackhi16(c, d);
    to[0] = Ops::unpacklo32(b0, b2);
    to[1] = Ops::unpackhi32(b0, b2);
    to[2] = Ops::unpacklo32(b1, b3);
    to[3] = Ops::unpackhi32(b1, b3);
}

// The last round: rows 2k and 2k + 1 from the halves' k-th vectors a[k] and b[k].
__attribute__((always_inline)) inline void dc_transpose_join(const Ops::vi* a, const Ops::vi* b,
                                                             Ops::vi* to) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        to[2 * k] = Ops::unpacklo64(a[k], b[k]);
        to[2 * k + 1] = Ops::unpackhi64(a[k], b[k]);
    }
}

#if defined(__i386__) && defined(__AVX2__)
/* The 32-bit AVX2 form of dc_lane_steps, written out in assembly: the compiler cannot
 * fit the transposes, the chain and the 16 rows' addresses into eight vector and six general
 * registers, and its spills and address arithmetic cost about a fifth more instructions than the
 * 64-bit loop. The same operations as the other forms: the chain's state stays in ymm0 and ymm1
 * and the last input in ymm2 (ymm7 or ymm2 within an iteration); the transposes' halves and the
 * outputs pass through a scratch of 20 vectors. Rows 0 to 15 (in units of the stride S, in bytes)
 * are each one address mode of three bases (rows 0, 2 and 7) and the indices S and 3 S; the
 * output rows are the same with the bases moved by the distance from the inputs to the outputs.
 * An iteration's steps take the inputs that the iteration before loaded and transposed: the loads,
 * the transpose and its pass through the scratch then run beside the chain instead of before it
 * (type 2 8 to 12% faster in 32-bit code). */
// clang-format off
#define KDC_R(r) KDC_ROW_##r
#define KDC_ROW_0 "(%[b0])"
#define KDC_ROW_1 "(%[b0],%[s],1)"
#define KDC_ROW_2 "(%[b2])"
#define KDC_ROW_3 "(%[b0],%[s3],1)"
#define KDC_ROW_4 "(%[b0],%[s],4)"
#define KDC_ROW_5 "(%[b2],%[s3],1)"
#define KDC_ROW_6 "(%[b0],%[s3],2)"
#define KDC_ROW_7 "(%[b7])"
#define KDC_ROW_8 "(%[b0],%[s],8)"
#define KDC_ROW_9 "(%[b7],%[s],2)"
#define KDC_ROW_10 "(%[b7],%[s3],1)"
#define KDC_ROW_11 "(%[b7],%[s],4)"
#define KDC_ROW_12 "(%[b0],%[s3],4)"
#define KDC_ROW_13 "(%[b7],%[s3],2)"
#define KDC_ROW_14 "(%[b2],%[s3],4)"
#define KDC_ROW_15 "(%[b7],%[s],8)"
// Scratch vector k.
#define KDC_V(k) #k "*32+%[scratch]"
// Lane rows r and hi = r + 8 into ymm `reg`, raw words moved into the chain's input form.
#define KDC_LOAD(r, hi, reg)                                         \
    "vmovdqu " KDC_R(r) ", %%xmm" #reg "\n\t"                        \
    "vinserti128 $1, " KDC_R(hi) ", %%ymm" #reg ", %%ymm" #reg "\n\t" \
    ".if %c[raw]\n\t"                                                \
    "vpsllw $4, %%ymm" #reg ", %%ymm" #reg "\n\t"                    \
    ".endif\n\t"
/* The second round of a half transpose, its first round's outputs in ymm7, ymm3, ymm4 and ymm5,
 * into scratch vectors k0 to k3. */
#define KDC_ROUND2(k0, k1, k2, k3)              \
    "vpunpckldq %%ymm4, %%ymm7, %%ymm6\n\t"     \
    "vmovdqa %%ymm6, " KDC_V(k0) "\n\t"         \
    "vpunpckhdq %%ymm4, %%ymm7, %%ymm7\n\t"     \
    "vmovdqa %%ymm7, " KDC_V(k1) "\n\t"         \
    "vpunpckldq %%ymm5, %%ymm3, %%ymm6\n\t"     \
    "vmovdqa %%ymm6, " KDC_V(k2) "\n\t"         \
    "vpunpckhdq %%ymm5, %%ymm3, %%ymm3\n\t"     \
    "vmovdqa %%ymm3, " KDC_V(k3) "\n\t"
/* The first two rounds of the transpose of the four rows in ymm3 to ymm6, into scratch vectors
 * k0 to k3. */
#define KDC_HALF(k0, k1, k2, k3)                \
    "vpunpcklwd %%ymm4, %%ymm3, %%ymm7\n\t"     \
    "vpunpckhwd %%ymm4, %%ymm3, %%ymm3\n\t"     \
    "vpunpcklwd %%ymm6, %%ymm5, %%ymm4\n\t"     \
    "vpunpckhwd %%ymm6, %%ymm5, %%ymm5\n\t"     \
    KDC_ROUND2(k0, k1, k2, k3)
// The first round from scratch vectors y0 to y3 (the outputs of four steps), into ymm7, ymm3, ymm4
// and ymm5 as KDC_HALF's.
#define KDC_ROUND1_FROM(y0, y1, y2, y3)             \
    "vmovdqa " KDC_V(y0) ", %%ymm3\n\t"               \
    "vpunpcklwd " KDC_V(y1) ", %%ymm3, %%ymm7\n\t"    \
    "vpunpckhwd " KDC_V(y1) ", %%ymm3, %%ymm3\n\t"    \
    "vmovdqa " KDC_V(y2) ", %%ymm5\n\t"               \
    "vpunpcklwd " KDC_V(y3) ", %%ymm5, %%ymm4\n\t"    \
    "vpunpckhwd " KDC_V(y3) ", %%ymm5, %%ymm5\n\t"
// The first two rounds of the transpose from scratch vectors y0 to y3 into scratch k0 to k3.
#define KDC_HALF_FROM(y0, y1, y2, y3, k0, k1, k2, k3) \
    KDC_ROUND1_FROM(y0, y1, y2, y3)                   \
    KDC_ROUND2(k0, k1, k2, k3)
/* The same kept in registers (for the outputs of steps 0 to 3): the second round's outputs k0 to
 * k3 in ymm6, ymm7, ymm4 and ymm3. */
#define KDC_HALF_TO_REGS(y0, y1, y2, y3)              \
    KDC_ROUND1_FROM(y0, y1, y2, y3)                   \
    "vpunpckldq %%ymm4, %%ymm7, %%ymm6\n\t"           \
    "vpunpckhdq %%ymm4, %%ymm7, %%ymm7\n\t"           \
    "vpunpckldq %%ymm5, %%ymm3, %%ymm4\n\t"           \
    "vpunpckhdq %%ymm5, %%ymm3, %%ymm3\n\t"
/* One step of every lane (dc_lanes_step) on the input in ymm x after the last in ymm l, its
 * outputs into scratch vector y: dx in ymm4, the low words' step in ymm5, the modulus factors in
 * ymm6 (loaded once an iteration, after the transposes, which use it). The products go into the
 * state's own register once the step has read it, and dx's high halves come from a blend with
 * dx << 16, whose low halves are zero: a step loads no constant. */
#define KDC_STEP(x, l, y)                             \
    "vpsubw %%ymm" #l ", %%ymm" #x ", %%ymm4\n\t"     \
    "vpslld $16, %%ymm4, %%ymm5\n\t"                  \
    "vpblendw $0xaa, %%ymm4, %%ymm5, %%ymm4\n\t"      \
    "vpaddd %%ymm0, %%ymm5, %%ymm5\n\t"               \
    "vpmaddwd %%ymm6, %%ymm0, %%ymm0\n\t"             \
    "vpaddd %%ymm5, %%ymm0, %%ymm0\n\t"               \
    "vpaddd %%ymm1, %%ymm4, %%ymm4\n\t"               \
    "vpmaddwd %%ymm6, %%ymm1, %%ymm1\n\t"             \
    "vpaddd %%ymm4, %%ymm1, %%ymm1\n\t"               \
    "vpsrld $16, %%ymm0, %%ymm5\n\t"                  \
    "vpblendw $0xaa, %%ymm1, %%ymm5, %%ymm5\n\t"      \
    "vmovdqa %%ymm5, " KDC_V(y) "\n\t"
/* Steps 2k and 2k + 1 into scratch vectors y0 and y1: their inputs joined from scratch vectors k
 * and kc = k + 4 (the halves), the first into ymm3, the second into ymm h, after the last input
 * in ymm l. */
#define KDC_PAIR(k, kc, h, l, y0, y1)                               \
    "vmovdqa " KDC_V(k) ", %%ymm" #h "\n\t"                         \
    "vpunpcklqdq " KDC_V(kc) ", %%ymm" #h ", %%ymm3\n\t"            \
    "vpunpckhqdq " KDC_V(kc) ", %%ymm" #h ", %%ymm" #h "\n\t"       \
    KDC_STEP(3, l, y0)                                              \
    KDC_STEP(h, 3, y1)
/* Output rows 2k and 2k + 1 (and their high halves) from the first half's vector k in ymm `reg`
 * and the second half's in scratch vector kc = k + 16; the bases have moved on to the next
 * iteration's rows by then, hence the -16. */
#define KDC_OUT(reg, kc, even, even_hi, odd, odd_hi)                 \
    "vpunpcklqdq " KDC_V(kc) ", %%ymm" #reg ", %%ymm5\n\t"          \
    "vpunpckhqdq " KDC_V(kc) ", %%ymm" #reg ", %%ymm" #reg "\n\t"   \
    "vmovdqu %%xmm5, -16" KDC_R(even) "\n\t"                        \
    "vextracti128 $1, %%ymm5, -16" KDC_R(even_hi) "\n\t"            \
    "vmovdqu %%xmm" #reg ", -16" KDC_R(odd) "\n\t"                  \
    "vextracti128 $1, %%ymm" #reg ", -16" KDC_R(odd_hi) "\n\t"
/* An iteration's inputs: rows 0 to 15 loaded and their transpose's first two rounds, into scratch
 * vectors 0 to 7. */
#define KDC_INPUTS                                                             \
    KDC_LOAD(0, 8, 3) KDC_LOAD(1, 9, 4) KDC_LOAD(2, 10, 5) KDC_LOAD(3, 11, 6) \
    KDC_HALF(0, 1, 2, 3)                                                       \
    KDC_LOAD(4, 12, 3) KDC_LOAD(5, 13, 4) KDC_LOAD(6, 14, 5) KDC_LOAD(7, 15, 6) \
    KDC_HALF(4, 5, 6, 7)
// Lane 0's row of outputs alone: the first row of each half of the transpose back.
#define KDC_FIRST_ROW                                         \
    "vmovdqa " KDC_V(8) ", %%ymm3\n\t"                        \
    "vpunpcklwd " KDC_V(9) ", %%ymm3, %%ymm3\n\t"             \
    "vmovdqa " KDC_V(10) ", %%ymm4\n\t"                       \
    "vpunpcklwd " KDC_V(11) ", %%ymm4, %%ymm4\n\t"            \
    "vpunpckldq %%ymm4, %%ymm3, %%ymm3\n\t"                   \
    "vmovdqa " KDC_V(12) ", %%ymm4\n\t"                       \
    "vpunpcklwd " KDC_V(13) ", %%ymm4, %%ymm4\n\t"            \
    "vmovdqa " KDC_V(14) ", %%ymm5\n\t"                       \
    "vpunpcklwd " KDC_V(15) ", %%ymm5, %%ymm5\n\t"            \
    "vpunpckldq %%ymm5, %%ymm4, %%ymm4\n\t"                   \
    "vpunpcklqdq %%ymm4, %%ymm3, %%ymm3\n\t"                  \
    "add %[to_out], %[b0]\n\t"                                \
    "vmovdqu %%xmm3, -16(%[b0])\n\t"                          \
    "sub %[to_out], %[b0]\n\t"
// clang-format on

template <bool kStore, typename In>
__attribute__((always_inline)) inline void dc_lane_steps_i386(const In* in, int16_t* out,
                                                              int32_t stride, Ops::vi& state0,
                                                              Ops::vi& state1, Ops::vi& last_x,
                                                              Ops::vi modulus, int32_t from,
                                                              int32_t to) {
    using vi = Ops::vi;
    // The chain's state and its constant in memory: the assembly takes all eight registers.
    vi chain[3] = {state0, state1, last_x};
    vi scratch[20];
    const intptr_t s = intptr_t{stride} * static_cast<intptr_t>(sizeof(In));
    const intptr_t s3 = 3 * s;
    uintptr_t b0 = reinterpret_cast<uintptr_t>(in + from);
    uintptr_t b2 = b0 + 2 * s;
    uintptr_t b7 = b0 + 7 * s;
    const uintptr_t end = b0 + static_cast<uintptr_t>(to - from) * sizeof(In);
    const intptr_t to_out =
        static_cast<intptr_t>(reinterpret_cast<uintptr_t>(out) - reinterpret_cast<uintptr_t>(in));
    // clang-format off
    __asm__ volatile(
        "vmovdqa %[st0], %%ymm0\n\t"
        "vmovdqa %[st1], %%ymm1\n\t"
        "vmovdqa %[last], %%ymm2\n\t"
        KDC_INPUTS
        "1:\n\t"
        "vmovdqa %[modulus], %%ymm6\n\t"
        KDC_PAIR(0, 4, 7, 2, 8, 9)
        KDC_PAIR(1, 5, 2, 7, 10, 11)
        KDC_PAIR(2, 6, 7, 2, 12, 13)
        KDC_PAIR(3, 7, 2, 7, 14, 15)
        "add $16, %[b0]\n\t"
        "add $16, %[b2]\n\t"
        "add $16, %[b7]\n\t"
        "cmp %[end], %[b0]\n\t"
        "jae 2f\n\t"
        KDC_INPUTS
        "2:\n\t"
        ".if %c[store]\n\t"
        KDC_HALF_FROM(12, 13, 14, 15, 16, 17, 18, 19)
        KDC_HALF_TO_REGS(8, 9, 10, 11)
        "add %[to_out], %[b0]\n\t"
        "add %[to_out], %[b2]\n\t"
        "add %[to_out], %[b7]\n\t"
        KDC_OUT(6, 16, 0, 8, 1, 9) KDC_OUT(7, 17, 2, 10, 3, 11)
        KDC_OUT(4, 18, 4, 12, 5, 13) KDC_OUT(3, 19, 6, 14, 7, 15)
        "sub %[to_out], %[b0]\n\t"
        "sub %[to_out], %[b2]\n\t"
        "sub %[to_out], %[b7]\n\t"
        ".else\n\t"
        KDC_FIRST_ROW
        ".endif\n\t"
        "cmp %[end], %[b0]\n\t"
        "jb 1b\n\t"
        "vmovdqa %%ymm0, %[st0]\n\t"
        "vmovdqa %%ymm1, %[st1]\n\t"
        "vmovdqa %%ymm2, %[last]\n\t"
        : [b0] "+r"(b0), [b2] "+r"(b2), [b7] "+r"(b7), [st0] "+m"(chain[0]),
          [st1] "+m"(chain[1]), [last] "+m"(chain[2]), [scratch] "=m"(scratch)
        : [s] "r"(s), [s3] "r"(s3), [to_out] "m"(to_out), [end] "m"(end),
          [modulus] "m"(modulus),
          [raw] "i"(std::is_same_v<In, uint16_t> ? 1 : 0), [store] "i"(kStore ? 1 : 0)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
    // clang-format on
    state0 = chain[0];
    state1 = chain[1];
    last_x = chain[2];
}
#undef KDC_R
#undef KDC_ROW_0
#undef KDC_ROW_1
#undef KDC_ROW_2
#undef KDC_ROW_3
#undef KDC_ROW_4
#undef KDC_ROW_5
#undef KDC_ROW_6
#undef KDC_ROW_7
#undef KDC_ROW_8
#undef KDC_ROW_9
#undef KDC_ROW_10
#undef KDC_ROW_11
#undef KDC_ROW_12
#undef KDC_ROW_13
#undef KDC_ROW_14
#undef KDC_ROW_15
#undef KDC_V
#undef KDC_LOAD
#undef KDC_ROUND2
#undef KDC_HALF
#undef KDC_ROUND1_FROM
#undef KDC_HALF_FROM
#undef KDC_HALF_TO_REGS
#undef KDC_STEP
#undef KDC_PAIR
#undef KDC_OUT
#undef KDC_INPUTS
#undef KDC_FIRST_ROW
#endif

/* Steps [from, to) (multiples of 8) of the lanes: lane g reads in + g stride + t and, when
 * `store` (else lane 0 alone), writes out + g stride + t. `state` and `last` (each lane's
 * previous input, lanes 0..7 in the low part and 8..15 in the high part) run on. The rows are
 * addressed from one pointer and the stride, not from a pointer per lane: 32-bit targets have
 * too few registers for 16 pointers beside the loop's vectors. */
template <typename In>
__attribute__((always_inline)) inline void dc_lane_steps(const In* in, int16_t* out, int32_t stride,
                                                         Ops::vi& state_low, Ops::vi& state_high,
                                                         Ops::vi& last, int32_t from, int32_t to,
                                                         bool store) {
    using vi = Ops::vi;
    constexpr int kGroup = Ops::kGroup;
    // Per word: the low half's factor 0, the high half's -kModulusStep.
    const vi modulus = Ops::set1_32(
        static_cast<int32_t>((0x10000u - DcChain::kModulusStep) << DcChain::kOutShift));
    const vi high_half = Ops::set1_32(static_cast<int32_t>(0xFFFF0000u));
    const intptr_t high = kGroup > 8 ? 8 * intptr_t{stride} : 0;
    // In locals: the stores below could alias the references, vector types aliasing anything.
    vi last_x = last;
    vi state0 = state_low;
    vi state1 = state_high;
#if defined(__i386__)
    /* Eight vector registers hold the transposes or the chain, not both with the eight step
     * vectors between them: the vectors pass through a small scratch in L1, the transposes run in
     * halves of four rows, and the chain keeps only its state and last input in registers. The
     * empty asm statements make the scratch memory that is really written and read (else the
     * compiler would keep the vectors in registers and spill them at random, the chain's state
     * among them). */
    const vi offset = dc_lane_offset(in);
    last_x = Ops::xor_(last_x, offset);
    vi half[4], steps[8];
#if defined(__AVX2__)
    if (from < to) {
        if (store) {
            dc_lane_steps_i386<true>(in, out, stride, state0, state1, last_x, modulus, from, to);
        } else {
            dc_lane_steps_i386<false>(in, out, stride, state0, state1, last_x, modulus, from, to);
        }
        from = to;
    }
#endif
    for (int32_t t = from; t < to; t += 8) {
        const In* row = in + t;
        const intptr_t s = stride;
        dc_transpose_half(dc_lane_row(row, row + high), dc_lane_row(row + s, row + s + high),
                          dc_lane_row(row + 2 * s, row + 2 * s + high),
                          dc_lane_row(row + 3 * s, row + 3 * s + high), half);
        __asm__("" : "+m"(half));
        {
            vi c[4];
            dc_transpose_half(dc_lane_row(row + 4 * s, row + 4 * s + high),
                              dc_lane_row(row + 5 * s, row + 5 * s + high),
                              dc_lane_row(row + 6 * s, row + 6 * s + high),
                              dc_lane_row(row + 7 * s, row + 7 * s + high), c);
            dc_transpose_join(half, c, steps);
        }
        __asm__("" : "+m"(steps));
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            steps[j] = dc_lanes_step(steps[j], last_x, state0, state1, modulus, high_half);
        __asm__("" : "+m"(steps));
        if (store) {
            // Transpose back and store.
            dc_transpose_half(steps[0], steps[1], steps[2], steps[3], half);
            __asm__("" : "+m"(half));
            vi c[4];
            dc_transpose_half(steps[4], steps[5], steps[6], steps[7], c);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                int16_t* even = out + t + 2 * k * s;
                int16_t* odd = even + s;
                Ops::store_row(even, even + high, Ops::unpacklo64(half[k], c[k]));
                Ops::store_row(odd, odd + high, Ops::unpackhi64(half[k], c[k]));
            }
        } else {
            // Lane 0's row alone: the first row of each half of the transpose.
            vi first = Ops::unpacklo32(Ops::unpacklo16(steps[0], steps[1]),
                                       Ops::unpacklo16(steps[2], steps[3]));
            vi second = Ops::unpacklo32(Ops::unpacklo16(steps[4], steps[5]),
                                        Ops::unpacklo16(steps[6], steps[7]));
            alignas(32) int16_t rows[kGroup > 8 ? 16 : 8][8];
            Ops::store_row(rows[0], rows[kGroup > 8 ? 8 : 0], Ops::unpacklo64(first, second));
            memcpy(out + t, rows[0], sizeof rows[0]);
        }
    }
    last_x = Ops::xor_(last_x, offset);
#else
    for (int32_t t = from; t < to; t += 8) {
        vi r[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const In* row = in + t + j * intptr_t{stride};
            r[j] = dc_load_row(row, row + high);
        }
        // Transpose: rows (lanes) to columns (steps).
        vi c[8];
        dc_transpose_half(r[0], r[1], r[2], r[3], c);
        dc_transpose_half(r[4], r[5], r[6], r[7], c + 4);
        vi x[8];
        dc_transpose_join(c, c + 4, x);
        vi y[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            y[j] = dc_lanes_step(x[j], last_x, state0, state1, modulus, high_half);
        // Transpose back and store.
        dc_transpose_half(y[0], y[1], y[2], y[3], c);
        dc_transpose_half(y[4], y[5], y[6], y[7], c + 4);
        dc_transpose_join(c, c + 4, r);
        if (store) {
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) {
                int16_t* row = out + t + j * intptr_t{stride};
                Ops::store_row(row, row + high, r[j]);
            }
        } else {
            alignas(32) int16_t rows[kGroup > 8 ? 16 : 8][8];
            Ops::store_row(rows[0], rows[kGroup > 8 ? 8 : 0], r[0]);
            memcpy(out + t, rows[0], sizeof rows[0]);
        }
    }
#endif
    last = last_x;
    state_low = state0;
    state_high = state1;
}

/* The speculative lanes over count values from `truth`: lane 0 from the truth, the others from
 * predicted states, every lane's outputs written. Returns false when count is too short for the
 * lanes (then nothing was done). */
template <typename In>
bool dc_lanes(const DcState& truth, const In* in, int16_t* values, int32_t count, DcPlan& plan) {
    using vi = Ops::vi;
    constexpr int kGroup = Ops::kGroup;
    int32_t warmup = kDcWarmup;
    int32_t chunk = ((count - warmup) / kGroup) & ~7;
    if (chunk < 2 * kDcWarmup) {
        warmup = kDcShortWarmup;
        chunk = ((count - warmup) / kGroup) & ~7;
    }
    // The output estimate reads before each lane's start.
    if (chunk < kDcMinChunk) return false;
    static_assert(kDcMinChunk > kDcEstimateReach && kDcShortWarmup % 8 == 0);

    // Lane g reads positions g * chunk + t for t in [0, warm-up + chunk); lane 0 starts from the
    // true state at position 0, the others a warm-up ahead of their chunk.
    alignas(32) int16_t prev[kGroup];
    const In* base_in[kGroup];
    for (int g = 0; g < kGroup; ++g) {
        base_in[g] = in + static_cast<int64_t>(g) * chunk;
        prev[g] = g == 0 ? truth.prev_in : dc_input(base_in[g], -1);
    }
    // Certain wraps before each lane's start (the first input's step is against prev_in).
    int32_t wraps_before[kGroup];
    wraps_before[0] = 0;
    {
        const int32_t dx0 = dc_input(in, 0) - truth.prev_in;
        int32_t net = (dx0 >= kDcCertainWrapStep) - (dx0 <= -kDcCertainWrapStep);
        for (int g = 1; g < kGroup; ++g) {
            net += dc_certain_wraps(in, g == 1 ? 1 : (g - 1) * chunk, g * chunk);
            wraps_before[g] = net;
        }
    }
    DcLaneStates start;
    start.set(0, truth.prev_out, truth.acc);
    for (int g = 1; g < kGroup; ++g) {
        // The output estimated from the inputs before the lane's start, and the remainder nearest
        // the start's that gives the accumulator the predicted residue: a steady input (estimate
        // 0, the state not moving) is then right at once, where another remainder of the same
        // residue would never be forgotten.
        const int16_t y = dc_output_estimate(base_in[g], -1);
        int64_t delta = (kDcResidueStep * (static_cast<int64_t>(prev[g]) - truth.prev_in) -
                         kDcWrapResidue * static_cast<int64_t>(wraps_before[g]) +
                         int64_t{kDcFeedback} * (truth.prev_out - y)) %
                        kDcResidueModulus;
        if (delta < 0) delta += kDcResidueModulus;
        if (delta > kDcResidueModulus / 2) delta -= kDcResidueModulus;
        int64_t r = truth.acc + delta;
        if (r < 0) r += kDcResidueModulus;
        if (r > kDcRemainderMask) r -= kDcResidueModulus;
        start.set(g, y, static_cast<int32_t>(r));
    }
    vi state0 = Ops::loadu(start.word[0]);
    vi state1 = Ops::loadu(start.word[1]);
    // prev as a step vector: lanes 0..7 in the low part, 8..15 in the high part.
    vi last_x = Ops::load_row(prev, prev + (kGroup > 8 ? 8 : 0));
    dc_lane_steps(in, values, chunk, state0, state1, last_x, 0, warmup, false);
    DcLaneStates guessed, ended;
    Ops::storeu(guessed.word[0], state0);
    Ops::storeu(guessed.word[1], state1);
    alignas(32) int16_t chunk_prev_in[kGroup];
    Ops::storeu(chunk_prev_in, last_x);
    dc_lane_steps(in, values, chunk, state0, state1, last_x, warmup, warmup + chunk, true);
    Ops::storeu(ended.word[0], state0);
    Ops::storeu(ended.word[1], state1);
    alignas(32) int16_t chunk_last_in[kGroup];
    Ops::storeu(chunk_last_in, last_x);
    // Lane g's chunk ends where lane g + 1's begins: its last input is the next lane's prev_in.
    for (int g = 0; g + 1 < kGroup; ++g)
        chunk_last_in[g] = chunk_prev_in[g + 1];
    plan.warmup = warmup;
    plan.chunk = chunk;
    for (int g = 0; g < kGroup; ++g) {
        plan.guess_out[g] = guessed.out(g);
        plan.guess_acc[g] = guessed.acc(g);
        plan.end_out[g] = ended.out(g);
        plan.end_acc[g] = ended.acc(g);
        plan.last_in[g] = chunk_last_in[g];
    }
    return true;
}

inline int32_t dc_residue(int16_t out, int32_t acc) {
    const int32_t r = (acc + kDcFeedback * out) % kDcResidueModulus;
    return r < 0 ? r + kDcResidueModulus : r;
}

/* A second round for the chunks whose lane started in the wrong residue class, all at once.
 * Uncertain wraps (a wrap that depends on the state, not on the step alone) before a lane's start
 * escape the prediction of its residue, and a lane of the wrong class never meets the truth
 * however long it runs. But a lane near the truth, which is what the warm-up gives, wraps where the
 * truth wraps, so its class offset from the truth, c, stays the same over its chunk; then the
 * truth at the start of chunk g has the residue of lane g - 1's end plus c[g - 1], and
 * c[g] = that minus the residue of lane g's start (c[0] = 0, lane 0 being the truth). A chunk
 * with c[g] != 0 is run again from lane g - 1's end state moved by c[g - 1] into the right class,
 * with no warm-up: its output is then the truth's or within a unit of it, and meets the truth
 * soon. Every other lane runs from its own start state again, so its outputs come out the same.
 * Nothing here is trusted: the walk takes a lane only from a start state equal to the truth.
 * Needs the inputs intact (raw words). Returns the number of chunks run from a new state. */
inline int dc_correct_classes(const uint16_t* in, int16_t* values, DcPlan& plan) {
    using vi = Ops::vi;
    constexpr int kGroup = Ops::kGroup;
    const int32_t chunk = plan.chunk;
    DcLaneStates start;
    bool moved[kGroup] = {};
    int count = 0;
    start.set(0, plan.guess_out[0], plan.guess_acc[0]);
    int32_t offset = 0;  // c[g - 1]
    for (int g = 1; g < kGroup; ++g) {
        const int32_t truth_residue =
            (dc_residue(plan.end_out[g - 1], plan.end_acc[g - 1]) + offset) % kDcResidueModulus;
        int32_t c = truth_residue - dc_residue(plan.guess_out[g], plan.guess_acc[g]);
        if (c < 0) c += kDcResidueModulus;
        if (c == 0) {
            start.set(g, plan.guess_out[g], plan.guess_acc[g]);
        } else {
            // Lane g - 1's end, its accumulator moved by the nearest amount of residue offset.
            const int32_t delta =
                offset > kDcResidueModulus / 2 ? offset - kDcResidueModulus : offset;
            int32_t out = plan.end_out[g - 1];
            int32_t acc = plan.end_acc[g - 1] + delta;
            if (acc < 0) {
                acc += kDcFeedback;
                --out;
            } else if (acc > kDcRemainderMask) {
                acc -= kDcFeedback;
                ++out;
            }
            start.set(g, static_cast<int16_t>(out), acc);
            moved[g] = true;
            ++count;
        }
        offset = c;
    }
    if (count == 0) return 0;
    alignas(32) int16_t prev[kGroup];
    for (int g = 0; g < kGroup; ++g)
        prev[g] = g == 0 ? dc_input(in, plan.warmup - 1) : plan.last_in[g - 1];
    vi state0 = Ops::loadu(start.word[0]);
    vi state1 = Ops::loadu(start.word[1]);
    vi last_x = Ops::load_row(prev, prev + (kGroup > 8 ? 8 : 0));
    dc_lane_steps(in + plan.warmup, values + plan.warmup, chunk, state0, state1, last_x, 0, chunk,
                  true);
    DcLaneStates ended;
    Ops::storeu(ended.word[0], state0);
    Ops::storeu(ended.word[1], state1);
    for (int g = 1; g < kGroup; ++g) {
        if (!moved[g]) continue;
        plan.guess_out[g] = start.out(g);
        plan.guess_acc[g] = start.acc(g);
        plan.end_out[g] = ended.out(g);
        plan.end_acc[g] = ended.acc(g);
    }
    return count;
}

// The second round needs the inputs, which values in place no longer hold.
inline void dc_correct_if_raw(const uint16_t* in, int16_t* values, DcPlan& plan) {
    dc_correct_classes(in, values, plan);
}
inline void dc_correct_if_raw(const int16_t*, int16_t*, DcPlan&) {}

/* One speculative pass over count values from `truth`, which it leaves at the end state. Returns
 * false when count is too short for the lanes (then nothing was done), else counts the cost of
 * failed predictions into `failures`. */
template <typename In>
bool dc_speculate(DcState& truth, const In* in, int16_t* values, int32_t count,
                  DcFailures& failures) {
    DcPlan plan;
    if (!dc_lanes(truth, in, values, count, plan)) return false;
    dc_correct_if_raw(in, values, plan);
    const int32_t chunk = plan.chunk;
    // Walk the chunks in order. Lane 0 ran from the true state; a later lane whose guessed start
    // equals the true state has the true outputs and end state, any other is computed again.
    for (int g = 0; g < Ops::kGroup; ++g) {
        bool right = g == 0;
        if (!right) {
            right = plan.guess_out[g] == truth.prev_out && plan.guess_acc[g] == truth.acc;
            if (!right) {
                const int32_t from = plan.warmup + g * chunk;
                right = dc_recompute(truth, plan.guess_out[g], plan.guess_acc[g], in + from,
                                     values + from, chunk, failures.recomputed);
            }
        }
        if (right) {
            truth.prev_out = plan.end_out[g];
            truth.acc = plan.end_acc[g];
        }
        truth.prev_in = plan.last_in[g];
    }
    const int32_t done = plan.warmup + Ops::kGroup * chunk;
    dc_run(truth, in + done, values + done, count - done);
    failures.length += count;
    return true;
}

// Speculative passes (see kDcPassWords).
template <typename In>
void dc_block(int16_iq_converter* c, const In* in, int16_t* values, int32_t count) {
    DcState truth{c->dc_prev_in, c->dc_prev_out, c->dc_acc};
    const int32_t pass = dc_pass_length(count);
    bool plain = false;
    for (int32_t from = 0; from < count;) {
        const int32_t n = dc_pass_values(count, from, pass);
        DcFailures failures;
        if (plain || !dc_speculate(truth, in + from, values + from, n, failures)) {
            dc_run(truth, in + from, values + from, count - from);
            break;
        }
        plain = failures.mostly_failed();
        from += n;
    }
    c->dc_prev_in = truth.prev_in;
    c->dc_prev_out = truth.prev_out;
    c->dc_acc = truth.acc;
}

void vector_int16_dc_block(int16_iq_converter* c, int16_t* values, int32_t count) {
    dc_block(c, values, values, count);
}

// The DC blocker's plain recursion as work beside the process: it runs one block ahead.
template <typename In>
struct DcSideWork {
    DcChain chain;
    const In* in;
    int16_t* out;
    int32_t pos;     // next value to filter
    int32_t target;  // end of the block the process needs next
    void begin_block(int32_t next_end) { target = next_end; }
    bool busy() const { return pos < target; }
    void steps(int32_t k) {
        const int32_t stop = target - pos < k ? target : pos + k;
        for (; pos < stop; ++pos)
            out[pos] = chain.step(dc_input(in, pos));
    }
    void end_block() { steps(target - pos); }
};

/* The walk over the lanes' chunks of raw words (dc_speculate's) as work beside the process:
 * chunks with a right start are taken as they are, the others computed again one block ahead
 * of the process, the lane checked after every share of steps (see the raw dc_recompute). */
struct DcWalk {
    const DcPlan* plan;
    DcState truth;  // state before value pos, outside a recomputed or plain stretch
    const uint16_t* in;
    int16_t* out;
    int32_t count;
    int32_t pos = 0;
    int32_t target = 0;
    int32_t stretch_end = 0;  // end of the chunk or tail being computed
    int mode = 0;             // 0 between chunks, 1 recomputing chunk `current`, 2 the tail
    int next = 0;             // next chunk to look at
    int current = 0;
    DcFailures failures{};
    DcChain chain{DcState{0, 0, 0}};
    uint32_t sum = 0;

    int32_t chunk_end(int g) const { return plan->warmup + (g + 1) * plan->chunk; }
    void adopt_lane(int g) {
        truth = DcState{plan->last_in[g], plan->end_out[g], plan->end_acc[g]};
        mode = 0;
        pos = stretch_end = chunk_end(g);
    }
    // At the end of a stretch: the next chunk to compute, or the tail.
    void next_stretch() {
        if (mode != 0) truth = chain.result();
        mode = 0;
        while (next < Ops::kGroup) {
            const int g = next++;
            const bool right =
                g == 0 || (plan->guess_out[g] == truth.prev_out && plan->guess_acc[g] == truth.acc);
            if (right) {
                adopt_lane(g);
                if (pos >= target) return;
                continue;
            }
            chain = DcChain(truth);
            sum = static_cast<uint32_t>(static_cast<int32_t>(plan->guess_out[g]));
            current = g;
            mode = 1;
            stretch_end = chunk_end(g);
            return;
        }
        chain = DcChain(truth);
        mode = 2;
        stretch_end = count;
    }
    void begin_block(int32_t next_end) { target = next_end; }
    bool busy() const { return pos < target; }
    void steps(int32_t k) {
        if (pos >= target) return;
        if (pos == stretch_end) {
            next_stretch();
            if (pos >= target || pos == stretch_end) return;
        }
        const int32_t limit = target < stretch_end ? target : stretch_end;
        const int32_t stop = limit - pos < k ? limit : pos + k;
        if (mode == 2) {
            for (; pos < stop; ++pos)
                out[pos] = chain.step(dc_input(in, pos));
            return;
        }
        int16_t last = 0;
        failures.recomputed += stop - pos;
        for (; pos < stop; ++pos) {
            last = out[pos];
            sum += static_cast<uint32_t>(static_cast<int32_t>(last));
            out[pos] = chain.step(dc_input(in, pos));
        }
        const uint32_t before = sum - static_cast<uint32_t>(static_cast<int32_t>(last));
        const uint32_t acc =
            (static_cast<uint32_t>(plan->guess_acc[current]) + kDcFeedback * before) &
            kDcRemainderMask;
        if (chain.q == DcChain::pack(last, static_cast<int32_t>(acc))) adopt_lane(current);
    }
    void end_block() {
        while (pos < target)
            steps(target - pos);
    }
    // The state after all count values.
    DcState finish() {
        if (mode != 0) truth = chain.result();
        mode = 0;
        return truth;
    }
};

/* The plain DC blocker over count values from `truth`, which it leaves at the end state, and the
 * process over them, the blocker one block ahead of the process and interleaved with it: the
 * serial chain uses few of the issue slots, the process fills the others. count is a multiple
 * of 4. */
template <typename In>
void dc_then_process(int16_iq_converter* c, DcState& truth, const In* in, int16_t* values,
                     int32_t count) {
    const int32_t head = count < 2 * kBlock ? count : 2 * kBlock;
    dc_run(truth, in, values, head);
    DcSideWork<In> side{DcChain(truth), in, values, head, head};
    int16_process_with(c, values, count, side);
    truth = side.chain.result();
}

/* As dc_block followed by the process, in speculative passes (see kDcPassWords), each with the
 * second round for the lanes' residue classes and the walk over the lanes' chunks beside the
 * process; where the DC blocker runs plain (the values are too few for the lanes, or a pass
 * mostly failed), it runs beside the process too. */
KELVRA_INT16_SCHEDULE_BEGIN
void vector_int16_convert(int16_iq_converter* c, const uint16_t* raw, int16_t* out, int32_t count) {
    if (count % 4 != 0) {
        dc_block(c, raw, out, count);
        vector_int16_process(c, out, count);
        return;
    }
    DcState truth{c->dc_prev_in, c->dc_prev_out, c->dc_acc};
    const int32_t pass = dc_pass_length(count);
    bool plain = false;
    for (int32_t from = 0; from < count;) {
        // Passes hold whole groups of four: pass is a multiple of 8.
        const int32_t n = dc_pass_values(count, from, pass);
        DcPlan plan;
        if (plain || !dc_lanes(truth, raw + from, out + from, n, plan)) {
            dc_then_process(c, truth, raw + from, out + from, count - from);
            break;
        }
        dc_correct_classes(raw + from, out + from, plan);
        DcWalk walk{&plan, truth, raw + from, out + from, n};
        walk.begin_block(n < 2 * kBlock ? n : 2 * kBlock);
        walk.end_block();
        int16_process_with(c, out + from, n, walk);
        truth = walk.finish();
        walk.failures.length = n;
        plain = walk.failures.mostly_failed();
        from += n;
    }
    c->dc_prev_in = truth.prev_in;
    c->dc_prev_out = truth.prev_out;
    c->dc_acc = truth.acc;
}
KELVRA_INT16_SCHEDULE_END
