// Long play: 30 minutes of audio from every test image and from the built-in song, through the
// same visits the player makes. Run only when QOLV_LONG=1 (./test --long); meant for the
// sanitizer build, where any fault ends the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "engine/feed.h"
#include "engine/engine.h"
#include "images.h"
#include "song/image_model.h"

using namespace qolv;

extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

namespace {

constexpr int64_t Frames = 30LL * 60 * 44100;
constexpr uint32_t VisitFrames = 441;

bool longRun() {
    const char* v = std::getenv("QOLV_LONG");
    return v && std::string(v) == "1";
}

// Renders 30 minutes and checks the song kept playing: the heard position keeps coming back
// to the start of the order list, and a song with notes keeps sounding.
void playLong(const uint8_t* image, size_t size, bool sounds) {
    auto engine = makeEngine();
    OfflineFeed feed;
    prepareOffline(*engine, feed, 20);
    std::string reason;
    ASSERT_EQ(loadAndStart(*engine, feed, image, size, &reason), 1) << reason;
    std::vector<uint8_t> region(VisitFrames * 4);
    int64_t soundingVisits = 0;
    int64_t lateSoundingVisits = 0;  // in the last of the 30 minutes
    int64_t returnsToStart = 0;
    bool away = false;
    for (int64_t done = 0; done < Frames; done += VisitFrames) {
        renderVisit(*engine, feed, region.data(), static_cast<uint32_t>(region.size()));
        for (uint8_t b : region)
            if (b != 0) {
                ++soundingVisits;
                if (done >= Frames - 60 * 44100) ++lateSoundingVisits;
                break;
            }
        const bool atStart = audibleOrderIndex(*engine) == 0 && audibleRow(*engine) == 0;
        if (atStart && away) ++returnsToStart;
        away = !atStart;
    }
    EXPECT_EQ(engine->life.sequencerRunning.load(), 1);
    EXPECT_GE(returnsToStart, 2) << "the order list loops";
    if (sounds) {
        EXPECT_GT(soundingVisits, 0);
        EXPECT_GT(lateSoundingVisits, 0) << "still sounding after 29 minutes";
    }
}

struct Named {
    const char* name;
    ImageDesc (*make)();
    bool sounds;  // the image has notes to hear
};

ImageDesc sineSong() { return images::patchSong(WaveSine); }
ImageDesc sawSong() { return images::patchSong(WaveSaw); }
ImageDesc minimalSong() { return images::minimal(4); }

// Test listings show the image's name rather than the record's bytes.
void PrintTo(const Named& n, std::ostream* os) { *os << n.name; }

class LongPlay : public ::testing::TestWithParam<Named> {};

TEST_P(LongPlay, ThirtyMinutesWithoutAFault) {
    if (!longRun()) GTEST_SKIP() << "long play runs with ./test --long";
    const auto bytes = writeImage(GetParam().make());
    playLong(bytes.data(), bytes.size(), GetParam().sounds);
}

INSTANTIATE_TEST_SUITE_P(TestImages, LongPlay,
                         ::testing::Values(Named{"minimal", minimalSong, false}, Named{"sine", sineSong, true},
                                           Named{"saw", sawSong, true}, Named{"samples", images::sampleSong, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LongPlayBuiltIn, ThirtyMinutesWithoutAFault) {
    if (!longRun()) GTEST_SKIP() << "long play runs with ./test --long";
    ASSERT_GT(qolvEmbeddedSongSize, 0u) << "the build has a built-in song";
    playLong(qolvEmbeddedSong, qolvEmbeddedSongSize, true);
}

}  // namespace
