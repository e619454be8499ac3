// The song swapped while it plays: taken at the next row boundary, the position kept, the old
// song's samples kept while voices read them, and the new image the song from then on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_support.h"
#include "paths.h"

namespace {

qolv_position positionOf(qolv_song* song) {
    qolv_position p{};
    QOLV_INIT_SIZE(p);
    EXPECT_EQ(qolv_get_position(song, &p), QOLV_OK);
    return p;
}

TEST(Swap, OfTheSameImageChangesNoFrame) {
    const std::string image = builtInImagePath();
    const std::vector<uint8_t> bytes = readBytes(image);
    SongPtr plain = openSong(image);
    SongPtr swapped = openSong(image);
    std::vector<int16_t> a = renderInCalls(plain.get(), 30011, {1000});
    std::vector<int16_t> b = renderInCalls(swapped.get(), 30011, {1000});
    qolv_error err{};
    ASSERT_EQ(qolv_swap_memory(swapped.get(), bytes.data(), bytes.size(), &err), QOLV_OK) << err.message;
    EXPECT_EQ(qolv_swap_pending(swapped.get()), 1);
    EXPECT_TRUE(renderInCalls(plain.get(), 60000, {777}) == renderInCalls(swapped.get(), 60000, {777}));
    EXPECT_EQ(qolv_swap_pending(swapped.get()), 0);
    EXPECT_EQ(qolv_tell(swapped.get()), 90011u);
}

TEST(Swap, TakesTheNewSongAtTheNextRowBoundaryAndKeepsThePosition) {
    const std::string first = builtInImagePath();
    const std::string second = sourcePath("fuzz/corpus/load/rich.qolv");
    const std::vector<uint8_t> bytes = readBytes(second);
    SongPtr song = openSong(first);
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
    const uint64_t row = static_cast<uint64_t>(info.samples_per_row) + 1;
    renderInCalls(song.get(), row + 123, {1000});
    ASSERT_EQ(qolv_swap_memory(song.get(), bytes.data(), bytes.size(), nullptr), QOLV_OK);
    // Frame by frame up to the end of row 1: the swap waits for it.
    uint64_t done = row + 123;
    int16_t frame[2];
    while (done < 2 * row) {
        ASSERT_EQ(qolv_swap_pending(song.get()), 1) << "at frame " << done;
        ASSERT_EQ(qolv_render_s16(song.get(), frame, 1), 1u);
        ++done;
    }
    ASSERT_EQ(qolv_render_s16(song.get(), frame, 1), 1u);
    EXPECT_EQ(qolv_swap_pending(song.get()), 0);
    qolv_info now{};
    QOLV_INIT_SIZE(now);
    ASSERT_EQ(qolv_get_info(song.get(), &now), QOLV_OK);
    SongPtr reference = openSong(second);
    qolv_info want{};
    QOLV_INIT_SIZE(want);
    ASSERT_EQ(qolv_get_info(reference.get(), &want), QOLV_OK);
    EXPECT_EQ(now.orders, want.orders);
    EXPECT_EQ(now.tracks, want.tracks);
    const qolv_position p = positionOf(song.get());
    EXPECT_EQ(p.row, 2) << "the first pattern of the second song has more than two rows";
    EXPECT_EQ(p.frame, 2 * row + 1);
    // A restart now is a fresh open of the second image.
    ASSERT_EQ(qolv_restart(song.get()), QOLV_OK);
    EXPECT_TRUE(renderInCalls(song.get(), 50000, {1000}) == renderInCalls(reference.get(), 50000, {1000}));
    EXPECT_EQ(qolv_swap_retained(song.get()), 0);
}

TEST(Swap, BeforeAnyFrameIsTakenAtOnceAndARejectedImageChangesNothing) {
    const std::string second = sourcePath("fuzz/corpus/load/three-tracks-two-patterns.qolv");
    const std::vector<uint8_t> bytes = readBytes(second);
    SongPtr song = openSong(builtInImagePath());
    SongPtr plain = openSong(builtInImagePath());
    std::vector<uint8_t> bad = bytes;
    bad.resize(bytes.size() / 2);
    qolv_error err{};
    EXPECT_EQ(qolv_swap_memory(song.get(), bad.data(), bad.size(), &err), QOLV_ERROR_IMAGE);
    EXPECT_EQ(err.code, QOLV_ERROR_IMAGE);
    EXPECT_NE(std::string(err.message), "");
    EXPECT_EQ(qolv_swap_pending(song.get()), 0);
    EXPECT_TRUE(renderInCalls(song.get(), 20000, {1000}) == renderInCalls(plain.get(), 20000, {1000}));

    // Nothing rendered yet: the new song plays from its first frame, as a fresh open of it.
    SongPtr fresh = openSong(builtInImagePath());
    ASSERT_EQ(qolv_swap_memory(fresh.get(), bytes.data(), bytes.size(), nullptr), QOLV_OK);
    SongPtr reference = openSong(second);
    const std::vector<int16_t> got = renderInCalls(fresh.get(), 20000, {1000});
    EXPECT_EQ(qolv_swap_pending(fresh.get()), 0);
    EXPECT_TRUE(got == renderInCalls(reference.get(), 20000, {1000}));

    // A seek after a swap starts again from the new song.
    ASSERT_EQ(qolv_seek(fresh.get(), 5000), QOLV_OK);
    SongPtr seekReference = openSong(second);
    const std::vector<int16_t> whole = renderInCalls(seekReference.get(), 8000, {8000});
    EXPECT_TRUE(renderInCalls(fresh.get(), 3000, {3000}) == std::vector<int16_t>(whole.begin() + 10000, whole.end()));

    EXPECT_EQ(qolv_swap_memory(nullptr, bytes.data(), bytes.size(), &err), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_swap_memory(fresh.get(), nullptr, 4, &err), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_swap_pending(nullptr), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_swap_retained(nullptr), QOLV_ERROR_NULL);
}

}  // namespace
