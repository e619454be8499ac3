// The whole path the fuzzer drives, over its seeds and over every input a fuzzer ever found:
// load, start, and one second through the player's visits. Under the sanitizer builds any
// out-of-table read, overflow or division by zero on the way fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "playback/playback.h"
#include "engine.h"
#include "paths.h"
#include "song/song.h"

namespace {

std::vector<std::filesystem::path> inputs() {
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"fuzz/corpus/load", "tests/fixtures/song/regressions", "tests/fixtures/render"}) {
        const std::filesystem::path path = sourcePath(dir);
        if (!std::filesystem::is_directory(path)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(WholePath, EveryKeptInputLoadsAndPlaysOrIsRejectedWithAReason) {
    const auto files = inputs();
    ASSERT_FALSE(files.empty());
    std::vector<uint8_t> region(441 * 4);
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto engine = makeEngine();
        OfflineFeed feed;
        prepareOffline(*engine, feed, 20);
        std::string reason;
        const int started = loadAndStart(*engine, feed, bytes.data(), bytes.size(), &reason);
        EXPECT_EQ(started == 1, validateImage(bytes.data(), bytes.size()).empty());
        if (!started) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        for (int visit = 0; visit < 100; ++visit)
            renderVisit(*engine, feed, region.data(), static_cast<uint32_t>(region.size()));
        EXPECT_EQ(engine->life.sequencerRunning.load(), 1);
    }
}

}  // namespace
