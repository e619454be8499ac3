// Inline pieces shared by the voice engine's own files: field access on the patch copy,
// the envelope step, and the interpolator's arithmetic. Not for use outside src/voice/.
#pragma once

#include <cstdint>

#include "voice/voice.h"

namespace qolv {

namespace voicedetail {

inline float cell(const Voice& v, int row, int column) { return patchFloat(v.patch, modCellOffset(row, column)); }
inline float field(const Voice& v, int offset) { return patchFloat(v.patch, offset); }

// One step of an envelope; single precision throughout. Returns true on the step where a
// release ends.
inline bool stepEnvelope(Envelope& e, float sustain) {
    switch (e.stage) {
        case StageAttack:
            e.level += e.attackStep;
            e.counter += 1.0f;
            if (e.counter >= e.attackLength) {
                if (e.level > 1.0f) e.level = 1.0f;
                e.counter = 0.0f;
                e.stage = StageDecay;
            }
            return false;
        case StageDecay:
            e.level -= e.decayStep;
            e.counter += 1.0f;
            if (e.counter >= e.decayLength) {
                e.level = sustain;
                e.counter = 0.0f;
                e.stage = StageSustain;
            }
            return false;
        case StageSustain:
            e.level = sustain;
            return false;
        case StageRelease:
            e.level -= e.releaseStep;
            e.counter += 1.0f;
            if (e.counter > e.releaseLength) {
                e.level = 0.0f;
                e.counter = 0.0f;
                e.stage = StageIdle;
                return true;
            }
            return false;
        default:
            return false;
    }
}

inline float sustainOf(const Voice& v, int envOffset) { return field(v, envOffset + EnvSustain); }

// The plan is derived again when the voice was never loaded or its wave codes were changed in
// place (see VoicePlan).
inline void ensurePlan(Voice& v) {
    if (!v.plan.ready || v.patch[PatchWave1] != v.plan.rawWave1 || v.patch[PatchWave2] != v.plan.rawWave2)
        planVoice(v);
}

inline void ampEnvelopes(Voice& v, int32_t& osc1Active, int32_t& osc2Active) {
    const VoicePlan& p = v.plan;
    if (stepEnvelope(v.state.env1, p.sustain1)) {
        v.state.step1 = 0;
        osc1Active = 0;
    }
    if (stepEnvelope(v.state.env2, p.sustain2)) {
        v.state.step2 = 0;
        osc2Active = 0;
    }
    v.state.level1 = v.state.env1.level * p.level1Env1 * p.level1Env2;
    v.state.level2 = v.state.env2.level * p.level2Env1 * p.level2Env2;
    v.state.noLfo1 = p.noLfo1;
    v.state.noLfo2 = p.noLfo2;
}

// One degree every rate + 1 samples; the counter wraps instead of overflowing for huge rates.
inline void stepLfo(int32_t& index, int32_t& counter, int32_t rate) {
    if (counter > rate) {
        index += 1;
        counter = 0;
        if (index > 359) index = 0;
    }
}

inline void modEnvelopes(Voice& v, const WaveTables& tables) {
    const VoicePlan& p = v.plan;
    v.state.lfo1Counter = static_cast<int32_t>(static_cast<uint32_t>(v.state.lfo1Counter) + 1u);
    v.state.lfo2Counter = static_cast<int32_t>(static_cast<uint32_t>(v.state.lfo2Counter) + 1u);
    stepEnvelope(v.state.modEnv1, p.modSustain1);
    stepLfo(v.state.lfo1Index, v.state.lfo1Counter, p.lfo1Rate);
    v.state.mod1 = tables.degreeSine[v.state.lfo1Index] * v.state.modEnv1.level;
    stepEnvelope(v.state.modEnv2, p.modSustain2);
    stepLfo(v.state.lfo2Index, v.state.lfo2Counter, p.lfo2Rate);
    v.state.mod2 = tables.degreeSine[v.state.lfo2Index] * v.state.modEnv2.level;
}

// How often the lane renderer looks again whether a group that does not hold its matrix values
// has begun to (bench/README.md has the figures).
constexpr int HoldCheckFrames = 8;

// The interpolator's coefficients, the one place they are written: the single-precision
// values of its five-decimal constants, used in double arithmetic. Coefficient k of the
// polynomial weighs the near pair of entries (y0, y1) by InterpNear[k] and the far pair
// (ym1, y2) by InterpFar[k]: c0 and c1 add the two terms, c2 and c3 take the near term from
// the far one.
constexpr double InterpNear[4] = {static_cast<double>(0.45868f), static_cast<double>(0.48068f),
                                  static_cast<double>(0.24618f), static_cast<double>(0.3603f)};
constexpr double InterpFar[4] = {static_cast<double>(0.04131f), static_cast<double>(0.17577f),
                                 static_cast<double>(0.24614f), static_cast<double>(0.10174f)};

// The interpolator's polynomial, inputs already limited to the data.
inline float interpolateCore(float ym1, float y0, float y1, float y2, uint32_t fraction) {
    const double z = static_cast<double>(fraction) * (1.0 / FixedOne) - 0.5;
    const double even1 = static_cast<double>(y1) + y0;
    const double odd1 = static_cast<double>(y1) - y0;
    const double even2 = static_cast<double>(y2) + ym1;
    const double odd2 = static_cast<double>(y2) - ym1;
    const double c0 = even1 * InterpNear[0] + even2 * InterpFar[0];
    const double c1 = odd1 * InterpNear[1] + odd2 * InterpFar[1];
    const double c2 = even2 * InterpFar[2] - even1 * InterpNear[2];
    const double c3 = odd2 * InterpFar[3] - odd1 * InterpNear[3];
    return static_cast<float>(((c3 * z + c2) * z + c1) * z + c0);
}

}  // namespace voicedetail

}  // namespace qolv
