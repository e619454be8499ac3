// Master bus: the cross-fed delay lines, the comb-and-allpass reverb, master volume, the two
// fades, clipping and the 16-bit conversion.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mix/block.h"
#include "mix/mix.h"
#include "mix/wide_lanes.h"
#include "voice/arith.h"

namespace qolv {

namespace {

constexpr int32_t DelayRingEnd = 2 * DelayRingStart;  // a position past it goes back to DelayRingStart
constexpr float FadeStep = 0.003f;
constexpr float AllpassMultiplier[AllpassCount] = {44.1f, 50.1f, 60.1f, 70.1f, 73.1f, 79.1f};

// Written as a comparison with the end itself, so that a read position at INT32_MAX (a delay
// length of -2147439547) wraps to the start without overflowing.
inline int32_t advanceDelay(int32_t position) { return position >= DelayRingEnd ? DelayRingStart : position + 1; }

// A read position that a delay length outside 0..DelayRingStart put outside the buffer reads silence.
inline float delayRead(const float* buffer, int32_t p) { return (p >= 0 && p < DelayBufferSize) ? buffer[p] : 0.0f; }

// The ramp of a fade level toward its target; a level equal to its target steps down.
inline float stepFade(float l, float target) {
    if (l >= target) {
        l = l - FadeStep;
        if (l < 0.0f) l = 0.0f;
    } else {
        l = l + FadeStep;
        if (l > 1.0f) l = 1.0f;
    }
    return l;
}

inline int combCount(const SongSettings& song) {
    const int n = song.reverbTapCount;
    return n < 0 ? 0 : (n > CombCount ? CombCount : n);
}

// The bus runs a block one unit at a time: a delay line, a comb or an allpass stage takes every
// frame of the block, in frame order, before the next unit. No unit reads another's buffer or
// positions, and the values that pass between them per frame (the sends, the comb sum, the
// allpass chain's x, the mix) are kept per frame, so every frame sees the same operations on
// the same values as one frame at a time would give.
//
// Within a unit, a stretch of frames whose read and write indices neither wrap nor meet (the
// block is shorter than the unit's delay, as it always is once a delay is at least BlockFrames)
// runs two frames per SSE2 operation: the same IEEE operations on the same values, lane by
// lane.
#if defined(__SSE2__)
// Two floats from memory into the low lanes, and back (unaligned, without breaking aliasing).
inline __m128 loadTwo(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
inline void storeTwo(float* p, __m128 v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v)); }
// Two floats widened to doubles.
inline __m128d loadTwoWide(const float* p) { return _mm_cvtps_pd(loadTwo(p)); }
#endif

// Whether every float of the stretch is +0 (all bits clear; -0 is not).
inline bool allZeroBits(const float* p, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, p + i, sizeof bits);
        if (bits != 0) return false;
    }
    return true;
}

inline bool disjoint(int32_t read, int32_t readCount, int32_t write, int32_t writeCount) {
    return read + readCount <= write || write + writeCount <= read;
}

// Delay line: buffer[write] = feedback × buffer[read] + input; then the read position moves and
// the line is heard at it. `heard` receives each frame's heard value.
void runDelayBlock(DelayLine& line, const float* input, float feedback, float* heard, int frames) {
    float* const buffer = line.buffer;
    int32_t w = line.writePosition;
    int32_t r = line.readPosition;
    const double fb = feedback;
    const bool finiteFeedback = std::isfinite(fb);  // × +0 gives ±0, which + (+0) makes +0
    int i = 0;
    while (i < frames) {
        // Frames before a position wraps, with the reads inside the buffer. In 64 bits: a read
        // position that an odd delay length put near INT32_MIN is far below the end.
        const int32_t m = static_cast<int32_t>(
            std::min({int64_t{frames - i}, int64_t{DelayRingEnd} - w, int64_t{DelayRingEnd} - r}));
        if (m >= 1 && r >= 0 && r + m < DelayBufferSize) {
            float* const to = buffer + w + 1;
            const float* const from = buffer + r;
            int f = 0;
            // A silent stretch (no input, the line +0 where it is read and written) would store
            // +0 over +0 and hear +0: left unwritten, so that a song that sends nothing to the
            // delay never backs its pages.
            if (finiteFeedback && allZeroBits(input + i, m) && allZeroBits(from, m + 1) && allZeroBits(to, m)) {
                std::fill(heard + i, heard + i + m, 0.0f);
                f = m;
            }
#if defined(__SSE2__)
            if (disjoint(r, m + 1, w + 1, m)) {
                const __m128d fb2 = _mm_set1_pd(fb);
                for (; f + 2 <= m; f += 2) {
                    const __m128d x = loadTwoWide(from + f);
                    const __m128d in = loadTwoWide(input + i + f);
                    const __m128 y = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(fb2, x), in));
                    storeTwo(to + f, y);
                    storeTwo(heard + i + f, loadTwo(from + f + 1));
                }
            }
#endif
            for (; f < m; ++f) {
                to[f] = static_cast<float>(fb * from[f] + input[i + f]);
                heard[i + f] = from[f + 1];
            }
            w += m;
            r += m;
            i += m;
        } else {
            w = advanceDelay(w);
            buffer[w] = static_cast<float>(fb * delayRead(buffer, r) + input[i]);
            r = advanceDelay(r);
            heard[i] = delayRead(buffer, r);
            ++i;
        }
    }
    line.writePosition = w;
    line.readPosition = r;
}

#if defined(QOLV_MIX_WIDE)
using namespace widelanes;
// The comb's and the all-pass stage's loops below, four frames per AVX2 operation, over a
// stretch whose reads and writes do not meet; they return the frames done.
QOLV_WIDE int combWide(float* to, const float* from, const float* inLeft, const float* inRight, double* sum,
                       double gain, int m) {
    const __m256d g = _mm256_set1_pd(gain);
    int f = 0;
    for (; f + 4 <= m; f += 4) {
        const __m256d v = loadFourWide(from + f);
        const __m256d y = _mm256_mul_pd(g, _mm256_add_pd(_mm256_add_pd(loadFourWide(inRight + f), v), loadFourWide(inLeft + f)));
        storeFourNarrow(to + f, y);
        _mm256_storeu_pd(sum + f, _mm256_add_pd(_mm256_loadu_pd(sum + f), v));
    }
    return f;
}
QOLV_WIDE int allpassWide(float* to, const float* from, double* x, double g, int m) {
    const __m256d g4 = _mm256_set1_pd(g);
    int f = 0;
    for (; f + 4 <= m; f += 4) {
        const __m256d in = _mm256_loadu_pd(x + f);
        const __m256d u = _mm256_sub_pd(loadFourWide(from + f), _mm256_mul_pd(g4, in));
        storeFourNarrow(to + f, _mm256_add_pd(in, _mm256_mul_pd(g4, u)));
        _mm256_storeu_pd(x + f, u);
    }
    return f;
}
#endif

// One comb over the block: comb[write] = gain × ((inRight + comb[read]) + inLeft); sum +=
// comb[read], read after the write.
void runCombBlock(float* comb, int32_t& read, int32_t write, double gain, const float* inLeft, const float* inRight,
                  double* sum, int frames, [[maybe_unused]] bool wide) {
    int32_t r = read;
    int32_t w = write;
    int i = 0;
    while (i < frames) {
        const int32_t m = std::min({frames - i, CombCapacity - r, CombCapacity - w});
        float* const to = comb + w;
        const float* const from = comb + r;
        int f = 0;
#if defined(QOLV_MIX_WIDE)
        if (wide && disjoint(r, m, w, m)) f = combWide(to, from, inLeft + i, inRight + i, sum + i, gain, m);
#endif
#if defined(__SSE2__)
        if (disjoint(r, m, w, m)) {
            const __m128d g = _mm_set1_pd(gain);
            for (; f + 2 <= m; f += 2) {
                const __m128d v = loadTwoWide(from + f);
                const __m128d l = loadTwoWide(inLeft + i + f);
                const __m128d rr = loadTwoWide(inRight + i + f);
                const __m128 y = _mm_cvtpd_ps(_mm_mul_pd(g, _mm_add_pd(_mm_add_pd(rr, v), l)));
                storeTwo(to + f, y);
                _mm_storeu_pd(sum + i + f, _mm_add_pd(_mm_loadu_pd(sum + i + f), v));
            }
        }
#endif
        for (; f < m; ++f) {
            const double v = from[f];
            to[f] = static_cast<float>(gain * ((inRight[i + f] + v) + inLeft[i + f]));
            sum[i + f] += from[f];
        }
        r = r + m > CombCapacity - 1 ? 0 : r + m;
        w = w + m > CombCapacity - 1 ? 0 : w + m;
        i += m;
    }
    read = r;
}

// One allpass stage over the block: u = stage[read] - g × x; stage[write] = x + g × u; x = u.
void runAllpassBlock(float* stage, int32_t& read, int32_t write, double g, double* x, int frames, [[maybe_unused]] bool wide) {
    int32_t r = read;
    int32_t w = write;
    int i = 0;
    while (i < frames) {
        const int32_t m = std::min({frames - i, AllpassSize - r, AllpassSize - w});
        float* const to = stage + w;
        const float* const from = stage + r;
        int f = 0;
#if defined(QOLV_MIX_WIDE)
        if (wide && disjoint(r, m, w, m)) f = allpassWide(to, from, x + i, g, m);
#endif
#if defined(__SSE2__)
        if (disjoint(r, m, w, m)) {
            const __m128d g2 = _mm_set1_pd(g);
            for (; f + 2 <= m; f += 2) {
                const __m128d in = _mm_loadu_pd(x + i + f);
                const __m128d s = loadTwoWide(from + f);
                const __m128d u = _mm_sub_pd(s, _mm_mul_pd(g2, in));
                const __m128 y = _mm_cvtpd_ps(_mm_add_pd(in, _mm_mul_pd(g2, u)));
                storeTwo(to + f, y);
                _mm_storeu_pd(x + i + f, u);
            }
        }
#endif
        for (; f < m; ++f) {
            const double u = from[f] - g * x[i + f];
            to[f] = static_cast<float>(x[i + f] + g * u);
            x[i + f] = u;
        }
        r = r + m > AllpassSize - 1 ? 0 : r + m;
        w = w + m > AllpassSize - 1 ? 0 : w + m;
        i += m;
    }
    read = r;
}

// mix[f] = float(mix[f] + x[f]), the sum in double, two frames per SSE2 operation.
inline void addWide(float* mix, const double* x, int frames) {
    int f = 0;
#if defined(__SSE2__)
    for (; f + 2 <= frames; f += 2)
        storeTwo(mix + f, _mm_cvtpd_ps(_mm_add_pd(loadTwoWide(mix + f), _mm_loadu_pd(x + f))));
#endif
    for (; f < frames; ++f) mix[f] = static_cast<float>(mix[f] + x[f]);
}

// The bus's inputs and mix for the frames of a block.
using BusBlock = BlockMix;

void runReverbBlock(MixParts& engine, BusBlock& bus, int frames) {
#if defined(QOLV_MIX_WIDE)
    const bool wide = wideLanes();
#else
    const bool wide = false;
#endif
    Reverb& rv = engine.reverb;
    const SongSettings& song = engine.song.settings;

    double sum[BlockFrames];
    std::fill(sum, sum + frames, 0.0);
    const int count = combCount(song);
    for (int i = 0; i < count; ++i)
        runCombBlock(rv.comb[i], rv.combRead[i], rv.combWrite, song.reverbTapGain[i], bus.reverbInLeft,
                     bus.reverbInRight, sum, frames, wide);
    rv.combWrite = (rv.combWrite + frames) % CombCapacity;

    const double d = song.reverbDamping;
    const double keep = static_cast<float>(1 - d);
    double x[BlockFrames];
    float first = rv.lowpassFirst;
    float second = rv.lowpassSecond;
    for (int f = 0; f < frames; ++f) {
        first = static_cast<float>(d * sum[f] + keep * first);
        second = static_cast<float>(keep * second + d * first);
        x[f] = second;
    }
    rv.lowpassFirst = first;
    rv.lowpassSecond = second;

    const double g = song.reverbDiffusion;
    for (int k = 0; k < AllpassCount; ++k) {
        runAllpassBlock(rv.allpass[k], rv.allpassRead[k], rv.allpassWrite, g, x, frames, wide);
        if (k == 4)
            addWide(bus.mixRight, x, frames);
    }
    addWide(bus.mixLeft, x, frames);
    rv.allpassWrite = (rv.allpassWrite + frames) % AllpassSize;
}

inline int16_t toSample(double v) {
    if (std::isnan(v)) return 0;
    if (v > 1.0) v = 1.0;
    if (v < -1.0) v = -1.0;
    return static_cast<int16_t>(trunc32(v * 32767));
}

// The master meter and the count of samples the conversion clips.
inline void meter(MixControls& controls, double v) {
    const double a = std::fabs(v);
    if (a > controls.masterPeak) controls.masterPeak = a;
    if (a > 1.0) controls.clippedSamples += 1;
}

}  // namespace

// The shared part of the mix and master bus steps 3 to 9 for `frames` frames of block output
// `slot`. The frame accumulators are left as the last frame leaves them.
int16_t* mixAndBus(MixParts& engine, int16_t* out, float*& masterOut, int frames, int slot) {
    FrameMix& mix = engine.frame;
    MixControls& controls = engine.controls;
    const SongSettings& song = engine.song.settings;
    BusBlock bus;  // frames 0 .. frames-1, every array written by mixBlock before it is read
    mixBlock(engine, frames, slot, bus);

    float heardLeft[BlockFrames];   // delayLineLeft, heard on the right
    float heardRight[BlockFrames];  // delayLineRight, heard on the left
    runDelayBlock(engine.delayLineLeft, bus.delayInLeft, song.delayFeedbackLeft, heardLeft, frames);
    runDelayBlock(engine.delayLineRight, bus.delayInRight, song.delayFeedbackRight, heardRight, frames);
    {
        int i = 0;
#if defined(__SSE2__)
        for (; i + 4 <= frames; i += 4) {
            _mm_storeu_ps(bus.mixLeft + i, _mm_add_ps(_mm_loadu_ps(bus.mixLeft + i), _mm_loadu_ps(heardRight + i)));
            _mm_storeu_ps(bus.mixRight + i, _mm_add_ps(_mm_loadu_ps(bus.mixRight + i), _mm_loadu_ps(heardLeft + i)));
        }
#endif
        for (; i < frames; ++i) {
            bus.mixLeft[i] = bus.mixLeft[i] + heardRight[i];
            bus.mixRight[i] = bus.mixRight[i] + heardLeft[i];
        }
    }

    if (song.reverbEnabled != 0) runReverbBlock(engine, bus, frames);

    // The fade levels, held once for the block (the per-frame atomic accesses would otherwise
    // read the references again each time). The levels are written elsewhere only while nothing
    // renders (under the render lock), so a level is read once for the block and stepped in a
    // local, and stored every frame for those who read it; a target, which the main thread may
    // set at any time, is read every frame.
    std::atomic<float>& fadeInLevel = engine.life.fadeInLevel;
    const std::atomic<float>& fadeInTarget = engine.life.fadeInTarget;
    std::atomic<float>& masterLevel = engine.life.masterLevel;
    const std::atomic<float>& masterLevelTarget = engine.life.masterLevelTarget;
    float fadeInNow = fadeInLevel.load(std::memory_order_relaxed);
    float masterNow = masterLevel.load(std::memory_order_relaxed);
    // The fades step frame by frame; the frames then go through the gains, the meter and the
    // conversion with both channels of a frame in the two lanes of an SSE2 vector (each lane
    // the scalar formula's operations).
    double fadeIn[BlockFrames];
    double master[BlockFrames];
    for (int i = 0; i < frames; ++i) {
        fadeInNow = stepFade(fadeInNow, fadeInTarget.load(std::memory_order_relaxed));
        fadeInLevel.store(fadeInNow, std::memory_order_relaxed);
        masterNow = stepFade(masterNow, masterLevelTarget.load(std::memory_order_relaxed));
        masterLevel.store(masterNow, std::memory_order_relaxed);
        fadeIn[i] = fadeInNow;
        master[i] = masterNow;
    }
    const double outputGain = controls.outputGain;
    int i = 0;
#if defined(__SSE2__)
    {
        const __m128d scale = _mm_set1_pd(static_cast<double>(OneOver32767));
        const __m128d volume = _mm_set1_pd(static_cast<double>(song.masterVolume));
        const __m128d gain = _mm_set1_pd(outputGain);
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
        const __m128d one = _mm_set1_pd(1.0);
        const __m128d minusOne = _mm_set1_pd(-1.0);
        const __m128d fullScale = _mm_set1_pd(32767.0);
        __m128d peak = _mm_set1_pd(controls.masterPeak);
        int64_t clipped = 0;
        for (; i < frames; ++i) {
            __m128d v = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(bus.mixLeft + i), _mm_load_ss(bus.mixRight + i)));
            v = _mm_mul_pd(_mm_mul_pd(v, scale), volume);
            v = _mm_mul_pd(v, _mm_set1_pd(fadeIn[i]));
            v = _mm_mul_pd(v, _mm_set1_pd(master[i]));
            if (outputGain != 1.0) v = _mm_mul_pd(v, gain);
            // The meter: |v| above the peak (a NaN never is), and the samples beyond full scale.
            const __m128d a = _mm_and_pd(v, magnitude);
            peak = _mm_max_pd(a, peak);
            const int beyond = _mm_movemask_pd(_mm_cmpgt_pd(a, one));
            clipped += (beyond & 1) + (beyond >> 1);
            if (masterOut != nullptr) {
                storeTwo(masterOut, _mm_cvtpd_ps(v));
                masterOut += 2;
            }
            // toSample: clipped to -1..1, times 32767 truncated; NaN gives 0.
            const __m128d clamped = _mm_max_pd(_mm_min_pd(v, one), minusOne);
            const __m128i number = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpord_pd(v, v)), _MM_SHUFFLE(3, 3, 2, 0));
            const __m128i whole = _mm_and_si128(_mm_cvttpd_epi32(_mm_mul_pd(clamped, fullScale)), number);
            const __m128i samples = _mm_packs_epi32(whole, whole);
            const int32_t pair = _mm_cvtsi128_si32(samples);
            std::memcpy(out, &pair, sizeof pair);
            out += 2;
        }
        double lanes[2];
        _mm_storeu_pd(lanes, peak);
        for (const double lane : lanes)
            if (lane > controls.masterPeak) controls.masterPeak = lane;
        controls.clippedSamples += clipped;
    }
#endif
    for (; i < frames; ++i) {
        double left = static_cast<double>(bus.mixLeft[i]) * OneOver32767 * song.masterVolume;
        double right = static_cast<double>(bus.mixRight[i]) * OneOver32767 * song.masterVolume;
        left *= fadeIn[i];
        right *= fadeIn[i];
        left *= master[i];
        right *= master[i];
        if (outputGain != 1.0) {
            left *= outputGain;
            right *= outputGain;
        }
        meter(controls, left);
        meter(controls, right);
        if (masterOut != nullptr) {
            masterOut[0] = static_cast<float>(left);
            masterOut[1] = static_cast<float>(right);
            masterOut += 2;
        }
        out[0] = toSample(left);
        out[1] = toSample(right);
        out += 2;
    }
    mix.mixLeft = bus.mixLeft[frames - 1];
    mix.mixRight = bus.mixRight[frames - 1];
    mix.outLeft = out[-2];
    mix.outRight = out[-1];
    return out;
}

void resetReverb(MixParts& engine) { startReverb(engine.reverb, engine.song.settings); }

void startReverb(Reverb& rv, const SongSettings& song) {
    rv.lowpassFirst = 1.0f;
    rv.lowpassSecond = 0.0f;

    // A length below 0 would put the read start past the ring; it is held at the write position.
    const int count = combCount(song);
    for (int i = 0; i < count; ++i) {
        int64_t read = int64_t{CombCapacity - 1} - 4 * static_cast<int64_t>(song.reverbTapDelay[i]);
        if (read < 0) read = 0;
        if (read > CombCapacity - 1) read = CombCapacity - 1;
        rv.combRead[i] = static_cast<int32_t>(read);
    }
    rv.combWrite = CombCapacity - 1;
    for (auto& comb : rv.comb) clearUnlessZero(comb, std::size(comb));

    rv.allpassWrite = AllpassSize - 1;
    for (int k = 0; k < AllpassCount; ++k) {
        int64_t read = int64_t{AllpassSize - 1} -
                       trunc64(static_cast<double>(song.reverbSize) * static_cast<double>(AllpassMultiplier[k]));
        if (read < 0) read = 0;
        if (read > AllpassSize - 1) read = AllpassSize - 1;
        rv.allpassRead[k] = static_cast<int32_t>(read);
    }
    for (auto& stage : rv.allpass) clearUnlessZero(stage, std::size(stage));
}

}  // namespace qolv
