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

namespace qolv {

using namespace trackmix;

namespace {

constexpr float SendFloor = 0.008f;

}  // namespace

void mixBlockFrame(MixParts& engine, int i, int slot) {
    FrameMix& mix = engine.frame;
    MixControls& controls = engine.controls;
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

// sum[i] = float(sum[i] + double(x[i]) × send), the product and sum in double.
inline void sendInto(float* sum, const float* x, float send, int frames) {
    int i = 0;
    const double gain = send;
#if defined(__SSE2__)
    const __m128d g = _mm_set1_pd(gain);
    for (; i + 4 <= frames; i += 4) {
        const __m128 xs = _mm_loadu_ps(x + i);
        const __m128 ss = _mm_loadu_ps(sum + i);
        const __m128d low = _mm_add_pd(_mm_cvtps_pd(ss), _mm_mul_pd(_mm_cvtps_pd(xs), g));
        const __m128d high =
            _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(ss, ss)), _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(xs, xs)), g));
        _mm_storeu_ps(sum + i, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
#endif
    for (; i < frames; ++i) sum[i] = static_cast<float>(sum[i] + static_cast<double>(x[i]) * gain);
}

}  // namespace

void mixBlock(MixParts& engine, int frames, int slot, BlockMix& out) {
    FrameMix& mix = engine.frame;
    MixControls& controls = engine.controls;
    const int trackCount = clampCount(engine.song.settings.trackCount);
    std::fill(out.mixLeft, out.mixLeft + frames, 0.0f);
    std::fill(out.mixRight, out.mixRight + frames, 0.0f);
    std::fill(out.reverbInLeft, out.reverbInLeft + frames, 1.0f);
    std::fill(out.reverbInRight, out.reverbInRight + frames, 1.0f);
    std::fill(out.delayInLeft, out.delayInLeft + frames, 0.0f);
    std::fill(out.delayInRight, out.delayInRight + frames, 0.0f);

    // G. The chorus low-passes keep one state for the whole mix, run frame by frame in track
    // order; their outputs are kept per track for the sums below.
    float chorusLeft[16][BlockFrames];
    float chorusRight[16][BlockFrames];
    int chorusTracks[16];
    int chorusCount = 0;
    for (int t = 0; t < trackCount; ++t)
        if (engine.trackState[t].block.output[slot].chorus) chorusTracks[chorusCount++] = t;
    if (chorusCount > 0) {
        TwoPoleState lowLeft = engine.filters.chorusLeft;
        TwoPoleState lowRight = engine.filters.chorusRight;
        for (int i = 0; i < frames; ++i) {
            for (int k = 0; k < chorusCount; ++k) {
                const int t = chorusTracks[k];
                const TrackBlockOutput& b = engine.trackState[t].block.output[slot];
                chorusLeft[t][i] = filterunit::twoPoleFixed(lowLeft, b.chorusLeft[i]);
                chorusRight[t][i] = filterunit::twoPoleFixed(lowRight, b.chorusRight[i]);
            }
        }
        engine.filters.chorusLeft = lowLeft;
        engine.filters.chorusRight = lowRight;
    }

    // H. Sums and sends, track after track: each frame's accumulators still take the tracks in
    // track order. The meters see every track; a muted one goes no further.
    for (int t = 0; t < trackCount; ++t) {
        const TrackBlockOutput& b = engine.trackState[t].block.output[slot];
        float left[BlockFrames];
        float right[BlockFrames];
        std::copy(b.left, b.left + frames, left);
        std::copy(b.right, b.right + frames, right);
        if (b.chorus) {
            addInto(left, chorusLeft[t], frames);
            addInto(right, chorusRight[t], frames);
        }
        controls.trackPeak[t] = peakOf(left, right, frames, controls.trackPeak[t]);
        if (controls.muted[t] || controls.muteLevel[t] != 1.0f) {
            // A mute or an unmute that ramps, frame by frame as above; a track muted to 0 goes
            // no further.
            if (controls.muted[t] && controls.muteLevel[t] <= 0.0f) continue;
            float level = controls.muteLevel[t];
            const float step = controls.muted[t] ? -MuteStep : MuteStep;
            for (int i = 0; i < frames; ++i) {
                level = std::clamp(level + step, 0.0f, 1.0f);
                left[i] = left[i] * level;
                right[i] = right[i] * level;
            }
            controls.muteLevel[t] = level;
        }
        if (controls.trackGain[t] != 1.0f)
            for (int i = 0; i < frames; ++i) {
                left[i] = left[i] * controls.trackGain[t];
                right[i] = right[i] * controls.trackGain[t];
            }
        addInto(out.mixLeft, left, frames);
        addInto(out.mixRight, right, frames);
        if (b.reverbSend > SendFloor) {
            sendInto(out.reverbInLeft, left, b.reverbSend, frames);
            sendInto(out.reverbInRight, right, b.reverbSend, frames);
        }
        if (b.delaySendGain > SendFloor) {
            sendInto(out.delayInLeft, left, b.delaySendGain, frames);
            sendInto(out.delayInRight, right, b.delaySendGain, frames);
        }
    }
    mix.mixLeft = out.mixLeft[frames - 1];
    mix.mixRight = out.mixRight[frames - 1];
    mix.reverbInLeft = out.reverbInLeft[frames - 1];
    mix.reverbInRight = out.reverbInRight[frames - 1];
    mix.delayInLeft = out.delayInLeft[frames - 1];
    mix.delayInRight = out.delayInRight[frames - 1];
}

}  // namespace qolv
