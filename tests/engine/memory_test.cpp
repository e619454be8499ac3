// What an open song costs in resident memory: a small song only what it uses, not the
// engine's megabytes of effect lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "engine/load.h"
#include "engine/lifecycle.h"
#include "images.h"
#include "mix/mix.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ResidentSizeMeaningful = false;  // the sanitizers' shadow memory follows every page
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool ResidentSizeMeaningful = false;
#else
constexpr bool ResidentSizeMeaningful = true;
#endif
#else
constexpr bool ResidentSizeMeaningful = true;
#endif

// The process's resident size in bytes (Linux), or -1.
long long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = -1;
    if (!(statm >> pages >> resident)) return -1;
    return resident * 4096;
}

// A resident size per song, over a few songs opened and played at once, so that one-off
// growth of the heap does not count as the songs'.
long long residentPerSong(const std::vector<uint8_t>& image, int frames) {
    constexpr int Songs = 8;
    const long long before = residentBytes();
    std::vector<std::unique_ptr<Engine>> songs;
    std::vector<int16_t> out(2 * 1024);
    for (int i = 0; i < Songs; ++i) {
        songs.push_back(makeEngine());
        std::string reason;
        EXPECT_EQ(loadSong(*songs.back(), image.data(), image.size(), 0, &reason), 1) << reason;
        startPlayback(*songs.back());
        for (int done = 0; done < frames; done += 1024) renderFrames(*songs.back(), out.data(), 1024, nullptr);
    }
    return (residentBytes() - before) / Songs;
}

}  // namespace

TEST(EngineMemory, ASmallSongTakesWellUnderAMegabyteAndAHalf) {
    if (!ResidentSizeMeaningful || residentBytes() < 0) GTEST_SKIP() << "no resident size to measure here";
    const std::vector<uint8_t> image = writeImage(images::minimal(16));
    // Opened, and after 5 s of sound: about 1.1 MB each (against 9 MB when every effect line
    // was written at open); 1.5 MB leaves room for the allocator, not for one line's pages.
    EXPECT_LT(residentPerSong(image, 0), 1'500'000);
    EXPECT_LT(residentPerSong(image, 5 * 44100), 1'500'000);
}

TEST(EngineMemory, ASongThatUsesTheEffectsPaysForThem) {
    if (!ResidentSizeMeaningful || residentBytes() < 0) GTEST_SKIP() << "no resident size to measure here";
    // The lines are written as used: a song with the reverb on (ten combs of 400 kB) and a
    // delay takes several megabytes once played, so the figure above measures something.
    ImageDesc d = images::minimal(16);
    d.reverbEnabled = 1;
    d.reverbSize = 10;
    for (int i = 0; i < 10; ++i) {
        d.reverbTapDelay.push_back(1000 + 97 * i);
        d.reverbTapGain.push_back(0.5f);
    }
    const std::vector<uint8_t> image = writeImage(d);
    EXPECT_GT(residentPerSong(image, 3 * 44100), 3'000'000);
}

TEST(EngineMemory, ClearsLeaveEveryFloatPositiveZero) {
    // Nonzero values and -0 on and across page edges are cleared; +0 stays +0.
    std::vector<float> line(3 * 1024 + 7, 0.0f);
    const size_t marks[] = {0, 1023, 1024, 2047, 2500, line.size() - 1};
    for (size_t i : marks) line[i] = (i % 2 == 0) ? -0.0f : 3.5f;
    clearUnlessZero(line.data() + 1, line.size() - 1);  // an offset start: edges fall mid-chunk
    EXPECT_TRUE(line[0] == 0.0f && std::signbit(line[0])) << "the float before the line is not the line's";
    for (size_t i = 1; i < line.size(); ++i) {
        ASSERT_EQ(line[i], 0.0f) << i;
        ASSERT_FALSE(std::signbit(line[i])) << i;
    }
}
