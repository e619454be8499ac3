// image → source → image gives back the same bytes, on every kind of image the tests make.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "compile_support.h"
#include "source/gsm_encode.h"
#include "images.h"
#include "source/song_source.h"

using namespace qolv;

namespace {

class RoundTrip : public ScratchDir {
protected:
    // Writes the description as an image, parses it, writes its source, reads that again and
    // compares the recompiled image with the first one.
    void check(const ImageDesc& desc, const std::string& label) {
        // Names the image in every failure reported below, since one test may run several images
        // through this helper.
        SCOPED_TRACE(label);
        std::vector<uint8_t> image = writeImage(desc);
        ImageDesc parsed;
        // The parsed description, not the original one, is what gets written as source, so the
        // trip starts from what a loader sees in the bytes. An ASSERT here leaves only this
        // helper; the test goes on with its next image.
        ASSERT_EQ(parseImage(image.data(), image.size(), parsed), "") << "the test image itself is not valid";
        // The label is also the output folder's name, so calls within one test use different
        // labels.
        std::filesystem::path out = dir / label;
        std::string error;
        ASSERT_TRUE(writeSongSource(parsed, out.string(), error)) << error;
        ImageDesc again;
        ASSERT_TRUE(readSongSource((out / "song.qsong").string(), again, error)) << error;
        std::vector<uint8_t> image2 = writeImage(again);
        // The sizes have to match before the loop below, which indexes both images up to the size
        // of the first.
        ASSERT_EQ(image2.size(), image.size());
        // Counts the equal bytes from the front, so a failure gives an offset that can be looked
        // up in the image layout instead of two long dumps.
        size_t firstDiff = 0;
        while (firstDiff < image.size() && image[firstDiff] == image2[firstDiff]) ++firstDiff;
        EXPECT_EQ(firstDiff, image.size()) << "first difference at byte " << firstDiff;
    }
};

// One generator is shared by all tests of the process. The fixed seed makes a full run repeatable,
// but the values a test draws depend on which tests drew before it, so a test run alone may see
// different bytes.
std::mt19937& rng() {
    static std::mt19937 r(2024);
    return r;
}
uint8_t byte() { return uint8_t(rng()()); }

std::array<uint8_t, PatchBytes> randomPatch() {
    std::array<uint8_t, PatchBytes> p;
    for (auto& b : p) b = byte();
    return p;
}

// Builds a float from its bit pattern, for values a decimal literal cannot express, such as a NaN
// with a chosen payload.
float bitsFloat(uint32_t bits) { return std::bit_cast<float>(bits); }

TEST_F(RoundTrip, SharedTestImages) {
    check(images::minimal(), "minimal");
    check(images::empty(16, 128, 3), "empty16x128");
    check(images::patchSong(WaveSaw), "patchSong");
    check(images::sampleSong(), "sampleSong");
    ImageDesc looped = images::sampleSong();
    // Mode 2 is the pingpong loop, which the shared sample song is given here on a copy.
    images::setLoop(looped.instruments[0].zones[0], 2, 3, 300);
    check(looped, "pingpong");
}

TEST_F(RoundTrip, InstrumentKindsFormatsAndZones) {
    ImageDesc d = images::minimal(8);
    // kind 0, upsampled, an odd length, a one-shot, a mono zone with an
    // unusual channels byte, an empty raw block.
    InstrumentDesc sample;
    sample.zones[0] = images::rawZone(images::sine(101, 17.5), 0, 0);
    // 101 stored samples stand for 202 at the playing rate. A length of 203 cannot be derived from
    // the sample count, so the source has to state it.
    sample.zones[0].length = 203;
    sample.zones[0].loopMode = LoopModeOff;
    sample.zones[0].fineTune = -28;
    // A quiet NaN with payload 0x123. The source has to carry the bits, because a plain "nan"
    // would lose the payload.
    sample.zones[0].level = bitsFloat(0x7FC00123u);
    // This decimal has no exact float, so the source needs enough digits to read back as the same
    // bits.
    sample.zones[0].filterDecay = 0.00012345f;
    sample.zones[3] = images::rawZone(images::sine(30, 9), 0, 60);
    sample.zones[3].channels = 3;
    sample.zones[15].present = true;
    sample.zones[15].rootKey = 127;
    sample.zones[15].length = 1;  // no stored samples
    d.instruments.push_back(sample);
    // kind 1 with every patch byte random (NaN payloads, odd waves and filter modes included)
    // and a stereo zone whose channels are stored differently: raw left, GSM right.
    InstrumentDesc synth;
    synth.kind = 1;
    // The random bytes include the glide speed and the glide step, which will hardly match each
    // other, so the source has to give both instead of relying on one to fill in the other.
    synth.patch = randomPatch();
    synth.zones[2] = images::stereoZone(images::sine(640, 40), images::sine(640, 41), 0, -5);
    // The helper stores both channels raw. The right one is emptied first so that it holds GSM
    // bytes only.
    synth.zones[2].right.raw.clear();
    synth.zones[2].right.compressed = true;
    synth.zones[2].right.gsm = encodeGsm(images::sine(640, 41));
    images::setLoop(synth.zones[2], 1, 10, 1200);
    d.instruments.push_back(synth);
    // kind ≥ 2 (plays the zones of slot 1), sampleFormat 3 with GSM bytes of an odd size that
    // are not decoded.
    InstrumentDesc borrowed;
    // A kind of 2 or more borrows the zones of slot kind - 2, so kind 3 names slot 1.
    borrowed.kind = 3;
    borrowed.patch = images::simplePatch(WaveSample);
    borrowed.sampleFormat = 3;
    borrowed.zones[0] = images::rawZone(images::sine(77, 11), 3, 48);
    borrowed.zones[1].present = true;
    borrowed.zones[1].rootKey = 72;
    borrowed.zones[1].length = 319;
    borrowed.zones[1].left.compressed = true;
    // A GSM block is 65 bytes. These 7 bytes are less than one block, and the 70 of the right
    // channel are one block and 5 bytes more, so they only survive if the bytes are copied without
    // decoding.
    borrowed.zones[1].left.gsm = {1, 2, 3, 4, 5, 6, 7};
    borrowed.zones[1].channels = 2;
    borrowed.zones[1].right.compressed = true;
    for (int k = 0; k < 70; ++k) borrowed.zones[1].right.gsm.push_back(byte());
    d.instruments.push_back(borrowed);
    InstrumentDesc unusual;
    unusual.kind = 2;
    unusual.patch = randomPatch();
    unusual.sampleFormat = 7;
    d.instruments.push_back(unusual);
    images::setNote(d, 0, 0, 0, 0, 48, 0);
    images::setNote(d, 0, 1, 0, 0, 50, 3);
    d.defaultLevel[1] = 0.25f;
    // The bits are minus infinity. The levels are a table over the slots, and an entry with no
    // instrument behind it has to come back as well.
    d.defaultLevel[100] = bitsFloat(0xFF800000u);  // a slot beyond the instruments
    d.rowSync[2] = 1;
    d.rowSyncRows[2] = 16;
    // A negative row count at the last slot checks both the sign and the end of the table.
    d.rowSyncRows[127] = -3;
    check(d, "instruments");
}

TEST_F(RoundTrip, SongAndTrackSettings) {
    // Reverb on with ten combs, chorus, lfoEnabled 2, odd play bytes, many order entries.
    ImageDesc d = images::empty(5, 16, 3);
    // Any byte has to keep its value: 7 must not come back as a plain "on", which would be 1.
    d.reverbEnabled = 7;
    d.reverbSize = 33;
    d.reverbDiffusion = 0.7f;
    // Minus zero equals zero in a float comparison; only comparing the image bytes shows whether
    // the sign was kept.
    d.reverbDamping = -0.0f;
    // Ten is the most reverbTap lines a source may have.
    for (int k = 0; k < 10; ++k) {
        d.reverbTapDelay.push_back(1000 + 37 * k);
        d.reverbTapGain.push_back(0.1f * float(k));
    }
    d.tempo = 128;
    d.rowsPerBeat = 3;
    d.masterVolume = 0.6f;
    d.delayLengthLeft = 44100;
    d.delayLengthRight = 0;
    // The smallest positive subnormal float, which must not be flushed to zero on the way through
    // text.
    d.delayFeedbackLeft = bitsFloat(0x00000001u);
    d.delayFeedbackRight = 0.45f;
    d.instrumentExtras = 0;
    // Every track gets different values within the allowed ranges: noteColumns runs 1, 4, 7, 10,
    // 13 and voiceCount 16 down to 12, both inside 1..16. filterType runs from -2 to 2, so
    // negative numbers are covered.
    for (int t = 0; t < 5; ++t) {
        TrackDesc& tr = d.tracks[size_t(t)];
        tr.noteColumns = uint8_t(1 + 3 * t);
        tr.voiceCount = int8_t(16 - t);
        tr.cutoff = 90.5f - float(t);
        tr.cutoffSlide = 0.001f;
        tr.pan = 0.25f * float(t);
        tr.filterType = t - 2;
        tr.resonance = -7 * t;
        tr.reverbSend = 0.3f;
        tr.delaySend = 127;
    }
    d.tracks[1].lfoEnabled = 2;
    d.tracks[1].lfoRate = 1000.0f;  // stored but not run
    d.tracks[1].lfoDepth = bitsFloat(0x7FC00000u);
    d.tracks[2].lfoEnabled = 1;
    d.tracks[2].lfoRate = 0.01f;
    d.tracks[2].lfoDepth = 20.0f;
    d.tracks[3].chorusEnabled = 255;
    d.tracks[3].chorusInputGain = 0.5f;
    d.tracks[3].chorusPhaseOffset = 1.5707964f;
    d.tracks[3].chorusRate = 0.0001f;
    d.tracks[3].chorusDepth = 0.3f;
    d.tracks[3].chorusFeedback = -0.2f;
    // The top of the range 0..16383 that the compiler accepts without a warning.
    d.tracks[3].chorusDelay = 16383;
    d.order.clear();
    for (int k = 0; k < 70; ++k) d.order.push_back(uint8_t(k % 3));
    // The play matrix has one row per order entry, so it is resized to the same 70 entries as the
    // order list.
    d.playMatrix.assign(70, {});
    // Rows 3, 10, 17 and so on up to 66 get random play bytes and the rest are plain 1, so
    // ordinary and odd rows alternate in the source.
    for (int k = 0; k < 70; ++k)
        for (int t = 0; t < 5; ++t) d.playMatrix[size_t(k)][size_t(t)] = k % 7 == 3 ? byte() : 1;
    check(d, "settings");

    ImageDesc off = images::minimal();
    off.reverbEnabled = 0;
    off.instrumentExtras = 0;
    off.reverbDamping = 0.5f;
    check(off, "reverbOff");
}

TEST_F(RoundTrip, EveryCellByteInUsedColumns) {
    ImageDesc d = images::empty(16, 128, 2);
    d.instruments.push_back(images::patchInstrument(WaveSine));
    // Track t shows t + 1 columns, so every width from 1 to 16 occurs once.
    for (int t = 0; t < 16; ++t) d.tracks[size_t(t)].noteColumns = uint8_t(1 + t);
    for (auto& p : d.patterns)
        for (size_t k = 0; k < p.cells.size(); ++k) {
            // The cells are stored row after row with 16 tracks each, so the index modulo 16 is
            // the track.
            int columns = d.tracks[k % 16].noteColumns;
            for (int c = 0; c < columns; ++c) {
                // A column is two bytes, note then instrument. The note is drawn first because the
                // instrument depends on it: below 120 it becomes 0 or 255, otherwise 0 to 127.
                // Columns past the track's width are left alone, since the source does not carry
                // them.
                p.cells[k][size_t(2 * c)] = byte();
                // Notes that start something must name an existing instrument.
                p.cells[k][size_t(2 * c + 1)] = p.cells[k][size_t(2 * c)] < 120 ? (byte() & 1 ? 0 : 255) : byte() & 0x7F;
            }
            // The 16 columns fill bytes 0 to 31; the six bytes after them belong to the whole
            // cell, so they are random on every track.
            for (size_t b = 32; b < 38; ++b) p.cells[k][b] = byte();
        }
    check(d, "cells");
}

TEST_F(RoundTrip, UnusedColumnsComeBackEmpty) {
    ImageDesc d = images::minimal(2);
    // Column 5 starts at byte 2 × 5 = 10.
    d.patterns[0].cells[0][10] = 60;  // column 5 of a one-column track
    d.patterns[0].cells[0][11] = 9;
    std::vector<uint8_t> image = writeImage(d);
    ImageDesc parsed;
    ASSERT_EQ(parseImage(image.data(), image.size(), parsed), "");
    std::string error;
    ASSERT_TRUE(writeSongSource(parsed, path("out"), error)) << error;
    ImageDesc again;
    ASSERT_TRUE(readSongSource(path("out/song.qsong"), again, error)) << error;
    // The stray note is in the first image but not in the source, so the two images have to differ
    // here.
    EXPECT_NE(writeImage(again), image);
    // Clearing the same columns in the original makes the images equal, which shows that the stray
    // note was the only thing lost.
    clearUnusedColumns(d);
    EXPECT_EQ(writeImage(again), writeImage(d));
}

TEST_F(RoundTrip, SampleFilesAreWrittenBesideTheSource) {
    ImageDesc d = images::sampleSong();
    // Turns one channel into GSM bytes, so that the same zone needs a WAV file for the left and a
    // .gsm file for the right.
    d.instruments[0].zones[1].right.raw.clear();
    d.instruments[0].zones[1].right.compressed = true;
    d.instruments[0].zones[1].right.gsm = {9, 8, 7};
    std::string error;
    ASSERT_TRUE(writeSongSource(d, path("song"), error)) << error;
    // The names are built from the instrument number, the zone number and the channel.
    EXPECT_TRUE(std::filesystem::exists(dir / "song" / "i000_z00_left.wav"));
    EXPECT_TRUE(std::filesystem::exists(dir / "song" / "i000_z01_left.wav"));
    ASSERT_TRUE(std::filesystem::exists(dir / "song" / "i000_z01_right.gsm"));
    // Three bytes are no whole GSM block, so the size shows that they were written out unchanged.
    EXPECT_EQ(std::filesystem::file_size(dir / "song" / "i000_z01_right.gsm"), 3u);
    // The source can be compiled from anywhere: its files are found beside it.
    std::filesystem::rename(dir / "song", dir / "moved");
    ImageDesc again;
    ASSERT_TRUE(readSongSource(path("moved/song.qsong"), again, error)) << error;
    EXPECT_EQ(writeImage(again), writeImage(d));
}

TEST_F(RoundTrip, DocumentedExampleCompiles) {
    std::ifstream in(std::string(QOLV_SOURCE_DIR) + "/docs/song-format.md");
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Takes the first fenced block after the "Example" heading. The checks below name values of
    // that example, so changing it in the document means changing them too.
    size_t heading = doc.find("## Example");
    ASSERT_NE(heading, std::string::npos);
    // The 4 skips the fence and its newline. The opening fence has to be bare: one with a language
    // name would not match.
    size_t start = doc.find("```\n", heading) + 4;
    size_t end = doc.find("```", start);
    std::string file = write("example.qsong", doc.substr(start, end - start));
    ImageDesc desc;
    std::string error;
    ASSERT_TRUE(readSongSource(file, desc, error)) << error;
    std::vector<uint8_t> image = writeImage(desc);
    ImageDesc parsed;
    EXPECT_EQ(parseImage(image.data(), image.size(), parsed), "");
    EXPECT_EQ(desc.trackCount, 2);
    ASSERT_EQ(desc.instruments.size(), 2u);
    EXPECT_TRUE(desc.instruments[0].zones[0].left.compressed);
    EXPECT_EQ(desc.instruments[1].kind, 1);
    EXPECT_EQ(desc.playMatrix[1][1], 0);
    // Row 3 of track 1: D#2 of instrument 1 with SetCutoff 0x40.
    const auto& cell = desc.patterns[0].cells[3 * 2 + 1];
    // The cell index above is row × tracks + track, 3 × 2 + 1 = 7. The note is octave × 12 +
    // semitone, so D#2 is 2 × 12 + 3 = 27.
    EXPECT_EQ(cell[0], 27);
    EXPECT_EQ(cell[1], 1);
    EXPECT_EQ(cell[34], 8);
    EXPECT_EQ(cell[35], 0x40);
    check(desc, "example");
}

}  // namespace
