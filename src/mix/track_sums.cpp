// The sums of the mix: the shared chorus low-passes, frame by frame in track order; then the
// dry mix and the sends, track by track over the block (each frame's sums still in track
// order).
#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mix/block.h"
#include "mix/filter_units.h"
#include "mix/mix.h"
#include "mix/track_parts.h"
#include "mix/wide_lanes.h"

namespace qolv {

using namespace trackmix;

namespace {

constexpr float SendFloor = 0.008f;

}  // namespace

void mixBlockFrame(MixParts& engine, int i, int slot) {
    FrameMix& mix = engine.frame;
    MixControls& controls = engine.controls;
    mix.unmixedFrames[slot] = 0;  // its low-passes run here
    mix.lowpassedFrames[slot] = 0;
    mix.mixLeft = 0.0f;
    mix.mixRight = 0.0f;
    mix.reverbInLeft = 1.0f;
    mix.reverbInRight = 1.0f;
    const int trackCount = clampCount(engine.song.settings.trackCount);
    for (int t = 0; t < trackCount; ++t) {
        const TrackBlockOutput& b = engine.trackState[t].block.output[slot];
        float left = b.left[i];
        float right = b.right[i];
        // G. The chorus low-passes keep one state for the whole mix, run in track order.
        if (b.chorus) {
            left = left + chorusLowpassLeft(engine.filters, b.chorusLeft[i]);
            right = right + chorusLowpassRight(engine.filters, b.chorusRight[i]);
        }
        // H. Sums and sends, after pan and chorus, with the block's send settings. The meters
        // see every track; a muted one goes no further.
        const float peak = std::max(std::fabs(left), std::fabs(right));
        if (peak > controls.trackPeak[t]) controls.trackPeak[t] = peak;
        if (controls.muted[t] || controls.muteLevel[t] != 1.0f) {
            // A mute or an unmute that ramps; a track muted to 0 goes no further.
            if (controls.muted[t] && controls.muteLevel[t] <= 0.0f) continue;
            const float level =
                std::clamp(controls.muteLevel[t] + (controls.muted[t] ? -MuteStep : MuteStep), 0.0f, 1.0f);
            controls.muteLevel[t] = level;
            left = left * level;
            right = right * level;
        }
        if (controls.trackGain[t] != 1.0f) {
            left = left * controls.trackGain[t];
            right = right * controls.trackGain[t];
        }
        mix.mixLeft = mix.mixLeft + left;
        mix.mixRight = mix.mixRight + right;
        if (b.reverbSend > SendFloor) {
            mix.reverbInLeft = static_cast<float>(mix.reverbInLeft + static_cast<double>(left) * b.reverbSend);
            mix.reverbInRight = static_cast<float>(mix.reverbInRight + static_cast<double>(right) * b.reverbSend);
        }
        if (b.delaySendGain > SendFloor) {
            mix.delayInLeft = static_cast<float>(mix.delayInLeft + static_cast<double>(left) * b.delaySendGain);
            mix.delayInRight = static_cast<float>(mix.delayInRight + static_cast<double>(right) * b.delaySendGain);
        }
    }
}

namespace {

// The loops of the block mix in SSE2 lanes (the compiler leaves them scalar at -O2); each lane
// is the scalar formula's operations on its frame.

// The meter: the largest max(|left|, |right|) above `peak` (a NaN frame never counts).
inline float peakOf(const float* left, const float* right, int frames, float peak) {
    int i = 0;
#if defined(__SSE2__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 best = _mm_set1_ps(peak);
    for (; i + 4 <= frames; i += 4) {
        const __m128 l = _mm_and_ps(_mm_loadu_ps(left + i), magnitude);
        const __m128 r = _mm_and_ps(_mm_loadu_ps(right + i), magnitude);
        // std::max(l, r): r where l < r, else l.
        const __m128 lower = _mm_cmplt_ps(l, r);
        const __m128 m = _mm_or_ps(_mm_and_ps(lower, r), _mm_andnot_ps(lower, l));
        // m where m > best, else best (a NaN m leaves best).
        const __m128 above = _mm_cmpgt_ps(m, best);
        best = _mm_or_ps(_mm_and_ps(above, m), _mm_andnot_ps(above, best));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, best);
    for (const float lane : lanes)
        if (lane > peak) peak = lane;
#endif
    for (; i < frames; ++i) {
        const float m = std::max(std::fabs(left[i]), std::fabs(right[i]));
        if (m > peak) peak = m;
    }
    return peak;
}

// sum[i] = sum[i] + x[i] in float.
inline void addInto(float* sum, const float* x, int frames) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= frames; i += 4) _mm_storeu_ps(sum + i, _mm_add_ps(_mm_loadu_ps(sum + i), _mm_loadu_ps(x + i)));
#endif
    for (; i < frames; ++i) sum[i] = sum[i] + x[i];
}

}  // namespace

namespace {

// One track's part of the block's sums: its output (with the chorus, the mute and the gain
// applied where they act) and its sends.
struct SumSource {
    const float* left;
    const float* right;
    double reverbSend, delaySend;
    bool reverb, delay;
};

// The sums of frames [first, frames) over the sources in track order, one frame at a time.
void sumFrames(const SumSource* sources, int count, int first, int frames, BlockMix& out) {
    for (int i = first; i < frames; ++i) {
        float ml = 0.0f, mr = 0.0f, rl = 1.0f, rr = 1.0f, dl = 0.0f, dr = 0.0f;
        for (int k = 0; k < count; ++k) {
            const SumSource& s = sources[k];
            const float l = s.left[i];
            const float r = s.right[i];
            ml = ml + l;
            mr = mr + r;
            if (s.reverb) {
                rl = static_cast<float>(rl + static_cast<double>(l) * s.reverbSend);
                rr = static_cast<float>(rr + static_cast<double>(r) * s.reverbSend);
            }
            if (s.delay) {
                dl = static_cast<float>(dl + static_cast<double>(l) * s.delaySend);
                dr = static_cast<float>(dr + static_cast<double>(r) * s.delaySend);
            }
        }
        out.mixLeft[i] = ml;
        out.mixRight[i] = mr;
        out.reverbInLeft[i] = rl;
        out.reverbInRight[i] = rr;
        out.delayInLeft[i] = dl;
        out.delayInRight[i] = dr;
    }
}

#if defined(__SSE2__)
// float(sum + double(x) × g) in four lanes.
inline __m128 sendAdd(__m128 sum, __m128 x, __m128d g) {
    const __m128d low = _mm_add_pd(_mm_cvtps_pd(sum), _mm_mul_pd(_mm_cvtps_pd(x), g));
    const __m128d high =
        _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(sum, sum)), _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), g));
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}
#endif

#if defined(QOLV_MIX_WIDE)
using namespace widelanes;
// float(sum + double(x) × g) in eight lanes.
QOLV_WIDE_INLINE __m256 sendAddWide(__m256 sum, __m256 x, __m256d g) {
    const __m256d low = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(sum)),
                                      _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), g));
    const __m256d high = _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(sum, 1)),
                                       _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), g));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1);
}

#define QOLV_WIDEST __attribute__((target("avx512f,avx512dq")))
// float(sum + double(x) × g) in sixteen lanes (the zero-masking conversions with every lane
// selected: the plain forms start from an undefined vector, which this compiler's
// uninitialised-value warning trips over).
QOLV_WIDEST inline __m512 sendAddWidest(__m512 sum, __m512 x, __m512d g) {
    const __m512d low = _mm512_add_pd(_mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_extractf32x8_ps(0xFF, sum, 0)),
                                      _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_extractf32x8_ps(0xFF, x, 0)), g));
    const __m512d high = _mm512_add_pd(_mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_extractf32x8_ps(0xFF, sum, 1)),
                                       _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_extractf32x8_ps(0xFF, x, 1)), g));
    const __m512 lower = _mm512_maskz_insertf32x8(0xFFFF, _mm512_setzero_ps(), _mm512_maskz_cvtpd_ps(0xFF, low), 0);
    return _mm512_maskz_insertf32x8(0xFFFF, lower, _mm512_maskz_cvtpd_ps(0xFF, high), 1);
}

// sumBlock's loop sixteen frames at a time; returns where it stopped.
QOLV_WIDEST int sumBlockWidest(const SumSource* sources, int count, int first, int frames, BlockMix& out) {
    int i = first;
    for (; i + 16 <= frames; i += 16) {
        __m512 ml = _mm512_setzero_ps(), mr = _mm512_setzero_ps();
        __m512 rl = _mm512_set1_ps(1.0f), rr = _mm512_set1_ps(1.0f);
        __m512 dl = _mm512_setzero_ps(), dr = _mm512_setzero_ps();
        for (int k = 0; k < count; ++k) {
            const SumSource& s = sources[k];
            const __m512 l = _mm512_loadu_ps(s.left + i);
            const __m512 r = _mm512_loadu_ps(s.right + i);
            ml = _mm512_add_ps(ml, l);
            mr = _mm512_add_ps(mr, r);
            if (s.reverb) {
                const __m512d g = _mm512_set1_pd(s.reverbSend);
                rl = sendAddWidest(rl, l, g);
                rr = sendAddWidest(rr, r, g);
            }
            if (s.delay) {
                const __m512d g = _mm512_set1_pd(s.delaySend);
                dl = sendAddWidest(dl, l, g);
                dr = sendAddWidest(dr, r, g);
            }
        }
        _mm512_storeu_ps(out.mixLeft + i, ml);
        _mm512_storeu_ps(out.mixRight + i, mr);
        _mm512_storeu_ps(out.reverbInLeft + i, rl);
        _mm512_storeu_ps(out.reverbInRight + i, rr);
        _mm512_storeu_ps(out.delayInLeft + i, dl);
        _mm512_storeu_ps(out.delayInRight + i, dr);
    }
    return i;
}

// sumBlock's loop eight frames at a time; returns where it stopped.
QOLV_WIDE int sumBlockWide(const SumSource* sources, int count, int first, int frames, BlockMix& out) {
    int i = first;
    for (; i + 8 <= frames; i += 8) {
        __m256 ml = _mm256_setzero_ps(), mr = _mm256_setzero_ps();
        __m256 rl = _mm256_set1_ps(1.0f), rr = _mm256_set1_ps(1.0f);
        __m256 dl = _mm256_setzero_ps(), dr = _mm256_setzero_ps();
        for (int k = 0; k < count; ++k) {
            const SumSource& s = sources[k];
            const __m256 l = _mm256_loadu_ps(s.left + i);
            const __m256 r = _mm256_loadu_ps(s.right + i);
            ml = _mm256_add_ps(ml, l);
            mr = _mm256_add_ps(mr, r);
            if (s.reverb) {
                const __m256d g = _mm256_set1_pd(s.reverbSend);
                rl = sendAddWide(rl, l, g);
                rr = sendAddWide(rr, r, g);
            }
            if (s.delay) {
                const __m256d g = _mm256_set1_pd(s.delaySend);
                dl = sendAddWide(dl, l, g);
                dr = sendAddWide(dr, r, g);
            }
        }
        _mm256_storeu_ps(out.mixLeft + i, ml);
        _mm256_storeu_ps(out.mixRight + i, mr);
        _mm256_storeu_ps(out.reverbInLeft + i, rl);
        _mm256_storeu_ps(out.reverbInRight + i, rr);
        _mm256_storeu_ps(out.delayInLeft + i, dl);
        _mm256_storeu_ps(out.delayInRight + i, dr);
    }
    return i;
}
#endif

// The sums of frames [first, frames): four frames at a time, the six accumulators in registers while the
// tracks add to them in track order; each lane the scalar formula's operations on its frame.
void sumBlock(const SumSource* sources, int count, int first, int frames, BlockMix& out) {
    int i = first;
#if defined(QOLV_MIX_WIDE)
    if (widestLanes()) i = sumBlockWidest(sources, count, i, frames, out);
    if (wideLanes()) i = sumBlockWide(sources, count, i, frames, out);
#endif
#if defined(__SSE2__)
    for (; i + 4 <= frames; i += 4) {
        __m128 ml = _mm_setzero_ps(), mr = _mm_setzero_ps();
        __m128 rl = _mm_set1_ps(1.0f), rr = _mm_set1_ps(1.0f);
        __m128 dl = _mm_setzero_ps(), dr = _mm_setzero_ps();
        for (int k = 0; k < count; ++k) {
            const SumSource& s = sources[k];
            const __m128 l = _mm_loadu_ps(s.left + i);
            const __m128 r = _mm_loadu_ps(s.right + i);
            ml = _mm_add_ps(ml, l);
            mr = _mm_add_ps(mr, r);
            if (s.reverb) {
                const __m128d g = _mm_set1_pd(s.reverbSend);
                rl = sendAdd(rl, l, g);
                rr = sendAdd(rr, r, g);
            }
            if (s.delay) {
                const __m128d g = _mm_set1_pd(s.delaySend);
                dl = sendAdd(dl, l, g);
                dr = sendAdd(dr, r, g);
            }
        }
        _mm_storeu_ps(out.mixLeft + i, ml);
        _mm_storeu_ps(out.mixRight + i, mr);
        _mm_storeu_ps(out.reverbInLeft + i, rl);
        _mm_storeu_ps(out.reverbInRight + i, rr);
        _mm_storeu_ps(out.delayInLeft + i, dl);
        _mm_storeu_ps(out.delayInRight + i, dr);
    }
#endif
    sumFrames(sources, count, i, frames, out);
}

}  // namespace

void mixBlock(MixParts& engine, int frames, int slot, BlockMix& out) {
    FrameMix& mix = engine.frame;
    MixControls& controls = engine.controls;
    const int trackCount = clampCount(engine.song.settings.trackCount);

    // G. The chorus low-passes keep one state for the whole mix, run frame by frame in track
    // order; their outputs are kept per track for the sums below.
    int chorusTracks[16];
    int chorusCount = 0;
    bool plainChorus = true;  // no chorus track ramps a mute or has a gain
    for (int t = 0; t < trackCount; ++t)
        if (engine.trackState[t].block.output[slot].chorus) {
            chorusTracks[chorusCount++] = t;
            if (controls.muted[t] || controls.muteLevel[t] != 1.0f || controls.trackGain[t] != 1.0f) plainChorus = false;
        }
    TwoPoleState lowLeft = engine.filters.chorusLeft;
    TwoPoleState lowRight = engine.filters.chorusRight;
    // The next block's tracks may have run the low-passes already (on one thread).
    const bool lowpassed = mix.lowpassedFrames[slot] == frames;
    mix.lowpassedFrames[slot] = 0;
    mix.unmixedFrames[slot] = 0;
    const auto chorusLowpasses = [&](int first, int end) {
        if (lowpassed) return;  // in the block outputs already
        for (int i = first; i < end; ++i) {
            for (int k = 0; k < chorusCount; ++k) {
                const int t = chorusTracks[k];
                TrackBlockOutput& b = engine.trackState[t].block.output[slot];
                b.chorusLowLeft[i] = filterunit::twoPoleFixed(lowLeft, b.chorusLeft[i]);
                b.chorusLowRight[i] = filterunit::twoPoleFixed(lowRight, b.chorusRight[i]);
            }
        }
    };
    // Where no chorus track ramps or has a gain, the low-passes run a stretch ahead of the sums
    // (below), so that the processor works on the sums of one stretch while each low-pass step
    // waits for the one before; otherwise they run over the whole block first.
    if (!plainChorus) chorusLowpasses(0, frames);

    // H. Each track's sound as it enters the sums, after pan and chorus; the meters see every
    // track, a muted one goes no further. A track that neither chorus, mute nor gain changes
    // is summed from its block output as it stands.
    SumSource sources[16];
    int count = 0;
    for (int t = 0; t < trackCount; ++t) {
        TrackBlockOutput& b = engine.trackState[t].block.output[slot];
        const bool ramps = controls.muted[t] || controls.muteLevel[t] != 1.0f;
        const bool gains = controls.trackGain[t] != 1.0f;
        const float* left = b.left;
        const float* right = b.right;
        if (b.chorus && plainChorus) {
            // Its sound is formed stretch by stretch below, and metered after.
            left = b.mixedLeft;
            right = b.mixedRight;
        } else if (b.chorus || ramps || gains) {
            float* l = b.mixedLeft;
            float* r = b.mixedRight;
            std::copy(b.left, b.left + frames, l);
            std::copy(b.right, b.right + frames, r);
            if (b.chorus) {
                addInto(l, b.chorusLowLeft, frames);
                addInto(r, b.chorusLowRight, frames);
            }
            controls.trackPeak[t] = peakOf(l, r, frames, controls.trackPeak[t]);
            if (ramps) {
                // A mute or an unmute that ramps, frame by frame as mixBlockFrame does; a track
                // muted to 0 goes no further.
                if (controls.muted[t] && controls.muteLevel[t] <= 0.0f) continue;
                float level = controls.muteLevel[t];
                const float step = controls.muted[t] ? -MuteStep : MuteStep;
                for (int i = 0; i < frames; ++i) {
                    level = std::clamp(level + step, 0.0f, 1.0f);
                    l[i] = l[i] * level;
                    r[i] = r[i] * level;
                }
                controls.muteLevel[t] = level;
            }
            if (gains)
                for (int i = 0; i < frames; ++i) {
                    l[i] = l[i] * controls.trackGain[t];
                    r[i] = r[i] * controls.trackGain[t];
                }
            left = l;
            right = r;
        } else {
            controls.trackPeak[t] = peakOf(left, right, frames, controls.trackPeak[t]);
        }
        sources[count++] = {left, right, b.reverbSend, b.delaySendGain, b.reverbSend > SendFloor,
                            b.delaySendGain > SendFloor};
    }
    if (chorusCount > 0 && plainChorus) {
        // A chorus track's sound of a stretch: its block output plus its low-pass outputs.
        const auto chorusSound = [&](int first, int end) {
            for (int k = 0; k < chorusCount; ++k) {
                const int t = chorusTracks[k];
                TrackBlockOutput& b = engine.trackState[t].block.output[slot];
                for (int i = first; i < end; ++i) {
                    b.mixedLeft[i] = b.left[i] + b.chorusLowLeft[i];
                    b.mixedRight[i] = b.right[i] + b.chorusLowRight[i];
                }
            }
        };
        constexpr int Stretch = 16;
        int done = 0;
        for (int first = 0; first < frames; first += Stretch) {
            const int end = std::min(frames, first + Stretch);
            chorusLowpasses(first, end);
            if (first > 0) sumBlock(sources, count, done, first, out);
            chorusSound(first, end);
            done = first;
        }
        sumBlock(sources, count, done, frames, out);
        for (int k = 0; k < chorusCount; ++k) {
            const int t = chorusTracks[k];
            const TrackBlockOutput& b = engine.trackState[t].block.output[slot];
            controls.trackPeak[t] = peakOf(b.mixedLeft, b.mixedRight, frames, controls.trackPeak[t]);
        }
    } else {
        sumBlock(sources, count, 0, frames, out);
    }
    engine.filters.chorusLeft = lowLeft;
    engine.filters.chorusRight = lowRight;

    mix.mixLeft = out.mixLeft[frames - 1];
    mix.mixRight = out.mixRight[frames - 1];
    mix.reverbInLeft = out.reverbInLeft[frames - 1];
    mix.reverbInRight = out.reverbInRight[frames - 1];
    mix.delayInLeft = out.delayInLeft[frames - 1];
    mix.delayInRight = out.delayInRight[frames - 1];
}

}  // namespace qolv
