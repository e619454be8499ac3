// Solo, per-track gain, the thread count in use and the jump's timing at a row boundary.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "api_support.h"
#include "paths.h"

namespace {

// A failed call is recorded with EXPECT because gtest's ASSERT macros need a function that returns
// void; the caller then gets the struct as it stands.
qolv_info infoOf(qolv_song* song) {
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    EXPECT_EQ(qolv_get_info(song, &info), QOLV_OK);
    return info;
}

std::vector<float> floatsOf(qolv_song* song, size_t frames) {
    // Stereo output takes two values per frame, so 60000 frames fill 120000 floats.
    std::vector<float> out(2 * frames);
    EXPECT_EQ(qolv_render_float(song, out.data(), frames), frames);
    return out;
}

TEST(Solo, IsTheOtherTracksMutedAndAMutedTrackStaysMuted) {
    const std::string image = builtInImagePath();
    SongPtr soloed = openSong(image);
    SongPtr muted = openSong(image);
    const qolv_info info = infoOf(soloed.get());
    // Tracks 1 and 2 get the solo, so a third is needed for there to be something left to silence.
    ASSERT_GE(info.tracks, 3);
    ASSERT_EQ(qolv_set_track_solo(soloed.get(), 1, 1), QOLV_OK);
    ASSERT_EQ(qolv_set_track_solo(soloed.get(), 2, 1), QOLV_OK);
    for (int t = 0; t < info.tracks; ++t) {
        if (t != 1 && t != 2) {
            ASSERT_EQ(qolv_set_track_muted(muted.get(), t, 1), QOLV_OK);
        }
    }
    EXPECT_EQ(qolv_track_solo(soloed.get(), 1), 1);
    EXPECT_EQ(qolv_track_solo(soloed.get(), 0), 0);
    EXPECT_EQ(qolv_track_muted(soloed.get(), 0), 0) << "a solo leaves the mute settings as they are";
    // Rendering moves both songs on by 60000 frames, so the comparison after the next mute starts
    // from the same place in each.
    EXPECT_TRUE(renderInCalls(soloed.get(), 60000, {1000}) == renderInCalls(muted.get(), 60000, {1000}));
    // Muted as well as soloed: out.
    ASSERT_EQ(qolv_set_track_muted(soloed.get(), 2, 1), QOLV_OK);
    ASSERT_EQ(qolv_set_track_muted(muted.get(), 2, 1), QOLV_OK);
    EXPECT_TRUE(renderInCalls(soloed.get(), 30000, {1000}) == renderInCalls(muted.get(), 30000, {1000}));
    // No solo left: every unmuted track again.
    SongPtr plain = openSong(image);
    ASSERT_EQ(qolv_set_track_muted(plain.get(), 2, 1), QOLV_OK);
    renderInCalls(plain.get(), 90000, {1000});
    ASSERT_EQ(qolv_set_track_solo(soloed.get(), 1, 0), QOLV_OK);
    ASSERT_EQ(qolv_set_track_solo(soloed.get(), 2, 0), QOLV_OK);
    // With both solos cleared, only the mute on track 2 is left, so the frames from 90000 on must
    // not be silent.
    EXPECT_GT(peakOf(renderInCalls(soloed.get(), 44100, {1000})), 0);
    // Indices run from 0, so info.tracks is the first one past the end; the setter and the getter
    // both answer a bad index with the range error.
    for (int bad : {-1, info.tracks, 16}) {
        EXPECT_EQ(qolv_set_track_solo(soloed.get(), bad, 1), QOLV_ERROR_RANGE);
        EXPECT_EQ(qolv_track_solo(soloed.get(), bad), QOLV_ERROR_RANGE);
    }
}

TEST(TrackGain, ScalesOneTrackAfterItsMeterAndZeroIsNone) {
    const std::string image = builtInImagePath();
    constexpr size_t Frames = 60000;
    // 0 dB is the song as it is, bit for bit.
    SongPtr plain = openSong(image);
    SongPtr zero = openSong(image);
    for (int t = 0; t < infoOf(zero.get()).tracks; ++t) ASSERT_EQ(qolv_set_track_gain_db(zero.get(), t, 0.0), QOLV_OK);
    EXPECT_TRUE(renderInCalls(plain.get(), Frames, {1000}) == renderInCalls(zero.get(), Frames, {1000}));
    // The loudest track of those frames is the one looked at.
    float meters[QOLV_MAX_TRACKS] = {};
    qolv_peaks loudest{sizeof(qolv_peaks), QOLV_MAX_TRACKS, meters, 0.0f, 0};
    ASSERT_EQ(qolv_take_peaks(plain.get(), &loudest), QOLV_OK);
    // The distance from the array's start to its largest meter is the track's index.
    const int track = static_cast<int>(std::max_element(meters, meters + loudest.track_count) - meters);

    // One track alone, with and without -12 dB: the difference is that track scaled (and the
    // reverb's idle hum, which the gain does not touch).
    SongPtr alone = openSong(image);
    SongPtr quieter = openSong(image);
    for (qolv_song* s : {alone.get(), quieter.get()}) ASSERT_EQ(qolv_set_track_solo(s, track, 1), QOLV_OK);
    ASSERT_EQ(qolv_set_track_gain_db(quieter.get(), track, -12.0), QOLV_OK);
    EXPECT_EQ(qolv_track_gain_db(quieter.get(), track), -12.0);
    // Looks at a neighbour of the changed track, which is track 1 when the loudest is track 0 and
    // track 0 otherwise.
    EXPECT_EQ(qolv_track_gain_db(quieter.get(), track == 0 ? 1 : 0), 0.0);
    const std::vector<float> a = floatsOf(alone.get(), Frames), q = floatsOf(quieter.get(), Frames);
    // The amplitude factor of -12 dB is about 0.251, so a sample of 0.4 should come out of the
    // quieter song near 0.1.
    const double g = std::pow(10.0, -12.0 / 20.0);
    double worst = 0, peak = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::fabs(q[i] - g * a[i]));
        peak = std::max(peak, std::fabs(static_cast<double>(a[i])));
    }
    // The track has to be loud enough for the next bound to mean something: at a peak of 0.05, a
    // gain that did nothing would differ by about 0.037, far beyond 0.004.
    EXPECT_GT(peak, 0.05);
    EXPECT_LT(worst, 0.004) << "largest difference from the scaled track";
    // The meter is taken before the gain.
    float before[QOLV_MAX_TRACKS] = {}, after[QOLV_MAX_TRACKS] = {};
    qolv_peaks pa{sizeof(qolv_peaks), QOLV_MAX_TRACKS, before, 0.0f, 0};
    qolv_peaks pq{sizeof(qolv_peaks), QOLV_MAX_TRACKS, after, 0.0f, 0};
    ASSERT_EQ(qolv_take_peaks(alone.get(), &pa), QOLV_OK);
    ASSERT_EQ(qolv_take_peaks(quieter.get(), &pq), QOLV_OK);
    // Both songs soloed the same track over the same frames, so a meter read before the gain
    // agrees exactly; the check after it rules out that two silent meters agree.
    EXPECT_EQ(before[track], after[track]);
    EXPECT_GT(before[track], 0.0f);

    // NaN needs its own case because it compares false with both ends of a range, so a plain
    // "below or above" test would let it in.
    for (double bad : {-96.5, 24.5, std::nan("")})
        EXPECT_EQ(qolv_set_track_gain_db(quieter.get(), track, bad), QOLV_ERROR_RANGE);
    EXPECT_EQ(qolv_set_track_gain_db(quieter.get(), infoOf(quieter.get()).tracks, 0.0), QOLV_ERROR_RANGE);
    EXPECT_EQ(qolv_track_gain_db(quieter.get(), track), -12.0) << "a refused value changes nothing";
}

// Counts the processors this process may run on, which an affinity mask can make fewer than the
// machine has; if the mask can't be read the answer is 1.
int coresOfThisProcess() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(Threads, TheCountInUseIsReportedAsTheHeaderPromises) {
    SongPtr song = openSong(builtInImagePath());
    const int tracks = infoOf(song.get()).tracks;
    struct Case {
        int asked;
        int inUse;
    };
    // Requests above the maximum are accepted and cut down to it, while 0 chooses by itself: one
    // thread per available core, at most two per track. With 8 tracks and 32 cores that is 16.
    for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{QOLV_MAX_THREADS, QOLV_MAX_THREADS}, Case{33, QOLV_MAX_THREADS},
                          Case{64, QOLV_MAX_THREADS}, Case{0, std::clamp(coresOfThisProcess(), 1, 2 * tracks)}}) {
        SCOPED_TRACE(c.asked);
        ASSERT_EQ(qolv_set_threads(song.get(), c.asked), QOLV_OK);
        EXPECT_EQ(qolv_threads(song.get()), c.inUse);
    }
}

// A jump asked for when the last render ended a row: the row after it still plays whole.
TEST(Jump, AtARowBoundaryTheNextRowStillPlaysWhole) {
    SongPtr song = openSong(builtInImagePath());
    const qolv_info info = infoOf(song.get());
    ASSERT_GE(info.orders, 4);
    // Row 0 takes one frame more than samples_per_row, so rendering this many ends exactly on its
    // last frame. The position reported is that of the last frame rendered, not of the next one.
    const size_t row = static_cast<size_t>(info.samples_per_row) + 1;
    std::vector<int16_t> buffer(2 * row);
    qolv_position p{};
    QOLV_INIT_SIZE(p);
    ASSERT_EQ(qolv_render_s16(song.get(), buffer.data(), row), row);
    ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
    EXPECT_EQ(p.row, 0) << "the last frame was row 0's last";
    // Order 3 can't be mistaken for ordinary playing on, which would reach order 1 first.
    ASSERT_EQ(qolv_jump(song.get(), 3), QOLV_OK);
    ASSERT_EQ(qolv_render_s16(song.get(), buffer.data(), row), row);
    ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
    EXPECT_EQ(p.order, 0);
    EXPECT_EQ(p.row, 1) << "row 1 plays whole";
    // One frame is enough to step over the boundary, and the position then shows where the jump
    // landed.
    ASSERT_EQ(qolv_render_s16(song.get(), buffer.data(), 1), 1u);
    ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
    EXPECT_EQ(p.order, 3);
    EXPECT_EQ(p.row, 0) << "the jump follows it";
}

}  // namespace
