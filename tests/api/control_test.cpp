// Information, position, meters and live controls of an open song.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "api_support.h"
#include "paths.h"
#include "song/image_model.h"

using namespace qolv;

namespace {

// Checks what the library reports about a song against a separate parse of the same bytes, for
// each test image.
TEST(Info, MatchesTheParsedImage) {
    for (const std::string& image : testImagePaths()) {
        SCOPED_TRACE(image);
        const std::vector<uint8_t> bytes = readBytes(image);
        ImageDesc desc;
        ASSERT_EQ(parseImage(bytes.data(), bytes.size(), desc), "");
        SongPtr song = openSong(image);
        ASSERT_TRUE(song);
        qolv_info info{};
        QOLV_INIT_SIZE(info);
        ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
        EXPECT_EQ(info.tracks, desc.trackCount);
        EXPECT_EQ(info.patterns, static_cast<int>(desc.patterns.size()));
        EXPECT_EQ(info.orders, static_cast<int>(desc.order.size()));
        EXPECT_EQ(info.instruments, static_cast<int>(desc.instruments.size()));
        EXPECT_EQ(info.tempo, desc.tempo);
        EXPECT_EQ(info.rows_per_beat, desc.rowsPerBeat);
        EXPECT_EQ(info.sample_rate, 44100);
        uint64_t rows = 0;
        // Counts rows by order entry, so a pattern played twice counts twice: order {0, 1, 0} with
        // patterns of 64 and 32 rows gives 160 rows.
        for (uint8_t pattern : desc.order) rows += desc.patterns[pattern].rows;
        EXPECT_EQ(info.pass_frames, rows * (static_cast<uint64_t>(info.samples_per_row) + 1));
        EXPECT_GT(info.samples_per_row, 0);
    }
}

// The order position and row of frame f (from 0) when nothing jumps: rows of samplesPerRow + 1
// frames, through the order list and round again.
qolv_position expectedPosition(const ImageDesc& desc, int samplesPerRow, uint64_t f) {
    // With samplesPerRow 99 a row lasts 100 frames, so frame 250 is in row 2. If the order is {0,
    // 1} with patterns of 2 and 3 rows, the loop below takes off the first 2 rows and ends at
    // order 1, row 0. The order list must contain at least one row, since the total is used as a
    // divisor.
    uint64_t row = f / (static_cast<uint64_t>(samplesPerRow) + 1);
    uint64_t passRows = 0;
    for (uint8_t pattern : desc.order) passRows += desc.patterns[pattern].rows;
    row %= passRows;
    qolv_position p{};
    QOLV_INIT_SIZE(p);
    for (size_t k = 0; k < desc.order.size(); ++k) {
        const uint64_t rows = desc.patterns[desc.order[k]].rows;
        if (row < rows) {
            p.order = static_cast<int>(k);
            p.pattern = desc.order[k];
            p.row = static_cast<int>(row);
            break;
        }
        row -= rows;
    }
    // The frame field counts frames rendered, so frame index f gives f + 1, and unlike the row it
    // does not wrap at the end of a pass.
    p.frame = f + 1;
    return p;
}

// Renders in uneven calls and, after each one, compares the reported position with the one worked
// out from the parsed image alone.
TEST(Position, IsThatOfTheLastFrameRenderedThroughRowEndsAndTheLoop) {
    for (const std::string& image : {sourcePath("fuzz/corpus/load/three-tracks-two-patterns.qolv"), builtInImagePath()}) {
        SCOPED_TRACE(image);
        const std::vector<uint8_t> bytes = readBytes(image);
        ImageDesc desc;
        ASSERT_EQ(parseImage(bytes.data(), bytes.size(), desc), "");
        SongPtr song = openSong(image);
        ASSERT_TRUE(song);
        qolv_info info{};
        QOLV_INIT_SIZE(info);
        ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
        qolv_position p{};
        QOLV_INIT_SIZE(p);
        ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
        // Before anything is rendered there is no last frame, and the position reads as the start
        // with a count of 0.
        EXPECT_EQ(p.order, 0);
        EXPECT_EQ(p.row, 0);
        EXPECT_EQ(p.frame, 0u);
        // Calls that end exactly on the last frame of a row, on the first of the next, and
        // elsewhere; over a whole pass and into the next where the pass is short.
        const uint64_t rowFrames = static_cast<uint64_t>(info.samples_per_row) + 1;
        // With R frames to a row, the running totals are R-1, R, R+1, 2R-1, 2R, 2R+5000 and
        // 5R+5000. The second total ends on the last frame of row 0 and the third on the first
        // frame of row 1.
        const std::vector<size_t> calls = {rowFrames - 1, 1, 1, rowFrames - 2, 1, 5000, 3 * rowFrames};
        // Four rows beyond the pass exercise the wrap to the start; the cap keeps a long song from
        // being rendered whole.
        const uint64_t total = std::min<uint64_t>(info.pass_frames + 4 * rowFrames, 800000);
        std::vector<int16_t> buffer;
        uint64_t done = 0;
        for (size_t k = 0; done < total; ++k) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(calls[k % calls.size()], total - done));
            buffer.resize(2 * n);
            ASSERT_EQ(qolv_render_s16(song.get(), buffer.data(), n), n);
            done += n;
            ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
            // The position is that of the last frame delivered, not of the next one due, hence
            // done - 1.
            const qolv_position want = expectedPosition(desc, info.samples_per_row, done - 1);
            ASSERT_EQ(p.frame, want.frame);
            ASSERT_EQ(p.order, want.order) << "frame " << done - 1;
            ASSERT_EQ(p.row, want.row) << "frame " << done - 1;
            ASSERT_EQ(p.pattern, want.pattern);
        }
    }
}

// A jump is requested partway through a row and must wait for that row's end. The frame counts are
// chosen so that one call stops on the last frame before the jump and the next renders the first
// frame after it.
TEST(Jump, GoesOnAtRowZeroOfTheOrderWhenTheRowEnds) {
    SongPtr song = openSong(builtInImagePath());
    ASSERT_TRUE(song);
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
    // Order position 3 is the target, so at least four positions must exist.
    ASSERT_GE(info.orders, 4);
    const uint64_t rowFrames = static_cast<uint64_t>(info.samples_per_row) + 1;
    // Sized for the longest call in this test, since later calls reuse the buffer.
    std::vector<int16_t> buffer(2 * (rowFrames + 100));
    // Leaves the song 100 frames into row 1, so the rowFrames - 100 frames rendered after the jump
    // finish that row exactly.
    ASSERT_EQ(qolv_render_s16(song.get(), buffer.data(), rowFrames + 100), rowFrames + 100);
    ASSERT_EQ(qolv_jump(song.get(), 3), QOLV_OK);
    qolv_position p{};
    QOLV_INIT_SIZE(p);
    // Row 1 goes on to its end, then row 0 of order position 3 begins.
    ASSERT_EQ(qolv_render_s16(song.get(), buffer.data(), rowFrames - 100), rowFrames - 100);
    ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
    // All of row 1 has been rendered by now, but its last frame still belongs to the old order
    // position.
    EXPECT_EQ(p.order, 0);
    EXPECT_EQ(p.row, 1);
    ASSERT_EQ(qolv_render_s16(song.get(), buffer.data(), 1), 1u);
    ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
    EXPECT_EQ(p.order, 3);
    EXPECT_EQ(p.row, 0);
    // The count runs on across the jump: two whole rows plus one frame, not a fresh start at the
    // target.
    EXPECT_EQ(p.frame, 2 * rowFrames + 1);

    // info.orders is the first index past the end of the list, so it checks the exact upper limit.
    for (int bad : {-1, info.orders, 256, 100000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qolv_jump(song.get(), bad), QOLV_ERROR_RANGE);
        EXPECT_EQ(qolv_last_error(song.get()), QOLV_ERROR_RANGE);
    }
    // A rejected jump leaves the song going straight on.
    ASSERT_EQ(qolv_render_s16(song.get(), buffer.data(), rowFrames), rowFrames);
    // One frame of row 0 was already played, so a whole row more ends on the first frame of row 1.
    ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
    EXPECT_EQ(p.order, 3);
    EXPECT_EQ(p.row, 1);
}

// Plays the same song plain and fully muted, then unmutes it partway, checking loudness by peak
// rather than by exact samples.
TEST(Mute, TakesATrackOutOfTheOutputAndBackIn) {
    const std::string image = builtInImagePath();
    SongPtr plain = openSong(image);
    SongPtr muted = openSong(image);
    ASSERT_TRUE(plain && muted);
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    ASSERT_EQ(qolv_get_info(muted.get(), &info), QOLV_OK);
    // Two seconds at 44100 frames per second, long enough for the plain song to pass the loudness
    // bound below.
    constexpr size_t Frames = 88200;
    // Every track muted from the start: only the hum of the reverb idling on its 1.0 input is left.
    for (int t = 0; t < info.tracks; ++t) ASSERT_EQ(qolv_set_track_muted(muted.get(), t, 1), QOLV_OK);
    EXPECT_EQ(qolv_track_muted(muted.get(), info.tracks - 1), 1);
    const std::vector<int16_t> loud = renderInCalls(plain.get(), Frames, {4096});
    const std::vector<int16_t> quiet = renderInCalls(muted.get(), Frames, {4096});
    EXPECT_GT(peakOf(loud), 3000);
    EXPECT_LE(peakOf(quiet), 64);
    // The meters still show what the muted tracks play.
    float trackPeaks[QOLV_MAX_TRACKS] = {};
    // The caller supplies the array and states its capacity; the take fills in the peaks through
    // that pointer.
    qolv_peaks peaks{sizeof(qolv_peaks), QOLV_MAX_TRACKS, trackPeaks, 0.0f, 0};
    ASSERT_EQ(qolv_take_peaks(muted.get(), &peaks), QOLV_OK);
    EXPECT_GT(*std::max_element(peaks.track, peaks.track + info.tracks), 0.01f);
    // Unmuted, the tracks are heard again at once.
    for (int t = 0; t < info.tracks; ++t) ASSERT_EQ(qolv_set_track_muted(muted.get(), t, 0), QOLV_OK);
    EXPECT_EQ(qolv_track_muted(muted.get(), 0), 0);
    // This render continues where the muted one stopped, so it covers the song's next two seconds,
    // not the opening.
    EXPECT_GT(peakOf(renderInCalls(muted.get(), Frames, {4096})), 3000);

    // The getter shares its return value between the muted flag and the error code, so a bad index
    // must give the error rather than 0 or 1.
    for (int bad : {-1, info.tracks, 16, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qolv_set_track_muted(muted.get(), bad, 1), QOLV_ERROR_RANGE);
        EXPECT_EQ(qolv_track_muted(muted.get(), bad), QOLV_ERROR_RANGE);
    }
}

// Compares three copies of one song: untouched, lowered by 20 dB, and raised then set back to 0 dB
// before rendering.
TEST(Gain, ScalesTheOutputBeforeTheConversionAndZeroIsNone) {
    const std::string image = builtInImagePath();
    SongPtr plain = openSong(image);
    SongPtr quieter = openSong(image);
    SongPtr restored = openSong(image);
    ASSERT_TRUE(plain && quieter && restored);
    EXPECT_EQ(qolv_gain_db(plain.get()), 0.0);
    ASSERT_EQ(qolv_set_gain_db(quieter.get(), -20.0), QOLV_OK);
    EXPECT_EQ(qolv_gain_db(quieter.get()), -20.0);
    // Setting a gain and then 0 must leave no trace, which the exact comparison of a and c checks.
    ASSERT_EQ(qolv_set_gain_db(restored.get(), 12.5), QOLV_OK);
    ASSERT_EQ(qolv_set_gain_db(restored.get(), 0.0), QOLV_OK);
    constexpr size_t Frames = 132300;
    const std::vector<int16_t> a = renderInCalls(plain.get(), Frames, {441});
    const std::vector<int16_t> b = renderInCalls(quieter.get(), Frames, {441});
    const std::vector<int16_t> c = renderInCalls(restored.get(), Frames, {441});
    EXPECT_TRUE(a == c);
    ASSERT_EQ(a.size(), b.size());
    // -20 dB is a factor of 10^(-20/20) = 0.1. Both outputs are already whole numbers, so the
    // bound leaves 1 for the conversion of b and 0.1 for the scaled conversion of a: a sample of
    // 1000 allows 99 to 101. This holds only while the plain output does not clip.
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_LE(std::fabs(b[i] - 0.1 * a[i]), 1.1) << i << ": " << a[i] << " and " << b[i];
    // Two silent outputs would also pass the comparison above, so this makes sure there was sound
    // to compare.
    EXPECT_GT(peakOf(b), 300);

    // Values just outside each end of the range, then those that ordinary comparisons can miss or
    // that have no finite factor. A refused value must leave the earlier -20 dB in force.
    for (double bad : {-96.5, 24.01, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qolv_set_gain_db(quieter.get(), bad), QOLV_ERROR_RANGE);
        EXPECT_EQ(qolv_gain_db(quieter.get()), -20.0);
    }
}

// Renders ten seconds, takes the meters once to check their values, then takes them again with no
// rendering between to check that they were reset.
TEST(Meters, TrackPeaksSinceTheLastTakeAndSoundingVoices) {
    SongPtr song = openSong(builtInImagePath());
    ASSERT_TRUE(song);
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
    EXPECT_EQ(qolv_sounding_voices(song.get()), 0);
    const std::vector<int16_t> out = renderInCalls(song.get(), 441000, {4410});
    // One entry more than the song has tracks, marked: only the song's tracks are written.
    float trackPeaks[QOLV_MAX_TRACKS + 1];
    // A peak is a magnitude and cannot be negative, so -1 marks entries that were not written. The
    // extra element keeps info.tracks + 1 within the array even for a song with the maximum number
    // of tracks.
    std::fill(std::begin(trackPeaks), std::end(trackPeaks), -1.0f);
    qolv_peaks peaks{sizeof(qolv_peaks), info.tracks + 1, trackPeaks, 0.0f, 0};
    ASSERT_EQ(qolv_take_peaks(song.get(), &peaks), QOLV_OK);
    // The count goes in as the array's capacity and comes back as the number of tracks filled in.
    EXPECT_EQ(peaks.track_count, info.tracks);
    EXPECT_EQ(trackPeaks[info.tracks], -1.0f);
    int loudTracks = 0;
    for (int t = 0; t < QOLV_MAX_TRACKS + 1; ++t) {
        if (t >= info.tracks) {
            EXPECT_EQ(peaks.track[t], -1.0f);
            continue;
        }
        EXPECT_GE(peaks.track[t], 0.0f);
        // The comparison adds 1 for each track above the threshold.
        loudTracks += peaks.track[t] > 0.01f;
    }
    EXPECT_GE(loudTracks, 3);
    // The master meter is the output's peak on the scale where 32767 is 1.
    EXPECT_NEAR(peaks.master * 32767.0, peakOf(out), 1.0);
    const int voices = qolv_sounding_voices(song.get());
    EXPECT_GT(voices, 0);
    EXPECT_LE(voices, 256);
    // Taken, the meters start again from 0.
    ASSERT_EQ(qolv_take_peaks(song.get(), &peaks), QOLV_OK);
    for (int t = 0; t < info.tracks; ++t) EXPECT_EQ(peaks.track[t], 0.0f);
    EXPECT_EQ(peaks.master, 0.0f);
    // Passing no destination is accepted and still reports success.
    EXPECT_EQ(qolv_take_peaks(song.get(), nullptr), QOLV_OK);
}

// Renders two copies of a song side by side with different thread settings and requires identical
// samples, not merely close ones.
TEST(Threads, SettingIsKeptAndChangesNoFrame) {
    const std::string image = builtInImagePath();
    SongPtr one = openSong(image);
    SongPtr many = openSong(image);
    ASSERT_TRUE(one && many);
    EXPECT_EQ(qolv_threads(one.get()), 1) << "the calling thread alone by default";
    ASSERT_EQ(qolv_set_threads(one.get(), 1), QOLV_OK);
    ASSERT_EQ(qolv_set_threads(many.get(), 8), QOLV_OK);
    EXPECT_EQ(qolv_threads(many.get()), 8);
    // Both songs keep their state between the three comparisons, so each covers the next second of
    // music and a difference left behind by an earlier setting would show up later.
    EXPECT_TRUE(renderInCalls(one.get(), 44100, {1000}) == renderInCalls(many.get(), 44100, {1000}));
    // Changed between renders, to the library's choice and back to one thread.
    ASSERT_EQ(qolv_set_threads(many.get(), 0), QOLV_OK);
    EXPECT_TRUE(renderInCalls(one.get(), 44100, {441}) == renderInCalls(many.get(), 44100, {441}));
    ASSERT_EQ(qolv_set_threads(many.get(), 1), QOLV_OK);
    EXPECT_TRUE(renderInCalls(one.get(), 44100, {4410}) == renderInCalls(many.get(), 44100, {4410}));
    // 65 lies just above the accepted range, while 0 is valid, as used above. A refused count
    // leaves the setting at 1.
    for (int bad : {-1, 65, 1 << 30}) EXPECT_EQ(qolv_set_threads(one.get(), bad), QOLV_ERROR_RANGE);
    EXPECT_EQ(qolv_threads(one.get()), 1);
}

}  // namespace
