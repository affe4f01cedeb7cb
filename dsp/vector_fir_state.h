// SPDX-License-Identifier: MIT
/* What both vector FIRs share: the blocks they run in, and the queue and delay line rebuilt at
 * the end of a call exactly as the plain form leaves them. */

// Writes of the plain form that determine every queue entry: two rounds of the index.
constexpr int32_t kReplayedWrites = 2 * kFirQueueCycle;
// Values kept before a block, whole vectors: the I values cover the FIR's window and the
// replayed writes, the Q values the delay.
constexpr int kIHistory = (kReplayedWrites + 7) & ~7;
constexpr int kQHistory = (kQDelay + 7) & ~7;
static_assert(kIHistory >= kFirTaps - 1);
constexpr int kBlock = 512;  // complex samples per block

/* The FIRs read a window of I values at every offset, and a vector that straddles two cache
 * lines costs the loads of two: most windows would, and the FIRs are bound by their loads. So
 * the I values are kept twice, the copy half a line further on within its line, and each window
 * is read from the copy in which it lies within one line. With the first new value of a block at
 * the start of a line and the loop unrolled over the kLinePhases places of its vectors within a
 * line, that choice is fixed for each window. */
constexpr int kLineBytes = 64;
constexpr int kLinePhases = kLineBytes / static_cast<int>(sizeof(Ops::vi));
static_assert(kLinePhases >= 1 && sizeof(Ops::vi) == sizeof(Ops::vf));
// Values of type T from one copy to the other: half a line on, at least `length` apart.
template <typename T>
constexpr int32_t line_copy_distance(int32_t length) {
    constexpr int32_t kLine = kLineBytes / sizeof(T);
    return (length + kLine - 1) / kLine * kLine + kLine / 2;
}
// Values of type T before the history that put the first new value at the start of a line.
template <typename T>
constexpr int line_pad(int history) {
    constexpr int kLine = kLineBytes / sizeof(T);
    return (kLine - history % kLine) % kLine;
}

/* The offset of the window starting `off` values of type T from the first new value of a vector
 * of phase P (P vectors into its line): off itself, or off in the copy `copy` values on where the
 * window would straddle two lines. */
template <typename T, int P>
constexpr int32_t line_window(int32_t off, int32_t copy) {
    constexpr int32_t kVectorBytes = sizeof(Ops::vi);
    const int32_t at =
        ((off * static_cast<int32_t>(sizeof(T)) + P * kVectorBytes) % kLineBytes + kLineBytes) %
        kLineBytes;
    return at > kLineBytes - kVectorBytes ? off + copy : off;
}

// f(std::integral_constant<int, P>{}) for P = 0 .. N - 1 in order.
template <int N, typename F>
__attribute__((always_inline)) inline void for_phases(F&& f) {
    if constexpr (N > 0) {
        for_phases<N - 1>(f);
        f(std::integral_constant<int, N - 1>{});
    }
}

/* f(phase, n) for the vectors of kStep values from n (the start of a round) to end (a multiple of
 * kStep), in rounds of one vector of each phase, so that every window's copy is a constant;
 * round() before each round and before the vectors left after the last. */
template <int32_t kStep, typename Round, typename F>
__attribute__((always_inline)) inline void line_rounds(int32_t n, int32_t end, Round&& round,
                                                       F&& f) {
    constexpr int32_t kRound = kLinePhases * kStep;
    for (; n + kRound <= end; n += kRound) {
        round();
        for_phases<kLinePhases>([&](auto p) { f(p, n + p * kStep); });
    }
    round();
    for_phases<kLinePhases>([&](auto p) {
        if (n + p * kStep < end) f(p, n + p * kStep);
    });
}

/* memmove of count values to `to` from `from` above it, and the same into `copy` (the I values'
 * copy, which the values moved do not reach) where given: a piece at a time from the front, each
 * read before a store reaches it. As calls to memmove and memcpy, three a block, these cost more
 * than the copies. Pieces of a vector where the values fill whole ones, else of 16 bytes. */
template <int count, typename T>
__attribute__((always_inline)) inline void move_history_down(
    T* to, const T* from, std::type_identity_t<T>* copy = nullptr) {
    constexpr size_t kBytes = count * sizeof(T);
    constexpr size_t kPiece = kBytes % sizeof(Ops::vi) == 0 ? sizeof(Ops::vi) : 16;
    static_assert(kBytes % kPiece == 0, "whole pieces");
    constexpr int kValues = static_cast<int>(kPiece / sizeof(T));
#pragma GCC unroll 16
    for (int k = 0; k < count; k += kValues) {
        unsigned char piece[kPiece];
        memcpy(piece, from + k, kPiece);
        memcpy(to + k, piece, kPiece);
        if (copy) memcpy(copy + k, piece, kPiece);
    }
}

// The queue after the latest I values, as the plain form leaves it: the last kReplayedWrites
// writes determine every entry, so only those are replayed (all of them when fewer were made in
// this call, `total` in all).
template <typename T, typename S>
void replay_queue(T* queue, int32_t& fir_index, const S* latest, int32_t count, int32_t total) {
    if (total > count) {
        fir_index = static_cast<int32_t>(
            ((fir_index - (total - count)) % kFirQueueCycle + kFirQueueCycle) % kFirQueueCycle);
    }
    for (int32_t n = 0; n < count; ++n) {
        queue[fir_index] = latest[n];
        if (--fir_index < 0) {
            memcpy(queue + kFirTaps + 1, queue, sizeof(T) * (kFirTaps - 1));
            fir_index = kFirTaps;
        }
    }
}

// The queue, the delay line and their indices as the plain form leaves them after `pairs` pairs;
// i_end and q_end point just past the call's latest I and Q values.
template <typename Converter, typename S>
void store_fir_and_delay_state(Converter* c, const S* i_end, const S* q_end, int32_t pairs) {
    const int32_t replayed = pairs < kReplayedWrites ? pairs : kReplayedWrites;
    replay_queue(c->queue, c->fir_index, i_end - replayed, replayed, pairs);
    c->delay_index = static_cast<int32_t>((c->delay_index + pairs) % kQDelay);
    for (int j = 0; j < kQDelay; ++j)
        c->delay_line[(c->delay_index + j) % kQDelay] = q_end[j - kQDelay];
}

// The window before a block from the converter's state: the latest kFirTaps - 1 I values, newest
// last, and the kQDelay values in the delay line, oldest first.
template <typename Converter, typename T>
void load_fir_and_delay_state(const Converter* c, T* i, T* q) {
    for (int j = 0; j < kFirTaps - 1; ++j)
        i[kIHistory - 1 - j] = static_cast<T>(c->queue[c->fir_index + 1 + j]);
    for (int j = 0; j < kQDelay; ++j)
        q[kQHistory - kQDelay + j] = c->delay_line[(c->delay_index + j) % kQDelay];
}
