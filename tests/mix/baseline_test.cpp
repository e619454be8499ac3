// The engine's block renderer against the per-frame mixer it replaced (tests/support/
// mix_baseline.cpp: one frame at a time, every voice slot of every track visited): over every
// test image, frame for frame, the same 16-bit samples and the same state left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "files.h"
#include "mix_baseline.h"
#include "paths.h"

using namespace qolv;

namespace {

std::vector<std::pair<std::string, std::vector<uint8_t>>> testImages() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const char* dir : {"fuzz/corpus/load", "tests/fixtures/render"})
        for (const auto& entry : std::filesystem::directory_iterator(sourcePath(dir)))
            if (entry.path().extension() == ".qolv") out.emplace_back(entry.path().filename(), readFile(entry.path()));
    return out;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(BaselineMixer, BlocksGiveThePerFrameMixersSamplesOverEveryTestImage) {
    const auto images = testImages();
    ASSERT_GE(images.size(), 8u);
    // Long enough for note-ons, crossfades, chorus wraps (16384 frames) and delay laps.
    constexpr int Frames = 44100 + 16384 + 129;
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        std::unique_ptr<Engine> reference = startedEngine(image);
        std::unique_ptr<Engine> blocks = startedEngine(image);
        std::vector<int16_t> out(2 * Frames);
        // The engine in calls of odd sizes, so that blocks are cut anywhere.
        for (int done = 0, call = 1; done < Frames; call = call * 3 % 1021 + 1) {
            const int n = std::min(call, Frames - done);
            renderFrames(*blocks, out.data() + 2 * done, n, nullptr);
            done += n;
        }
        int mismatches = 0;
        for (int f = 0; f < Frames && mismatches < 5; ++f) {
            baseline::renderFrame(*reference);
            if (reference->frame.outLeft != out[2 * f] || reference->frame.outRight != out[2 * f + 1]) {
                ADD_FAILURE() << "frame " << f << ": per-frame " << reference->frame.outLeft << ","
                              << reference->frame.outRight << ", blocks " << out[2 * f] << "," << out[2 * f + 1];
                ++mismatches;
            }
        }
        // The state both leave: the fades, the delay and reverb heads, each track's chorus and
        // cutoff drive, and the last frame's accumulators.
        EXPECT_TRUE(sameBits(reference->life.masterLevel.load(), blocks->life.masterLevel.load()));
        EXPECT_EQ(reference->delayLineLeft.writePosition, blocks->delayLineLeft.writePosition);
        EXPECT_EQ(reference->delayLineRight.readPosition, blocks->delayLineRight.readPosition);
        EXPECT_EQ(reference->reverb.combWrite, blocks->reverb.combWrite);
        EXPECT_TRUE(sameBits(reference->reverb.lowpassSecond, blocks->reverb.lowpassSecond));
        EXPECT_TRUE(sameBits(reference->frame.mixLeft, blocks->frame.mixLeft));
        for (int t = 0; t < MaxTracks; ++t) {
            SCOPED_TRACE(t);
            const TrackState& a = reference->trackState[t];
            const TrackState& b = blocks->trackState[t];
            EXPECT_EQ(a.chorusWrite, b.chorusWrite);
            EXPECT_TRUE(sameBits(a.chorusReadLeft, b.chorusReadLeft));
            EXPECT_TRUE(sameBits(a.chorusPhase, b.chorusPhase));
            EXPECT_TRUE(sameBits(a.runningCutoff, b.runningCutoff));
            EXPECT_TRUE(sameBits(a.filterEnvelope, b.filterEnvelope));
            EXPECT_EQ(a.declickCount, b.declickCount);
        }
    }
}
