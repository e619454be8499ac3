// Image checks: one rejection per check, each leaving a loaded engine as it was; the edges that
// must still load; the odd images that load with a warning; round trips; truncation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "engine/engine.h"
#include "engine/load.h"
#include "images.h"
#include "odd_images.h"
#include "song/image_limits.h"
#include "song/image_model.h"

using namespace qolv;

namespace {

using images::richSong;

using Bytes = std::vector<uint8_t>;

// Offsets of the header fields.
constexpr size_t TrackCountAt = 5, OrderAt = 8;

// The image is a function, not ready bytes, so each one is built inside the loop that names its
// case in the trace. reasonHas is looked up as a substring, so it may leave out offsets that
// depend on the layout.
struct RejectCase {
    const char* check;
    std::function<Bytes()> image;
    const char* reasonHas;  // a part of the reason: the field, its value and often its offset
};

// Goes through the writer, so counts and offsets in the image follow from the changed description.
// The change has to keep parallel parts in step, such as trackCount with tracks and cells, because
// writeImage throws std::invalid_argument on a mismatch and the case would never reach the loader.
Bytes with(std::function<void(ImageDesc&)> change) {
    ImageDesc d = richSong();
    change(d);
    return writeImage(d);
}

// Overwrites bytes of the finished image in place, for values that are simplest to force past the
// writer, such as a wrong magic or a negative count. The size stays the same, and offset plus the
// number of bytes must lie inside the image, since memcpy does not check.
Bytes patched(size_t offset, std::vector<uint8_t> bytes) {
    Bytes b = writeImage(richSong());
    std::memcpy(b.data() + offset, bytes.data(), bytes.size());
    return b;
}

// The reference points into d, so it must not be kept across a change that resizes the instruments
// or their zones.
ZoneDesc& zone0(ImageDesc& d) { return d.instruments[0].zones[0]; }

// Literal offsets such as 619 and 649 hold for the layout richSong() writes. Adding or resizing
// anything ahead of them in that song moves the fields, and both the patches and the expected
// reasons must then be updated.
std::vector<RejectCase> rejectCases() {
    return {
        {"magic", [] { return patched(0, {'Q', 'O', 'L', 'W'}); }, "magic at offset 0 is not \"QOLV\""},
        {"too short for the magic", [] { return Bytes{'Q', 'O'}; }, "image ends at offset 2 inside magic"},
        {"patternCount above 128",
         [] { return with([](ImageDesc& d) { d.patterns.assign(129, images::emptyPattern(1, 1)); }); },
         "patternCount 129 at offset 4 is outside 0..128"},
        {"trackCount 17", [] { return with([](ImageDesc& d) {
             d.trackCount = 17;
             d.tracks.assign(17, TrackDesc{});
             // The cells grow along with the tracks, 16 rows of 17, because the writer refuses a
             // pattern whose cell count does not fit. The reader is then left with the track count
             // as the thing to reject.
             d.patterns[0].cells.assign(16 * 17, images::emptyCell());
         }); }, "trackCount 17 at offset 5 is outside 0..16"},
        {"trackCount negative", [] { return patched(TrackCountAt, {0xFF}); }, "trackCount -1 at offset 5"},
        {"orderLength 0", [] { return with([](ImageDesc& d) { d.order.clear(); d.playMatrix.clear(); }); },
         "orderLength 0 at offset 6 is outside 1..256"},
        {"order entry not below patternCount", [] { return patched(OrderAt, {1}); },
         "order entry 0 value 1 at offset 8 is not below patternCount 1"},
        {"rowsPerPattern 0", [] { return patched(OrderAt + 1, {0}); }, "pattern 0 rowsPerPattern 0 at offset 9 is outside 1..128"},
        {"rowsPerPattern 129", [] { return patched(OrderAt + 1, {129}); }, "rowsPerPattern 129 at offset 9"},
        {"noteColumns 17", [] { return with([](ImageDesc& d) { d.tracks[0].noteColumns = 17; }); },
         "noteColumns 17 at offset 10"},
        {"instrumentCount above 128",
         [] { return with([](ImageDesc& d) { d.instruments.resize(129); }); }, "instrumentCount 129 at offset 619"},
        {"instrumentCount negative", [] { return patched(619, {0xFF, 0xFF, 0xFF, 0xFF}); },
         "instrumentCount -1 at offset 619 is outside 0..128"},
        {"kind naming a slot beyond instrumentCount",
         [] { return with([](ImageDesc& d) { d.instruments[2].kind = 6; }); },
         "instrument 2 kind 6 at offset"},
        {"blockSize -2", [] { return patched(649, {0xFE, 0xFF, 0xFF, 0xFF}); },
         "blockSize -2 at offset 649 is neither -1 (raw) nor a byte count"},
        {"voiceCount 17", [] { return with([](ImageDesc& d) { d.tracks[0].voiceCount = 17; }); }, "voiceCount 17"},
        {"tempo 0", [] { return with([](ImageDesc& d) { d.tempo = 0; }); }, "tempo 0 times rowsPerBeat 4 at offset"},
        {"rowsPerBeat negative", [] { return with([](ImageDesc& d) { d.rowsPerBeat = -4; }); },
         "tempo 125 times rowsPerBeat -4 at offset"},
        {"tempo × rowsPerBeat negative in 64 bits",
         [] { return with([](ImageDesc& d) { d.tempo = std::numeric_limits<int32_t>::min(); d.rowsPerBeat = 3; }); },
         "is not positive"},
        {"compressed blocks asking for more silence than an image may",
         [] {
             return with([](ImageDesc& d) {
                 // Two zones of 2^24 + 1 stored samples each, from empty blocks.
                 for (int z : {0, 1}) {
                     ZoneDesc& zone = d.instruments[0].zones[z];
                     // An upsampled zone stores half its length: 33554434 / 2 = 16777217 samples.
                     // One such zone stays under the limit of 33554432, but two announce 33554434,
                     // so the case passes only if the sum is taken over the whole image.
                     zone.length = 2 * ((MaxSilentSamples / 2) + 1);
                     zone.loopMode = LoopModeOff;
                     zone.channels = 1;
                     zone.left.compressed = true;
                     zone.left.raw.clear();
                 }
             });
         },
         "the compressed blocks of the image announce more than 33554432 samples beyond what they decode"},
        {"reverbTapCount 11", [] { return with([](ImageDesc& d) {
             // Delays and gains must have the same number of entries, or writeImage throws before
             // the count of 11 can be tested.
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
             // Finds the four bytes of the marker float as they stand in memory. The value is
             // unusual so that the first match is the diffusion field and not some other data;
             // at[4] is then the byte right after it, where 0xFF reads as -1.
             auto at = std::search(b.begin(), b.end(), marker, marker + 4);
             at[4] = 0xFF;
             return b;
         },
         "reverbTapCount -1"},
    };
}

}  // namespace

// Checks both directions: equal descriptions show that no compared field is lost between writer
// and parser, and equal bytes show that writing the parsed description gives the same image again.
TEST(Validation, TheRichSongIsValidAndRoundTrips) {
    ImageDesc d = richSong();
    Bytes b = writeImage(d);
    EXPECT_EQ(validateImage(b.data(), b.size()), "");
    ImageDesc back;
    ASSERT_EQ(parseImage(b.data(), b.size(), back), "");
    EXPECT_TRUE(back == d);
    EXPECT_EQ(writeImage(back), b);
}

// The song is loaded once and every bad image is then offered to that same engine, so damage done
// by one rejection would show in its own case. loadSong, validateImage and parseImage must also
// give the identical reason, which keeps the three entry points from drifting apart.
TEST(Validation, OneRejectionPerCheckLeavesTheEngineAsItWas) {
    auto engine = makeEngine();
    const Bytes good = writeImage(richSong());
    ASSERT_EQ(loadSong(*engine, good.data(), good.size(), 0), 1);
    // These pointers are kept for their addresses: finding the same ones after a rejection shows
    // that the buffers were not replaced, which comparing contents would miss.
    const int16_t* samples = engine->song.instruments[0].zones[1].sampleRight.get();
    const uint8_t* store = engine->song.patternStore.get();
    engine->slots[3].sampleState = SampleStatePlaying;  // running state a load would reset
    // 0.5 is exact in binary floating point, so the plain equality check after each rejection is
    // reliable.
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
        ASSERT_EQ(engine->slots[3].sampleState, SampleStatePlaying);
        ASSERT_EQ(engine->life.masterLevel.load(), 0.5f);
    }
}

TEST(Validation, EdgesThatMustStillLoad) {
    struct AcceptCase {
        const char* what;
        std::function<void(ImageDesc&)> change;
    };
    // Each change is applied to a fresh richSong() and sits on the accepted side of a limit. For
    // the loop start, 2n = 400 gives 2n - 2 = 398, so 397 is the last value below it.
    const AcceptCase cases[] = {
        {"loopStart 0 of an upsampled loop", [](ImageDesc& d) { images::setLoop(zone0(d), 1, 0, 400); }},
        {"loopStart just below 2n - 2", [](ImageDesc& d) { images::setLoop(zone0(d), 2, 397, 400); }},
        {"a one-shot zone's loop points are only bounded", [](ImageDesc& d) { images::setLoop(zone0(d), 0, 400, 400); }},
        {"upsampled zone of length 1 stores nothing", [](ImageDesc& d) {
             // Length 1 halves to 0 stored samples, so the raw block has to be emptied too or the
             // writer refuses the zone.
             zone0(d).length = 1;
             zone0(d).left.raw.clear();
         }},
        {"compressed blocks announcing exactly the silence an image may", [](ImageDesc& d) {
             d.instruments[3].zones[0].length = static_cast<uint32_t>(MaxSilentSamples);
             d.instruments[3].zones[0].left.compressed = true;
             d.instruments[3].zones[0].left.raw.clear();
         }},
        {"a compressed block with a partial trailing block", [](ImageDesc& d) {
             // 660 halves to 330 stored samples. 66 bytes hold one whole 65-byte block, which
             // decodes to 320 samples, and one trailing byte that decodes nothing; the last 10
             // samples are left as zeros.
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
        {"comb lengths 0 and the largest inside the comb", [](ImageDesc& d) { d.reverbTapDelay = {0, 24999}; }},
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
             // 1323000 × 2 = 2646000 rows a minute, which equals 44100 samples a second × 60, so a
             // row lasts exactly one sample.
             d.tempo = 1323000;
             d.rowsPerBeat = 2;
         }},
        {"16 tracks, 16 columns, 16 voices, 128 rows, 128 patterns", [](ImageDesc& d) {
             // The first pattern data carries the 128 rows; the patterns added below have one row
             // each, which reaches the pattern limit without a huge image. They still need 16
             // tracks to match the song.
             d = images::empty(16, 128, 2);
             for (TrackDesc& t : d.tracks) {
                 t.noteColumns = 16;
                 t.voiceCount = 16;
             }
             while (d.patterns.size() < 128) d.patterns.push_back(images::emptyPattern(1, 16));
         }},
        {"128 instruments, kind naming the last slot", [](ImageDesc& d) {
             d.instruments.resize(128);
             // A kind names slot kind - 2, so 129 means slot 127, the last of 128. By the same
             // rule kind 6 in the rejected case means slot 4, one past the four instruments there.
             d.instruments[0].kind = 129;
         }},
    };
    // One engine takes all the cases in turn, so each load also has to replace the song left by
    // the one before.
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

// Cuts the image at every length from 0 to one byte short. rfind with position 0 matches at the
// start only, so the reason must open with the cut itself, and the offset is the length of the
// prefix, not the start of the field it breaks.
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
    // The play matrix has one entry per order position, so it grows to two together with the order
    // list.
    d.playMatrix.assign(2, {1});
    Bytes b = writeImage(d);
    auto engine = makeEngine();
    for (int32_t start : {-1, 2, 1000}) {
        std::string reason;
        EXPECT_EQ(loadSong(*engine, b.data(), b.size(), start, &reason), 0);
        EXPECT_EQ(reason, "startOrder " + std::to_string(start) + " is outside the order list 0..1");
        // The engine has never loaded a song, so a null pattern store shows that the refused start
        // position stopped the load before anything was installed.
        EXPECT_EQ(engine->song.patternStore, nullptr);
    }
    EXPECT_EQ(loadSong(*engine, b.data(), b.size(), 1), 1);
    EXPECT_EQ(engine->clock.playOrderIndex, 1);
}

// Each step spoils one relation: samples against zone length, cells against pattern size, tracks
// against trackCount, gains against delays. The song is rebuilt in between so that an earlier
// fault cannot cause a later throw.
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

TEST(Validation, OddImagesLoadAndSayWhatIsOdd) {
    {
        // The unmodified song must give no warnings; otherwise a warning found on an odd image
        // could come from the base song and not from its oddity.
        const Bytes plain = writeImage(richSong());
        std::vector<ImageWarning> none;
        ImageDesc ignored;
        ASSERT_EQ(parseImage(plain.data(), plain.size(), ignored, &none), "");
        EXPECT_TRUE(none.empty()) << none.front().message;
    }
    std::vector<images::OddImage> odd = images::oddImages();
    // Guards against a list that came back empty or short, with which the loop below would pass
    // while checking little or nothing.
    ASSERT_GE(odd.size(), 30u);
    auto engine = makeEngine();
    for (const images::OddImage& o : odd) {
        SCOPED_TRACE(o.name);
        std::string reason;
        EXPECT_EQ(loadSong(*engine, o.image.data(), o.image.size(), 0, &reason), 1) << reason;
        ImageDesc d;
        std::vector<ImageWarning> warnings;
        ASSERT_EQ(parseImage(o.image.data(), o.image.size(), d, &warnings), "");
        ASSERT_FALSE(warnings.empty());
        bool found = false;
        for (const ImageWarning& w : warnings) {
            // One matching warning is enough, since an oddity may set off others, but the format
            // checks below apply to each of them.
            found = found || w.message.find(o.warning) != std::string::npos;
            // Each line names its field and where it stands.
            EXPECT_EQ(w.message.rfind(w.field, 0), 0u) << w.message;
            // The trailing space ends the number, so offset 12 is not taken as found in a message
            // that says 120.
            EXPECT_NE(w.message.find(" at offset " + std::to_string(w.offset) + " "), std::string::npos) << w.message;
            EXPECT_LT(w.offset, o.image.size()) << w.message;
        }
        EXPECT_TRUE(found) << "expected \"" << o.warning << "\" among " << warnings.size() << ", the first: "
                           << warnings.front().message;
        // The description writes back to the image, without what follows its end.
        const Bytes written = writeImage(d);
        // Must come before std::equal, which reads as many bytes from the image as were written
        // and has no end bound for it.
        ASSERT_LE(written.size(), o.image.size());
        EXPECT_TRUE(std::equal(written.begin(), written.end(), o.image.begin()));
        EXPECT_EQ(validateImage(o.image.data(), o.image.size()), "");
    }
}
