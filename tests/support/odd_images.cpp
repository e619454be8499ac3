/*
 * Builds test songs by taking one feature-rich song and changing a few of its values for each
 * image. A table entry pairs a name and a change with a piece of the expected warning; the song is
 * built afresh, changed, written as bytes and returned with both strings. The changes rely on the
 * base song's instrument slots, notes and switched-on effects. Many expected texts contain byte
 * offsets, so adding or resizing anything early in the base song means updating them.
 */
#include "odd_images.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "images.h"
#include "paths.h"
#include "song/song.h"

using namespace qolv;

namespace images {

ImageDesc richSong() {
    // The slot numbers follow from the order of the pushes: sampleSong supplies slot 0, and the
    // three added here become 1, 2 and 3. The index 2 below, the note on row 4 and several entries
    // of changes() depend on that order.
    ImageDesc d = sampleSong();
    d.instruments.push_back(patchInstrument(WaveSine));
    d.instruments.push_back(patchInstrument(WaveSaw));
    d.instruments[2].kind = InstrumentKindBorrow + 0;  // plays the zones of slot 0
    InstrumentDesc full;
    full.sampleFormat = 3;
    full.zones[0] = rawZone(sine(64, 16.0), 3);
    d.instruments.push_back(full);
    // The arguments run pattern, row, track, column, note, instrument. This note makes slot 3
    // sound, which the zero-length zone entry needs for its change to be played.
    setNote(d, 0, 4, 0, 0, 60, 3);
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

std::vector<uint8_t> chirpGsm() {
    std::ifstream in(sourcePath("tests/fixtures/song/chirp.gsm"), std::ios::binary);
    // The iterators copy the raw bytes up to the end of the stream. A file that cannot be opened
    // gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// One table entry. The change edits the song model before it is written, while trailingBytes acts
// on the finished bytes, since surplus data after the image is not part of the model.
struct Change {
    const char* name;
    std::function<void(ImageDesc&)> change;
    const char* warning;
    size_t trailingBytes = 0;
};

// Starts from a new richSong each time, so a change cannot leak into the next image. The padding
// goes on after writeImage; with the default count of 0 the insert adds nothing.
OddImage make(const Change& c) {
    ImageDesc d = richSong();
    c.change(d);
    std::vector<uint8_t> bytes = writeImage(d);
    bytes.insert(bytes.end(), c.trailingBytes, 0xA5);
    return {c.name, std::move(bytes), c.warning};
}

// These helpers return references into the song passed in, so assigning through them edits that
// song in place.
ZoneDesc& zone0(ImageDesc& d) { return d.instruments[0].zones[0]; }
ZoneDesc& loopZone(ImageDesc& d) { return d.instruments[0].zones[1]; }  // played by note 72 on row 8
TrackDesc& track0(ImageDesc& d) { return d.tracks[0]; }

// Slot 0's zone 0 as 8 GSM blocks (2560 samples) for a zone of 4410 stored samples.
void shortGsmZone(ImageDesc& d) {
    std::vector<uint8_t> gsm = chirpGsm();
    // Cuts the 11 blocks of the recording to 8: 8 * 65 is 520 bytes, and at 320 samples a block
    // they decode to 2560. The zone length set below asks for 4410 stored samples, so the data
    // ends early.
    gsm.resize(8 * 65);
    zone0(d).length = 2 * 4410;
    zone0(d).left.compressed = true;
    zone0(d).left.raw.clear();
    zone0(d).left.gsm = gsm;
}

// Slot 2 (a patch playing slot 0's zones) reads them through both oscillators and the sub, and
// plays the notes of slot 0 on rows 0 and 8 of track 0.
void playZonesThroughOscillators(ImageDesc& d) {
    // A reference, so the writes land in slot 2 itself. Its kind borrows the zones of slot 0,
    // which is what gives the sample oscillators something to read.
    std::array<uint8_t, PatchBytes>& p = d.instruments[2].patch;
    p[PatchWave1] = WaveSample;
    p[PatchWave2] = WaveSample;
    p[PatchSubEnabled] = 1;
    setPatchFloat(p, PatchSubLevel, 0.5f);
    setNote(d, 0, 0, 0, 0, 48, 2);
    setNote(d, 0, 8, 0, 0, 72, 2);
}

constexpr float Inf = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The order here is the order of the images. Each warning must be an exact part of the parser's
// message, so it can stop before or after the offset but cannot skip words in between.
std::vector<Change> changes() {
    return {
        {"gsm-block-shorter-than-zone", shortGsmZone,
         "zone 0 blockSize 520 at offset 649 decodes 2560 samples, the zone needs 4410"},
        {"gsm-block-empty",
         [](ImageDesc& d) {
             // The raw samples are dropped and no GSM bytes take their place, hence the block size
             // of 0 in the expected warning.
             zone0(d).left.compressed = true;
             zone0(d).left.raw.clear();
         },
         "blockSize 0 at offset 649 decodes 0 samples"},
        {"gsm-block-not-decoded",
         [](ImageDesc& d) {
             d.instruments[0].sampleFormat = 1;
             zone0(d).left.compressed = true;
             zone0(d).left.raw.clear();
             zone0(d).left.gsm = chirpGsm();
         },
         "only sampleFormat 0 decodes"},
        {"rowsync-rows-negative-played", [](ImageDesc& d) { d.rowSyncRows[0] = -3; }, "instrument 0 rowSyncRows -3"},
        {"rowsync-rows-zero-played", [](ImageDesc& d) { d.rowSyncRows[0] = 0; }, "instrument 0 rowSyncRows 0"},
        {"rowsync-rows-negative-unplayed",
         [](ImageDesc& d) {
             // Slot 100 is far beyond the four instruments of the song, so no note uses it. The
             // value is reported all the same, unlike the entries above, where slot 0 is played.
             d.rowSync[100] = 1;
             d.rowSyncRows[100] = -3;
         },
         "instrument 100 rowSyncRows -3"},
        {"rowsync-rows-zero-sample-oscillator",
         [](ImageDesc& d) {
             playZonesThroughOscillators(d);
             d.rowSyncRows[0] = 0;
         },
         "instrument 0 rowSyncRows 0"},
        {"rowsync-rows-negative-sample-oscillator",
         [](ImageDesc& d) {
             playZonesThroughOscillators(d);
             d.rowSyncRows[0] = -1;
         },
         "instrument 0 rowSyncRows -1"},
        {"loop-end-past-data", [](ImageDesc& d) { setLoop(loopZone(d), 1, 20, 100000); }, "loop 20..100000"},
        {"loop-end-past-data-sample-oscillator",
         [](ImageDesc& d) {
             playZonesThroughOscillators(d);
             setLoop(loopZone(d), 2, 20, 100000);
         },
         "loop 20..100000"},
        {"loop-start-after-end", [](ImageDesc& d) { setLoop(loopZone(d), 2, 180, 20); }, "loop 180..20"},
        {"loop-start-negative", [](ImageDesc& d) { setLoop(loopZone(d), 1, -50, 180); }, "loop -50..180"},
        {"loop-mode-3", [](ImageDesc& d) { loopZone(d).loopMode = 3; }, "loopMode 3"},
        {"loop-mode-negative", [](ImageDesc& d) { zone0(d).loopMode = -1; }, "loopMode -1"},
        {"upsampled-loop-start-late", [](ImageDesc& d) { setLoop(loopZone(d), 2, 198, 200); },
         "loopStart 198 at offset 1056 is not below 198"},
        {"length-zero-full-rate",
         [](ImageDesc& d) {
             d.instruments[3].zones[0].length = 0;
             d.instruments[3].zones[0].left.raw.clear();
         },
         "instrument 3 zone 0 length 0"},
        {"comb-length-negative", [](ImageDesc& d) { d.reverbTapDelay[1] = -1; }, "comb 1 reverbTapDelay -1"},
        {"comb-length-huge", [](ImageDesc& d) { d.reverbTapDelay[0] = std::numeric_limits<int32_t>::max(); },
         "comb 0 reverbTapDelay 2147483647"},
        {"delay-length-negative",
         [](ImageDesc& d) {
             // The send is set along with the length so that track 0 feeds the delay and the odd
             // length is used, not merely stored.
             d.delayLengthLeft = -1000;
             track0(d).delaySend = 100;
         },
         "delayLengthLeft -1000"},
        {"delay-length-beyond-ring",
         [](ImageDesc& d) {
             d.delayLengthRight = 200000;
             track0(d).delaySend = 100;
         },
         "delayLengthRight 200000"},
        {"lfo-rate-360", [](ImageDesc& d) { track0(d).lfoRate = 360.0f; }, "track 0 lfoRate 360"},
        {"lfo-rate-negative", [](ImageDesc& d) { track0(d).lfoRate = -0.5f; }, "track 0 lfoRate -0.5"},
        {"lfo-rate-nan", [](ImageDesc& d) { track0(d).lfoRate = NaN; }, "track 0 lfoRate nan"},
        {"chorus-rate-infinite", [](ImageDesc& d) { track0(d).chorusRate = Inf; }, "track 0 chorusRate inf"},
        {"chorus-phase-offset-nan", [](ImageDesc& d) { track0(d).chorusPhaseOffset = NaN; }, "chorusPhaseOffset nan"},
        {"chorus-depth-minus-infinite", [](ImageDesc& d) { track0(d).chorusDepth = -Inf; }, "chorusDepth -inf"},
        {"chorus-delay-negative", [](ImageDesc& d) { track0(d).chorusDelay = -1; }, "track 0 chorusDelay -1"},
        {"chorus-delay-beyond-ring", [](ImageDesc& d) { track0(d).chorusDelay = 16384; }, "chorusDelay 16384"},
        {"chorus-delay-int-min", [](ImageDesc& d) { track0(d).chorusDelay = std::numeric_limits<int32_t>::min(); },
         "chorusDelay -2147483648"},
        {"note-instrument-byte-200", [](ImageDesc& d) { setNote(d, 0, 2, 0, 0, 50, 200); },
         "pattern 0 row 2 track 0 column 0 instrument 200 at offset 29"},
        {"note-instrument-beyond-count", [](ImageDesc& d) { setNote(d, 0, 2, 0, 0, 50, 4); },
         "row 2 track 0 column 0 instrument 4 at offset 29 of a note names a slot beyond instrumentCount 4"},
        {"voice-count-zero", [](ImageDesc& d) { track0(d).voiceCount = 0; }, "track 0 voiceCount 0"},
        {"voice-count-negative", [](ImageDesc& d) { track0(d).voiceCount = -5; }, "track 0 voiceCount -5"},
        {"note-columns-zero", [](ImageDesc& d) { track0(d).noteColumns = 0; }, "track 0 noteColumns 0 at offset 10"},
        {"track-count-zero",
         [](ImageDesc& d) {
             // The track list and the cells are emptied too, so that the song holds no track data
             // that contradicts the count of 0.
             d.trackCount = 0;
             d.tracks.clear();
             d.patterns[0].cells.clear();
         },
         "trackCount 0 at offset 5"},
        {"tempo-and-rows-negative",
         [](ImageDesc& d) {
             // Both values are negative, so their product is +500 and looks ordinary. The oddity
             // shows only when the two are looked at separately.
             d.tempo = -125;
             d.rowsPerBeat = -4;
         },
         "tempo -125 and rowsPerBeat -4 at offset"},
        {"rows-of-one-frame",
         [](ImageDesc& d) {
             // The product is 2646002, just above 2646000, which is 60 seconds of 44100 frames.
             // Whole-number division then gives 0 samples per row, and a row lasts that number
             // plus one.
             d.tempo = 1323001;
             d.rowsPerBeat = 2;
         },
         "tempo 1323001 times rowsPerBeat 2"},
        {"tempo-times-rows-beyond-32-bits",
         [](ImageDesc& d) {
             // 65536 * 65536 is 2 to the power 32, which leaves 0 in 32 bits.
             d.tempo = 65536;
             d.rowsPerBeat = 65536;
         },
         "samplesPerRow is 0"},
        {"reverb-size-negative", [](ImageDesc& d) { d.reverbSize = -7; }, "reverbSize -7"},
        {"trailing-bytes", [](ImageDesc&) {}, "trailing bytes 3 at offset", 3},
        // DelayRingStart − length in 32 bits, as the load and the restart reset both compute it.
        {"delay-length-int-min",
         [](ImageDesc& d) {
             // With DelayRingStart at 44100, the difference is 2147527748, which is 44101 above
             // the largest 32-bit value and wraps to -2147439548.
             d.delayLengthLeft = std::numeric_limits<int32_t>::min();
             track0(d).delaySend = 100;
         },
         "delayLengthLeft -2147483648"},
        // The read position DelayRingStart − length is INT32_MAX: the bus's next step wraps it to the start.
        {"delay-read-at-int-max",
         [](ImageDesc& d) { d.delayLengthLeft = DelayRingStart - std::numeric_limits<int32_t>::max(); },
         "delayLengthLeft -2147439547"},
    };
}

}  // namespace

std::vector<OddImage> oddImages() {
    std::vector<OddImage> out;
    // Each image is built anew on every call, so a caller that needs the list more than once
    // should keep it.
    for (const Change& c : changes()) out.push_back(make(c));
    return out;
}

}  // namespace images
