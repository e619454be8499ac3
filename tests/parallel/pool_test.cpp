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

#include "engine/control.h"
#include "engine/feed.h"
#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "engine/live_song.h"
#include "engine/load.h"
#include "mix/mix.h"
#include "parallel/track_pool.h"
#include "paths.h"

using namespace qolv;

#include "counting_allocator.inc"
#include "files.h"
#include "images.h"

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
        // A constant stream would compare equal for any thread count and prove nothing, so at
        // least one sample has to differ from the first.
        for (int16_t v : one) sounds = sounds || v != one[0];
        EXPECT_TRUE(sounds) << name;
        for (int threads : {2, 3, 16}) EXPECT_TRUE(render(image, threads, Frames) == one) << name << ", " << threads;
    }
}

// Six tracks of saws and samples at 275 frames a row (a tick every 45 frames), so that the
// sequencer's events cut most blocks short and land at every distance from a call's ends.
std::vector<uint8_t> quickRowsImage() {
    ImageDesc d = images::empty(6, 16, 2);
    d.tempo = 300;
    d.rowsPerBeat = 32;
    d.instruments = {images::patchInstrument(WaveSaw), images::sampleSong().instruments[0]};
    for (int t = 0; t < 6; ++t) {
        d.tracks[t].voiceCount = 12;
        d.tracks[t].noteColumns = 3;
        for (int p = 0; p < 2; ++p)
            for (int row = t % 3; row < 16; row += 2 + t % 2)
                for (int c = 0; c < 3; ++c)
                    images::setNote(d, p, row, t, c, static_cast<uint8_t>(36 + (7 * c + 5 * t + 3 * row + p) % 40),
                                    static_cast<uint8_t>((t + c) % 2));
    }
    return writeImage(d);
}

// What happens between two calls of a render.
enum class Between { Nothing, Jump, Swap };

// `frames` frames in calls of the sizes of `calls` in turn, on `threads` threads; after the
// fifth call a jump to order position 1 (taken where the row ends), or a swap to `other` at the
// next row's start (the frames up to it rendered in a call of their own).
std::vector<int16_t> renderCalls(const std::vector<uint8_t>& image, const std::vector<uint8_t>& other, int threads,
                                 int frames, const std::vector<int>& calls, Between between) {
    std::unique_ptr<Engine> e = startedEngine(image);
    std::unique_ptr<Engine> scratch = makeEngine();
    std::string reason;
    EXPECT_EQ(loadSong(*scratch, other.data(), other.size(), 0, &reason), 1) << reason;
    TrackPoolHandle pool = attachTrackPool(*e, threads);
    std::vector<int16_t> out(2 * static_cast<size_t>(frames));
    int done = 0;
    for (int call = 0; done < frames; ++call) {
        int n = std::min(calls[call % calls.size()], frames - done);
        if (call == 5 && between == Between::Jump) {
            EXPECT_TRUE(requestJump(*e, 1));
        }
        if (call == 5 && between == Between::Swap) {
            const int toRow = static_cast<int>(framesToRowBoundary(*e));
            if (toRow > 0 && toRow <= frames - done) {
                renderFrames(*e, out.data() + 2 * done, toRow);
                done += toRow;
                n = std::min(n, frames - done);
            }
            swapSong(*e, scratch->song);
        }
        if (n > 0) renderFrames(*e, out.data() + 2 * done, n);
        done += n;
    }
    return out;
}

// Stretches of every length: calls of one frame, of a block and one, of the longest stretch
// and one more, calls that end a frame after a stretch of eight blocks; events every few
// blocks (the stress image) and inside nearly every block (quick rows); a jump and a swap of
// the song between calls. Every thread count gives the stream of one thread.
TEST(TrackPool, StretchesBetweenEventsAndCallEndsGiveTheSameStreamForAnyThreadCount) {
    const std::vector<uint8_t> stress = readFile(sourcePath("tests/fixtures/render/stress.qolv"));
    const std::vector<uint8_t> quick = quickRowsImage();
    ASSERT_FALSE(stress.empty());
    struct Case {
        const char* name;
        const std::vector<uint8_t>& image;
        const std::vector<uint8_t>& other;
        int frames;
        std::vector<int> calls;
        Between between;
    };
    const Case cases[] = {
        {"stress, odd calls", stress, quick, 44100, {1, 127, 1025, 129, 2, 1024, 1, 441, 3000, 128}, Between::Nothing},
        {"stress, jump", stress, quick, 30000, {1023, 1, 1025, 441}, Between::Jump},
        {"stress, swap", stress, quick, 30000, {441, 1, 5000}, Between::Swap},
        {"quick rows, odd calls", quick, stress, 30000, {1, 45, 129, 1024, 1025, 7, 441}, Between::Nothing},
        {"quick rows, swap", quick, stress, 30000, {300, 1, 2048}, Between::Swap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int16_t> one = renderCalls(c.image, c.other, 1, c.frames, c.calls, c.between);
        bool sounds = false;
        for (int16_t v : one) sounds = sounds || v != one[0];
        EXPECT_TRUE(sounds);
        for (int threads : {2, 3, 7, 16})
            EXPECT_TRUE(renderCalls(c.image, c.other, threads, c.frames, c.calls, c.between) == one) << threads;
    }
}

TEST(TrackPool, ThreadCountsAreClampedAndTheDefaultIsTheCoresAvailable) {
    std::unique_ptr<Engine> e = makeEngine();
    // The temporary handle lives to the end of its statement, so this pool is detached again
    // before the next line attaches another to the same engine.
    EXPECT_EQ(trackPoolThreads(*attachTrackPool(*e, 0)), 1);
    EXPECT_EQ(trackPoolThreads(*attachTrackPool(*e, 40)), MaxPoolThreads);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cores = CPU_COUNT(&set);
    // The cores are those in the affinity mask, which may be fewer than the machine has. The
    // expected limit is twice the argument but at least 2: with 8 cores available, 16 gives 8,
    // while 1 and 0 both give 2.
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
