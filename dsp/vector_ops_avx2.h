// SPDX-License-Identifier: MIT
/* AVX2 primitives for the vector stages (vector_kernels.h); included only by kernels_avx2.cpp
 * (built with -mavx2). */

/* 32-bit x86 has eight vector registers: the notch runs one vector of lanes four samples at a
 * time there (vector_notch.h, in assembly), so that the state and the rows stay in registers. */
#if defined(__i386__)
#define KELVRA_DSP_NOTCH_QUARTERS 1
#endif

// Wraps 256-bit intrinsics behind stateless static functions, so stage code written against Ops
// can work on eight 32-bit lanes instead of four. The SSE2 and NEON headers define a struct of the
// same name, so a translation unit can include just one of them. Many AVX2 pack, unpack and
// shuffle instructions work separately in each 128-bit half. The pack, interleave, deinterleave
// and transpose helpers add a cross-half permute to restore whole-vector order, while the plain
// unpack functions keep the per-half order, which suits rows loaded as two independent halves.
struct Ops {
    using vi = __m256i;
    using vf = __m256;
    static constexpr int kLanes = 8;  // 32-bit lanes

    static vi loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void storeu(void* p, vi v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    static vf loadu_f(const float* p) { return _mm256_loadu_ps(p); }
    static void storeu_f(float* p, vf v) { _mm256_storeu_ps(p, v); }
    static vi set1_32(int32_t x) { return _mm256_set1_epi32(x); }
    static vi set1_16(int16_t x) { return _mm256_set1_epi16(x); }
    static vf set1_f(float x) { return _mm256_set1_ps(x); }
    static vi zero() { return _mm256_setzero_si256(); }
    static vi add32(vi a, vi b) { return _mm256_add_epi32(a, b); }
    static vi sub32(vi a, vi b) { return _mm256_sub_epi32(a, b); }
    static vi add16(vi a, vi b) { return _mm256_add_epi16(a, b); }
    static vi sub16(vi a, vi b) { return _mm256_sub_epi16(a, b); }
    static vi and_(vi a, vi b) { return _mm256_and_si256(a, b); }
    static vi or_(vi a, vi b) { return _mm256_or_si256(a, b); }
    static vi xor_(vi a, vi b) { return _mm256_xor_si256(a, b); }
    template <int n>
    static vi slli32(vi a) {
        return _mm256_slli_epi32(a, n);
    }
    template <int n>
    static vi srai32(vi a) {
        // Copies of the sign bit are shifted in, so the result rounds toward minus infinity: -3
        // shifted by 1 gives -2. srli32 shifts in zeros instead.
        return _mm256_srai_epi32(a, n);
    }
    template <int n>
    static vi srli32(vi a) {
        return _mm256_srli_epi32(a, n);
    }
    // Each 32-bit lane gets a0 * b0 + a1 * b1 from its signed 16-bit pairs: (1, 2) with (3, 4)
    // gives 11.
    static vi madd16(vi a, vi b) { return _mm256_madd_epi16(a, b); }
    static vi cmpgt32(vi a, vi b) { return _mm256_cmpgt_epi32(a, b); }
    static vf fmadd_f(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }
    static vf and_f(vf a, vf b) { return _mm256_and_ps(a, b); }
    static vf or_f(vf a, vf b) { return _mm256_or_ps(a, b); }
    static vf andnot_f(vf a, vf b) { return _mm256_andnot_ps(a, b); }  // ~a & b
    // The comparison is ordered, so a lane holding a NaN yields an all-zero mask.
    static vf cmplt_f(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    // b where mask lanes are set, else a.
    static vf blend_f(vf a, vf b, vi mask) {
        // Only the top bit of each 32-bit lane is tested. A comparison result works as a mask, but
        // a lane holding 1 would select a.
        return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(mask));
    }
    static vi cmpeq32(vi a, vi b) { return _mm256_cmpeq_epi32(a, b); }
    static int movemask8(vi a) { return _mm256_movemask_epi8(a); }
    // movemask8 yields one bit for each of 32 bytes, so a full match sets the whole int, which is
    // -1; the 16-byte versions give 0xFFFF.
    static constexpr int kAllBytes = -1;
    static vf add_f(vf a, vf b) { return _mm256_add_ps(a, b); }
    static vf sub_f(vf a, vf b) { return _mm256_sub_ps(a, b); }
    static vf mul_f(vf a, vf b) { return _mm256_mul_ps(a, b); }
    static vf xor_f(vf a, vf b) { return _mm256_xor_ps(a, b); }
    static vf cast_f(vi a) { return _mm256_castsi256_ps(a); }
    static vi cast_i(vf a) { return _mm256_castps_si256(a); }
    static vi pack32to16(vi a, vi b) {
        // The pack leaves a0-3 b0-3 a4-7 b4-7, so swapping the two middle quadwords gives all of
        // a, then all of b. Values outside the int16 range saturate: 40000 becomes 32767.
        return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    }
    static void interleave16(vi a, vi b, vi& lo, vi& hi) {
        vi l = _mm256_unpacklo_epi16(a, b);
        vi h = _mm256_unpackhi_epi16(a, b);
        // l holds pairs 0-3 and 8-11, h holds 4-7 and 12-15. Joining the low halves gives pairs
        // 0-7, and joining the high halves gives 8-15.
        lo = _mm256_permute2x128_si256(l, h, 0x20);
        hi = _mm256_permute2x128_si256(l, h, 0x31);
    }
    static void interleave_f(vf a, vf b, vf& lo, vf& hi) {
        vf l = _mm256_unpacklo_ps(a, b);
        vf h = _mm256_unpackhi_ps(a, b);
        lo = _mm256_permute2f128_ps(l, h, 0x20);
        hi = _mm256_permute2f128_ps(l, h, 0x31);
    }
    static void deinterleave_f(vf a, vf b, vf& even, vf& odd) {
        vf e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        vf o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        even =
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
        odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static vi unpacklo16(vi a, vi b) { return _mm256_unpacklo_epi16(a, b); }
    static vi unpackhi16(vi a, vi b) { return _mm256_unpackhi_epi16(a, b); }
    static vi unpacklo32(vi a, vi b) { return _mm256_unpacklo_epi32(a, b); }
    static vi unpackhi32(vi a, vi b) { return _mm256_unpackhi_epi32(a, b); }
    static vi unpacklo64(vi a, vi b) { return _mm256_unpacklo_epi64(a, b); }
    static vi unpackhi64(vi a, vi b) { return _mm256_unpackhi_epi64(a, b); }
    // Recursion lanes: a group is 16 lanes; lane r and lane 8 + r share a row (two halves).
    static constexpr int kGroup = 16;
    static vi load_row(const int16_t* a, const int16_t* b) {
        // The intrinsic takes the high address first, so a fills the low half and b the high half,
        // eight int16 from each. store_row mirrors this.
        return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b),
                                   reinterpret_cast<const __m128i*>(a));
    }
    static void store_row(int16_t* a, int16_t* b, vi v) {
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(b), reinterpret_cast<__m128i*>(a), v);
    }
    // Mask 0xAA takes the odd 16-bit elements from high: 0x11112222 and 0x33334444 merge to
    // 0x33332222.
    static vi merge16(vi low, vi high) { return _mm256_blend_epi16(low, high, 0xAA); }
    template <int n>
    static vi slli16(vi a) {
        return _mm256_slli_epi16(a, n);
    }
    // Converts values, unlike cast_f, which reinterprets the bits. Magnitudes above 2^24 may
    // round.
    static vf cvt_f(vi a) { return _mm256_cvtepi32_ps(a); }
    static void widen_u16(const uint16_t* p, vi& lo, vi& hi) {
        // Zero extension keeps 0xFFFF as 65535. Sixteen words are read in total.
        lo = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        hi = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
    }
    // Rows r[0..7] of 8 floats to columns, in place.
    static void transpose_f(vf* r) {
        vf t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        vf t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        vf t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        vf t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        vf u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        vf u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        vf u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        vf u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        vf u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        vf u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        vf u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        vf u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        // Each u vector holds one column of four rows in its low half and the column four further
        // on in its high half: u0 has columns 0 and 4 of rows 0-3, u4 the same of rows 4-7. All
        // inputs were read into t0-t7 before this first write, which makes working in place
        // possible.
        r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
        r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
        r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
        r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
        r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
        r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
        r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
        r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
    }
    static vf load_words_f(const uint16_t* p) {
        vi w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        // Masking comes before the subtraction so that bits outside kRawSampleMask cannot affect
        // the sample; a masked value equal to kRawZero becomes 0.0.
        w = _mm256_sub_epi32(_mm256_and_si256(w, _mm256_set1_epi32(kRawSampleMask)),
                             _mm256_set1_epi32(kRawZero));
        return _mm256_mul_ps(_mm256_cvtepi32_ps(w), _mm256_set1_ps(kFloatScale));
    }
    // Clamps at zero, so 3 - 5 gives 0. A zero result therefore means a <= b as unsigned words,
    // which the signed cmpgt16 cannot tell directly.
    static vi subs_u16(vi a, vi b) { return _mm256_subs_epu16(a, b); }
    static vi cmpeq16(vi a, vi b) { return _mm256_cmpeq_epi16(a, b); }
    static vi cmpgt16(vi a, vi b) { return _mm256_cmpgt_epi16(a, b); }  // signed
    // The first operand is the one inverted: ~a & b.
    static vi andnot_(vi a, vi b) { return _mm256_andnot_si256(a, b); }
};
