// Parse errors name file:line:column and say what was expected.
#include <gtest/gtest.h>

#include "compile_support.h"
#include "source/song_source.h"

using namespace qolv;

namespace {

// The class adds nothing to ScratchDir; it exists so that TEST_F lists the suite under its own
// name.
class SourceErrors : public ScratchDir {};

// One broken song text with the report it must produce. The table fills the fields by position, so
// their order here must match its rows.
struct ErrorCase {
    // The newlines in the literal are what the reported line number counts, so adding or dropping
    // one moves every later position in that text.
    const char* text;
    // Both numbers start at 1 and leading spaces count as columns: in "  tempo fast" the word fast
    // begins at column 9, after two spaces, five letters and a space. An error at the end of the
    // input falls on the line after the last newline, so a text of two full lines reports 3:1.
    const char* where;    // "line:column"
    // Long messages are cut short here, as with the list of effect names, so their tails can
    // change without touching the table.
    const char* message;  // a part of the message
};

TEST_F(SourceErrors, NameFileLineColumnAndWhatWasExpected) {
    const ErrorCase cases[] = {
        {"", "1:1", "expected 'qolv-song 1'"},
        {"qolv-song 2\n", "1:11", "expected format version 1"},
        {"qolv-song 1\nsong\n  tempo fast\nend\n", "3:9", "expected tempo (an integer), found 'fast'"},
        {"qolv-song 1\nsong\n  masterVolume 1.5x\nend\n", "3:16", "expected masterVolume (a float)"},
        {"qolv-song 1\nsong\n  masterVolume 1e40\nend\n", "3:16", "beyond the float range"},
        {"qolv-song 1\nsong\n  tempo 1 2\nend\n", "3:11", "expected end of line, found '2'"},
        {"qolv-song 1\nsong\n  tempo 120\n  tempo 121\nend\n", "4:3", "given twice (first on line 3)"},
        {"qolv-song 1\nsong\n  speed 3\nend\n", "3:3", "expected a song field"},
        {"qolv-song 1\ntrack 0\n", "3:1", "expected 'end' to close the track block opened on line 2"},
        {"qolv-song 1\ntrack 0\n  noteColumns 17\nend\n", "3:15", "noteColumns out of range (1..16): 17"},
        {"qolv-song 1\ntrack 0\n  lfoRate 1\nend\n", "3:3", "lfoRate needs lfoEnabled in this track"},
        {"qolv-song 1\ntrack 0\n  chorusDelay 100\nend\n", "3:3", "chorusDelay needs chorusEnabled in this track"},
        {"qolv-song 1\ntrack 0\n  reverbSend 0.5\nend\norder 0\npattern 0 rows 1\nend\n", "3:3",
         "reverbSend needs reverbEnabled"},
        {"qolv-song 1\ntrack 1\nend\n", "2:7", "track 1 is defined but track 0 is missing"},
        {"qolv-song 1\norder 0\npattern 0 rows 1\nend\n", "5:1", "expected at least one track block"},
        {"qolv-song 1\ntrack 0\nend\npattern 0 rows 1\nend\n", "6:1", "expected an 'order' line"},
        {"qolv-song 1\ntrack 0\nend\norder 0 1\npattern 0 rows 1\nend\n", "4:9", "names pattern 1, but there is only 1 pattern"},
        {"qolv-song 1\ntrack 0\nend\norder 0 2\npattern 0 rows 1\nend\npattern 1 rows 1\nend\n", "4:9",
         "names pattern 2, but there are only 2 patterns"},
        {"qolv-song 1\ntrack 0\nend\norder 0\nplay 0 1 1\npattern 0 rows 1\nend\n", "5:10", "expected 1 play bytes"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 0\nend\n", "5:16", "row count out of range (1..128)"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 lines 4\nend\n", "5:11", "expected 'rows'"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n01 | C-4 00\n00 | C-4 00\nend\n", "7:1",
         "expected a row after row 1, found row 0"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n04 | C-4 00\nend\n", "6:1", "row number out of range"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n00 | H-4 00\nend\n", "6:6", "expected a note"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n00 | C-4 0\nend\n", "6:10", "expected an instrument"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n00 | C-4 00 .. .. Vibrato:10\nend\n", "6:19",
         "expected an effect (SetLevel, Legato"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n00 | C-4 00 .. .. SetLevel:1\nend\n", "6:28",
         "expected an effect parameter"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n00 | C-4 00 .. .. . . 01\nend\n", "6:23",
         "expected '|' or end of line after the second effect"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n00 | ... .. | C-4 00\nend\n", "6:15",
         "expected at most 1 tracks"},
        {"qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 4\n00 C-4\nend\n", "6:4", "expected '|' after the row number"},
        {"qolv-song 1\ninstrument 0\n  kind 1\nend\n", "3:8", "expected a patch block for an instrument of kind 1"},
        {"qolv-song 1\ninstrument 0\n  kind 0\n  patch\n  end\nend\n", "3:8", "kind 0 has no patch"},
        {"qolv-song 1\ninstrument 0\n  patch\n    wave1 square\n  end\nend\n", "4:11",
         "expected wave1 (sine, saw, off, sample or a number)"},
        {"qolv-song 1\ninstrument 0\n  patch\n    mod env3 toPitch1 1\n  end\nend\n", "4:9",
         "expected a matrix row (mod1, mod2, env1, env2)"},
        {"qolv-song 1\ninstrument 0\n  patch\n    env1 1 2 3\n  end\nend\n", "4:15", "expected release"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n  end\nend\n", "3:8", "zone 0 needs a sample"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    sample file \"missing.wav\"\n  end\nend\n", "4:5", "missing.wav"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    sample file missing.wav\n  end\nend\n", "4:17",
         "expected a file path in double quotes"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    sample generate sine freq=99999\n  end\nend\n", "4:31",
         "freq out of range"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    sample generate sine pitch=3\n  end\nend\n", "4:26",
         "expected a generator setting"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    sample generate sine seconds=0.01 zip\n  end\nend\n", "4:39",
         "expected raw, gsm or end of line"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    length 10\n    sample generate sine seconds=0.01\n  end\nend\n", "5:5",
         "the sample has 220 samples; the zone length 10 needs 5"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    channels 2\n    sample generate sine seconds=0.01\n  end\nend\n",
         "4:14", "channels 2 needs a right channel"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    sample generate noise\n    left generate noise\n  end\nend\n", "5:5",
         "'left' after 'sample'"},
        {"qolv-song 1\ninstrument 0\n  rowSync 1\nend\nsong\n  instrumentExtras off\nend\ntrack 0\nend\norder 0\n"
         "pattern 0 rows 1\nend\n",
         "3:3", "rowSync needs instrumentExtras in the song block"},
        {"qolv-song 1\nsong\n  reverbTap 10\nend\n", "3:15", "expected comb gain after '10'"},
        {"qolv-song 1\nbogus\n", "2:1", "expected song, track, instrument, slot, order, play or pattern"},
        {"qolv-song 1\nsong\n  masterVolume \"1\"\nend\n", "3:16", "found a string"},
        {"qolv-song 1\ninstrument 0\n  zone 0\n    sample file \"x.wav\n  end\nend\n", "4:17", "closing '\"'"},
    };
    for (const auto& c : cases) {
        std::string file = write("song.qsong", c.text);
        // A new desc and error for each case keep a failed parse from leaving anything that the
        // next case's checks would see.
        ImageDesc desc;
        std::string error;
        // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the streamed
        // text identifies which song it was.
        EXPECT_FALSE(readSongSource(file, desc, error)) << c.text;
        // The closing ": " ends the column number: without it an expected 3:1 would also accept an
        // error at 3:15.
        std::string where = file + ":" + c.where + ": ";
        // With position 0, rfind tries a match only at the start of the string, so a location
        // quoted later in the message does not count.
        EXPECT_EQ(error.rfind(where, 0), 0u) << "expected at " << c.where << ": " << error << "\n" << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << "expected '" << c.message << "' in: " << error;
        // A report must stay on one line even where it quotes a piece of the source, such as
        // 'fast'.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

}  // namespace
