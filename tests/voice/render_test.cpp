#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voice_fixture.h"

using namespace qolv;

using namespace voicetest;

namespace {

// A step of one source entry per sample in 32.32 fixed point: the whole index is in the upper 32
// bits and the fraction in the lower 32. One / 4, for example, is 1 << 30, a quarter of an entry.
constexpr uint64_t One = uint64_t{1} << 32;

// Each entry is its index times scale, so a value tells which index was read. The largest product
// must fit in 16 bits or the cast changes it; ramp(1000, 30) ends at 29970, under the limit of
// 32767.
std::vector<int16_t> ramp(int n, int scale = 1) {
    std::vector<int16_t> d(n);
    for (int k = 0; k < n; ++k) d[k] = static_cast<int16_t>(k * scale);
    return d;
}

// The default patch plays sample data on oscillator 1 and leaves oscillator 2 off. start() may be
// called again after a patch edit, but it leaves the Slot's positions where they are.
struct RenderVoice : ::testing::Test {
    Voice v;
    Slot s;
    TestPatch p = steadyPatch(WaveSample, WaveOff);
    void start() { startPrimed(v, p, s); }
};

}  // namespace

// Calls loadPatch and startNote directly, because a voice from start() already sounds on its first
// render and would hide the silent sample. The second render must sound, which shows that the
// silence lasts one sample and is not caused by the patch.
TEST_F(RenderVoice, FirstSampleAfterStartNoteIsSilent) {
    p = steadyPatch(WaveSine, WaveSaw);
    loadPatch(v, p.bytes);
    startNote(v);
    s.pos1 = s.pos2 = whole(1000);
    s.channels = 2;
    EXPECT_EQ(render(v, s), 0.0f);
    EXPECT_EQ(s.rightAccumulator, 0.0f);
    EXPECT_NE(render(v, s), 0.0f);
}

TEST_F(RenderVoice, TableOscillatorMoves65EntriesAndWrapsByTheTableLength) {
    p = steadyPatch(WaveSine, WaveOff);
    start();
    const WaveTables& t = tables();
    const int64_t length = t.waveTableLength;
    s.pos1 = whole(88200) + 12345;  // the fraction is carried unchanged
    for (int n = 0; n < 5; ++n) {
        const int64_t i = wholeOf(s.pos1);
        const float out = render(v, s);
        EXPECT_EQ(out, expectedRead(t.sineTable, i, 12345, t.waveTableLength)) << i;
        int64_t next = i + 65;
        if (next >= length) next -= length;
        ASSERT_EQ(wholeOf(s.pos1), next);
        ASSERT_EQ(static_cast<uint32_t>(s.pos1), 12345u);
    }
    EXPECT_EQ(v.state.step1, One);
}

TEST_F(RenderVoice, OneShotStopsReadingAt996AndEndsAt998) {
    const std::vector<int16_t> d = ramp(1000, 30);
    s.setZone(d, 0, 0, 0);
    ASSERT_EQ(s.end, 998);
    start();
    s.pos1 = whole(994);
    // The position runs through 994, 995, 996 and 997, but the read index is held at end - 2 =
    // 996, so the fourth sample repeats the third. That sample still moves the position to 998,
    // which reaches the end and takes osc1Active from 3 to 0.
    const int64_t readAt[] = {994, 995, 996, 996};
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(s.osc1Active, 3) << n;
        EXPECT_EQ(render(v, s), expectedRead(d.data(), readAt[n], 0, 1000)) << n;
    }
    EXPECT_EQ(wholeOf(s.pos1), 998);
    EXPECT_EQ(s.osc1Active, 0);
    // A stopped oscillator no longer sounds or moves.
    EXPECT_EQ(render(v, s), 0.0f);
    EXPECT_EQ(wholeOf(s.pos1), 998);
}

TEST_F(RenderVoice, LoopTurns) {
    struct Case {
        const char* name;
        int8_t loopMode;
        uint8_t reverse;
        int64_t startIndex;
        std::vector<int64_t> wholeAfter;  // whole part of pos1 after each sample
        std::vector<uint8_t> reverseAfter;
    };
    const Case cases[] = {
        {"forward loop", 1, 0, 198, {199, 100, 101}, {0, 0, 0}},
        {"forward loop backwards", 1, 1, 102, {101, 200, 199}, {1, 1, 1}},
        {"ping-pong at the end", 2, 0, 198, {199, 200, 199, 198}, {0, 1, 1, 1}},
        {"ping-pong at the start", 2, 1, 102, {101, 100, 101, 102}, {1, 0, 0, 0}},
        {"one-shot backwards", 0, 1, 2, {1, 0, 0}, {1, 1, 1}},
        {"undefined mode runs on", 3, 0, 199, {200, 201, 202}, {0, 0, 0}},
    };
    const std::vector<int16_t> d = ramp(300);
    for (const Case& c : cases) {
        Voice voice;
        Slot slot;
        slot.setZone(d, c.loopMode, 100, 200);
        startPrimed(voice, p, slot);
        voice.state.reverse1 = c.reverse;
        slot.pos1 = whole(static_cast<uint64_t>(c.startIndex)) + 77;
        for (size_t n = 0; n < c.wholeAfter.size(); ++n) {
            render(voice, slot);
            EXPECT_EQ(wholeOf(slot.pos1), c.wholeAfter[n]) << c.name << " sample " << n;
            EXPECT_EQ(voice.state.reverse1, c.reverseAfter[n]) << c.name << " sample " << n;
            EXPECT_EQ(static_cast<uint32_t>(slot.pos1), 77u) << c.name;
        }
    }
}

TEST_F(RenderVoice, PingPongPassRendersEachTurningIndexOnce) {
    const std::vector<int16_t> d = ramp(300);
    s.setZone(d, 2, 100, 200);
    start();
    s.pos1 = whole(195);
    std::vector<int64_t> seen;
    for (int n = 0; n < 110; ++n) {
        // Recorded before render, since render moves the position on after reading it.
        seen.push_back(wholeOf(s.pos1));
        render(v, s);
    }
    // Going up covers 195 to 200, 6 indices; going down covers 199 to 100, another 100; the last 4
    // of the 110 are 101 to 104. Neither 200 nor 100 appears twice in a row.
    std::vector<int64_t> expected;
    for (int64_t i = 195; i <= 200; ++i) expected.push_back(i);
    for (int64_t i = 199; i >= 100; --i) expected.push_back(i);
    for (int64_t i = 101; expected.size() < 110; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
}

// The cell drives the step far below zero, and the step is held at a floor of 16 / 2^32 of an
// entry, so the position still creeps forwards. The floor comes after the table factor of 65: a
// sine oscillator also moves by 16, not by 65 * 16 = 1040.
TEST_F(RenderVoice, StrongNegativePitchGivesTheSmallestStep) {
    for (uint8_t wave : {WaveSample, WaveSine}) {
        Voice voice;
        Slot slot;
        const std::vector<int16_t> d = ramp(300);
        slot.setZone(d, 1, 0, 200);
        TestPatch q = steadyPatch(wave, WaveOff);
        q.setCell(ModRowEnv1, ModToPitch1, -1000.0f);
        startPrimed(voice, q, slot);
        slot.pos1 = whole(10);
        render(voice, slot);
        EXPECT_EQ(slot.pos1, whole(10) + 16) << int(wave);
    }
}

TEST_F(RenderVoice, Mod2NeverMovesThePitch) {
    const std::vector<int16_t> d = ramp(3000);
    s.setZone(d, 1, 0, 2000);
    p.setInt32(PatchLfo2Rate, 0);
    p.setCell(ModRowMod2, ModToPitch1, 40.0f);
    p.setCell(ModRowMod2, ModToPitch2, 40.0f);
    p.bytes[PatchWave2] = WaveSample;
    start();
    for (int n = 0; n < 50; ++n) {
        const uint64_t before1 = s.pos1, before2 = s.pos2;
        render(v, s);
        ASSERT_EQ(s.pos1 - before1, One);
        ASSERT_EQ(s.pos2 - before2, One);
    }
    EXPECT_NE(v.state.mod2, 0.0f);
}

TEST_F(RenderVoice, PitchModulationAddsToTheStep) {
    const std::vector<int16_t> d = ramp(3000);
    s.setZone(d, 1, 0, 2000);
    p.setCell(ModRowEnv1, ModToPitch1, 0.5f);
    p.setCell(ModRowEnv2, ModToPitch1, 0.25f);
    p.setFloat(PatchDetuneA, 1.0f);
    p.setFloat(PatchDetuneB, -0.25f);
    p.bytes[PatchWave2] = WaveSample;
    start();
    render(v, s);
    // Both envelope cells add to oscillator 1 as fractions of One, giving 1 + 0.5 + 0.25 = 1.75
    // entries. Oscillator 2 has no pitch cells set, so it shows the detune alone: 1.0 gives 2^29 =
    // One / 8 and -0.25 takes off One / 32.
    EXPECT_EQ(s.pos1, One + One / 2 + One / 4);
    EXPECT_EQ(s.pos2, One + (One / 8) - (One / 32)) << "detune: value times 2^29";
}

TEST_F(RenderVoice, GlideSteps) {
    const std::vector<int16_t> d = ramp(30000);
    s.setZone(d, 1, 0, 20000);
    const uint64_t g = uint64_t{1} << 28;
    struct Case {
        const char* name;
        int64_t glide;
        uint64_t from, to;
        std::vector<uint64_t> steps;
    };
    const Case cases[] = {
        {"no glide", 0, One, 3 * One, {3 * One, 3 * One}},
        {"fresh voice jumps", int64_t(g), 0, 3 * One, {3 * One, 3 * One}},
        {"up", int64_t(g), One, One + 2 * g + 5, {One + g, One + 2 * g, One + 2 * g + 5, One + 2 * g + 5}},
        {"down", int64_t(g), One, One - g - 1, {One - g, One - g - 1, One - g - 1}},
    };
    for (const Case& c : cases) {
        p.setInt64(PatchGlideStep, c.glide);
        start();
        v.state.step1 = c.from;  // the step left by the note before
        s.targetStep = c.to;
        for (size_t n = 0; n < c.steps.size(); ++n) {
            const uint64_t before = s.pos1;
            render(v, s);
            EXPECT_EQ(v.state.step1, c.steps[n]) << c.name << " sample " << n;
            EXPECT_EQ(s.pos1 - before, c.steps[n]) << c.name << " sample " << n;
        }
    }
}

TEST_F(RenderVoice, SecondNoteOnASoundingVoiceGlidesFromTheOldStep) {
    const std::vector<int16_t> d = ramp(30000);
    s.setZone(d, 1, 0, 20000);
    const int64_t g = int64_t{1} << 30;
    p.setInt64(PatchGlideStep, g);
    start();
    render(v, s);
    EXPECT_EQ(v.state.step1, One);
    startNote(v);  // the next note, before the first one ended
    s.targetStep = 2 * One;
    const uint64_t expected[] = {One + One / 4, One + One / 2, One + 3 * (One / 4), 2 * One, 2 * One};
    for (uint64_t e : expected) {
        render(v, s);
        EXPECT_EQ(v.state.step1, e);
    }
}

TEST_F(RenderVoice, FilterCoefficientsAreClamped) {
    struct Case {
        float cutoff, cutoffCell, resonance, resonanceCell;
        float f, q;
    };
    const Case cases[] = {
        {0.5f, 1.5f, 0.0f, 0.0f, 0.9f, 0.05f},  // cut sum 2.0, res sum 0
        {-3.0f, 0.0f, 2.0f, 0.0f, 0.05f, 0.98f},
        {0.25f, 0.0f, 0.0f, 0.5f, 0.25f, 0.5f},
    };
    for (const Case& c : cases) {
        p = steadyPatch(WaveOff, WaveOff);
        p.bytes[PatchFilterMode] = 0;
        p.setFloat(PatchFilterCutoff, c.cutoff);
        p.setFloat(PatchFilterResonance, c.resonance);
        p.setCell(ModRowEnv1, ModToCutoff, c.cutoffCell);
        p.setCell(ModRowEnv2, ModToResonance, c.resonanceCell);
        start();
        render(v, s);
        EXPECT_EQ(v.state.filterF, c.f);
        EXPECT_EQ(v.state.filterQ, c.q);
        EXPECT_EQ(v.state.filterK, 1.0f - c.f);
        EXPECT_NEAR(v.state.filterFeedback, c.q + c.q / (1.0f - c.f), 1e-5f);
    }
}

TEST_F(RenderVoice, SilentFilterSettlesOnTheAddedOffset) {
    struct Case {
        uint8_t mode;
        float expected;  // times outputGain
    };
    // Both oscillators are off, so the filter works on nothing but its own offset. Mode 0 lets it
    // through, and the output settles at 1.0 * 0.75 = 0.75; the other three modes settle at zero.
    const Case cases[] = {{0, 1.0f}, {1, 0.0f}, {255, 0.0f}, {128, 0.0f}};
    for (const Case& c : cases) {
        for (float cutoff : {0.9f, 0.3f}) {
            p = steadyPatch(WaveOff, WaveOff);
            p.bytes[PatchFilterMode] = c.mode;
            p.setFloat(PatchFilterCutoff, cutoff);
            p.setFloat(PatchFilterResonance, 0.5f);
            p.setFloat(PatchOutputGain, 0.75f);
            start();
            float out = 0.0f;
            for (int n = 0; n < 2000; ++n) out = render(v, s);
            EXPECT_NEAR(out, c.expected * 0.75f, 1e-6f) << int(c.mode) << " cutoff " << cutoff;
            // At the high cutoff the state must arrive at the exact value within 2000 samples; at
            // 0.3 a difference of up to 1e-6 is accepted.
            if (cutoff == 0.9f) {
                EXPECT_EQ(out, c.expected * 0.75f) << int(c.mode);
            }
        }
    }
}

// The output must be zero from the first sample on, so these modes add no offset either; mode 0
// would drift towards 1.0 times the gain on the same silent input.
TEST_F(RenderVoice, FilterModesTwoAndAboveLeaveTheVoiceUnfiltered) {
    p = steadyPatch(WaveOff, WaveOff);
    for (uint8_t mode : {2, 3, 127}) {
        p.bytes[PatchFilterMode] = mode;
        start();
        for (int n = 0; n < 10; ++n) EXPECT_EQ(render(v, s), 0.0f) << int(mode);
    }
}

// 1.0000001f rounds to the next float above 1, so a comparison with any tolerance would fail here.
// The curve at that amount still moves this sample by more than 1000, so an amount of exactly 1
// has to bypass shape instead of running through it.
TEST_F(RenderVoice, ShaperAmountOfExactlyOneIsNoShaping) {
    p = steadyPatch(WaveSine, WaveOff);
    Voice plain, shaped;
    Slot a, b;
    startPrimed(plain, p, a);
    p.setFloat(PatchShaperAmount, 1.0000001f);
    startPrimed(shaped, p, b);
    a.pos1 = b.pos1 = whole(3000);
    const float x = render(plain, a);
    const float y = render(shaped, b);
    EXPECT_EQ(x, expectedRead(tables().sineTable, 3000, 0, tables().waveTableLength));
    EXPECT_EQ(y, shape(x, 1.0000001f));
    EXPECT_GT(std::fabs(y - x), 1000.0f);
}

// The curve is odd and keeps both full-scale ends in place while small values are multiplied by
// about a: shape(1, 3) is near 3. The tolerance grows with a because the curve already bends
// slightly at 1.
TEST(Shaper, KeepsFullScaleAndHasSlopeAAtZero) {
    for (float a : {0.5f, 1.0000001f, 3.0f, 10.0f}) {
        EXPECT_FLOAT_EQ(shape(32767.0f, a), 32767.0f) << a;
        EXPECT_FLOAT_EQ(shape(-32767.0f, a), -32767.0f) << a;
        EXPECT_NEAR(shape(1.0f, a), a, 1e-3f * a) << a;
        EXPECT_EQ(shape(-100.0f, a), -shape(100.0f, a)) << a;
    }
}

TEST_F(RenderVoice, OnlyAStereoVoiceTouchesTheRightAccumulator) {
    const std::vector<int16_t> left = ramp(500, 20), right = ramp(500, -20);
    for (uint8_t channels : {0, 1, 3, 255, 2}) {
        for (uint8_t wave : {WaveSample, WaveSine}) {
            Voice voice;
            Slot slot;
            slot.setZone(left, 1, 0, 400);
            slot.sampleRight = right.data();
            slot.channels = channels;
            TestPatch q = steadyPatch(wave, WaveSaw);
            q.bytes[PatchSubEnabled] = 1;
            q.setFloat(PatchSubLevel, 1.0f);
            q.bytes[PatchFilterMode] = 0;
            q.setFloat(PatchShaperAmount, 2.0f);
            startPrimed(voice, q, slot);
            slot.pos1 = slot.pos2 = slot.posSub = whole(100);
            const float sentinel = 1234.5f;
            slot.rightAccumulator = sentinel;
            for (int n = 0; n < 20; ++n) render(voice, slot);
            if (channels == 2) {
                EXPECT_NE(slot.rightAccumulator, sentinel);
            } else {
                EXPECT_EQ(slot.rightAccumulator, sentinel) << int(channels);
                EXPECT_EQ(voice.state.voiceRight, 0.0f);
            }
        }
    }
}

TEST_F(RenderVoice, StereoSampleVoiceReadsTheRightData) {
    const std::vector<int16_t> left = ramp(500, 20), right = ramp(500, -7);
    s.setZone(left, 1, 0, 400);
    s.sampleRight = right.data();
    s.channels = 2;
    s.gain = 0.5f;
    start();
    s.pos1 = whole(50) + (One / 4);
    s.rightAccumulator = 10.0f;
    const float out = render(v, s);
    EXPECT_EQ(out, static_cast<float>(expectedRead(left.data(), 50, 1u << 30, 500) * 0.5));
    EXPECT_EQ(v.state.voiceRight, static_cast<float>(expectedRead(right.data(), 50, 1u << 30, 500) * 0.5));
    EXPECT_EQ(s.rightAccumulator, 10.0f + v.state.voiceRight);
}

TEST_F(RenderVoice, TableSubOscillatorAddsToTheLeftOnly) {
    const std::vector<int16_t> d = ramp(500);
    p = steadyPatch(WaveSaw, WaveOff);
    p.setFloat(PatchSubLevel, 0.5f);
    Voice plain, withSub;
    Slot a, b;
    for (Slot* slot : {&a, &b}) {
        slot->setZone(d, 1, 0, 400);
        slot->channels = 2;
        slot->pos1 = slot->posSub = whole(5000);
    }
    startPrimed(plain, p, a);
    p.bytes[PatchSubEnabled] = 1;
    startPrimed(withSub, p, b);
    const float left = render(plain, a);
    const float leftWithSub = render(withSub, b);
    EXPECT_EQ(withSub.state.voiceRight, plain.state.voiceRight);
    EXPECT_EQ(plain.state.voiceRight, left) << "a table oscillator gives the same on both sides";
    const float sub = expectedRead(tables().sawTable, 5000, 0, tables().waveTableLength);
    EXPECT_EQ(leftWithSub, static_cast<float>(left + static_cast<double>(sub) * 0.5));
    EXPECT_EQ(b.posSub, whole(5000) + 65 * (One / 2)) << "half of oscillator 1's step";
    EXPECT_EQ(a.posSub, whole(5000));
}

TEST_F(RenderVoice, UnplayableCodesSilenceOscillatorOneAndTheSub) {
    TestPatch reference = steadyPatch(WaveOff, WaveSine);
    Voice refVoice;
    Slot refSlot;
    startPrimed(refVoice, reference, refSlot);
    refSlot.pos2 = whole(777);
    const float expected = render(refVoice, refSlot);
    // A silent reference would make the comparisons below pass for a voice that plays nothing at
    // all.
    ASSERT_NE(expected, 0.0f);
    // The sub takes its wave from oscillator 1, so an unplayable code stops both, output and
    // movement, while oscillator 2 must sound and advance as if oscillator 1 were off.
    for (uint8_t code : {4, 2, 3, 6, 200}) {
        TestPatch q = steadyPatch(code, WaveSine);
        q.bytes[PatchSubEnabled] = 1;
        q.setFloat(PatchSubLevel, 1.0f);
        Voice voice;
        Slot slot;
        startPrimed(voice, q, slot);
        slot.pos1 = slot.posSub = whole(10);
        slot.pos2 = whole(777);
        EXPECT_EQ(render(voice, slot), expected) << int(code);
        EXPECT_EQ(slot.pos1, whole(10)) << int(code);
        EXPECT_EQ(slot.posSub, whole(10)) << int(code);
        EXPECT_EQ(slot.pos2, whole(777) + 65 * One) << int(code);
    }
}

TEST_F(RenderVoice, MissingSampleDataIsSilentButTheSubStillMoves) {
    p = steadyPatch(WaveSample, WaveSample);
    p.bytes[PatchSubEnabled] = 1;
    p.setFloat(PatchSubLevel, 1.0f);
    // The zone is filled in by hand without data, and its range would be playable, so the silence
    // comes from the missing data and not from an empty range. The sub moves half an entry, from
    // 20 to 20.5, without the factor of 65 that tables use.
    s.loopMode = 1;
    s.end = 400;
    s.loopLength = 400;
    s.playLimit = 402;
    s.channels = 2;
    start();
    s.pos1 = s.pos2 = s.posSub = whole(20);
    EXPECT_EQ(render(v, s), 0.0f);
    EXPECT_EQ(s.rightAccumulator, 0.0f);
    EXPECT_EQ(s.pos1, whole(20));
    EXPECT_EQ(s.pos2, whole(20));
    EXPECT_EQ(s.posSub, whole(20) + One / 2);
}

TEST_F(RenderVoice, ReadsStayInsideTheData) {
    // Exactly playLimit entries on the heap: any read outside them is caught by the sanitizers,
    // and outside entries must count as 0. Shaping tests the entry at the read index too.
    const int32_t limit = 4;
    const std::vector<int16_t> d = {1000, -2000, 3000, 4000};
    const int64_t starts[] = {-3, -1, 0, 1, 2, 3, 4, 5, 1000, 0x7FFFFFFF};
    for (int8_t mode : {int8_t{1}, int8_t{3}, int8_t{0}}) {
        for (int64_t i : starts) {
            TestPatch q = steadyPatch(WaveSample, WaveSample);
            q.setFloat(PatchShape1, 1.0f);
            q.setFloat(PatchShape2, 1.0f);
            q.setCell(ModRowEnv1, ModToShape1, 0.75f);
            q.setCell(ModRowEnv1, ModToShape2, 0.75f);
            q.bytes[PatchSubEnabled] = 1;
            q.setFloat(PatchSubLevel, 1.0f);
            Voice voice;
            Slot slot;
            slot.setZone(d, mode, 0, limit);
            slot.sampleRight = d.data();
            slot.channels = 2;
            startPrimed(voice, q, slot);
            slot.pos1 = slot.pos2 = slot.posSub = static_cast<uint64_t>(i) << 32;
            const float out = render(voice, slot);
            int64_t readAt = static_cast<int32_t>(static_cast<uint32_t>(i));
            if (mode == 0 && static_cast<uint32_t>(readAt) > 0u) readAt = 0;  // end - 2 = 0
            if (readAt < 0) readAt = 0;
            if (readAt >= limit + 1) {  // all four entries i-1..i+2 lie outside
                EXPECT_EQ(out, 0.0f) << int(mode) << " " << i;
                EXPECT_EQ(voice.state.voiceRight, 0.0f) << int(mode) << " " << i;
            } else {
                EXPECT_TRUE(std::isfinite(out));
                EXPECT_NE(out, 0.0f) << int(mode) << " " << i;
            }
        }
    }
}

TEST_F(RenderVoice, PositiveHalfWavesAreRescaledByTheShapeGain) {
    const std::vector<int16_t> d = {0, 1000, 2000, -3000, -4000, 5000, 6000, 0};
    s.setZone(d, 1, 0, 6);
    p.setFloat(PatchShape1, 0.5f);
    p.setCell(ModRowEnv1, ModToShape1, 0.75f);  // m = 0.75 * 1 * 0.5, gain 2m = 0.75
    start();
    s.pos1 = whole(2);  // entry 2000 at the read index: scaled
    const float positive = render(v, s);
    // The sign of the entry at the read index decides for all four entries. At index 2 the entry
    // 2000 is positive, so 1000, 2000, -3000 and -4000 become 750, 1500, -2250 and -3000, the
    // negative ones included; at index 3 the entry is -3000 and the group is read as it is.
    auto scaled = [&](int64_t k) { return static_cast<float>(0.75 * d[k]); };
    EXPECT_EQ(positive, interpolate4(scaled(1), scaled(2), scaled(3), scaled(4), 0, 2, 8));
    s.pos1 = whole(3);  // entry -3000: unchanged
    EXPECT_EQ(render(v, s), expectedRead(d.data(), 3, 0, 8));
}
