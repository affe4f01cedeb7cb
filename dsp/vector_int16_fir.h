// SPDX-License-Identifier: MIT
/* The int16 process (mixing, FIR on I, delay on Q) in blocks, I and Q first split into their own
 * arrays so that the FIR reads contiguous windows. Integer sums are exact in any order, so the
 * vector FIR gives the plain form's values whatever the order of its products. */

// Side steps per vector iteration of the process: a block's 2 * kBlock values over its
// 3 * kBlock / (2 * lanes) iterations, the FIR's a little more (the split is lighter).
constexpr int32_t kSideFirSteps = 2 * kBlock / (3 * kBlock / (2 * Ops::kLanes)) + 1;
constexpr int32_t kSideSplitSteps = kSideFirSteps - 2;
// Adjacent taps go in pairs, one madd each.
constexpr int kTapPairs = kFirTaps / 2;

// The I values and their copy kICopy values on (vector_fir_state.h).
constexpr int32_t kVectorValues = 2 * Ops::kLanes;  // int16 values in a vector
constexpr int32_t kICopy = line_copy_distance<int16_t>(kIHistory + kBlock);
constexpr int kIPad = line_pad<int16_t>(kIHistory);
constexpr int32_t kFirRound = kLinePhases * kVectorValues;  // values in a round of every phase
template <int P>
constexpr int32_t fir_window(int32_t off) {
    return line_window<int16_t, P>(off, kICopy);
}

struct alignas(64) Int16Blocks {
    int32_t taps[kTapPairs * 8];  // tap pairs, one vector each
    int16_t pad[kIPad];
    int16_t i[2 * kICopy];  // the I values from i, their copy from i + kICopy
    int16_t q[kQHistory + kBlock];
    int32_t even[kBlock / 2];  // even FIR outputs of a block
};
static_assert((offsetof(Int16Blocks, i) + sizeof(int16_t) * kIHistory) % kLineBytes == 0);

/* The FIR outputs t + 2j (even) and t + 2j + 1 (odd) of one vector iteration, already shifted
 * down, as int16 I values beside their delayed Q values: 4 * kLanes values from v on. */
__attribute__((always_inline)) inline void int16_fir_store(Ops::vi even, Ops::vi odd,
                                                           const int16_t* q, int16_t* v) {
    const Ops::vi out = Ops::or_(Ops::and_(even, Ops::set1_32(0xFFFF)), Ops::slli32<16>(odd));
    Ops::vi lo, hi;
    Ops::interleave16(out, Ops::loadu(q), lo, hi);
    Ops::storeu(v, lo);
    Ops::storeu(v + 2 * Ops::kLanes, hi);
}

#if defined(__i386__)
/* The 32-bit form's FIR, whose eight vector registers cannot hold the 12 tap pairs beside the
 * sums: a group of kI386Group output vectors at once, their even and odd sums in registers, each
 * tap pair loaded once for all of them (its madds take their windows from memory), in one pass
 * with no sums through memory. Integer sums: exact in any order. Groups of three (six sums, a tap
 * pair and a product: all eight registers) need the madds written out (i386_fir_tap3): compiled,
 * they spill and run slower than two; written out, a third fewer tap loads and type 2 2 to 3%
 * faster than groups of two. The SSE2 level keeps groups of two. */
#if defined(__AVX2__)
constexpr int kI386Group = 3;
#else
constexpr int kI386Group = 2;
#endif
// Vectors after which the groups' phases within a line repeat.
constexpr int kI386Span = std::lcm(kI386Group, kLinePhases);
constexpr int32_t kI386SpanValues = kI386Span * kVectorValues;

#if defined(__AVX2__)
/* Tap pair m's products for three vectors added to their six sums, or starting them (m == 0), in
 * assembly: six sums, the tap and a product take all eight registers, which the compiler, left to
 * itself, does not manage without spilling. */
template <int P0>
__attribute__((always_inline)) inline void i386_fir_tap3(int m, Ops::vi tap, const int16_t* t,
                                                         Ops::vi* even, Ops::vi* odd) {
    using vi = Ops::vi;
    // The window at `off` of the group's vector k (of phase P0 + k).
    auto w = [&](auto kc, int off) -> const vi& {
        constexpr int k = decltype(kc)::value;
        return *reinterpret_cast<const vi*>(t + k * kVectorValues +
                                            fir_window<(P0 + k) % kLinePhases>(off));
    };
    constexpr std::integral_constant<int, 0> k0;
    constexpr std::integral_constant<int, 1> k1;
    constexpr std::integral_constant<int, 2> k2;
    vi product;
    // clang-format off
    if (m == 0) {
        __asm__("vpmaddwd %[w0e], %[tap], %[e0]\n\t"
                "vpmaddwd %[w0o], %[tap], %[o0]\n\t"
                "vpmaddwd %[w1e], %[tap], %[e1]\n\t"
                "vpmaddwd %[w1o], %[tap], %[o1]\n\t"
                "vpmaddwd %[w2e], %[tap], %[e2]\n\t"
                "vpmaddwd %[w2o], %[tap], %[o2]\n\t"
                : [e0] "=&x"(even[0]), [o0] "=&x"(odd[0]), [e1] "=&x"(even[1]),
                  [o1] "=&x"(odd[1]), [e2] "=&x"(even[2]), [o2] "=&x"(odd[2])
                : [tap] "x"(tap), [w0e] "m"(w(k0, -1)), [w0o] "m"(w(k0, 0)),
                  [w1e] "m"(w(k1, -1)), [w1o] "m"(w(k1, 0)), [w2e] "m"(w(k2, -1)),
                  [w2o] "m"(w(k2, 0)));
        return;
    }
    __asm__("vpmaddwd %[w0e], %[tap], %[p]\n\t"
            "vpaddd %[p], %[e0], %[e0]\n\t"
            "vpmaddwd %[w0o], %[tap], %[p]\n\t"
            "vpaddd %[p], %[o0], %[o0]\n\t"
            "vpmaddwd %[w1e], %[tap], %[p]\n\t"
            "vpaddd %[p], %[e1], %[e1]\n\t"
            "vpmaddwd %[w1o], %[tap], %[p]\n\t"
            "vpaddd %[p], %[o1], %[o1]\n\t"
            "vpmaddwd %[w2e], %[tap], %[p]\n\t"
            "vpaddd %[p], %[e2], %[e2]\n\t"
            "vpmaddwd %[w2o], %[tap], %[p]\n\t"
            "vpaddd %[p], %[o2], %[o2]\n\t"
            : [e0] "+x"(even[0]), [o0] "+x"(odd[0]), [e1] "+x"(even[1]), [o1] "+x"(odd[1]),
              [e2] "+x"(even[2]), [o2] "+x"(odd[2]), [p] "=&x"(product)
            : [tap] "x"(tap), [w0e] "m"(w(k0, -2 * m - 1)), [w0o] "m"(w(k0, -2 * m)),
              [w1e] "m"(w(k1, -2 * m - 1)), [w1o] "m"(w(k1, -2 * m)),
              [w2e] "m"(w(k2, -2 * m - 1)), [w2o] "m"(w(k2, -2 * m)));
    // clang-format on
}
#endif

/* The FIR outputs of G vectors from n, the first of phase P0, stored as int16_fir_store does. */
template <int P0, int G>
__attribute__((always_inline)) inline void i386_fir_group(const int32_t* tap_vectors,
                                                          const int16_t* first, const int16_t* q,
                                                          int16_t* v, int32_t n) {
    using vi = Ops::vi;
    // A constant offset from one register for every window.
    const int16_t* t = first + n;
    __asm__("" : "+r"(t));
    vi even[G], odd[G];
#if defined(__AVX2__)
    if constexpr (G == 3) {
#pragma GCC unroll 12
        for (int m = 0; m < kTapPairs; ++m)
            i386_fir_tap3<P0>(m, Ops::loadu(tap_vectors + m * Ops::kLanes), t, even, odd);
    } else
#endif
    {
#pragma GCC unroll 12
        for (int m = 0; m < kTapPairs; ++m) {
            vi tap = Ops::loadu(tap_vectors + m * Ops::kLanes);
            // Loaded once for the group: left to itself, the compiler takes it from memory in every
            // madd and loads the windows instead.
            __asm__("" : "+x"(tap));
            for_phases<G>([&](auto kc) __attribute__((always_inline)) {
                constexpr int k = decltype(kc)::value;
                constexpr int P = (P0 + k) % kLinePhases;
                const int16_t* tk = t + k * kVectorValues;
                const vi e = Ops::madd16(Ops::loadu(tk + fir_window<P>(-2 * m - 1)), tap);
                const vi o = Ops::madd16(Ops::loadu(tk + fir_window<P>(-2 * m)), tap);
                even[k] = m == 0 ? e : Ops::add32(even[k], e);
                odd[k] = m == 0 ? o : Ops::add32(odd[k], o);
                // Each sum one chain: as a tree (the compiler's choice) it spills the products.
                __asm__("" : "+x"(even[k]), "+x"(odd[k]));
            });
        }
    }
    for_phases<G>([&](auto kc) __attribute__((always_inline)) {
        constexpr int k = decltype(kc)::value;
        const int32_t at = n + k * kVectorValues;
        int16_fir_store(Ops::srai32<kKernelShift>(even[k]), Ops::srai32<kKernelShift>(odd[k]),
                        q + at, v + 2 * at);
    });
}

// The groups of one span of vectors from n (the start of a line).
__attribute__((always_inline)) inline void i386_fir_span(const int32_t* tap_vectors,
                                                         const int16_t* first, const int16_t* q,
                                                         int16_t* v, int32_t n) {
    for_phases<kI386Span / kI386Group>([&](auto gc) __attribute__((always_inline)) {
        constexpr int g = decltype(gc)::value;
        i386_fir_group<g * kI386Group % kLinePhases, kI386Group>(
            tap_vectors, first, q, v, n + g * kI386Group * kVectorValues);
    });
}

/* The FIR's vectors from n (a multiple of kI386SpanValues) to end, in a function of its own so
 * that the loop's counters keep their registers. */
__attribute__((noinline)) inline void i386_fir_rest(const int32_t* tap_vectors,
                                                    const int16_t* first, const int16_t* q,
                                                    int16_t* v, int32_t n, int32_t end) {
    for (; n + kI386SpanValues <= end; n += kI386SpanValues)
        i386_fir_span(tap_vectors, first, q, v, n);
    for_phases<kI386Span>([&](auto kc) __attribute__((always_inline)) {
        constexpr int k = decltype(kc)::value;
        if (n + k * kVectorValues < end)
            i386_fir_group<k % kLinePhases, 1>(tap_vectors, first, q, v, n + k * kVectorValues);
    });
}
#endif

// Negation masks: I and Q of even complex samples (first and second value of a group of four).
struct Int16Mixing {
    Ops::vi neg_i_even, neg_q_even, one16;
};
inline Int16Mixing int16_mixing() {
    alignas(32) int32_t mi[Ops::kLanes], mq[Ops::kLanes];
    for (int j = 0; j < Ops::kLanes; ++j) {
        mi[j] = (j % 2 == 0) ? 0x0000FFFF : 0;
        mq[j] = (j % 2 == 0) ? -1 : 0;
    }
    const Ops::vi neg_i_even = Ops::loadu(mi);
    return Int16Mixing{neg_i_even, Ops::loadu(mq), Ops::and_(neg_i_even, Ops::set1_16(1))};
}

/* Mixing and split of the 2 * kLanes complex samples at v + 2 n (lanes hold (I raw, Q raw) pairs
 * of one sample each) into i + n (and its copy) and q + n. */
__attribute__((always_inline)) inline void int16_split_vector(const Int16Mixing& mix,
                                                              const int16_t* v, int32_t n,
                                                              int16_t* i, int16_t* q) {
    using vi = Ops::vi;
    vi x0 = Ops::loadu(v + 2 * n);
    vi x1 = Ops::loadu(v + 2 * n + 2 * Ops::kLanes);
    // 16-bit negation of the I values of even samples: ~x + 1.
    x0 = Ops::add16(Ops::xor_(x0, mix.neg_i_even), mix.one16);
    x1 = Ops::add16(Ops::xor_(x1, mix.neg_i_even), mix.one16);
    vi i0 = Ops::srai32<16>(Ops::slli32<16>(x0));
    vi i1 = Ops::srai32<16>(Ops::slli32<16>(x1));
    vi q0 = Ops::srai32<16>(x0);
    vi q1 = Ops::srai32<16>(x1);
    // 32-bit negation of the Q values of even samples, then the halving shift.
    q0 = Ops::srai32<1>(Ops::sub32(Ops::xor_(q0, mix.neg_q_even), mix.neg_q_even));
    q1 = Ops::srai32<1>(Ops::sub32(Ops::xor_(q1, mix.neg_q_even), mix.neg_q_even));
    const vi i_values = Ops::pack32to16(i0, i1);
    Ops::storeu(i + n, i_values);
    Ops::storeu(i + kICopy + n, i_values);
    Ops::storeu(q + n, Ops::pack32to16(q0, q1));
}

/* The split's vectors from n to nb; returns where they end. In 32-bit code a function of its own,
 * as the FIR's passes, so that its counters and masks keep their registers. */
#if defined(__i386__)
__attribute__((noinline))
#else
__attribute__((always_inline)) inline
#endif
int32_t
int16_split_rest(const Int16Mixing& mixing, const int16_t* v, int32_t n, int32_t nb, int16_t* i,
                 int16_t* q) {
    // The masks in registers: through the reference they are loaded again after every store,
    // which vector types may alias.
    const Int16Mixing mix = mixing;
    for (; n + 2 * Ops::kLanes <= nb; n += 2 * Ops::kLanes)
        int16_split_vector(mix, v, n, i, q);
    return n;
}

/* The int16 process and the functions it is inlined into are scheduled before register
 * allocation, which GCC leaves out on x86 by default: with register pressure taken into account
 * the mixing, FIR and store loops run about 12% faster in 64-bit code and 5% in 32-bit code
 * (the float kernels lose 2 to 3% by it, so it is not set for the whole file). Integer code:
 * the order of instructions does not change a result. */
#if defined(__GNUC__) && !defined(__clang__)
#define KELVRA_INT16_SCHEDULE_BEGIN \
    _Pragma("GCC push_options") _Pragma("GCC optimize(\"schedule-insns\", \"sched-pressure\")")
#define KELVRA_INT16_SCHEDULE_END _Pragma("GCC pop_options")
#else
#define KELVRA_INT16_SCHEDULE_BEGIN
#define KELVRA_INT16_SCHEDULE_END
#endif

// No work beside the process.
struct NoSideWork {
    void begin_block(int32_t) {}
    bool busy() const { return false; }
    void steps(int32_t) {}
    void end_block() {}
};

/* The process over count values (a multiple of 4). `side` gets a share of steps in every vector
 * iteration: work that is latency bound (the DC blocker's serial chain) runs in the process's
 * idle issue slots. Before block b it learns where the values after block b + 1 begin. */
template <typename Side>
__attribute__((always_inline)) inline void int16_process_with(int16_iq_converter* c,
                                                              int16_t* values, int32_t count,
                                                              Side& side) {
    constexpr int kLanes = Ops::kLanes;
    const int32_t pairs = count / 2;
    Int16Blocks b;
    load_fir_and_delay_state(c, b.i, b.q);
    memcpy(b.i + kICopy, b.i, sizeof(int16_t) * kIHistory);
    // Tap pairs (k = 2m + 1 in the low half, 2m in the high half) for madd over (I[t-2m-1],
    // I[t-2m]).
    for (int m = 0; m < kTapPairs; ++m) {
        Ops::storeu(
            b.taps + m * kLanes,
            Ops::set1_32(static_cast<int32_t>((c->kernel[2 * m + 1] & 0xFFFF) |
                                              (static_cast<uint32_t>(c->kernel[2 * m]) << 16))));
    }
    const Int16Mixing mixing = int16_mixing();
    for (int32_t b0 = 0; b0 < pairs; b0 += kBlock) {
        const int32_t nb = pairs - b0 < kBlock ? pairs - b0 : kBlock;
        int16_t* v = values + 2 * b0;
        side.begin_block(2 * (b0 + 2 * kBlock) < count ? 2 * (b0 + 2 * kBlock) : count);
        int32_t n = 0;
        // Mixing and split, beside the side's steps while it has some.
        for (; n + 2 * kLanes <= nb && side.busy(); n += 2 * kLanes) {
            side.steps(kSideSplitSteps);
            int16_split_vector(mixing, v, n, b.i + kIHistory, b.q + kQHistory);
        }
        n = int16_split_rest(mixing, v, n, nb, b.i + kIHistory, b.q + kQHistory);
        for (; n < nb; ++n) {
            int16_t iv = v[2 * n];
            int16_t qv = v[2 * n + 1];
            if (n % 2 == 0) {
                iv = static_cast<int16_t>(-iv);
                b.q[kQHistory + n] = static_cast<int16_t>((-static_cast<int32_t>(qv)) >> 1);
            } else {
                b.q[kQHistory + n] = static_cast<int16_t>(qv >> 1);
            }
            b.i[kIHistory + n] = iv;
            b.i[kICopy + kIHistory + n] = iv;
        }
        const int32_t vector_end = nb & ~(2 * kLanes - 1);
#if defined(__i386__)
        // The FIR, beside the side's share of the other form's two passes while it has work.
        int32_t m = 0;
        for (; m + kI386SpanValues <= vector_end && side.busy(); m += kI386SpanValues) {
            side.steps(kI386Span * 2 * kSideFirSteps);
            i386_fir_span(b.taps, b.i + kIHistory, b.q + kQHistory - kQDelay, v, m);
        }
        i386_fir_rest(b.taps, b.i + kIHistory, b.q + kQHistory - kQDelay, v, m, vector_end);
        n = vector_end;
#else
        // FIR: even outputs t + 2j first, then odd outputs t + 2j + 1 merged with them; one
        // accumulator per pass leaves the tap pairs room in the registers.
        using vi = Ops::vi;
        vi taps[kTapPairs];
        for (int m = 0; m < kTapPairs; ++m)
            taps[m] = Ops::loadu(b.taps + m * kLanes);
        auto even_pass = [&](auto phase, int32_t n) __attribute__((always_inline)) {
            constexpr int P = decltype(phase)::value;
            const int16_t* t = b.i + kIHistory + n;
            __asm__("" : "+r"(t));
            vi even = Ops::madd16(Ops::loadu(t + fir_window<P>(-1)), taps[0]);
#pragma GCC unroll 11
            for (int m = 1; m < kTapPairs; ++m)
                even = Ops::add32(even,
                                  Ops::madd16(Ops::loadu(t + fir_window<P>(-2 * m - 1)), taps[m]));
            Ops::storeu(b.even + n / 2, Ops::srai32<kKernelShift>(even));
        };
        auto odd_pass = [&](auto phase, int32_t n) __attribute__((always_inline)) {
            constexpr int P = decltype(phase)::value;
            const int16_t* t = b.i + kIHistory + n;
            __asm__("" : "+r"(t));
            vi odd = Ops::madd16(Ops::loadu(t + fir_window<P>(0)), taps[0]);
#pragma GCC unroll 11
            for (int m = 1; m < kTapPairs; ++m)
                odd = Ops::add32(odd, Ops::madd16(Ops::loadu(t + fir_window<P>(-2 * m)), taps[m]));
            int16_fir_store(Ops::loadu(b.even + n / 2), Ops::srai32<kKernelShift>(odd),
                            b.q + kQHistory - kQDelay + n, v + 2 * n);
        };
        // The side's share for a round of vectors before each.
        auto side_round = [&] { side.steps(kLinePhases * kSideFirSteps); };
        line_rounds<kVectorValues>(0, vector_end, side_round, even_pass);
        line_rounds<kVectorValues>(0, vector_end, side_round, odd_pass);
        n = vector_end;
#endif
        for (; n < nb; ++n) {
            const int16_t* t = b.i + kIHistory + n;
            int32_t a = 0;
            for (int k = 0; k < kFirTaps; ++k)
                a += c->kernel[k] * t[-k];
            v[2 * n] = static_cast<int16_t>(a >> kKernelShift);
            v[2 * n + 1] = b.q[kQHistory - kQDelay + n];
        }
        move_history_down<kIHistory>(b.i, b.i + nb, b.i + kICopy);
        move_history_down<kQHistory>(b.q, b.q + nb);
        side.end_block();
    }
    store_fir_and_delay_state(c, b.i + kIHistory, b.q + kQHistory, pairs);
}

KELVRA_INT16_SCHEDULE_BEGIN
void vector_int16_process(int16_iq_converter* c, int16_t* values, int32_t count) {
    if (count % 4 != 0) {
        scalar_int16_process(c, values, count);
        return;
    }
    NoSideWork none;
    int16_process_with(c, values, count, none);
}
KELVRA_INT16_SCHEDULE_END
