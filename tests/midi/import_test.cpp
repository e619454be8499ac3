// qolv-import and qolv-dump --midi as programs: a MIDI file into a song that compiles with its
// notes on their rows, and a song out to MIDI and back with the same notes on the same rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "midi_bytes.h"
#include "midi_file.h"
#include "paths.h"
#include "song/format.h"
#include "song/image_model.h"
#include "source/song_source.h"
#include "tool_runner.h"

// Runs the importer, the song compiler and the dump program on files in a temporary folder, then
// checks exit codes, messages and the cells of the parsed image. Tests of the importer build a
// MIDI file in memory and pass it through importer and compiler. The round trips start from a song
// image, go out through the dump program and come back, and are compared as flat note lists, since
// a song may return with its rows divided into other patterns. The final test reads the dumped
// MIDI directly, so an error that import and dump make alike cannot cancel out there.
extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

using namespace qolv;

namespace {

std::string importTool() { return buildPath("tools/qolv-import"); }

// A played note: its track, the row it starts on (counted through the order list), its note
// and the row where its column stops it (a note-off, the column's next note, or the song end).
using PlayedNote = std::tuple<int, int64_t, int, int64_t>;

// Walks the order list once with a running row count, so a pattern used twice yields its notes
// twice, at different rows. Columns and instruments are left out of the result: a note that comes
// back in another column still compares equal.
std::vector<PlayedNote> playedNotes(const ImageDesc& d) {
    std::vector<PlayedNote> notes;
    const size_t tracks = d.tracks.size();
    // One slot for each track and note column, holding the position in notes of the note still
    // sounding there, or -1 for none. A track may have at most 16 note columns here.
    std::vector<std::vector<int64_t>> open(tracks, std::vector<int64_t>(16, -1));  // index into notes
    int64_t row = 0;
    for (size_t k = 0; k < d.order.size(); ++k) {
        const PatternDesc& p = d.patterns[d.order[k]];
        for (int r = 0; r < p.rows; ++r, ++row)
            for (size_t t = 0; t < tracks; ++t) {
                const auto& cell = p.cells[r * tracks + t];
                // An order position beyond the end of playMatrix counts as on for every track.
                const bool plays = k >= d.playMatrix.size() || d.playMatrix[k][t] != 0;
                for (int c = 0; c < d.tracks[t].noteColumns; ++c) {
                    const int note = cell[2 * c];
                    // Values above NoteOff are empty cells: they neither start nor stop anything,
                    // so a note rings on through them.
                    if (note > NoteOff) continue;
                    // Anything else in the column ends the note before it, on this row. That
                    // happens before the check on plays, so a note at a position where its track
                    // is off still stops the earlier one without starting itself.
                    if (open[t][c] >= 0) std::get<3>(notes[open[t][c]]) = row;
                    open[t][c] = -1;
                    if (note == NoteOff || !plays) continue;
                    open[t][c] = static_cast<int64_t>(notes.size());
                    // The end is unknown yet; -1 marks it until a later cell of the column, or the
                    // end of the song, fills it in.
                    notes.emplace_back(static_cast<int>(t), row, note, -1);
                }
            }
    }
    // Notes that nothing stopped end at the song's total row count, which is what row holds after
    // the loops.
    for (auto& n : notes)
        if (std::get<3>(n) < 0) std::get<3>(n) = row;
    // Sorting has to wait until here, because open refers to notes by position. It also makes two
    // songs comparable whatever columns their chords were laid out in.
    std::sort(notes.begin(), notes.end());
    return notes;
}

// Each test gets a fresh fixture, and with it its own dir and imported, so the fixed file names
// below do not clash between tests.
class ImportTool : public ::testing::Test {
protected:
    // Imports the MIDI file, compiles the source and parses the image.
    ImageDesc importAndCompile(const Bytes& midi, const std::vector<std::string>& extra = {}) {
        writeWhole(dir.file("in.mid"), midi);
        std::vector<std::string> args = {dir.file("in.mid"), "-o", dir.file("song.qsong")};
        // The extra options go after the input and output paths.
        args.insert(args.end(), extra.begin(), extra.end());
        imported = runProgram(importTool(), args);
        // EXPECT rather than ASSERT, as googletest's fatal assertions return without a value and
        // so do not compile in a function that returns one. After a failure the later steps still
        // run, and the image returned may be empty.
        EXPECT_EQ(imported.status, 0) << imported.err;
        const RunResult compiled = runProgram(compileTool(), {dir.file("song.qsong"), "-o", dir.file("song.qolv")});
        EXPECT_EQ(compiled.status, 0) << compiled.err << readWhole(dir.file("song.qsong"));
        ImageDesc desc;
        const std::string image = readWhole(dir.file("song.qolv"));
        EXPECT_EQ(parseImage(reinterpret_cast<const uint8_t*>(image.data()), image.size(), desc), "");
        return desc;
    }
    // Cells lie row by row, one for each track: with 10 tracks, row 4 of track 0 is cell 40. The
    // reference points into d, which must outlive it. Inside a cell, note column c has its note at
    // 2c and its instrument at 2c + 1.
    static const std::array<uint8_t, 38>& cell(const ImageDesc& d, int pattern, int row, int track) {
        return d.patterns[pattern].cells[row * d.tracks.size() + track];
    }
    TempDir dir;
    // The importer's result from the last importAndCompile, kept so that tests can look for its
    // warnings in err.
    RunResult imported;
};

// At 96 ticks per quarter and 4 rows per beat a row is 24 ticks. Delta times add up within one
// TrackEvents, so the row notes beside the events are running totals, while each new TrackEvents
// starts again at tick 0.
TEST_F(ImportTool, NotesLandOnTheirRowsInColumnsWithTheirLevels) {
    TrackEvents conductor;
    conductor.tempo(0, 500000).tempo(960, 400000);  // 120 beats per minute, later 150
    TrackEvents keys;
    keys.on(0, 0, 60, 100)
        .on(0, 0, 110, 100)  // engine note 122: beyond the format
        .off(96, 0, 60)      // row 4
        .on(0, 0, 67, 80)
        .on(0, 0, 64, 127)   // a chord at row 4
        .off(96, 0, 64)
        .off(0, 0, 67)       // row 8
        .off(0, 0, 110)
        .on(8, 0, 62, 60)    // tick 200: row 8⅓, moved to row 8
        .off(60, 0, 62);     // tick 260: row 10⅚, ends on row 11
    TrackEvents crowd;       // 17 notes at once on channel 2: one too many
    for (int k = 0; k < 17; ++k) crowd.on(0, 1, 40 + k, 90);
    // Only the first note-off carries the 96 ticks; the others follow with delta 0, so all 17
    // notes end together on row 4.
    for (int k = 0; k < 17; ++k) crowd.off(k == 0 ? 96 : 0, 1, 40 + k);
    TrackEvents drums;
    drums.on(0, 9, 36, 127).off(24, 9, 36);
    const ImageDesc d = importAndCompile(cat({header(1, 4, 96), trackChunk(conductor.end()), trackChunk(keys.end()),
                                              trackChunk(crowd.end()), trackChunk(drums.end())}));
    // 60,000,000 / 500,000 microseconds per quarter gives 120; the later change to 150 is reported
    // and not kept.
    EXPECT_EQ(d.tempo, 120);
    EXPECT_EQ(d.rowsPerBeat, 4);
    // Tracks follow channel numbers, so the drums on channel 10 bring empty tracks for the unused
    // channels 3 to 9 with them.
    ASSERT_EQ(d.tracks.size(), 10u);  // channels 1..10
    ASSERT_EQ(d.patterns.size(), 1u);
    EXPECT_EQ(d.tracks[0].noteColumns, 2);
    EXPECT_EQ(d.tracks[1].noteColumns, 16);

    const auto& row0 = cell(d, 0, 0, 0);
    EXPECT_EQ(row0[0], 72);  // key 60 is engine note 72
    EXPECT_EQ(row0[1], 0);   // program 0: the keys
    EXPECT_EQ(row0[2], NoteEmpty) << "the key beyond the format is dropped";
    EXPECT_EQ(row0[CellEffect1], EffectSetLevel);
    EXPECT_EQ(row0[CellParam1], 200);  // velocity 100
    const auto& row4 = cell(d, 0, 4, 0);
    // Column 0 holds the lower key, 64 + 12 = 76, although 67 comes first in the file.
    EXPECT_EQ(row4[0], 76);  // the chord replaces the first note, which its start releases
    EXPECT_EQ(row4[2], 79);
    EXPECT_EQ(row4[CellParam1], 254);  // the louder of 127 and 80
    const auto& row8 = cell(d, 0, 8, 0);
    // The note at tick 200 takes over column 0 and ends the 76 there by starting, so a note-off is
    // written in column 1 alone.
    EXPECT_EQ(row8[0], 74);
    EXPECT_EQ(row8[2], NoteOff);
    EXPECT_EQ(cell(d, 0, 11, 0)[0], NoteOff);
    // Rows between events must stay empty, which would show a stray note-off, for example at row
    // 10 if the end at 10⅚ were rounded down.
    for (int r : {1, 2, 3, 5, 9, 10, 12})
        for (int c = 0; c < 2; ++c) EXPECT_EQ(cell(d, 0, r, 0)[2 * c], NoteEmpty) << "row " << r << " column " << c;

    // Keys 40 to 55 become notes 52 to 67 in the 16 columns. The 17th, key 56, is note 68, the G#5
    // named in the warning below.
    for (int c = 0; c < 16; ++c) EXPECT_EQ(cell(d, 0, 0, 1)[2 * c], 52 + c);
    EXPECT_EQ(cell(d, 0, 0, 9)[0], 48);  // the kick
    EXPECT_EQ(cell(d, 0, 0, 9)[1], 4);   // the drum kit
    EXPECT_EQ(cell(d, 0, 1, 9)[0], NoteOff);

    EXPECT_NE(imported.err.find("channel 2: note G#5 at pattern 0 row 0 (tick 0) dropped"), std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("channel 1: key 110"), std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("sets the tempo 2 times; the song keeps the first"), std::string::npos) << imported.err;
    // Tick 200 / 24 is 8.333, hence 0.333. The count is 1 even though the same note's end moves as
    // well.
    EXPECT_NE(imported.err.find("1 moved to the nearest row, by at most 0.333 of a row"), std::string::npos) << imported.err;
}

TEST_F(ImportTool, RowsPerBeatSetsTheGrid) {
    TrackEvents t;
    t.tempo(0, 600000).on(36, 0, 60, 100).off(36, 0, 60);  // ticks 36 and 72 of 96
    const ImageDesc d = importAndCompile(cat({header(0, 1, 96), trackChunk(t.end())}), {"--rows-per-beat", "8"});
    EXPECT_EQ(d.tempo, 100);
    EXPECT_EQ(d.rowsPerBeat, 8);
    EXPECT_EQ(cell(d, 0, 3, 0)[0], 72);  // 36 ticks are 3 rows of 12
    EXPECT_EQ(cell(d, 0, 6, 0)[0], NoteOff);
    // Both events fall exactly on the finer grid, so nothing is reported as moved.
    EXPECT_NE(imported.err.find("0 moved"), std::string::npos) << imported.err;
}

// A program number picks the instrument of the same number from the given song: program 2 becomes
// instrument 2, and program 7, which the set lacks, falls back to instrument 0 with a warning.
TEST_F(ImportTool, InstrumentsFromASongByProgram) {
    writeWhole(dir.file("set.qsong"), std::string(R"(qolv-song 1
track 0
end
instrument 0
  patch
    wave1 sine
  end
end
instrument 1
  patch
    wave1 saw
  end
end
instrument 2
  kind 0
  zone 0
    sample generate noise seconds=0.1 raw
  end
end
order 0
pattern 0 rows 1
end
)"));
    TrackEvents t;
    // With 4 ticks per quarter, one tick is one row. Both program changes have delta 0 and stand
    // before the note they apply to.
    t.at(0, {0xC0, 2}).on(0, 0, 60, 100).off(4, 0, 60).at(0, {0xC1, 7}).on(0, 1, 62, 100).off(4, 1, 62);
    const ImageDesc d = importAndCompile(cat({header(0, 1, 4), trackChunk(t.end())}), {"--instruments", dir.file("set.qsong")});
    ASSERT_EQ(d.instruments.size(), 3u);
    EXPECT_EQ(d.instruments[2].kind, 0);
    EXPECT_EQ(cell(d, 0, 0, 0)[1], 2);
    EXPECT_EQ(cell(d, 0, 4, 1)[0], 74);  // a beat later: row 4
    EXPECT_EQ(cell(d, 0, 4, 1)[1], 0);
    EXPECT_NE(imported.err.find("program 7 has no instrument"), std::string::npos) << imported.err;
}

// A 16-bit mono WAV file of n samples of a falling ramp.
Bytes waveFile(int n) {
    // The size after RIFF counts all that follows it: 36 bytes of headers plus 2 for each sample.
    // Fields are little-endian, unlike those of the MIDI files.
    Bytes b = {'R', 'I', 'F', 'F'};
    auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    le(36 + 2 * n, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    for (const auto& [value, bytes] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {22050u, 4}, {44100u, 4}, {2u, 2}, {16u, 2}})
        le(value, bytes);  // PCM, mono, 22050 Hz, 16 bits
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    le(2 * n, 4);
    // For n = 500 the ramp runs from 8000 down to 16, well inside the 16-bit range.
    for (int i = 0; i < n; ++i) le(static_cast<uint16_t>(static_cast<int16_t>(8000 - 16 * i)), 2);
    return b;
}

TEST_F(ImportTool, SampleFilesOfTheInstrumentsResolveFromTheWrittenSong) {
    // The parent folder must exist first, as mkdir creates one level only.
    ASSERT_EQ(::mkdir(dir.file("kit").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("kit/drums").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    writeWhole(dir.file("kit/drums/hit.wav"), waveFile(500));
    writeWhole(dir.file("kit/set.qsong"), std::string(R"(qolv-song 1
track 0
end
instrument 0
  kind 0
  zone 0
    sample file "drums/hit.wav"
  end
end
order 0
pattern 0 rows 1
end
)"));
    TrackEvents t;
    t.on(0, 0, 36, 100).off(4, 0, 36);
    writeWhole(dir.file("in.mid"), cat({header(0, 1, 4), trackChunk(t.end())}));
    // An image without instruments gives length 0, which fails the comparison instead of indexing
    // an empty list.
    const auto zoneLength = [&](const std::string& image) {
        ImageDesc d;
        const std::string bytes = readWhole(image);
        EXPECT_EQ(parseImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), d), "");
        return d.instruments.empty() ? 0u : d.instruments[0].zones[0].length;
    };
    // Beside the instruments: the path stays relative, and the song compiles as it is.
    RunResult r = runProgram(importTool(), {dir.file("in.mid"), "-o", dir.file("kit/song.qsong"), "--instruments",
                                            dir.file("kit/set.qsong")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readWhole(dir.file("kit/song.qsong")).find("file \"drums/hit.wav\""), std::string::npos);
    // No hint about --allow-dir may appear here, since the sample lies below the written song's
    // own folder.
    EXPECT_EQ(r.err.find("--allow-dir"), std::string::npos) << r.err;
    RunResult compiled = runProgram(compileTool(), {dir.file("kit/song.qsong"), "-o", dir.file("kit/song.qolv")});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    EXPECT_EQ(zoneLength(dir.file("kit/song.qolv")), 1000u);  // 500 stored samples, upsampled

    // Elsewhere: the absolute path, and the folder the compile has to allow.
    r = runProgram(importTool(), {dir.file("in.mid"), "-o", dir.file("out/song.qsong"), "--instruments",
                                  dir.file("kit/set.qsong")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readWhole(dir.file("out/song.qsong")).find("file \"" + dir.file("kit/drums/hit.wav") + "\""),
              std::string::npos);
    // The folder named is the one that holds the sample, kit/drums, and not the folder of the
    // instrument song.
    EXPECT_NE(r.err.find("compile it with --allow-dir " + dir.file("kit/drums")), std::string::npos) << r.err;
    compiled = runProgram(compileTool(),
                          {dir.file("out/song.qsong"), "-o", dir.file("out/song.qolv"), "--allow-dir", dir.file("kit/drums")});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    EXPECT_EQ(zoneLength(dir.file("out/song.qolv")), 1000u);
}

// Exit status 1 stands for an input file that cannot be read or used, 2 for a wrong command line.
TEST_F(ImportTool, BrokenFilesAndCommandLinesAreRefused) {
    writeWhole(dir.file("bad.mid"), cat({header(2, 1, 96)}));
    RunResult r = runProgram(importTool(), {dir.file("bad.mid"), "-o", dir.file("out.qsong")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qolv-import: " + dir.file("bad.mid") + ": format 2"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(dir.file("out.qsong")));
    r = runProgram(importTool(), {dir.file("missing.mid"), "-o", dir.file("out.qsong")});
    EXPECT_EQ(r.status, 1);
    // The input is the same refused file as before, yet the status is 2: the bad option decides
    // the result.
    r = runProgram(importTool(), {dir.file("bad.mid"), "-o", dir.file("out.qsong"), "--rows-per-beat", "0"});
    EXPECT_EQ(r.status, 2);
}

// The way back and forth: the song's notes, as MIDI and imported again, on the same rows.
void expectRoundTrip(const ImageDesc& original, const std::string& imagePath, TempDir& dir) {
    // The ASSERTs here leave only this helper, not the calling test, so it should be the last step
    // of a test.
    const RunResult out = runProgram(dumpTool(), {"--midi", dir.file("song.mid"), imagePath});
    ASSERT_EQ(out.status, 0) << out.err;
    // The grid must be passed along: on another number of rows per beat the same ticks would land
    // on other rows and the lists would differ.
    const RunResult in = runProgram(importTool(), {dir.file("song.mid"), "-o", dir.file("back.qsong"), "--rows-per-beat",
                                                   std::to_string(original.rowsPerBeat)});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.err.find("warning"), std::string::npos) << in.err;
    const RunResult compiled = runProgram(compileTool(), {dir.file("back.qsong"), "-o", dir.file("back.qolv")});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    const std::string image = readWhole(dir.file("back.qolv"));
    ImageDesc back;
    ASSERT_EQ(parseImage(reinterpret_cast<const uint8_t*>(image.data()), image.size(), back), "");
    EXPECT_EQ(back.tempo, original.tempo);
    const auto before = playedNotes(original);
    const auto after = playedNotes(back);
    // Two empty lists would compare equal and prove nothing.
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after, before);
}

TEST_F(ImportTool, TheBuiltInSongGoesToMidiAndBackWithItsNotes) {
    ImageDesc original;
    ASSERT_EQ(parseImage(qolvEmbeddedSong, qolvEmbeddedSongSize, original), "");
    writeWhole(dir.file("song.qolv"), std::vector<uint8_t>(qolvEmbeddedSong, qolvEmbeddedSong + qolvEmbeddedSongSize));
    expectRoundTrip(original, dir.file("song.qolv"), dir);
}

// Each note's instrument, by track, row and note.
std::vector<std::tuple<int, int64_t, int, int>> notesWithInstruments(const ImageDesc& d) {
    // Unlike playedNotes, this ignores playMatrix, so notes at positions where their track is off
    // are listed too, and it records no ends.
    std::vector<std::tuple<int, int64_t, int, int>> notes;
    int64_t row = 0;
    for (size_t k = 0; k < d.order.size(); ++k) {
        const PatternDesc& p = d.patterns[d.order[k]];
        for (int r = 0; r < p.rows; ++r, ++row)
            for (size_t t = 0; t < d.tracks.size(); ++t)
                for (int c = 0; c < d.tracks[t].noteColumns; ++c) {
                    const auto& cell = p.cells[r * d.tracks.size() + t];
                    // Below NoteOff are the real notes; note-offs and empty cells are skipped.
                    if (cell[2 * c] < NoteOff) notes.emplace_back(static_cast<int>(t), row, cell[2 * c], cell[2 * c + 1]);
                }
    }
    std::sort(notes.begin(), notes.end());
    return notes;
}

TEST_F(ImportTool, TheBuiltInSongKeepsItsInstrumentsWhenTheyComeBackByProgram) {
    writeWhole(dir.file("song.qolv"), std::vector<uint8_t>(qolvEmbeddedSong, qolvEmbeddedSong + qolvEmbeddedSongSize));
    ASSERT_EQ(runProgram(dumpTool(), {"--midi", dir.file("song.mid"), dir.file("song.qolv")}).status, 0);
    // The file given here must hold the same instruments as the embedded song for the comparison
    // below to succeed. No --rows-per-beat is passed, so the rows match only if the song uses the
    // importer's own choice of grid.
    const RunResult in = runProgram(importTool(), {dir.file("song.mid"), "-o", dir.file("back.qsong"), "--instruments",
                                                   sourcePath("data/song.qsong")});
    ASSERT_EQ(in.status, 0) << in.err;
    ASSERT_EQ(runProgram(compileTool(), {dir.file("back.qsong"), "-o", dir.file("back.qolv")}).status, 0);
    ImageDesc original, back;
    ASSERT_EQ(parseImage(qolvEmbeddedSong, qolvEmbeddedSongSize, original), "");
    const std::string image = readWhole(dir.file("back.qolv"));
    ASSERT_EQ(parseImage(reinterpret_cast<const uint8_t*>(image.data()), image.size(), back), "");
    EXPECT_EQ(back.instruments, original.instruments);
    EXPECT_EQ(notesWithInstruments(back), notesWithInstruments(original));
}

TEST_F(ImportTool, ASongWithATrackOffAtAPositionGoesToMidiAndBack) {
    ImageDesc song = smallSong();
    // The second track is silent at the middle order position: its notes there do not play.
    song.playMatrix[1][1] = 0;
    writeWhole(dir.file("small.qolv"), writeImage(song));
    // playedNotes leaves the silenced notes out of the original, so the comparison fails if the
    // dump writes them into the MIDI file.
    expectRoundTrip(song, dir.file("small.qolv"), dir);
}

}  // namespace

namespace {

// The pattern is played twice, with the second track off the second time. It has 4 rows but lists
// three, so row 3 is empty and the notes ring through it.
TEST(DumpMidi, NotesKeepTheirTicksChannelsVelocitiesAndPrograms) {
    TempDir dir;
    const std::string source = R"(qolv-song 1
song
  tempo 150
  rowsPerBeat 2
end
track 0
  noteColumns 2
  voiceCount 2
end
track 1
end
instrument 0
  patch
  end
end
instrument 1
  patch
    wave1 saw
  end
end
order 0 0
play 1 1 0
pattern 0 rows 4
00 | C-4 00  E-4 01 .. .. SetLevel:80 | G-4 01
01 | === ..  ... ..                   | ...
02 | D-4 01  ... .. .. .. SetLevel:FE
end
)";
    const CompiledSong song = compileSongSource(source, "t.qsong", SampleFiles{});
    // The error list is checked for emptiness first, because the message is built from its first
    // entry.
    ASSERT_TRUE(song.ok) << (song.errors.empty() ? "" : song.errors[0].text());
    writeWhole(dir.file("t.qolv"), song.image);
    const RunResult r = runProgram(dumpTool(), {"--midi", dir.file("t.mid"), dir.file("t.qolv")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = readWhole(dir.file("t.mid"));
    MidiSong midi;
    std::string error;
    ASSERT_TRUE(readMidiFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), midi, error)) << error;
    EXPECT_EQ(midi.format, 1);
    EXPECT_EQ(midi.trackChunks, 3);  // the tempo, then the two tracks
    // 2 rows per beat at 24 ticks per row.
    EXPECT_EQ(midi.ticksPerQuarter, 2 * 24);
    EXPECT_EQ(midi.tempo, 400000u);  // 150 per minute
    struct Expected {
        int channel, key, velocity, program;
        int64_t start, end;
    };
    // Rows of 24 ticks; the second pass (rows 4..7) has track 1 off. Two notes of one row on one
    // channel with different instruments: each program change comes just before its note.
    const std::vector<Expected> expected = {
        {0, 36, 64, 0, 0, 24},    {0, 40, 64, 1, 0, 96},    {1, 43, 100, 1, 0, 96},   {0, 38, 127, 1, 48, 96},
        {0, 36, 64, 0, 96, 120},  {0, 40, 64, 1, 96, 192},  {0, 38, 127, 1, 144, 192},
    };
    // Notes are compared by position below, so the sizes must agree before indexing, and the
    // expected list must keep the reader's order.
    ASSERT_EQ(midi.notes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const MidiNote& n = midi.notes[i];
        const Expected& e = expected[i];
        SCOPED_TRACE("note " + std::to_string(i));
        EXPECT_EQ(n.channel, e.channel);
        EXPECT_EQ(n.key, e.key);
        EXPECT_EQ(n.velocity, e.velocity);
        EXPECT_EQ(n.program, e.program);
        EXPECT_EQ(n.start, e.start);
        EXPECT_EQ(n.end, e.end);
    }
}

}  // namespace
