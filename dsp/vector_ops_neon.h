// SPDX-License-Identifier: MIT
/* NEON (Advanced SIMD) primitives for the vector stages (vector_kernels.h); included only by
 * kernels_neon.cpp. Each primitive gives exactly the SSE2 form's result, so the stages behave the
 * same on both. Integer vectors are untyped as in SSE2: one type, reinterpreted per operation.
 * Float arithmetic is one separate multiply, add or subtract per primitive, never a fused
 * multiply-add, which would round once instead of twice. */

struct Ops {
    using vi = int32x4_t;
    using vf = float32x4_t;
    static constexpr int kLanes = 4;  // 32-bit lanes

    static int16x8_t s16(vi a) { return vreinterpretq_s16_s32(a); }
    static uint16x8_t u16(vi a) { return vreinterpretq_u16_s32(a); }
    static uint32x4_t u32(vi a) { return vreinterpretq_u32_s32(a); }
    static vi of(int16x8_t a) { return vreinterpretq_s32_s16(a); }
    static vi of(uint16x8_t a) { return vreinterpretq_s32_u16(a); }
    static vi of(uint32x4_t a) { return vreinterpretq_s32_u32(a); }
    static vi of(int64x2_t a) { return vreinterpretq_s32_s64(a); }
    static int64x2_t s64(vi a) { return vreinterpretq_s64_s32(a); }

    static vi loadu(const void* p) {
        return vreinterpretq_s32_u8(vld1q_u8(static_cast<const uint8_t*>(p)));
    }
    static void storeu(void* p, vi v) {
        vst1q_u8(static_cast<uint8_t*>(p), vreinterpretq_u8_s32(v));
    }
    static vf loadu_f(const float* p) { return vld1q_f32(p); }
    static void storeu_f(float* p, vf v) { vst1q_f32(p, v); }
    static vi set1_32(int32_t x) { return vdupq_n_s32(x); }
    static vi set1_16(int16_t x) { return of(vdupq_n_s16(x)); }
    static vf set1_f(float x) { return vdupq_n_f32(x); }
    static vi zero() { return vdupq_n_s32(0); }
    static vi add32(vi a, vi b) { return vaddq_s32(a, b); }
    static vi sub32(vi a, vi b) { return vsubq_s32(a, b); }
    static vi add16(vi a, vi b) { return of(vaddq_s16(s16(a), s16(b))); }
    static vi sub16(vi a, vi b) { return of(vsubq_s16(s16(a), s16(b))); }
    static vi and_(vi a, vi b) { return vandq_s32(a, b); }
    static vi or_(vi a, vi b) { return vorrq_s32(a, b); }
    static vi xor_(vi a, vi b) { return veorq_s32(a, b); }
    template <int n>
    static vi slli32(vi a) {
        return vshlq_n_s32(a, n);
    }
    template <int n>
    static vi srai32(vi a) {
        return vshrq_n_s32(a, n);
    }
    template <int n>
    static vi srli32(vi a) {
        return of(vshrq_n_u32(u32(a), n));
    }
    // Products of adjacent 16-bit pairs summed into 32 bits, wrapping as SSE2's pmaddwd does (only
    // -32768 * -32768 twice overflows).
    static vi madd16(vi a, vi b) {
        int32x4_t lo = vmull_s16(vget_low_s16(s16(a)), vget_low_s16(s16(b)));
        int32x4_t hi = vmull_high_s16(s16(a), s16(b));
        return vpaddq_s32(lo, hi);
    }
    static vi cmpeq32(vi a, vi b) { return of(vceqq_s32(a, b)); }
    // One bit per byte, the byte's top bit, as SSE2's pmovmskb.
    static int movemask8(vi a) {
        static const uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                             1, 2, 4, 8, 16, 32, 64, 128};
        uint8x16_t top = vshrq_n_u8(vreinterpretq_u8_s32(a), 7);
        uint8x16_t bits = vmulq_u8(top, vld1q_u8(kWeights));
        return vaddv_u8(vget_low_u8(bits)) | (vaddv_u8(vget_high_u8(bits)) << 8);
    }
    static constexpr int kAllBytes = 0xFFFF;
    static vf add_f(vf a, vf b) { return vaddq_f32(a, b); }
    static vf sub_f(vf a, vf b) { return vsubq_f32(a, b); }
    static vf mul_f(vf a, vf b) { return vmulq_f32(a, b); }
    static vf xor_f(vf a, vf b) {
        return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b)));
    }
    static vf cast_f(vi a) { return vreinterpretq_f32_s32(a); }
    static vi cast_i(vf a) { return vreinterpretq_s32_f32(a); }
    // Lanes of a then b, each value already in int16 range, as 2 * lanes int16 in order
    // (saturating like packssdw).
    static vi pack32to16(vi a, vi b) { return of(vcombine_s16(vqmovn_s32(a), vqmovn_s32(b))); }
    // a0 b0 a1 b1 ... over two vectors, in order.
    static void interleave16(vi a, vi b, vi& lo, vi& hi) {
        lo = of(vzip1q_s16(s16(a), s16(b)));
        hi = of(vzip2q_s16(s16(a), s16(b)));
    }
    static void interleave_f(vf a, vf b, vf& lo, vf& hi) {
        lo = vzip1q_f32(a, b);
        hi = vzip2q_f32(a, b);
    }
    // Even- and odd-indexed floats of the 2 * lanes values in a then b.
    static void deinterleave_f(vf a, vf b, vf& even, vf& odd) {
        even = vuzp1q_f32(a, b);
        odd = vuzp2q_f32(a, b);
    }
    static vi unpacklo16(vi a, vi b) { return of(vzip1q_s16(s16(a), s16(b))); }
    static vi unpackhi16(vi a, vi b) { return of(vzip2q_s16(s16(a), s16(b))); }
    static vi unpacklo32(vi a, vi b) { return vzip1q_s32(a, b); }
    static vi unpackhi32(vi a, vi b) { return vzip2q_s32(a, b); }
    static vi unpacklo64(vi a, vi b) { return of(vzip1q_s64(s64(a), s64(b))); }
    static vi unpackhi64(vi a, vi b) { return of(vzip2q_s64(s64(a), s64(b))); }
    // Recursion lanes: a group is 8 lanes, one 8 x int16 row per lane.
    static constexpr int kGroup = 8;
    static vi load_row(const int16_t* a, const int16_t*) { return loadu(a); }
    static void store_row(int16_t* a, int16_t*, vi v) { storeu(a, v); }
    // Low 16 bits from low, high 16 bits from high.
    static vi merge16(vi low, vi high) {
        return of(vbslq_u32(vdupq_n_u32(0xFFFF), u32(low), u32(high)));
    }
    template <int n>
    static vi slli16(vi a) {
        return of(vshlq_n_s16(s16(a), n));
    }
    static vf cvt_f(vi a) { return vcvtq_f32_s32(a); }
    // 2 * lanes words as two vectors of 32-bit lanes, in order.
    static void widen_u16(const uint16_t* p, vi& lo, vi& hi) {
        uint16x8_t v = vld1q_u16(p);
        lo = of(vmovl_u16(vget_low_u16(v)));
        hi = of(vmovl_high_u16(v));
    }
    // Rows r[0..3] of 4 floats to columns, in place.
    static void transpose_f(vf* r) {
        float32x4_t t0 = vzip1q_f32(r[0], r[1]), t1 = vzip2q_f32(r[0], r[1]);
        float32x4_t t2 = vzip1q_f32(r[2], r[3]), t3 = vzip2q_f32(r[2], r[3]);
        r[0] =
            vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
        r[1] =
            vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
        r[2] =
            vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
        r[3] =
            vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
    }
    // lanes raw words unpacked to floats (unpack_float's arithmetic).
    static vf load_words_f(const uint16_t* p) {
        vi w = of(vmovl_u16(vld1_u16(p)));
        w = vsubq_s32(vandq_s32(w, vdupq_n_s32(kRawSampleMask)), vdupq_n_s32(kRawZero));
        return vmulq_f32(vcvtq_f32_s32(w), vdupq_n_f32(kFloatScale));
    }
    static vi subs_u16(vi a, vi b) { return of(vqsubq_u16(u16(a), u16(b))); }
    static vi cmpeq16(vi a, vi b) { return of(vceqq_s16(s16(a), s16(b))); }
    static vi cmpgt16(vi a, vi b) { return of(vcgtq_s16(s16(a), s16(b))); }  // signed
    // ~a & b, as SSE2's andnot.
    static vi andnot_(vi a, vi b) { return vbicq_s32(b, a); }
};
