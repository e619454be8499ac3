/*
 * Steps a voice's envelopes, first LFO and matrix-driven levels one sample at a time and checks
 * them by exact float equality, so the order and precision of the arithmetic count as behaviour. A
 * test shapes the patch first, then start() loads it and begins the note, because the envelope
 * lengths are derived from the loaded patch at that moment. Amp and modulation envelopes advance
 * through separate calls. The last test checks patch reads at odd addresses and what clear keeps.
 */
#include <gtest/gtest.h>

#include "voice_fixture.h"

using namespace qolv;

using namespace voicetest;

namespace {

struct EnvelopeVoice : ::testing::Test {
    Voice v;
    TestPatch p = steadyPatch(WaveSine, WaveSine);
    // Active flags, passed by reference to each amp step. Starting at 3 instead of 1 tells an
    // untouched flag from a rewritten one; an ended release shows as 0.
    int32_t osc1 = 3, osc2 = 3;

    void start() {
        loadPatch(v, p.bytes);
        startNote(v);
    }
    void step() { updateAmpEnvelopes(v, osc1, osc2); }
    // Steps env1 until it leaves the given stage; returns the number of steps.
    int stepsIn(uint8_t stage) {
        int n = 0;
        // The cap ends the loop for a stage that does not finish by itself, such as sustain.
        while (v.state.env1.stage == stage && n < 100000) {
            step();
            ++n;
        }
        return n;
    }
};

}  // namespace

TEST_F(EnvelopeVoice, AttackOfZeroReachesFullLevelInOneStep) {
    p.setEnvelope(PatchEnv1, 0.0f, 1.0f, 0.5f, 1.0f);
    start();
    EXPECT_EQ(v.state.env1.attackLength, 1.0f);
    step();
    EXPECT_EQ(v.state.env1.level, 1.0f);
    EXPECT_EQ(v.state.env1.stage, StageDecay);
}

TEST_F(EnvelopeVoice, StageLengthsInSteps) {
    // Attack and decay last ceil(L) steps, a release floor(L) + 1; lengths below 1 become 1.
    struct Case {
        float samples;
        int attackSteps, decaySteps, releaseSteps;
    };
    // For 2 the attack ends when the count reaches 2, but the release needs a count above 2 and
    // takes 3. For 2.5 both end at count 3.
    const Case cases[] = {{0.0f, 1, 1, 2}, {0.5f, 1, 1, 2}, {1.0f, 1, 1, 2},
                          {2.0f, 2, 2, 3}, {2.5f, 3, 3, 3}, {100.25f, 101, 101, 101}};
    for (const Case& c : cases) {
        // Envelope times are in units of 1024 steps. Dividing by a power of two is exact, so the
        // voice gets back the very length listed.
        const float param = c.samples / 1024.0f;
        p.setEnvelope(PatchEnv1, param, param, 0.5f, param);
        start();
        EXPECT_EQ(stepsIn(StageAttack), c.attackSteps) << c.samples;
        EXPECT_EQ(stepsIn(StageDecay), c.decaySteps) << c.samples;
        EXPECT_EQ(v.state.env1.level, 0.5f);
        release(v);
        EXPECT_EQ(stepsIn(StageRelease), c.releaseSteps) << c.samples;
        EXPECT_EQ(v.state.env1.level, 0.0f);
    }
}

TEST_F(EnvelopeVoice, AttackOvershootIsClampedOnlyOnItsLastStep) {
    // Steps of 1 / 2.5 = 0.4 give 0.4, 0.8 and then 1.2, which the ending step cuts to 1.
    p.setEnvelope(PatchEnv1, 2.5f / 1024.0f, 1.0f, 0.5f, 1.0f);
    start();
    step();
    EXPECT_EQ(v.state.env1.level, 0.4f);
    step();
    EXPECT_EQ(v.state.env1.level, 0.4f + 0.4f);
    step();
    EXPECT_EQ(v.state.env1.level, 1.0f);
    EXPECT_EQ(v.state.env1.stage, StageDecay);
}

TEST_F(EnvelopeVoice, ReleaseFromAttackTakesTheFullReleaseLength) {
    p.setEnvelope(PatchEnv1, 10.0f, 1.0f, 0.5f, 1.0f);
    // Env2 releases over 2048 steps, so it outlasts env1 and shows that one ending leaves the
    // other oscillator alone.
    p.setEnvelope(PatchEnv2, 0.0f, 0.0f, 1.0f, 2.0f);
    start();
    v.state.step1 = 12345;
    v.state.env1.level = 0.3f;  // somewhere in a long attack
    release(v);
    EXPECT_EQ(v.state.env1.stage, StageRelease);
    // The slope comes from the level at release, not from 1, so a low level still takes the whole
    // length to fade.
    EXPECT_EQ(v.state.env1.releaseStep, 0.3f / 1024.0f);
    step();
    EXPECT_EQ(v.state.env1.level, 0.3f - 0.3f / 1024.0f);
    for (int n = 2; n <= 1024; ++n) step();
    EXPECT_EQ(v.state.env1.stage, StageRelease);
    EXPECT_EQ(osc1, 3);
    EXPECT_EQ(v.state.step1, 12345u);
    step();  // step 1025
    EXPECT_EQ(v.state.env1.stage, StageIdle);
    EXPECT_EQ(v.state.env1.level, 0.0f);
    EXPECT_EQ(osc1, 0);
    EXPECT_EQ(v.state.step1, 0u);
    EXPECT_EQ(osc2, 3) << "env2 is still releasing";
    EXPECT_EQ(v.state.env2.stage, StageRelease);
}

TEST_F(EnvelopeVoice, SustainIsUsedAsGiven) {
    // Sustain 1 makes the decay flat; values outside 0..1 are approached and then held.
    for (float sustain : {1.0f, 1.5f, -0.5f, 0.25f}) {
        p.setEnvelope(PatchEnv1, 0.0f, 8.0f / 1024.0f, sustain, 1.0f);
        start();
        EXPECT_EQ(v.state.env1.decayStep, (1.0f - sustain) / 8.0f);
        step();
        float previous = v.state.env1.level;
        // Seven of the eight decay steps. For 1.5 the step is -0.0625 and the level climbs from 1
        // to 1.4375; for -0.5 it falls to -0.3125. The eighth step then assigns the target itself.
        for (int n = 0; n < 7; ++n) {
            step();
            if (sustain == 1.0f) EXPECT_EQ(v.state.env1.level, 1.0f);
            else EXPECT_EQ(v.state.env1.level > sustain, previous > sustain) << "moves toward " << sustain;
            previous = v.state.env1.level;
        }
        step();
        EXPECT_EQ(v.state.env1.stage, StageSustain);
        EXPECT_EQ(v.state.env1.level, sustain);
        for (int n = 0; n < 10; ++n) step();
        EXPECT_EQ(v.state.env1.level, sustain);
    }
}

TEST_F(EnvelopeVoice, ReleaseTwiceOrWhenIdleChangesNothing) {
    start();
    step();
    step();
    release(v);
    step();
    const Envelope before = v.state.env1;
    // Taking a new slope from the lowered level, or restarting the counter, would stretch the
    // fade.
    release(v);
    EXPECT_EQ(v.state.env1.releaseStep, before.releaseStep);
    EXPECT_EQ(v.state.env1.counter, before.counter);
    EXPECT_EQ(v.state.env1.level, before.level);

    clear(v);
    release(v);
    EXPECT_EQ(v.state.env1.stage, StageIdle);
    EXPECT_EQ(v.state.modEnv2.stage, StageIdle);
}

TEST_F(EnvelopeVoice, LevelsFollowTheMatrixCells) {
    p.setCell(ModRowEnv1, ModToLevel1, 0.5f);
    p.setCell(ModRowEnv2, ModToLevel1, 0.25f);
    p.setCell(ModRowMod2, ModToLevel2, 0.75f);
    // Level 1 has no LFO cell set, so noLfo1 becomes 1; the mod2 cell for level 2 is nonzero and
    // turns noLfo2 to 0.
    start();
    EXPECT_EQ(v.state.level1, 0.0f);
    step();
    EXPECT_EQ(v.state.level1, 1.0f * 0.5f * 0.25f);
    EXPECT_EQ(v.state.level2, 1.0f);
    EXPECT_EQ(v.state.noLfo1, 1.0f);
    EXPECT_EQ(v.state.noLfo2, 0.0f);
}

TEST_F(EnvelopeVoice, LfoAdvancesOneDegreeEveryRatePlusOneSamples) {
    for (int32_t rate : {0, -5, 3}) {
        p.setInt32(PatchLfo1Rate, rate);
        start();
        // The index moves once the counter exceeds the rate: rate 3 takes 4 samples, while 0 and
        // negative rates move it on each sample.
        const int every = rate < 0 ? 1 : rate + 1;
        for (int n = 1; n <= 360 * every; ++n) {
            updateModEnvelopes(v, tables());
            ASSERT_EQ(v.state.lfo1Index, (n / every) % 360) << rate << " " << n;
            ASSERT_EQ(v.state.mod1, tables().degreeSine[v.state.lfo1Index] * v.state.modEnv1.level);
        }
        EXPECT_EQ(v.state.lfo1Index, 0) << "one full cycle";
    }
}

TEST_F(EnvelopeVoice, ModulationEnvelopeEndingSilencesItsLfoButStopsNothing) {
    p.setInt32(PatchLfo1Rate, 0);
    p.setEnvelope(PatchEnv1, 0.0f, 0.0f, 1.0f, 10.0f);
    p.setEnvelope(PatchEnv2, 0.0f, 0.0f, 1.0f, 10.0f);
    // A length of 2 ends on the third release step, long before the 10240-step releases of env1
    // and env2.
    p.setEnvelope(PatchModEnv1, 0.0f, 0.0f, 1.0f, 2.0f / 1024.0f);
    start();
    for (int n = 0; n < 10; ++n) {
        step();
        updateModEnvelopes(v, tables());
    }
    EXPECT_GT(v.state.mod1, 0.1f);
    release(v);
    for (int n = 0; n < 3; ++n) {
        step();
        updateModEnvelopes(v, tables());
    }
    EXPECT_EQ(v.state.modEnv1.stage, StageIdle);
    EXPECT_EQ(v.state.mod1, 0.0f);
    EXPECT_EQ(v.state.env1.stage, StageRelease);
    EXPECT_EQ(osc1, 3);
    EXPECT_EQ(osc2, 3);
}

TEST_F(EnvelopeVoice, StartingAgainRestartsEnvelopesButKeepsStepsAndFilter) {
    start();
    for (int n = 0; n < 5; ++n) step();
    // The steps survive a restart so that a glide can begin at the old pitch, and the filter keeps
    // its state, while direction and LFO position begin afresh.
    v.state.step1 = 111;
    v.state.step2 = 222;
    v.state.filterLeft1 = 3.0f;
    v.state.reverse1 = 1;
    v.state.lfo1Index = 40;
    startNote(v);
    EXPECT_EQ(v.state.env1.stage, StageAttack);
    EXPECT_EQ(v.state.modEnv2.stage, StageAttack);
    EXPECT_EQ(v.state.env1.level, 0.0f);
    EXPECT_EQ(v.state.level1, 0.0f);
    EXPECT_EQ(v.state.reverse1, 0);
    EXPECT_EQ(v.state.lfo1Index, 0);
    EXPECT_EQ(v.state.step1, 111u);
    EXPECT_EQ(v.state.step2, 222u);
    EXPECT_EQ(v.state.filterLeft1, 3.0f);
}

TEST(VoiceRecord, ClearKeepsThePatchAndUnalignedFieldsReadBack) {
    TestPatch p = steadyPatch(WaveSaw, WaveSample);
    p.setFloat(PatchShape1, 0.625f);
    p.setFloat(PatchEnv1 + EnvSustain, -0.75f);
    p.setInt32(PatchLfo1Rate, -123456);
    p.setInt64(PatchGlideStep, -(int64_t{1} << 40) - 7);
    p.setCell(ModRowEnv2, ModToResonance, 3.5f);
    // Read back through an odd-aligned copy.
    alignas(8) uint8_t buffer[PatchBytes + 1];
    // The spare byte lets the patch start at an odd address, where a typed load could be
    // misaligned.
    std::memcpy(buffer + 1, p.bytes, PatchBytes);
    const uint8_t* q = buffer + 1;
    EXPECT_EQ(patchFloat(q, PatchShape1), 0.625f);
    EXPECT_EQ(patchFloat(q, PatchEnv1 + EnvSustain), -0.75f);
    EXPECT_EQ(patchInt32(q, PatchLfo1Rate), -123456);
    EXPECT_EQ(patchInt64(q, PatchGlideStep), -(int64_t{1} << 40) - 7);
    EXPECT_EQ(patchFloat(q, modCellOffset(ModRowEnv2, ModToResonance)), 3.5f);
    EXPECT_EQ(modCellOffset(ModRowMod2, ModToPitch1), 115);

    Voice v;
    loadPatch(v, q);
    startNote(v);
    v.state.step1 = 5;
    v.state.mod1 = 0.5f;
    v.state.filterRight2 = 2.0f;
    clear(v);
    EXPECT_EQ(std::memcmp(v.patch, p.bytes, PatchBytes), 0);
    EXPECT_EQ(v.state.env1.stage, StageIdle);
    EXPECT_EQ(v.state.modEnv1.stage, StageIdle);
    EXPECT_EQ(v.state.step1, 0u);
    EXPECT_EQ(v.state.mod1, 0.0f);
    EXPECT_EQ(v.state.filterRight2, 0.0f);
    EXPECT_EQ(v.state.env1.attackStep, 0.0f);
    EXPECT_NE(v.state.modEnv1.attackStep, 0.0f) << "only env1 and env2 attack steps are cleared";
}
