// The player's command line: the folders a song source may take sample files from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

using namespace qolv;

namespace {

// Takes the strings by value, so that the parser gets writable, null-terminated text that lives
// until it returns.
int parse(std::vector<std::string> args, PlayerOptions& o) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return parsePlayerOptions(int(argv.size()), argv.data(), o);
}

// A result of -1 means that the options were read and the player may go on; 2 reports a usage
// error.
TEST(PlayerOptions, AllowDirIsRepeatableAndLeavesTheSongInPlace) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> dirs;
        std::vector<std::string> songs;
    };
    // Both spellings, with a space and with =, add a folder in the order given, and a song may
    // stand before, between or after them.
    const Case cases[] = {
        {{"qolv", "song.qsong"}, {}, {"song.qsong"}},
        {{"qolv", "--allow-dir", "kit", "song.qsong"}, {"kit"}, {"song.qsong"}},
        {{"qolv", "--allow-dir", "a", "--allow-dir=/b", "--watch", "s.qsong"}, {"a", "/b"}, {"s.qsong"}},
        {{"qolv", "s.qsong", "--allow-dir", "late"}, {"late"}, {"s.qsong"}},
        {{"qolv", "a.qolv", "--allow-dir", "kit", "b.qsong"}, {"kit"}, {"a.qolv", "b.qsong"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        // New for each case, since folders and songs are appended.
        PlayerOptions o;
        EXPECT_EQ(parse(c.args, o), -1);
        EXPECT_EQ(o.allowDirs, c.dirs);
        EXPECT_EQ(o.songs, c.songs);
    }
    PlayerOptions o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"qolv", "--allow-dir"}, o), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--allow-dir"), std::string::npos);
}

TEST(PlayerOptions, ThePeriodIsOneOfThreeLengthsAndTheDefaultIsTheOneTheOutputWasMadeFor) {
    struct Case {
        std::vector<std::string> args;
        int status;
        int period;
    };
    // 1000 lies between allowed lengths and is still refused, as are 256 and 4096, one doubling
    // outside the range. The period 0 in the refused rows is not compared.
    const Case cases[] = {
        {{"qolv"}, -1, 1024},
        {{"qolv", "--period", "2048"}, -1, 2048},
        {{"qolv", "--period=512", "song.qolv"}, -1, 512},
        {{"qolv", "--period", "1000"}, 2, 0},
        {{"qolv", "--period", "4096"}, 2, 0},
        {{"qolv", "--period", "256"}, 2, 0},
        {{"qolv", "--period"}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        PlayerOptions o;
        // Google Test allows one capture of stderr at a time, so each round must fetch its text
        // before the next begins.
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(c.args, o), c.status);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.status == -1) EXPECT_EQ(o.period, c.period);
        else EXPECT_NE(err.find("--period"), std::string::npos) << err;
    }
}

}  // namespace
