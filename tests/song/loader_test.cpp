// The loader over images made with writeImage: what lands where, the derived values, the reset
// and the ownership of the buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "engine/engine.h"
#include "engine/load.h"
#include "images.h"
#include "odd_images.h"
#include "paths.h"
#include "song/image_model.h"

using namespace qolv;

namespace {

// Turns the description into image bytes, loads them and returns the reason for a refusal, or an
// empty string on success, so tests compare the result with "". On the way it checks that loadSong
// gives a reason exactly when it does not return 1; that check doesn't stop the test.
std::string load(Engine& engine, const ImageDesc& d, int32_t startOrder = 0) {
    std::vector<uint8_t> bytes = writeImage(d);
    std::string reason;
    int result = loadSong(engine, bytes.data(), bytes.size(), startOrder, &reason);
    EXPECT_EQ(result == 1, reason.empty()) << reason;
    return result == 1 ? std::string() : reason;
}

// A song that exercises every conditional part of the format.
ImageDesc fullSong() {
    ImageDesc d = images::sampleSong();
    // Lands in slot 1, behind the one instrument of sampleSong. Tests below rely on that: slot 0
    // has the sample zones, slot 1 the patch.
    d.instruments.push_back(images::patchInstrument(WaveSaw));
    d.reverbEnabled = 1;
    d.reverbTapDelay = {1000, 2000};
    d.reverbTapGain = {0.5f, 0.25f};
    d.reverbSize = 10;
    d.delayLengthLeft = 15834;
    d.delayLengthRight = 100;
    d.tracks[0].reverbSend = 0.3f;
    d.tracks[0].delaySend = 64;
    d.tracks[0].lfoEnabled = 1;
    d.tracks[0].lfoRate = 0.5f;
    d.tracks[0].lfoDepth = 3.0f;
    d.tracks[0].chorusEnabled = 1;
    d.tracks[0].chorusInputGain = 0.5f;
    d.tracks[0].chorusRate = 0.001f;
    d.tracks[0].chorusDepth = 0.2f;
    d.tracks[0].chorusDelay = 1024;
    // Without this flag the three tables below are not written at all. They have an entry for each
    // of 128 instrument slots, not just for the instruments in the song, which is why slots 5 and
    // 100 can be checked for 0.75.
    d.instrumentExtras = 1;
    d.defaultLevel.fill(0.75f);
    d.rowSync[1] = 1;
    d.rowSyncRows[1] = 16;
    return d;
}

}  // namespace

TEST(Loader, RawImageLayoutOfConditionalFields) {
    // Sizes of the conditional records, measured on the bytes the writer produces.
    ImageDesc base = images::minimal();
    // Measured once before any change, so that the difference in each case is the size of its
    // conditional record alone. The sum at the end of the test makes it 253 bytes.
    const size_t baseSize = writeImage(base).size();

    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*change)(ImageDesc&);
        ptrdiff_t extraBytes;
    };
    const Case cases[] = {
        {"kind-0 instrument, 16 absent zones: kind, sampleFormat, 16 present bytes",
         [](ImageDesc& d) { d.instruments.push_back(InstrumentDesc{}); }, 1 + 1 + 16},
        {"kind-1 instrument carries the 260-byte patch",
         [](ImageDesc& d) { d.instruments.push_back(images::patchInstrument(0)); }, 1 + 260 + 1 + 16},
        {"a present mono zone of 10 stored samples",
         [](ImageDesc& d) {
             // The zone adds 23 bytes of fixed fields, a block of 4 bytes plus 10 samples of 2
             // bytes, and one byte after the block: 18 + 23 + 24 + 1 = 66 in all. That last byte
             // is written for mono zones too.
             InstrumentDesc inst;
             inst.zones[0] = images::rawZone(std::vector<int16_t>(10, 1), 0);
             d.instruments.push_back(inst);
         },
         1 + 1 + 16 + (1 + 4 + 4 + 1 + 4 + 1 + 4 + 4) + (4 + 20) + 1},
        {"a present stereo zone adds the right block",
         [](ImageDesc& d) {
             // The second block has the same form as the first and follows the single byte after
             // it, so stereo costs 24 bytes more than the mono case: 90 instead of 66.
             InstrumentDesc inst;
             inst.zones[0] = images::stereoZone(std::vector<int16_t>(10, 1), std::vector<int16_t>(10, 2), 0);
             d.instruments.push_back(inst);
         },
         1 + 1 + 16 + 23 + (4 + 20) + 1 + (4 + 20)},
        {"reverbEnabled 1 with no combs: reverbSend per track and the comb count",
         [](ImageDesc& d) { d.reverbEnabled = 1; }, 4 + 1},
        {"reverbEnabled 1 with 3 combs", [](ImageDesc& d) {
             // The count byte is followed by 8 bytes for each comb, its delay and its gain, so
             // three combs make 4 + 1 + 24 = 29. Both vectors get the same number of entries.
             d.reverbEnabled = 1;
             d.reverbTapDelay = {1, 2, 3};
             d.reverbTapGain = {0.1f, 0.2f, 0.3f};
         }, 4 + 1 + 3 * 8},
        {"instrumentExtras 1: rowSync, rowSyncRows, defaultLevel",
         [](ImageDesc& d) { d.instrumentExtras = 1; }, 128 + 256 + 512},
        {"lfoEnabled 2 still carries rate and depth", [](ImageDesc& d) { d.tracks[0].lfoEnabled = 2; }, 8},
        {"chorusEnabled carries six fields", [](ImageDesc& d) { d.tracks[0].chorusEnabled = 1; }, 24},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, or the records of earlier cases would add up.
        ImageDesc d = base;
        c.change(d);
        std::vector<uint8_t> bytes = writeImage(d);
        // Both sizes are made signed first; an image that came out smaller would otherwise wrap to
        // a huge unsigned number.
        EXPECT_EQ(static_cast<ptrdiff_t>(bytes.size()) - static_cast<ptrdiff_t>(baseSize), c.extraBytes) << c.what;
        // The size shows only what the writer does. Loading the same bytes shows that the loader
        // accepts the record too.
        auto engine = makeEngine();
        EXPECT_EQ(load(*engine, d), "") << c.what;
    }
    // The minimal image itself: header 8, order 1, rows 1, noteColumns 1, 38 × 4 cells,
    // instrumentCount 4, reverbEnabled 1, a track record of 33, song settings 41, play matrix 1,
    // LFO 1, chorus 1, trailer 1, extras flag 1, reverbDamping 4, trailer 2.
    EXPECT_EQ(baseSize, 8u + 1 + 1 + 1 + 152 + 4 + 1 + 33 + 41 + 1 + 1 + 1 + 1 + 1 + 4 + 2);
}

TEST(Loader, KindZeroInstrumentHasNoPatch) {
    ImageDesc d = images::minimal();
    InstrumentDesc inst;
    inst.kind = 0;
    inst.sampleFormat = 7;
    inst.patch.fill(0xEE);  // not written for kind 0
    d.instruments.push_back(inst);
    std::vector<uint8_t> bytes = writeImage(d);
    // kind, then sampleFormat at once.
    size_t kindAt = 8 + 1 + 1 + 1 + 152 + 4;
    // kindAt is 167. With a patch in between, sampleFormat would stand 260 bytes later, at 428
    // instead of 168.
    EXPECT_EQ(bytes[kindAt], 0);
    EXPECT_EQ(bytes[kindAt + 1], 7);
    auto engine = makeEngine();
    // A mark that is neither the description's 0xEE nor zero, so both a patch copied by mistake
    // and a patch cleared by the load would show.
    std::memset(engine->song.instruments[0].patch, 0x11, PatchBytes);
    ASSERT_EQ(load(*engine, d), "");
    EXPECT_EQ(engine->song.instruments[0].sampleFormat, 7);
    EXPECT_EQ(engine->song.instruments[0].patch[0], 0x11);  // untouched
}

TEST(Loader, PatternDataIsTransposed) {
    // 12 tracks, 64 rows: image byte k of the pattern goes to cell byte k / 768, track
    // (k mod 768) / 64, row k mod 64.
    ImageDesc d = images::empty(12, 64);
    // Sixteen columns of two bytes cover bytes 0 to 31 of each 38-byte cell; the odd ones among
    // them are the instrument bytes set to 255 below.
    for (int t = 0; t < 12; ++t) d.tracks[t].noteColumns = 16;
    for (int r = 0; r < 64; ++r)
        for (int t = 0; t < 12; ++t)
            for (int b = 0; b < 38; ++b) {
                // Different factors for byte, track and row make swapped indices visible: byte 2,
                // track 1, row 5 gives 42, but track 5, row 1 gives 82. The remainder stays at 250
                // or below, so it never equals the 255 used for instrument bytes.
                uint8_t v = static_cast<uint8_t>((b * 7 + t * 13 + r * 3) % 251);
                // Instrument bytes must stay valid: keep them 255.
                bool instrumentByte = b < 32 && (b % 2 == 1);
                images::cell(d, 0, r, t)[b] = instrumentByte ? 255 : v;
            }
    std::vector<uint8_t> bytes = writeImage(d);
    // The cells follow the 8-byte header, one order byte, one row count and the 12 noteColumns
    // bytes, so they start at byte 22.
    const size_t patternAt = 8 + 1 + 1 + 12;
    auto engine = makeEngine();
    ASSERT_EQ(load(*engine, d), "");
    const uint8_t* store = engine->song.patternStore.get();
    for (size_t k = 0; k < 38u * 12 * 64; ++k) {
        // Splits k into its indices. For k = 1000: byte 1, remainder 232, so track 3 and row 40;
        // and back, 768 + 3 × 64 + 40 = 1000.
        int b = static_cast<int>(k / 768), t = static_cast<int>((k % 768) / 64), r = static_cast<int>(k % 64);
        // This check pins the order of bytes in the image, the next one the cell they belong to. A
        // writer and a loader that shared the same wrong order would pass the second but not this
        // one.
        ASSERT_EQ(store[patternCellOffset(0, t, r) + b], bytes[patternAt + k]) << k;
        ASSERT_EQ(store[patternCellOffset(0, t, r) + b], images::cell(d, 0, r, t)[b]) << k;
    }
    // The store has a fixed stride whatever the song's size: 16 tracks × 38 = 608 bytes a row, 128
    // rows = 77824 bytes a pattern. Pattern 1, track 3, row 5 is at 77824 + 3040 + 114 = 80978,
    // and the last cell ends exactly at 128 patterns.
    EXPECT_EQ(patternCellOffset(1, 3, 5), 77824u + 5 * 608 + 3 * 38);
    EXPECT_EQ(patternCellOffset(127, 15, 127) + 38, 128u * 77824);
}

TEST(Loader, FieldsLandInTheirTables) {
    ImageDesc d = fullSong();
    // Three order entries that all play pattern 0. The play matrix needs a row for each entry, and
    // the load below starts at entry 2, the last one.
    d.order = {0, 0, 0};
    d.playMatrix = {{1}, {0}, {1}};
    d.tracks[0].cutoff = 99.0f;
    d.tracks[0].cutoffSlide = 0.01f;
    d.tracks[0].filterType = 7;
    d.tracks[0].resonance = 40;
    d.tracks[0].voiceCount = 3;
    d.masterVolume = 0.8f;
    d.reverbDiffusion = 0.6f;
    d.reverbDamping = 0.4f;
    d.delayFeedbackLeft = 0.3f;
    auto engine = makeEngine();
    ASSERT_EQ(load(*engine, d, 2), "");
    const SongTables& s = engine->song;
    EXPECT_EQ(s.settings.patternCount, 1);
    EXPECT_EQ(s.settings.trackCount, 1);
    EXPECT_EQ(s.settings.orderLength, 3);
    EXPECT_EQ(s.settings.rowsPerPattern[0], 16);
    EXPECT_EQ(s.settings.instrumentCount, 2);
    // The matrix is indexed by order entry first, then by track. The 0 between two 1s shows a
    // shifted or swapped index.
    EXPECT_EQ(s.playMatrix[1][0], 0);
    EXPECT_EQ(s.playMatrix[2][0], 1);
    EXPECT_EQ(s.tracks[0].cutoff, 99.0f);
    EXPECT_EQ(s.tracks[0].filterType, 7);
    EXPECT_EQ(s.tracks[0].resonance, 40);
    EXPECT_EQ(s.tracks[0].voiceCount, 3);
    EXPECT_EQ(s.tracks[0].reverbSend, 0.3f);
    EXPECT_EQ(s.tracks[0].lfoEnabled, 1);
    EXPECT_EQ(s.tracks[0].lfoRate, 0.5f);
    EXPECT_EQ(s.settings.reverbTapCount, 2);
    EXPECT_EQ(s.settings.reverbTapDelay[1], 2000);
    EXPECT_EQ(s.settings.reverbTapGain[1], 0.25f);
    EXPECT_EQ(s.settings.masterVolume, 0.8f);
    EXPECT_EQ(s.settings.reverbDamping, 0.4f);
    EXPECT_EQ(s.instruments[1].kind, 1);
    EXPECT_EQ(0, std::memcmp(s.instruments[1].patch, d.instruments[1].patch.data(), PatchBytes));
    EXPECT_EQ(s.instruments[1].rowSync, 1);
    EXPECT_EQ(s.instruments[1].rowSyncRows, 16);
    // Slot 5 is beyond the two instruments of the song, yet it gets its level, because the table
    // is read for all slots.
    EXPECT_EQ(s.instruments[5].defaultLevel, 0.75f);
    // Play position and its derived start values.
    EXPECT_EQ(engine->clock.playOrderIndex, 2);
    EXPECT_EQ(engine->life.audibleOrderIndex.load(), 2);
    EXPECT_EQ(engine->life.masterLevelTarget.load(), 1.0f);
    EXPECT_EQ(engine->life.fadeInTarget.load(), 1.0f);
    // The level itself is 0 after a load while its target is already 1, so the two must not be set
    // together.
    EXPECT_EQ(engine->life.masterLevel.load(), 0.0f);
    EXPECT_EQ(engine->delayLineLeft.writePosition, DelayRingStart);
    // DelayRingStart is 44100, so the read positions are 28266 on the left and 44000 on the right:
    // each side trails the common start by its own length.
    EXPECT_EQ(engine->delayLineLeft.readPosition, DelayRingStart - 15834);
    EXPECT_EQ(engine->delayLineRight.readPosition, DelayRingStart - 100);
    // The send value 64 becomes a gain of about 0.504. The comparison is exact, so the loader has
    // to do the same float multiplication; a division may round differently.
    EXPECT_EQ(s.tracks[0].delaySendGain, 64.0f * 0.007874016f);
    for (int t = 0; t < 16; ++t)
        for (int c = 0; c < 16; ++c) ASSERT_EQ(engine->clock.columnVoice[t][c], -1);
}

// Covers how stored samples become playback buffers. At sampleFormat 0, n samples fill 2n + 1
// slots: each sample goes to an even slot, the slot after it gets the midpoint to the next sample,
// and the extra slot is 0. At sampleFormat 3 samples are copied one to one. In both cases slot 0
// is then set to 0, so the first sample is heard only through the midpoint in slot 1.
TEST(Loader, Zones) {
    ImageDesc d = images::sampleSong();
    InstrumentDesc& inst = d.instruments[0];
    inst.zones[0] = images::rawZone({100, 200, -50}, 0, 0);  // one-shot, upsampled
    // The loop points count playback slots, not stored samples: slot 2 is the second stored
    // sample. They must come out of the load unchanged.
    images::setLoop(inst.zones[1], 1, 2, 6);
    inst.zones[1].left.raw = {100, 200, -50, 7};
    inst.zones[1].right.raw = {-100, -200, 50, 9};
    // length is in playback slots as well, hence 8 for four stored samples.
    inst.zones[1].length = 8;
    inst.zones[2] = images::rawZone({1, 2, 3, 4}, 0, 70);
    inst.zones[2].length = 9;  // odd: n = 4, 2n + 1 = 9 slots
    inst.zones[3] = images::rawZone({}, 0, 80);
    inst.zones[3].length = 1;  // n = 0: one slot holding 0
    InstrumentDesc full;
    full.sampleFormat = 3;  // stored at the playback rate: used as it stands, but sample 0
    full.zones[0] = images::rawZone({5, 6, 7}, 3);
    full.zones[1] = images::stereoZone({1, 2}, {3, 4}, 3);
    d.instruments.push_back(full);

    auto engine = makeEngine();
    ASSERT_EQ(load(*engine, d), "");
    const Instrument& a = engine->song.instruments[0];
    // Copies the first n slots, so that whole buffers can be compared and printed. The buffer does
    // not know its size; n must not exceed what the loader allocated, 2n + 1 slots for n upsampled
    // samples.
    auto slots = [](const SampleZone&, const std::unique_ptr<int16_t[]>& b, size_t n) {
        return std::vector<int16_t>(b.get(), b.get() + n);
    };
    // Midpoints are 150 and 75. A one-shot has nothing after its last sample, so slot 5 repeats
    // -50.
    EXPECT_EQ(slots(a.zones[0], a.zones[0].sampleLeft, 7), (std::vector<int16_t>{0, 150, 200, 75, -50, -50, 0}));
    EXPECT_EQ(a.zones[0].sampleRight, nullptr);
    EXPECT_EQ(a.zones[0].length, 6u);
    // The midpoints fit first + (second − first) / 2 with the division cut toward zero, so halves
    // lean toward the first sample: -50 and 7 give -50 + 28 = -22. The last pair uses the loop
    // start: 7 + (200 − 7) / 2 = 103.
    EXPECT_EQ(slots(a.zones[1], a.zones[1].sampleLeft, 9),
              (std::vector<int16_t>{0, 150, 200, 75, -50, -22, 7, 103, 0}));  // last pair toward out[2]
    // The falling pairs show that rounding is not simply downward: 50 and 9 give 50 − 20 = 30, and
    // 9 and -200 give 9 − 104 = -95. A shift or a plain average rounded down would give 29 and
    // -96.
    EXPECT_EQ(slots(a.zones[1], a.zones[1].sampleRight, 9),
              (std::vector<int16_t>{0, -150, -200, -75, 50, 30, 9, -95, 0}));
    EXPECT_EQ(a.zones[1].loopStart, 2);
    EXPECT_EQ(a.zones[1].loopEnd, 6);
    EXPECT_EQ(a.zones[1].channels, 2);
    EXPECT_EQ(slots(a.zones[2], a.zones[2].sampleLeft, 9), (std::vector<int16_t>{0, 1, 2, 2, 3, 3, 4, 4, 0}));
    EXPECT_EQ(slots(a.zones[3], a.zones[3].sampleLeft, 1), (std::vector<int16_t>{0}));
    EXPECT_EQ(a.zones[4].present, 0);
    EXPECT_EQ(a.zones[4].sampleLeft, nullptr);
    const Instrument& b = engine->song.instruments[1];
    // No midpoints and no extra slot here: {5, 6, 7} stays three slots long and loses only its
    // first value.
    EXPECT_EQ(slots(b.zones[0], b.zones[0].sampleLeft, 3), (std::vector<int16_t>{0, 6, 7}));
    EXPECT_EQ(slots(b.zones[1], b.zones[1].sampleLeft, 2), (std::vector<int16_t>{0, 2}));
    EXPECT_EQ(slots(b.zones[1], b.zones[1].sampleRight, 2), (std::vector<int16_t>{0, 4}));
    EXPECT_EQ(a.zones[2].rootKey, 70);
}

// The expected values fit 2646000 / (tempo × rowsPerBeat) for a row and a sixth of that for a
// tick, both cut to whole numbers. For 128 and 4: 2646000 / 512 = 5167.97, so 5167, and 5167 / 6 =
// 861.17, so 861. The third case is the shortest row of one sample, whose tick is already 0.
TEST(Loader, DerivedTiming) {
    struct Case {
        int32_t tempo, rowsPerBeat, samplesPerRow, samplesPerTick;
    };
    const Case cases[] = {
        {125, 4, 5292, 882}, {128, 4, 5167, 861}, {2646000, 1, 1, 0}, {1, 1, 2646000, 441000}, {100, 3, 8820, 1470},
    };
    auto engine = makeEngine();
    for (const Case& c : cases) {
        ImageDesc d = images::minimal();
        d.tempo = c.tempo;
        d.rowsPerBeat = c.rowsPerBeat;
        ASSERT_EQ(load(*engine, d), "");
        EXPECT_EQ(engine->song.settings.samplesPerRow, c.samplesPerRow) << c.tempo << "/" << c.rowsPerBeat;
        EXPECT_EQ(engine->song.settings.samplesPerTick, c.samplesPerTick) << c.tempo << "/" << c.rowsPerBeat;
    }
}

TEST(Loader, ChorusAndLfoStartValues) {
    ImageDesc d = images::empty(4, 4);
    d.tracks[0].chorusEnabled = 1;
    d.tracks[0].chorusDelay = 1024;
    d.tracks[1].chorusEnabled = 1;
    // The read position starts at 8192 − chorusDelay. A delay of 1024 gives 7168; this one gives
    // -8191, and the negative start is kept, not wrapped into the buffer.
    d.tracks[1].chorusDelay = 16383;
    d.tracks[2].lfoEnabled = 2;
    d.tracks[2].lfoRate = 400.0f;  // not checked: the LFO stays off
    d.tracks[2].lfoDepth = 5.0f;
    auto engine = makeEngine();
    // Marks set before the load show which running values it leaves alone. The write position is
    // set only for tracks with a chorus, while both phases go on from where they were, even on
    // track 0, whose chorus is on.
    engine->trackState[3].chorusWrite = 77;
    engine->trackState[0].chorusPhase = 1.5f;
    engine->trackState[1].lfoPhase = 12.0f;
    ASSERT_EQ(load(*engine, d), "");
    EXPECT_EQ(engine->trackState[0].chorusWrite, 8192);
    EXPECT_EQ(engine->trackState[0].chorusReadLeft, 7168.0f);
    EXPECT_EQ(engine->trackState[0].chorusReadRight, 7168.0f);
    EXPECT_EQ(engine->trackState[1].chorusReadLeft, -8191.0f);
    EXPECT_EQ(engine->trackState[3].chorusWrite, 77);  // no chorus: untouched
    EXPECT_EQ(engine->trackState[0].chorusPhase, 1.5f);
    EXPECT_EQ(engine->trackState[1].lfoPhase, 12.0f);
    // A value of 2 is stored as it stands, and rate and depth with it, because any non-zero value
    // brings these two fields into the image.
    EXPECT_EQ(engine->song.tracks[2].lfoEnabled, 2);
    EXPECT_EQ(engine->song.tracks[2].lfoRate, 400.0f);
    EXPECT_EQ(engine->song.tracks[2].lfoDepth, 5.0f);
    // Track 3 is part of the song, but with lfoEnabled 0 the image carries no rate for it, so the
    // value set by the reset remains.
    EXPECT_EQ(engine->song.tracks[3].lfoRate, 0.0001f);  // from the reset
    EXPECT_EQ(engine->song.tracks[3].lfoDepth, 0.0f);
    EXPECT_EQ(engine->song.tracks[9].noteColumns, 1);  // beyond trackCount: the reset's value
}

TEST(Loader, PanGains) {
    struct Case {
        float pan, left, right;
    };
    // The squares of the two gains add up to 1, so the middle gives the root of one half on both
    // sides. At the ends the silent side must be exactly 0; a float cosine of a quarter turn gives
    // about -4e-8 and would fail the comparison.
    const Case cases[] = {{0.5f, 0.70710677f, 0.70710677f}, {0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 1.0f}};
    auto engine = makeEngine();
    for (const Case& c : cases) {
        ImageDesc d = images::minimal();
        d.tracks[0].pan = c.pan;
        ASSERT_EQ(load(*engine, d), "");
        EXPECT_EQ(engine->song.tracks[0].panGainLeft, c.left) << c.pan;
        EXPECT_EQ(engine->song.tracks[0].panGainRight, c.right) << c.pan;
    }
}

// Both loads use one engine on purpose: the 0.75 left by the first must be replaced by 1.0,
// although the second image has no levels to read.
TEST(Loader, InstrumentExtrasAbsentKeepsDefaultLevelOne) {
    auto engine = makeEngine();
    ImageDesc d = fullSong();
    ASSERT_EQ(load(*engine, d), "");
    EXPECT_EQ(engine->song.instruments[100].defaultLevel, 0.75f);
    d.instrumentExtras = 0;
    ASSERT_EQ(load(*engine, d), "");
    for (const Instrument& inst : engine->song.instruments) ASSERT_EQ(inst.defaultLevel, 1.0f);
}

TEST(Loader, ResetPutsRunningStateBack) {
    auto engine = makeEngine();
    ASSERT_EQ(load(*engine, fullSong()), "");
    // The reference is used again after the reset and after the second load, which relies on the
    // engine keeping its slots in place.
    VoiceSlot& slot = engine->slots[37];
    slot.sampleState = SampleStatePlaying;
    slot.samplePosition = 123456789;
    slot.lastInstrument = 3;
    slot.currentLevel = 0.5f;
    // The slot only borrows this pointer; the zone owns the buffer. The reset frees the buffer, so
    // it has to clear the slot's pointer too, or the slot would point to freed memory.
    slot.sampleLeft = engine->song.instruments[0].zones[0].sampleLeft.get();
    slot.slideDirection = 1;
    slot.slideRate = 0.25f;
    engine->trackState[2].runningCutoff = 50.0f;
    engine->trackState[2].chorusLeft[100] = 3.0f;
    // This write position and the two phases below survive a reset, unlike the chorus buffer and
    // the running cutoff. Each gets its own value, so that a mix-up would show.
    engine->trackState[2].chorusWrite = 99;
    engine->trackState[2].chorusPhase = 2.0f;
    engine->trackState[2].lfoPhase = 33.0f;
    engine->delayLineLeft.buffer[50000] = 1.0f;
    engine->filters.chorusLeft.s1 = 4.0f;
    // Track 5 is outside the one-track song; the reset has to cover all 16 tracks, not just those
    // in use.
    engine->song.tracks[5].lfoEnabled = 1;

    resetEngine(*engine);
    EXPECT_EQ(slot.sampleState, SampleStateIdle);
    EXPECT_EQ(slot.samplePosition, 0u);
    EXPECT_EQ(slot.lastInstrument, 255);
    EXPECT_EQ(slot.currentLevel, 0.0f);
    EXPECT_EQ(slot.sampleLeft, nullptr);
    EXPECT_EQ(slot.slideDirection, 1);  // cleared at the end of a load, not here
    EXPECT_EQ(slot.slideRate, 0.25f);
    EXPECT_EQ(engine->trackState[2].runningCutoff, 0.0f);
    EXPECT_EQ(engine->trackState[2].chorusLeft[100], 0.0f);
    EXPECT_EQ(engine->trackState[2].chorusWrite, 99);
    EXPECT_EQ(engine->trackState[2].chorusPhase, 2.0f);
    EXPECT_EQ(engine->trackState[2].lfoPhase, 33.0f);
    EXPECT_EQ(engine->delayLineLeft.buffer[50000], 0.0f);
    EXPECT_EQ(engine->filters.chorusLeft.s1, 0.0f);
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(engine->song.tracks[t].noteColumns, 1);
        EXPECT_EQ(engine->song.tracks[t].lfoEnabled, 0);
        EXPECT_EQ(engine->song.tracks[t].lfoRate, 0.0001f);
    }
    for (const Instrument& inst : engine->song.instruments) ASSERT_EQ(inst.defaultLevel, 1.0f);
    // The sample buffers are gone; the present and channels bytes stay.
    const SampleZone& stereo = engine->song.instruments[0].zones[1];
    // present and channels therefore do not tell whether a buffer exists. Between a reset and the
    // next load, only the pointers do.
    EXPECT_EQ(stereo.present, 1);
    EXPECT_EQ(stereo.channels, 2);
    EXPECT_EQ(stereo.sampleLeft, nullptr);
    EXPECT_EQ(stereo.sampleRight, nullptr);

    ASSERT_EQ(load(*engine, fullSong()), "");
    EXPECT_EQ(slot.slideDirection, 0);
    EXPECT_EQ(slot.slideRate, 0.0f);
}

TEST(Loader, SecondLoadReleasesTheFirstLoadsBuffers) {
    auto engine = makeEngine();
    ImageDesc first = fullSong();
    // The vector holds two instruments, so the copy becomes slot 2. The standard allows push_back
    // of an element of the same vector, even when it has to grow.
    first.instruments.push_back(first.instruments[0]);  // slot 2 with zones
    ASSERT_EQ(load(*engine, first), "");
    // Without this the null checks further down would pass even if the first load had never made a
    // buffer.
    ASSERT_NE(engine->song.instruments[2].zones[1].sampleRight, nullptr);

    ImageDesc second = images::minimal(8);
    // The pattern has the 8 rows and the single track of the minimal song, to match its track
    // count.
    second.patterns.push_back(images::emptyPattern(8, 1));
    ASSERT_EQ(load(*engine, second), "");
    // Slots beyond the new instrumentCount keep their bytes but hold no buffers.
    for (int i : {0, 1, 2}) {
        const Instrument& inst = engine->song.instruments[i];
        for (const SampleZone& z : inst.zones) {
            ASSERT_EQ(z.sampleLeft, nullptr);
            ASSERT_EQ(z.sampleRight, nullptr);
        }
    }
    // The slot still describes a stereo zone of the first song. Code that walks the slots has to
    // stop at instrumentCount or test the pointers.
    EXPECT_EQ(engine->song.instruments[2].zones[1].present, 1);
    EXPECT_EQ(engine->song.instruments[2].zones[1].channels, 2);
    EXPECT_EQ(engine->song.settings.patternCount, 2);
    ASSERT_NE(engine->song.patternStore, nullptr);
    // The new store has room for both patterns.
    engine->song.patternStore[2 * PatternBytes - 1] = 1;
    releasePatternStore(*engine);
    EXPECT_EQ(engine->song.patternStore, nullptr);
}

// Builds the zone by hand on a fresh engine, without a load, so that freeSampleBuffers is tested
// alone. The present and channels bytes have to describe the buffer, as they would after loading a
// mono zone.
TEST(Loader, ResetOnlyReleasesWhatThePresentBytesName) {
    auto engine = makeEngine();
    SampleZone& z = engine->song.instruments[4].zones[7];
    z.present = 1;
    z.channels = 1;
    z.sampleLeft = std::make_unique<int16_t[]>(4);
    freeSampleBuffers(engine->song);
    EXPECT_EQ(z.sampleLeft, nullptr);
    EXPECT_EQ(z.present, 1);
}

TEST(Loader, ACompressedBlockShorterThanItsZoneEndsInSilence) {
    // 8 GSM blocks (2560 samples) for a zone of 4410 stored samples, upsampled to 8821 slots.
    std::ifstream in(sourcePath("tests/fixtures/song/chirp_ffmpeg.s16"), std::ios::binary);
    const std::vector<char> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<int16_t> reference(raw.size() / 2);
    std::memcpy(reference.data(), raw.data(), reference.size() * 2);
    // Stops the test here if the file is missing or cut short; an empty read would otherwise lead
    // to reads past the end of reference below.
    ASSERT_EQ(reference.size(), 3520u);

    ImageDesc d = images::richSong();
    // In playback slots, twice the 4410 stored samples; the extra slot makes the buffer 8821 long.
    d.instruments[0].zones[0].length = 2 * 4410;
    d.instruments[0].zones[0].left.compressed = true;
    d.instruments[0].zones[0].left.raw.clear();
    d.instruments[0].zones[0].left.gsm = images::chirpGsm();
    // Keeps the first 8 blocks of 65 bytes. Each decodes to 320 samples, which gives the 2560, so
    // the zone asks for 1850 more than the block can supply.
    d.instruments[0].zones[0].left.gsm.resize(8 * 65);
    auto engine = makeEngine();
    ASSERT_EQ(load(*engine, d), "");
    const int16_t* buffer = engine->song.instruments[0].zones[0].sampleLeft.get();
    ASSERT_NE(buffer, nullptr);
    // The decoded part: every even slot is a decoded sample (slot 0 set to 0 after the build).
    EXPECT_EQ(buffer[0], 0);
    // Compares slots 2 to 5118. Slot 5119 lies between the last decoded sample and the silence, so
    // neither this loop nor the next one checks it.
    for (int k = 1; k < 2560; ++k) ASSERT_EQ(buffer[2 * k], reference[k]) << k;
    // Past it every slot is exactly 0, the extra slot included.
    for (int slot = 2 * 2560; slot <= 2 * 4410; ++slot) ASSERT_EQ(buffer[slot], 0) << slot;
    EXPECT_NE(buffer[2 * 2559], 0);  // the decoded part is not silence itself
}

TEST(Loader, OddValuesLandAsTheFormatDefinesThem) {
    ImageDesc d = images::richSong();
    // 8192 minus this minimum is 2147491840, which does not fit in 32 bits and wraps to
    // -2147475456. That is a multiple of 128, so the float holds it exactly.
    d.tracks[0].chorusDelay = std::numeric_limits<int32_t>::min();
    d.delayLengthLeft = std::numeric_limits<int32_t>::min();
    // A negative length puts the read position ahead of the start: 44100 + 1000 = 45100.
    d.delayLengthRight = -1000;
    d.instruments[3].zones[0].length = 0;
    d.instruments[3].zones[0].left.raw.clear();
    // Times the 2 rows per beat this is 2646002, just above 2646000, so the row length is cut to 0
    // and the tick with it. The loader accepts such a song, so code that uses these lengths has to
    // cope with 0.
    d.tempo = 1323001;
    d.rowsPerBeat = 2;
    d.tracks[0].voiceCount = -5;
    auto engine = makeEngine();
    ASSERT_EQ(load(*engine, d), "");
    // 8192 − chorusDelay and DelayRingStart − length in 32-bit arithmetic.
    EXPECT_EQ(engine->trackState[0].chorusReadLeft, static_cast<float>(-2147475456));
    // 44100 plus 2147483648 wraps in the same way to this value.
    EXPECT_EQ(engine->delayLineLeft.readPosition, -2147439548);
    EXPECT_EQ(engine->delayLineRight.readPosition, 45100);
    // A full-rate zone of length 0 still has the slot sample 0 is written to.
    const SampleZone& empty = engine->song.instruments[3].zones[0];
    EXPECT_EQ(empty.length, 0u);
    // Has to stop the test on a null pointer, since the next line reads through it.
    ASSERT_NE(empty.sampleLeft, nullptr);
    EXPECT_EQ(empty.sampleLeft[0], 0);
    EXPECT_EQ(engine->song.settings.samplesPerRow, 0);
    EXPECT_EQ(engine->song.settings.samplesPerTick, 0);
    // Stored as it stands, without clamping, so a reader of voiceCount can meet a negative number.
    EXPECT_EQ(engine->song.tracks[0].voiceCount, -5);
}
