// Master bus: the cross-fed delay lines, the comb-and-allpass reverb, master volume, the two
// fades, clipping and the 16-bit conversion.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine.h"
#include "mix/block.h"
#include "mix/mix.h"
#include "voice/arith.h"

namespace {

constexpr int32_t DelayRingStart = 44100;
constexpr int32_t DelayRingEnd = 88200;
constexpr float FadeStep = 0.003f;
constexpr float OneOver32767 = 3.0518509e-05f;
constexpr float AllpassMultiplier[AllpassCount] = {44.1f, 50.1f, 60.1f, 70.1f, 73.1f, 79.1f};

inline int32_t advanceDelay(int32_t position) { return position + 1 > DelayRingEnd ? DelayRingStart : position + 1; }

// A read position that a delay length outside 0..44100 put outside the buffer reads silence.
inline float delayRead(const DelayLine& line) {
    const int32_t p = line.readPosition;
    return (p >= 0 && p < DelayBufferSize) ? line.buffer[p] : 0.0f;
}

inline void runDelayLine(DelayLine& line, float input, float feedback) {
    line.buffer[line.writePosition] =
        static_cast<float>(static_cast<double>(feedback) * delayRead(line) + input);
    line.readPosition = advanceDelay(line.readPosition);
}

// The ramp of a fade level toward its target; a level equal to its target steps down.
inline float stepFade(std::atomic<float>& level, const std::atomic<float>& target) {
    float l = level.load(std::memory_order_relaxed);
    if (l >= target.load(std::memory_order_relaxed)) {
        l = l - FadeStep;
        if (l < 0.0f) l = 0.0f;
    } else {
        l = l + FadeStep;
        if (l > 1.0f) l = 1.0f;
    }
    level.store(l, std::memory_order_relaxed);
    return l;
}

inline int combCount(const SongSettings& song) {
    const int n = song.reverbTapCount;
    return n < 0 ? 0 : (n > CombCount ? CombCount : n);
}

inline void runReverb(Engine& engine) {
    Reverb& rv = engine.reverb;
    FrameMix& mix = engine.frame;
    const SongSettings& song = engine.song.settings;

    const int count = combCount(song);
    const int32_t write = rv.combWrite;
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        float* comb = rv.comb[i];
        const int32_t read = rv.combRead[i];
        const double v = comb[read];
        comb[write] = static_cast<float>(song.reverbTapGain[i] * ((mix.reverbInRight + v) + mix.reverbInLeft));
        sum += comb[read];
        rv.combRead[i] = read + 1 > CombSize - 1 ? 0 : read + 1;
    }
    rv.combWrite = write + 1 > CombSize - 1 ? 0 : write + 1;

    const double d = song.reverbDamping;
    const double keep = static_cast<float>(1 - d);
    rv.lowpassFirst = static_cast<float>(d * sum + keep * rv.lowpassFirst);
    rv.lowpassSecond = static_cast<float>(keep * rv.lowpassSecond + d * rv.lowpassFirst);

    const double r = song.reverbDiffusion;
    const int32_t apWrite = rv.allpassWrite;
    double x = rv.lowpassSecond;
    for (int k = 0; k < AllpassCount; ++k) {
        float* stage = rv.allpass[k];
        const int32_t read = rv.allpassRead[k];
        const double u = stage[read] - r * x;
        stage[apWrite] = static_cast<float>(x + r * u);
        x = u;
        if (k == 4) mix.mixRight = static_cast<float>(mix.mixRight + x);
        rv.allpassRead[k] = read + 1 > AllpassSize - 1 ? 0 : read + 1;
    }
    mix.mixLeft = static_cast<float>(mix.mixLeft + x);
    rv.allpassWrite = apWrite + 1 > AllpassSize - 1 ? 0 : apWrite + 1;
}

inline int16_t toSample(double v) {
    if (std::isnan(v)) return 0;
    if (v > 1.0) v = 1.0;
    if (v < -1.0) v = -1.0;
    return static_cast<int16_t>(trunc32(v * 32767));
}

}  // namespace

namespace {

// Master bus steps 3 to 9 for the frame whose accumulators the track mixer has filled.
void busFrame(Engine& engine) {
    FrameMix& mix = engine.frame;
    const SongSettings& song = engine.song.settings;
    DelayLine& dl = engine.delayLineLeft;
    DelayLine& dr = engine.delayLineRight;
    dl.writePosition = advanceDelay(dl.writePosition);
    dr.writePosition = advanceDelay(dr.writePosition);
    runDelayLine(dl, mix.delayInLeft, song.delayFeedbackLeft);
    runDelayLine(dr, mix.delayInRight, song.delayFeedbackRight);
    mix.mixLeft = mix.mixLeft + delayRead(dr);
    mix.mixRight = mix.mixRight + delayRead(dl);

    if (song.reverbEnabled != 0) runReverb(engine);

    double left = static_cast<double>(mix.mixLeft) * OneOver32767 * song.masterVolume;
    double right = static_cast<double>(mix.mixRight) * OneOver32767 * song.masterVolume;
    const double fadeIn = stepFade(engine.life.fadeInLevel, engine.life.fadeInTarget);
    left *= fadeIn;
    right *= fadeIn;
    const double master = stepFade(engine.life.masterLevel, engine.life.masterLevelTarget);
    left *= master;
    right *= master;
    mix.outLeft = toSample(left);
    mix.outRight = toSample(right);
}

}  // namespace

namespace {

// The shared part of the mix and the bus for `frames` frames of block output `slot`.
int16_t* mixAndBus(Engine& engine, int16_t* out, int frames, int slot) {
    FrameMix& mix = engine.frame;
    for (int i = 0; i < frames; ++i) {
        mix.delayInLeft = 0.0f;
        mix.delayInRight = 0.0f;
        mixBlockFrame(engine, i, slot);
        busFrame(engine);
        out[0] = mix.outLeft;
        out[1] = mix.outRight;
        out += 2;
    }
    return out;
}

}  // namespace

void renderFrames(Engine& engine, int16_t* out, int frames) {
    // The sequencer acts on a block's first frame only; the tracks then render the whole block
    // while the frames of the block before go through the shared mix and the bus.
    int pending = 0;
    int slot = 0;
    while (frames > 0) {
        const int n = advanceSequencerBlock(engine, std::min(frames, BlockFrames));
        startTrackBlocks(engine, n, slot);
        if (pending > 0) out = mixAndBus(engine, out, pending, slot ^ 1);
        finishTrackBlocks(engine);
        pending = n;
        slot ^= 1;
        frames -= n;
    }
    if (pending > 0) mixAndBus(engine, out, pending, slot ^ 1);
}

void renderFrame(Engine& engine) {
    int16_t out[2];
    renderFrames(engine, out, 1);
}

void resetReverb(Engine& engine) {
    Reverb& rv = engine.reverb;
    const SongSettings& song = engine.song.settings;
    rv.lowpassFirst = 1.0f;
    rv.lowpassSecond = 0.0f;

    // A length below 0 would put the read start past the ring; it is held at the write position.
    const int count = combCount(song);
    for (int i = 0; i < count; ++i) {
        int64_t read = int64_t{CombSize - 1} - 4 * static_cast<int64_t>(song.reverbTapDelay[i]);
        if (read < 0) read = 0;
        if (read > CombSize - 1) read = CombSize - 1;
        rv.combRead[i] = static_cast<int32_t>(read);
    }
    rv.combWrite = CombSize - 1;
    for (auto& comb : rv.comb) std::fill(std::begin(comb), std::end(comb), 0.0f);

    rv.allpassWrite = AllpassSize - 1;
    for (int k = 0; k < AllpassCount; ++k) {
        int64_t read = int64_t{AllpassSize - 1} -
                       trunc64(static_cast<double>(song.reverbSize) * static_cast<double>(AllpassMultiplier[k]));
        if (read < 0) read = 0;
        if (read > AllpassSize - 1) read = AllpassSize - 1;
        rv.allpassRead[k] = static_cast<int32_t>(read);
    }
    for (auto& stage : rv.allpass) std::fill(std::begin(stage), std::end(stage), 0.0f);
}
