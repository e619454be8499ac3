// qolv-dump, run as a program on images written to a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "json_lite.h"
#include "odd_images.h"
#include "paths.h"
#include "song/image_model.h"
#include "tool_runner.h"

using namespace qolv;

namespace {

// Every test gets its own temporary directory with the small song already written to song.qolv.
// Tests that need another image overwrite that file and then call dump() or json(), which read
// whatever it holds at that moment.
class DumpTool : public ::testing::Test {
protected:
    void SetUp() override {
        desc = smallSong();
        image = writeImage(desc);
        imagePath = dir.file("song.qolv");
        writeWhole(imagePath, image);
    }
    // Does not check the exit status, because tests of failing runs use it too. Callers have to
    // check it themselves.
    RunResult dump(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return runProgram(dumpTool(), args, options);
    }
    // Runs the tool a second time, separately from any text dump. It uses EXPECT because ASSERT
    // works only in functions that return void, so after a failed run or parse the test goes on
    // with whatever value j holds.
    Json json() {
        RunResult r = dump({imagePath, "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        Json j;
        std::string error;
        EXPECT_TRUE(parseJson(r.out, j, error)) << error;
        return j;
    }

    TempDir dir;
    // desc and image keep describing the small song throughout a test. Tests change copies of
    // them, so image can be written back later as the ordinary case.
    ImageDesc desc;
    std::vector<uint8_t> image;
    std::string imagePath;
};

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST_F(DumpTool, SummaryShowsHeaderTimingLengthAndBytesConsumed) {
    RunResult r = dump({imagePath});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& s = r.out;
    const std::string size = std::to_string(image.size());
    // Both numbers are the file size, which shows that the parser read up to the last byte. The
    // absence of a trailing bytes note below is the other half of that check.
    EXPECT_TRUE(contains(s, size + " bytes, " + size + " consumed by the parse\n")) << s.substr(0, 200);
    EXPECT_FALSE(contains(s, "trailing bytes"));
    EXPECT_TRUE(contains(s, "2 patterns, 2 tracks, order length 3, 2 instruments"));
    EXPECT_TRUE(contains(s, "tempo 250, 8 rows per beat, master volume 0.8\n"));
    // 2646000 / (250 * 8) gives 1323 samples per row, and a sixth of that, rounded down, gives 220
    // per tick. A row lasts one frame more than samplesPerRow, hence 1324.
    EXPECT_TRUE(contains(s, "samplesPerRow 1323, samplesPerTick 220: a row lasts 1324 frames"));
    // The order plays patterns 0, 1 and 0 with 4, 8 and 4 rows, which makes 16. 16 * 1324 is 21184
    // frames, or 0.480 seconds at 44100 frames a second.
    EXPECT_TRUE(contains(s, "one pass of the order list: 16 rows, 21184 frames, 0.480 s"));
    // Order list with the play matrix: position 2 has track 1 switched off.
    EXPECT_TRUE(contains(s, "    0: pattern   0  ##\n"));
    EXPECT_TRUE(contains(s, "    1: pattern   1  ##\n"));
    EXPECT_TRUE(contains(s, "    2: pattern   0  #.\n"));
    // Tracks, instruments and zones.
    EXPECT_TRUE(contains(s, "track 1: 2 note columns, 4 voices"));
    EXPECT_TRUE(contains(s, "pan 0.3, delay send 40"));
    EXPECT_TRUE(contains(s, "LFO on, rate 0.01 degrees a sample, depth 5"));
    EXPECT_TRUE(contains(s, "instrument 0: sample instrument (kind 0), sample format 3 (stored at the playback rate)"));
    EXPECT_TRUE(contains(s, "zone 0: root key C-4 (48), length 4000, loop 100..3900 (loop mode 1)"));
    EXPECT_TRUE(contains(s, "mono (channels 1): raw 4000 samples"));
    EXPECT_TRUE(contains(s, "stereo: left raw 3000 samples, right raw 3000 samples"));
    EXPECT_TRUE(contains(s, "default level 0.75"));
}

TEST_F(DumpTool, PatternGridShowsNotesColumnsAndEffectsRowByRow) {
    RunResult r = dump({imagePath});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& s = r.out;
    EXPECT_TRUE(contains(s, "  pattern 0: 4 rows\n"));
    // The spacing is part of the check. Track 0 has one note column and track 1 has two, so the
    // second cell holds a second note field even where it is empty. Pattern 0 has no effects,
    // which leaves its effect columns one character wide.
    EXPECT_TRUE(contains(s, "      0 | C-4 00 .. .. . . | G-4 01 ... .. .. .. . .\n")) << s;
    EXPECT_TRUE(contains(s, "      3 | === .. .. .. . . | ... .. ... .. .. .. . .\n"));
    // Effects as the song source names them; each track's effect columns as wide as its widest.
    EXPECT_TRUE(contains(s, "      2 | ... .. .. .. .           .           | C-5 01 E-5 01 .. 60 . .\n")) << s;
    // SetLevel:C0 is 11 characters long, and both effect columns of track 0 are padded to that
    // width on every row of this pattern, including the second one, which is empty.
    EXPECT_TRUE(contains(s, "      5 | D-4 00 .. .. SetLevel:C0 .           | "));
}

TEST_F(DumpTool, EffectsAreSpelledAsInTheSongSource) {
    struct Case {
        uint8_t type, param;
        const char* text;
    };
    // Covers the different spellings: a name with its parameter in two hex digits, a name alone
    // for Legato, and the decimal type number where a type has no name, so type 42 with 0x10 reads
    // 42:10. Type 0 with a parameter of 5 is still shown, not treated as an empty column.
    const Case cases[] = {
        {3, 0xC0, "SetLevel:C0"}, {5, 0, "Legato"},      {8, 0x28, "SetCutoff:28"}, {9, 2, "SampleOffset:02"},
        {17, 0xFF, "SetReverbSend:FF"}, {23, 4, "FadeIn:04"}, {42, 0x10, "42:10"}, {0, 5, "0:05"},
    };
    for (const Case& c : cases) {
        ImageDesc d = smallSong();
        // Cells are stored row by row, so row 1, track 0 of a song with two tracks is index 1 * 2
        // + 0. Bytes 34 and 35 of the cell are the type and parameter of its first effect.
        d.patterns[0].cells[1 * 2 + 0][34] = c.type;
        d.patterns[0].cells[1 * 2 + 0][35] = c.param;
        writeWhole(imagePath, writeImage(d));
        RunResult r = dump({imagePath});
        ASSERT_EQ(r.status, 0) << r.err;
        // The empty second column is a single dot padded to the width of the text. Legato has 6
        // characters, so 5 spaces follow the dot.
        const std::string pad(std::string(c.text).size() - 1, ' ');
        EXPECT_TRUE(contains(r.out, "      1 | ... .. .. .. " + std::string(c.text) + " ." + pad + " | ")) << c.text;
    }
}

TEST_F(DumpTool, PatchInstrumentsShowTheirFieldsByName) {
    ImageDesc d = smallSong();
    InstrumentDesc& in = d.instruments[0];
    in.kind = 1;
    in.patch.fill(0);
    // Offsets count bytes in the packed patch, where a float can start at an odd address such as
    // 27. Copying with memcpy avoids an unaligned write.
    auto putFloat = [&](int offset, float v) { std::memcpy(in.patch.data() + offset, &v, 4); };
    in.patch[0] = 1;   // wave1 saw
    in.patch[1] = 9;   // wave2: no name
    putFloat(10, 0.002f);  // detuneA
    putFloat(18, 0.2f);    // filterCutoff
    in.patch[26] = 0;      // filterMode lowpass
    putFloat(27, 0.5f);
    putFloat(31, 8.0f);
    putFloat(35, 0.6f);
    putFloat(39, 4.0f);    // env1
    const int32_t lfoRate = 20;
    std::memcpy(in.patch.data() + 63, &lfoRate, 4);
    // The modulation table starts at byte 75 and has 32 bytes, or 8 floats, per source. Row 0,
    // column 6 is byte 99. Four rows end at byte 203, where subLevel begins.
    putFloat(75 + 32 * 0 + 4 * 6, 0.05f);  // mod mod1 toCutoff
    // Row 2, column 4 is byte 155. The neutral value of a level target is 1, not 0, so setting it
    // to 1 removes it from the text listing, while the level entries left at 0 do appear there.
    putFloat(75 + 32 * 2 + 4 * 4, 1.0f);   // env1 toLevel1: the neutral value, not listed
    in.patch[207] = 1;     // subEnabled
    putFloat(203, 0.5f);   // subLevel
    const int64_t glide = 4000000;
    std::memcpy(in.patch.data() + 212, &glide, 8);
    putFloat(220, 1.0f);
    putFloat(224, 1.0f);
    writeWhole(imagePath, writeImage(d));

    RunResult r = dump({imagePath});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& s = r.out;
    // Wave number 9 has no name and is printed as a number. The JSON follows the same rule, with a
    // string for saw and a number for 9.
    EXPECT_TRUE(contains(s, "      wave1 saw, wave2 9, shape1 0, shape2 0, detuneA 0.002, detuneB 0\n")) << s;
    EXPECT_TRUE(contains(s, "      filterMode lowpass, filterCutoff 0.2, filterResonance 0\n"));
    EXPECT_TRUE(contains(s, "      env1 0.5 8 0.6 4, env2 0 0 0 0 (attack decay sustain release)\n"));
    EXPECT_TRUE(contains(s, "      lfo1Rate 20, lfo1Speed 0, lfo2Rate 0, lfo2Speed 0\n"));
    EXPECT_TRUE(contains(s, "      subEnabled on, subLevel 0.5, glideStep 4000000, glideSpeed 0\n"));
    EXPECT_TRUE(contains(s, "      mod mod1 toCutoff 0.05, env1 toLevel2 0, env2 toLevel1 0, env2 toLevel2 0\n")) << s;

    Json j = json();
    const Json& f = j["instruments"][0]["patchFields"];
    EXPECT_EQ(f["wave1"].text, "saw");
    EXPECT_EQ(f["wave2"].number, 9);
    EXPECT_EQ(f["filterMode"].text, "lowpass");
    // Reads the text back as a float, because 0.002f widened to double is not the same value as
    // the double 0.002 and a direct comparison would fail.
    EXPECT_EQ(std::strtof(f["detuneA"].text.c_str(), nullptr), 0.002f);
    EXPECT_EQ(f["env1"]["decay"].number, 8);
    EXPECT_EQ(f["lfo1Rate"].number, 20);
    EXPECT_EQ(std::strtof(f["mod"]["mod1"]["toCutoff"].text.c_str(), nullptr), 0.05f);
    // The JSON lists this entry although the text leaves it out, so neutral values are dropped
    // only from the text form.
    EXPECT_EQ(f["mod"]["env1"]["toLevel1"].number, 1);
    EXPECT_EQ(f["subEnabled"].number, 1);
    EXPECT_EQ(f["glideStep"].number, 4000000);
    // A sample instrument has no patch.
    EXPECT_EQ(j["instruments"][1]["patchFields"].type, Json::Null);
}

TEST_F(DumpTool, WarnsAboutOddValuesOnStderrAndInTheJson) {
    for (const images::OddImage& o : images::oddImages()) {
        SCOPED_TRACE(o.name);
        writeWhole(imagePath, o.image);
        RunResult r = dump({imagePath});
        // An odd value is a warning and not an error: the status stays 0 and the full dump still
        // goes to stdout, while the warnings go to stderr.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out, "");
        // One line per warning, each "qolv-dump: warning: FIELD ... at offset N ...".
        std::vector<std::string> lines;
        // Splits stderr at the newlines. The assertion inside also requires the last line to end
        // with one; without it, end + 1 would wrap to 0 and the loop would start over.
        for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
            end = r.err.find('\n', at);
            ASSERT_NE(end, std::string::npos) << r.err;
            lines.push_back(r.err.substr(at, end - at));
        }
        ASSERT_FALSE(lines.empty());
        bool found = false;
        for (const std::string& line : lines) {
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix.
            EXPECT_EQ(line.rfind("qolv-dump: warning: ", 0), 0u) << line;
            EXPECT_NE(line.find(" at offset "), std::string::npos) << line;
            // One odd value may cause several warnings, so it is enough that one line contains the
            // expected text, while every line must have the right form.
            found = found || contains(line, o.warning);
        }
        EXPECT_TRUE(found) << r.err;

        Json j = json();
        const Json& warnings = j["warnings"];
        // Stops here if the counts differ, because the loop below pairs the two lists by index.
        ASSERT_EQ(warnings.size(), lines.size());
        for (size_t k = 0; k < lines.size(); ++k) {
            EXPECT_EQ("qolv-dump: warning: " + warnings[k]["message"].text, lines[k]);
            EXPECT_EQ(warnings[k]["message"].text.rfind(warnings[k]["field"].text, 0), 0u);
            // The offset is turned into an integer before to_string, which would otherwise print a
            // double with decimals, such as 29.000000.
            EXPECT_NE(warnings[k]["message"].text.find(" at offset " + std::to_string(
                                                            static_cast<uint64_t>(warnings[k]["offset"].number))),
                      std::string::npos);
        }
    }
    // An ordinary image has none.
    writeWhole(imagePath, image);
    RunResult r = dump({imagePath});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json()["warnings"].size(), 0u);
}

// The timing and pass length shown are the library's: one pass is what qolv-render writes by
// default, for ordinary and odd images alike (a tempo of 0 or below makes rows of one frame).
TEST_F(DumpTool, OnePassIsTheLengthQolvRenderWrites) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {{"small song", image}};
    for (const images::OddImage& o : images::oddImages()) cases.push_back({o.name, o.image});
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        writeWhole(imagePath, bytes);
        Json j = json();
        const Json& timing = j["timing"];
        // A row plays samplesPerRow + 1 frames, so even a samplesPerRow of 0 gives rows of one
        // frame and a pass that is not empty.
        EXPECT_EQ(timing["songFrames"].number,
                  timing["songRows"].number * (timing["samplesPerRow"].number + 1));
        const std::string out = dir.file("pass.raw");
        RunResult r = runProgram(renderTool(), {imagePath, "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        // The raw output takes 4 bytes per frame. The small song with its 21184 frames must
        // therefore give a file of 84736 bytes.
        EXPECT_EQ(static_cast<double>(readWhole(out).size()), 4 * timing["songFrames"].number);
        // Removes the output before the next image, so that a later size check cannot be met by a
        // file left from an earlier run.
        std::remove(out.c_str());
    }
}

TEST_F(DumpTool, WithoutAnImageItShowsTheBuiltInSong) {
    const std::string builtIn = buildPath("data/song.qolv");
    RunResult own = dump({});
    ASSERT_EQ(own.status, 0) << own.err;
    RunResult file = dump({builtIn});
    ASSERT_EQ(file.status, 0) << file.err;
    // The same summary but for the name on the first line.
    ASSERT_EQ(own.out.rfind("the built-in song: QOLV song image, ", 0), 0u) << own.out.substr(0, 100);
    // Compares from the first newline onwards, since the first line names the source and has to
    // differ between the two runs.
    EXPECT_EQ(own.out.substr(own.out.find('\n')), file.out.substr(file.out.find('\n')));
    RunResult j = dump({"--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_TRUE(contains(j.out, "\"file\": \"the built-in song\""));
}

TEST_F(DumpTool, JsonCarriesTheSameFactsAndFloatsReadBackExactly) {
    Json j = json();
    ASSERT_EQ(j.type, Json::Object);
    EXPECT_EQ(j["bytes"].number, static_cast<double>(image.size()));
    EXPECT_EQ(j["bytesConsumed"].number, static_cast<double>(image.size()));
    EXPECT_EQ(j["header"]["patternCount"].number, 2);
    EXPECT_EQ(j["header"]["trackCount"].number, 2);
    EXPECT_EQ(j["header"]["orderLength"].number, 3);
    EXPECT_EQ(j["header"]["instrumentCount"].number, 2);
    EXPECT_EQ(j["timing"]["samplesPerRow"].number, 1323);
    EXPECT_EQ(j["timing"]["samplesPerTick"].number, 220);
    EXPECT_EQ(j["timing"]["songRows"].number, 16);
    EXPECT_EQ(j["timing"]["songFrames"].number, 21184);
    EXPECT_EQ(j["order"].size(), 3u);
    EXPECT_EQ(j["order"][2]["playMatrix"][1].number, 0);
    EXPECT_EQ(j["order"][1]["pattern"].number, 1);
    // Floats are the shortest text that reads back as the same single-precision value.
    EXPECT_EQ(std::strtof(j["tracks"][0]["pan"].text.c_str(), nullptr), 0.3f);
    // The text must be exactly 0.3. Printing the float widened to double would give
    // 0.30000001192092896, which also reads back correctly but is not the shortest form.
    EXPECT_EQ(j["tracks"][0]["pan"].text, "0.3");
    EXPECT_EQ(std::strtof(j["tracks"][1]["lfoRate"].text.c_str(), nullptr), 0.01f);
    EXPECT_EQ(std::strtof(j["settings"]["delayFeedbackRight"].text.c_str(), nullptr), 0.25f);
    const Json& zone = j["instruments"][1]["zones"][0];
    EXPECT_EQ(zone["channels"].number, 2);
    EXPECT_EQ(zone["right"]["storage"].text, "raw");
    EXPECT_EQ(zone["right"]["samples"].number, 3000);
    EXPECT_EQ(j["instruments"][0]["patch"].type, Json::Null);
    // Cells: pattern 1, row 2, track 1 holds two note columns and a pan byte.
    const Json& c = j["patterns"][1]["cells"][2][1];
    EXPECT_EQ(c["notes"].size(), 2u);
    EXPECT_EQ(c["notes"][0][0].number, 60);
    EXPECT_EQ(c["notes"][1][0].number, 64);
    EXPECT_EQ(c["pan"].number, 96);
    EXPECT_EQ(j["patterns"][1]["cells"][5][0]["effects"][0][1].number, 0xC0);
    // The byte layout covers the image exactly.
    const Json& layout = j["layout"];
    ASSERT_GT(layout.size(), 0u);
    double at = 0;
    for (const Json& sec : layout.items) {
        // Each section has to start where the one before it ended, so a gap or an overlap fails at
        // the section where it occurs. The check after the loop makes the last section end at the
        // file size.
        EXPECT_EQ(sec["offset"].number, at) << sec["section"].text;
        at += sec["bytes"].number;
    }
    EXPECT_EQ(at, static_cast<double>(image.size()));
}

TEST_F(DumpTool, LayoutFollowsConditionalFields) {
    // No reverb, no extras, no LFO: smaller track records and extras; reverb on with combs and
    // a chorus: larger ones. Either way the layout must add up to the image.
    ImageDesc plain = smallSong();
    plain.instrumentExtras = 0;
    plain.tracks[1].lfoEnabled = 0;
    ImageDesc rich = smallSong();
    rich.reverbEnabled = 1;
    rich.reverbTapDelay = {100, 200, 300};
    rich.reverbTapGain = {0.5f, 0.4f, 0.3f};
    rich.tracks[0].reverbSend = 0.2f;
    rich.tracks[0].chorusEnabled = 1;
    rich.tracks[0].chorusDelay = 1024;
    rich.tracks[0].chorusRate = 0.001f;
    // A flag of 2 is neither 0 nor 1. The text must call the LFO off and mention the flag, while
    // the JSON keeps the raw 2.
    rich.tracks[1].lfoEnabled = 2;
    rich.instruments[0].kind = 1;  // a patch instrument: 260 patch bytes
    // The order matters: rich comes last, so the file still holds it when the checks after the
    // loop read it again.
    for (const ImageDesc* d : {&plain, &rich}) {
        std::vector<uint8_t> bytes = writeImage(*d);
        writeWhole(imagePath, bytes);
        Json j = json();
        EXPECT_EQ(j["bytesConsumed"].number, static_cast<double>(bytes.size()));
    }
    Json j = json();
    EXPECT_EQ(j["settings"]["reverbTapDelay"].size(), 3u);
    EXPECT_EQ(j["tracks"][0]["chorusDelay"].number, 1024);
    EXPECT_EQ(j["tracks"][1]["lfoEnabled"].number, 2);
    // The patch is written as hex, two digits for each of its 260 bytes.
    EXPECT_EQ(j["instruments"][0]["patch"].text.size(), 520u);
    RunResult text = dump({imagePath});
    EXPECT_TRUE(contains(text.out, "LFO off (flag 2;"));
    EXPECT_TRUE(contains(text.out, "chorus on, input gain 0, phase offset 0, rate 0.001, depth 0, feedback 0, delay 1024"));
    // Combs are numbered from 0, so the third length is comb 2. One unit of length stands for 4
    // frames: 300 becomes 1200.
    EXPECT_TRUE(contains(text.out, "comb 2: length 300 (a delay of 1200 frames), gain 0.3"));
}

// One failing run. In args, IMG stands for the path of the small song and a leading DIR/ for the
// temporary directory; the test replaces both before the call. The defaults let cases without
// redirection or size limit leave out the last fields.
struct DumpFailure {
    const char* name;
    std::vector<std::string> args;
    const char* stderrHas;
    std::string stdoutPath = {};  // "OUT" is a file outside the temp dir
    uint64_t fileSizeLimit = 0;
};

TEST_F(DumpTool, BadImagesAndFilesFailWithAReason) {
    writeWhole(dir.file("empty.qolv"), std::string());
    std::vector<uint8_t> badMagic = image;
    badMagic[3] = 'W';
    writeWhole(dir.file("magic.qolv"), badMagic);
    std::vector<uint8_t> truncated(image.begin(), image.end() - 3);
    writeWhole(dir.file("short.qolv"), truncated);
    ::mkdir(dir.file("sub").c_str(), 0755);
    const std::vector<DumpFailure> cases = {
        {"missing", {"DIR/none.qolv"}, "No such file or directory", ""},
        {"directory", {"DIR/sub"}, "directory", ""},
        {"empty", {"DIR/empty.qolv"}, "empty", ""},
        {"wrong magic", {"DIR/magic.qolv"}, "magic.qolv: ", ""},
        {"truncated", {"DIR/short.qolv", "--json"}, "short.qolv: ", ""},
        {"output on a full disk", {"IMG"}, "File too large", "OUT", 2000},
        {"json on a full disk", {"IMG", "--json"}, "File too large", "OUT", 2000},
        {"output on the full device", {"IMG"}, "No space left on device", "/dev/full"},
        {"json on the full device", {"IMG", "--json"}, "No space left on device", "/dev/full"},
    };
    TempDir elsewhere;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device that reports a full disk on every write is not present on all systems, so its
        // cases are skipped with a printed note instead of failing.
        if (c.stdoutPath == "/dev/full" && !haveFullDevice()) {
            std::printf("note: no /dev/full here; skipping \"%s\"\n", c.name);
            continue;
        }
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (a == "IMG") a = imagePath;
            if (a.rfind("DIR/", 0) == 0) a = dir.file(a.substr(4));
            args.push_back(a);
        }
        RunOptions options;
        options.stdoutPath = c.stdoutPath == "OUT" ? elsewhere.file("stdout") : c.stdoutPath;
        // A limit of 2000 bytes is smaller than either form of the dump, so writing fails partway,
        // and the tool has to notice this and report it.
        options.fileSizeLimit = c.fileSizeLimit;
        RunResult r = dump(args, options);
        EXPECT_EQ(r.status, 1);
        // A failing run leaves stdout empty, even for the truncated image, so the tool may not
        // print the readable part of an image before it meets the error.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("qolv-dump: ", 0), 0u) << r.err;
        // Exactly one line with the program's prefix: the reason is given once, with no warnings
        // or usage text around it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(DumpTool, CommandLineMistakesExitWithUsageStatus) {
    // In order: an unknown option, two images, --source without -o, --source together with --json,
    // and -o without --source. These give status 2, while a bad file gives 1.
    const std::vector<std::vector<std::string>> cases = {
        {imagePath, "--jsn"},
        {imagePath, imagePath},
        {"--source", imagePath},
        {"--source", imagePath, "--json", "-o", dir.file("x")},
        {imagePath, "-o", dir.file("x")},
    };
    for (const auto& args : cases) {
        RunResult r = dump(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
    // Only the song is left in the directory, so a rejected command line must not have created the
    // output named x.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"song.qolv"});
}

TEST(DumpToolInfo, HelpAndVersion) {
    RunResult help = runProgram(dumpTool(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: qolv-dump [OPTIONS] [IMAGE]"), std::string::npos) << help.out;
    for (const char* option : {"--json", "--source", "-o,--output DIR"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help.err, "");
    RunResult version = runProgram(dumpTool(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("qolv-dump ", 0), 0u);
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
    EXPECT_EQ(version.err, "");
}

TEST_F(DumpTool, SourceWritesADirectoryThatCompilesBackToTheImage) {
    const std::string out = dir.file("src");
    RunResult r = dump({"--source", imagePath, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fileExists(out + "/song.qsong"));
    RunResult c = runProgram(compileTool(), {out + "/song.qsong", "-o", dir.file("back.qolv")});
    ASSERT_EQ(c.status, 0) << c.err;
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two whole binary
    // images, as EXPECT_EQ would.
    EXPECT_TRUE(readWhole(dir.file("back.qolv")) == std::string(image.begin(), image.end()));
}

TEST_F(DumpTool, SourceFailuresLeaveNoDirectory) {
    std::vector<uint8_t> bad = image;
    bad[0] = 'X';
    writeWhole(dir.file("bad.qolv"), bad);
    ::mkdir(dir.file("full").c_str(), 0755);
    // Puts a file into the directory so that it counts as in use. Its content is checked at the
    // end, because a refused run must not touch what was there.
    writeWhole(dir.file("full/keep.txt"), std::string("mine"));
    struct Case {
        const char* name;
        std::string image;
        std::string out;
        const char* stderrHas;
    };
    // All cases share one directory, so anything left behind by one of them also fails the listing
    // check of those after it. The size limit below applies only to the last case, which fails
    // after writing has begun and therefore has to clean up.
    const std::vector<Case> cases = {
        {"bad image", dir.file("bad.qolv"), dir.file("out1"), "bad.qolv: "},
        {"missing parent", imagePath, dir.file("none/out"), "No such file or directory"},
        {"below a file", imagePath, dir.file("song.qolv/out"), "Not a directory"},
        {"a directory in use", imagePath, dir.file("full"), "not empty"},
        {"a file", imagePath, dir.file("bad.qolv"), "not a directory"},
        {"a full disk", imagePath, dir.file("out2"), "File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        if (std::string(c.name) == "a full disk") options.fileSizeLimit = 3000;
        RunResult r = dump({"--source", c.image, "-o", c.out}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"bad.qolv", "full", "song.qolv"}));
    }
    EXPECT_EQ(readWhole(dir.file("full/keep.txt")), "mine");
}

}  // namespace
