// The MIDI file reader: what it takes from well-formed files, and how it refuses broken ones.
#include <gtest/gtest.h>

#include "midi_bytes.h"
#include "midi_file.h"

using namespace qolv;

namespace {

// Builds small MIDI files in memory, hands them to readMidiFile and checks either the song that
// comes back or the message of the refusal. TrackEvents chains a track's events, trackChunk wraps
// their bytes in a chunk, and cat joins chunks behind a header. Files that must be accepted go
// through the helper here, while the tests of broken bytes call the reader directly. The input
// goes from whole files with known notes, through a table of single faults, to one good file cut
// or changed at every byte.
MidiSong read(const Bytes& file) {
    MidiSong song;
    std::string error;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a refusal is recorded and
    // the song still goes back. Callers therefore assert the note count before they index.
    EXPECT_TRUE(readMidiFile(file.data(), file.size(), song, error)) << error;
    return song;
}

TEST(MidiFile, NotesTempoAndProgramsOfAFormat1File) {
    TrackEvents conductor;
    conductor.tempo(0, 400000).tempo(960, 600000);  // the second tempo is later: not the song's
    TrackEvents piano;
    piano.at(0, {0xC1, 5})
        .on(0, 1, 60, 100)
        .at(48, {64, 90})  // running status: a second note-on
        .off(48, 1, 60)
        .at(0, {0x91, 64, 0})  // note-on of velocity 0 ends the note
        .at(0, {0xF0, 0x02, 0x7E, 0xF7})  // a system exclusive event is passed over
        .on(10, 1, 67, 127);   // never ended: ends with its track
    const Bytes file = cat({header(1, 2, 96), trackChunk(conductor.end()),
                            // a chunk of another kind between the tracks is skipped
                            Bytes{'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 1, 2}, trackChunk(piano.end(30))});
    const MidiSong song = read(file);
    EXPECT_EQ(song.format, 1);
    EXPECT_EQ(song.ticksPerQuarter, 96);
    EXPECT_TRUE(song.hasTempo);
    EXPECT_EQ(song.tempo, 400000u);
    EXPECT_EQ(song.tempoEvents, 2);
    ASSERT_EQ(song.notes.size(), 3u);
    const MidiNote& a = song.notes[0];
    EXPECT_EQ(a.channel, 1);
    EXPECT_EQ(a.key, 60);
    EXPECT_EQ(a.velocity, 100);
    EXPECT_EQ(a.program, 5);
    EXPECT_EQ(a.start, 0);
    EXPECT_EQ(a.end, 96);
    EXPECT_EQ(song.notes[1].key, 64);
    EXPECT_EQ(song.notes[1].start, 48);
    EXPECT_EQ(song.notes[1].end, 96);
    EXPECT_EQ(song.notes[2].key, 67);
    EXPECT_EQ(song.notes[2].start, 106);
    // The last note starts at 48 + 48 + 10 = 106 and the end event waits 30 more ticks, so the
    // track, and the open note with it, ends at 136.
    EXPECT_EQ(song.notes[2].end, 136);
}

TEST(MidiFile, RepeatedKeysEndInTheOrderTheyStarted) {
    TrackEvents t;
    // The notes start at 0 and 10, the note-offs fall at 20 and 30. Ending the newest note first
    // would give 30 and 20 instead.
    t.on(0, 0, 50, 80).on(10, 0, 50, 90).off(10, 0, 50).off(10, 0, 50);
    const MidiSong song = read(cat({header(0, 1, 480), trackChunk(t.end())}));
    ASSERT_EQ(song.notes.size(), 2u);
    EXPECT_EQ(song.notes[0].end, 20);
    EXPECT_EQ(song.notes[1].end, 30);
    EXPECT_FALSE(song.hasTempo);
    EXPECT_EQ(song.tempo, 500000u);
}

// Broken files, each refused with its reason (a part of the message is checked).
TEST(MidiFile, BrokenFilesAreRefusedWithTheirReason) {
    const Bytes good = trackChunk(TrackEvents().on(0, 0, 60, 100).off(96, 0, 60).end());
    Bytes longHeader = header(0, 1, 96);
    // Byte 7 is the low byte of the big-endian length, so the header claims 200 bytes where 6
    // follow.
    longHeader[7] = 200;
    Bytes shortHeader = header(0, 1, 96);
    shortHeader[7] = 4;
    Bytes truncatedChunk = good;
    truncatedChunk[7] = static_cast<uint8_t>(good.size());  // says more than is there
    // Waits of 2^28 - 1 ticks until the time passes 2^40.
    TrackEvents longWaits;
    // 4096 such waits add up to 2^40 - 4096, so the 4097th passes the limit and 4200 leave a
    // margin. Each carries an empty text event, as a delta time needs an event after it.
    for (int i = 0; i < 4200; ++i) longWaits.at(0x0FFFFFFF, {0xFF, 0x01, 0x00});
    struct Case {
        const char* name;
        Bytes file;
        const char* reason;
    };
    // Most header faults are followed by good chunks, so that nothing else is wrong with the file.
    // The header with 5000 tracks stands alone: its count has to be refused before the first chunk
    // is looked for, or the reason would be a missing track.
    const std::vector<Case> cases = {
        {"empty", {}, "no MThd"},
        {"another format", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, "no MThd"},
        {"header cut short", Bytes{'M', 'T', 'h', 'd', 0, 0}, "ends inside the header"},
        {"header longer than the file", longHeader, "ends inside the header"},
        {"header of 4 bytes", cat({shortHeader, good}), "a header of 4 bytes"},
        {"format 2", cat({header(2, 1, 96), good}), "format 2"},
        {"SMPTE division", cat({header(1, 1, 0xE728), good}), "SMPTE"},
        {"no ticks", cat({header(0, 1, 0), good}), "0 ticks per quarter"},
        {"no tracks", header(1, 0, 96), "no tracks"},
        {"format 0 of two tracks", cat({header(0, 2, 96), good, good}), "format 0 with 2 tracks"},
        {"too many tracks", header(1, 5000, 96), "more than 1024 tracks"},
        {"a track missing", cat({header(1, 2, 96), good}), "ends after 1 of 2 tracks"},
        {"chunk longer than the file", cat({header(0, 1, 96), truncatedChunk}), "ends inside a chunk"},
        {"chunk header cut short", cat({header(0, 1, 96), Bytes{'M', 'T', 'r'}}), "ends inside a chunk header"},
        {"five-byte delta", cat({header(0, 1, 96), trackChunk({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100})}),
         "longer than four bytes"},
        {"data without status", cat({header(0, 1, 96), trackChunk({0x00, 60, 100})}), "no status before it"},
        {"running status across a meta event",
         cat({header(0, 1, 96), trackChunk({0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x00, 0x00, 62, 100})}),
         "no status before it"},
        {"running status across a system exclusive event",
         cat({header(0, 1, 96), trackChunk({0x00, 0x90, 60, 100, 0x00, 0xF0, 0x01, 0xF7, 0x00, 62, 100})}),
         "no status before it"},
        {"note cut by the chunk end", cat({header(0, 1, 96), trackChunk({0x00, 0x90, 60})}), "ends inside a channel event"},
        {"note cut by a status byte", cat({header(0, 1, 96), trackChunk({0x00, 0x90, 60, 0x80, 60, 0})}),
         "cut short by a status byte"},
        {"meta longer than the chunk", cat({header(0, 1, 96), trackChunk({0x00, 0xFF, 0x01, 0x20, 'a'})}),
         "ends inside a meta event"},
        {"sysex longer than the chunk", cat({header(0, 1, 96), trackChunk({0x00, 0xF0, 0x10, 0x01})}),
         "ends inside a system exclusive"},
        {"a real-time status", cat({header(0, 1, 96), trackChunk({0x00, 0xF8})}), "has no place in a file"},
        {"tempo 0", cat({header(0, 1, 96), trackChunk({0x00, 0xFF, 0x51, 0x03, 0, 0, 0})}), "tempo of 0"},
        {"time past the limit", cat({header(0, 1, 96), trackChunk(longWaits.bytes)}), "runs past"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so a message left by an earlier refusal cannot match this reason.
        MidiSong song;
        std::string error;
        const bool ok = readMidiFile(c.file.data(), c.file.size(), song, error);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

TEST(MidiFile, EveryCutOfAGoodFileIsReadOrRefusedWithinItsBytes) {
    TrackEvents t;
    t.tempo(0, 500000).at(0, {0xC0, 3}).on(0, 0, 60, 100).on(24, 0, 64, 100).off(72, 0, 60).off(0, 0, 64);
    const Bytes file = cat({header(0, 1, 96), trackChunk(t.end())});
    for (size_t n = 0; n < file.size(); ++n) {
        // A copy of exactly n bytes, so that a read past them is seen by the sanitizers.
        const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
        MidiSong song;
        std::string error;
        // No cut may be accepted: the header promises one track and the chunk states its full
        // length, so a file short of just its last byte still ends inside the chunk. At n = 0
        // data() may be null, and the size alone has to decide.
        EXPECT_FALSE(readMidiFile(cut.data(), cut.size(), song, error)) << n << " bytes";
        EXPECT_FALSE(error.empty()) << n << " bytes";
    }
    EXPECT_EQ(read(file).notes.size(), 2u);
}

TEST(MidiFile, EveryByteChangedIsReadOrRefusedWithinItsBytes) {
    TrackEvents t;
    t.tempo(0, 500000).at(0, {0xC0, 3}).on(0, 0, 60, 100).at(24, {64, 100}).off(72, 0, 60).off(0, 0, 64);
    const Bytes file = cat({header(1, 1, 96), trackChunk(t.end())});
    int refused = 0;
    for (size_t i = 0; i < file.size(); ++i)
        for (uint8_t value : {0x00, 0x7F, 0x80, 0xF0, 0xFF}) {
            // Copied from the good file each time, so that one byte at most differs and changes do
            // not pile up.
            Bytes changed = file;
            changed[i] = value;
            MidiSong song;
            std::string error;
            if (!readMidiFile(changed.data(), changed.size(), song, error)) {
                ++refused;
                EXPECT_FALSE(error.empty());
                continue;
            }
            // A change can leave a readable file with other notes, so only what holds for any song
            // is checked: no note ends before it starts, and keys and channels stay in their MIDI
            // ranges.
            for (const MidiNote& n : song.notes) {
                EXPECT_LE(n.start, n.end);
                EXPECT_LT(n.key, 128);
                EXPECT_LT(n.channel, 16);
            }
        }
    // Guards against a reader that accepts everything. None of the five values is an 'M', so the
    // changes to the first byte alone must be refused.
    EXPECT_GT(refused, 0);
}

}  // namespace
