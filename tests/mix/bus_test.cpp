// Master bus: conversion, fades, delay lines and reverb, with engine state set directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "mix/mix.h"

using namespace qolv;

namespace {

class MasterBus : public ::testing::Test {
protected:
    void SetUp() override {
        SongSettings& s = e.song.settings;
        s.masterVolume = 1.0f;
        // Levels held at exactly 1: below their target they rise and clamp.
        e.life.fadeInLevel.store(1.0f);
        e.life.fadeInTarget.store(2.0f);
        e.life.masterLevel.store(1.0f);
        e.life.masterLevelTarget.store(2.0f);
        setDelays(100, 100);
    }
    void setDelays(int32_t left, int32_t right) {
        e.song.settings.delayLengthLeft = left;
        e.song.settings.delayLengthRight = right;
        e.delayLineLeft.writePosition = DelayRingStart;
        e.delayLineRight.writePosition = DelayRingStart;
        e.delayLineLeft.readPosition = DelayRingStart - left;
        e.delayLineRight.readPosition = DelayRingStart - right;
    }
    // Puts v where the right line will be read in the next frame, so the dry left mix is v.
    void injectLeft(float v) {
        DelayLine& d = e.delayLineRight;
        int32_t next = d.readPosition + 1 > 2 * DelayRingStart ? DelayRingStart : d.readPosition + 1;
        d.buffer[next] = v;
    }
    // The same on the right, through the left line (heard on the right).
    void injectRight(float v) {
        DelayLine& d = e.delayLineLeft;
        int32_t next = d.readPosition + 1 > 2 * DelayRingStart ? DelayRingStart : d.readPosition + 1;
        d.buffer[next] = v;
    }
    std::unique_ptr<Engine> owner = makeEngine();
    Engine& e = *owner;
};

TEST_F(MasterBus, ConvertsTruncatingAndClipping) {
    struct Case {
        float mix;
        float volume;
        int16_t out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {32767.0f, 1.0f, 32766},  // k × 32767 lies just below 1
        {70000.0f, 1.0f, 32767},  {-70000.0f, 1.0f, -32767}, {100.9f, 1.0f, 100},  {-100.9f, 1.0f, -100},
        {32767.0f, 0.5f, 16383},  {0.0f, 1.0f, 0},           {nan, 1.0f, 0},       {inf, 1.0f, 32767},
        {-inf, 1.0f, -32767},
    };
    // Each case on the left, then on the right; the meter counts the one clipped sample.
    for (const bool right : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(right ? "right" : "left");
            e.song.settings.masterVolume = c.volume;
            if (right) {
                injectRight(c.mix);
            } else {
                injectLeft(c.mix);
            }
            const int64_t clippedBefore = e.controls.clippedSamples;
            renderFrame(e);
            EXPECT_EQ(right ? e.frame.outRight : e.frame.outLeft, c.out) << c.mix;
            EXPECT_EQ(right ? e.frame.outLeft : e.frame.outRight, 0) << c.mix;
            const double scaled = static_cast<double>(c.mix) * OneOver32767 * c.volume;
            EXPECT_EQ(e.controls.clippedSamples - clippedBefore, std::fabs(scaled) > 1.0 ? 1 : 0) << c.mix;
        }
    }
    EXPECT_EQ(e.controls.masterPeak, std::numeric_limits<double>::infinity());
}

// A level below its target rises 0.003 a frame and stops at the target; any other level falls
// 0.003 and stops at 0. From 0 to 1, 333 frames give 0.999 and frame 334 clamps to 1. A level
// equal to its target counts as not below it, so it dips and comes back.
TEST(Fades, RampRule) {
    struct Case {
        float level, target;
        int frames;
        float expected;
    };
    const Case cases[] = {
        {0.0f, 1.0f, 333, 0.999f},  {0.0f, 1.0f, 334, 1.0f}, {1.0f, 0.0f, 334, 0.0f},
        {1.0f, 1.0f, 1, 0.997f},    {1.0f, 1.0f, 2, 1.0f},   {1.0f, 1.0f, 3, 0.997f},
        {0.0f, 0.0f, 5, 0.0f},      {0.5f, 0.5f, 1, 0.497f}, {0.5f, 0.5f, 2, 0.5f},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Engine> e = makeEngine();
        e->life.masterLevel.store(c.level);
        e->life.masterLevelTarget.store(c.target);
        e->life.fadeInLevel.store(c.level);
        e->life.fadeInTarget.store(c.target);
        for (int n = 0; n < c.frames; ++n) renderFrame(*e);
        // The tolerance absorbs the rounding of hundreds of float steps; the two levels, ramped
        // alike from the same start, must still match exactly.
        EXPECT_NEAR(e->life.masterLevel.load(), c.expected, 1e-5f) << c.level << "->" << c.target << " " << c.frames;
        EXPECT_EQ(e->life.masterLevel.load(), e->life.fadeInLevel.load());
    }
    // At a target of 1 the level alternates between exactly 1.0 and 0.99699998.
    std::unique_ptr<Engine> e = makeEngine();
    e->life.masterLevel.store(1.0f);
    e->life.masterLevelTarget.store(1.0f);
    renderFrame(*e);
    EXPECT_EQ(e->life.masterLevel.load(), 0.99699998f);
    renderFrame(*e);
    EXPECT_EQ(e->life.masterLevel.load(), 1.0f);
}

TEST_F(MasterBus, DelayLengthZeroIsHeardAtOnceAndRecirculatesEveryFrame) {
    e.song.settings.delayFeedbackLeft = 0.5f;
    setDelays(0, 0);
    e.delayLineLeft.buffer[DelayRingStart] = 1000.0f;  // the slot read (and recirculated) in the first frame
    renderFrame(e);
    // write start + 1 := 0.5 × buffer[start]; read advances to start + 1 and hears it at once.
    EXPECT_EQ(e.frame.mixRight, 500.0f);
    renderFrame(e);
    // The value recirculates every length + 1 frames, here every frame, so it halves each time:
    // 1000, 500, 250.
    EXPECT_EQ(e.frame.mixRight, 250.0f);
    EXPECT_EQ(e.frame.mixLeft, 0.0f);
}

TEST_F(MasterBus, DelayLengthOfTheWholeRingRecirculatesAfter44101Frames) {
    e.song.settings.delayFeedbackRight = 0.25f;
    setDelays(0, 44100);
    // Seed the slot written in the first frame; it is read back only after a full lap.
    renderFrame(e);
    // The frame has already advanced the write position, so this is the slot it just wrote.
    const int32_t seeded = e.delayLineRight.writePosition;
    e.delayLineRight.buffer[seeded] = 800.0f;
    // Long enough for two returns; a third would come at 44100 + 2 × 44101.
    std::vector<int> heard;
    for (int n = 1; n <= 2 * 44101 + 2; ++n) {
        renderFrame(e);
        if (e.frame.mixLeft != 0.0f) heard.push_back(n);
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], 44100);   // heard delay frames after it was written
    // Frame 44101 writes 0.25 × 800 = 200 back into the line, and that is heard another 44100
    // frames later.
    EXPECT_EQ(heard[1], 44100 + 44101);
    EXPECT_EQ(e.frame.mixRight, 0.0f);
}

TEST_F(MasterBus, DelayReadOutsideTheBufferIsSilent) {
    // A length the song should not carry: the first read position lies below the buffer.
    setDelays(60000, -50000);
    // A bait: a negative read position clamped to slot 0 would make this audible.
    e.delayLineLeft.buffer[0] = 5.0f;
    for (int n = 0; n < 100; ++n) {
        renderFrame(e);
        EXPECT_EQ(e.frame.mixRight, 0.0f);
    }
    // The first frame wraps the position to DelayRingStart and the other 99 step it on.
    EXPECT_EQ(e.delayLineRight.readPosition, DelayRingStart + 100 - 1);  // wrapped from above the ring
}

TEST_F(MasterBus, CombReadPositions) {
    struct Case {
        int32_t tapDelay;
        int32_t read;
    };
    // The read position is 99999 - 4 × tapDelay, held within 0 to 99999: 24999 gives 3, 25000
    // would give -1 and is held at 0, and -3 is held at 99999.
    const Case cases[] = {{0, 99999}, {1, 99995}, {24999, 3}, {25000, 0}, {30000, 0}, {-3, 99999}};
    SongSettings& s = e.song.settings;
    s.reverbEnabled = 1;
    s.reverbTapCount = 6;
    for (int i = 0; i < 6; ++i) s.reverbTapDelay[i] = cases[i].tapDelay;
    e.reverb.comb[3][17] = 4.0f;
    resetReverb(e);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e.reverb.combRead[i], cases[i].read) << cases[i].tapDelay;
    EXPECT_EQ(e.reverb.combWrite, 99999);
    EXPECT_EQ(e.reverb.comb[3][17], 0.0f);
    // The first low-pass state restarts at 1, not 0; the expected values in the later reverb tests
    // count on it.
    EXPECT_EQ(e.reverb.lowpassFirst, 1.0f);
    EXPECT_EQ(e.reverb.lowpassSecond, 0.0f);
}

TEST_F(MasterBus, AllpassDelays) {
    struct Case {
        int32_t size;
        int32_t delays[6];
    };
    // Delays grow with size until the ring ends at 5759. Stage 3 has 700 at size 10 and would need
    // about 6580 at size 94, so it is held.
    const Case cases[] = {
        {10, {440, 500, 600, 700, 730, 790}},
        {94, {4145, 4709, 5649, 5759, 5759, 5759}},
        {0, {0, 0, 0, 0, 0, 0}},
        {-4, {0, 0, 0, 0, 0, 0}},  // held at the write position instead of past the ring
    };
    for (const Case& c : cases) {
        e.song.settings.reverbSize = c.size;
        resetReverb(e);
        EXPECT_EQ(e.reverb.allpassWrite, 5759);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(5759 - e.reverb.allpassRead[k], c.delays[k]) << c.size << " " << k;
    }
}

// The comb with tap delay 0 reads the slot it has just written.
TEST_F(MasterBus, CombWithTapDelayZeroHearsWhatItWrites) {
    SongSettings& s = e.song.settings;
    s.reverbEnabled = 1;
    s.reverbTapCount = 2;
    s.reverbTapDelay[0] = 0;
    s.reverbTapDelay[1] = 25000;
    s.reverbTapGain[0] = 0.5f;
    s.reverbTapGain[1] = 0.25f;
    s.reverbDamping = 0.3f;
    resetReverb(e);
    e.reverb.comb[1][0] = 64.0f;  // comb 1 reads slot 0 first: its full 99999-frame delay
    renderFrame(e);
    // Accumulators hold 1.0 each: comb 0 writes and reads 0.5 × 2 = 1; comb 1 reads 64.
    const double sum = 1.0 + 64.0;
    // About 0.3 × 65 + 0.7 × 1 = 20.2. The factor 1 - 0.3 is rounded to float before the double
    // arithmetic; without that cast the exact comparison could miss by a last bit.
    const float first = static_cast<float>(0.3f * sum + static_cast<double>(static_cast<float>(1 - 0.3f)) * 1.0f);
    EXPECT_EQ(e.reverb.lowpassFirst, first);
    EXPECT_EQ(e.reverb.comb[0][99999], 1.0f);
    EXPECT_EQ(e.reverb.comb[1][99999], static_cast<float>(0.25f * (1.0 + 64.0 + 1.0)));
    EXPECT_EQ(e.reverb.combRead[0], 0);
    EXPECT_EQ(e.reverb.combRead[1], 1);
    EXPECT_EQ(e.reverb.combWrite, 0);
}

TEST_F(MasterBus, TapCountZeroStillLeaksTheLowpassState) {
    SongSettings& s = e.song.settings;
    s.reverbEnabled = 1;
    s.reverbTapCount = 0;
    s.reverbDamping = 0.2f;
    s.reverbDiffusion = 0.5f;
    s.reverbSize = 10;
    resetReverb(e);
    renderFrame(e);
    // first = 0.8 × 1.0, second = 0.2 × first; each empty stage passes −r × x.
    const float first = static_cast<float>(1 - 0.2f);
    const float second = static_cast<float>(0.2f * static_cast<double>(first));
    EXPECT_EQ(e.reverb.lowpassFirst, first);
    EXPECT_EQ(e.reverb.lowpassSecond, second);
    const double r = 0.5f;
    // The right mix is taken after five all-pass stages and the left after six, hence the opposite
    // signs: about -0.005 and 0.0025.
    EXPECT_EQ(e.frame.mixRight, static_cast<float>(std::pow(-r, 5) * second));
    EXPECT_EQ(e.frame.mixLeft, static_cast<float>(std::pow(-r, 6) * second));
    for (int n = 0; n < 2000; ++n) renderFrame(e);
    // By now the low-pass states have all but died away; what is heard still circulates in the
    // all-pass rings.
    EXPECT_NE(e.frame.mixLeft, 0.0f);
}

TEST_F(MasterBus, DisabledReverbResetsButAddsNothing) {
    SongSettings& s = e.song.settings;
    s.reverbEnabled = 0;
    s.reverbTapCount = 3;
    s.reverbTapDelay[0] = 100;
    s.reverbSize = 10;
    // Dirties all the combs although only three taps are in use, because the reset must clear the
    // unused ones too.
    for (auto& comb : e.reverb.comb) comb[500] = 9.0f;
    e.reverb.allpass[2][5] = 3.0f;
    resetReverb(e);
    EXPECT_EQ(e.reverb.combRead[0], 99599);
    EXPECT_EQ(e.reverb.allpassRead[0], 5759 - 440);
    EXPECT_EQ(e.reverb.comb[9][500], 0.0f);
    EXPECT_EQ(e.reverb.allpass[2][5], 0.0f);
    for (int n = 0; n < 1000; ++n) {
        renderFrame(e);
        ASSERT_EQ(e.frame.mixLeft, 0.0f);
        ASSERT_EQ(e.frame.mixRight, 0.0f);
    }
    EXPECT_EQ(e.reverb.combWrite, 99999);  // stood still
    EXPECT_EQ(e.reverb.lowpassFirst, 1.0f);
}

TEST_F(MasterBus, ReverbMatchesTheLiteralFormula) {
    SongSettings& s = e.song.settings;
    s.reverbEnabled = 1;
    s.reverbTapCount = 3;
    const int32_t taps[] = {3, 5, 7};
    const float gains[] = {0.7f, 0.6f, 0.5f};
    for (int i = 0; i < 3; ++i) {
        s.reverbTapDelay[i] = taps[i];
        s.reverbTapGain[i] = gains[i];
    }
    s.reverbDamping = 0.35f;
    s.reverbDiffusion = 0.6f;
    s.reverbSize = 1;
    resetReverb(e);
    // A reference with its own small rings of exactly the delays.
    std::vector<std::vector<float>> comb(3);
    // A comb's delay is four times its tap delay, so these rings hold 12, 20 and 28 slots, and the
    // slot at n modulo the size was written exactly one delay earlier.
    for (int i = 0; i < 3; ++i) comb[i].assign(4 * taps[i], 0.0f);
    const int apDelay[] = {44, 50, 60, 70, 73, 79};
    std::vector<std::vector<float>> ap(6);
    for (int k = 0; k < 6; ++k) ap[k].assign(apDelay[k], 0.0f);
    float first = 1.0f, second = 0.0f;
    // 400 frames lap even the longest ring, 79 slots, five times, so feedback errors have time to
    // show.
    for (int n = 0; n < 400; ++n) {
        renderFrame(e);
        double sum = 0;
        for (int i = 0; i < 3; ++i) {
            float& slot = comb[i][n % comb[i].size()];
            double v = slot;
            slot = static_cast<float>(gains[i] * ((1.0 + v) + 1.0));
            sum += v;
        }
        double d = 0.35f;
        double keep = static_cast<float>(1 - d);
        first = static_cast<float>(d * sum + keep * first);
        // Uses the value of first computed just above, not that of the previous frame; swapping
        // the two lines would delay the second stage by a frame.
        second = static_cast<float>(keep * second + d * first);
        double x = second, r = 0.6f;
        float outRight = 0, outLeft = 0;
        for (int k = 0; k < 6; ++k) {
            float& slot = ap[k][n % ap[k].size()];
            double u = slot - r * x;
            // Stores from the stage's input x, so x may take the output u only afterwards.
            slot = static_cast<float>(x + r * u);
            x = u;
            if (k == 4) outRight = static_cast<float>(x);
        }
        outLeft = static_cast<float>(x);
        ASSERT_EQ(e.frame.mixRight, outRight) << n;
        ASSERT_EQ(e.frame.mixLeft, outLeft) << n;
    }
}

}  // namespace

namespace {

// A left-only click on a track comes back on the right only, delay frames later and every
// delay + 1 frames after that, each time times the feedback.
TEST_F(MasterBus, LeftClickReturnsOnTheRight) {
    const int32_t delay = 15834;
    const float feedback = 0.5f;
    // Only the left line should matter here. The right line's different length and feedback would
    // show up as returns at the wrong frame or strength.
    setDelays(delay, 3000);
    e.song.settings.delayFeedbackLeft = feedback;
    e.song.settings.delayFeedbackRight = 0.9f;
    e.song.settings.trackCount = 1;
    e.song.playMatrix[0][0] = 1;
    TrackSettings& ts = e.song.tracks[0];
    ts.voiceCount = 1;
    ts.pan = 0.0f;
    updatePanGains(e.song.tracks[0]);
    ts.delaySend = 127;
    ts.delaySendGain = 127 * 0.007874016f;
    // A one-frame voice: a one-shot of 3 samples stops after its first frame.
    std::unique_ptr<int16_t[]> click(new int16_t[3]{20000, 0, 0});
    VoiceSlot& s = e.slots[0];
    s.sampleState = SampleStatePlaying;
    s.sampleLeft = click.get();
    s.length = 3;
    s.endIndex = 1;
    s.loopMode = LoopModeOff;
    s.targetStep = uint64_t{1} << 32;
    // With 2^32 as one sample, the voice starts at 0.5 and one step takes it to 1.5, whose whole
    // part reaches endIndex.
    s.samplePosition = uint64_t{0x80000000u};
    s.channels = 1;
    s.zoneLevel = 1.0f;
    s.currentLevel = s.targetLevel = 1.0f;

    renderFrame(e);
    // Read before the next renderFrame, as the frame fields describe the latest frame only.
    const float sent = e.frame.delayInLeft;
    const float dry = e.frame.mixLeft;
    ASSERT_NE(sent, 0.0f);
    EXPECT_EQ(s.sampleState, SampleStateIdle);
    EXPECT_EQ(e.frame.mixRight, 0.0f);
    std::vector<std::pair<int, float>> right;
    for (int n = 1; n <= delay + 2 * (delay + 1) + 5; ++n) {
        renderFrame(e);
        ASSERT_EQ(e.frame.mixLeft, 0.0f) << n;
        if (e.frame.mixRight != 0.0f) right.emplace_back(n, e.frame.mixRight);
    }
    ASSERT_EQ(right.size(), 3u);
    EXPECT_EQ(right[0].first, delay);
    EXPECT_EQ(right[1].first, delay + (delay + 1));
    EXPECT_EQ(right[2].first, delay + 2 * (delay + 1));
    EXPECT_EQ(right[0].second, sent);
    // Multiplying by 0.5 is exact in binary floating point, so equality can be demanded.
    EXPECT_EQ(right[1].second, sent * feedback);
    EXPECT_EQ(right[2].second, sent * feedback * feedback);
    EXPECT_NE(dry, 0.0f);
}

}  // namespace
