// Seeking, telling, restarting: after qolv_seek(f) a song renders what a fresh song renders
// after discarding f frames, whatever it did before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api_support.h"
#include "paths.h"

namespace {

// Compares 16-bit samples, exactly, between a song that was seeked or restarted and a reference
// rendered straight through from its open. Positions and lengths are in frames, while the vectors
// hold two samples a frame. Further tests cover the end set by the passes, the rounding of
// seconds, null and out-of-range arguments, the frame within a pass, and how the size field of a
// struct bounds what the library writes.
constexpr size_t After = 3000;  // frames compared after each seek

// Takes a start and a count in frames and cuts out the samples, clamping both ends to what is
// there: slice(whole, 60001, 20000) gives samples 120002 up to, not including, 160002. A start
// past the end gives an empty vector.
std::vector<int16_t> slice(const std::vector<int16_t>& frames, uint64_t from, size_t count) {
    const size_t begin = static_cast<size_t>(std::min<uint64_t>(2 * from, frames.size()));
    const size_t end = std::min(frames.size(), begin + 2 * count);
    return std::vector<int16_t>(frames.begin() + static_cast<std::ptrdiff_t>(begin),
                                frames.begin() + static_cast<std::ptrdiff_t>(end));
}

// Renders on from wherever the song stands. The result is cut to the frames delivered, so it is
// shorter than asked when playback ends, and size() / 2 is the true frame count.
std::vector<int16_t> renderNow(qolv_song* song, size_t frames) {
    std::vector<int16_t> out(2 * frames);
    out.resize(2 * qolv_render_s16(song, out.data(), frames));
    return out;
}

uint64_t passFramesOf(qolv_song* song) {
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    EXPECT_EQ(qolv_get_info(song, &info), QOLV_OK);
    return info.pass_frames;
}

// The points to seek to: the start, inside the first visit, odd places, a row end, past the end
// of the first pass.
std::vector<uint64_t> seekPoints(uint64_t pass) {
    std::vector<uint64_t> points = {0, 1, 440, 441, 442, 12345, 40000};
    // The bound keeps the reference render short: with the longest pass let in, 399999 frames, it
    // is 400776 + 3000 frames. A longer pass, or one of 0, leaves just the fixed points.
    if (pass > 0 && pass < 400000) {
        points.push_back(pass - 1);
        points.push_back(pass + 777);
    }
    return points;
}

// What the song did before the seek: nothing, rendered past the point (the seek goes back),
// rendered short of it (the seek goes on from there), a jump asked for (the history is no
// longer a fresh song's).
enum class Before { Nothing, PastThePoint, ShortOfThePoint, AJump };

TEST(Seek, RendersWhatAFreshSongRendersAfterDiscardingTheFramesOnEveryImage) {
    for (const std::string& image : testImagePaths()) {
        SCOPED_TRACE(image);
        SongPtr reference = openSong(image);
        ASSERT_TRUE(reference);
        const std::vector<uint64_t> points = seekPoints(passFramesOf(reference.get()));
        // One reference serves every point, so it must reach After frames past the furthest: 43000
        // frames when only the fixed points are used.
        const uint64_t longest = *std::max_element(points.begin(), points.end()) + After;
        const std::vector<int16_t> whole = renderNow(reference.get(), static_cast<size_t>(longest));
        ASSERT_EQ(whole.size(), 2 * longest);
        for (uint64_t point : points)
            for (Before before : {Before::Nothing, Before::PastThePoint, Before::ShortOfThePoint, Before::AJump}) {
                SCOPED_TRACE("seek to " + std::to_string(point) +
                             ", before: " + std::to_string(static_cast<int>(before)));
                // A new song for each pair of point and history, so that no earlier seek becomes
                // part of the history under test.
                SongPtr song = openSong(image);
                ASSERT_TRUE(song);
                if (before == Before::PastThePoint) renderNow(song.get(), static_cast<size_t>(point + 1234));
                // For points 0 and 1 this renders no frame and equals the case Nothing; for 12345
                // it stops at 6172.
                if (before == Before::ShortOfThePoint) renderNow(song.get(), static_cast<size_t>(point / 2));
                if (before == Before::AJump) {
                    renderNow(song.get(), 5000);
                    ASSERT_EQ(qolv_jump(song.get(), 0), QOLV_OK);
                    // The song has now rendered 25000 frames, so the points up to 12345 lie behind
                    // it and 40000 lies ahead.
                    renderNow(song.get(), 20000);
                }
                ASSERT_EQ(qolv_seek(song.get(), point), QOLV_OK);
                // The new position must show at once, before any frame is rendered from it.
                EXPECT_EQ(qolv_tell(song.get()), point);
                qolv_position p{};
                QOLV_INIT_SIZE(p);
                ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
                EXPECT_EQ(p.frame, point);
                EXPECT_TRUE(renderNow(song.get(), After) == slice(whole, point, After));
                EXPECT_EQ(qolv_tell(song.get()), point + After);
            }
    }
}

// The reference has its controls from the first frame, the other song only after 50000 frames. The
// samples can agree only if the seek keeps the controls and the output from the point on is that
// of a song that had them all along.
TEST(Seek, KeepsTheControlsAndTheThreadsAndCountsFramesAtTheOutputRate) {
    const std::string image = builtInImagePath();
    // A fresh song with a muted track, a soloed pair and gains, rendered straight through.
    auto configure = [](qolv_song* song) {
        EXPECT_EQ(qolv_set_track_muted(song, 1, 1), QOLV_OK);
        EXPECT_EQ(qolv_set_track_gain_db(song, 2, -7.5), QOLV_OK);
        EXPECT_EQ(qolv_set_gain_db(song, 3.0), QOLV_OK);
    };
    SongPtr reference = openSong(image);
    configure(reference.get());
    // Must cover the last frame compared, 60001 + 20000 = 80001; otherwise slice would clamp and
    // the vectors would differ in length.
    const std::vector<int16_t> whole = renderNow(reference.get(), 90000);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        SongPtr song = openSong(image);
        ASSERT_EQ(qolv_set_threads(song.get(), threads), QOLV_OK);
        renderNow(song.get(), 50000);
        // Changed while playing, short of the point: the seek starts again from the open.
        configure(song.get());
        ASSERT_EQ(qolv_seek(song.get(), 60001), QOLV_OK);
        EXPECT_EQ(qolv_threads(song.get()), threads);
        EXPECT_EQ(qolv_track_muted(song.get(), 1), 1);
        EXPECT_TRUE(renderNow(song.get(), 20000) == slice(whole, 60001, 20000));
    }
}

// With one pass set, the end of the pass is also the furthest place a seek can reach: a target 100
// frames beyond it is cut to the end and still returns QOLV_OK.
TEST(Seek, BeyondThePassesEndsPlaybackAndSecondsRoundToTheNearestFrame) {
    SongPtr song = openSong(sourcePath("fuzz/corpus/load/minimal.qolv"));
    ASSERT_TRUE(song);
    const uint64_t pass = passFramesOf(song.get());
    ASSERT_GT(pass, 0u);
    ASSERT_EQ(qolv_set_passes(song.get(), 1), QOLV_OK);
    ASSERT_EQ(qolv_seek(song.get(), pass + 100), QOLV_OK);
    EXPECT_EQ(qolv_tell(song.get()), pass);
    int16_t frame[2];
    EXPECT_EQ(qolv_render_s16(song.get(), frame, 1), 0u);
    EXPECT_EQ(qolv_last_error(song.get()), QOLV_OK);
    // Back inside the pass, it plays again up to the end.
    ASSERT_EQ(qolv_seek(song.get(), pass - 10), QOLV_OK);
    // Of the 100 frames asked for, the 10 before the end come back, which makes 20 samples.
    EXPECT_EQ(renderNow(song.get(), 100).size(), 2u * 10);
    // Zero takes away the end set above, which could otherwise cut short the seeks to seconds
    // below.
    ASSERT_EQ(qolv_set_passes(song.get(), 0), QOLV_OK);

    struct Case {
        double seconds;
        uint64_t frame;
    };
    // One frame in seconds. The cases stay clear of the exact half, so floating-point error in the
    // product cannot decide them: 2 s is frame 88200, 1.49 steps more gives 88201 and 1.51 steps
    // more gives 88202.
    const double step = 1.0 / QOLV_SAMPLE_RATE;
    for (const Case& c : {Case{0.0, 0}, Case{1.0, 44100}, Case{0.4 * step, 0}, Case{0.6 * step, 1},
                          Case{2.0 + 1.49 * step, 88201}, Case{2.0 + 1.51 * step, 88202}}) {
        SCOPED_TRACE(c.seconds);
        ASSERT_EQ(qolv_seek_seconds(song.get(), c.seconds), QOLV_OK);
        EXPECT_EQ(qolv_tell(song.get()), c.frame);
    }
    const uint64_t before = qolv_tell(song.get());
    // These are one second and one frame before the start, the two values that are not finite, and
    // a finite one whose frame number would not fit in 64 bits. Each must be refused with the
    // position left at 88202, where the last case put it.
    for (double bad : {-1.0, -step, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qolv_seek_seconds(song.get(), bad), QOLV_ERROR_RANGE);
        EXPECT_EQ(qolv_last_error(song.get()), QOLV_ERROR_RANGE);
        EXPECT_EQ(qolv_tell(song.get()), before);
    }
    EXPECT_EQ(qolv_seek(nullptr, 0), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_seek_seconds(nullptr, 0.0), QOLV_ERROR_NULL);
    EXPECT_EQ(qolv_restart(nullptr), QOLV_ERROR_NULL);
    // Returning a frame and not a result code, tell has 0 as its answer for a null song.
    EXPECT_EQ(qolv_tell(nullptr), 0u);
}

// The solo is set from the first frame in one song and only just before the restart in the other.
// Equal samples show that the restart drops the rendering and the jump but keeps the solo.
TEST(Restart, IsAFreshOpenThatKeepsTheControls) {
    for (const std::string& image : {builtInImagePath(), sourcePath("fuzz/corpus/load/gsm-pingpong.qolv")}) {
        SCOPED_TRACE(image);
        SongPtr fresh = openSong(image);
        ASSERT_EQ(qolv_set_track_solo(fresh.get(), 0, 1), QOLV_OK);
        const std::vector<int16_t> want = renderNow(fresh.get(), 50000);
        SongPtr song = openSong(image);
        renderNow(song.get(), 33333);
        ASSERT_EQ(qolv_jump(song.get(), 0), QOLV_OK);
        renderNow(song.get(), 10000);
        ASSERT_EQ(qolv_set_track_solo(song.get(), 0, 1), QOLV_OK);
        ASSERT_EQ(qolv_restart(song.get()), QOLV_OK);
        EXPECT_EQ(qolv_tell(song.get()), 0u);
        qolv_position p{};
        QOLV_INIT_SIZE(p);
        ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
        EXPECT_EQ(p.order, 0);
        EXPECT_EQ(p.row, 0);
        EXPECT_EQ(p.pass_frame, 0u);
        EXPECT_EQ(qolv_track_solo(song.get(), 0), 1);
        EXPECT_TRUE(renderNow(song.get(), 50000) == want);
    }
}

// The frame within the pass: for a song that only renders, the frame rendered last counted
// from the start of the pass it lies in.
TEST(Position, PassFrameIsTheLastFrameWithinItsPass) {
    for (const std::string& image :
         {sourcePath("fuzz/corpus/load/three-tracks-two-patterns.qolv"), sourcePath("fuzz/corpus/load/minimal.qolv")}) {
        SCOPED_TRACE(image);
        SongPtr song = openSong(image);
        const uint64_t pass = passFramesOf(song.get());
        ASSERT_GT(pass, 0u);
        qolv_position p{};
        QOLV_INIT_SIZE(p);
        ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
        // No frame has been rendered yet, so there is no last one to count, and the value is 0.
        EXPECT_EQ(p.pass_frame, 0u);
        uint64_t done = 0;
        // The first four calls add up to exactly one pass, so the checks fall on its last frame
        // (pass - 1), then on 0 and 1 of the next. The last call crosses several ends at once: 3 *
        // pass + 5 frames in all give 4. The subtraction is unsigned and needs a pass of at least
        // 1441 frames.
        for (size_t call : {size_t{1}, size_t{440}, size_t{1000}, static_cast<size_t>(pass - 1441), size_t{1},
                            size_t{1}, size_t{2 * pass + 3}}) {
            done += renderNow(song.get(), call).size() / 2;
            ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
            EXPECT_EQ(p.frame, done);
            EXPECT_EQ(p.pass_frame, (done - 1) % pass) << "after " << done << " frames";
        }
    }
}

// A position struct of an older, shorter layout gets its fields and nothing beyond; a newer,
// longer one gets 0 past the fields the library knows.
TEST(SizedStructs, AreFilledUpToTheirSize) {
    SongPtr song = openSong(builtInImagePath());
    renderNow(song.get(), 44100);
    // Stands for a caller whose struct has grown by two fields: the size given covers them too, so
    // the library must fill them.
    struct Longer {
        qolv_position position;
        uint64_t later[2];
    } longer;
    // A fill that is not zero tells bytes the library set to 0 from bytes it left alone. The size
    // is set afterwards, since the fill overwrites it.
    std::memset(&longer, 0xAB, sizeof longer);
    longer.position.size = sizeof longer;
    ASSERT_EQ(qolv_get_position(song.get(), &longer.position), QOLV_OK);
    EXPECT_EQ(longer.position.size, sizeof longer);
    EXPECT_EQ(longer.position.frame, 44100u);
    EXPECT_EQ(longer.later[0], 0u);
    EXPECT_EQ(longer.later[1], 0u);

    qolv_position shorter;
    std::memset(&shorter, 0xAB, sizeof shorter);
    // The size ends just before frame, so order is written while frame and pass_frame must keep
    // the fill.
    shorter.size = offsetof(qolv_position, frame);
    ASSERT_EQ(qolv_get_position(song.get(), &shorter), QOLV_OK);
    EXPECT_EQ(shorter.order, 0);
    // The same fill read as a 64-bit number, to compare the two fields with.
    uint64_t untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(shorter.frame, untouched);
    EXPECT_EQ(shorter.pass_frame, untouched);

    // Zeroed but without QOLV_INIT_SIZE, so the size is 0, which is refused.
    qolv_info info{};
    EXPECT_EQ(qolv_get_info(song.get(), &info), QOLV_ERROR_RANGE) << "size left 0";
    EXPECT_EQ(qolv_last_error(song.get()), QOLV_ERROR_RANGE);
    qolv_peaks peaks{};
    EXPECT_EQ(qolv_take_peaks(song.get(), &peaks), QOLV_ERROR_RANGE);
    QOLV_INIT_SIZE(peaks);
    peaks.track_count = -1;
    EXPECT_EQ(qolv_take_peaks(song.get(), &peaks), QOLV_ERROR_RANGE);
    peaks.track_count = 0;  // no array: the master meter only
    EXPECT_EQ(qolv_take_peaks(song.get(), &peaks), QOLV_OK);
    // The meter still holds the peak of the 44100 frames rendered above, after the two refused
    // calls.
    EXPECT_GT(peaks.master, 0.0f);
    QOLV_INIT_SIZE(info);
    ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
    // The count went in as 0 and comes back as the number of tracks in the song, so a caller can
    // learn how large an array it needs.
    EXPECT_EQ(peaks.track_count, info.tracks);
}

}  // namespace
