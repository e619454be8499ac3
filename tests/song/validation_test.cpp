// Image checks: one rejection per check, each leaving a loaded engine as it was; the edges that
// must still load; round trips; truncation and trailing bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "engine.h"
#include "images.h"
#include "song/image_limits.h"
#include "song/image_model.h"

namespace {

// A valid song with every conditional part present, so that every check can be reached.
ImageDesc richSong() {
    ImageDesc d = images::sampleSong();
    d.instruments.push_back(images::patchInstrument(images::patch::WaveSine));
    d.instruments.push_back(images::patchInstrument(images::patch::WaveSaw));
    d.instruments[2].kind = 2;  // plays the zones of slot 0
    InstrumentDesc full;
    full.sampleFormat = 3;
    full.zones[0] = images::rawZone(images::sine(64, 16.0), 3);
    d.instruments.push_back(full);
    images::setNote(d, 0, 4, 0, 0, 60, 3);
    d.reverbEnabled = 1;
    d.reverbTapDelay = {1000, 2000};
    d.reverbTapGain = {0.5f, 0.25f};
    d.reverbSize = 10;
    d.tracks[0].lfoEnabled = 1;
    d.tracks[0].lfoRate = 1.0f;
    d.tracks[0].chorusEnabled = 1;
    d.tracks[0].chorusRate = 0.001f;
    d.tracks[0].chorusDepth = 0.5f;
    d.tracks[0].chorusDelay = 1024;
    d.instrumentExtras = 1;
    d.defaultLevel.fill(1.0f);
    d.rowSync[0] = 1;
    d.rowSyncRows[0] = 4;
    return d;
}

using Bytes = std::vector<uint8_t>;

// Offsets of the header fields.
constexpr size_t PatternCountAt = 4, TrackCountAt = 5, OrderLengthAt = 6, OrderAt = 8;

struct RejectCase {
    const char* check;
    std::function<Bytes()> image;
    const char* reasonHas;  // a part of the reason: the field, its value and often its offset
};

Bytes with(std::function<void(ImageDesc&)> change) {
    ImageDesc d = richSong();
    change(d);
    return writeImage(d);
}

Bytes patched(size_t offset, std::vector<uint8_t> bytes) {
    Bytes b = writeImage(richSong());
    std::memcpy(b.data() + offset, bytes.data(), bytes.size());
    return b;
}

ZoneDesc& zone0(ImageDesc& d) { return d.instruments[0].zones[0]; }

std::vector<RejectCase> rejectCases() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {
        {"magic", [] { return patched(0, {'Q', 'O', 'L', 'W'}); }, "magic at offset 0 is not \"QOLV\""},
        {"too short for the magic", [] { return Bytes{'Q', 'O'}; }, "image ends at offset 2 inside magic"},
        {"trailing bytes", [] { Bytes b = writeImage(richSong()); b.push_back(0); return b; }, "1 trailing bytes"},
        {"patternCount above 128",
         [] { return with([](ImageDesc& d) { d.patterns.assign(129, images::emptyPattern(1, 1)); }); },
         "patternCount 129 at offset 4 is outside 0..128"},
        {"trackCount 0",
         [] {
             return with([](ImageDesc& d) {
                 d.trackCount = 0;
                 d.tracks.clear();
                 d.patterns[0].cells.clear();
             });
         },
         "trackCount 0 at offset 5 is outside 1..16"},
        {"trackCount 17", [] { return with([](ImageDesc& d) {
             d.trackCount = 17;
             d.tracks.assign(17, TrackDesc{});
             d.patterns[0].cells.assign(16 * 17, images::emptyCell());
         }); }, "trackCount 17 at offset 5 is outside 1..16"},
        {"trackCount negative", [] { return patched(TrackCountAt, {0xFF}); }, "trackCount -1 at offset 5"},
        {"orderLength 0", [] { return with([](ImageDesc& d) { d.order.clear(); d.playMatrix.clear(); }); },
         "orderLength 0 at offset 6 is outside 1..256"},
        {"order entry not below patternCount", [] { return patched(OrderAt, {1}); },
         "order entry 0 value 1 at offset 8 is not below patternCount 1"},
        {"rowsPerPattern 0", [] { return patched(OrderAt + 1, {0}); }, "pattern 0 rowsPerPattern 0 at offset 9 is outside 1..128"},
        {"rowsPerPattern 129", [] { return patched(OrderAt + 1, {129}); }, "rowsPerPattern 129 at offset 9"},
        {"noteColumns 0", [] { return with([](ImageDesc& d) { d.tracks[0].noteColumns = 0; }); },
         "track 0 noteColumns 0 at offset 10 is outside 1..16"},
        {"noteColumns 17", [] { return with([](ImageDesc& d) { d.tracks[0].noteColumns = 17; }); },
         "noteColumns 17 at offset 10"},
        {"instrument byte 128..254 in a used column",
         [] { return with([](ImageDesc& d) { images::setNote(d, 0, 3, 0, 0, NoteEmpty, 200); }); },
         "pattern 0 row 3 track 0 column 0 instrument 200 at offset 30 is neither below 128 nor 255"},
        {"a note naming an instrument beyond instrumentCount",
         [] { return with([](ImageDesc& d) { images::setNote(d, 0, 2, 0, 0, 50, 4); }); },
         "row 2 track 0 column 0 starts a note of instrument 4 at offset 29, not below instrumentCount 4"},
        {"instrumentCount above 128",
         [] { return with([](ImageDesc& d) { d.instruments.resize(129); }); }, "instrumentCount 129 at offset 619"},
        {"instrumentCount negative", [] { return patched(619, {0xFF, 0xFF, 0xFF, 0xFF}); },
         "instrumentCount -1 at offset 619 is outside 0..128"},
        {"kind naming a slot beyond instrumentCount",
         [] { return with([](ImageDesc& d) { d.instruments[2].kind = 6; }); },
         "instrument 2 kind 6 at offset"},
        {"loopMode 3", [] { return with([](ImageDesc& d) { zone0(d).loopMode = 3; }); },
         "instrument 0 zone 0 loopMode 3 at offset 635 is outside 0..2"},
        {"loopMode negative", [] { return with([](ImageDesc& d) { zone0(d).loopMode = -1; }); },
         "loopMode -1 at offset 635"},
        {"length above the cap",
         [] {
             return with([](ImageDesc& d) {
                 zone0(d).length = MaxZoneLength + 2;
                 zone0(d).left.compressed = true;
                 zone0(d).left.gsm.assign(65, 0);
             });
         },
         "length 16777218 at offset 636 is outside 0..16777216"},
        {"length 0 at the playback rate",
         [] { return with([](ImageDesc& d) {
             d.instruments[3].zones[0].length = 0;
             d.instruments[3].zones[0].left.raw.clear();
         }); },
         "instrument 3 zone 0 length 0"},
        {"loopEnd beyond the zone", [] { return with([](ImageDesc& d) { images::setLoop(zone0(d), 1, 10, 401); }); },
         "loopEnd 401 at offset 631 is outside 0..400"},
        {"loopStart beyond loopEnd", [] { return with([](ImageDesc& d) { images::setLoop(zone0(d), 1, 300, 200); }); },
         "loopStart 300 at offset 627 is outside 0..200"},
        {"loopStart negative", [] { return with([](ImageDesc& d) { images::setLoop(zone0(d), 0, -1, 200); }); },
         "loopStart -1 at offset 627"},
        {"loopStart of an upsampled loop not below 2n - 2",
         [] { return with([](ImageDesc& d) { images::setLoop(zone0(d), 2, 398, 400); }); },
         "loopStart 398 at offset 627 is not below 398"},
        {"an empty compressed block",
         [] { return with([](ImageDesc& d) {
             zone0(d).left.compressed = true;
             zone0(d).left.gsm.clear();
         }); }, "blockSize 0 at offset 649 holds at most 0 samples, the zone needs 200"},
        {"blockSize -2", [] { return patched(649, {0xFE, 0xFF, 0xFF, 0xFF}); },
         "blockSize -2 at offset 649 is neither -1 (raw) nor a byte count"},
        {"compressed block too small for its count",
         [] { return with([](ImageDesc& d) {
             zone0(d).length = 2 * 321;
             zone0(d).left.compressed = true;
             zone0(d).left.gsm.assign(65, 0);
         }); }, "blockSize 65 at offset 649 holds at most 320 samples, the zone needs 321"},
        {"voiceCount 0", [] { return with([](ImageDesc& d) { d.tracks[0].voiceCount = 0; }); }, "track 0 voiceCount 0"},
        {"voiceCount 17", [] { return with([](ImageDesc& d) { d.tracks[0].voiceCount = 17; }); }, "voiceCount 17"},
        {"reverbSize negative", [] { return with([](ImageDesc& d) { d.reverbSize = -1; }); }, "reverbSize -1"},
        {"tempo 0", [] { return with([](ImageDesc& d) { d.tempo = 0; }); }, "tempo 0"},
        {"rowsPerBeat negative", [] { return with([](ImageDesc& d) { d.rowsPerBeat = -4; }); }, "rowsPerBeat -4"},
        {"samplesPerRow below 1",
         [] { return with([](ImageDesc& d) { d.tempo = 1323001; d.rowsPerBeat = 2; }); },
         "tempo 1323001 times rowsPerBeat 2"},
        {"tempo × rowsPerBeat beyond 32 bits",
         [] { return with([](ImageDesc& d) { d.tempo = 65536; d.rowsPerBeat = 65536; }); },
         "leaving samplesPerRow below 1"},
        {"reverbTapCount 11", [] { return with([](ImageDesc& d) {
             d.reverbTapDelay.assign(11, 1);
             d.reverbTapGain.assign(11, 0.1f);
         }); }, "reverbTapCount 11"},
        {"reverbTapCount negative",
         [] {
             // The tap count follows reverbDiffusion; give that a value to find it by.
             ImageDesc d = richSong();
             d.reverbDiffusion = 0.123456789f;
             Bytes b = writeImage(d);
             uint8_t marker[4];
             std::memcpy(marker, &d.reverbDiffusion, 4);
             auto at = std::search(b.begin(), b.end(), marker, marker + 4);
             at[4] = 0xFF;
             return b;
         },
         "reverbTapCount -1"},
        {"comb length negative", [] { return with([](ImageDesc& d) { d.reverbTapDelay[1] = -1; }); },
         "comb 1 reverbTapDelay -1"},
        {"comb length whose four-fold leaves 32 bits",
         [] { return with([](ImageDesc& d) { d.reverbTapDelay[0] = MaxCombLength + 1; }); },
         "reverbTapDelay 536870912"},
        {"delayLengthLeft negative", [] { return with([](ImageDesc& d) { d.delayLengthLeft = -1; }); },
         "delayLengthLeft -1"},
        {"delayLengthRight above 44100", [] { return with([](ImageDesc& d) { d.delayLengthRight = 44101; }); },
         "delayLengthRight 44101"},
        {"lfoRate 360", [] { return with([](ImageDesc& d) { d.tracks[0].lfoRate = 360.0f; }); }, "track 0 lfoRate"},
        {"lfoRate negative", [] { return with([](ImageDesc& d) { d.tracks[0].lfoRate = -0.5f; }); }, "lfoRate"},
        {"lfoRate not a number", [=] { return with([=](ImageDesc& d) { d.tracks[0].lfoRate = nan; }); }, "lfoRate"},
        {"chorusRate infinite", [=] { return with([=](ImageDesc& d) { d.tracks[0].chorusRate = inf; }); },
         "track 0 chorusRate"},
        {"chorusPhaseOffset not a number",
         [=] { return with([=](ImageDesc& d) { d.tracks[0].chorusPhaseOffset = nan; }); }, "chorusPhaseOffset"},
        {"chorusDepth infinite", [=] { return with([=](ImageDesc& d) { d.tracks[0].chorusDepth = -inf; }); },
         "chorusDepth"},
        {"chorusDelay negative", [] { return with([](ImageDesc& d) { d.tracks[0].chorusDelay = -1; }); },
         "chorusDelay -1"},
        {"chorusDelay beyond the ring", [] { return with([](ImageDesc& d) { d.tracks[0].chorusDelay = 16384; }); },
         "chorusDelay 16384"},
        {"rowSyncRows 0 on a rowSync instrument", [] { return with([](ImageDesc& d) { d.rowSyncRows[0] = 0; }); },
         "instrument 0 rowSyncRows 0"},
        {"rowSyncRows negative on a rowSync instrument",
         [] { return with([](ImageDesc& d) { d.rowSyncRows[0] = -3; }); }, "rowSyncRows -3"},
    };
}

}  // namespace

TEST(Validation, TheRichSongIsValidAndRoundTrips) {
    ImageDesc d = richSong();
    Bytes b = writeImage(d);
    EXPECT_EQ(validateImage(b.data(), b.size()), "");
    ImageDesc back;
    ASSERT_EQ(parseImage(b.data(), b.size(), back), "");
    EXPECT_TRUE(back == d);
    EXPECT_EQ(writeImage(back), b);
}

TEST(Validation, OneRejectionPerCheckLeavesTheEngineAsItWas) {
    auto engine = makeEngine();
    const Bytes good = writeImage(richSong());
    ASSERT_EQ(loadSong(*engine, good.data(), good.size(), 0), 1);
    const int16_t* samples = engine->song.instruments[0].zones[1].sampleRight.get();
    const uint8_t* store = engine->song.patternStore.get();
    engine->slots[3].sampleState = 1;  // running state a load would reset
    engine->life.masterLevel.store(0.5f);

    for (const RejectCase& c : rejectCases()) {
        SCOPED_TRACE(c.check);
        Bytes image = c.image();
        std::string reason;
        ASSERT_EQ(loadSong(*engine, image.data(), image.size(), 0, &reason), 0);
        EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << "reason: " << reason;
        EXPECT_EQ(validateImage(image.data(), image.size()), reason);
        ImageDesc ignored;
        EXPECT_EQ(parseImage(image.data(), image.size(), ignored), reason);
        // Nothing was touched.
        ASSERT_EQ(engine->song.instruments[0].zones[1].sampleRight.get(), samples);
        ASSERT_EQ(engine->song.patternStore.get(), store);
        ASSERT_EQ(engine->song.settings.instrumentCount, 4);
        ASSERT_EQ(engine->slots[3].sampleState, 1);
        ASSERT_EQ(engine->life.masterLevel.load(), 0.5f);
    }
}

TEST(Validation, EdgesThatMustStillLoad) {
    struct AcceptCase {
        const char* what;
        std::function<void(ImageDesc&)> change;
    };
    const AcceptCase cases[] = {
        {"loopStart 0 of an upsampled loop", [](ImageDesc& d) { images::setLoop(zone0(d), 1, 0, 400); }},
        {"loopStart just below 2n - 2", [](ImageDesc& d) { images::setLoop(zone0(d), 2, 397, 400); }},
        {"a one-shot zone's loop points are only bounded", [](ImageDesc& d) { images::setLoop(zone0(d), 0, 400, 400); }},
        {"upsampled zone of length 1 stores nothing", [](ImageDesc& d) {
             zone0(d).length = 1;
             zone0(d).left.raw.clear();
         }},
        {"length at the cap, compressed", [](ImageDesc& d) {
             zone0(d).length = MaxZoneLength;
             zone0(d).left.compressed = true;
             zone0(d).left.gsm.assign(static_cast<size_t>((MaxZoneLength / 2 + 319) / 320) * 65, 0);
         }},
        {"a compressed block with a partial trailing block", [](ImageDesc& d) {
             zone0(d).length = 2 * 330;
             zone0(d).left.compressed = true;
             zone0(d).left.gsm.assign(66, 0);
         }},
        {"a compressed block that is not decoded (sampleFormat 1)", [](ImageDesc& d) {
             d.instruments[0].sampleFormat = 1;
             zone0(d).left.compressed = true;
             zone0(d).left.gsm.assign(65, 0x5A);
         }},
        {"lfoEnabled 2 with a rate that is never used", [](ImageDesc& d) {
             d.tracks[0].lfoEnabled = 2;
             d.tracks[0].lfoRate = 1e30f;
         }},
        {"lfoRate just below 360", [](ImageDesc& d) { d.tracks[0].lfoRate = std::nextafter(360.0f, 0.0f); }},
        {"instrument byte in a column beyond noteColumns",
         [](ImageDesc& d) { images::cell(d, 0, 1, 0)[2 * 3 + 1] = 200; }},
        {"an instrument beyond instrumentCount without a note",
         [](ImageDesc& d) { images::setNote(d, 0, 1, 0, 0, NoteEmpty, 100); }},
        {"a note-off naming an instrument beyond instrumentCount",
         [](ImageDesc& d) { images::setNote(d, 0, 1, 0, 0, NoteOff, 100); }},
        {"no instruments at all, no notes", [](ImageDesc& d) {
             d = images::minimal();
         }},
        {"delay lengths 0 and 44100", [](ImageDesc& d) {
             d.delayLengthLeft = 0;
             d.delayLengthRight = 44100;
         }},
        {"comb lengths 0 and the largest", [](ImageDesc& d) { d.reverbTapDelay = {0, MaxCombLength}; }},
        {"ten combs", [](ImageDesc& d) {
             d.reverbTapDelay.assign(10, 5);
             d.reverbTapGain.assign(10, 0.1f);
         }},
        {"reverb disabled, so no tap count to check", [](ImageDesc& d) { d.reverbEnabled = 0; }},
        {"chorusDelay 0 and 16383 and a disabled chorus", [](ImageDesc& d) {
             d = images::empty(3, 4);
             d.tracks[0].chorusEnabled = 1;
             d.tracks[1].chorusEnabled = 1;
             d.tracks[1].chorusDelay = 16383;
         }},
        {"rowSyncRows 0 where rowSync is off", [](ImageDesc& d) { d.rowSyncRows[5] = 0; }},
        {"samplesPerRow exactly 1", [](ImageDesc& d) {
             d.tempo = 1323000;
             d.rowsPerBeat = 2;
         }},
        {"16 tracks, 16 columns, 16 voices, 128 rows, 128 patterns", [](ImageDesc& d) {
             d = images::empty(16, 128, 2);
             for (TrackDesc& t : d.tracks) {
                 t.noteColumns = 16;
                 t.voiceCount = 16;
             }
             while (d.patterns.size() < 128) d.patterns.push_back(images::emptyPattern(1, 16));
         }},
        {"128 instruments, kind naming the last slot", [](ImageDesc& d) {
             d.instruments.resize(128);
             d.instruments[0].kind = 129;
         }},
    };
    auto engine = makeEngine();
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.what);
        ImageDesc d = richSong();
        c.change(d);
        Bytes b = writeImage(d);
        std::string reason;
        EXPECT_EQ(loadSong(*engine, b.data(), b.size(), 0, &reason), 1) << reason;
        ImageDesc back;
        ASSERT_EQ(parseImage(b.data(), b.size(), back), "");
        EXPECT_EQ(writeImage(back), b);
    }
}

TEST(Validation, EveryPrefixIsRejectedNamingWhereItEnds) {
    const Bytes good = writeImage(richSong());
    for (size_t n = 0; n < good.size(); ++n) {
        std::string reason = validateImage(good.data(), n);
        ASSERT_EQ(reason.rfind("image ends at offset " + std::to_string(n) + " inside ", 0), 0u)
            << n << ": " << reason;
    }
}

TEST(Validation, StartOrderMustNameAnOrderPosition) {
    ImageDesc d = richSong();
    d.order = {0, 0};
    d.playMatrix.assign(2, {1});
    Bytes b = writeImage(d);
    auto engine = makeEngine();
    for (int32_t start : {-1, 2, 1000}) {
        std::string reason;
        EXPECT_EQ(loadSong(*engine, b.data(), b.size(), start, &reason), 0);
        EXPECT_EQ(reason, "startOrder " + std::to_string(start) + " is outside the order list 0..1");
        EXPECT_EQ(engine->song.patternStore, nullptr);
    }
    EXPECT_EQ(loadSong(*engine, b.data(), b.size(), 1), 1);
    EXPECT_EQ(engine->clock.playOrderIndex, 1);
}

TEST(Validation, WriterRefusesWhatItCannotWrite) {
    ImageDesc d = richSong();
    d.instruments[0].zones[0].left.raw.pop_back();
    EXPECT_THROW(writeImage(d), std::invalid_argument);
    d = richSong();
    d.patterns[0].cells.pop_back();
    EXPECT_THROW(writeImage(d), std::invalid_argument);
    d = richSong();
    d.tracks.pop_back();
    EXPECT_THROW(writeImage(d), std::invalid_argument);
    d = richSong();
    d.reverbTapGain.pop_back();
    EXPECT_THROW(writeImage(d), std::invalid_argument);
}
