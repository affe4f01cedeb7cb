/* The vector forms of the conversion stages, written once over the primitives of a struct Ops
 * (vector_ops_sse2.h, vector_ops_avx2.h). Each including file wraps this in an anonymous
 * namespace, so every level gets its own copies, compiled for its own instruction set.
 *
 * Exactness: integer sums are exact in any order; every float lane performs the same operations
 * in the same order as the plain form. The recursions (DC blocker, notch) run as independent
 * chunks started from a predicted state; a chunk whose predicted start state differs from the
 * true one is computed again, so outputs and state are always those of the plain form. */

// The including file includes <string.h>, scalar_kernels.h and the intrinsics headers first.

constexpr int i_history = 56;  // I values kept before a block: 23 for the FIR, 50 for the queue
constexpr int q_history = 16;  // Q values kept before a block: 12 for the delay
constexpr int block = 512;     // complex samples per block
// Side steps per vector iteration of the process: a block's 2 * block values over its
// 3 * block / (2 * lanes) iterations, the FIR's a little more (the split is lighter).
constexpr int32_t side_fir_steps = 2 * block / (3 * block / (2 * Ops::lanes)) + 1;
constexpr int32_t side_split_steps = side_fir_steps - 2;

struct alignas(32) Int16Blocks {
    int32_t taps[12 * 8];  // tap pairs, one vector each
    int16_t i[i_history + block];
    int16_t q[q_history + block];
    int32_t even[block / 2];  // even FIR outputs of a block
};

// The queue after the latest I values, as the plain form leaves it: the last 50 writes determine
// every entry, so only those are replayed (all of them when fewer were made in this call).
template <typename T, typename S>
void replay_queue(T* queue, int32_t taps, int32_t& fir_index, const S* latest, int32_t count,
                  int32_t total) {
    if (total > count)
        fir_index = static_cast<int32_t>(((fir_index - (total - count)) % 25 + 25) % 25);
    for (int32_t n = 0; n < count; ++n) {
        queue[fir_index] = latest[n];
        if (--fir_index < 0) {
            memcpy(queue + taps + 1, queue, sizeof(T) * (taps - 1));
            fir_index = taps;
        }
    }
}

// The queue, the delay line and their indices as the plain form leaves them after `pairs` pairs;
// i_end and q_end point just past the call's latest I and Q values.
template <typename Converter, typename S>
void store_fir_and_delay_state(Converter* c, const S* i_end, const S* q_end, int32_t pairs) {
    const int32_t replayed = pairs < 50 ? pairs : 50;
    replay_queue(c->queue, c->taps_count, c->fir_index, i_end - replayed, replayed, pairs);
    c->delay_index = static_cast<int32_t>((c->delay_index + pairs) % 12);
    for (int j = 0; j < 12; ++j)
        c->delay_line[(c->delay_index + j) % 12] = q_end[j - 12];
}

// No work beside the process.
struct NoSideWork {
    void begin_block(int32_t) {}
    void steps(int32_t) {}
    void end_block() {}
};

/* int16 process: mixing, FIR on I and delay on Q in blocks, I and Q first split into their own
 * arrays so that the FIR reads contiguous windows. `side` gets a share of steps in every vector
 * iteration: work that is latency bound (the DC blocker's serial chain) runs in the process's
 * idle issue slots. Before block b it learns where the values after block b + 1 begin; count
 * is a multiple of 4 and the taps are 24. */
template <typename Side>
__attribute__((always_inline)) inline void int16_process_with(int16_iq_converter* c,
                                                              int16_t* values, int32_t count,
                                                              Side& side) {
    using vi = Ops::vi;
    constexpr int L = Ops::lanes;
    const int32_t pairs = count / 2;
    Int16Blocks b;
    for (int j = 0; j < 23; ++j)
        b.i[i_history - 1 - j] = static_cast<int16_t>(c->queue[c->fir_index + 1 + j]);
    for (int j = 0; j < 12; ++j)
        b.q[q_history - 12 + j] = c->delay_line[(c->delay_index + j) % 12];
    // Tap pairs (k = 2m + 1 in the low half, 2m in the high half) for madd over (I[t-2m-1],
    // I[t-2m]).
    for (int m = 0; m < 12; ++m) {
        Ops::storeu(
            b.taps + m * L,
            Ops::set1_32(static_cast<int32_t>((c->kernel[2 * m + 1] & 0xFFFF) |
                                              (static_cast<uint32_t>(c->kernel[2 * m]) << 16))));
    }
    // Negation masks: I and Q of even complex samples (first and second value of a group of four).
    vi neg_i_even, neg_q_even;
    {
        alignas(32) int32_t mi[L], mq[L];
        for (int j = 0; j < L; ++j) {
            mi[j] = (j % 2 == 0) ? 0x0000FFFF : 0;
            mq[j] = (j % 2 == 0) ? -1 : 0;
        }
        neg_i_even = Ops::loadu(mi);
        neg_q_even = Ops::loadu(mq);
    }
    const vi one16 = Ops::and_(neg_i_even, Ops::set1_16(1));
    const vi low16 = Ops::set1_32(0xFFFF);
    for (int32_t b0 = 0; b0 < pairs; b0 += block) {
        const int32_t nb = pairs - b0 < block ? pairs - b0 : block;
        int16_t* v = values + 2 * b0;
        side.begin_block(2 * (b0 + 2 * block) < count ? 2 * (b0 + 2 * block) : count);
        int32_t n = 0;
        // Mixing and split: lanes hold (I raw, Q raw) pairs of one complex sample each.
        for (; n + 2 * L <= nb; n += 2 * L) {
            side.steps(side_split_steps);
            vi x0 = Ops::loadu(v + 2 * n);
            vi x1 = Ops::loadu(v + 2 * n + 2 * L);
            // 16-bit negation of the I values of even samples: ~x + 1.
            x0 = Ops::add16(Ops::xor_(x0, neg_i_even), one16);
            x1 = Ops::add16(Ops::xor_(x1, neg_i_even), one16);
            vi i0 = Ops::srai32<16>(Ops::slli32<16>(x0));
            vi i1 = Ops::srai32<16>(Ops::slli32<16>(x1));
            vi q0 = Ops::srai32<16>(x0);
            vi q1 = Ops::srai32<16>(x1);
            // 32-bit negation of the Q values of even samples, then the halving shift.
            q0 = Ops::srai32<1>(Ops::sub32(Ops::xor_(q0, neg_q_even), neg_q_even));
            q1 = Ops::srai32<1>(Ops::sub32(Ops::xor_(q1, neg_q_even), neg_q_even));
            Ops::storeu(b.i + i_history + n, Ops::pack32to16(i0, i1));
            Ops::storeu(b.q + q_history + n, Ops::pack32to16(q0, q1));
        }
        for (; n < nb; ++n) {
            int16_t iv = v[2 * n];
            int16_t qv = v[2 * n + 1];
            if (n % 2 == 0) {
                b.i[i_history + n] = static_cast<int16_t>(-iv);
                b.q[q_history + n] = static_cast<int16_t>((-static_cast<int32_t>(qv)) >> 1);
            } else {
                b.i[i_history + n] = iv;
                b.q[q_history + n] = static_cast<int16_t>(qv >> 1);
            }
        }
        // FIR: even outputs t + 2j first, then odd outputs t + 2j + 1 merged with them; one
        // accumulator per pass leaves the 12 tap pairs room in the registers.
        vi taps[12];
        for (int m = 0; m < 12; ++m)
            taps[m] = Ops::loadu(b.taps + m * L);
        const int32_t vector_end = nb & ~(2 * L - 1);
        for (n = 0; n < vector_end; n += 2 * L) {
            const int16_t* t = b.i + i_history + n;
            __asm__("" : "+r"(t));
            side.steps(side_fir_steps);
            vi even = Ops::madd16(Ops::loadu(t - 1), taps[0]);
#pragma GCC unroll 11
            for (int m = 1; m < 12; ++m)
                even = Ops::add32(even, Ops::madd16(Ops::loadu(t - 2 * m - 1), taps[m]));
            Ops::storeu(b.even + n / 2, Ops::srai32<15>(even));
        }
        for (n = 0; n < vector_end; n += 2 * L) {
            const int16_t* t = b.i + i_history + n;
            __asm__("" : "+r"(t));
            side.steps(side_fir_steps);
            vi odd = Ops::madd16(Ops::loadu(t), taps[0]);
#pragma GCC unroll 11
            for (int m = 1; m < 12; ++m)
                odd = Ops::add32(odd, Ops::madd16(Ops::loadu(t - 2 * m), taps[m]));
            odd = Ops::srai32<15>(odd);
            vi out = Ops::or_(Ops::and_(Ops::loadu(b.even + n / 2), low16), Ops::slli32<16>(odd));
            vi q = Ops::loadu(b.q + q_history - 12 + n);
            vi lo, hi;
            Ops::interleave16(out, q, lo, hi);
            Ops::storeu(v + 2 * n, lo);
            Ops::storeu(v + 2 * n + 2 * L, hi);
        }
        for (; n < nb; ++n) {
            const int16_t* t = b.i + i_history + n;
            int32_t a = 0;
            for (int k = 0; k < 24; ++k)
                a += c->kernel[k] * t[-k];
            v[2 * n] = static_cast<int16_t>(a >> 15);
            v[2 * n + 1] = b.q[q_history - 12 + n];
        }
        memmove(b.i, b.i + nb, sizeof(int16_t) * i_history);
        memmove(b.q, b.q + nb, sizeof(int16_t) * q_history);
        side.end_block();
    }
    store_fir_and_delay_state(c, b.i + i_history, b.q + q_history, pairs);
}

void vector_int16_process(int16_iq_converter* c, int16_t* values, int32_t count) {
    if (count % 4 != 0 || c->taps_count != 24) {
        scalar_int16_process(c, values, count);
        return;
    }
    NoSideWork none;
    int16_process_with(c, values, count, none);
}

/* ---- DC blocker ------------------------------------------------------------------------------
 * Per lane the state is one 32-bit word: the previous output y in the low half and the
 * remainder r in the high half, so that A = 32100 * y + r is a single madd.
 *
 * Prediction: the accumulator A = r + 32100 * y obeys A[n+1] = A[n] - 668 q + 32100 dx (no
 * wrap), so A mod 668 advances by 36 dx and is known at every position from the true start
 * state and the input. A lane started a warm-up ahead of its chunk with y = 0 and r = that
 * residue differs from the true trajectory by a multiple of 668 in A, which shrinks to zero
 * within a few hundred samples: the lane then is the true trajectory. Wraps of y change the
 * residue, so loud input makes predictions fail; such chunks are computed again. */

constexpr int32_t dc_warmup = 1024;

struct DcState {
    int16_t prev_in;
    int16_t prev_out;
    int32_t acc;
};

inline int16_t dc_step(DcState& s, int16_t x) {
    int32_t a = s.acc + 32100 * s.prev_out;
    int16_t d = static_cast<int16_t>(a >> 15);
    int16_t y = static_cast<int16_t>(x - s.prev_in + d);
    s.acc = a - d * 32768;
    s.prev_in = x;
    s.prev_out = y;
    return y;
}

// Inputs of the DC blocker: unpacked values in place, or raw words unpacked on the way.
inline int16_t dc_input(const int16_t* p, int32_t i) {
    return p[i];
}
inline int16_t dc_input(const uint16_t* p, int32_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>((p[i] - 2048u) << 4));
}
inline Ops::vi dc_load_row(const int16_t* a, const int16_t* b) {
    return Ops::load_row(a, b);
}
inline Ops::vi dc_load_row(const uint16_t* a, const uint16_t* b) {
    Ops::vi w =
        Ops::load_row(reinterpret_cast<const int16_t*>(a), reinterpret_cast<const int16_t*>(b));
    return Ops::slli16<4>(Ops::sub16(w, Ops::set1_16(2048)));
}
// The input under a mispredicted output: recovered from it in place, read from the raw words.
inline int16_t dc_recovered(const int16_t*, int32_t, int16_t y_guess, int16_t d, int16_t prev_in) {
    return static_cast<int16_t>(y_guess - d + prev_in);
}
inline int16_t dc_recovered(const uint16_t* in, int32_t n, int16_t, int16_t, int16_t) {
    return dc_input(in, n);
}

/* The serial recursion in one 64-bit word Q = y << 48 | r << 33 (low 33 bits zero). Then
 * Q - 668 y << 33 is A << 33 for the next accumulator A = 32100 y + r, whose top 16 bits are
 * d = A >> 15 and bits 33..47 its remainder; adding dx << 48 makes the top bits y' = dx + d,
 * wrapped to 16 bits by the word's own overflow. One step is a shift, a multiply and a
 * subtraction on the dependency chain; dx is added beside it. */
struct DcChain {
    static constexpr uint64_t k = static_cast<uint64_t>(668) << 33;
    uint64_t q;
    int16_t prev_in;

    static uint64_t pack(int16_t out, int32_t acc) {
        return (static_cast<uint64_t>(static_cast<uint16_t>(out)) << 48) |
               (static_cast<uint64_t>(static_cast<uint32_t>(acc)) << 33);
    }
    explicit DcChain(const DcState& s) : q(pack(s.prev_out, s.acc)), prev_in(s.prev_in) {}
    int16_t step(int16_t x) {
        const uint64_t dx = static_cast<uint64_t>(static_cast<uint16_t>(x - prev_in)) << 48;
        prev_in = x;
        const uint64_t y = static_cast<uint64_t>(static_cast<int64_t>(q) >> 48);
        q = (q + dx) - y * k;
        return static_cast<int16_t>(q >> 48);
    }
    DcState result() const {
        return DcState{prev_in, static_cast<int16_t>(q >> 48),
                       static_cast<int32_t>((q >> 33) & 0x7FFF)};
    }
};

/* A chunk holds the outputs of a mispredicted lane, which started from `guess` (prev_out, acc)
 * with the true prev_in. Recovers each input from the lane's output (x = y - d + prev_in, exact
 * in 16 bits) or reads it from the raw words, and writes the true output. Returns true as soon
 * as both trajectories reach the same state: the lane's remaining outputs are then the true
 * ones. */
template <typename In>
bool dc_recompute(DcState& truth, int16_t guess_out, int32_t guess_acc, const In* in, int16_t* v,
                  int32_t count) {
    DcChain chain(truth);
    for (int32_t n = 0; n < count; ++n) {
        int16_t y_guess = v[n];
        int32_t a = guess_acc + 32100 * guess_out;
        int16_t d = static_cast<int16_t>(a >> 15);
        guess_acc = a - d * 32768;
        guess_out = y_guess;
        int16_t x = dc_recovered(in, n, y_guess, d, chain.prev_in);
        v[n] = chain.step(x);
        if (chain.q == DcChain::pack(guess_out, guess_acc)) {
            truth = chain.result();
            return true;
        }
    }
    truth = chain.result();
    return false;
}

/* The same for raw words, which need no recovery: the lane's remainder after step n is
 * acc + 32100 (y[-1] + ... + y[n-1]) modulo 2^15 (each step keeps a sum's low 15 bits), so a
 * running sum of its outputs gives its state, compared every 16 steps. Once both agree they
 * agree from then on, and the outputs written since were the lane's already. */
inline bool dc_recompute(DcState& truth, int16_t guess_out, int32_t guess_acc, const uint16_t* in,
                         int16_t* v, int32_t count) {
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
        const int32_t acc =
            static_cast<int32_t>((static_cast<uint32_t>(guess_acc) + 32100u * before) & 0x7FFFu);
        if (chain.q == DcChain::pack(last, acc)) {
            truth = chain.result();
            return true;
        }
    }
    truth = chain.result();
    return false;
}

// Which lane a 32-bit position of state vector `half` (0 or 1) holds: rows are split into two
// vectors by unpacklo / unpackhi, each 128-bit part carrying lanes 8p + 4 half + (0..3).
inline int dc_lane(int half, int k) {
    return (k / 4) * 8 + half * 4 + (k % 4);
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
    return Ops::slli16<4>(Ops::sub16(Ops::loadu(p), Ops::set1_16(2048)));
}

/* The net number of certain wraps of the DC blocker's output over inputs [from, to) (from >= 1):
 * a step of 64868 or more wraps whatever the state, since the feedback term lies within
 * +-32100. Full-scale steps (square waves, clipping) are of this kind; counting them keeps the
 * lanes' residue prediction right across them. */
template <typename In>
int32_t dc_certain_wraps(const In* in, int32_t from, int32_t to) {
    constexpr int W = 2 * Ops::lanes;
    const Ops::vi flip = Ops::set1_16(static_cast<int16_t>(0x8000));
    const Ops::vi limit = Ops::set1_16(static_cast<int16_t>(64867));
    const Ops::vi one = Ops::set1_16(1);
    const Ops::vi zero = Ops::zero();
    int32_t net = 0;
    int32_t i = from;
    while (i + W <= to) {
        // 16-bit counters: flushed before they could overflow.
        Ops::vi up = zero, down = zero;
        for (int32_t k = 0; k < 2048 && i + W <= to; ++k, i += W) {
            Ops::vi x = Ops::xor_(dc_load(in + i), flip);  // offset binary: unsigned order
            Ops::vi prev = Ops::xor_(dc_load(in + i - 1), flip);
            Ops::vi rise = Ops::subs_u16(Ops::subs_u16(x, prev), limit);
            Ops::vi fall = Ops::subs_u16(Ops::subs_u16(prev, x), limit);
            up = Ops::add16(up, Ops::andnot_(Ops::cmpeq16(rise, zero), one));
            down = Ops::add16(down, Ops::andnot_(Ops::cmpeq16(fall, zero), one));
        }
        alignas(32) int16_t u[W], d[W];
        Ops::storeu(u, up);
        Ops::storeu(d, down);
        for (int j = 0; j < W; ++j)
            net += static_cast<uint16_t>(u[j]) - static_cast<uint16_t>(d[j]);
    }
    for (; i < to; ++i) {
        int32_t dx = dc_input(in, i) - dc_input(in, i - 1);
        net += (dx >= 64868) - (dx <= -64868);
    }
    return net;
}

/* What the lanes leave for the walk over their chunks: chunk g >= 1 covers values
 * [warm-up + g chunk, warm-up + (g + 1) chunk), chunk 0 the values before; lane g's guessed
 * start state, its end state and the chunk's last input. */
struct DcPlan {
    int32_t chunk;
    int16_t guess_out[Ops::group];
    int32_t guess_acc[Ops::group];
    int16_t end_out[Ops::group];
    int32_t end_acc[Ops::group];
    int16_t last_in[Ops::group];
};

/* The speculative lanes over count values from `truth`: lane 0 from the truth, the others from
 * predicted states, every lane's outputs written. Returns false when count is too short for the
 * lanes (then nothing was done). */
template <typename In>
bool dc_lanes(const DcState& truth, const In* in, int16_t* values, int32_t count, DcPlan& plan) {
    using vi = Ops::vi;
    constexpr int G = Ops::group;
    constexpr int L = Ops::lanes;
    const int32_t chunk = ((count - dc_warmup) / G) & ~7;
    if (chunk < 2 * dc_warmup) return false;

    // Lane g reads positions g * chunk + t for t in [0, warm-up + chunk); lane 0 starts from the
    // true state at position 0, the others a warm-up ahead of their chunk.
    alignas(32) int32_t start[2][L];
    alignas(32) int16_t prev[G];
    int16_t* base[G];
    const In* base_in[G];
    for (int g = 0; g < G; ++g) {
        base[g] = values + static_cast<int64_t>(g) * chunk;
        base_in[g] = in + static_cast<int64_t>(g) * chunk;
        prev[g] = g == 0 ? truth.prev_in : dc_input(base_in[g], -1);
    }
    // Certain wraps before each lane's start (the first input's step is against prev_in).
    int32_t wraps_before[G];
    wraps_before[0] = 0;
    {
        const int32_t dx0 = dc_input(in, 0) - truth.prev_in;
        int32_t net = (dx0 >= 64868) - (dx0 <= -64868);
        for (int g = 1; g < G; ++g) {
            net += dc_certain_wraps(in, g == 1 ? 1 : (g - 1) * chunk, g * chunk);
            wraps_before[g] = net;
        }
    }
    for (int h = 0; h < 2; ++h) {
        for (int k = 0; k < L; ++k) {
            int g = dc_lane(h, k);
            const uint16_t out_bits = static_cast<uint16_t>(truth.prev_out);
            if (g == 0) {
                start[h][k] = static_cast<int32_t>(out_bits) | (truth.acc << 16);
            } else {
                // The accumulator nearest the start's with the predicted residue, and the start's
                // output: a steady input (constant, so the state does not move) is then right at
                // once, where another remainder of the same residue would never be forgotten.
                int64_t delta = (36 * (static_cast<int64_t>(prev[g]) - truth.prev_in) -
                                 588 * static_cast<int64_t>(wraps_before[g])) %
                                668;
                if (delta < 0) delta += 668;
                if (delta > 334) delta -= 668;
                int64_t r = truth.acc + delta;
                if (r < 0) r += 668;
                if (r > 32767) r -= 668;
                start[h][k] = static_cast<int32_t>(out_bits) | static_cast<int32_t>(r << 16);
            }
        }
    }
    vi state0 = Ops::loadu(start[0]);
    vi state1 = Ops::loadu(start[1]);
    const vi coefficients = Ops::set1_32(32100 | (1 << 16));
    vi last_x;
    {
        int16_t row[G];
        for (int g = 0; g < G; ++g)
            row[g] = prev[g];
        // prev as a step vector: lanes 0..7 in the low part, 8..15 in the high part.
        last_x = Ops::load_row(row, row + 8);
    }
    vi guess0 = state0, guess1 = state1;
    alignas(32) int16_t chunk_prev_in[G];
    const int32_t steps = dc_warmup + chunk;
    for (int32_t t = 0; t < steps; t += 8) {
        vi r[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            r[j] = dc_load_row(base_in[j] + t, base_in[j + (G > 8 ? 8 : 0)] + t);
        // Transpose: rows (lanes) to columns (steps).
        vi b0 = Ops::unpacklo16(r[0], r[1]), b1 = Ops::unpackhi16(r[0], r[1]);
        vi b2 = Ops::unpacklo16(r[2], r[3]), b3 = Ops::unpackhi16(r[2], r[3]);
        vi b4 = Ops::unpacklo16(r[4], r[5]), b5 = Ops::unpackhi16(r[4], r[5]);
        vi b6 = Ops::unpacklo16(r[6], r[7]), b7 = Ops::unpackhi16(r[6], r[7]);
        vi c0 = Ops::unpacklo32(b0, b2), c1 = Ops::unpackhi32(b0, b2);
        vi c2 = Ops::unpacklo32(b1, b3), c3 = Ops::unpackhi32(b1, b3);
        vi c4 = Ops::unpacklo32(b4, b6), c5 = Ops::unpackhi32(b4, b6);
        vi c6 = Ops::unpacklo32(b5, b7), c7 = Ops::unpackhi32(b5, b7);
        vi x[8];
        x[0] = Ops::unpacklo64(c0, c4);
        x[1] = Ops::unpackhi64(c0, c4);
        x[2] = Ops::unpacklo64(c1, c5);
        x[3] = Ops::unpackhi64(c1, c5);
        x[4] = Ops::unpacklo64(c2, c6);
        x[5] = Ops::unpackhi64(c2, c6);
        x[6] = Ops::unpacklo64(c3, c7);
        x[7] = Ops::unpackhi64(c3, c7);
        vi y[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            if (t + j == dc_warmup) {
                guess0 = state0;
                guess1 = state1;
                Ops::storeu(chunk_prev_in, last_x);
            }
            // Only the low 16 bits of x - prev + d matter, so the difference is taken in 16 bits.
            vi dx = Ops::sub16(x[j], last_x);
            last_x = x[j];
            vi dx0 = Ops::unpacklo16(dx, dx);
            vi dx1 = Ops::unpackhi16(dx, dx);
            vi a0v = Ops::madd16(state0, coefficients);
            vi a1v = Ops::madd16(state1, coefficients);
            vi s0 = Ops::add32(dx0, Ops::srai32<15>(a0v));
            vi s1 = Ops::add32(dx1, Ops::srai32<15>(a1v));
            state0 = Ops::merge16(s0, Ops::srli32<1>(Ops::slli32<17>(a0v)));
            state1 = Ops::merge16(s1, Ops::srli32<1>(Ops::slli32<17>(a1v)));
            y[j] = Ops::pack_low16(state0, state1);
        }
        // Transpose back and store: every lane once past its warm-up, lane 0 always.
        b0 = Ops::unpacklo16(y[0], y[1]), b1 = Ops::unpackhi16(y[0], y[1]);
        b2 = Ops::unpacklo16(y[2], y[3]), b3 = Ops::unpackhi16(y[2], y[3]);
        b4 = Ops::unpacklo16(y[4], y[5]), b5 = Ops::unpackhi16(y[4], y[5]);
        b6 = Ops::unpacklo16(y[6], y[7]), b7 = Ops::unpackhi16(y[6], y[7]);
        c0 = Ops::unpacklo32(b0, b2), c1 = Ops::unpackhi32(b0, b2);
        c2 = Ops::unpacklo32(b1, b3), c3 = Ops::unpackhi32(b1, b3);
        c4 = Ops::unpacklo32(b4, b6), c5 = Ops::unpackhi32(b4, b6);
        c6 = Ops::unpacklo32(b5, b7), c7 = Ops::unpackhi32(b5, b7);
        r[0] = Ops::unpacklo64(c0, c4);
        r[1] = Ops::unpackhi64(c0, c4);
        r[2] = Ops::unpacklo64(c1, c5);
        r[3] = Ops::unpackhi64(c1, c5);
        r[4] = Ops::unpacklo64(c2, c6);
        r[5] = Ops::unpackhi64(c2, c6);
        r[6] = Ops::unpacklo64(c3, c7);
        r[7] = Ops::unpackhi64(c3, c7);
        if (t >= dc_warmup) {
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j)
                Ops::store_row(base[j] + t, base[j + (G > 8 ? 8 : 0)] + t, r[j]);
        } else {
            alignas(32) int16_t rows[G > 8 ? 16 : 8][8];
            Ops::store_row(rows[0], rows[G > 8 ? 8 : 0], r[0]);
            memcpy(base[0] + t, rows[0], sizeof rows[0]);
        }
    }
    alignas(32) int32_t guessed[2][L], ended[2][L];
    alignas(32) int16_t chunk_last_in[G];
    Ops::storeu(guessed[0], guess0);
    Ops::storeu(guessed[1], guess1);
    Ops::storeu(ended[0], state0);
    Ops::storeu(ended[1], state1);
    Ops::storeu(chunk_last_in, last_x);
    // Lane g's chunk ends where lane g + 1's begins: its last input is the next lane's prev_in.
    for (int g = 0; g + 1 < G; ++g)
        chunk_last_in[g] = chunk_prev_in[g + 1];
    plan.chunk = chunk;
    for (int g = 0; g < G; ++g) {
        const int h = (g % 8) / 4;
        const int k = (g / 8) * 4 + g % 4;
        plan.guess_out[g] = static_cast<int16_t>(guessed[h][k] & 0xFFFF);
        plan.guess_acc[g] = guessed[h][k] >> 16;
        plan.end_out[g] = static_cast<int16_t>(ended[h][k] & 0xFFFF);
        plan.end_acc[g] = ended[h][k] >> 16;
        plan.last_in[g] = chunk_last_in[g];
    }
    return true;
}

/* One speculative pass over count values from `truth`, which it leaves at the end state.
 * Returns the number of chunks whose prediction failed, or -1 when count is too short for the
 * lanes (then nothing was done). */
template <typename In>
int dc_speculate(DcState& truth, const In* in, int16_t* values, int32_t count) {
    DcPlan plan;
    if (!dc_lanes(truth, in, values, count, plan)) return -1;
    const int32_t chunk = plan.chunk;
    // Walk the chunks in order. Lane 0 ran from the true state; a later lane whose guessed start
    // equals the true state has the true outputs and end state, any other is computed again.
    int failures = 0;
    for (int g = 0; g < Ops::group; ++g) {
        bool right = g == 0;
        if (!right) {
            right = plan.guess_out[g] == truth.prev_out && plan.guess_acc[g] == truth.acc;
            if (!right) {
                ++failures;
                const int32_t from = dc_warmup + g * chunk;
                right = dc_recompute(truth, plan.guess_out[g], plan.guess_acc[g], in + from,
                                     values + from, chunk);
            }
        }
        if (right) {
            truth.prev_out = plan.end_out[g];
            truth.acc = plan.end_acc[g];
        }
        truth.prev_in = plan.last_in[g];
    }
    const int32_t done = dc_warmup + Ops::group * chunk;
    dc_run(truth, in + done, values + done, count - done);
    return failures;
}

/* Two speculative passes over the halves; when most predictions of the first failed (loud input
 * whose outputs wrap), the second half runs plain rather than paying for both. */
template <typename In>
void dc_block(int16_iq_converter* c, const In* in, int16_t* values, int32_t count) {
    DcState truth{c->dc_prev_in, c->dc_prev_out, c->dc_acc};
    const int32_t first = (count / 2) & ~7;
    int failures = dc_speculate(truth, in, values, first);
    if (failures < 0) {
        dc_run(truth, in, values, count);
    } else if (failures > Ops::group / 2 ||
               dc_speculate(truth, in + first, values + first, count - first) < 0) {
        dc_run(truth, in + first, values + first, count - first);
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
    int failures = 0;
    DcChain chain{DcState{0, 0, 0}};
    uint32_t sum = 0;

    int32_t chunk_end(int g) const { return dc_warmup + (g + 1) * plan->chunk; }
    void adopt_lane(int g) {
        truth = DcState{plan->last_in[g], plan->end_out[g], plan->end_acc[g]};
        mode = 0;
        pos = stretch_end = chunk_end(g);
    }
    // At the end of a stretch: the next chunk to compute, or the tail.
    void next_stretch() {
        if (mode != 0) truth = chain.result();
        mode = 0;
        while (next < Ops::group) {
            const int g = next++;
            if (g == 0 ||
                (plan->guess_out[g] == truth.prev_out && plan->guess_acc[g] == truth.acc)) {
                adopt_lane(g);
                if (pos >= target) return;
                continue;
            }
            ++failures;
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
        for (; pos < stop; ++pos) {
            last = out[pos];
            sum += static_cast<uint32_t>(static_cast<int32_t>(last));
            out[pos] = chain.step(dc_input(in, pos));
        }
        const uint32_t before = sum - static_cast<uint32_t>(static_cast<int32_t>(last));
        const uint32_t acc =
            (static_cast<uint32_t>(plan->guess_acc[current]) + 32100u * before) & 0x7FFFu;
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
 * of 4, the taps are 24. */
template <typename In>
void dc_then_process(int16_iq_converter* c, DcState& truth, const In* in, int16_t* values,
                     int32_t count) {
    const int32_t head = count < 2 * block ? count : 2 * block;
    dc_run(truth, in, values, head);
    DcSideWork<In> side{DcChain(truth), in, values, head, head};
    int16_process_with(c, values, count, side);
    truth = side.chain.result();
}

/* ---- Unpacking ------------------------------------------------------------------------------ */

void vector_unpack_int16(const uint16_t* src, int16_t* dst, int32_t count) {
    constexpr int W = 2 * Ops::lanes;  // words per vector
    const Ops::vi offset = Ops::set1_16(2048);
    int32_t n = 0;
    for (; n + 2 * W <= count; n += 2 * W) {
        Ops::vi a = Ops::loadu(src + n);
        Ops::vi b = Ops::loadu(src + n + W);
        // (w - 2048) * 16 in 16 bits: the top bits shift out.
        Ops::storeu(dst + n, Ops::slli16<4>(Ops::sub16(a, offset)));
        Ops::storeu(dst + n + W, Ops::slli16<4>(Ops::sub16(b, offset)));
    }
    scalar_unpack_int16(src + n, dst + n, count - n);
}

void vector_unpack_float(const uint16_t* src, float* dst, int32_t count) {
    constexpr int W = 2 * Ops::lanes;
    const Ops::vi mask = Ops::set1_32(0x0FFF);
    const Ops::vi offset = Ops::set1_32(2048);
    const Ops::vf scale = Ops::set1_f(0.00048828125f);
    int32_t n = 0;
    for (; n + W <= count; n += W) {
        Ops::vi lo, hi;
        Ops::widen_u16(src + n, lo, hi);
        lo = Ops::sub32(Ops::and_(lo, mask), offset);
        hi = Ops::sub32(Ops::and_(hi, mask), offset);
        // Exact: a 12-bit integer and a power of two.
        Ops::storeu_f(dst + n, Ops::mul_f(Ops::cvt_f(lo), scale));
        Ops::storeu_f(dst + n + Ops::lanes, Ops::mul_f(Ops::cvt_f(hi), scale));
    }
    scalar_unpack_float(src + n, dst + n, count - n);
}

void vector_unpack_int16_alt_iq(const uint16_t* src, int16_t* dst, int32_t count) {
    constexpr int W = 2 * Ops::lanes;
    const Ops::vi offset = Ops::set1_16(2048);
    // Odd words are negated in 16 bits: ~v + 1.
    const Ops::vi odd_ones = Ops::set1_32(static_cast<int32_t>(0xFFFF0000u));
    const Ops::vi odd_one = Ops::set1_32(0x00010000);
    const Ops::vi zero = Ops::zero();
    int32_t n = 0;
    for (; n + W <= count; n += W) {
        Ops::vi v = Ops::slli16<4>(Ops::sub16(Ops::loadu(src + n), offset));
        v = Ops::add16(Ops::xor_(v, odd_ones), odd_one);
        Ops::vi lo, hi;
        Ops::interleave16(v, zero, lo, hi);
        Ops::storeu(dst + 2 * n, lo);
        Ops::storeu(dst + 2 * n + W, hi);
    }
    // The tail starts at an even word (n is a multiple of W), so its signs line up.
    scalar_unpack_int16_alt_iq(src + n, dst + 2 * n, count - n);
}

/* ---- Float converter -------------------------------------------------------------------------
 * The notch runs per superblock in 2 * lanes chunks into a scratch array, each chunk started a
 * warm-up ahead from the superblock's start state: the recursion contracts by the feedback 0.7265
 * every two samples, so the lane soon holds exactly the true outputs. A chunk whose start state
 * does not match is computed again from the inputs, which stay untouched until the superblock is
 * finished. Mixing, FIR and delay then read the scratch and write the values. */

constexpr int32_t notch_warmup = 192;
// Raw input has no scratch to bound the chunks: a longer warm-up, over which a decay after a
// step reaches the smallest subnormal (about 650 samples from full scale).
constexpr int32_t raw_notch_warmup = 1024;
constexpr int32_t notch_chunk = 1024;
constexpr int notch_lanes = 2 * Ops::lanes;
constexpr int32_t superblock = notch_warmup + notch_lanes * notch_chunk;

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
    return static_cast<float>(static_cast<int32_t>(p[i] & 0x0FFFu) - 2048) * 0.00048828125f;
}
inline Ops::vf notch_load(const float* p) {
    return Ops::loadu_f(p);
}
inline Ops::vf notch_load(const uint16_t* p) {
    return Ops::load_words_f(p);
}

// The plain recursion over n values, the state held in registers. Samples go in pairs, one of
// each chain (even and odd samples), so that the state needs no shuffling.
template <typename In>
void notch_run(NotchState& s, const In* x, float* out, int32_t n) {
    float in_a = s.in[1], in_b = s.in[2];  // scaled inputs of samples i-2 and i-1
    float out_a = s.out[1], out_b = s.out[2];
    float in_old = s.in[0], out_old = s.out[0];
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        in_old = in_b;  // sample i-1 becomes sample n-3 after the pair
        out_old = out_b;
        const float g0 = notch_gain * notch_input(x, i);
        const float y0 = (g0 - in_a) + notch_feedback * out_a;
        const float g1 = notch_gain * notch_input(x, i + 1);
        const float y1 = (g1 - in_b) + notch_feedback * out_b;
        out[i] = y0;
        out[i + 1] = y1;
        in_a = g0;
        in_b = g1;
        out_a = y0;
        out_b = y1;
    }
    NotchState t{{in_old, in_a, in_b}, {out_old, out_a, out_b}};
    for (; i < n; ++i) {
        t.in[0] = t.in[1];
        t.in[1] = t.in[2];
        t.in[2] = notch_gain * notch_input(x, i);
        t.out[0] = t.out[1];
        t.out[1] = t.out[2];
        t.out[2] = (t.in[2] - t.in[0]) + notch_feedback * t.out[0];
        out[i] = t.out[2];
    }
    s = t;
}

inline uint32_t float_bits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

inline bool notch_same_input(const float* p, int32_t i, int32_t j) {
    return float_bits(p[i]) == float_bits(p[j]);
}
inline bool notch_same_input(const uint16_t* p, int32_t i, int32_t j) {
    return ((p[i] ^ p[j]) & 0x0FFF) == 0;
}

/* A lane's guess for the output of sample i. The recursion (a chain over every other sample)
 * forgets any start on realistic input, but not where the input stands still: there a decaying
 * output ends at the smallest subnormal, 2^-149 times the sign of the step it decays from, and
 * stays (0.7265 * 2^-149 rounds back up). A start that small is also absorbed by the next step.
 * So the guess is that value for the chain's latest change of input within 4096 samples, else
 * `fallback`, the superblock's start state, right for an input that did not change at all. */
// A stretch of 2 * lanes raw words without any change against the words two before.
inline bool notch_still(const uint16_t* x, int32_t from) {
    const Ops::vi mask = Ops::set1_16(0x0FFF);
    Ops::vi d = Ops::and_(Ops::xor_(Ops::loadu(x + from), Ops::loadu(x + from - 2)), mask);
    return Ops::movemask8(Ops::cmpeq16(d, Ops::zero())) == Ops::all_bytes;
}
inline bool notch_still(const float* x, int32_t from) {
    Ops::vi d = Ops::cmpeq32(Ops::loadu(x + from), Ops::loadu(x + from - 2));
    return Ops::movemask8(d) == Ops::all_bytes;
}

template <typename In>
float notch_floor_guess(const In* x, int32_t i, float fallback) {
    const int32_t stop = i - 4096 > 1 ? i - 4096 : 1;
    int32_t p = i;
    // Skipped a vector at a time while the input stands still (an even count keeps the chain).
    constexpr int32_t W = sizeof(In) == sizeof(uint16_t) ? 2 * Ops::lanes : Ops::lanes;
    while (p - W + 1 - 2 >= stop && notch_still(x, p - W + 1))
        p -= W;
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

inline bool same_float(float a, float b) {
    return float_bits(a) == float_bits(b);
}

// Notch over n values from `truth` into out; returns the state after them.
// Returns the number of chunks whose prediction failed, or -1 when n was too short for lanes.
template <typename In>
__attribute__((noinline)) int notch_superblock(NotchState& truth, const In* x, float* out,
                                               int32_t n, int32_t warmup) {
    using vf = Ops::vf;
    constexpr int L = Ops::lanes;
    constexpr int G = notch_lanes;
    // Chunks as long as the values allow, a multiple of the vector length; the rest runs plain.
    const int32_t chunk = ((n - warmup) / G) & ~(L - 1);
    if (chunk < 2 * warmup) {
        notch_run(truth, x, out, n);
        return -1;
    }
    const In* in_base[G];
    float* out_base[G];
    alignas(32) float in1[G], in2[G], out1[G], out2[G];
    for (int g = 0; g < G; ++g) {
        in_base[g] = x + g * chunk;
        out_base[g] = out + g * chunk;
        if (g == 0) {
            in1[g] = truth.in[1];
            in2[g] = truth.in[2];
            out1[g] = truth.out[1];
            out2[g] = truth.out[2];
        } else {
            in1[g] = notch_gain * notch_input(in_base[g], -2);
            in2[g] = notch_gain * notch_input(in_base[g], -1);
            // The guess from the input for raw words; the in-place superblocks are short, and
            // their lanes start from the superblock's state (right for a constant input).
            const bool raw = sizeof(In) == sizeof(uint16_t);
            out1[g] = raw ? notch_floor_guess(x, g * chunk - 2, truth.out[1]) : truth.out[1];
            out2[g] = raw ? notch_floor_guess(x, g * chunk - 1, truth.out[2]) : truth.out[2];
        }
    }
    vf gin1[2], gin2[2], y1[2], y2[2];
    for (int v = 0; v < 2; ++v) {
        gin1[v] = Ops::loadu_f(in1 + v * L);
        gin2[v] = Ops::loadu_f(in2 + v * L);
        y1[v] = Ops::loadu_f(out1 + v * L);
        y2[v] = Ops::loadu_f(out2 + v * L);
    }
    const vf gain = Ops::set1_f(notch_gain);
    const vf feedback = Ops::set1_f(notch_feedback);
    alignas(32) float guess1[G], guess2[G];
    const int32_t steps = warmup + chunk;
    for (int32_t t = 0; t < steps; t += L) {
        if (t == warmup) {
            for (int v = 0; v < 2; ++v) {
                Ops::storeu_f(guess1 + v * L, y1[v]);
                Ops::storeu_f(guess2 + v * L, y2[v]);
            }
        }
#pragma GCC unroll 8
        for (int v = 0; v < 2; ++v) {
            vf r[L];
#pragma GCC unroll 8
            for (int j = 0; j < L; ++j)
                r[j] = notch_load(in_base[v * L + j] + t);
            Ops::transpose_f(r);
#pragma GCC unroll 8
            for (int j = 0; j < L; ++j) {
                // The plain form's operations, one lane per chunk.
                vf in = Ops::mul_f(gain, r[j]);
                vf y = Ops::add_f(Ops::sub_f(in, gin1[v]), Ops::mul_f(feedback, y1[v]));
                gin1[v] = gin2[v];
                gin2[v] = in;
                y1[v] = y2[v];
                y2[v] = y;
                r[j] = y;
            }
            Ops::transpose_f(r);
#pragma GCC unroll 8
            for (int j = 0; j < L; ++j) {
                int g = v * L + j;
                // Lanes other than the first write only their own chunk, past the warm-up.
                if (t >= warmup || g == 0) Ops::storeu_f(out_base[g] + t, r[j]);
            }
        }
    }
    alignas(32) float end1[G], end2[G];
    for (int v = 0; v < 2; ++v) {
        Ops::storeu_f(end1 + v * L, y1[v]);
        Ops::storeu_f(end2 + v * L, y2[v]);
    }
    int failures = 0;
    for (int g = 0; g < G; ++g) {
        const int32_t first = g == 0 ? 0 : warmup + g * chunk;
        const int32_t last = warmup + (g + 1) * chunk;  // one past
        bool right =
            g == 0 || (same_float(guess1[g], truth.out[1]) && same_float(guess2[g], truth.out[2]));
        failures += right ? 0 : 1;
        if (right) {
            for (int k = 0; k < 3; ++k)
                truth.in[k] = notch_gain * notch_input(x, last - 3 + k);
            truth.out[0] = out[last - 3];
            truth.out[1] = end1[g];
            truth.out[2] = end2[g];
        } else {
            notch_run(truth, x + first, out + first, last - first);
        }
    }
    const int32_t done = warmup + G * chunk;
    notch_run(truth, x + done, out + done, n - done);
    return failures;
}

struct alignas(32) FloatBlocks {
    float taps[12 * 8];  // each tap broadcast over one vector
    float i[i_history + block];
    float q[q_history + block];
};

// Converts count inputs (floats in place, or raw words) into values.
template <typename In>
void float_process(float_iq_converter* c, const In* in, float* values, int32_t count) {
    using vf = Ops::vf;
    constexpr int L = Ops::lanes;
    NotchState notch;
    memcpy(notch.in, c->notch_in, sizeof notch.in);
    memcpy(notch.out, c->notch_out, sizeof notch.out);
    alignas(32) float scratch[sizeof(In) == sizeof(uint16_t) ? 8 : superblock];
    FloatBlocks b;
    for (int j = 0; j < 23; ++j)
        b.i[i_history - 1 - j] = c->queue[c->fir_index + 1 + j];
    for (int j = 0; j < 12; ++j)
        b.q[q_history - 12 + j] = c->delay_line[(c->delay_index + j) % 12];
    for (int m = 0; m < 12; ++m)
        Ops::storeu_f(b.taps + m * L, Ops::set1_f(c->kernel[m]));
    vf i_sign, q_scale;
    {
        alignas(32) int32_t sign[L];
        alignas(32) float scale[L];
        for (int j = 0; j < L; ++j) {
            sign[j] = (j % 2 == 0) ? static_cast<int32_t>(0x80000000u) : 0;
            scale[j] = (j % 2 == 0) ? -0.5f : 0.5f;
        }
        i_sign = Ops::cast_f(Ops::loadu(sign));
        q_scale = Ops::loadu_f(scale);
    }
    const vf zero = Ops::set1_f(0.0f);
    // Floats in place: superblocks of equal size (a multiple of 8) through the scratch, whose
    // length bounds them; the inputs stay intact for chunks computed again. Raw words stay
    // intact anyway: one superblock, the notch writing straight into the values.
    const bool raw = sizeof(In) == sizeof(uint16_t);
    const int32_t superblocks = raw ? 1 : (count + superblock - 1) / superblock;
    const int32_t even_size = ((count + superblocks - 1) / superblocks + 7) & ~7;
    for (int32_t s0 = 0; s0 < count; s0 += even_size) {
        const int32_t sn = count - s0 < even_size ? count - s0 : even_size;
        float* notched = raw ? values + s0 : scratch;
        notch_superblock(notch, in + s0, notched, sn, raw ? raw_notch_warmup : notch_warmup);
        // Superblocks hold whole groups of four (superblock is a multiple of 8).
        const int32_t pairs = sn / 2;
        for (int32_t b0 = 0; b0 < pairs; b0 += block) {
            const int32_t nb = pairs - b0 < block ? pairs - b0 : block;
            const float* src = notched + 2 * b0;
            float* dst = values + s0 + 2 * b0;
            int32_t n = 0;
            for (; n + L <= nb; n += L) {
                vf even, odd;
                Ops::deinterleave_f(Ops::loadu_f(src + 2 * n), Ops::loadu_f(src + 2 * n + L), even,
                                    odd);
                Ops::storeu_f(b.i + i_history + n, Ops::xor_f(even, i_sign));
                Ops::storeu_f(b.q + q_history + n, Ops::mul_f(odd, q_scale));
            }
            for (; n < nb; ++n) {
                b.i[i_history + n] = (n % 2 == 0) ? -src[2 * n] : src[2 * n];
                b.q[q_history + n] = src[2 * n + 1] * ((n % 2 == 0) ? -0.5f : 0.5f);
            }
            n = 0;
            for (; n + L <= nb; n += L) {
                const float* t = b.i + i_history + n;
                // Hiding t keeps the compiler from carrying loaded windows over to the next
                // iteration, which costs spills.
                __asm__("" : "+r"(t));
                // Terms in order, each added to its partial sum at once: the same operations as
                // ((0 + t[r]) + t[r + 4]) + t[r + 8] with fewer values alive. Taps come from
                // memory so that the compiler does not spill.
                vf p[4];
#pragma GCC unroll 12
                for (int m = 0; m < 12; ++m) {
                    vf term = Ops::mul_f(Ops::loadu_f(b.taps + m * L),
                                         Ops::add_f(Ops::loadu_f(t - m), Ops::loadu_f(t - 23 + m)));
                    p[m % 4] = Ops::add_f(m < 4 ? zero : p[m % 4], term);
                }
                vf out = Ops::add_f(Ops::add_f(p[0], p[2]), Ops::add_f(p[1], p[3]));
                vf lo, hi;
                Ops::interleave_f(out, Ops::loadu_f(b.q + q_history - 12 + n), lo, hi);
                Ops::storeu_f(dst + 2 * n, lo);
                Ops::storeu_f(dst + 2 * n + L, hi);
            }
            for (; n < nb; ++n) {
                const float* t = b.i + i_history + n;
                float term[12];
                for (int m = 0; m < 12; ++m)
                    term[m] = c->kernel[m] * (t[-m] + t[-23 + m]);
                float p[4];
                for (int r = 0; r < 4; ++r)
                    p[r] = ((0.0f + term[r]) + term[r + 4]) + term[r + 8];
                dst[2 * n] = (p[0] + p[2]) + (p[1] + p[3]);
                dst[2 * n + 1] = b.q[q_history - 12 + n];
            }
            memmove(b.i, b.i + nb, sizeof(float) * i_history);
            memmove(b.q, b.q + nb, sizeof(float) * q_history);
        }
    }
    memcpy(c->notch_in, notch.in, sizeof notch.in);
    memcpy(c->notch_out, notch.out, sizeof notch.out);
    store_fir_and_delay_state(c, b.i + i_history, b.q + q_history, count / 2);
}

void vector_float_process(float_iq_converter* c, float* values, int32_t count) {
    if (count % 4 != 0 || c->taps_count != 24) {
        scalar_float_process(c, values, count);
        return;
    }
    float_process(c, values, values, count);
}

/* convert_buffer's types 0 and 2 with the unpacking folded into the first stage: the same values
 * and state as unpacking into the output and converting it there, one pass less over memory. */
void vector_float_convert(float_iq_converter* c, const uint16_t* raw, float* out, int32_t count) {
    if (count % 4 != 0 || c->taps_count != 24) {
        vector_unpack_float(raw, out, count);
        scalar_float_process(c, out, count);
        return;
    }
    float_process(c, raw, out, count);
}

/* As dc_block followed by the process, in two speculative passes over the halves, with the walk
 * over the lanes' chunks beside the process; where the DC blocker runs plain (the values are too
 * few for the lanes, or the predictions of the first half mostly failed), it runs beside the
 * process too. */
void vector_int16_convert(int16_iq_converter* c, const uint16_t* raw, int16_t* out, int32_t count) {
    if (count % 4 != 0 || c->taps_count != 24) {
        dc_block(c, raw, out, count);
        vector_int16_process(c, out, count);
        return;
    }
    DcState truth{c->dc_prev_in, c->dc_prev_out, c->dc_acc};
    const int32_t first = (count / 2) & ~7;
    int failures = 0;
    for (int32_t from = 0; from < count;) {
        const int32_t n = from == 0 ? first : count - from;
        DcPlan plan;
        if (failures > Ops::group / 2 || !dc_lanes(truth, raw + from, out + from, n, plan)) {
            dc_then_process(c, truth, raw + from, out + from, count - from);
            break;
        }
        DcWalk walk{&plan, truth, raw + from, out + from, n};
        walk.begin_block(n < 2 * block ? n : 2 * block);
        walk.end_block();
        int16_process_with(c, out + from, n, walk);
        truth = walk.finish();
        failures = walk.failures;
        from += n;
    }
    c->dc_prev_in = truth.prev_in;
    c->dc_prev_out = truth.prev_out;
    c->dc_acc = truth.acc;
}
