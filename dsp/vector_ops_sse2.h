// SPDX-License-Identifier: MIT
/* SSE2 primitives for the vector stages (vector_kernels.h); included only by kernels_sse2.cpp. */

struct Ops {
    using vi = __m128i;
    using vf = __m128;
    static constexpr int kLanes = 4;  // 32-bit lanes

    static vi loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void storeu(void* p, vi v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    static vf loadu_f(const float* p) { return _mm_loadu_ps(p); }
    static void storeu_f(float* p, vf v) { _mm_storeu_ps(p, v); }
    static vi set1_32(int32_t x) { return _mm_set1_epi32(x); }
    static vi set1_16(int16_t x) { return _mm_set1_epi16(x); }
    static vf set1_f(float x) { return _mm_set1_ps(x); }
    static vi zero() { return _mm_setzero_si128(); }
    static vi add32(vi a, vi b) { return _mm_add_epi32(a, b); }
    static vi sub32(vi a, vi b) { return _mm_sub_epi32(a, b); }
    static vi add16(vi a, vi b) { return _mm_add_epi16(a, b); }
    static vi sub16(vi a, vi b) { return _mm_sub_epi16(a, b); }
    static vi and_(vi a, vi b) { return _mm_and_si128(a, b); }
    static vi or_(vi a, vi b) { return _mm_or_si128(a, b); }
    static vi xor_(vi a, vi b) { return _mm_xor_si128(a, b); }
    template <int n>
    static vi slli32(vi a) {
        return _mm_slli_epi32(a, n);
    }
    template <int n>
    static vi srai32(vi a) {
        return _mm_srai_epi32(a, n);
    }
    template <int n>
    static vi srli32(vi a) {
        return _mm_srli_epi32(a, n);
    }
    static vi madd16(vi a, vi b) { return _mm_madd_epi16(a, b); }
    static vi cmpeq32(vi a, vi b) { return _mm_cmpeq_epi32(a, b); }
    static int movemask8(vi a) { return _mm_movemask_epi8(a); }
    static constexpr int kAllBytes = 0xFFFF;
    static vf add_f(vf a, vf b) { return _mm_add_ps(a, b); }
    static vf sub_f(vf a, vf b) { return _mm_sub_ps(a, b); }
    static vf mul_f(vf a, vf b) { return _mm_mul_ps(a, b); }
    static vf xor_f(vf a, vf b) { return _mm_xor_ps(a, b); }
    static vf cast_f(vi a) { return _mm_castsi128_ps(a); }
    static vi cast_i(vf a) { return _mm_castps_si128(a); }
    // Lanes of a then b, each value already in int16 range, as 2 * lanes int16 in order.
    static vi pack32to16(vi a, vi b) { return _mm_packs_epi32(a, b); }
    // a0 b0 a1 b1 ... over two vectors, in order.
    static void interleave16(vi a, vi b, vi& lo, vi& hi) {
        lo = _mm_unpacklo_epi16(a, b);
        hi = _mm_unpackhi_epi16(a, b);
    }
    static void interleave_f(vf a, vf b, vf& lo, vf& hi) {
        lo = _mm_unpacklo_ps(a, b);
        hi = _mm_unpackhi_ps(a, b);
    }
    // Even- and odd-indexed floats of the 2 * lanes values in a then b.
    static void deinterleave_f(vf a, vf b, vf& even, vf& odd) {
        even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static vi unpacklo16(vi a, vi b) { return _mm_unpacklo_epi16(a, b); }
    static vi unpackhi16(vi a, vi b) { return _mm_unpackhi_epi16(a, b); }
    static vi unpacklo32(vi a, vi b) { return _mm_unpacklo_epi32(a, b); }
    static vi unpackhi32(vi a, vi b) { return _mm_unpackhi_epi32(a, b); }
    static vi unpacklo64(vi a, vi b) { return _mm_unpacklo_epi64(a, b); }
    static vi unpackhi64(vi a, vi b) { return _mm_unpackhi_epi64(a, b); }
    // Recursion lanes: a group is 8 lanes, one 8 x int16 row per lane.
    static constexpr int kGroup = 8;
    static vi load_row(const int16_t* a, const int16_t*) { return loadu(a); }
    static void store_row(int16_t* a, int16_t*, vi v) { storeu(a, v); }
    // Low 16 bits from low, high 16 bits from high.
    static vi merge16(vi low, vi high) {
        return _mm_or_si128(_mm_and_si128(low, _mm_set1_epi32(0xFFFF)),
                            _mm_andnot_si128(_mm_set1_epi32(0xFFFF), high));
    }
    template <int n>
    static vi slli16(vi a) {
        return _mm_slli_epi16(a, n);
    }
    static vf cvt_f(vi a) { return _mm_cvtepi32_ps(a); }
    // 2 * lanes words as two vectors of 32-bit lanes, in order.
    static void widen_u16(const uint16_t* p, vi& lo, vi& hi) {
        vi v = loadu(p);
        lo = _mm_unpacklo_epi16(v, _mm_setzero_si128());
        hi = _mm_unpackhi_epi16(v, _mm_setzero_si128());
    }
    // Rows r[0..3] of 4 floats to columns, in place.
    static void transpose_f(vf* r) {
        vf t0 = _mm_unpacklo_ps(r[0], r[1]), t1 = _mm_unpackhi_ps(r[0], r[1]);
        vf t2 = _mm_unpacklo_ps(r[2], r[3]), t3 = _mm_unpackhi_ps(r[2], r[3]);
        r[0] = _mm_movelh_ps(t0, t2);
        r[1] = _mm_movehl_ps(t2, t0);
        r[2] = _mm_movelh_ps(t1, t3);
        r[3] = _mm_movehl_ps(t3, t1);
    }
    // lanes raw words unpacked to floats (unpack_float's arithmetic).
    static vf load_words_f(const uint16_t* p) {
        vi w = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                  _mm_setzero_si128());
        w = _mm_sub_epi32(_mm_and_si128(w, _mm_set1_epi32(kRawSampleMask)),
                          _mm_set1_epi32(kRawZero));
        return _mm_mul_ps(_mm_cvtepi32_ps(w), _mm_set1_ps(kFloatScale));
    }
    static vi subs_u16(vi a, vi b) { return _mm_subs_epu16(a, b); }
    static vi cmpeq16(vi a, vi b) { return _mm_cmpeq_epi16(a, b); }
    static vi cmpgt16(vi a, vi b) { return _mm_cmpgt_epi16(a, b); }  // signed
    static vi andnot_(vi a, vi b) { return _mm_andnot_si128(a, b); }
};
