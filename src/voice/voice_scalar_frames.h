// The scalar renderer's reads over frames: one oscillator's reads two frames at a time, each
// frame's interpolator in its own lane of two-double vectors. Every lane runs the operations of
// readInterior on the same operands in the same order, so each result is readInterior's.
// Internal to src/voice/.
#pragma once

#include <cstdint>
#include <cstring>

#include "voice/osc_detail.h"

namespace qolv {

namespace voicedetail {

// Entries i0-1 .. i0+2 and i1-1 .. i1+2, all inside the data, interpolated at fractions f0 and
// f1 (readInterior of each); with shaping, a frame whose entry at its index is positive scales
// its four inputs by its own shape gain.
__attribute__((always_inline)) inline void readInteriorFrames(const int16_t* d, int32_t i0, int32_t i1, uint32_t f0,
                                                              uint32_t f1, bool shaping, double gain0, double gain1,
                                                              float& out0, float& out1) {
#if defined(__SSE2__)
    auto four = [](const int16_t* p) {
        int64_t bits;
        std::memcpy(&bits, p, sizeof bits);
        const __m128i raw = _mm_cvtsi64_si128(bits);
        return _mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16);  // ym1, y0, y1, y2 as int32
    };
    const __m128i a = four(d + i0 - 1);
    const __m128i b = four(d + i1 - 1);
    const __m128i low = _mm_unpacklo_epi32(a, b);   // ym1, y0 of (frame 0, frame 1)
    const __m128i high = _mm_unpackhi_epi32(a, b);  // y1, y2 of (frame 0, frame 1)
    __m128d ym1 = _mm_cvtepi32_pd(low);
    __m128d y0 = _mm_cvtepi32_pd(_mm_shuffle_epi32(low, _MM_SHUFFLE(3, 2, 3, 2)));
    __m128d y1 = _mm_cvtepi32_pd(high);
    __m128d y2 = _mm_cvtepi32_pd(_mm_shuffle_epi32(high, _MM_SHUFFLE(3, 2, 3, 2)));
    if (shaping) {
        const __m128d positive = _mm_cmpgt_pd(y0, _mm_setzero_pd());
        if (_mm_movemask_pd(positive) != 0) {
            // A frame whose entry is not positive takes the gain 1, which leaves its entries
            // as they are (each is a float exactly).
            const __m128d gain = _mm_or_pd(_mm_and_pd(positive, _mm_set_pd(gain1, gain0)),
                                           _mm_andnot_pd(positive, _mm_set1_pd(1.0)));
            ym1 = roundToFloat(_mm_mul_pd(gain, ym1));
            y0 = roundToFloat(_mm_mul_pd(gain, y0));
            y1 = roundToFloat(_mm_mul_pd(gain, y1));
            y2 = roundToFloat(_mm_mul_pd(gain, y2));
        }
    }
    const __m128d z = _mm_sub_pd(
        _mm_mul_pd(_mm_set_pd(static_cast<double>(f1), static_cast<double>(f0)), _mm_set1_pd(1.0 / FixedOne)),
        _mm_set1_pd(0.5));
    const __m128d even1 = _mm_add_pd(y1, y0);
    const __m128d odd1 = _mm_sub_pd(y1, y0);
    const __m128d even2 = _mm_add_pd(y2, ym1);
    const __m128d odd2 = _mm_sub_pd(y2, ym1);
    auto k = [](double c) { return _mm_set1_pd(c); };
    const __m128d c0 = _mm_add_pd(_mm_mul_pd(even1, k(InterpNear[0])), _mm_mul_pd(even2, k(InterpFar[0])));
    const __m128d c1 = _mm_add_pd(_mm_mul_pd(odd1, k(InterpNear[1])), _mm_mul_pd(odd2, k(InterpFar[1])));
    const __m128d c2 = _mm_sub_pd(_mm_mul_pd(even2, k(InterpFar[2])), _mm_mul_pd(even1, k(InterpNear[2])));
    const __m128d c3 = _mm_sub_pd(_mm_mul_pd(odd2, k(InterpFar[3])), _mm_mul_pd(odd1, k(InterpNear[3])));
    const __m128d value =
        _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(c3, z), c2), z), c1), z), c0);
    const __m128 rounded = _mm_cvtpd_ps(value);
    out0 = _mm_cvtss_f32(rounded);
    out1 = _mm_cvtss_f32(_mm_shuffle_ps(rounded, rounded, _MM_SHUFFLE(1, 1, 1, 1)));
#else
    out0 = readInterior(d, i0, f0, shaping, gain0);
    out1 = readInterior(d, i1, f1, shaping, gain1);
#endif
}

}  // namespace voicedetail

}  // namespace qolv

