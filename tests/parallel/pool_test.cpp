// The track pool: the same stream for any thread count, workers that sleep between visits and
// take up the next one, and nothing allocated while rendering.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/feed.h"
#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "mix/mix.h"
#include "parallel/track_pool.h"
#include "paths.h"

using namespace qolv;

#include "counting_allocator.inc"
#include "files.h"

namespace {

// `frames` frames in visits of 441 frames, the tracks of each block on `threads` threads.
std::vector<int16_t> render(const std::vector<uint8_t>& image, int threads, int frames) {
    std::unique_ptr<Engine> e = startedEngine(image);
    TrackPoolHandle pool = attachTrackPool(*e, threads);
    EXPECT_EQ(trackPoolThreads(*pool), threads);
    EXPECT_EQ(e->stretchRunner.start != nullptr, threads > 1);
    std::vector<int16_t> out(2 * static_cast<size_t>(frames));
    for (int k = 0; k < frames; k += 441) renderFrames(*e, out.data() + 2 * k, std::min(441, frames - k));
    return out;
}

TEST(TrackPool, EveryThreadCountGivesTheSameStream) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    cases.emplace_back("stress", readFile(sourcePath("tests/fixtures/render/stress.qolv")));
    for (const char* name : {"rich", "three-tracks-two-patterns", "samples-mono-stereo", "gsm-pingpong"})
        cases.emplace_back(name, readFile(sourcePath(std::string("fuzz/corpus/load/") + name + ".qolv")));
    constexpr int Frames = 441 * 30;
    for (const auto& [name, image] : cases) {
        ASSERT_FALSE(image.empty()) << name;
        const std::vector<int16_t> one = render(image, 1, Frames);
        bool sounds = false;
        for (int16_t v : one) sounds = sounds || v != one[0];
        EXPECT_TRUE(sounds) << name;
        for (int threads : {2, 3, 16}) EXPECT_TRUE(render(image, threads, Frames) == one) << name << ", " << threads;
    }
}

TEST(TrackPool, ThreadCountsAreClampedAndTheDefaultIsTheCoresAvailable) {
    std::unique_ptr<Engine> e = makeEngine();
    EXPECT_EQ(trackPoolThreads(*attachTrackPool(*e, 0)), 1);
    EXPECT_EQ(trackPoolThreads(*attachTrackPool(*e, 40)), MaxPoolThreads);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cores = CPU_COUNT(&set);
    EXPECT_EQ(defaultRenderThreads(16), std::min(cores, 32));
    EXPECT_EQ(defaultRenderThreads(1), std::min(cores, 2));
    EXPECT_EQ(defaultRenderThreads(0), std::min(cores, 2));
}

TEST(TrackPool, DetachingLeavesTheEngineRenderingOnItsOwnThread) {
    const std::vector<uint8_t> image = readFile(sourcePath("tests/fixtures/render/stress.qolv"));
    const std::vector<int16_t> expected = render(image, 1, 4410);
    std::unique_ptr<Engine> e = startedEngine(image);
    std::vector<int16_t> out(2 * 4410);
    {
        TrackPoolHandle pool = attachTrackPool(*e, 4);
        renderFrames(*e, out.data(), 2205);
    }
    EXPECT_EQ(e->stretchRunner.start, nullptr);
    renderFrames(*e, out.data() + 2 * 2205, 2205);
    EXPECT_TRUE(out == expected);
}

// Visits apart in time, as the player's feeder makes them: the workers go to sleep between
// them (after spinning a while, or at once when told to rest) and take up each next one;
// nothing is allocated after the pool has started.
TEST(TrackPool, VisitsAfterTheWorkersSleptAllocateNothing) {
    const std::vector<uint8_t> image = readFile(sourcePath("tests/fixtures/render/stress.qolv"));
    const std::vector<int16_t> expected = render(image, 1, 441 * 6);
    for (bool rest : {false, true}) {
        std::unique_ptr<Engine> e = startedEngine(image);
        TrackPoolHandle pool = attachTrackPool(*e, 8, rest);
        EXPECT_EQ(e->stretchRunner.rest != nullptr, rest);
        std::vector<int16_t> out(2 * 441 * 6);
        const long before = allocations.load();
        for (int visit = 0; visit < 6; ++visit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(visit % 2 == 0 ? 5 : 0));
            renderFrames(*e, out.data() + 2 * 441 * visit, 441);
        }
        EXPECT_EQ(allocations.load() - before, 0) << rest;
        EXPECT_TRUE(out == expected) << rest;
    }
}

}  // namespace
