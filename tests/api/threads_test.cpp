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

// Songs with worker threads of their own, on threads of their own, that seek and swap while
// the others render: each renders what it renders alone.
TEST(ThreadedSongs, SeeksAndSwapsOnSongsWithWorkersRenderWhatTheyRenderAlone) {
    const std::vector<std::string> images = {builtInImagePath(), sourcePath("fuzz/corpus/load/rich.qolv"),
                                             sourcePath("fuzz/corpus/load/gsm-pingpong.qolv")};
    constexpr size_t Frames = 20000;
    // The script each song follows: render, seek back, render, swap in its own image again,
    // render past the swap, seek forward.
    auto play = [](qolv_song* song, const std::vector<uint8_t>& image) {
        std::vector<int16_t> out = renderInCalls(song, Frames, {1000});
        EXPECT_EQ(qolv_seek(song, 5000), QOLV_OK);
        std::vector<int16_t> more = renderInCalls(song, Frames, {512});
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_EQ(qolv_swap_memory(song, image.data(), image.size(), nullptr), QOLV_OK);
        more = renderInCalls(song, Frames, {700});
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_EQ(qolv_swap_pending(song), 0);
        EXPECT_EQ(qolv_seek(song, 60000), QOLV_OK);
        more = renderInCalls(song, Frames, {2048});
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::vector<int16_t>> alone;
    for (const std::string& image : images) {
        bytes.push_back(readBytes(image));
        SongPtr song = openSong(image);
        ASSERT_TRUE(song);
        alone.push_back(play(song.get(), bytes.back()));
    }
    std::vector<std::vector<int16_t>> together(images.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t k = 0; k < images.size(); ++k) {
        threads.emplace_back([&, k] {
            SongPtr song(qolv_open_memory(bytes[k].data(), bytes[k].size(), nullptr));
            if (song) qolv_set_threads(song.get(), 3);
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(images.size())) std::this_thread::yield();
            if (song) together[k] = play(song.get(), bytes[k]);
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < images.size(); ++k) {
        SCOPED_TRACE(images[k]);
        EXPECT_EQ(together[k].size(), 4 * 2 * Frames);
        EXPECT_TRUE(together[k] == alone[k]);
    }
}

}  // namespace
