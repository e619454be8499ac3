// The checks after parsing: limits the player cannot play are errors, odd values are warnings,
// and both point at the value in the source. Also the compiler as a library: a source held in
// memory, its sample files read through the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>

#include "compile_support.h"
#include "paths.h"
#include "source/song_source.h"
#include "source/sound_bytes.h"

using namespace qolv;

namespace {

// A source with '@' just before the value a message must point at: the marker is removed and
// its place becomes the expected line:column.
struct Marked {
    // The source as the compiler gets it, without the marker.
    std::string text;
    // Both count from 1, as the compiler's messages do.
    int line = 0, column = 0;
};

Marked mark(const std::string& withMarker) {
    Marked m;
    size_t at = withMarker.find('@');
    EXPECT_NE(at, std::string::npos) << withMarker;
    m.text = withMarker.substr(0, at) + withMarker.substr(at + 1);
    size_t lineStart = withMarker.rfind('\n', at);
    // rfind returns npos when the marker is on the first line, which starts at index 0 instead of
    // after a newline.
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    m.line = 1 + int(std::count(withMarker.begin(), withMarker.begin() + std::ptrdiff_t(at), '\n'));
    // The column counts bytes. Since the marker is taken out, its own column becomes that of the
    // value after it.
    m.column = 1 + int(at - lineStart);
    return m;
}

// The rest of a small valid song, after whatever song block or tracks a case puts first.
const std::string Rest =
    "order 0\npattern 0 rows 2\n00 | C-4 00\nend\n"
    "instrument 0\n zone 0\n  sample generate sine seconds=0.01\n end\nend\n";

// In-memory sample files, keyed by the path the compiler resolves.
SampleFiles memoryFiles(std::map<std::string, std::vector<uint8_t>> files, std::string folder = "songs") {
    SampleFiles f;
    // The folder is what relative names in a source are joined to: "a.gsm" is looked up as
    // "songs/a.gsm", so the keys of the map need that prefix.
    f.folder = std::move(folder);
    // The map is moved into the lambda, so the returned object owns its files and does not depend
    // on this function's arguments.
    f.read = [files = std::move(files)](const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
        auto it = files.find(path);
        if (it == files.end()) {
            // The compiler repeats this text in its own message, and a test below compares that
            // message word for word.
            error = "cannot open " + path + ": No such file or directory";
            return false;
        }
        bytes = it->second;
        return true;
    };
    return f;
}

// One block of 65 bytes, which decodes to 320 samples.
const std::vector<uint8_t> OneGsmBlock(65, 0);

// One entry for the two tables below. The source is a std::string because it is joined from
// pieces, while label and message point to literals.
struct Case {
    const char* label;
    std::string source;   // with '@' at the value at fault
    const char* message;  // the whole message
};

TEST(SourceChecks, ValuesThePlayerCannotPlayAreErrorsAtTheValueWithTheAllowedRange) {
    // Each source has a single fault, since exactly one error is expected. Where tempo is 0,
    // rowsPerBeat is not written and the message shows its default, 4. Kind 3 borrows from
    // instrument 3 - 2 = 1, which does not exist in a song with only instrument 0. The comb case
    // builds ten allowed lines in a lambda called on the spot and puts the marker on the eleventh.
    const Case cases[] = {
        {"tempo 0", "qolv-song 1\nsong\n tempo @0\nend\ntrack 0\nend\n" + Rest,
         "tempo 0 out of range: tempo × rowsPerBeat must be at least 1 (here 0 × 4 = 0)"},
        {"rowsPerBeat", "qolv-song 1\nsong\n tempo 120\n rowsPerBeat @-2\nend\ntrack 0\nend\n" + Rest,
         "rowsPerBeat -2 out of range: tempo × rowsPerBeat must be at least 1 (here 120 × -2 = -240)"},
        {"voiceCount 0", "qolv-song 1\ntrack 0\n voiceCount @0\nend\n" + Rest, "voiceCount out of range (1..16): 0"},
        {"voiceCount 17", "qolv-song 1\ntrack 0\n voiceCount @17\nend\n" + Rest, "voiceCount out of range (1..16): 17"},
        {"noteColumns 0", "qolv-song 1\ntrack 0\n noteColumns @0\nend\n" + Rest, "noteColumns out of range (1..16): 0"},
        {"kind", "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\nend\ninstrument 0\n kind @3\n patch\n end\nend\n",
         "kind 3 out of range (0..2): it borrows the zones of instrument 1, but the instruments are 0..0"},
        {"eleventh comb", "qolv-song 1\nsong\n reverbEnabled on\n" + [] {
             std::string taps;
             for (int k = 0; k < 10; ++k) taps += " reverbTap 100 0.5\n";
             return taps;
         }() + " @reverbTap 100 0.5\nend\ntrack 0\nend\n" + Rest,
         "at most 10 reverbTap lines"},
        {"play row", "qolv-song 1\ntrack 0\nend\norder 0\nplay @1 0\npattern 0 rows 1\nend\n",
         "order position 1 is beyond the order list (1 entries)"},
        {"pattern 128", "qolv-song 1\ntrack 0\nend\norder 0\npattern @128 rows 1\nend\n",
         "pattern number out of range (0..127): 128"},
        {"track 16", "qolv-song 1\ntrack @16\nend\n", "track number out of range (0..15): 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Marked m = mark(c.source);
        // The sample file is offered to every case, whether or not its source names it, so one
        // call serves the whole table.
        CompiledSong song = compileSongSource(m.text, "bad.qsong", memoryFiles({{"songs/a.gsm", OneGsmBlock}}));
        EXPECT_FALSE(song.ok);
        // A refused song leaves no image behind, not even a partial one.
        EXPECT_TRUE(song.image.empty());
        // Has to stop the test when the count is wrong, because the next line indexes the first
        // error.
        ASSERT_EQ(song.errors.size(), 1u);
        const SourceMessage& e = song.errors[0];
        EXPECT_EQ(e.file, "bad.qsong");
        EXPECT_EQ(e.line, m.line);
        EXPECT_EQ(e.column, m.column);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.text(), "bad.qsong:" + std::to_string(m.line) + ":" + std::to_string(m.column) + ": " + c.message);
    }
}

TEST(SourceChecks, EveryValueAtFaultIsReportedNotOnlyTheFirst) {
    const std::string text = "qolv-song 1\nsong\n tempo 0\nend\ntrack 0\n voiceCount 0\n noteColumns 17\nend\n"
                             "order 0\npattern 0 rows 1\nend\ninstrument 0\n kind 9\n patch\n end\nend\n";
    CompiledSong song = compileSongSource(text, "many.qsong", SampleFiles{});
    ASSERT_FALSE(song.ok);
    std::vector<std::string> texts;
    for (const SourceMessage& e : song.errors) texts.push_back(e.text());
    const std::vector<std::string> expected = {
        "many.qsong:6:13: voiceCount out of range (1..16): 0",
        "many.qsong:7:14: noteColumns out of range (1..16): 17",
        "many.qsong:3:8: tempo 0 out of range: tempo × rowsPerBeat must be at least 1 (here 0 × 4 = 0)",
        "many.qsong:13:7: kind 9 out of range (0..2): it borrows the zones of instrument 7, but the instruments are 0..0",
    };
    EXPECT_EQ(texts, expected);

    // A value out of range before a syntax error: both are reported, the syntax error last.
    CompiledSong stopped = compileSongSource("qolv-song 1\ntrack 0\n voiceCount 99\n pan left\nend\n", "stop.qsong",
                                             SampleFiles{});
    // A value out of range does not stop the reading, but a syntax error does, so it is the last
    // message in the list.
    ASSERT_EQ(stopped.errors.size(), 2u);
    EXPECT_EQ(stopped.errors[0].text(), "stop.qsong:3:13: voiceCount out of range (1..16): 99");
    EXPECT_EQ(stopped.errors[1].text(), "stop.qsong:4:6: expected pan (a float), found 'left'");
}

TEST(SourceChecks, OddButPlayableValuesAreWarningsAtTheValue) {
    // The rates are only odd when their effect runs, so these two sources switch the LFO and the
    // chorus on first.
    const std::string lfoTrack = "qolv-song 1\ntrack 0\n lfoEnabled on\n lfoRate @360\nend\n" + Rest;
    const std::string chorus = "qolv-song 1\ntrack 0\n chorusEnabled on\n chorusRate @nan\nend\n" + Rest;
    // A song up to the opening line of instrument 0. Each case adds the body and both the inner
    // and the outer "end".
    const std::string zoneHead = "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\nend\ninstrument 0\n";
    // Some limits follow from others. Rows per minute above 44100 × 60 = 2646000 would last less
    // than a frame. Two negative factors are playable, since -125 × -4 = 500. A comb of 536870911
    // is the longest whose fourfold still fits a signed 32-bit number. A generated sound of 0.01 s
    // stores n = 220 samples, so its length is 440 and the loop limit 2n - 2 is 438. Two notes
    // naming the same undefined instrument give one warning, placed at the first of them.
    const Case cases[] = {
        {"fast", "qolv-song 1\nsong\n tempo @3000000\nend\ntrack 0\nend\n" + Rest,
         "tempo × rowsPerBeat = 12000000 is above 2646000: every row lasts one frame"},
        {"negative", "qolv-song 1\nsong\n tempo @-125\n rowsPerBeat -4\nend\ntrack 0\nend\n" + Rest,
         "tempo -125 is negative; rows are timed by tempo × rowsPerBeat = 500"},
        {"reverbSize", "qolv-song 1\nsong\n reverbSize @-1\nend\ntrack 0\nend\n" + Rest, "reverbSize -1 is negative"},
        {"comb", "qolv-song 1\nsong\n reverbEnabled on\n reverbTap @-5 0.5\nend\ntrack 0\nend\n" + Rest,
         "reverbTap length -5 is outside 0..536870911 (a comb delays 4 × its length)"},
        {"delay", "qolv-song 1\nsong\n delayLengthRight @44101\nend\ntrack 0\nend\n" + Rest,
         "delayLengthRight 44101 is outside 0..44100 (the delay line holds one second)"},
        {"lfoRate", lfoTrack, "lfoRate 360 is outside 0 to below 360 (degrees per sample of the running LFO)"},
        {"chorusRate", chorus, "chorusRate nan is not a finite number"},
        {"chorusDelay", "qolv-song 1\ntrack 0\n chorusEnabled on\n chorusDelay @16384\nend\n" + Rest,
         "chorusDelay 16384 is outside 0..16383 (the chorus line's length)"},
        {"rowSync", zoneHead + " rowSync @1\nend\n", "rowSyncRows 0 with rowSync on: a synced sample needs 1..32767 rows"},
        {"loopMode", zoneHead + " zone 0\n  loopMode @3\n  sample generate sine seconds=0.01\n end\nend\n",
         "loopMode 3 is none of 0 (off), 1 (forward) and 2 (pingpong)"},
        {"loopEnd", zoneHead + " zone 0\n  loopEnd @9999\n  sample generate sine seconds=0.01\n end\nend\n",
         "loopEnd 9999 is outside 0..length (440)"},
        {"loopStart", zoneHead + " zone 0\n  loopStart @300\n  loopEnd 200\n  sample generate sine seconds=0.01\n end\nend\n",
         "loopStart 300 is outside 0..loopEnd (200)"},
        {"upsampled loop", zoneHead + " zone 0\n  loopMode forward\n  loopStart @438\n  loopEnd 440\n"
                                      "  sample generate sine seconds=0.01\n end\nend\n",
         "loopStart 438 is not below 438 (2n - 2 for the n stored samples of a looping upsampled zone)"},
        {"empty zone", zoneHead + " sampleFormat 3\n zone 0\n  @sample generate sine seconds=0\n end\nend\n",
         "length 0: a zone stored at 44100 Hz without samples"},
        {"short gsm", zoneHead + " zone 0\n  length 1000\n  @left gsm-file \"a.gsm\"\n end\nend\n",
         "the GSM block holds 320 samples; the zone length 1000 needs 500 (the rest plays as silence)"},
        {"undefined instrument", "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 3\n00 | C-4 @02\n01 | D-4 02\nend\n"
                                 "instrument 0\nend\ninstrument 1\nend\n",
         "instrument 02 is not defined (the instruments are 00..01): its notes play an empty slot; 2 notes name it"},
        {"no slot", "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 2\n00 | === @90\nend\n",
         "instrument 90 names no instrument slot (00..7F, or .. for none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Marked m = mark(c.source);
        CompiledSong song = compileSongSource(m.text, "odd.qsong", memoryFiles({{"songs/a.gsm", OneGsmBlock}}));
        // Exactly one warning is expected. If there is none, the first error is printed, since it
        // probably explains why.
        ASSERT_EQ(song.warnings.size(), 1u) << (song.errors.empty() ? "" : song.errors[0].text());
        const SourceMessage& w = song.warnings[0];
        EXPECT_TRUE(w.warning);
        EXPECT_EQ(w.line, m.line);
        EXPECT_EQ(w.column, m.column);
        EXPECT_EQ(w.message, c.message);
        // In text() only the word "warning" after the position tells a warning from an error; the
        // message itself stays unmarked.
        EXPECT_EQ(w.text(), "odd.qsong:" + std::to_string(m.line) + ":" + std::to_string(m.column) + ": warning: " +
                                c.message);
        // No check refuses these values; only the loader's own last guard may still do so.
        for (const SourceMessage& e : song.errors) EXPECT_EQ(e.line, 0) << e.text();
    }
}

TEST(SourceChecks, TheBuiltInSongCompilesWithoutWarnings) {
    CompiledSong song = compileSongFile(sourcePath("data/song.qsong"));
    ASSERT_TRUE(song.ok) << song.errors[0].text();
    // Reports every warning as a failure of its own, so one run lists them all.
    for (const SourceMessage& w : song.warnings) ADD_FAILURE() << w.text();
    ImageDesc parsed;
    EXPECT_EQ(parseImage(song.image.data(), song.image.size(), parsed), "");
    // Reading the image back has to give the whole description again, so nothing the compiler put
    // in desc is lost in the image.
    EXPECT_EQ(parsed, song.desc);
}

TEST(CompilerLibrary, CompilesASourceInMemoryWithItsSampleFilesFromTheCaller) {
    std::vector<uint8_t> wav;
    std::string error;
    // Four samples, encoded in memory. Upsampled they make the length of 8 that the source states.
    ASSERT_TRUE(encodeWavBytes({100, -200, 300, -400}, 22050, wav, error)) << error;
    const std::string text =
        "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\n00 | C-4 00\nend\n"
        "instrument 0\n zone 0\n  left file \"sub/a.wav\"\n  right gsm-file \"/abs/b.gsm\"\n  length 8\n end\nend\n";
    // The absolute path is in a folder the caller allows.
    SampleFiles files = memoryFiles({{"songs/sub/a.wav", wav}, {"/abs/b.gsm", OneGsmBlock}});
    // An absolute path is not below the song's folder, so its folder has to be listed here for the
    // file to be read.
    files.allowedFolders = {"/abs"};
    CompiledSong song = compileSongSource(text, "live.qsong", files);
    ASSERT_TRUE(song.ok) << song.errors[0].text();
    EXPECT_TRUE(song.warnings.empty());
    // The list holds resolved paths, the relative one with the folder in front, in the order the
    // source names them.
    EXPECT_EQ(song.sampleFiles, (std::vector<std::string>{"songs/sub/a.wav", "/abs/b.gsm"}));
    const ZoneDesc& z = song.desc.instruments[0].zones[0];
    EXPECT_EQ(z.left.raw, (std::vector<int16_t>{100, -200, 300, -400}));
    EXPECT_EQ(z.right.gsm, OneGsmBlock);
    // The image in the result is the one writeImage makes from the description in the same result,
    // so a caller may use either.
    EXPECT_EQ(song.image, writeImage(song.desc));

    // A sample file that cannot be read is an error at its line; it is still listed, so that a
    // caller watching the files sees it appear.
    SampleFiles without = memoryFiles({{"songs/sub/a.wav", wav}});
    // The folder stays allowed, so the missing file is the only reason left for this compilation
    // to fail.
    without.allowedFolders = {"/abs"};
    CompiledSong missing = compileSongSource(text, "live.qsong", without);
    ASSERT_FALSE(missing.ok);
    ASSERT_EQ(missing.errors.size(), 1u);
    // The error stands at the 'right' line, the 11th of the text, and passes on the reader's own
    // words after the position.
    EXPECT_EQ(missing.errors[0].text(), "live.qsong:11:3: cannot open /abs/b.gsm: No such file or directory");
    EXPECT_EQ(missing.sampleFiles, (std::vector<std::string>{"songs/sub/a.wav", "/abs/b.gsm"}));
}

TEST(CompilerLibrary, ASyntaxErrorInMemoryNamesTheGivenFileLineAndColumn) {
    // The name is only a label for messages; no such file exists. The source names no samples, so
    // an empty SampleFiles without a read function is enough.
    CompiledSong song = compileSongSource("qolv-song 1\ntrack 0\n  pan left\nend\n", "edited.qsong", SampleFiles{});
    ASSERT_FALSE(song.ok);
    ASSERT_EQ(song.errors.size(), 1u);
    EXPECT_EQ(song.errors[0].text(), "edited.qsong:3:7: expected pan (a float), found 'left'");
}

}  // namespace
