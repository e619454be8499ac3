// Helpers for the voice tests: a patch builder over raw bytes, the shared wave tables, and a
// voice slot holding what the track mixer keeps per voice.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "voice/voice.h"

using namespace qolv;

namespace voicetest {

struct TestPatch {
    uint8_t bytes[::PatchBytes] = {};

    void setFloat(int offset, float v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setInt32(int offset, int32_t v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setInt64(int offset, int64_t v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setCell(int row, int column, float v) { setFloat(modCellOffset(row, column), v); }
    void setEnvelope(int offset, float attack, float decay, float sustain, float releaseValue) {
        setFloat(offset + EnvAttack, attack);
        setFloat(offset + EnvDecay, decay);
        setFloat(offset + EnvSustain, sustain);
        setFloat(offset + EnvRelease, releaseValue);
    }
};

// A patch whose oscillators sound at full level from the second sample on: instant attack,
// sustain 1, level cells 1, no shaper, no filter, output gain 1.
inline TestPatch steadyPatch(uint8_t wave1, uint8_t wave2) {
    TestPatch p;
    p.bytes[PatchWave1] = wave1;
    p.bytes[PatchWave2] = wave2;
    p.bytes[PatchFilterMode] = 2;
    p.setFloat(PatchOutputGain, 1.0f);
    p.setFloat(PatchShaperAmount, 1.0f);
    p.setFloat(PatchFilterCutoff, 0.5f);
    p.setFloat(PatchFilterResonance, 0.5f);
    for (int env : {PatchEnv1, PatchEnv2, PatchModEnv1, PatchModEnv2}) p.setEnvelope(env, 0.0f, 0.0f, 1.0f, 1.0f);
    for (int row : {ModRowEnv1, ModRowEnv2}) {
        p.setCell(row, ModToLevel1, 1.0f);
        p.setCell(row, ModToLevel2, 1.0f);
    }
    p.setInt32(PatchLfo1Rate, 1000000);
    p.setInt32(PatchLfo2Rate, 1000000);
    return p;
}

inline const WaveTables& tables() {
    static const std::unique_ptr<WaveTables> built = [] {
        auto t = std::make_unique<WaveTables>();
        buildWaveTables(*t);
        return t;
    }();
    return *built;
}

// The per-voice values the track mixer keeps beside the Voice, and the zone it plays.
struct Slot {
    int32_t osc1Active = 3, osc2Active = 3;
    uint64_t pos1 = 0, pos2 = 0, posSub = 0;
    uint64_t targetStep = uint64_t{1} << 32;
    float rightAccumulator = 0.0f;
    const int16_t* sampleLeft = nullptr;
    const int16_t* sampleRight = nullptr;
    uint8_t channels = 1;
    int8_t loopMode = 1;
    int32_t end = 0, loopLength = 0, playLimit = 0;
    float gain = 1.0f;

    void setZone(const std::vector<int16_t>& left, int8_t mode, int32_t loopStart, int32_t loopEnd) {
        sampleLeft = left.data();
        playLimit = static_cast<int32_t>(left.size());
        loopMode = mode;
        end = mode > 0 ? loopEnd : playLimit - 2;
        loopLength = mode > 0 ? loopEnd - loopStart : 0;
    }
};

inline uint64_t whole(uint64_t index) { return index << 32; }
inline int64_t wholeOf(uint64_t pos) { return static_cast<int32_t>(static_cast<uint32_t>(pos >> 32)); }

inline float render(Voice& v, Slot& s) {
    return renderSample(v, tables(), s.sampleLeft, s.sampleRight, s.channels, s.loopMode, s.end, s.loopLength,
                        s.rightAccumulator, s.playLimit, s.gain, s.osc1Active, s.osc2Active, s.pos1, s.pos2,
                        s.posSub, s.targetStep);
}

// Loads and starts the patch, then takes the envelopes one step so that the next sample sounds.
inline void startPrimed(Voice& v, const TestPatch& p, Slot& s) {
    loadPatch(v, p.bytes);
    startNote(v);
    updateAmpEnvelopes(v, s.osc1Active, s.osc2Active);
    updateModEnvelopes(v, tables());
}

// The value an oscillator reads from data d at index i with fraction f, every entry outside
// 0..limit-1 counted as 0.
inline float expectedRead(const int16_t* d, int64_t i, uint32_t f, int32_t limit) {
    auto at = [&](int64_t k) { return (k >= 0 && k < limit) ? static_cast<float>(d[k]) : 0.0f; };
    return interpolate4(at(i - 1), at(i), at(i + 1), at(i + 2), f, static_cast<int32_t>(i), limit);
}

}  // namespace voicetest
