// The whole path the fuzzer drives, over its seeds, over every kept regression input and over
// the odd images the format defines: load, start, and one second through the player's visits.
// Under the sanitizer builds any out-of-table read, overflow or division by zero on the way
// fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/feed.h"
#include "engine/engine.h"
#include "odd_images.h"
#include "paths.h"
#include "song/song.h"

using namespace qolv;

namespace {

// Every folder of kept inputs must hold some: a loop over an empty folder would check nothing.
std::vector<std::filesystem::path> inputs() {
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"fuzz/corpus/load", "tests/fixtures/song/regressions", "tests/fixtures/render"}) {
        const std::filesystem::path path = sourcePath(dir);
        size_t found = 0;
        if (std::filesystem::is_directory(path))
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                    files.push_back(entry.path());
                    ++found;
                }
        EXPECT_GT(found, 0u) << dir << " holds no inputs";
    }
    std::sort(files.begin(), files.end());
    return files;
}

// One second through the player's visits; the sequencer must still be running at its end.
void playOneSecond(Engine& engine, OfflineFeed& feed) {
    std::vector<uint8_t> region(441 * 4);
    for (int visit = 0; visit < 100; ++visit) renderVisit(engine, feed, region.data(), static_cast<uint32_t>(region.size()));
    EXPECT_EQ(engine.life.sequencerRunning.load(), 1);
}

}  // namespace

TEST(WholePath, EveryKeptInputLoadsAndPlaysOrIsRejectedWithAReason) {
    const auto files = inputs();
    ASSERT_FALSE(files.empty());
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
        playOneSecond(*engine, feed);
    }
}

TEST(WholePath, OddImagesLoadAndPlay) {
    const auto odd = images::oddImages();
    ASSERT_FALSE(odd.empty());
    for (const images::OddImage& o : odd) {
        SCOPED_TRACE(o.name);
        auto engine = makeEngine();
        OfflineFeed feed;
        prepareOffline(*engine, feed, 20);
        std::string reason;
        ASSERT_EQ(loadAndStart(*engine, feed, o.image.data(), o.image.size(), &reason), 1) << reason;
        playOneSecond(*engine, feed);
    }
}
