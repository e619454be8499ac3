// qolv-dump --source of a song whose source passes what the compiler reads: written all the
// same, with a warning that names the file and the limit; a song within it gets none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "source/file_io.h"
#include "tool_runner.h"

using namespace qolv;

namespace {

// 16 tracks of `columns` note columns, 128 patterns of 128 rows, every column holding a note.
ImageDesc filledSong(uint8_t columns) {
    ImageDesc d = smallSong();
    d.trackCount = 16;
    d.tracks.resize(16, d.tracks[0]);
    for (TrackDesc& t : d.tracks) t.noteColumns = columns;
    for (auto& row : d.playMatrix) row.fill(1);
    PatternDesc p = d.patterns[0];
    p.rows = 128;
    auto cell = p.cells[0];
    // The columns a track uses hold notes; the others are empty, as the source gives them back.
    for (int c = 0; c < 16; ++c) {
        cell[size_t(2 * c)] = c < columns ? uint8_t(48 + c) : NoteEmpty;
        cell[size_t(2 * c + 1)] = c < columns ? 0 : InstrumentNone;
    }
    cell[CellVolume] = 0x40;
    cell[CellPan] = 0x80;
    cell[CellEffect1] = EffectSetLevel, cell[CellParam1] = 0x10;
    cell[CellEffect2] = EffectSetLevel, cell[CellParam2] = 0x20;
    p.cells.assign(size_t(128) * 16, cell);
    d.patterns.assign(128, p);
    return d;
}

TEST(DumpSourceSize, ASourceBeyondTheCompilersLimitIsWrittenWithAWarning) {
    struct Case {
        uint8_t columns;
        bool warned;
    };
    for (const Case c : {Case{1, false}, Case{16, true}}) {
        SCOPED_TRACE(int(c.columns));
        TempDir dir;
        const std::string image = dir.file("song.qolv"), out = dir.file("src");
        writeWhole(image, writeImage(filledSong(c.columns)));
        RunResult r = runProgram(dumpTool(), {"--source", image, "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat((out + "/song.qsong").c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size) > MaxSourceFileBytes, c.warned) << st.st_size;
        if (c.warned) {
            EXPECT_EQ(r.err, "qolv-dump: warning: " + out + "/song.qsong has " + std::to_string(st.st_size) +
                                 " bytes, more than the 16777216 bytes a song source may have: qolv-compile refuses "
                                 "it until it is made smaller\n");
            RunResult compiled = runProgram(compileTool(), {out + "/song.qsong", "-o", dir.file("again.qolv")});
            EXPECT_EQ(compiled.status, 1);
            EXPECT_NE(compiled.err.find("bytes a song source may have"), std::string::npos) << compiled.err;
        } else {
            EXPECT_EQ(r.err, "");
            RunResult compiled = runProgram(compileTool(), {out + "/song.qsong", "-o", dir.file("again.qolv")});
            EXPECT_EQ(compiled.status, 0) << compiled.err;
            EXPECT_TRUE(readWhole(dir.file("again.qolv")) == readWhole(image)) << "the same image again";
        }
    }
}

}  // namespace
