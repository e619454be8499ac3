// Voice engine: the instrument patch (PatchBytes bytes), the Voice record, envelopes and LFOs,
// wave tables, the 4-point interpolator and per-sample voice rendering.
#pragma once

#include <cstdint>
#include <cstring>

#include "song/format.h"

namespace qolv {

// Envelope stages.
constexpr uint8_t StageIdle = 0;
constexpr uint8_t StageAttack = 1;
constexpr uint8_t StageDecay = 2;
constexpr uint8_t StageSustain = 3;
constexpr uint8_t StageRelease = 4;

// Unaligned little-endian field reads from raw patch bytes.
inline float patchFloat(const uint8_t* p, int offset) {
    float v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}
inline int32_t patchInt32(const uint8_t* p, int offset) {
    int32_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}
inline int64_t patchInt64(const uint8_t* p, int offset) {
    int64_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

struct Envelope {
    uint8_t stage = StageIdle;
    float level = 0.0f;
    float counter = 0.0f;
    float attackLength = 0.0f, decayLength = 0.0f, releaseLength = 0.0f;
    float attackStep = 0.0f, decayStep = 0.0f, releaseStep = 0.0f;
};

// One modulation-matrix column: its cells by source row, and whether every cell the column's
// sum reads is exactly 0.
struct ModColumn {
    double cells[4] = {};
    bool empty = true;
};

// Constants derived from the patch copy, so that the per-sample path does not decode the
// patch bytes. Derived by loadPatch; the patch copy is written only by loadPatch, except the
// two wave codes, which the note-on of a sample instrument switches off in place: the plan
// remembers the codes it was derived from and is derived again when they differ.
struct VoicePlan {
    bool ready = false;
    uint8_t rawWave1 = 0, rawWave2 = 0;  // the wave bytes the plan was derived from
    uint8_t wave1 = WaveOff, wave2 = WaveOff;  // as the oscillators play them
    bool shaping1 = false, shaping2 = false;   // shape1 / shape2 not 0
    bool sub = false;                          // subEnabled and oscillator 1 playing
    bool shaping = false;                      // shaperAmount not exactly 1
    bool filtering = false, lowPass = false;
    double shape1 = 0.0, shape2 = 0.0;
    double subLevel = 0.0;
    double filterCutoff = 0.0, filterResonance = 0.0;
    uint64_t detune = 0;  // oscillator 2's offset from targetStep (detuneA and detuneB terms)
    int64_t glide = 0;
    float shaperAmount = 1.0f, outputGain = 0.0f;
    float sustain1 = 0.0f, sustain2 = 0.0f, modSustain1 = 0.0f, modSustain2 = 0.0f;
    int32_t lfo1Rate = 0, lfo2Rate = 0;
    float level1Env1 = 0.0f, level1Env2 = 0.0f, level2Env1 = 0.0f, level2Env2 = 0.0f;  // the fixed level factors
    float noLfo1 = 0.0f, noLfo2 = 0.0f;
    ModColumn columns[8];  // indexed by target column (ModToShape1 … ModToResonance)
};

// What the modulation matrix gave the last sample, and the bits of the inputs it was computed
// from: the four sources and the level terms. The values are functions of those inputs and
// the plan alone, so a sample with the same inputs takes them from here.
struct ModValues {
    bool valid = false;  // cleared when the plan is derived
    uint32_t inputs[8] = {};  // mod1, mod2, level1, level2, noLfo1, noLfo2, env1.level, env2.level
    int64_t pitch1 = 0, pitch2 = 0;
    double shapeGain1 = 0.0, shapeGain2 = 0.0;
    float amp1 = 0.0f, amp2 = 0.0f;
    float filterF = 0.0f, filterQ = 0.0f;  // the clamped coefficients
};

// A voice's running state: what its envelopes, LFOs, modulation, filter and outputs carry from
// one sample to the next. The block renderers hold it in locals for a block and store it back
// (the scalar one field by field: a field added here goes into VOICE_STATE_FIELDS in
// voice_scalar.cpp too).
struct VoiceState {
    Envelope env1, env2, modEnv1, modEnv2;
    uint8_t reverse1 = 0, reverse2 = 0, reverseSub = 0;
    float filterF = 0.0f, filterQ = 0.0f, filterK = 0.0f, filterFeedback = 0.0f;
    float amp1 = 0.0f, amp2 = 0.0f;
    uint64_t step1 = 0, step2 = 0;
    int32_t lfo1Index = 0, lfo2Index = 0;
    int32_t lfo1Counter = 0, lfo2Counter = 0;
    float mod1 = 0.0f, mod2 = 0.0f;
    float level1 = 0.0f, level2 = 0.0f;
    float noLfo1 = 0.0f, noLfo2 = 0.0f;
    float filterLeft1 = 0.0f, filterLeft2 = 0.0f;
    float filterRight1 = 0.0f, filterRight2 = 0.0f;
    float voiceLeft = 0.0f, voiceRight = 0.0f;
};

struct Voice {
    uint8_t patch[PatchBytes] = {};  // copy of the instrument's patch, read in place; written only by loadPatch
    VoiceState state;
    VoicePlan plan;  // derived from the patch copy; see VoicePlan
    ModValues mods;
};

// Whether the voice's patch path sounds: either amplitude envelope not idle.
inline bool voiceSounding(const Voice& v) { return v.state.env1.stage != StageIdle || v.state.env2.stage != StageIdle; }

constexpr int WaveTableCapacity = 88320;  // holds the 88273 entries that buildWaveTables produces

struct WaveTables {
    int32_t waveTableLength = 0;
    int16_t sineTable[WaveTableCapacity] = {};
    int16_t sawTable[WaveTableCapacity] = {};
    float degreeSine[360] = {};
};

void buildWaveTables(WaveTables& tables);

// The waveform code as the oscillators play it: codes other than WaveSine, WaveSaw and
// WaveSample play as WaveOff.
inline uint8_t effectiveWave(uint8_t code) {
    return (code == WaveSine || code == WaveSaw || code == WaveSample) ? code : WaveOff;
}

float interpolate4(float ym1, float y0, float y1, float y2, uint32_t fraction, int32_t index, int32_t limit);
// interpolate4 of entries index-1 .. index+2 of d where all four lie inside the data
// (index >= 1, index + 3 <= limit): the same value, computed with the entries read at once.
float interpolateInterior(const int16_t* d, int32_t index, uint32_t fraction);
// interpolateInterior of two channels at the same index and fraction, computed together.
void interpolateInteriorPair(const int16_t* left, const int16_t* right, int32_t index, uint32_t fraction,
                             float& outLeft, float& outRight);

void clear(Voice& voice);
void loadPatch(Voice& voice, const uint8_t* patchBytes);
// Derives voice.plan from the patch copy (loadPatch does this).
void planVoice(Voice& voice);
void startNote(Voice& voice);
void release(Voice& voice);
void updateAmpEnvelopes(Voice& voice, int32_t& osc1Active, int32_t& osc2Active);
void updateModEnvelopes(Voice& voice, const WaveTables& tables);

// The voice waveshaper with amount a (the patch's shaperAmount).
float shape(float v, float a);

// Coefficients of the voice filter for the current sample, from the patch and the modulation sources.
void updateFilterCoefficients(Voice& voice);
// The voice's two-pole filter on one channel, each channel with its own two stage values.
float filterSampleLeft(Voice& voice, float input);
float filterSampleRight(Voice& voice, float input);

float renderSample(Voice& voice, const WaveTables& tables, const int16_t* sampleLeft, const int16_t* sampleRight,
                   uint8_t channels, int8_t loopMode, int32_t end, int32_t loopLength, float& rightAccumulator,
                   int32_t playLimit, float gain, int32_t& osc1Active, int32_t& osc2Active, uint64_t& pos1,
                   uint64_t& pos2, uint64_t& posSub, uint64_t targetStep);

}  // namespace qolv
