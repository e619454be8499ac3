// Track mixer: sample path, crossfade, cutoff drive and filter choice, pan, chorus and sends,
// with the engine state set directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "mix/mix.h"

using namespace qolv;

namespace {

class TrackMixer : public ::testing::Test {
protected:
    void SetUp() override {
        buildWaveTables(e.waves);
        // Only track 0 is rendered unless a test raises the count, although the loop below
        // prepares them all with one voice, an enabled matrix entry and a centred pan.
        e.song.settings.trackCount = 1;
        for (int t = 0; t < MaxTracks; ++t) {
            e.song.tracks[t].voiceCount = 1;
            e.song.playMatrix[0][t] = 1;
            e.song.tracks[t].pan = 0.5f;
            updatePanGains(e.song.tracks[t]);
        }
    }
    TrackSettings& track(int t = 0) { return e.song.tracks[t]; }
    TrackState& state(int t = 0) { return e.trackState[t]; }
    // Slots lie in one flat array, VoicesPerTrack in a row for each track.
    VoiceSlot& slot(int t = 0, int v = 0) { return e.slots[t * VoicesPerTrack + v]; }

    // A heap block of exactly n samples, so a read outside it is caught by the address sanitizer.
    const int16_t* data(std::vector<int16_t> samples) {
        // The slots hold raw pointers, so blocks owns the samples until the fixture is destroyed.
        blocks.emplace_back(new int16_t[samples.size()]);
        std::copy(samples.begin(), samples.end(), blocks.back().get());
        return blocks.back().get();
    }
    const int16_t* ramp(int n, int16_t scale = 10) {
        std::vector<int16_t> v(n);
        // The values repeat every 1000 samples. The + 1 keeps them off zero: scale 10 runs 1, 11,
        // 21 up to 9991.
        for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i % 1000) * scale + 1);
        return data(v);
    }
    // Resets every playback field the tests rely on, so one slot can be reused from case to case.
    // A test that needs stereo, another step or another level sets it after this call.
    void playSample(VoiceSlot& s, const int16_t* left, uint32_t length, int8_t loopMode, int32_t loopStart = 0,
                    int32_t loopEnd = 0) {
        s.sampleState = SampleStatePlaying;
        s.instrumentKind = 0;
        s.sampleLeft = left;
        s.length = length;
        s.endIndex = length - 2;
        s.loopMode = loopMode;
        s.loopStart = loopStart;
        s.loopEnd = loopEnd;
        s.loopLength = loopEnd - loopStart;
        // Positions and steps are fixed point with 32 fractional bits, so this is exactly one
        // sample per frame.
        s.targetStep = uint64_t{1} << 32;
        s.samplePosition = 0;
        s.direction = 0;
        s.channels = 1;
        s.zoneLevel = 1.0f;
        s.currentLevel = 1.0f;
        s.targetLevel = 1.0f;
    }
    // The whole-sample part is the upper half read as signed, which lets a position lie before the
    // start of the data.
    int32_t index(const VoiceSlot& s) { return static_cast<int32_t>(s.samplePosition >> 32); }

    // owner comes before e because e is bound to the engine it holds.
    std::unique_ptr<Engine> owner = makeEngine();
    Engine& e = *owner;
    std::vector<std::unique_ptr<int16_t[]>> blocks;
};

// The gains are the square roots of 1 − pan and pan, so their squares add up to 1: pan 0.25 gives
// √0.75 and 0.5.
TEST_F(TrackMixer, PanGains) {
    struct Case {
        float pan, left, right;
    };
    const Case cases[] = {{0.5f, 0.70710677f, 0.70710677f}, {0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 1.0f},
                          {0.25f, static_cast<float>(std::sqrt(0.75)), 0.5f}};
    for (const Case& c : cases) {
        track(3).pan = c.pan;
        updatePanGains(e.song.tracks[3]);
        EXPECT_EQ(track(3).panGainLeft, c.left) << c.pan;
        EXPECT_EQ(track(3).panGainRight, c.right) << c.pan;
    }
}

TEST_F(TrackMixer, LevelRamp) {
    VoiceSlot& s = slot();
    playSample(s, ramp(100000), 100000, 1, 0, 90000);
    s.currentLevel = 0.0f;
    s.targetLevel = 1.0f;
    int reached = 0;
    for (int n = 1; n <= 300 && reached == 0; ++n) {
        renderTracks(e);
        if (s.currentLevel == 1.0f) reached = n;
    }
    // The level moves 0.004 per frame, so going from 0 to 1 takes 1 / 0.004 = 250 frames.
    EXPECT_EQ(reached, 250);

    s.currentLevel = 0.5f;
    s.targetLevel = 0.5f;
    // A level already at its target does not rest: it steps up by 0.004, finds itself above the
    // target and steps back down.
    const float expected[] = {0.504f, 0.5f, 0.504f, 0.5f};
    for (float level : expected) {
        renderTracks(e);
        EXPECT_FLOAT_EQ(s.currentLevel, level);
    }
}

TEST_F(TrackMixer, ReleasedSampleVoiceRendersFor249Frames) {
    VoiceSlot& s = slot();
    playSample(s, ramp(100000), 100000, 1, 0, 90000);
    s.sampleState = SampleStateReleasing;
    int rendered = 0;
    while (rendered < 400) {
        uint64_t before = s.samplePosition;
        renderTracks(e);
        // A frame that leaves the position alone did not render the voice. The bound of 400 only
        // stops the loop if the voice never ends.
        if (s.samplePosition == before) break;
        ++rendered;
        if (rendered == 248) {
            EXPECT_EQ(s.sampleState, SampleStateReleasing);
        }
    }
    EXPECT_EQ(rendered, 249);
    EXPECT_EQ(s.sampleState, SampleStateIdle);
    // 249 steps of 0.004 take the level from 1.0 to 0.004. The slot goes idle there, one step
    // before zero, and the target is left at 0.
    EXPECT_NEAR(s.currentLevel, 0.004f, 1e-5f);
    EXPECT_EQ(s.targetLevel, 0.0f);
}

TEST_F(TrackMixer, LoopModes) {
    struct Case {
        const char* name;
        int8_t mode;
        int frames;
        std::vector<int32_t> tail;  // the last indices rendered
        int32_t endState;
    };
    // Forward looping never plays index 200: frame 199 reads 199 and frame 200 reads 100.
    // Ping-pong plays both ends once per turn: frame 200 reads 200, frame 201 reads 199, frame 300
    // reads 100 and frame 301 reads 101.
    const Case cases[] = {
        {"one-shot", 0, 2000, {995, 996, 997}, 0},
        {"forward", 1, 302, {198, 199, 100, 101}, 1},
        {"ping-pong", 2, 203, {199, 200, 199, 198}, 1},
        {"ping-pong back", 2, 303, {102, 101, 100, 101, 102}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSlot& s = slot();
        playSample(s, ramp(1000), 1000, c.mode, 100, 200);
        std::vector<int32_t> seen;
        for (int n = 0; n < c.frames && s.sampleState != SampleStateIdle; ++n) {
            // The index is recorded before rendering, so it is the one this frame reads and not
            // the one it moves on to.
            seen.push_back(index(s));
            renderTracks(e);
        }
        ASSERT_GE(seen.size(), c.tail.size());
        std::vector<int32_t> tail(seen.end() - static_cast<long>(c.tail.size()), seen.end());
        EXPECT_EQ(tail, c.tail);
        EXPECT_EQ(s.sampleState, c.endState);
        if (c.mode == 0) {
            // The end index is length − 2 = 998, and the voice goes idle on arriving there without
            // playing it.
            EXPECT_EQ(seen.size(), 998u);  // indices 0 to 997
            EXPECT_EQ(index(s), 998);
        }
        if (c.mode != 0) {
            // The first 100 frames are the lead-in from index 0 to the loop start, so the loop
            // bounds hold only from frame 100 on.
            for (size_t i = 100; i < seen.size(); ++i) {
                ASSERT_GE(seen[i], 100);
                ASSERT_LE(seen[i], c.mode == 2 ? 200 : 199);
            }
        }
    }
}

TEST_F(TrackMixer, SampleReadsStayInsideTheData) {
    // Positions before, across and past a 3-sample block, with no end handling (mode 5).
    struct Case {
        int32_t start;
        uint8_t direction;
        uint32_t length;
    };
    // Eight frames carry the first case from index −4 to 3, through the whole block and out at the
    // far end. The third runs backwards from 1 to −6.
    const Case cases[] = {{-4, 0, 3}, {2, 0, 3}, {1, 1, 3}, {0, 0, 1}, {-1, 0, 2}};
    for (const Case& c : cases) {
        VoiceSlot& s = slot();
        playSample(s, data(std::vector<int16_t>(c.length, 1000)), c.length, 5);
        s.channels = 2;
        s.sampleRight = data(std::vector<int16_t>(c.length, -1000));
        // Going through uint32_t keeps the sign bits of a negative start within the upper half.
        // The low word 0x80000000 is half a sample, and whole-sample steps keep that fraction in
        // each frame.
        s.samplePosition = static_cast<uint64_t>(static_cast<uint32_t>(c.start)) << 32 | 0x80000000u;
        s.direction = c.direction;
        for (int n = 0; n < 8; ++n) {
            const int32_t p = index(s);
            auto at = [&](const int16_t* d, int64_t i) {
                // The reference reads zero for positions outside the block, so the mixer must
                // treat a missing neighbour as silence and not repeat the edge sample.
                return (i >= 0 && i < c.length) ? static_cast<float>(d[i]) : 0.0f;
            };
            const float want = interpolate4(at(s.sampleLeft, p - 1), at(s.sampleLeft, p), at(s.sampleLeft, p + 1),
                                            at(s.sampleLeft, p + 2), 0x80000000u, p, static_cast<int32_t>(c.length));
            renderTracks(e);
            // Stereo, panned at 0.5: the left mix is the voice times 0.70710677.
            EXPECT_EQ(e.frame.mixLeft, static_cast<float>(want * 0.70710677f)) << c.start << " frame " << n;
        }
    }
}

TEST_F(TrackMixer, MonoVoiceAtPanHalfIsEqualOnBothSides) {
    VoiceSlot& s = slot();
    playSample(s, data(std::vector<int16_t>(400, 3000)), 400, 1, 0, 390);
    s.samplePosition = uint64_t{50} << 32;
    renderTracks(e);
    // All four interpolation points hold 3000 and the fraction is 0, so the voice's value is known
    // without following the ramp.
    const float sum = interpolate4(3000, 3000, 3000, 3000, 0, 50, 400);
    ASSERT_NE(sum, 0.0f);
    EXPECT_EQ(e.frame.mixLeft, sum * 0.70710677f);
    EXPECT_EQ(e.frame.mixRight, e.frame.mixLeft);
}

// Two engines with the same stereo voice: one unfiltered (type 0) as the reference input.
class FilteredStereoTrack : public TrackMixer {
protected:
    void prepare(Engine& x, int32_t filterType) {
        buildWaveTables(x.waves);
        x.song.settings.trackCount = 1;
        x.song.playMatrix[0][0] = 1;
        TrackSettings& ts = x.song.tracks[0];
        ts.voiceCount = 1;
        ts.filterType = filterType;
        ts.cutoff = 64.0f;
        ts.resonance = 40;
        // Unit gains are set directly, so the mix of the unfiltered engine is the very input the
        // filter sees.
        ts.panGainLeft = 1.0f;
        ts.panGainRight = 1.0f;
        // Starting at the target keeps the cutoff from sliding, so the reference can use 64
        // throughout.
        x.trackState[0].runningCutoff = 64.0f;
        VoiceSlot& s = x.slots[0];
        playSample(s, left, 5000, 1, 0, 4000);
        s.channels = 2;
        s.sampleRight = right;
        // One and a half samples per frame, so the positions alternate between whole and half
        // samples.
        s.targetStep = uint64_t{3} << 31;
    }
    // The two ramps differ in slope and sign, so swapped or merged channels would show.
    const int16_t* left = ramp(5000, 13);
    const int16_t* right = ramp(5000, -7);
};

TEST_F(FilteredStereoTrack, Type7SplitsTheChannelsAndType13SharesOneState) {
    for (int32_t type : {FilterLowpass, FilterPeaking}) {
        SCOPED_TRACE(type);
        // a is the track under test, raw supplies the unfiltered input, and ref only lends its
        // filter state for the expected values.
        std::unique_ptr<Engine> a = makeEngine(), raw = makeEngine(), ref = makeEngine();
        prepare(*a, type);
        prepare(*raw, 0);
        float energy = 0.0f;
        for (int n = 0; n < 300; ++n) {
            renderTracks(*a);
            renderTracks(*raw);
            float l = raw->frame.mixLeft, r = raw->frame.mixRight;
            energy += std::fabs(l);
            float wantL, wantR;
            if (type == 7) {
                // The lowpass input is raised by 1.0 here, whereas the peaking unit adds that 1.0
                // itself. Each channel has its own state array, so neither affects the other.
                wantL = lowpassA(ref->filters, 0, l + 1.0f, 64.0f, 40.0f);
                wantR = lowpassB(ref->filters, 0, r + 1.0f, 64.0f, 40.0f);
            } else {
                wantL = peakingFilter(ref->filters, 0, l, 64.0f, 40.0f, -6.0f);
                // Both channels step the same peaking state, so left must be computed before
                // right, as the mixer does. Swapping the calls would change both results.
                wantR = peakingFilter(ref->filters, 0, r, 64.0f, 40.0f, -6.0f);
            }
            ASSERT_EQ(a->frame.mixLeft, wantL) << n;
            ASSERT_EQ(a->frame.mixRight, wantR) << n;
        }
        // Guards against a silent voice, which would leave little to compare.
        EXPECT_GT(energy, 0.0f);
        if (type == 7) {
            EXPECT_NE(a->filters.filterStateA[0].s2, 0.0f);
            EXPECT_NE(a->filters.filterStateB[0].s2, 0.0f);
        } else {
            EXPECT_EQ(a->filters.filterStateA[0].s2, 0.0f);
        }
    }
}

TEST_F(TrackMixer, CutoffDriveByFilterType) {
    struct Case {
        int32_t type;
        uint8_t lfoEnabled;
        float cutoff, running;
        bool follows;
        bool lfoRuns;
    };
    const Case cases[] = {
        {FilterNone, 1, 100.0f, 10.0f, false, false},    // ignores the cutoff
        {3, 1, 100.0f, 10.0f, true, false},              // follows, no filter, LFO still
        {9, 1, 100.0f, 10.0f, true, true},               // any other type above 4: LFO runs, no filter
        {9, 2, 100.0f, 10.0f, true, false},              // lfoEnabled 2 is off
        {FilterLowpass, 1, 100.0f, 99.5f, false, true},  // within 1 of the target: stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Each case needs a new engine, since the running cutoff and the LFO phase carry over
        // between frames.
        std::unique_ptr<Engine> owner2 = makeEngine();
        Engine& x = *owner2;
        x.song.settings.trackCount = 1;
        x.song.playMatrix[0][0] = 1;
        TrackSettings& ts = x.song.tracks[0];
        ts.voiceCount = 1;
        ts.filterType = c.type;
        ts.cutoff = c.cutoff;
        ts.cutoffSlide = 0.5f;
        ts.lfoEnabled = c.lfoEnabled;
        ts.lfoRate = 3.0f;
        ts.lfoDepth = 2.0f;
        x.trackState[0].runningCutoff = c.running;
        playSample(x.slots[0], ramp(1000), 1000, 1, 0, 900);
        renderTracks(x);
        // The slide moves a fraction of the remaining distance: from 10 toward 100 at 0.5 gives 10
        // + 90 × 0.5 = 55. The LFO phase starts at 0, so one frame leaves it at the rate, 3.0.
        const float want = c.follows ? static_cast<float>(c.running + (c.cutoff - c.running) * 0.5) : c.running;
        EXPECT_EQ(x.trackState[0].runningCutoff, want);
        EXPECT_EQ(x.trackState[0].lfoPhase, c.lfoRuns ? 3.0f : 0.0f);
    }
}

TEST_F(TrackMixer, CutoffLfoAndFilterDecay) {
    buildWaveTables(e.waves);
    track().lfoEnabled = 1;
    track().lfoRate = 100.0f;
    track().lfoDepth = 10.0f;
    state().lfoPhase = 300.0f;
    const float y = applyCutoffLfo(e, 50.0f, 0);
    EXPECT_EQ(y, static_cast<float>(50.0f + static_cast<double>(e.waves.degreeSine[300]) * 10.0f));
    // The table is read at the phase before it advances. The phase is in degrees and wraps at 360:
    // 300 + 100 = 400 becomes 40.
    EXPECT_EQ(state().lfoPhase, 40.0f);
    track().lfoEnabled = 0;
    // The result is limited to 1 through 126 even with the LFO off, and the phase then stands
    // still.
    EXPECT_EQ(applyCutoffLfo(e, -3.0f, 0), 1.0f);
    EXPECT_EQ(applyCutoffLfo(e, 300.0f, 0), 126.0f);
    EXPECT_EQ(state().lfoPhase, 40.0f);
    // A phase the song should never produce reads no table entry.
    track().lfoEnabled = 1;
    state().lfoPhase = -5.0f;
    EXPECT_EQ(applyCutoffLfo(e, 60.0f, 0), 60.0f);

    // With decay k and no LFO, y shrinks by (1 − k/64) per frame.
    track().lfoEnabled = 0;
    // Type 9 follows the cutoff without filtering, and the running cutoff already sits at 80, so
    // only the decay changes y.
    track().filterType = 9;
    track().cutoff = 80.0f;
    state().runningCutoff = 80.0f;
    state().trackFilterDecay = 8.0f;
    playSample(slot(), ramp(1000), 1000, 1, 0, 900);
    renderTracks(e);
    // The envelope gathers what the decay has taken off: 80 × 8/64 = 10 in the first frame, then
    // 70 × 8/64 = 8.75 more, making 18.75.
    EXPECT_EQ(state().filterEnvelope, 80.0f * 8.0f / 64.0f);
    renderTracks(e);
    EXPECT_EQ(state().filterEnvelope, 10.0f + 70.0f * 8.0f / 64.0f);
}

TEST_F(TrackMixer, NoteOnCrossfade) {
    // No voice sounds: the crossfade moves from the held frame to silence.
    state().heldLeft = 500.0f;
    state().heldRight = -300.0f;
    state().declickActive = 1;
    state().declickCount = 0;
    state().declickWeight = 1.0f;
    track().panGainLeft = 1.0f;
    track().panGainRight = 1.0f;
    std::vector<float> left;
    for (int n = 0; n < 130; ++n) {
        renderTracks(e);
        left.push_back(e.frame.mixLeft);
    }
    EXPECT_EQ(left[0], 500.0f);  // inactive track: no filter, no pan; the mix is the crossfade
    EXPECT_EQ(left[129], 0.0f);
    EXPECT_EQ(state().declickActive, 0);
    EXPECT_EQ(state().declickCount, 128);
    // Replay with an active track to see the weights: frame 1 is exactly the held value.
    std::unique_ptr<Engine> owner2 = makeEngine();
    Engine& x = *owner2;
    x.song.settings.trackCount = 1;
    x.song.playMatrix[0][0] = 1;
    x.song.tracks[0].voiceCount = 1;
    x.song.tracks[0].panGainLeft = 1.0f;
    x.song.tracks[0].panGainRight = 1.0f;
    // The copied state has already finished its crossfade, so the declick fields and held values
    // have to be set again afterwards.
    x.trackState[0] = state();
    x.trackState[0].declickActive = 1;
    x.trackState[0].declickCount = 0;
    x.trackState[0].declickWeight = 1.0f;
    x.trackState[0].heldLeft = 500.0f;
    x.trackState[0].heldRight = -300.0f;
    float w = 1.0f;
    for (int n = 1; n <= 129; ++n) {
        renderTracks(x);
        if (n == 1) {
            EXPECT_EQ(x.frame.mixLeft, 500.0f);
        }
        if (n <= 128) {
            // The output is (1 − w) × new + w × held, and the new sound here is 0. The weight
            // drops only after it is used, so frame 1 still has w = 1.
            EXPECT_EQ(x.frame.mixLeft, static_cast<float>((1 - static_cast<double>(w)) * 0.0f + w * 500.0)) << n;
            EXPECT_EQ(x.frame.mixRight, static_cast<float>(w * -300.0)) << n;
            w = w - 0.007874016f;
        } else {
            EXPECT_EQ(x.frame.mixLeft, 0.0f);  // the new sound alone
        }
    }
    // Adding the step back gives the weight used in frame 128. It is almost zero, because 127
    // steps of 0.007874016 add up to about 1.
    EXPECT_NEAR(w + 0.007874016f, 4e-7f, 1e-6f);

    // On a track of several voices the crossfade neither acts nor ends.
    track().voiceCount = 2;
    state().declickActive = 1;
    state().declickCount = 0;
    state().heldLeft = 77.0f;
    renderTracks(e);
    EXPECT_EQ(state().declickActive, 1);
    EXPECT_EQ(state().declickCount, 0);
    // The held value is replaced by this frame's silent output even though the crossfade stays
    // pending.
    EXPECT_EQ(state().heldLeft, 0.0f);
    EXPECT_EQ(e.frame.mixLeft, 0.0f);
}

TEST_F(TrackMixer, DisabledTrackReleasesItsVoicesOnEveryFrame) {
    track().voiceCount = 2;
    playSample(slot(0, 0), ramp(1000), 1000, 1, 0, 900);
    playSample(slot(0, 1), ramp(1000), 1000, 1, 0, 900);
    e.song.playMatrix[0][0] = 0;
    renderTracks(e);
    EXPECT_EQ(slot(0, 0).sampleState, SampleStateReleasing);
    EXPECT_EQ(slot(0, 1).sampleState, SampleStateReleasing);
    // Setting the voice back to playing shows that the release is applied again in the next frame,
    // not only when the track is switched off.
    slot(0, 1).sampleState = SampleStatePlaying;
    renderTracks(e);
    EXPECT_EQ(slot(0, 1).sampleState, SampleStateReleasing);
}

TEST_F(TrackMixer, PatchPathMovesTheLevelOnce) {
    struct Case {
        uint8_t kind;
        uint8_t wave1;
        int32_t sampleState;
        uint8_t stage;
        float level;  // after one frame from 0 toward 1
        bool stereo;  // a stereo zone through renderSample sets the track stereo
    };
    // A second move in the same frame would give 0.008, so 0.004 in the first case proves that the
    // two paths share one step.
    const Case cases[] = {
        {0, WaveSine, 1, StageAttack, 0.004f, false},   // both paths: one move
        {1, WaveSample, 1, StageAttack, 0.004f, true},  // sample played by the voice only
        {1, WaveSample, 1, StageIdle, 0.0f, false},     // neither path
        {1, WaveSine, 0, StageSustain, 0.004f, false},  // patch path alone
    };
    for (const Case& c : cases) {
        VoiceSlot& s = slot();
        playSample(s, ramp(1000), 1000, 1, 0, 900);
        s.instrumentKind = c.kind;
        s.sampleState = c.sampleState;
        s.currentLevel = 0.0f;
        s.targetLevel = 1.0f;
        s.channels = 2;
        s.sampleRight = ramp(1000);
        e.voices[0].patch[PatchWave1] = c.wave1;
        e.voices[0].state.env1.stage = c.stage;
        const uint64_t before = s.samplePosition;
        renderTracks(e);
        EXPECT_EQ(s.currentLevel, c.level) << int(c.kind) << " " << int(c.wave1);
        // Only the sample path advances the slot's position, and it needs kind 0 as well as the
        // playing state. The other cases must leave the position alone even when the level moves.
        EXPECT_EQ(s.samplePosition != before, c.kind == 0 && c.sampleState == SampleStatePlaying);
    }
}

// A chorus track whose only sound is the chorus line's last sample, so the sums need no voice.
class ChorusTrack : public TrackMixer {
protected:
    void SetUp() override {
        // The override replaces the base version, so it has to be called explicitly to get the
        // wave tables, the voice counts and the pan gains.
        TrackMixer::SetUp();
        TrackSettings& ts = track();
        ts.chorusEnabled = 1;
        ts.chorusInputGain = 1.0f;
        ts.chorusFeedback = 0.5f;
        ts.chorusRate = 0.001f;
        ts.chorusDepth = 0.0f;
        ts.chorusDelay = 100;
        state().chorusWrite = 8192;
        // The read heads start one delay, 100 samples, behind the write position. With depth 0 the
        // speed is 2^0 = 1, so the distance stays constant.
        state().chorusReadLeft = state().chorusReadRight = 8192 - 100;
    }
};

TEST_F(ChorusTrack, DepthZeroIsAPlainDelay) {
    // Frame 0 writes 1000 × 0.5 = 500 at index 8192. The read head gets there in frame 99, and
    // frame 100 writes 250 at index 8292.
    state().chorusLastLeft = 1000.0f;  // recirculated into the first write
    std::vector<int> returned;
    for (int n = 0; n < 320; ++n) {
        renderTracks(e);
        if (state().chorusLastLeft != 0.0f) returned.push_back(n);
    }
    // Written in frame 0, read in frame delay − 1 (written delay − 1 frames before), and so on every delay.
    ASSERT_EQ(returned, (std::vector<int>{99, 199, 299}));
    EXPECT_EQ(state().chorusReadLeft, 8092.0f + 320.0f);
    EXPECT_EQ(state().chorusLeft[8192], 500.0f);
    EXPECT_EQ(state().chorusLeft[8292], 250.0f);
}

TEST_F(ChorusTrack, PhaseWrapResetsTheReadHeads) {
    struct Case {
        int32_t write;
        float readAfter;  // read position after the frame that follows the wrap
    };
    // After the wrap the heads sit at write + 1 − 100, since the write position has already
    // advanced. For 5000 that is 4901, then 4902. For 10 it is −89, which the next frame turns
    // into 0.
    const Case cases[] = {{5000, 5000 + 1 - 100 + 1}, {10, 0.0f}};
    for (const Case& c : cases) {
        state().chorusWrite = c.write;
        // One step of 0.001 takes this phase just past 2π, leaving about 0.0009.
        state().chorusPhase = 6.2831f;
        renderTracks(e);
        EXPECT_LT(state().chorusPhase, 0.001f);
        EXPECT_EQ(state().chorusReadLeft, static_cast<float>(c.write + 1 - 100));
        renderTracks(e);
        EXPECT_EQ(state().chorusReadLeft, c.readAfter) << c.write;
        EXPECT_EQ(state().chorusReadRight, c.readAfter) << c.write;
    }
}

TEST_F(ChorusTrack, ReadPositionsStayInTheRing) {
    struct Case {
        float depth, offset, read;
        float after;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The heads move before they are checked: 16383.5 becomes 16384.5 and −40 becomes −39, both
    // outside the ring. A NaN depth or a NaN position must also end at 0.
    const Case cases[] = {{0.0f, 0.0f, 16383.5f, 0.0f}, {0.0f, 0.0f, -40.0f, 0.0f}, {nan, 0.0f, 300.0f, 0.0f},
                          {0.0f, 0.0f, nan, 0.0f}};
    for (const Case& c : cases) {
        track().chorusDepth = c.depth;
        track().chorusPhaseOffset = c.offset;
        state().chorusReadLeft = c.read;
        state().chorusReadRight = c.read;
        renderTracks(e);
        EXPECT_EQ(state().chorusReadLeft, c.after) << c.read;
        EXPECT_EQ(state().chorusReadRight, c.after) << c.read;
    }
}

TEST_F(ChorusTrack, APhaseRunOffToInfinityGivesNoSpeed) {
    // A huge rate overflows the phase; sin(inf) is NaN whatever the depth, and a NaN read
    // position reads from the start of the ring.
    track().chorusRate = 3e38f;
    state().chorusPhase = std::numeric_limits<float>::infinity();
    state().chorusReadLeft = state().chorusReadRight = 300.0f;
    state().chorusLeft[0] = state().chorusRight[0] = 7.0f;
    // Index 301 is where a speed of 1 would take the heads, so reading 5 would mean that depth 0
    // had hidden the NaN.
    state().chorusLeft[301] = state().chorusRight[301] = 5.0f;
    renderTracks(e);
    EXPECT_EQ(state().chorusLastLeft, 7.0f);
    EXPECT_EQ(state().chorusLastRight, 7.0f);
}

TEST_F(ChorusTrack, SpeedsFollowTheLiteralFormula) {
    track().chorusDepth = 0.3f;
    track().chorusPhaseOffset = 1.7f;
    state().chorusPhase = 2.0f;
    state().chorusReadLeft = state().chorusReadRight = 1000.0f;
    renderTracks(e);
    // The sine and the power are taken in double and rounded to float once, using the phase from
    // before this frame's step. Here the left speed is about 1.208 and the right about 0.896.
    const double phase = 2.0f;
    const float left = static_cast<float>(std::pow(2.0, std::sin(phase) * 0.3f));
    const float right = static_cast<float>(std::pow(2.0, std::sin(phase + 1.7f) * 0.3f));
    EXPECT_EQ(state().chorusReadLeft, 1000.0f + left);
    EXPECT_EQ(state().chorusReadRight, 1000.0f + right);
}

TEST_F(ChorusTrack, EveryTrackGetsItsOwnSpeeds) {
    // Tracks alike and unlike, so speeds computed once per frame for alike tracks must still
    // match each track's own formula.
    struct Setting {
        float phase, depth, offset;
    };
    // Tracks 0 and 1 are identical. Track 2 differs from them only in depth and track 4 only in
    // offset, so speeds shared without comparing both would fail.
    const Setting settings[] = {{2.0f, 0.3f, 1.7f}, {2.0f, 0.3f, 1.7f}, {2.0f, 0.25f, 1.7f},
                                {1.0f, 0.3f, 0.0f}, {2.0f, 0.3f, -0.3f}, {0.3f, 0.3f, 0.0f}};
    e.song.settings.trackCount = 6;
    for (int t = 0; t < 6; ++t) {
        // The copy brings over the fixture's chorus settings, so it has to come before the depth
        // and offset are changed.
        e.song.tracks[t] = track();
        e.song.tracks[t].chorusDepth = settings[t].depth;
        e.song.tracks[t].chorusPhaseOffset = settings[t].offset;
        e.trackState[t].chorusWrite = 8192;
        e.trackState[t].chorusPhase = settings[t].phase;
        e.trackState[t].chorusReadLeft = e.trackState[t].chorusReadRight = 1000.0f;
    }
    renderTracks(e);
    for (int t = 0; t < 6; ++t) {
        const double phase = settings[t].phase;
        const float left = static_cast<float>(std::pow(2.0, std::sin(phase) * settings[t].depth));
        const float right =
            static_cast<float>(std::pow(2.0, std::sin(phase + settings[t].offset) * settings[t].depth));
        EXPECT_EQ(e.trackState[t].chorusReadLeft, 1000.0f + left) << t;
        EXPECT_EQ(e.trackState[t].chorusReadRight, 1000.0f + right) << t;
    }
}

TEST_F(ChorusTrack, SendsAreTakenAfterPanAndChorus) {
    struct Case {
        int32_t delaySend;
        float reverbSend;
        bool delays, reverbs;
    };
    // The values sit on either side of the limits: a delay send of 1 or a reverb send of 0.008
    // adds nothing, while 2 and 0.009 do.
    const Case cases[] = {{1, 0.008f, false, false}, {2, 0.009f, true, true}, {0, 0.5f, false, true}};
    for (const Case& c : cases) {
        std::unique_ptr<Engine> owner2 = makeEngine();
        Engine& x = *owner2;
        x.song.settings.trackCount = 2;
        for (int t = 0; t < 2; ++t) {
            x.song.tracks[t] = track();
            x.trackState[t].chorusWrite = 8192;
            x.trackState[t].chorusLeft[1] = 1000.0f;  // read heads start at 0 and step to 1
            x.trackState[t].chorusRight[1] = -600.0f;
            x.song.tracks[t].reverbSend = c.reverbSend;
            x.song.tracks[t].delaySend = c.delaySend;
            x.song.tracks[t].delaySendGain = static_cast<float>(c.delaySend) * 0.007874016f;
        }
        x.frame.delayInLeft = 0.0f;
        renderTracks(x);
        const float l = x.frame.mixLeft, r = x.frame.mixRight;
        // A silent mix would make the comparisons below meaningless. No voice plays, so whatever
        // reaches the sends came through the chorus.
        ASSERT_NE(l, 0.0f);
        // Both tracks alike: each send holds twice one track's share (first step, filters shared).
        EXPECT_EQ(x.frame.delayInLeft != 0.0f, c.delays);
        EXPECT_EQ(x.frame.reverbInLeft != 1.0f, c.reverbs);
        if (!c.reverbs) {
            // With nothing sent the reverb input holds 1.0, not 0, so the expected reverb value
            // further down starts from 1.
            EXPECT_EQ(x.frame.reverbInLeft, 1.0f);
            EXPECT_EQ(x.frame.reverbInRight, 1.0f);
        }
        if (c.delays) {
            // l is the sum of both tracks after pan and chorus, and both use the same gain, so one
            // multiplication covers their combined send.
            EXPECT_NEAR(x.frame.delayInLeft, l * x.song.tracks[0].delaySendGain, 1e-3f);
        }
        if (c.reverbs) {
            EXPECT_NEAR(x.frame.reverbInRight, 1.0f + r * c.reverbSend, 1e-3f);
        }
    }
}

}  // namespace
