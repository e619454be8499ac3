// Envelopes and LFOs: note-on set-up, note-off, and the per-sample steps. All of this is
// single-precision arithmetic.
#include "voice/voice.h"
#include "voice/voice_detail.h"

namespace qolv {

namespace {

// Reads four consecutive settings of one envelope relative to envOffset, so the same code serves
// all four envelopes of a voice. The level restarts at 0 even if the envelope was still sounding;
// releaseStep is left alone, since releaseEnvelope derives it later.
void setUpEnvelope(Envelope& e, const Voice& v, int envOffset) {
    const float attack = voicedetail::field(v, envOffset + EnvAttack);
    const float decay = voicedetail::field(v, envOffset + EnvDecay);
    const float sustain = voicedetail::field(v, envOffset + EnvSustain);
    const float releaseParam = voicedetail::field(v, envOffset + EnvRelease);
    e.stage = StageAttack;
    e.level = 0.0f;
    e.counter = 0.0f;
    e.attackLength = attack * 1024.0f;
    e.decayLength = decay * 1024.0f;
    e.releaseLength = releaseParam * 1024.0f;
    // Lengths below 1 are raised to 1 so the divisions here and in releaseEnvelope never divide by
    // zero: an attack of 0 gives length 1 and step 1.
    if (e.attackLength < 1.0f) e.attackLength = 1.0f;
    if (e.decayLength < 1.0f) e.decayLength = 1.0f;
    if (e.releaseLength < 1.0f) e.releaseLength = 1.0f;
    e.attackStep = 1.0f / e.attackLength;
    // Spreads the drop from 1 to sustain over the decay: sustain 0.25 with decay 1 gives 0.75 /
    // 1024 per step.
    e.decayStep = (1.0f - sustain) / e.decayLength;
}

void releaseEnvelope(Envelope& e) {
    // An envelope in any other stage is skipped, so a repeated note-off does not restart a release
    // under way.
    if (e.stage == StageAttack || e.stage == StageDecay || e.stage == StageSustain) {
        e.stage = StageRelease;
        // Falls from the level reached, not from sustain: level 0.5 over length 512 gives 1/1024.
        e.releaseStep = e.level / e.releaseLength;
        e.counter = 0.0f;
    }
}

}  // namespace

void startNote(Voice& voice) {
    voice.state.reverse1 = voice.state.reverse2 = voice.state.reverseSub = 0;
    voice.state.level1 = voice.state.level2 = 0.0f;
    voice.state.noLfo1 = voice.state.noLfo2 = 0.0f;
    voice.state.mod1 = voice.state.mod2 = 0.0f;
    voice.state.lfo1Index = voice.state.lfo2Index = 0;
    voice.state.lfo1Counter = voice.state.lfo2Counter = 0;
    setUpEnvelope(voice.state.env1, voice, PatchEnv1);
    setUpEnvelope(voice.state.env2, voice, PatchEnv2);
    setUpEnvelope(voice.state.modEnv1, voice, PatchModEnv1);
    setUpEnvelope(voice.state.modEnv2, voice, PatchModEnv2);
}

// Needs startNote first, which sets the release lengths used as divisors.
void release(Voice& voice) {
    releaseEnvelope(voice.state.env1);
    releaseEnvelope(voice.state.env2);
    releaseEnvelope(voice.state.modEnv1);
    releaseEnvelope(voice.state.modEnv2);
}

void updateAmpEnvelopes(Voice& voice, int32_t& osc1Active, int32_t& osc2Active) {
    // The plan is ensured before the step on each call, so callers need not do it.
    voicedetail::ensurePlan(voice);
    voicedetail::ampEnvelopes(voice, osc1Active, osc2Active);
}

void updateModEnvelopes(Voice& voice, const WaveTables& tables) {
    voicedetail::ensurePlan(voice);
    voicedetail::modEnvelopes(voice, tables);
}

}  // namespace qolv
