// The Voice record's plain operations: clear and loadPatch, and the plan that loadPatch
// derives from the patch copy.
#include <cstring>
#include <initializer_list>

#include "voice/arith.h"
#include "voice/voice.h"
#include "voice/voice_detail.h"

namespace qolv {

namespace {

using voicedetail::cell;
using voicedetail::field;

// Pitch columns do not read the mod2 row; the env rows of the level columns are fixed
// factors of the level, not terms of the sum.
ModColumn planColumn(const Voice& v, int column) {
    ModColumn c;
    for (int row = 0; row < 4; ++row) {
        // Each cell is stored, also those the column's sum skips; only the empty flag leaves the
        // skipped rows out.
        c.cells[row] = cell(v, row, column);
        const bool pitch = column == ModToPitch1 || column == ModToPitch2;
        const bool level = column == ModToLevel1 || column == ModToLevel2;
        // A level column whose only nonzero cells lie in the env rows therefore still counts as
        // empty: planVoice copies those two cells into the level factors instead.
        const bool read = !(pitch && row == ModRowMod2) && !(level && row >= ModRowEnv1);
        if (read && c.cells[row] != 0.0) c.empty = false;
    }
    return c;
}

}  // namespace

// Resets the running state only. The patch copy, the plan, the envelope lengths and the LFO
// positions stay, so the voice needs no new loadPatch afterwards. With both amplitude envelopes
// idle, voiceSounding is false.
void clear(Voice& voice) {
    for (Envelope* e : {&voice.state.env1, &voice.state.env2, &voice.state.modEnv1, &voice.state.modEnv2}) {
        e->stage = StageIdle;
        e->level = 0.0f;
        e->counter = 0.0f;
    }
    voice.state.mod1 = 0.0f;
    voice.state.mod2 = 0.0f;
    // The same reset that ampEnvelopes makes when a release ends.
    voice.state.step1 = 0;
    voice.state.step2 = 0;
    voice.state.env1.attackStep = 0.0f;
    voice.state.env2.attackStep = 0.0f;
    voice.state.filterLeft1 = voice.state.filterLeft2 = 0.0f;
    voice.state.filterRight1 = voice.state.filterRight2 = 0.0f;
}

// patchBytes must point to at least PatchBytes readable bytes outside the voice's own copy.
// Envelopes, steps and filter state are not touched.
void loadPatch(Voice& voice, const uint8_t* patchBytes) {
    std::memcpy(voice.patch, patchBytes, sizeof voice.patch);
    // Needed here because ensurePlan compares the two wave bytes alone: a patch that differs only
    // in, say, its cutoff would otherwise keep playing with the old plan.
    planVoice(voice);
}

void planVoice(Voice& voice) {
    const Voice& v = voice;
    VoicePlan& p = voice.plan;
    constexpr double Two29 = 536870912.0;
    // The raw codes are kept beside the effective ones because ensurePlan compares them with the
    // patch bytes. An unknown code plays as WaveOff, and comparing that would derive the plan
    // again on each sample.
    p.rawWave1 = v.patch[PatchWave1];
    p.rawWave2 = v.patch[PatchWave2];
    p.wave1 = effectiveWave(p.rawWave1);
    p.wave2 = effectiveWave(p.rawWave2);
    p.shape1 = field(v, PatchShape1);
    p.shape2 = field(v, PatchShape2);
    p.shaping1 = p.shape1 != 0.0;
    p.shaping2 = p.shape2 != 0.0;
    p.sub = v.patch[PatchSubEnabled] != 0 && p.wave1 != WaveOff;
    p.subLevel = field(v, PatchSubLevel);
    p.shaperAmount = field(v, PatchShaperAmount);
    p.shaping = p.shaperAmount != 1.0f;
    // The byte is read as signed, so 128 to 255 become negative modes in the comparison below.
    const int8_t mode = static_cast<int8_t>(v.patch[PatchFilterMode]);
    p.filtering = mode < PatchFilterOff;
    p.lowPass = mode == PatchFilterLowpass;
    p.filterCutoff = field(v, PatchFilterCutoff);
    p.filterResonance = field(v, PatchFilterResonance);
    // The sum of the two terms wraps like the per-sample sum targetStep + A + B would.
    p.detune = static_cast<uint64_t>(trunc64(static_cast<double>(field(v, PatchDetuneA)) * Two29)) +
               static_cast<uint64_t>(trunc64(static_cast<double>(field(v, PatchDetuneB)) * Two29));
    p.glide = patchInt64(v.patch, PatchGlideStep);
    p.outputGain = field(v, PatchOutputGain);
    p.sustain1 = voicedetail::sustainOf(v, PatchEnv1);
    p.sustain2 = voicedetail::sustainOf(v, PatchEnv2);
    p.modSustain1 = voicedetail::sustainOf(v, PatchModEnv1);
    p.modSustain2 = voicedetail::sustainOf(v, PatchModEnv2);
    p.lfo1Rate = patchInt32(v.patch, PatchLfo1Rate);
    p.lfo2Rate = patchInt32(v.patch, PatchLfo2Rate);
    p.level1Env1 = cell(v, ModRowEnv1, ModToLevel1);
    p.level1Env2 = cell(v, ModRowEnv2, ModToLevel1);
    p.level2Env1 = cell(v, ModRowEnv1, ModToLevel2);
    p.level2Env2 = cell(v, ModRowEnv2, ModToLevel2);
    // 1 when neither modulation source reaches the level column, else 0; ampEnvelopes copies it
    // into the state on each sample.
    p.noLfo1 = (cell(v, ModRowMod1, ModToLevel1) == 0.0f && cell(v, ModRowMod2, ModToLevel1) == 0.0f) ? 1.0f : 0.0f;
    p.noLfo2 = (cell(v, ModRowMod1, ModToLevel2) == 0.0f && cell(v, ModRowMod2, ModToLevel2) == 0.0f) ? 1.0f : 0.0f;
    for (int column = 0; column < 8; ++column) p.columns[column] = planColumn(v, column);
    p.ready = true;
    // The cached matrix values depend on the plan as well as on their recorded inputs. Unchanged
    // inputs would not reveal a new plan, so the cache has to be dropped here.
    voice.mods.valid = false;
}

}  // namespace qolv
