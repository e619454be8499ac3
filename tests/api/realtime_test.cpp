// The real-time promise of the header: once the threads are set, rendering (taking a swapped
// song at its row boundary included), and the position, meters and tell, allocate nothing.
#include <gtest/gtest.h>

#include <vector>

#include "api_support.h"
#include "counting_allocator.inc"
#include "paths.h"

namespace {

// Counts allocations around a mixed run of renders and queries and requires the difference to be
// zero, with one thread and with three. Whatever may allocate (the open, the buffers, the threads,
// the swap request) comes before the baseline is read, so that only the calls in the loop are
// measured.
TEST(RealTime, RenderingAndTakingASwapAllocateNothing) {
    const std::vector<uint8_t> other = readBytes(sourcePath("fuzz/corpus/load/rich.qolv"));
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        SongPtr song = openSong(builtInImagePath());
        ASSERT_EQ(qolv_set_threads(song.get(), threads), QOLV_OK);
        std::vector<int16_t> s16(2 * 4096);
        std::vector<float> floats(2 * 4096);
        float meters[QOLV_MAX_TRACKS];
        qolv_peaks peaks{sizeof(qolv_peaks), QOLV_MAX_TRACKS, meters, 0.0f, 0};
        qolv_position position{};
        QOLV_INIT_SIZE(position);
        // A song with frames behind it takes a swap at a row boundary, not at once, so this render
        // leaves the taking to the measured calls.
        ASSERT_EQ(qolv_render_s16(song.get(), s16.data(), 1000), 1000u);
        ASSERT_EQ(qolv_swap_memory(song.get(), other.data(), other.size(), nullptr), QOLV_OK);
        const long before = allocations.load();
        size_t rendered = 0;
        for (size_t call : {size_t{1}, size_t{441}, size_t{4096}, size_t{777}, size_t{4096}, size_t{3000}}) {
            rendered += qolv_render_s16(song.get(), s16.data(), call);
            rendered += qolv_render_float(song.get(), floats.data(), call);
            qolv_get_position(song.get(), &position);
            qolv_take_peaks(song.get(), &peaks);
            qolv_tell(song.get());
            qolv_swap_pending(song.get());
        }
        EXPECT_EQ(allocations.load() - before, 0);
        // 12411 frames through each of the two variants, 24822 in all: no call came up short.
        EXPECT_EQ(rendered, 2u * (1 + 441 + 4096 + 777 + 4096 + 3000));
        EXPECT_EQ(qolv_swap_pending(song.get()), 0) << "the swap was taken in those renders";
    }
}

}  // namespace
