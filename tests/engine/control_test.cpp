// Live controls: mute, output gain, jumps, meters, and what a display reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/engine.h"
#include "images.h"
#include "engine/control.h"
#include "engine/feed.h"
#include "song/image_model.h"

using namespace qolv;

namespace {

// Two tracks playing the patch song's notes; two patterns, so that a jump has somewhere to go.
ImageDesc twoTrackSong() {
    ImageDesc d = images::patchSong(WaveSaw);
    d.trackCount = 2;
    // Track 1 is a copy of track 0, so both have the same settings, and the vector's size again
    // agrees with trackCount.
    d.tracks.push_back(d.tracks[0]);
    d.patterns[0] = images::emptyPattern(16, 2);
    d.patterns.push_back(images::emptyPattern(16, 2));
    d.order = {0, 1};
    d.playMatrix.assign(2, d.playMatrix[0]);
    for (auto& row : d.playMatrix) row.fill(1);
    // Track 0 starts its note on row 0 and track 1 on row 4 of both patterns. Tests below clear
    // these cells by position, so moving a note here means changing them too.
    for (int p = 0; p < 2; ++p) {
        images::setNote(d, p, 0, 0, 0, 48, 0);
        images::setNote(d, p, 4, 1, 0, 55, 0);
    }
    return d;
}

struct Session {
    std::unique_ptr<Engine> engine = makeEngine();
    OfflineFeed feed;
    explicit Session(const ImageDesc& d) {
        const std::vector<uint8_t> image = writeImage(d);
        prepareOffline(*engine, feed, 20);
        std::string reason;
        // EXPECT is used because a gtest ASSERT returns from the function, which a constructor
        // does not allow; a failed load is reported and the test goes on.
        EXPECT_EQ(loadAndStart(*engine, feed, image.data(), image.size(), &reason), 1) << reason;
    }
    // Successive calls continue the song from where the last one stopped. The output is
    // interleaved stereo, so 20000 frames fill 40000 samples, and FrameBytes must equal two
    // int16_t for the byte count to match the vector.
    std::vector<int16_t> render(uint32_t frames) {
        std::vector<int16_t> out(2 * frames);
        renderVisit(*engine, feed, reinterpret_cast<uint8_t*>(out.data()), frames * FrameBytes);
        return out;
    }
};

// The sum of magnitudes is 0 only when every sample is 0, and it grows in proportion to the gain.
// Widening to int before abs lets -32768 become 32768.
int64_t energy(const std::vector<int16_t>& s) {
    int64_t e = 0;
    for (int16_t v : s) e += std::abs(static_cast<int>(v));
    return e;
}

}  // namespace

TEST(Controls, UntouchedControlsLeaveTheOutputAsTheSongMakesIt) {
    Session a(twoTrackSong()), b(twoTrackSong());
    setOutputGainDb(*b.engine, 6.0);
    setOutputGainDb(*b.engine, 0.0);
    setTrackMuted(*b.engine, 1, true);
    setTrackMuted(*b.engine, 1, false);
    const auto x = a.render(30000), y = b.render(30000);
    EXPECT_EQ(x, y);
    // Two silent renders would also be equal, so the song must be heard.
    EXPECT_GT(energy(x), 0);
}

TEST(Controls, MutingEveryTrackSilencesTheOutputAndUnmutingBringsItBack) {
    Session s(twoTrackSong());
    setTrackMuted(*s.engine, 0, true);
    setTrackMuted(*s.engine, 1, true);
    EXPECT_TRUE(trackMuted(*s.engine, 1));
    EXPECT_FALSE(trackMuted(*s.engine, 99));
    EXPECT_EQ(energy(s.render(20000)), 0) << "no reverb or delay in the song: nothing else sounds";
    setTrackMuted(*s.engine, 0, false);
    EXPECT_GT(energy(s.render(20000)), 0);
}

TEST(Controls, MutingOneTrackLeavesTheOthersSamples) {
    ImageDesc onlyFirst = twoTrackSong();
    // Without track 1's notes the song is the reference: a muted track must change no sample of
    // the mix.
    for (int p = 0; p < 2; ++p) images::cell(onlyFirst, p, 4, 1) = images::emptyCell();
    Session a(onlyFirst), b(twoTrackSong());
    setTrackMuted(*b.engine, 1, true);
    EXPECT_EQ(a.render(40000), b.render(40000));
}

TEST(Controls, OutputGainScalesTheOutput) {
    Session a(twoTrackSong()), b(twoTrackSong());
    setOutputGainDb(*b.engine, -6.0);
    EXPECT_NEAR(outputGainDb(*b.engine), -6.0, 1e-9);
    const auto x = a.render(20000), y = b.render(20000);
    const double ratio = static_cast<double>(energy(y)) / static_cast<double>(energy(x));
    // -6 dB is a factor of 10^(-0.3), about 0.501; the margin leaves room for rounding to 16-bit
    // samples.
    EXPECT_NEAR(ratio, std::pow(10.0, -6.0 / 20.0), 0.01);
    setOutputGainDb(*b.engine, 1000.0);
    EXPECT_EQ(outputGainDb(*b.engine), 24.0) << "clamped";
}

TEST(Controls, AJumpTakesEffectWhenTheRowEndsAndReleasesTheVoices) {
    ImageDesc d = twoTrackSong();
    // A note here would restart the voice and hide the release checked at the end.
    images::cell(d, 1, 0, 0) = images::emptyCell();  // nothing starts on the row jumped to
    Session s(d);
    // A row lasts one frame longer than samplesPerRow.
    const int32_t rowFrames = s.engine->song.settings.samplesPerRow + 1;
    s.render(static_cast<uint32_t>(rowFrames) / 2);
    EXPECT_FALSE(requestJump(*s.engine, 2)) << "outside the order list";
    EXPECT_FALSE(requestJump(*s.engine, -1));
    ASSERT_TRUE(requestJump(*s.engine, 1));
    EXPECT_EQ(s.engine->clock.playOrderIndex, 0) << "not before the row ends";
    // The voice must be sounding now, or its release stage after the jump would prove nothing.
    EXPECT_NE(s.engine->voices[0].state.env1.stage, StageIdle);
    // Halving loses a frame when rowFrames is odd, and adding 2 passes the boundary either way:
    // 5001 gives 2500 + 2502 = 5002, and so does 5000.
    s.render(static_cast<uint32_t>(rowFrames) / 2 + 2);
    EXPECT_EQ(s.engine->clock.playOrderIndex, 1);
    EXPECT_LE(s.engine->clock.playRow, 1);
    EXPECT_EQ(audibleOrderIndex(*s.engine), 1);
    EXPECT_EQ(s.engine->voices[0].state.env1.stage, StageRelease) << "released as a note-off releases it";
}

TEST(Controls, PassFramesCountsEveryRowOfTheOrderList) {
    Session s(twoTrackSong());
    // Two order entries of 16 rows each make the 32 rows.
    EXPECT_EQ(passFrames(*s.engine), 32 * (static_cast<int64_t>(s.engine->song.settings.samplesPerRow) + 1));
}

TEST(Controls, MetersHoldTheirPeaksUntilTaken) {
    Session s(twoTrackSong());
    EXPECT_EQ(soundingVoices(*s.engine), 0);
    s.render(20000);
    EXPECT_GE(soundingVoices(*s.engine), 1);
    Peaks p = takePeaks(*s.engine);
    EXPECT_GT(p.track[0], 0.0f);
    EXPECT_GT(p.master, 0.0);
    EXPECT_LE(p.master, 1.0);
    EXPECT_EQ(p.clippedSamples, 0);
    // Nothing is rendered between the two calls, so zeros here show that taking the peaks clears
    // them.
    p = takePeaks(*s.engine);
    EXPECT_EQ(p.track[0], 0.0f);
    EXPECT_EQ(p.master, 0.0);
    // 24 dB is a factor of about 15.8, enough to overdrive the mix. A master peak above 1.0 means
    // it is measured after the gain and before clipping.
    setOutputGainDb(*s.engine, 24.0);
    s.render(20000);
    p = takePeaks(*s.engine);
    EXPECT_GT(p.master, 1.0);
    EXPECT_GT(p.clippedSamples, 0);
}
