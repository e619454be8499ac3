// Row clock, row and tick events, voice allocation and note-on, on engine state built by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "engine/engine.h"

using namespace qolv;

namespace {

// Steps and positions are 32.32 fixed point: the upper 32 bits count sample frames and the lower
// 32 hold the fraction. A step of One plays a zone at its root key, and `>> 32` gives the whole
// frame.
constexpr uint64_t One = 1ull << 32;
// A level byte is multiplied by this, which is slightly less than 1/256: 128 gives 0.4999936, and
// 255 gives 0.996081, so no byte reaches 1.0.
constexpr float LevelFactor = 0.0039062f;

// Each test gets its own engine. `engine` has to be declared before `e`, because members are
// initialised in declaration order and `e` binds to what `engine` owns.
struct Sequencer : ::testing::Test {
    std::unique_ptr<Engine> engine = makeEngine();
    Engine& e = *engine;

    // Back to a zero engine for the next case of a table, in place so `e` stays valid.
    void fresh() {
        // The destructor has to run first, so that buffers the engine owns, such as the pattern
        // store and the zones' samples, are freed before memset wipes the pointers to them. The
        // new object takes the same storage, so the unique_ptr still owns it. A test must call
        // song() again afterwards.
        engine->~Engine();
        std::memset(static_cast<void*>(engine.get()), 0, sizeof(Engine));
        new (engine.get()) Engine;
    }

    // A song of `rows.size()` patterns, playing them in `order`, with one track of 4 columns
    // and 4 voices, every cell empty and every track enabled. Slots as after the engine reset.
    void song(std::vector<uint16_t> rows, std::vector<uint8_t> order, int samplesPerRow = 5292) {
        // The default of 5292 frames per row is what tempo 125 gives: 2646000 / (125 × 4).
        SongSettings& s = e.song.settings;
        s.patternCount = static_cast<uint8_t>(rows.size());
        s.trackCount = 1;
        s.orderLength = static_cast<uint8_t>(order.size());
        for (size_t p = 0; p < rows.size(); ++p) s.rowsPerPattern[p] = rows[p];
        for (size_t i = 0; i < order.size(); ++i) e.song.orderList[i] = order[i];
        for (auto& row : e.song.playMatrix)
            for (auto& enabled : row) enabled = 1;
        s.samplesPerRow = samplesPerRow;
        // Integer division: 5292 gives ticks of 882 frames, 5167 gives 861, and anything below 6
        // gives 0, a case that has its own test.
        s.samplesPerTick = samplesPerRow / 6;
        // The new bytes are uninitialised, so the loops below have to fill each cell of all
        // MaxTracks tracks and MaxRowsPerPattern rows, not just the ones in use. A second call
        // replaces the store, and pointers from earlier cell() calls go stale.
        e.song.patternStore.reset(new uint8_t[rows.size() * PatternBytes]);
        for (size_t p = 0; p < rows.size(); ++p)
            for (int t = 0; t < MaxTracks; ++t)
                for (int r = 0; r < MaxRowsPerPattern; ++r) {
                    // A cell begins with a note and instrument byte pair for each column; volume,
                    // pan and the two effects with their parameters have offsets of their own.
                    uint8_t* c = cell(static_cast<int>(p), t, r);
                    for (int k = 0; k < MaxNoteColumns; ++k) {
                        c[2 * k] = NoteEmpty;
                        c[2 * k + 1] = InstrumentNone;
                    }
                    // A volume above 64 makes a note take its instrument's default level, so notes
                    // in an otherwise untouched cell do that.
                    c[CellVolume] = 255;
                    c[CellPan] = 255;
                    c[CellEffect1] = c[CellParam1] = c[CellEffect2] = c[CellParam2] = 0;
                }
        for (int t = 0; t < MaxTracks; ++t) {
            e.song.tracks[t].noteColumns = 4;
            e.song.tracks[t].voiceCount = 4;
            // -1 means the column has no voice yet. Zero would name voice 0, which a note-off in
            // that column would then release.
            for (int c = 0; c < MaxNoteColumns; ++c) e.clock.columnVoice[t][c] = -1;
        }
        // With no last instrument, a note that names none has nothing to fall back on and leaves
        // the voice alone.
        for (auto& slot : e.slots) slot.lastInstrument = InstrumentNone;
        // advanceSequencer leaves the clock where it is while this is 0.
        e.life.sequencerRunning.store(1);
    }

    // Valid only after song() has allocated the pattern store, and only for patterns below the
    // count given there.
    uint8_t* cell(int pattern, int track, int row) {
        return e.song.patternStore.get() + patternCellOffset(pattern, track, row);
    }
    // Writes just the column's two bytes; the volume, pan and effects of the cell, shared by its
    // columns, stay as they were.
    void note(int pattern, int row, int column, uint8_t n, uint8_t instrument, int track = 0) {
        cell(pattern, track, row)[2 * column] = n;
        cell(pattern, track, row)[2 * column + 1] = instrument;
    }
    // Works on track 0 and overwrites both effect slots, so a call with zeros clears what an
    // earlier case left in the row.
    void effects(int pattern, int row, uint8_t e1, uint8_t p1, uint8_t e2 = 0, uint8_t p2 = 0) {
        uint8_t* c = cell(pattern, 0, row);
        c[CellEffect1] = e1;
        c[CellParam1] = p1;
        c[CellEffect2] = e2;
        c[CellParam2] = p2;
    }

    // Loop start and level depend on `z`, so a test can tell which zone a voice took: zone 0 has
    // 10 and 0.5, zone 1 has 11 and 0.625. The sample data is all zeros, as these tests look at
    // state and not at sound.
    SampleZone& zone(int instrument, int z, int8_t rootKey, uint32_t length, int8_t fineTune = 0) {
        SampleZone& zn = e.song.instruments[instrument].zones[z];
        zn.present = 1;
        zn.rootKey = rootKey;
        zn.fineTune = fineTune;
        zn.length = length;
        zn.loopStart = 10 + z;
        zn.loopEnd = static_cast<int32_t>(length) - 5;
        zn.loopMode = LoopModeForward;
        zn.level = 0.5f + 0.125f * static_cast<float>(z);
        zn.filterDecay = 0.25f;
        zn.channels = 1;
        zn.sampleLeft.reset(new int16_t[length]());
        return zn;
    }
    // A patch instrument whose patch is all `marker` bytes except the two waveform codes.
    void patchInstrument(int instrument, uint8_t kind, uint8_t marker, uint8_t wave = WaveSine) {
        Instrument& ins = e.song.instruments[instrument];
        ins.kind = kind;
        std::memset(ins.patch, marker, sizeof ins.patch);
        // The waveform bytes are set after the fill, since the marker would otherwise be read as a
        // waveform code.
        ins.patch[PatchWave1] = wave;
        ins.patch[PatchWave2] = wave;
    }

    // Slots and voices lie in flat arrays, VoicesPerTrack to a track. The index may go past the
    // track's voiceCount, which tests use to see that voices beyond it are left alone or used on
    // purpose.
    VoiceSlot& slot(int voice, int track = 0) { return e.slots[track * VoicesPerTrack + voice]; }
    Voice& voice(int v, int track = 0) { return e.voices[track * VoicesPerTrack + v]; }

    // A row takes samplesPerRow + 1 steps, so frames(11) plays exactly one row of a song made with
    // 10.
    void frames(int n) {
        for (int i = 0; i < n; ++i) advanceSequencer(e);
    }
};

// --- Row clock --------------------------------------------------------------------------

struct TimingCase {
    int tempo;
    // One more than the samplesPerRow derived from the tempo: 128 gives 2646000 / 512 = 5167 after
    // truncation, so the row lasts 5168 frames.
    int rowFrames;
    // Seven ticks, not six: with 882 frames per tick the seventh falls on frame 5292, the last of
    // the 5293. At tempo 128 it falls on 6 × 861 = 5166, one frame before the last.
    std::vector<int> tickFrames;
};

// Rows and ticks are found by their side effects. Pan and cutoff are set to -1 before each frame,
// so a pan of 0.5 (byte 64) afterwards means a row began in that frame, and a cutoff of 10
// (parameter 20) means a tick ran.
TEST_F(Sequencer, RowLastsOneFrameMoreThanSamplesPerRowAndTicksFallWithinIt) {
    const std::vector<TimingCase> cases = {
        {125, 5293, {0, 882, 1764, 2646, 3528, 4410, 5292}},
        {128, 5168, {0, 861, 1722, 2583, 3444, 4305, 5166}},
    };
    for (const TimingCase& tc : cases) {
        SCOPED_TRACE(tc.tempo);
        fresh();
        song({8}, {0}, 2646000 / (tc.tempo * 4));
        for (int r = 0; r < 8; ++r) {
            effects(0, r, EffectSetCutoff, 20);  // marks every tick
            cell(0, 0, r)[CellPan] = 64;          // marks every row start
        }
        std::vector<int> rowStarts, ticks;
        // Three whole rows are played, but ticks are collected from the first one only. The step
        // that ends the third row already moves the clock, which is why playRow is 3 after the
        // loop.
        for (int f = 0; f < 3 * tc.rowFrames; ++f) {
            e.song.tracks[0].cutoff = -1.0f;
            e.song.tracks[0].pan = -1.0f;
            advanceSequencer(e);
            if (e.song.tracks[0].pan == 0.5f) rowStarts.push_back(f);
            if (e.song.tracks[0].cutoff == 10.0f && f < tc.rowFrames) ticks.push_back(f);
        }
        EXPECT_EQ(rowStarts, (std::vector<int>{0, tc.rowFrames, 2 * tc.rowFrames}));
        EXPECT_EQ(ticks, tc.tickFrames);
        EXPECT_EQ(e.clock.playRow, 3);
    }
}

// With 5 frames per row samplesPerTick is 5 / 6 = 0. The row still lasts 6 frames, so the second
// row and its single tick begin at frame 6.
TEST_F(Sequencer, BelowSixFramesPerRowOnlyTheFirstFrameTicks) {
    song({4}, {0}, 5);
    effects(0, 0, EffectSetCutoff, 20);
    effects(0, 1, EffectSetCutoff, 20);
    std::vector<int> ticks;
    for (int f = 0; f < 12; ++f) {
        e.song.tracks[0].cutoff = -1.0f;
        advanceSequencer(e);
        if (e.song.tracks[0].cutoff == 10.0f) ticks.push_back(f);
    }
    EXPECT_EQ(ticks, (std::vector<int>{0, 6}));
}

TEST_F(Sequencer, RowEventsComeBeforeTheFirstTick) {
    song({4}, {0}, 10);
    zone(0, 0, 48, 1000);
    e.song.instruments[0].defaultLevel = 0.5f;
    note(0, 0, 0, 48, 0);
    // The slide is set by hand because a fade-in effect in the row would not raise the level until
    // the following tick. In the wrong order the slide would give 0.25 + 0.125 = 0.375 and the
    // note would then overwrite it with 0.5; the right order gives 0.5 + 0.125.
    slot(0).slideDirection = 1;
    slot(0).slideRate = 0.125f;
    slot(0).targetLevel = 0.25f;
    frames(1);
    // The note sets its level first; the tick's slide then raises it.
    EXPECT_EQ(slot(0).targetLevel, 0.625f);
}

TEST_F(Sequencer, ClockStandsStillWhileTheSequencerIsHalted) {
    song({4}, {0}, 10);
    e.life.sequencerRunning.store(0);
    effects(0, 0, EffectSetCutoff, 20);
    // A running clock would play four rows of 11 frames, wrap to row 0 and stop at rowFrame 6. So
    // playRow alone would not show the difference; rowFrame and the cutoff do.
    frames(50);
    EXPECT_EQ(e.clock.rowFrame, 0);
    EXPECT_EQ(e.clock.playRow, 0);
    EXPECT_EQ(e.song.tracks[0].cutoff, 0.0f);
}

TEST_F(Sequencer, OrderListLoopsBackToTheStartAfterItsLastRow) {
    // Pattern 0 has three rows and pattern 1 two, so the sixth row played is order 0, row 0 again.
    // Each position is noted before its row is played.
    song({3, 2}, {0, 1}, 10);
    std::vector<std::pair<int, int>> seen;
    for (int r = 0; r < 7; ++r) {
        seen.emplace_back(e.clock.playOrderIndex, e.clock.playRow);
        frames(11);
    }
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {0, 0}, {0, 1}};
    EXPECT_EQ(seen, expected);
}

// The clock runs ahead of what is heard. While audibleAdvance is 0 the audible position stays at
// the start, and the rows played meanwhile become the distance it keeps from then on.
TEST_F(Sequencer, AudiblePositionWaitsForTheFirstBufferThenFollowsRowForRow) {
    song({3, 2}, {0, 1}, 10);
    e.clock.playOrderIndex = 1;  // start order 1
    // The audible position has to be put on the same start order by hand, since only
    // playOrderIndex was changed above.
    e.life.audibleOrderIndex.store(1);
    std::vector<std::pair<int, int>> played;
    for (int r = 0; r < 3; ++r) {
        played.emplace_back(e.clock.playOrderIndex, e.clock.playRow);
        frames(11);
        EXPECT_EQ(e.life.audibleOrderIndex.load(), 1);
        EXPECT_EQ(e.life.audibleRow.load(), 0);
    }
    // Order 1 has two rows, so after three rows the clock has wrapped and finished order 0, row 0.
    // The expectations below build on this position.
    ASSERT_EQ(e.clock.playOrderIndex, 0);
    ASSERT_EQ(e.clock.playRow, 1);

    e.life.audibleAdvance.store(1);
    for (int r = 0; r < 6; ++r) {
        played.emplace_back(e.clock.playOrderIndex, e.clock.playRow);
        frames(11);
        // Every row step now moves it, so it trails by the three rows played before.
        const auto heard = std::make_pair(e.life.audibleOrderIndex.load(), e.life.audibleRow.load());
        // For r = 0 the clock has moved on to {0, 2} while the audible position is played[1] = {1,
        // 1}, three rows behind.
        EXPECT_EQ(heard, played[r + 1]) << "row " << r;
    }
}

// --- Voice allocation -------------------------------------------------------------------

struct SlotState {
    // As used here, sampleState is 0 for idle, 1 for playing and 2 for releasing; 3 in an
    // oscillator field stands for a running oscillator, the value a patch note-on stores.
    int32_t sampleState, osc1, osc2;
};
struct AllocationCase {
    const char* name;
    SlotState v0, v1;
    int count;
    int expected;
};

// A voice is free when its sample is idle and both oscillators are 0. The lowest free voice wins,
// then the lowest whose sample is releasing, whatever its oscillators do; otherwise the result is
// -1. An idle sample with a running oscillator fits neither group and is passed over.
TEST_F(Sequencer, AllocationPrefersFreeThenReleasingVoices) {
    const std::vector<AllocationCase> cases = {
        {"both free", {0, 0, 0}, {0, 0, 0}, 2, 0},
        {"first plays", {1, 0, 0}, {0, 0, 0}, 2, 1},
        {"first's oscillator runs", {0, 3, 0}, {0, 0, 0}, 2, 1},
        {"free beats releasing", {2, 0, 0}, {0, 0, 0}, 2, 1},
        {"releasing when none free", {1, 0, 0}, {2, 0, 0}, 2, 1},
        {"first releasing of two, oscillators or not", {2, 3, 3}, {2, 0, 0}, 2, 0},
        {"running oscillators are never taken", {0, 0, 3}, {0, 3, 0}, 2, -1},
        {"both play", {1, 3, 3}, {1, 0, 0}, 2, -1},
        {"only voices below count", {1, 0, 0}, {0, 0, 0}, 1, -1},
    };
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both slots are cleared so that nothing from the previous case reaches the allocation. No
        // song is needed, as the number of voices to look at is passed in.
        slot(0) = VoiceSlot{};
        slot(1) = VoiceSlot{};
        slot(0).sampleState = c.v0.sampleState;
        slot(0).osc1Active = c.v0.osc1;
        slot(0).osc2Active = c.v0.osc2;
        slot(1).sampleState = c.v1.sampleState;
        slot(1).osc1Active = c.v1.osc1;
        slot(1).osc2Active = c.v1.osc2;
        EXPECT_EQ(allocateVoice(e, 0, c.count), c.expected);
    }
}

TEST_F(Sequencer, NotesWithoutAFreeVoiceGoToTheVoiceOfTheirColumn) {
    song({2}, {0});
    zone(0, 0, 48, 1000);
    e.song.tracks[0].voiceCount = 2;
    // Both voices below voiceCount play, so allocation gives -1 and the column number serves as
    // the voice: columns 2 and 3 use voices 2 and 3, although those lie beyond voiceCount.
    slot(0).sampleState = SampleStatePlaying;
    slot(1).sampleState = SampleStatePlaying;
    note(0, 0, 2, 60, 0);
    note(0, 0, 3, 62, 0);
    processRow(e);
    EXPECT_EQ(e.clock.columnVoice[0][2], 2);
    EXPECT_EQ(e.clock.columnVoice[0][3], 3);
    EXPECT_EQ(slot(2).lastInstrument, 0);
    EXPECT_EQ(slot(3).lastInstrument, 0);
}

// The notes are handled one after the other: the first has already set voice 0 playing when the
// second asks for a voice, so the second gets voice 1.
TEST_F(Sequencer, TwoNotesInOneRowTakeVoicesZeroAndOneInColumnOrder) {
    song({2}, {0});
    zone(0, 0, 48, 1000);
    e.song.tracks[0].voiceCount = 2;
    note(0, 0, 0, 48, 0);
    note(0, 0, 1, 60, 0);
    processRow(e);
    EXPECT_EQ(e.clock.columnVoice[0][0], 0);
    EXPECT_EQ(e.clock.columnVoice[0][1], 1);
    EXPECT_EQ(slot(0).targetStep, One);
    // An octave above the root key is 2 × One plus 177, the excess coming from the
    // single-precision 1/12 in the pitch formula.
    EXPECT_EQ(slot(1).targetStep, 8589934769ull);
    EXPECT_EQ(slot(0).sampleState, SampleStatePlaying);
    EXPECT_EQ(slot(1).sampleState, SampleStatePlaying);
}

TEST_F(Sequencer, ANewNoteInAColumnReleasesItsVoiceWhichSampleNotesThenReuse) {
    song({2}, {0});
    zone(0, 0, 48, 1000);
    e.song.tracks[0].voiceCount = 1;
    note(0, 0, 0, 48, 0);
    note(0, 1, 0, 50, 0);
    processRow(e);
    ASSERT_EQ(slot(0).sampleState, SampleStatePlaying);
    // Cleared so that the check at the end can only pass if the second note set the step itself.
    // Note 50 is two semitones above the root key, so its step is about 1.12 × One.
    slot(0).targetStep = 0;
    // processRow is called directly and reads the row from the clock, so the test moves the clock
    // itself.
    e.clock.playRow = 1;
    processRow(e);
    EXPECT_EQ(e.clock.columnVoice[0][0], 0);
    EXPECT_EQ(slot(0).sampleState, SampleStatePlaying);
    EXPECT_GT(slot(0).targetStep, One);
}

TEST_F(Sequencer, NoteOffReleasesTheColumnVoiceAndForgetsIt) {
    song({2}, {0});
    note(0, 0, 0, NoteOff, InstrumentNone);
    note(0, 0, 1, NoteOff, InstrumentNone);
    // Voice 2 rather than 0, so that the test can tell the column's recorded voice from the
    // column's own number.
    e.clock.columnVoice[0][0] = 2;
    slot(2).sampleState = SampleStatePlaying;
    slot(1).sampleState = SampleStatePlaying;  // column 1 has no voice: nothing happens to anyone
    processRow(e);
    EXPECT_EQ(slot(2).sampleState, SampleStateReleasing);
    EXPECT_EQ(slot(1).sampleState, SampleStatePlaying);
    EXPECT_EQ(e.clock.columnVoice[0][0], -1);
    EXPECT_EQ(e.clock.columnVoice[0][1], -1);
}

// --- Levels and effects -----------------------------------------------------------------

TEST_F(Sequencer, SetLevelOfTheSecondSlotStandsAtTheRowStart) {
    struct Case {
        uint8_t e1, p1, e2, p2;
        float expected;
    };
    const std::vector<Case> cases = {
        {EffectSetLevel, 128, EffectSetLevel, 64, 0.24999679f},
        {EffectSetLevel, 64, EffectSetLevel, 128, 0.49999359f},
        {0, 0, EffectSetLevel, 255, 0.99608f},
    };
    song({2}, {0});
    for (const Case& c : cases) {
        // Each level starts at a value no case expects, so a voice the effect missed shows up, and
        // so does one beyond voiceCount that it wrongly reached.
        for (auto& s : e.slots) s.targetLevel = 0.125f;
        effects(0, 0, c.e1, c.p1, c.e2, c.p2);
        // The row start alone applies the level, with no tick run. Both slots write it and the
        // second comes last: 64 × 0.0039062 = 0.2499968 stands in the first case.
        processRow(e);
        for (int v = 0; v < 4; ++v) EXPECT_NEAR(slot(v).targetLevel, c.expected, 1e-5f) << v;
        EXPECT_EQ(slot(4).targetLevel, 0.125f);  // beyond voiceCount
    }
    // The last case leaves 255 × 0.0039062 = 0.996081, just under 255/256 = 0.996094. This catches
    // a factor of exactly 1/256, which the tolerance of 1e-5 above might come close to hiding.
    EXPECT_LT(slot(0).targetLevel, 255.0f / 256.0f);
}

// A note takes its instrument's default level only if the volume byte is above 64 and the row sets
// no level itself. The third case has volume 255 and would get 0.75 without the effect; it keeps
// 32 × 0.0039062 = 0.1249984.
TEST_F(Sequencer, VolumeByteChoosesBetweenDefaultLevelAndTheVoicesOwn) {
    struct Case {
        const char* name;
        uint8_t volume;
        uint8_t effect2;
        float expected;
    };
    const std::vector<Case> cases = {
        {"volume 64 keeps the voice's level", 64, 0, 0.3f},
        {"volume above 64 takes the default level", 65, 0, 0.75f},
        {"a SetLevel row keeps the level it set", 255, EffectSetLevel, 32 * LevelFactor},
    };
    song({2}, {0});
    zone(0, 0, 48, 1000);
    e.song.instruments[0].defaultLevel = 0.75f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The voices must be idle again. Otherwise the note of the previous case would still
        // occupy voice 0, the next one would prefer a free voice, and the check on slot 0 would
        // look at the wrong voice.
        for (auto& s : e.slots) s = VoiceSlot{};
        slot(0).targetLevel = 0.3f;
        note(0, 0, 0, 60, 0);
        cell(0, 0, 0)[CellVolume] = c.volume;
        effects(0, 0, 0, 0, c.effect2, 32);
        processRow(e);
        EXPECT_FLOAT_EQ(slot(0).targetLevel, c.expected);
    }
}

TEST_F(Sequencer, FadeInFourReachesOneOnTheTwentyFourthRaisingTick) {
    song({2}, {0});
    effects(0, 0, EffectFadeIn, 4);
    processTick(e);  // sets the slide; the raise starts with the next tick
    EXPECT_EQ(slot(0).targetLevel, 0.0f);
    EXPECT_EQ(slot(3).slideDirection, 1);
    // The rate is 1/24, so 24 raises take the level from 0 to 1. The slide is set on the voices
    // below voiceCount, which is 4 here; slot 4 stays out of it.
    EXPECT_NEAR(slot(3).slideRate, 0.0416667f, 1e-7f);
    EXPECT_EQ(slot(4).slideDirection, 0);
    // Without the effect in the row, the coming ticks only carry on the slide and do not start it
    // again.
    effects(0, 0, 0, 0);
    // 23 raises give 23/24 = 0.958, hence the bounds of 0.95 and 1 below. The 24th lands on
    // exactly 1.0 and clears the direction, so later ticks add nothing.
    for (int tick = 1; tick <= 23; ++tick) processTick(e);
    EXPECT_LT(slot(0).targetLevel, 1.0f);
    EXPECT_GT(slot(0).targetLevel, 0.95f);
    EXPECT_EQ(slot(0).slideDirection, 1);
    processTick(e);
    EXPECT_EQ(slot(0).targetLevel, 1.0f);
    EXPECT_EQ(slot(0).slideDirection, 0);
    processTick(e);
    EXPECT_EQ(slot(0).targetLevel, 1.0f);
}

TEST_F(Sequencer, FadeInZeroStopsTheSlide) {
    song({2}, {0});
    // Both slots act in one tick, the second after the first: the slide is started and then
    // stopped before it has raised anything. The second processTick repeats this and the level is
    // still 0.
    effects(0, 0, EffectFadeIn, 4, EffectFadeIn, 0);
    processTick(e);
    EXPECT_EQ(slot(0).slideDirection, 0);
    processTick(e);
    EXPECT_EQ(slot(0).targetLevel, 0.0f);
}

// Four conditions must hold together: a volume above 64, an instrument in the cell, a voice
// recorded for the column, and tick 0. Each later case breaks one of the first three, and the
// level stays at 0.1; the second tick of each case breaks the fourth.
TEST_F(Sequencer, NoteEmptyWithAnInstrumentSetsTheDefaultLevelOnTheFirstTickOnly) {
    struct Case {
        uint8_t volume;
        uint8_t instrument;
        int columnVoice;
        float expected;
    };
    const std::vector<Case> cases = {
        {255, 5, 2, 0.625f},
        {64, 5, 2, 0.1f},
        {255, InstrumentNone, 2, 0.1f},
        {255, 5, -1, 0.1f},
    };
    song({2}, {0});
    e.song.instruments[5].defaultLevel = 0.625f;
    for (const Case& c : cases) {
        for (auto& s : e.slots) s.targetLevel = 0.1f;
        note(0, 0, 1, NoteEmpty, c.instrument);
        cell(0, 0, 0)[CellVolume] = c.volume;
        // Column 1 points at voice 2, so the level must reach the recorded voice and not the one
        // numbered like the column.
        e.clock.columnVoice[0][1] = c.columnVoice;
        e.clock.tickNumber = 0;
        processTick(e);
        EXPECT_FLOAT_EQ(slot(2).targetLevel, c.expected);
        // A value that is neither the default level nor the starting one, so a second write on
        // tick 1 would be noticed.
        slot(2).targetLevel = 0.2f;
        e.clock.tickNumber = 1;
        processTick(e);
        EXPECT_FLOAT_EQ(slot(2).targetLevel, 0.2f);
    }
}

TEST_F(Sequencer, DisabledTrackIgnoresTheRowStartButItsTicksStillAct) {
    struct Case {
        const char* name;
        uint8_t e1, p1, e2, p2;
    };
    const std::vector<Case> cases = {
        {"level and cutoff", EffectSetLevel, 128, EffectSetCutoff, 100},
        {"reverb send and fade-in", EffectSetReverbSend, 255, EffectFadeIn, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        song({2}, {0});
        zone(0, 0, 48, 1000);
        e.song.playMatrix[0][0] = 0;
        e.song.tracks[0].pan = 0.25f;
        for (auto& s : e.slots) s.targetLevel = 0.1f;
        note(0, 0, 0, 60, 0);
        cell(0, 0, 0)[CellPan] = 0;
        effects(0, 0, c.e1, c.p1, c.e2, c.p2);

        // On an enabled track this row would set the pan to 0, start the note and, in the first
        // case, set the level to 128 × 0.0039062. None of that may happen here.
        processRow(e);
        EXPECT_EQ(e.song.tracks[0].pan, 0.25f);
        EXPECT_EQ(slot(0).targetLevel, 0.1f);
        EXPECT_EQ(slot(0).sampleState, SampleStateIdle);
        EXPECT_EQ(slot(0).lastInstrument, InstrumentNone);
        EXPECT_EQ(e.trackState[0].declickActive, 0);
        EXPECT_EQ(e.clock.columnVoice[0][0], 0);  // the column still records its voice

        processTick(e);
        if (c.e1 == EffectSetLevel) {
            EXPECT_FLOAT_EQ(slot(0).targetLevel, 128 * LevelFactor);
            EXPECT_EQ(e.song.tracks[0].cutoff, 50.0f);
        } else {
            EXPECT_NEAR(e.song.tracks[0].reverbSend, 1.0f, 1e-6f);
            EXPECT_EQ(slot(0).slideDirection, 1);
            // The first tick only sets the fade-in's slide; the level rises from the second tick
            // on.
            processTick(e);
            EXPECT_GT(slot(0).targetLevel, 0.1f);
        }
    }
}

TEST_F(Sequencer, DisabledTrackStillRewindsSampleOscillatorsOfThePreviousPatch) {
    song({2}, {0});
    patchInstrument(1, 1, 0, WaveSample);
    zone(1, 0, 48, 1000);
    e.song.playMatrix[0][0] = 0;
    // The voice's patch has a sample oscillator as wave1 only, while the new instrument has it in
    // both waves. That pos2 stays at 9 × One shows the old patch in the voice decides what is
    // rewound, not the instrument of the new note.
    voice(0).patch[PatchWave1] = WaveSample;
    slot(0).lastInstrument = 1;
    slot(0).samplePosition = 7 * One;
    slot(0).pos1 = slot(0).posSub = slot(0).pos2 = 9 * One;
    noteOn(e, 0, 0, 60, 1, 1.0f, 0, 0);
    EXPECT_EQ(slot(0).samplePosition, 0u);
    EXPECT_EQ(slot(0).pos1, 0u);
    EXPECT_EQ(slot(0).posSub, 0u);
    EXPECT_EQ(slot(0).pos2, 9 * One);  // wave2 is not a sample oscillator
    EXPECT_EQ(slot(0).targetStep, 0u);
    EXPECT_EQ(e.trackState[0].declickActive, 0);
}

// --- Note-on ----------------------------------------------------------------------------

TEST_F(Sequencer, ZoneIsTheHighestPresentOneNotAboveTheNote) {
    struct Case {
        int note;
        bool zone1Present;
        int expectedZone;
    };
    // The root keys are 0, 40 and 60. A root equal to the note counts, so 40 takes zone 1, while
    // 59 is still below zone 2. With zone 1 absent, note 50 falls through to zone 0.
    const std::vector<Case> cases = {
        {39, true, 0}, {40, true, 1}, {100, true, 2}, {59, true, 1}, {50, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        fresh();
        song({2}, {0});
        zone(0, 0, 0, 1000);
        zone(0, 1, 40, 1100);
        zone(0, 2, 60, 1200);
        e.song.instruments[0].zones[1].present = c.zone1Present ? 1 : 0;
        noteOn(e, 0, 0, c.note, 0, 1.0f, 0, 0);
        const SampleZone& z = e.song.instruments[0].zones[c.expectedZone];
        EXPECT_EQ(slot(0).sampleLeft, z.sampleLeft.get());
        EXPECT_EQ(slot(0).length, z.length);
        EXPECT_EQ(slot(0).loopStart, z.loopStart);
        EXPECT_EQ(slot(0).zoneLevel, z.level);
    }
}

TEST_F(Sequencer, NoteBelowEveryRootKeyPlaysZoneZeroTransposedDown) {
    song({2}, {0});
    zone(0, 0, 60, 1000);
    noteOn(e, 0, 0, 48, 0, 1.0f, 0, 0);
    EXPECT_EQ(slot(0).sampleLeft, e.song.instruments[0].zones[0].sampleLeft.get());
    EXPECT_EQ(slot(0).sampleState, SampleStatePlaying);
    // 2^31 less 45. The float nearest 1/12 is a little too large, so a step down comes out
    // slightly low, just as a step up comes out slightly high.
    EXPECT_EQ(slot(0).targetStep, 2147483603ull);  // one octave down
}

TEST_F(Sequencer, NoteWithoutAnyZoneIsPitchedFromNote48AndSilent) {
    song({2}, {0});
    slot(0).currentLevel = 0.5f;
    // The fraction of 77 shows that a note-on replaces only the whole frames: offset 1 puts 256 in
    // the upper half and the lower half survives.
    slot(0).samplePosition = 3 * One + 77;
    noteOn(e, 0, 0, 60, 0, 0.75f, 1, 0);
    EXPECT_EQ(slot(0).targetStep, 8589934769ull);
    EXPECT_EQ(slot(0).sampleState, SampleStateIdle);
    // A sample offset normally makes the current level jump to the target, but without a zone it
    // is set to 0, so the sample path stays silent.
    EXPECT_EQ(slot(0).currentLevel, 0.0f);
    EXPECT_EQ(slot(0).zoneLevel, 1.0f);
    EXPECT_EQ(slot(0).targetLevel, 0.75f);
    EXPECT_EQ(slot(0).samplePosition, 256 * One + 77);
    EXPECT_EQ(e.trackState[0].declickActive, 1);
}

TEST_F(Sequencer, PitchStepTakesOneTwelfthInSinglePrecision) {
    struct Case {
        int note;
        int8_t fineTune;
        uint64_t expected;
    };
    // The expected steps are exact integers, so computing the pitch in another precision or
    // rounding instead of truncating would make the test fail. Fine tune counts in 1/128 of a
    // semitone.
    const std::vector<Case> cases = {
        {60, 0, 8589934769ull},  // 2^33 + 177
        {48, 0, One},
        {36, 0, 2147483603ull},
        // -28/128 = 0.21875 semitone flat: 2^(-0.21875 × 0.083333336) × 2^32, truncated
        {48, -28, 4241039673ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        fresh();
        song({2}, {0});
        zone(0, 0, 48, 1000, c.fineTune);
        noteOn(e, 0, 0, c.note, 0, 1.0f, 0, 0);
        EXPECT_EQ(slot(0).targetStep, c.expected);
    }
}

TEST_F(Sequencer, RowSyncStretchesTheSampleOverItsRows) {
    struct Case {
        uint32_t length;
        int note;
        uint64_t expected;
    };
    // length / (16 × 5292) × 2^32: 84672 frames, 16 fewer than the 16 rows last
    const std::vector<Case> cases = {{84672, 60, One}, {42336, 30, One / 2}, {1000, 48, 50724764ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        fresh();
        song({2}, {0});
        zone(0, 0, 48, c.length);
        e.song.instruments[0].rowSync = 1;
        e.song.instruments[0].rowSyncRows = 16;
        noteOn(e, 0, 0, c.note, 0, 1.0f, 0, 0);
        EXPECT_EQ(slot(0).targetStep, c.expected);
    }
}

TEST_F(Sequencer, SampleOffsetStartsLaterOrSilencesAndJumpsTheLevel) {
    struct Case {
        int offset;
        uint32_t length;
        int expectedState;
        float expectedCurrent;
    };
    // Offsets count in units of 256 frames. The position, the level jump and the crossfade are set
    // even if the start lies past the end; only the sample state stays idle.
    const std::vector<Case> cases = {
        {2, 400, 0, 0.8f},  // 512 is past the end: silent
        {2, 600, 1, 0.8f},
        {0, 600, 1, 0.2f},  // without offset the level ramps from where it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        fresh();
        song({2}, {0});
        zone(0, 0, 48, c.length);
        slot(0).currentLevel = 0.2f;
        noteOn(e, 0, 0, 60, 0, 0.8f, c.offset, 0);
        EXPECT_EQ(slot(0).samplePosition >> 32, static_cast<uint64_t>(c.offset * 256));
        EXPECT_EQ(slot(0).sampleState, c.expectedState);
        EXPECT_EQ(slot(0).currentLevel, c.expectedCurrent);
        EXPECT_EQ(e.trackState[0].declickActive, 1);
        EXPECT_EQ(e.trackState[0].declickWeight, 1.0f);
    }
}

TEST_F(Sequencer, SampleOffsetFromTheRowReachesTheNote) {
    song({2}, {0});
    zone(0, 0, 48, 2000);
    note(0, 0, 0, 48, 0);
    // The effect's parameter is handed to the note as its offset: 3 × 256 = 768 whole frames.
    effects(0, 0, EffectSampleOffset, 3);
    processRow(e);
    EXPECT_EQ(slot(0).samplePosition >> 32, 768u);
}

TEST_F(Sequencer, KindThreeUsesTheZonesOfSlotOneAndItsOwnPatch) {
    song({2}, {0});
    patchInstrument(1, 1, 0x11);
    patchInstrument(3, 3, 0x33);
    zone(1, 0, 48, 84672);
    // This zone must not be used. Its length of 500 differs from that of instrument 1, so the
    // checks reveal which instrument supplied the sample.
    zone(3, 0, 48, 500);
    e.song.instruments[1].rowSync = 1;
    e.song.instruments[1].rowSyncRows = 16;
    noteOn(e, 0, 0, 60, 3, 1.0f, 0, 0);
    EXPECT_EQ(slot(0).sampleLeft, e.song.instruments[1].zones[0].sampleLeft.get());
    EXPECT_EQ(slot(0).length, 84672u);
    // Note 60 over root key 48 would give about 2 × One without row sync; 84672 frames over 16
    // rows of 5292 give exactly One.
    EXPECT_EQ(slot(0).targetStep, One);  // rowSync of the zone source
    EXPECT_EQ(std::memcmp(voice(0).patch, e.song.instruments[3].patch, PatchBytes), 0);
    EXPECT_EQ(slot(0).instrumentKind, 3);
    EXPECT_EQ(slot(0).lastInstrument, 3);
    EXPECT_EQ(slot(0).osc1Active, 3);
    EXPECT_EQ(slot(0).sampleState, SampleStatePlaying);
}

TEST_F(Sequencer, SampleOscillatorPatchPlaysThroughTheVoiceNotTheSamplePath) {
    song({2}, {0});
    patchInstrument(1, 1, 0, WaveSample);
    zone(1, 0, 48, 1000);
    noteOn(e, 0, 0, 60, 1, 1.0f, 0, 0);
    // The zone exists, yet the sample state stays idle, as the patch's oscillators read the sample
    // themselves and the sound would otherwise be played twice.
    EXPECT_EQ(slot(0).sampleState, SampleStateIdle);
    EXPECT_EQ(slot(0).osc1Active, 3);
    EXPECT_EQ(slot(0).osc2Active, 3);
}

TEST_F(Sequencer, StereoZoneSetsTheRightChannelAndMonoKeepsTheOldOne) {
    song({2}, {0});
    SampleZone& stereo = zone(0, 0, 48, 1000);
    stereo.channels = 2;
    stereo.sampleRight.reset(new int16_t[1000]());
    zone(2, 0, 48, 1000);
    noteOn(e, 0, 0, 60, 0, 1.0f, 0, 0);
    EXPECT_EQ(slot(0).channels, 2);
    EXPECT_EQ(slot(0).sampleRight, stereo.sampleRight.get());
    noteOn(e, 0, 0, 60, 2, 1.0f, 0, 0);
    EXPECT_EQ(slot(0).channels, 1);
    // The mono note leaves the previous right-channel pointer in the slot, so code that reads
    // sampleRight has to look at `channels` first; a pointer that is not null proves nothing.
    EXPECT_EQ(slot(0).sampleRight, stereo.sampleRight.get());
}

struct LegatoCase {
    const char* name;
    int instrument;
    int legato;
    bool patchReloaded;
    // Covers the track's filter envelope as well, which is kept or reset to 0 together with the
    // position.
    bool positionKept;
    // True if pos1 and posSub take over the value of samplePosition, false if they stay where the
    // earlier note left them.
    bool oscillatorsFollowPosition;
    float expectedTargetLevel;
};

// Legato keeps the position only if the note names no instrument or the one the voice already has.
// Naming an instrument always copies the patch, restarts the envelopes and takes the new level,
// even when the position is kept.
TEST_F(Sequencer, LegatoFlavoursDecideWhatRestarts) {
    const std::vector<LegatoCase> cases = {
        {"no instrument with legato holds", InstrumentNone, 1, false, true, false, 0.3f},
        {"own instrument with legato", 1, 1, true, true, true, 0.9f},
        {"other instrument with legato starts fully", 2, 1, true, false, true, 0.9f},
        {"own instrument without legato starts fully", 1, 0, true, false, true, 0.9f},
    };
    for (const LegatoCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        song({2}, {0});
        patchInstrument(1, 1, 0x11);
        patchInstrument(2, 1, 0x22);
        zone(1, 0, 48, 1000);
        // Note 72 picks a zone with root key 60 in either instrument, so the same step is expected
        // in each case, while the zone lengths of 2000 and 3000 tell the instruments apart.
        zone(1, 1, 60, 2000);
        zone(2, 0, 60, 3000);
        noteOn(e, 0, 0, 48, 1, 0.5f, 0, 0);
        ASSERT_EQ(slot(0).targetStep, One);

        // Where the earlier note has got to.
        VoiceSlot& s = slot(0);
        // Whole frames and a fraction, so that a kept position, a restart that leaves the
        // fraction, and a full reset to 0 give three different values.
        const uint64_t position = 300 * One + 12345;
        s.samplePosition = position;
        s.pos1 = s.pos2 = s.posSub = 17 * One;
        s.targetLevel = 0.3f;
        e.trackState[0].filterEnvelope = 0.5f;
        e.trackState[0].declickActive = 0;
        voice(0).patch[100] = 0x99;  // tells whether the patch was copied again
        release(voice(0));           // tells whether the envelopes were started again
        ASSERT_EQ(voice(0).state.env1.stage, StageRelease);

        noteOn(e, 0, 0, 72, c.instrument, 0.9f, 0, c.legato);

        // A note without an instrument falls back on the voice's last one, which the first noteOn
        // made 1.
        const int expectedInstrument = c.instrument == InstrumentNone ? 1 : c.instrument;
        EXPECT_EQ(s.lastInstrument, expectedInstrument);
        EXPECT_EQ(voice(0).patch[100], c.patchReloaded ? (expectedInstrument == 1 ? 0x11 : 0x22) : 0x99);
        EXPECT_EQ(voice(0).state.env1.stage, c.patchReloaded ? StageAttack : StageRelease);
        EXPECT_EQ(s.targetLevel, c.expectedTargetLevel);
        // Every flavour plays the new note's pitch, an octave above the new zone's root key.
        EXPECT_EQ(s.targetStep, 8589934769ull);
        EXPECT_EQ(s.samplePosition, c.positionKept ? position : 12345u);  // the fraction always stays
        EXPECT_EQ(e.trackState[0].filterEnvelope, c.positionKept ? 0.5f : 0.0f);
        EXPECT_EQ(s.pos1, c.oscillatorsFollowPosition ? s.samplePosition : 17 * One);
        EXPECT_EQ(s.posSub, c.oscillatorsFollowPosition ? s.samplePosition : 17 * One);
        // The zone's data is always refreshed and the crossfade re-armed.
        const SampleZone& z = e.song.instruments[expectedInstrument].zones[expectedInstrument == 1 ? 1 : 0];
        EXPECT_EQ(s.sampleLeft, z.sampleLeft.get());
        EXPECT_EQ(s.length, z.length);
        EXPECT_EQ(e.trackState[0].declickActive, 1);
    }
}

// With no zone the pitch counts from note 48, for legato notes too: 48 gives One and 60 an octave
// more.
TEST_F(Sequencer, LegatoNoteTakesItsNewPitchWithoutAZone) {
    song({2}, {0});
    patchInstrument(1, 1, 0x11);
    noteOn(e, 0, 0, 48, 1, 0.5f, 0, 0);
    ASSERT_EQ(slot(0).targetStep, One);
    noteOn(e, 0, 0, 60, InstrumentNone, 0.5f, 0, 1);
    EXPECT_EQ(slot(0).targetStep, 8589934769ull);
}

// The voice has no last instrument, so the note has nothing to play. The column still records the
// voice allocated for it, but the slot, the patch and the crossfade stay untouched.
TEST_F(Sequencer, NoteWithoutInstrumentOnAFreshVoiceChangesNothing) {
    song({2}, {0});
    zone(0, 0, 48, 1000);
    voice(0).patch[PatchWave1] = WaveSample;  // would otherwise rewind the positions
    slot(0).samplePosition = 5 * One;
    slot(0).pos1 = 6 * One;
    slot(0).targetLevel = 0.4f;
    slot(0).targetStep = 123;
    note(0, 0, 0, 60, InstrumentNone);
    cell(0, 0, 0)[CellVolume] = 255;
    processRow(e);

    EXPECT_EQ(e.clock.columnVoice[0][0], 0);
    const VoiceSlot& s = slot(0);
    EXPECT_EQ(s.lastInstrument, InstrumentNone);
    EXPECT_EQ(s.samplePosition, 5 * One);
    EXPECT_EQ(s.pos1, 6 * One);
    EXPECT_EQ(s.targetLevel, 0.4f);
    EXPECT_EQ(s.targetStep, 123u);
    EXPECT_EQ(s.sampleState, SampleStateIdle);
    EXPECT_EQ(s.osc1Active, 0);
    EXPECT_EQ(s.sampleLeft, nullptr);
    EXPECT_EQ(voice(0).patch[PatchWave1], WaveSample);
    EXPECT_EQ(e.trackState[0].declickActive, 0);
}

TEST_F(Sequencer, NoteWithoutInstrumentReusesTheVoicesLastOne) {
    song({2}, {0});
    zone(4, 0, 48, 1000);
    // Set by hand in place of an earlier note with instrument 4.
    slot(0).lastInstrument = 4;
    slot(0).targetLevel = 0.4f;
    noteOn(e, 0, 0, 60, InstrumentNone, 0.9f, 0, 0);
    EXPECT_EQ(slot(0).sampleLeft, e.song.instruments[4].zones[0].sampleLeft.get());
    // The level passed in, 0.9, is ignored: a note that names no instrument leaves the voice's
    // level alone, even without legato.
    EXPECT_EQ(slot(0).targetLevel, 0.4f);
    EXPECT_EQ(slot(0).sampleState, SampleStatePlaying);
}

TEST_F(Sequencer, ReleaseTurnsPlayingIntoReleasingOnly) {
    song({2}, {0});
    // Pairs of sample state before and after: idle stays idle, playing becomes releasing, and
    // releasing a second time changes nothing.
    const std::vector<std::pair<int, int>> cases = {{0, 0}, {1, 2}, {2, 2}};
    for (auto [before, after] : cases) {
        slot(5).sampleState = before;
        releaseVoice(e, 0, 5);
        EXPECT_EQ(slot(5).sampleState, after);
    }
}

}  // namespace

namespace {

// --- Blocks --------------------------------------------------------------------------------

// advanceSequencerBlock against advanceSequencer frame by frame: the same clock after every
// block, no frame after a block's first that has an event or ends its row, and a block that
// ends only before such a frame or at its limit.
TEST_F(Sequencer, BlocksCoverTheQuietFramesAfterAnEvent) {
    // The lengths cover different tick layouts: 5292 divides evenly by 6, 332 and 35 leave a
    // remainder, 6 makes ticks of one frame and 5 makes ticks of length 0.
    for (int samplesPerRow : {5292, 332, 35, 6, 5}) {
        for (int limit : {1, 7, 128, 1000}) {
            SCOPED_TRACE(::testing::Message() << samplesPerRow << " frames per row, blocks of at most " << limit);
            fresh();
            song({3, 2}, {0, 1}, samplesPerRow);
            std::unique_ptr<Engine> referenceOwner = makeEngine();
            Engine& ref = *referenceOwner;
            // The reference needs the settings and the order list because the clock's path through
            // rows and orders depends on them; only clock fields are compared.
            ref.song.settings = e.song.settings;
            ref.song.orderList[0] = 0;
            ref.song.orderList[1] = 1;
            ref.life.sequencerRunning.store(1);
            // A frame's step acts when it runs an event or ends the row.
            auto acts = [&](const Engine& x) {
                // Asked before the frame is stepped. With 5292 frames per row the last test holds
                // at rowFrame 5292, the step that moves on to the next row.
                return x.clock.rowFrame == 0 || x.clock.tickFrame == 0 || x.clock.rowFrame + 1 > samplesPerRow;
            };
            int64_t frame = 0;
            // Six rows are one more than the two patterns hold together, so the wrap of the order
            // list is covered too.
            const int64_t total = 6 * int64_t{samplesPerRow + 1};
            while (frame < total) {
                const int n = advanceSequencerBlock(e, limit);
                ASSERT_GE(n, 1);
                ASSERT_LE(n, limit);
                for (int k = 0; k < n; ++k) {
                    // Only the first frame of a block may act. A later one that did would have its
                    // event applied too early, at the start of the block.
                    if (k > 0) {
                        ASSERT_FALSE(acts(ref)) << "frame " << frame + k;
                    }
                    advanceSequencer(ref);
                }
                // A block shorter than the limit must have stopped for a reason: the reference now
                // stands at the next frame, and that one has to act. A block of full length may
                // end anywhere.
                if (n < limit) {
                    ASSERT_TRUE(acts(ref)) << "block ends before frame " << frame + n;
                }
                frame += n;
                ASSERT_EQ(e.clock.rowFrame, ref.clock.rowFrame);
                ASSERT_EQ(e.clock.tickFrame, ref.clock.tickFrame);
                ASSERT_EQ(e.clock.tickNumber, ref.clock.tickNumber);
                ASSERT_EQ(e.clock.playRow, ref.clock.playRow);
                ASSERT_EQ(e.clock.playOrderIndex, ref.clock.playOrderIndex);
            }
        }
    }
}

TEST_F(Sequencer, ABlockOfAHaltedClockTakesEveryFrame) {
    song({4}, {0}, 10);
    e.life.sequencerRunning.store(0);
    // A running clock would have to end the block early, since its rows last 11 frames; a halted
    // one has no events to stop for and returns the whole limit.
    EXPECT_EQ(advanceSequencerBlock(e, 100), 100);
    EXPECT_EQ(e.clock.rowFrame, 0);
}

}  // namespace
