// The sample player of a voice slot: four-point interpolation, the level ramp and the loops,
// over a stretch of a block; and which of a voice's two paths (sample, patch) it takes.
#pragma once

#include <cstdint>
#include <cstring>

#include "mix/voice_slot.h"
#include "voice/voice.h"

namespace qolv::trackmix {

constexpr float LevelStep = 0.004f;

// The per-frame level move of a voice; a level equal to its target still rises.
inline float movedLevel(float current, float target) {
    float level = current > target ? current - LevelStep : current + LevelStep;
    if (level > 1.0f) level = 1.0f;
    if (level < 0.0f) level = 0.0f;
    return level;
}

// A float's bits (so that -0 and +0 differ and a NaN equals itself).
inline uint32_t floatBits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// level[i] for i in [first, frames): the level after each frame's move from `current` toward a
// fixed target. The level is the whole state of the move, so once it comes back to a value it
// had (at its clamp, or swinging about the target) the moves repeat: such a block is filled
// with the repeating values instead of stepped frame by frame.
// Returns whether it did so, with the two values that alternate from `first` on in repeat.
inline bool fillMovedLevels(float* level, int first, int frames, float current, float target,
                            float (*repeat)[2] = nullptr) {
    int i = first;
    if (frames - i >= 4) {
        const float a = movedLevel(current, target);
        const float b = movedLevel(a, target);
        if (floatBits(movedLevel(b, target)) == floatBits(a)) {
            for (; i + 2 <= frames; i += 2) {
                level[i] = a;
                level[i + 1] = b;
            }
            if (i < frames) level[i] = a;
            if (repeat != nullptr) {
                (*repeat)[0] = a;
                (*repeat)[1] = b;
            }
            return true;
        }
    }
    for (; i < frames; ++i) {
        current = movedLevel(current, target);
        level[i] = current;
    }
    return false;
}

inline bool playsSampleAsWave(const Voice& v) {
    return v.patch[PatchWave1] == WaveSample || v.patch[PatchWave2] == WaveSample;
}

inline bool takesSamplePath(const VoiceSlot& s, const Voice& v) {
    return (s.sampleState == SampleStatePlaying || s.sampleState == SampleStateReleasing) &&
           !(s.instrumentKind != InstrumentKindSample && playsSampleAsWave(v));
}

inline bool takesPatchPath(const Voice& v) { return voiceSounding(v); }

// The plain sample player of a voice (4-point interpolation, level ramp, loop handling) over
// up to `frames` frames: frame after frame while the voice stays in the sample path. Writes
// each frame's outputs and level (after the frame's move); returns the frames rendered.
int renderSamplePath(VoiceSlot& s, int frames, float* outLeft, float* outRight, float* levels);

}  // namespace qolv::trackmix
