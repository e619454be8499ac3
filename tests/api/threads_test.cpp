// Songs rendered on several threads at once, one thread per song: no state is shared, so each
// gives the frames it gives alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_support.h"
#include "paths.h"

namespace {

TEST(ThreadedSongs, TwoSongsOnTwoThreadsRenderWhatTheyRenderAlone) {
    const std::vector<std::string> images = {builtInImagePath(), sourcePath("fuzz/corpus/load/rich.qolv")};
    constexpr size_t Frames = 60000;
    std::vector<std::vector<int16_t>> alone;
    for (const std::string& image : images) {
        SongPtr song = openSong(image);
        ASSERT_TRUE(song);
        alone.push_back(renderInCalls(song.get(), Frames, {1000}));
    }
    // Both threads open, render, query and close their own song while the other does the same;
    // they start together so that the renders overlap.
    std::vector<std::vector<int16_t>> together(images.size());
    std::vector<int> positions(images.size(), -1);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t k = 0; k < images.size(); ++k) {
        threads.emplace_back([&, k] {
            qolv_error err{};
            SongPtr song(qolv_open_file(images[k].c_str(), &err));
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(images.size())) std::this_thread::yield();
            if (!song) return;
            together[k] = renderInCalls(song.get(), Frames, {k == 0 ? size_t{441} : size_t{2048}});
            qolv_position p{};
            QOLV_INIT_SIZE(p);
            if (qolv_get_position(song.get(), &p) == QOLV_OK) positions[k] = static_cast<int>(p.frame);
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < images.size(); ++k) {
        SCOPED_TRACE(images[k]);
        EXPECT_TRUE(together[k] == alone[k]);
        EXPECT_EQ(positions[k], static_cast<int>(Frames));
    }
}

}  // namespace
