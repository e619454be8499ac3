// The sample player: a voice slot's sample data read with four-point interpolation, under
// the level ramp, through its loops.
#include "mix/sample_player.h"

#include <algorithm>
#include <cstring>

#include "mix/wide_lanes.h"
#include "song/format.h"
#include "voice/voice_detail.h"

#include "voice/arith.h"
#include "voice/voice_block.h"

namespace qolv::trackmix {

namespace {

inline float sampleAt(const int16_t* data, int64_t i, int64_t length) {
    return (i >= 0 && i < length) ? static_cast<float>(data[i]) : 0.0f;
}

// Whether the four entries around whole index p lie inside the data, where interpolate4 reads
// them as they are.
inline bool interior(int32_t p, uint32_t length) {
    const int64_t i = p;
    return i >= 1 && i + 3 <= static_cast<int64_t>(length);
}

// Four-point read around whole index p; entries outside 0..length-1 are 0 and are not read.
inline float readSample(const int16_t* data, int32_t p, uint32_t fraction, uint32_t length) {
    if (interior(p, length)) return interpolateInterior(data, p, fraction);
    const int64_t i = p;
    const int64_t n = length;
    float ym1, y0, y1, y2;
    if (i >= 1 && i + 2 < n) {
        ym1 = data[i - 1];
        y0 = data[i];
        y1 = data[i + 1];
        y2 = data[i + 2];
    } else {
        ym1 = sampleAt(data, i - 1, n);
        y0 = sampleAt(data, i, n);
        y1 = sampleAt(data, i + 1, n);
        y2 = sampleAt(data, i + 2, n);
    }
    return interpolate4(ym1, y0, y1, y2, fraction, p, static_cast<int32_t>(length));
}

#if defined(QOLV_MIX_WIDE)
using namespace widelanes;

// Four frames' four entries (from p - 1 on), widened to int32 and transposed: one vector per
// entry, one lane per frame.
QOLV_WIDE_INLINE __m128i entriesAround(const int16_t* data, int32_t at) {
    int64_t bits;
    std::memcpy(&bits, data + at - 1, sizeof bits);
    return _mm_cvtepi16_epi32(_mm_cvtsi64_si128(bits));
}
QOLV_WIDE_INLINE void fourEntries(const int16_t* data, const int32_t* p, __m256d& ym1, __m256d& y0, __m256d& y1,
                                  __m256d& y2) {
    const __m128i a = entriesAround(data, p[0]), b = entriesAround(data, p[1]);
    const __m128i c = entriesAround(data, p[2]), d = entriesAround(data, p[3]);
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
    const __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
    ym1 = _mm256_cvtepi32_pd(_mm_unpacklo_epi64(ab0, cd0));
    y0 = _mm256_cvtepi32_pd(_mm_unpackhi_epi64(ab0, cd0));
    y1 = _mm256_cvtepi32_pd(_mm_unpacklo_epi64(ab1, cd1));
    y2 = _mm256_cvtepi32_pd(_mm_unpackhi_epi64(ab1, cd1));
}

// One channel of four frames: the interpolator's operations in order (voicedetail::
// interpolateCore), rounded to float, then times the zone level and the frame's level.
QOLV_WIDE_INLINE __m128 interpolateFour(const int16_t* data, const int32_t* p, __m256d z, __m256d zone,
                                        __m256d level) {
    __m256d ym1, y0, y1, y2;
    fourEntries(data, p, ym1, y0, y1, y2);
    using voicedetail::InterpFar;
    using voicedetail::InterpNear;
    const __m256d even1 = _mm256_add_pd(y1, y0);
    const __m256d odd1 = _mm256_sub_pd(y1, y0);
    const __m256d even2 = _mm256_add_pd(y2, ym1);
    const __m256d odd2 = _mm256_sub_pd(y2, ym1);
    const __m256d c0 = _mm256_add_pd(_mm256_mul_pd(even1, _mm256_set1_pd(InterpNear[0])), _mm256_mul_pd(even2, _mm256_set1_pd(InterpFar[0])));
    const __m256d c1 = _mm256_add_pd(_mm256_mul_pd(odd1, _mm256_set1_pd(InterpNear[1])), _mm256_mul_pd(odd2, _mm256_set1_pd(InterpFar[1])));
    const __m256d c2 = _mm256_sub_pd(_mm256_mul_pd(even2, _mm256_set1_pd(InterpFar[2])), _mm256_mul_pd(even1, _mm256_set1_pd(InterpNear[2])));
    const __m256d c3 = _mm256_sub_pd(_mm256_mul_pd(odd2, _mm256_set1_pd(InterpFar[3])), _mm256_mul_pd(odd1, _mm256_set1_pd(InterpNear[3])));
    const __m256d value =
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(c3, z), c2), z), c1), z), c0);
    const __m256d sample = _mm256_cvtps_pd(_mm256_cvtpd_ps(value));
    return _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_mul_pd(sample, zone), level));
}

// Frames [0, m - m % 4) of a stretch that stays inside the data and meets no end, from
// `position` in steps of `step`: four frames per AVX2 operation. Returns the frames done.
QOLV_WIDE int interiorStretch(const int16_t* dataLeft, const int16_t* dataRight, uint64_t position, uint64_t step,
                              const float* levels, double zoneLevel, float* outLeft, float* outRight, int m) {
    const __m256d zone = _mm256_set1_pd(zoneLevel);
    // The four frames' positions in 64-bit lanes; a fraction (below 2^32) becomes a double
    // exactly through the bits of 2^52 + fraction.
    __m256i at = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<int64_t>(position)),
                                  _mm256_set_epi64x(static_cast<int64_t>(3 * step), static_cast<int64_t>(2 * step),
                                                    static_cast<int64_t>(step), 0));
    const __m256i advance = _mm256_set1_epi64x(static_cast<int64_t>(4 * step));
    const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
    const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d twoTo52 = _mm256_set1_pd(4503599627370496.0);
    int n = 0;
    for (; n + 4 <= m; n += 4) {
        int32_t p[4];
        for (int k = 0; k < 4; ++k)
            p[k] = static_cast<int32_t>(static_cast<uint32_t>((position + static_cast<uint64_t>(n + k) * step) >> 32));
        const __m256d fraction =
            _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(at, low32), exponent)), twoTo52);
        const __m256d zz = _mm256_sub_pd(_mm256_mul_pd(fraction, _mm256_set1_pd(1.0 / FixedOne)), _mm256_set1_pd(0.5));
        at = _mm256_add_epi64(at, advance);
        const __m256d level = _mm256_cvtps_pd(_mm_loadu_ps(levels + n));
        _mm_storeu_ps(outLeft + n, interpolateFour(dataLeft, p, zz, zone, level));
        if (dataRight != nullptr) {
            _mm_storeu_ps(outRight + n, interpolateFour(dataRight, p, zz, zone, level));
        } else {
            _mm_storeu_ps(outRight + n, _mm_setzero_ps());
        }
    }
    return n;
}
#endif

// The frames from here on that stay inside the data and meet no end or loop point, moving
// forward while playing (not releasing): each frame's four entries lie inside the data and the
// whole part after its step stays below the end that the loop mode watches. 0 if none. (Used
// only by the AVX2 stretch.)
[[maybe_unused]] inline int interiorFrames(int32_t state, uint8_t direction, int8_t loopMode, uint64_t position, uint64_t step,
                          uint32_t length, uint32_t endIndex, uint32_t loopEnd, int frames) {
    if (state != SampleStatePlaying || direction != 0 || frames <= 0) return 0;
    uint32_t bound;
    if (loopMode == LoopModeOff) {
        bound = endIndex;
    } else if (loopMode == LoopModeForward || loopMode == LoopModePingPong) {
        bound = loopEnd;
    } else {
        return 0;
    }
    const uint32_t whole = static_cast<uint32_t>(position >> 32);
    if (whole < 1 || bound == 0 || length < 4) return 0;
    // The largest whole part a frame's position (and the next frame's) may have.
    uint64_t top = std::min<uint64_t>({bound - 1u, length - 3u, 0x7fffffffu});
    const uint64_t last = (top << 32) | 0xffffffffu;
    if (position > last) return 0;
    if (step == 0) return frames;
    const uint64_t steps = (last - position) / step;  // frames k whose next position stays within
    return static_cast<int>(std::min<uint64_t>(steps, static_cast<uint64_t>(frames)));
}

}  // namespace

int renderSamplePath(VoiceSlot& s, int frames, float* outLeft, float* outRight, float* levels) {
    const int16_t* const dataLeft = s.sampleLeft;
    const int16_t* const dataRight = s.sampleRight;
    const bool stereo = s.channels == 2;
    const uint32_t length = s.length;
    const double zoneLevel = s.zoneLevel;
    const uint64_t step = s.targetStep;
    const int8_t loopMode = s.loopMode;
    const uint32_t endIndex = s.endIndex;
    const uint32_t loopEnd = static_cast<uint32_t>(s.loopEnd);
    const uint32_t loopStart = static_cast<uint32_t>(s.loopStart);
    int32_t state = s.sampleState;
    float target = s.targetLevel;
    float level = s.currentLevel;
    uint64_t position = s.samplePosition;
    uint8_t direction = s.direction;

    int n = 0;
#if defined(QOLV_MIX_WIDE)
    const bool wide = wideLanes() && dataLeft != nullptr && (!stereo || dataRight != nullptr);
#endif
    for (; n < frames; ++n) {
        if (state != SampleStatePlaying && state != SampleStateReleasing) break;
#if defined(QOLV_MIX_WIDE)
        if (wide) {
            const int m = interiorFrames(state, direction, loopMode, position, step, length, endIndex, loopEnd, frames - n);
            if (m >= 4) {
                // The levels first, then the outputs.
                fillMovedLevels(levels + n, 0, m, level, target);
                const int done = interiorStretch(dataLeft, stereo ? dataRight : nullptr, position, step, levels + n,
                                                 zoneLevel, outLeft + n, outRight + n, m);
                position += static_cast<uint64_t>(done) * step;
                level = levels[n + done - 1];
                n += done;
                if (n == frames) break;
            }
        }
#endif
        if (state == SampleStateReleasing) {
            target = 0.0f;
            if (level < 0.01f) state = SampleStateIdle;  // still rendered in this frame
        }
        level = movedLevel(level, target);
        levels[n] = level;

        const int32_t p = static_cast<int32_t>(static_cast<uint32_t>(position >> 32));
        const uint32_t fraction = static_cast<uint32_t>(position);
        float left = 0.0f;
        float right = 0.0f;
        if (dataLeft && stereo && dataRight && interior(p, length)) {
            // Both channels of an interior position are read together.
            float l, r;
            interpolateInteriorPair(dataLeft, dataRight, p, fraction, l, r);
            left = static_cast<float>(static_cast<double>(l) * zoneLevel * level);
            right = static_cast<float>(static_cast<double>(r) * zoneLevel * level);
        } else {
            if (dataLeft) {
                const float v = readSample(dataLeft, p, fraction, length);
                left = static_cast<float>(static_cast<double>(v) * zoneLevel * level);
            }
            if (stereo && dataRight) {
                const float v = readSample(dataRight, p, fraction, length);
                right = static_cast<float>(static_cast<double>(v) * zoneLevel * level);
            }
        }
        outLeft[n] = left;
        outRight[n] = right;

        if (direction == 1) {
            if (p > 0) position -= step;
        } else {
            position += step;
        }

        uint32_t whole = static_cast<uint32_t>(position >> 32);
        const uint32_t before = whole;
        switch (loopMode) {
            case LoopModeOff:
                if (whole >= endIndex) {
                    whole = endIndex;
                    state = SampleStateIdle;
                }
                break;
            case LoopModeForward:
                if (whole >= loopEnd) whole = loopStart;
                break;
            case LoopModePingPong:
                if (direction == 0) {
                    if (whole >= loopEnd) {
                        whole = loopEnd;
                        direction = 1;
                    }
                } else if (static_cast<int32_t>(whole) <= static_cast<int32_t>(loopStart)) {
                    direction = 0;
                    whole = loopStart;
                }
                break;
            default:
                break;
        }
        if (whole != before) position = (static_cast<uint64_t>(whole) << 32) | static_cast<uint32_t>(position);
    }
    s.sampleState = state;
    s.targetLevel = target;
    s.currentLevel = level;
    s.samplePosition = position;
    s.direction = direction;
    return n;
}

}  // namespace qolv::trackmix
