// SPDX-License-Identifier: MIT
/* Unpacking of raw words, 16-bit lanes for the int16 forms and 32-bit lanes for float. The
 * tails go through the plain forms. */

void vector_unpack_int16(const uint16_t* src, int16_t* dst, int32_t count) {
    constexpr int kWords = 2 * Ops::kLanes;  // words per vector
    const Ops::vi offset = Ops::set1_16(kRawZero);
    int32_t n = 0;
    for (; n + 2 * kWords <= count; n += 2 * kWords) {
        Ops::vi a = Ops::loadu(src + n);
        Ops::vi b = Ops::loadu(src + n + kWords);
        // (w - 2048) * 16 in 16 bits: the top bits shift out.
        Ops::storeu(dst + n, Ops::slli16<kInt16Shift>(Ops::sub16(a, offset)));
        Ops::storeu(dst + n + kWords, Ops::slli16<kInt16Shift>(Ops::sub16(b, offset)));
    }
    scalar_unpack_int16(src + n, dst + n, count - n);
}

void vector_unpack_float(const uint16_t* src, float* dst, int32_t count) {
    constexpr int kWords = 2 * Ops::kLanes;
    const Ops::vi mask = Ops::set1_32(kRawSampleMask);
    const Ops::vi offset = Ops::set1_32(kRawZero);
    const Ops::vf scale = Ops::set1_f(kFloatScale);
    int32_t n = 0;
    for (; n + kWords <= count; n += kWords) {
        Ops::vi lo, hi;
        Ops::widen_u16(src + n, lo, hi);
        lo = Ops::sub32(Ops::and_(lo, mask), offset);
        hi = Ops::sub32(Ops::and_(hi, mask), offset);
        // Exact: a 12-bit integer and a power of two.
        Ops::storeu_f(dst + n, Ops::mul_f(Ops::cvt_f(lo), scale));
        Ops::storeu_f(dst + n + Ops::kLanes, Ops::mul_f(Ops::cvt_f(hi), scale));
    }
    scalar_unpack_float(src + n, dst + n, count - n);
}

void vector_unpack_int16_alt_iq(const uint16_t* src, int16_t* dst, int32_t count) {
    constexpr int kWords = 2 * Ops::kLanes;
    const Ops::vi offset = Ops::set1_16(kRawZero);
    // Odd words are negated in 16 bits: ~v + 1.
    const Ops::vi odd_ones = Ops::set1_32(static_cast<int32_t>(0xFFFF0000u));
    const Ops::vi odd_one = Ops::set1_32(0x00010000);
    const Ops::vi zero = Ops::zero();
    int32_t n = 0;
    for (; n + kWords <= count; n += kWords) {
        Ops::vi v = Ops::slli16<kInt16Shift>(Ops::sub16(Ops::loadu(src + n), offset));
        v = Ops::add16(Ops::xor_(v, odd_ones), odd_one);
        Ops::vi lo, hi;
        Ops::interleave16(v, zero, lo, hi);
        Ops::storeu(dst + 2 * n, lo);
        Ops::storeu(dst + 2 * n + kWords, hi);
    }
    // The tail starts at an even word (n is a multiple of kWords), so its signs line up.
    scalar_unpack_int16_alt_iq(src + n, dst + 2 * n, count - n);
}
