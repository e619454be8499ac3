// The chorus read-head speed float(2^(sin(a) × depth)), as libm's sin and pow give it, without
// calling them in all but a few cases.
//
// For |a| <= 32 and |depth| <= 1/16 (the depths that keep a read head near one sample per
// frame) the fast path evaluates sin and 2^y with short Taylor polynomials in double, whose
// errors have simple bounds: after reducing a by the nearest multiple of pi/2, the sine series
// to r^11 or the cosine series to r^10 is within 1.2e-10 of the true value for |r| <= pi/4,
// and the reduction and the arithmetic add less than 1e-14; the exponential series to x^5 is
// within |x|^6 / 680 (relative) of e^x for |x| < 0.05. libm's chain (sin, the product, pow,
// each within 1 ulp) lies within 2^-50 of the true values. So the fast value p lies within
//   p × (ln 2 × |depth| × 1.3e-10 + |x|^6 / 600 + 2^-48)
// of libm's value. When both ends of that interval round to the same float, libm's value,
// which lies inside it, rounds to that float too; otherwise (near a midpoint between two
// floats, rarely) the speed is computed with libm.
#pragma once

#include <cmath>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qolv {

namespace chorusspeed {

// libm's chain, the definition.
inline float exact(double argument, float depth) {
    return static_cast<float>(std::pow(2.0, std::sin(argument) * depth));
}

// sin(x) for |x| <= 32, within 1.3e-10.
inline double fastSin(double x) {
    constexpr double TwoOverPi = 0.63661977236758134308;
    constexpr double HalfPi = 1.57079632679489661923;
    const double t = x * TwoOverPi;
    const int quadrant = static_cast<int>(t + (t >= 0.0 ? 0.5 : -0.5));
    const double r = x - quadrant * HalfPi;
    const double z = r * r;
    const double z2 = z * z;
    double v;
    if ((quadrant & 1) == 0) {
        // r - r^3/3! + r^5/5! - ... - r^11/11!, the terms paired to shorten the chain.
        const double a = -1.0 / 6 + z * (1.0 / 120);
        const double b = -1.0 / 5040 + z * (1.0 / 362880);
        const double c = -1.0 / 39916800;
        v = r + r * z * (a + z2 * (b + z2 * c));
    } else {
        // 1 - r^2/2! + r^4/4! - ... + r^10/10!
        const double a = -0.5 + z * (1.0 / 24);
        const double b = -1.0 / 720 + z * (1.0 / 40320);
        const double c = -1.0 / 3628800;
        v = 1.0 + z * (a + z2 * (b + z2 * c));
    }
    return (quadrant & 2) != 0 ? -v : v;
}

// Counts of the two paths, for tests.
struct Count {
    long fast = 0;
    long fallback = 0;
};

inline float speed(double argument, float depth, Count* count = nullptr) {
    // Outside these ranges (and for NaN and infinities) libm's chain is used as it stands.
    if (!(argument >= -32.0 && argument <= 32.0 && depth >= -0.0625f && depth <= 0.0625f))
        return exact(argument, depth);
    constexpr double Ln2 = 0.69314718055994530942;
    const double x = fastSin(argument) * depth * Ln2;
    const double x2 = x * x;
    // e^x to x^5.
    const double p = 1.0 + x * (1.0 + x * 0.5) + x2 * x * ((1.0 / 6 + x * (1.0 / 24)) + x2 * (1.0 / 120));
    const double margin = p * (Ln2 * 1.3e-10 * std::fabs(static_cast<double>(depth)) + x2 * x2 * x2 * (1.0 / 600) + 0x1p-48);
    if (static_cast<float>(p - margin) == static_cast<float>(p + margin)) {
        if (count) ++count->fast;
        return static_cast<float>(p);
    }
    if (count) ++count->fallback;
    return exact(argument, depth);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QOLV_CHORUS_WIDE 1
// speeds' loop four arguments at a time in AVX2 lanes, for |depth| <= 1/16; returns the
// arguments done (a multiple of four).
__attribute__((target("avx2"))) inline int speedsWide(const double* arguments, int n, float depth, float* out) {
    constexpr double Ln2 = 0.69314718055994530942;
    constexpr double TwoOverPi = 0.63661977236758134308;
    constexpr double HalfPi = 1.57079632679489661923;
    const double d = depth;
    const __m256d depthWide = _mm256_set1_pd(d);
    const __m256d fixedMargin = _mm256_set1_pd(Ln2 * 1.3e-10 * std::fabs(d));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d signBit = _mm256_set1_pd(-0.0);
    const __m256i oneBit = _mm256_set1_epi64x(1);
    const __m256i twoBit = _mm256_set1_epi64x(2);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(arguments + i);
        const __m256d inRange =
            _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(-32.0), _CMP_GE_OQ), _mm256_cmp_pd(x, _mm256_set1_pd(32.0), _CMP_LE_OQ));
        const __m256d t = _mm256_mul_pd(x, _mm256_set1_pd(TwoOverPi));
        const __m256d half = _mm256_blendv_pd(_mm256_set1_pd(-0.5), _mm256_set1_pd(0.5),
                                              _mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_GE_OQ));
        const __m128i quadrant = _mm256_cvttpd_epi32(_mm256_add_pd(t, half));
        const __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(_mm256_cvtepi32_pd(quadrant), _mm256_set1_pd(HalfPi)));
        const __m256d z = _mm256_mul_pd(r, r);
        const __m256d z2 = _mm256_mul_pd(z, z);
        const __m256d sa = _mm256_add_pd(_mm256_set1_pd(-1.0 / 6), _mm256_mul_pd(z, _mm256_set1_pd(1.0 / 120)));
        const __m256d sb = _mm256_add_pd(_mm256_set1_pd(-1.0 / 5040), _mm256_mul_pd(z, _mm256_set1_pd(1.0 / 362880)));
        const __m256d sc = _mm256_set1_pd(-1.0 / 39916800);
        const __m256d sine = _mm256_add_pd(
            r, _mm256_mul_pd(_mm256_mul_pd(r, z), _mm256_add_pd(sa, _mm256_mul_pd(z2, _mm256_add_pd(sb, _mm256_mul_pd(z2, sc))))));
        const __m256d ca = _mm256_add_pd(_mm256_set1_pd(-0.5), _mm256_mul_pd(z, _mm256_set1_pd(1.0 / 24)));
        const __m256d cb = _mm256_add_pd(_mm256_set1_pd(-1.0 / 720), _mm256_mul_pd(z, _mm256_set1_pd(1.0 / 40320)));
        const __m256d cc = _mm256_set1_pd(-1.0 / 3628800);
        const __m256d cosine =
            _mm256_add_pd(one, _mm256_mul_pd(z, _mm256_add_pd(ca, _mm256_mul_pd(z2, _mm256_add_pd(cb, _mm256_mul_pd(z2, cc))))));
        const __m256i wide = _mm256_cvtepi32_epi64(quadrant);
        const __m256d odd = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(wide, oneBit), oneBit));
        const __m256d negative = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(wide, twoBit), twoBit));
        const __m256d v = _mm256_xor_pd(_mm256_blendv_pd(sine, cosine, odd), _mm256_and_pd(negative, signBit));
        const __m256d e = _mm256_mul_pd(_mm256_mul_pd(v, depthWide), _mm256_set1_pd(Ln2));
        const __m256d e2 = _mm256_mul_pd(e, e);
        const __m256d low = _mm256_add_pd(one, _mm256_mul_pd(e, _mm256_add_pd(one, _mm256_mul_pd(e, _mm256_set1_pd(0.5)))));
        const __m256d high = _mm256_mul_pd(
            _mm256_mul_pd(e2, e), _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(1.0 / 6), _mm256_mul_pd(e, _mm256_set1_pd(1.0 / 24))),
                                                _mm256_mul_pd(e2, _mm256_set1_pd(1.0 / 120))));
        const __m256d p = _mm256_add_pd(low, high);
        const __m256d margin = _mm256_mul_pd(
            p, _mm256_add_pd(_mm256_add_pd(fixedMargin, _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(e2, e2), e2), _mm256_set1_pd(1.0 / 600))),
                             _mm256_set1_pd(0x1p-48)));
        const __m128 below = _mm256_cvtpd_ps(_mm256_sub_pd(p, margin));
        const __m128 above = _mm256_cvtpd_ps(_mm256_add_pd(p, margin));
        const int same = _mm_movemask_ps(_mm_cmpeq_ps(below, above)) & _mm256_movemask_pd(inRange);
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(p));
        if (same != 0xF)
            for (int k = 0; k < 4; ++k)
                if ((same >> k & 1) == 0) out[i + k] = exact(arguments[i + k], depth);
    }
    return i;
}
#endif

#if defined(QOLV_CHORUS_WIDE)
// speeds' loop eight arguments at a time in AVX-512 lanes, as speedsWide; returns the arguments
// done (a multiple of eight). (The zero-masking conversions with every lane selected: the plain
// forms start from an undefined vector, which this compiler's uninitialised-value warning trips
// over.)
__attribute__((target("avx512f,avx512dq,avx512vl"))) inline int speedsWidest(const double* arguments, int n,
                                                                             float depth, float* out) {
    constexpr double Ln2 = 0.69314718055994530942;
    constexpr double TwoOverPi = 0.63661977236758134308;
    constexpr double HalfPi = 1.57079632679489661923;
    const double d = depth;
    const __m512d depthWide = _mm512_set1_pd(d);
    const __m512d fixedMargin = _mm512_set1_pd(Ln2 * 1.3e-10 * std::fabs(d));
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512i signBit = _mm512_set1_epi64(static_cast<int64_t>(0x8000000000000000ull));
    const __m256i oneBit = _mm256_set1_epi32(1);
    const __m256i twoBit = _mm256_set1_epi32(2);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d x = _mm512_loadu_pd(arguments + i);
        const __mmask8 inRange =
            _mm512_cmp_pd_mask(x, _mm512_set1_pd(-32.0), _CMP_GE_OQ) & _mm512_cmp_pd_mask(x, _mm512_set1_pd(32.0), _CMP_LE_OQ);
        const __m512d t = _mm512_mul_pd(x, _mm512_set1_pd(TwoOverPi));
        const __m512d half = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(t, _mm512_setzero_pd(), _CMP_GE_OQ),
                                                  _mm512_set1_pd(-0.5), _mm512_set1_pd(0.5));
        const __m256i quadrant = _mm512_maskz_cvttpd_epi32(0xFF, _mm512_add_pd(t, half));
        const __m512d r = _mm512_sub_pd(x, _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, quadrant), _mm512_set1_pd(HalfPi)));
        const __m512d z = _mm512_mul_pd(r, r);
        const __m512d z2 = _mm512_mul_pd(z, z);
        const __m512d sa = _mm512_add_pd(_mm512_set1_pd(-1.0 / 6), _mm512_mul_pd(z, _mm512_set1_pd(1.0 / 120)));
        const __m512d sb = _mm512_add_pd(_mm512_set1_pd(-1.0 / 5040), _mm512_mul_pd(z, _mm512_set1_pd(1.0 / 362880)));
        const __m512d sc = _mm512_set1_pd(-1.0 / 39916800);
        const __m512d sine = _mm512_add_pd(
            r, _mm512_mul_pd(_mm512_mul_pd(r, z), _mm512_add_pd(sa, _mm512_mul_pd(z2, _mm512_add_pd(sb, _mm512_mul_pd(z2, sc))))));
        const __m512d ca = _mm512_add_pd(_mm512_set1_pd(-0.5), _mm512_mul_pd(z, _mm512_set1_pd(1.0 / 24)));
        const __m512d cb = _mm512_add_pd(_mm512_set1_pd(-1.0 / 720), _mm512_mul_pd(z, _mm512_set1_pd(1.0 / 40320)));
        const __m512d cc = _mm512_set1_pd(-1.0 / 3628800);
        const __m512d cosine =
            _mm512_add_pd(one, _mm512_mul_pd(z, _mm512_add_pd(ca, _mm512_mul_pd(z2, _mm512_add_pd(cb, _mm512_mul_pd(z2, cc))))));
        const __mmask8 odd = _mm256_cmpeq_epi32_mask(_mm256_and_si256(quadrant, oneBit), oneBit);
        const __mmask8 negative = _mm256_cmpeq_epi32_mask(_mm256_and_si256(quadrant, twoBit), twoBit);
        const __m512d chosen = _mm512_mask_blend_pd(odd, sine, cosine);
        const __m512d v = _mm512_castsi512_pd(
            _mm512_mask_xor_epi64(_mm512_castpd_si512(chosen), negative, _mm512_castpd_si512(chosen), signBit));
        const __m512d e = _mm512_mul_pd(_mm512_mul_pd(v, depthWide), _mm512_set1_pd(Ln2));
        const __m512d e2 = _mm512_mul_pd(e, e);
        const __m512d low = _mm512_add_pd(one, _mm512_mul_pd(e, _mm512_add_pd(one, _mm512_mul_pd(e, _mm512_set1_pd(0.5)))));
        const __m512d high = _mm512_mul_pd(
            _mm512_mul_pd(e2, e), _mm512_add_pd(_mm512_add_pd(_mm512_set1_pd(1.0 / 6), _mm512_mul_pd(e, _mm512_set1_pd(1.0 / 24))),
                                                _mm512_mul_pd(e2, _mm512_set1_pd(1.0 / 120))));
        const __m512d p = _mm512_add_pd(low, high);
        const __m512d margin = _mm512_mul_pd(
            p, _mm512_add_pd(_mm512_add_pd(fixedMargin, _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(e2, e2), e2), _mm512_set1_pd(1.0 / 600))),
                             _mm512_set1_pd(0x1p-48)));
        const __m256 below = _mm512_maskz_cvtpd_ps(0xFF, _mm512_sub_pd(p, margin));
        const __m256 above = _mm512_maskz_cvtpd_ps(0xFF, _mm512_add_pd(p, margin));
        const int same = _mm256_cmp_ps_mask(below, above, _CMP_EQ_OQ) & inRange;
        _mm256_storeu_ps(out + i, _mm512_maskz_cvtpd_ps(0xFF, p));
        if (same != 0xFF)
            for (int k = 0; k < 8; ++k)
                if ((same >> k & 1) == 0) out[i + k] = exact(arguments[i + k], depth);
    }
    return i;
}
#endif

// speed(arguments[i], depth) for i below n, two at a time in SSE2 lanes where the processor
// has them (four in AVX2 lanes when `wide`, eight in AVX-512 lanes when `widest`, which the
// caller sets only where the processor has them): each lane takes the fast path's operations in the same order, and a lane whose
// argument is out of range or whose interval straddles a rounding takes libm's chain.
inline void speeds(const double* arguments, int n, float depth, float* out, bool wide = false, bool widest = false) {
    int i = 0;
#if defined(__SSE2__)
    if (depth >= -0.0625f && depth <= 0.0625f) {
#if defined(QOLV_CHORUS_WIDE)
        if (widest) i = speedsWidest(arguments, n, depth, out);
        if (wide) i += speedsWide(arguments + i, n - i, depth, out + i);
#else
        (void)wide;
        (void)widest;
#endif
        constexpr double Ln2 = 0.69314718055994530942;
        constexpr double TwoOverPi = 0.63661977236758134308;
        constexpr double HalfPi = 1.57079632679489661923;
        const double d = depth;
        const __m128d depthWide = _mm_set1_pd(d);
        const __m128d fixedMargin = _mm_set1_pd(Ln2 * 1.3e-10 * std::fabs(d));
        const __m128d one = _mm_set1_pd(1.0);
        const __m128d signBit = _mm_set1_pd(-0.0);
        const __m128i oneBit = _mm_set1_epi32(1);
        const __m128i twoBit = _mm_set1_epi32(2);
        for (; i + 2 <= n; i += 2) {
            const __m128d x = _mm_loadu_pd(arguments + i);
            const __m128d inRange = _mm_and_pd(_mm_cmpge_pd(x, _mm_set1_pd(-32.0)), _mm_cmple_pd(x, _mm_set1_pd(32.0)));
            // fastSin
            const __m128d t = _mm_mul_pd(x, _mm_set1_pd(TwoOverPi));
            const __m128d up = _mm_cmpge_pd(t, _mm_setzero_pd());
            const __m128d half = _mm_or_pd(_mm_and_pd(up, _mm_set1_pd(0.5)), _mm_andnot_pd(up, _mm_set1_pd(-0.5)));
            const __m128i quadrant = _mm_cvttpd_epi32(_mm_add_pd(t, half));
            const __m128d r = _mm_sub_pd(x, _mm_mul_pd(_mm_cvtepi32_pd(quadrant), _mm_set1_pd(HalfPi)));
            const __m128d z = _mm_mul_pd(r, r);
            const __m128d z2 = _mm_mul_pd(z, z);
            const __m128d sa = _mm_add_pd(_mm_set1_pd(-1.0 / 6), _mm_mul_pd(z, _mm_set1_pd(1.0 / 120)));
            const __m128d sb = _mm_add_pd(_mm_set1_pd(-1.0 / 5040), _mm_mul_pd(z, _mm_set1_pd(1.0 / 362880)));
            const __m128d sc = _mm_set1_pd(-1.0 / 39916800);
            const __m128d sine = _mm_add_pd(
                r, _mm_mul_pd(_mm_mul_pd(r, z), _mm_add_pd(sa, _mm_mul_pd(z2, _mm_add_pd(sb, _mm_mul_pd(z2, sc))))));
            const __m128d ca = _mm_add_pd(_mm_set1_pd(-0.5), _mm_mul_pd(z, _mm_set1_pd(1.0 / 24)));
            const __m128d cb = _mm_add_pd(_mm_set1_pd(-1.0 / 720), _mm_mul_pd(z, _mm_set1_pd(1.0 / 40320)));
            const __m128d cc = _mm_set1_pd(-1.0 / 3628800);
            const __m128d cosine =
                _mm_add_pd(one, _mm_mul_pd(z, _mm_add_pd(ca, _mm_mul_pd(z2, _mm_add_pd(cb, _mm_mul_pd(z2, cc))))));
            // Each quadrant's bits widened to its lane's 64 bits.
            const __m128i wide = _mm_shuffle_epi32(quadrant, _MM_SHUFFLE(1, 1, 0, 0));
            const __m128d odd = _mm_castsi128_pd(_mm_cmpeq_epi32(_mm_and_si128(wide, oneBit), oneBit));
            const __m128d negative = _mm_castsi128_pd(_mm_cmpeq_epi32(_mm_and_si128(wide, twoBit), twoBit));
            __m128d v = _mm_or_pd(_mm_and_pd(odd, cosine), _mm_andnot_pd(odd, sine));
            v = _mm_xor_pd(v, _mm_and_pd(negative, signBit));
            // 2^(sine × depth) as e^x
            const __m128d e = _mm_mul_pd(_mm_mul_pd(v, depthWide), _mm_set1_pd(Ln2));
            const __m128d e2 = _mm_mul_pd(e, e);
            const __m128d low = _mm_add_pd(one, _mm_mul_pd(e, _mm_add_pd(one, _mm_mul_pd(e, _mm_set1_pd(0.5)))));
            const __m128d high = _mm_mul_pd(
                _mm_mul_pd(e2, e),
                _mm_add_pd(_mm_add_pd(_mm_set1_pd(1.0 / 6), _mm_mul_pd(e, _mm_set1_pd(1.0 / 24))),
                           _mm_mul_pd(e2, _mm_set1_pd(1.0 / 120))));
            const __m128d p = _mm_add_pd(low, high);
            const __m128d margin = _mm_mul_pd(
                p, _mm_add_pd(_mm_add_pd(fixedMargin, _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(e2, e2), e2), _mm_set1_pd(1.0 / 600))),
                              _mm_set1_pd(0x1p-48)));
            const __m128 below = _mm_cvtpd_ps(_mm_sub_pd(p, margin));
            const __m128 above = _mm_cvtpd_ps(_mm_add_pd(p, margin));
            const int same = _mm_movemask_ps(_mm_cmpeq_ps(below, above)) & _mm_movemask_pd(inRange) & 3;
            float lanes[4];
            _mm_storeu_ps(lanes, _mm_cvtpd_ps(p));
            out[i] = (same & 1) ? lanes[0] : exact(arguments[i], depth);
            out[i + 1] = (same & 2) ? lanes[1] : exact(arguments[i + 1], depth);
        }
    }
#endif
    for (; i < n; ++i) out[i] = speed(arguments[i], depth);
}

}  // namespace chorusspeed

}  // namespace qolv
