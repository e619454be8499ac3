// The library's frames against qolv-render's and the core's, for every test image and every way
// of asking.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "api_support.h"
#include "paths.h"

namespace {

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The 16-track stress image renders slowly; every other image gets a few seconds.
size_t framesFor(const std::string& path) { return baseName(path) == "stress.qolv" ? 20000 : 150000; }

TEST(Render, EqualsQolvRenderForEveryImageWhateverTheCallSizes) {
    const std::vector<std::vector<size_t>> callPatterns = {
        {441}, {1}, {4096}, {1000, 7, 4410, 333, 0, 440, 442}};
    for (const std::string& image : testImagePaths()) {
        SCOPED_TRACE(image);
        const size_t frames = framesFor(image);
        const std::vector<int16_t> expected = renderWithTool(image, {"--frames", std::to_string(frames)});
        ASSERT_EQ(expected.size(), frames * 2);
        // qolv-render goes through the library too: both are held to the core's own render.
        EXPECT_TRUE(expected == renderWithCore(image, frames));
        for (const auto& calls : callPatterns) {
            SCOPED_TRACE("first call size " + std::to_string(calls[0]));
            SongPtr song = openSong(image);
            ASSERT_TRUE(song);
            const std::vector<int16_t> got = renderInCalls(song.get(), frames, calls);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }
}

TEST(Render, PassesEndTheRenderAsQolvRenderLoopsDo) {
    for (const std::string& image : {sourcePath("fuzz/corpus/load/three-tracks-two-patterns.qolv"), testImagePaths()[0]}) {
        SCOPED_TRACE(image);
        SongPtr song = openSong(image);
        ASSERT_TRUE(song);
        qolv_info info{};
        ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
        ASSERT_GT(info.pass_frames, 0u);
        ASSERT_EQ(qolv_set_passes(song.get(), 2), QOLV_OK);
        const std::vector<int16_t> expected = renderWithTool(image, {"--loops", "2"});
        ASSERT_EQ(expected.size(), 2 * info.pass_frames * 2);

        std::vector<int16_t> got;
        std::vector<int16_t> buffer(2 * 10000);
        size_t calls = 0;
        for (;;) {
            const size_t n = qolv_render_s16(song.get(), buffer.data(), 10000);
            ASSERT_EQ(qolv_last_error(song.get()), QOLV_OK);
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(2 * n));
            ++calls;
            if (n < 10000) {
                EXPECT_EQ(n, (2 * info.pass_frames) % 10000);
                break;
            }
        }
        EXPECT_EQ(calls, 2 * info.pass_frames / 10000 + 1);
        EXPECT_TRUE(got == expected);
        // At the end every further render gives nothing, and that is no error.
        EXPECT_EQ(qolv_render_s16(song.get(), buffer.data(), 10), 0u);
        EXPECT_EQ(qolv_last_error(song.get()), QOLV_OK);
        float floats[20];
        EXPECT_EQ(qolv_render_float(song.get(), floats, 10), 0u);
        // More passes let it go on where it stopped; a count already passed ends it again.
        ASSERT_EQ(qolv_set_passes(song.get(), 3), QOLV_OK);
        EXPECT_EQ(qolv_render_s16(song.get(), buffer.data(), 10), 10u);
        ASSERT_EQ(qolv_set_passes(song.get(), 1), QOLV_OK);
        EXPECT_EQ(qolv_render_s16(song.get(), buffer.data(), 10), 0u);
        qolv_position p{};
        ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
        EXPECT_EQ(p.frame, 2 * info.pass_frames + 10);
    }
}

TEST(Render, FloatsAreTheSameFramesOnTheBusScale) {
    const std::string image = builtInImagePath();
    SongPtr ints = openSong(image);
    SongPtr floats = openSong(image);
    ASSERT_TRUE(ints && floats);
    constexpr size_t Frames = 200000;
    std::vector<int16_t> s(2 * Frames);
    std::vector<float> f(2 * Frames);
    ASSERT_EQ(qolv_render_s16(ints.get(), s.data(), Frames), Frames);
    // Mixed variants on one song continue each other.
    ASSERT_EQ(qolv_render_float(floats.get(), f.data(), 3000), 3000u);
    std::vector<int16_t> middle(2 * 5000);
    ASSERT_EQ(qolv_render_s16(floats.get(), middle.data(), 5000), 5000u);
    ASSERT_EQ(qolv_render_float(floats.get(), f.data() + 2 * 8000, Frames - 8000), Frames - 8000);
    int nonzero = 0;
    for (size_t i = 0; i < 2 * Frames; ++i) {
        if (i >= 2 * 3000 && i < 2 * 8000) {
            ASSERT_EQ(middle[i - 2 * 3000], s[i]) << i;
            continue;
        }
        // The 16-bit sample is the bus value clipped, times 32767, truncated.
        const double clipped = std::fmax(-1.0, std::fmin(1.0, static_cast<double>(f[i])));
        ASSERT_LT(std::fabs(clipped * 32767.0 - s[i]), 1.0) << i << ": " << f[i] << " against " << s[i];
        nonzero += s[i] != 0;
    }
    EXPECT_GT(nonzero, 100000);
}

}  // namespace
