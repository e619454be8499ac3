// A song swapped in at a row boundary: the built-in song swapped for a fresh copy of itself
// sounds on exactly as if nothing had happened.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/live_song.h"
#include "engine/feed.h"

using namespace qolv;

namespace {

std::vector<uint8_t> builtInImage() {
    std::ifstream in(std::string(QOLV_BINARY_DIR) + "/data/song.qolv", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Player {
    std::unique_ptr<Engine> engine = makeEngine();
    OfflineFeed feed;
    explicit Player(const std::vector<uint8_t>& image) {
        prepareOffline(*engine, feed, 20);
        std::string reason;
        EXPECT_EQ(loadAndStart(*engine, feed, image.data(), image.size(), &reason), 1) << reason;
    }
    std::vector<int16_t> render(uint32_t frames) {
        std::vector<int16_t> out(2 * frames);
        renderVisit(*engine, feed, reinterpret_cast<uint8_t*>(out.data()), frames * FrameBytes);
        return out;
    }
};

}  // namespace

TEST(LiveSong, TheBuiltInSongSwappedForACopyOfItselfSoundsOnUnchanged) {
    const std::vector<uint8_t> image = builtInImage();
    ASSERT_FALSE(image.empty());
    Player plain(image), swapped(image);
    // Into the song, where the row effects have moved pans, cutoffs and sends, to a row's start.
    const uint32_t lead = 30 * 44100;
    EXPECT_EQ(plain.render(lead), swapped.render(lead));
    const auto toBoundary = static_cast<uint32_t>(framesToRowBoundary(*swapped.engine));
    EXPECT_EQ(plain.render(toBoundary), swapped.render(toBoundary));
    ASSERT_EQ(framesToRowBoundary(*swapped.engine), 0);

    auto scratch = makeEngine();
    std::string reason;
    ASSERT_EQ(loadSong(*scratch, image.data(), image.size(), 0, &reason), 1) << reason;
    swapSong(*swapped.engine, scratch->song);  // scratch now holds the old song's tables
    for (int second = 0; second < 10; ++second)
        ASSERT_EQ(plain.render(44100), swapped.render(44100)) << "second " << second << " after the swap";
}
