// The oscillators' per-sample pieces (sources, reads, glide, advance, the matrix sums and the
// voice filter), shared by renderSample and the block renderers. Not for use outside src/voice/.
#pragma once

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "voice/arith.h"
#include "voice/voice.h"
#include "voice/voice_detail.h"

namespace qolv {

namespace voicedetail {

using voicedetail::cell;
using voicedetail::field;

constexpr int TableScale = 65;  // a step of 1.0 moves a table oscillator 65 entries

// Where an oscillator reads: a wave table played as a forward loop, or the zone's data.
struct Source {
    const int16_t* left;
    const int16_t* right;
    int32_t end;
    int32_t loopLength;
    int32_t limit;
    int8_t loopMode;
    bool table;
};

// The index an oscillator reads at; only the reading is limited, never the position.
inline int32_t readIndex(const Source& s, uint64_t pos) {
    int32_t i = static_cast<int32_t>(static_cast<uint32_t>(pos >> 32));
    if (s.loopMode == LoopModeOff) {
        const uint32_t last = static_cast<uint32_t>(s.end) - 2u;
        if (static_cast<uint32_t>(i) > last) i = static_cast<int32_t>(last);
    }
    if (i < 0) i = 0;
    return i;
}

inline float tap(const int16_t* d, int64_t k, int32_t limit) {
    return (k >= 0 && k < limit) ? static_cast<float>(d[k]) : 0.0f;
}

#if defined(__SSE2__)
// The interpolator's polynomial (voicedetail::interpolateCore) with the terms paired in the two
// lanes of each operation: upper = (y1, y2), lower = (y0, ym1). Each lane computes the same IEEE
// operation on the same operands as the scalar form, so the result is the same.
inline float interpolatePairs(__m128d upper, __m128d lower, uint32_t fraction) {
    const double z = static_cast<double>(fraction) * (1.0 / FixedOne) - 0.5;
    const __m128d even = _mm_add_pd(upper, lower);  // (even1, even2)
    const __m128d odd = _mm_sub_pd(upper, lower);   // (odd1, odd2)
    const __m128d e01 = _mm_mul_pd(even, _mm_set_pd(InterpFar[0], InterpNear[0]));
    const __m128d o01 = _mm_mul_pd(odd, _mm_set_pd(InterpFar[1], InterpNear[1]));
    const __m128d e23 = _mm_mul_pd(even, _mm_set_pd(InterpFar[2], InterpNear[2]));
    const __m128d o23 = _mm_mul_pd(odd, _mm_set_pd(InterpFar[3], InterpNear[3]));
    // (c0, c1): the first terms plus the second; (c2, c3): the second terms minus the first.
    const __m128d c01 = _mm_add_pd(_mm_unpacklo_pd(e01, o01), _mm_unpackhi_pd(e01, o01));
    const __m128d c23 = _mm_sub_pd(_mm_unpackhi_pd(e23, o23), _mm_unpacklo_pd(e23, o23));
    const double c0 = _mm_cvtsd_f64(c01);
    const double c1 = _mm_cvtsd_f64(_mm_unpackhi_pd(c01, c01));
    const double c2 = _mm_cvtsd_f64(c23);
    const double c3 = _mm_cvtsd_f64(_mm_unpackhi_pd(c23, c23));
    return static_cast<float>(((c3 * z + c2) * z + c1) * z + c0);
}

// Each lane rounded to float, as a stored value is.
inline __m128d roundToFloat(__m128d x) { return _mm_cvtps_pd(_mm_cvtpd_ps(x)); }
#endif

// The four inputs interpolated; with shaping, a positive y0 scales all four by the shape gain.
inline float shapedInterpolate(float ym1, float y0, float y1, float y2, uint32_t fraction, bool shaping,
                               double shapeGain) {
    if (shaping && y0 > 0.0f) {
        ym1 = static_cast<float>(shapeGain * ym1);
        y0 = static_cast<float>(shapeGain * y0);
        y1 = static_cast<float>(shapeGain * y1);
        y2 = static_cast<float>(shapeGain * y2);
    }
    return voicedetail::interpolateCore(ym1, y0, y1, y2, fraction);
}

// Entries i-1 .. i+2, all inside the data, interpolated; with shaping, a positive entry at i
// scales all four inputs by the shape gain.
__attribute__((always_inline)) inline float readInterior(const int16_t* d, int32_t i, uint32_t fraction, bool shaping,
                                                         double shapeGain) {
#if defined(__SSE2__)
    // The four entries widened to int32 and converted to double (exact, as through float).
    int64_t four;
    std::memcpy(&four, d + i - 1, sizeof four);
    const __m128i raw = _mm_cvtsi64_si128(four);
    const __m128i wide = _mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16);              // ym1, y0, y1, y2
    const __m128d first = _mm_cvtepi32_pd(wide);                                         // (ym1, y0)
    __m128d upper = _mm_cvtepi32_pd(_mm_shuffle_epi32(wide, _MM_SHUFFLE(3, 2, 3, 2)));  // (y1, y2)
    __m128d lower = _mm_shuffle_pd(first, first, 1);                                     // (y0, ym1)
    if (shaping && d[i] > 0) {
        const __m128d gain = _mm_set1_pd(shapeGain);
        upper = roundToFloat(_mm_mul_pd(gain, upper));
        lower = roundToFloat(_mm_mul_pd(gain, lower));
    }
    return interpolatePairs(upper, lower, fraction);
#else
    return shapedInterpolate(d[i - 1], d[i], d[i + 1], d[i + 2], fraction, shaping, shapeGain);
#endif
}

// Two channels at the same interior index, the left in the low lanes and the right in the
// high ones; each lane runs the scalar interpolator's operations in order.
inline void readInteriorPair(const int16_t* left, const int16_t* right, int32_t i, uint32_t fraction, float& outLeft,
                             float& outRight) {
#if defined(__SSE2__)
    auto four = [](const int16_t* d) {
        int64_t bits;
        std::memcpy(&bits, d, sizeof bits);
        const __m128i raw = _mm_cvtsi64_si128(bits);
        return _mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16);
    };
    const __m128i l = four(left + i - 1);
    const __m128i r = four(right + i - 1);
    const __m128i low = _mm_unpacklo_epi32(l, r);   // ym1, y0 of (left, right)
    const __m128i high = _mm_unpackhi_epi32(l, r);  // y1, y2 of (left, right)
    const __m128d ym1 = _mm_cvtepi32_pd(low);
    const __m128d y0 = _mm_cvtepi32_pd(_mm_shuffle_epi32(low, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m128d y1 = _mm_cvtepi32_pd(high);
    const __m128d y2 = _mm_cvtepi32_pd(_mm_shuffle_epi32(high, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m128d z = _mm_set1_pd(static_cast<double>(fraction) * (1.0 / FixedOne) - 0.5);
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
    outLeft = _mm_cvtss_f32(rounded);
    outRight = _mm_cvtss_f32(_mm_shuffle_ps(rounded, rounded, _MM_SHUFFLE(1, 1, 1, 1)));
#else
    outLeft = readInterior(left, i, fraction, false, 0.0);
    outRight = readInterior(right, i, fraction, false, 0.0);
#endif
}

// One channel at index i (i >= 0). Entries outside 0..limit-1 count as 0 and are not read.
// With shaping, a positive entry at i scales all four inputs by the shape gain.
__attribute__((always_inline)) inline float readChannel(const int16_t* d, int32_t i, uint32_t fraction, int32_t limit, bool shaping,
                         double shapeGain) {
    if (i >= 1 && static_cast<int64_t>(i) + 3 <= limit) return readInterior(d, i, fraction, shaping, shapeGain);
    const int64_t k = i;
    return shapedInterpolate(tap(d, k - 1, limit), tap(d, k, limit), tap(d, k + 1, limit), tap(d, k + 2, limit),
                             fraction, shaping, shapeGain);
}

// Rule G: the step moves linearly toward its target; a step of 0 (fresh voice) jumps.
inline uint64_t glideTo(uint64_t current, uint64_t target, int64_t glide) {
    if (glide == 0 || current == 0) return target;
    if (static_cast<int64_t>(target) > static_cast<int64_t>(current)) {
        current += static_cast<uint64_t>(glide);
        if (static_cast<int64_t>(current) > static_cast<int64_t>(target)) current = target;
    } else {
        current -= static_cast<uint64_t>(glide);
        if (static_cast<int64_t>(current) < static_cast<int64_t>(target)) current = target;
    }
    return current;
}

// Rule L: advance by increment plus offset (never less than 16/2^32), then the loop end
// handling on the whole part; the fraction is kept.
inline void advance(uint64_t& pos, uint64_t increment, uint64_t offset, const Source& s, uint8_t& reverse,
                    int32_t& active) {
    uint64_t step = increment + offset;
    if (static_cast<int64_t>(step) < 16) step = 16;
    const bool backwards = reverse == 1;
    if (backwards) {
        if ((pos >> 32) != 0) pos -= step;
    } else {
        pos += step;
    }
    const uint32_t w = static_cast<uint32_t>(pos >> 32);
    const uint32_t e = static_cast<uint32_t>(s.end);
    const uint32_t lp = static_cast<uint32_t>(s.loopLength);
    const int32_t start = static_cast<int32_t>(e - lp);
    // Only a whole part that the loop handling changes is written back.
    auto setWhole = [&pos](uint32_t whole) { pos = (static_cast<uint64_t>(whole) << 32) | (pos & 0xFFFFFFFFu); };
    switch (s.loopMode) {
        case LoopModeOff:
            if (!backwards) {
                if (w >= e) {
                    setWhole(e);
                    active = 0;
                }
            } else if (static_cast<int32_t>(w) <= 0) {
                setWhole(0);
                active = 0;
            }
            break;
        case LoopModeForward:
            if (!backwards) {
                if (w >= e) setWhole(w - lp);
            } else if (static_cast<int32_t>(w) <= start) {
                setWhole(w + lp);
            }
            break;
        case LoopModePingPong:
            if (!backwards) {
                if (w >= e) {
                    setWhole(e);
                    reverse = 1;
                }
            } else if (static_cast<int32_t>(w) <= start) {
                setWhole(static_cast<uint32_t>(start));
                reverse = 0;
            }
            break;
        default:
            break;
    }
}

// The matrix sources of the current sample, indexed by row.
struct Sources {
    double value[4];
};

inline Sources sourcesOf(const Voice& v) {
    return {{static_cast<double>(v.state.mod1), static_cast<double>(v.state.mod2),
             static_cast<double>(v.state.env1.level), static_cast<double>(v.state.env2.level)}};
}

// The sums of the matrix columns, term by term in the order of the model. A column whose cells
// are all exactly 0 sums to ±0 while the sources are finite; where the sign of that zero cannot
// show, the sum is not computed: the pitch offset truncates it to 0, the level adds +0 or 1 to
// it, and the filter sums add it to their base (a zero base clamps to the same limit either
// way). Shape sums are always computed: the sign of their zero reaches the output.
inline double sum4(const ModColumn& c, const Sources& s) {
    return c.cells[0] * s.value[0] + c.cells[1] * s.value[1] + c.cells[2] * s.value[2] + c.cells[3] * s.value[3];
}

// x − x is 0 exactly when x is finite.
inline bool finiteSources(const Voice& v) {
    return ((v.state.mod1 - v.state.mod1) + (v.state.mod2 - v.state.mod2)) +
               ((v.state.env1.level - v.state.env1.level) + (v.state.env2.level - v.state.env2.level)) ==
           0.0f;
}

inline double shapeGain(const Voice& v, const Sources& s, int column, double amount) {
    return 2.0 * (sum4(v.plan.columns[column], s) * amount);
}

inline int64_t pitchOffset(const Voice& v, const Sources& s, bool finite, int column) {
    const ModColumn& c = v.plan.columns[column];
    if (c.empty && finite) return 0;
    return trunc64((c.cells[ModRowMod1] * s.value[ModRowMod1] + c.cells[ModRowEnv1] * s.value[ModRowEnv1] +
                    c.cells[ModRowEnv2] * s.value[ModRowEnv2]) *
                   FixedOne);
}

inline double amplitude(const Voice& v, const Sources& s, bool finite, int column, float noLfo, float level) {
    const ModColumn& c = v.plan.columns[column];
    const double sum = c.empty && finite ? 0.0
                                         : c.cells[ModRowMod1] * s.value[ModRowMod1] +
                                               c.cells[ModRowMod2] * s.value[ModRowMod2];
    return (sum + static_cast<double>(noLfo)) * static_cast<double>(level);
}

inline double filterSum(const Voice& v, const Sources& s, bool finite, int column, double base) {
    const ModColumn& c = v.plan.columns[column];
    if (c.empty && finite) return base;
    return base + c.cells[0] * s.value[0] + c.cells[1] * s.value[1] + c.cells[2] * s.value[2] +
           c.cells[3] * s.value[3];
}

// Rule F: the clamped coefficients; the feedback costs a division, so it is recomputed only
// when the coefficients change.
inline float clampCutoff(double cut) { return cut < 0.05f ? 0.05f : (cut > 0.9f ? 0.9f : static_cast<float>(cut)); }
inline float clampResonance(double res) {
    return res < 0.05f ? 0.05f : (res > 0.98f ? 0.98f : static_cast<float>(res));
}

__attribute__((always_inline)) inline void storeFilterCoefficients(VoiceState& s, float f, float q) {
    if (f != s.filterF || q != s.filterQ) {
        s.filterF = f;
        s.filterQ = q;
        s.filterK = 1.0f - f;
        s.filterFeedback = static_cast<float>(static_cast<double>(q) * (1.0 + 1.0 / static_cast<double>(s.filterK)));
    }
}

inline void storeFilterCoefficients(Voice& v, float f, float q) { storeFilterCoefficients(v.state, f, q); }

inline void filterCoefficients(Voice& v, const Sources& s, bool finite) {
    storeFilterCoefficients(v, clampCutoff(filterSum(v, s, finite, ModToCutoff, v.plan.filterCutoff)),
                            clampResonance(filterSum(v, s, finite, ModToResonance, v.plan.filterResonance)));
}

inline uint32_t bitsOf(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// The matrix values of the current sample: taken from v.mods when its inputs are those of
// this sample, else computed (every value the plan can ask for) and kept.
inline const ModValues& modValues(Voice& v) {
    const uint32_t in[8] = {bitsOf(v.state.mod1),       bitsOf(v.state.mod2),      bitsOf(v.state.level1),
                            bitsOf(v.state.level2),     bitsOf(v.state.noLfo1),    bitsOf(v.state.noLfo2),
                            bitsOf(v.state.env1.level), bitsOf(v.state.env2.level)};
    ModValues& m = v.mods;
    uint32_t change = 0;
    for (int k = 0; k < 8; ++k) change |= in[k] ^ m.inputs[k];
    if (m.valid && change == 0) return m;
    const VoicePlan& plan = v.plan;
    const Sources src = sourcesOf(v);
    const bool finite = finiteSources(v);
    m.pitch1 = pitchOffset(v, src, finite, ModToPitch1);
    m.pitch2 = pitchOffset(v, src, finite, ModToPitch2);
    m.shapeGain1 = plan.shaping1 ? shapeGain(v, src, ModToShape1, plan.shape1) : 0.0;
    m.shapeGain2 = plan.shaping2 ? shapeGain(v, src, ModToShape2, plan.shape2) : 0.0;
    m.amp1 = static_cast<float>(amplitude(v, src, finite, ModToLevel1, v.state.noLfo1, v.state.level1));
    m.amp2 = static_cast<float>(amplitude(v, src, finite, ModToLevel2, v.state.noLfo2, v.state.level2));
    if (plan.filtering) {
        m.filterF = clampCutoff(filterSum(v, src, finite, ModToCutoff, plan.filterCutoff));
        m.filterQ = clampResonance(filterSum(v, src, finite, ModToResonance, plan.filterResonance));
    }
    for (int k = 0; k < 8; ++k) m.inputs[k] = in[k];
    m.valid = true;
    return m;
}

// The voice waveshaper with amount a.
inline float shapeValue(float v, float a) {
    // The product of two floats is exact in double, so its one rounding to float is the float
    // product's.
    const float x = v * OneOver32767;
    const double ax = std::fabs(static_cast<double>(x));
    const double da = a;
    const double numerator = (32767.0 * x) * (ax + da);
    const double denominator = (static_cast<double>(x) * x + (da - 1.0) * ax) + 1.0;
    return static_cast<float>(numerator / denominator);
}

// The voice filter on one channel with coefficients k = 1 - f, f and the feedback.
inline float twoPole(float k, float f, float feedback, bool lowPass, float& b0, float& b1, float input) {
    // The 1.0 added at the input keeps the state away from denormals in silence; the low-pass
    // output carries it as an offset of 1.
    const double x = static_cast<double>(input) + 1.0;
    b0 = static_cast<float>(static_cast<double>(k) * b0 +
                            static_cast<double>(f) * (x + static_cast<double>(feedback) * (b0 - static_cast<double>(b1))));
    b1 = static_cast<float>(static_cast<double>(k) * b1 + static_cast<double>(f) * b0);
    if (lowPass) return b1;
    return static_cast<float>(x - b1);
}

inline float twoPole(const Voice& v, float& b0, float& b1, float input) {
    return twoPole(v.state.filterK, v.state.filterF, v.state.filterFeedback, v.plan.lowPass, b0, b1, input);
}

// Whether a frame's step leaves an envelope as it is: idle, or in its sustain at the sustain
// level itself (the step stores the sustain level again and touches nothing else).
inline bool envelopeHolds(const Envelope& e, float sustain) {
    return e.stage == StageIdle || (e.stage == StageSustain && bitsOf(e.level) == bitsOf(sustain));
}

// Whether this frame's step leaves every input of the matrix as it is, the LFOs' values aside:
// all four envelopes hold, and the levels and modulation values stored are those the step
// would store again. While that lasts, a frame's step only moves the LFOs, and the matrix
// values change only when an LFO's move changes the bits of its modulation value.
__attribute__((always_inline)) inline bool holds(const VoiceState& h, const VoicePlan& plan, const WaveTables& tables) {
    return envelopeHolds(h.env1, plan.sustain1) && envelopeHolds(h.env2, plan.sustain2) &&
           envelopeHolds(h.modEnv1, plan.modSustain1) && envelopeHolds(h.modEnv2, plan.modSustain2) &&
           bitsOf(h.level1) == bitsOf(h.env1.level * plan.level1Env1 * plan.level1Env2) &&
           bitsOf(h.level2) == bitsOf(h.env2.level * plan.level2Env1 * plan.level2Env2) &&
           bitsOf(h.noLfo1) == bitsOf(plan.noLfo1) && bitsOf(h.noLfo2) == bitsOf(plan.noLfo2) &&
           bitsOf(h.mod1) == bitsOf(tables.degreeSine[h.lfo1Index] * h.modEnv1.level) &&
           bitsOf(h.mod2) == bitsOf(tables.degreeSine[h.lfo2Index] * h.modEnv2.level);
}

// One LFO's part of a frame's step while the envelopes hold; returns whether the bits of its
// modulation value changed.
__attribute__((always_inline)) inline bool stepHeldLfo(int32_t& index, int32_t& counter, int32_t rate, float& mod,
                                                       float level, const WaveTables& tables) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
    if (counter <= rate) return false;
    stepLfo(index, counter, rate);
    const float next = tables.degreeSine[index] * level;
    const bool changed = bitsOf(next) != bitsOf(mod);
    mod = next;
    return changed;
}

}  // namespace voicedetail

}  // namespace qolv
