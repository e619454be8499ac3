// The library's frames against qolv-render's and the core's, for every test image and every way
// of asking.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <tuple>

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
        QOLV_INIT_SIZE(info);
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
        QOLV_INIT_SIZE(p);
        ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
        EXPECT_EQ(p.frame, 2 * info.pass_frames + 10);
    }
}

// The 16-bit conversion of a bus value: clipped to -1..1, times 32767, truncated toward zero
// (NaN gives 0).
int convert(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::trunc(std::fmax(-1.0, std::fmin(1.0, v)) * 32767));
}

// The sample is the conversion of the double bus value v; the float is v rounded to single
// precision, so v lies within half a float step of it on either side. The conversion being
// monotonic, the sample lies between the conversions of the two ends of that interval (both
// exact in double). Almost always they agree, and the sample is convert(f) itself.
bool sampleMatchesFloat(int16_t sample, float f) {
    if (std::isnan(f)) return sample == 0;
    const double below = std::nextafter(f, -HUGE_VALF), above = std::nextafter(f, HUGE_VALF);
    const double lo = std::isinf(f) ? f : (static_cast<double>(f) + below) / 2;
    const double hi = std::isinf(f) ? f : (static_cast<double>(f) + above) / 2;
    return convert(lo) <= sample && sample <= convert(hi);
}

struct FloatCheck {
    size_t samples = 0, convertedDiffers = 0, between16BitSteps = 0, beyondFullScale = 0;
};

// Every float against its 16-bit sample, in the exact relation above.
FloatCheck checkFloats(const std::vector<int16_t>& s, const std::vector<float>& f) {
    FloatCheck c;
    EXPECT_EQ(s.size(), f.size());
    for (size_t i = 0; i < s.size() && i < f.size(); ++i) {
        EXPECT_TRUE(sampleMatchesFloat(s[i], f[i])) << i << ": " << f[i] << " against " << s[i];
        if (::testing::Test::HasFailure()) return c;
        const int converted = convert(f[i]);
        if (converted != s[i]) {
            ++c.convertedDiffers;
            EXPECT_EQ(std::abs(converted - s[i]), 1) << i << ": " << f[i] << " against " << s[i];
        }
        // A float computed from the 16-bit sample would lie on its step, to float precision.
        const double steps = static_cast<double>(f[i]) * 32767;
        if (std::fabs(steps - std::nearbyint(steps)) > 0.01) ++c.between16BitSteps;
        if (std::fabs(f[i]) > 1.0f) ++c.beyondFullScale;
        ++c.samples;
    }
    return c;
}

TEST(Render, FloatsAreTheBusValuesThatThe16BitSamplesConvert) {
    const std::string image = builtInImagePath();
    SongPtr ints = openSong(image);
    SongPtr floats = openSong(image);
    ASSERT_TRUE(ints && floats);
    constexpr size_t Frames = 200000;
    std::vector<int16_t> s(2 * Frames);
    std::vector<float> f(2 * Frames);
    ASSERT_EQ(qolv_render_s16(ints.get(), s.data(), Frames), Frames);
    // Mixed variants on one song continue each other, in calls of any size.
    ASSERT_EQ(qolv_render_float(floats.get(), f.data(), 3000), 3000u);
    std::vector<int16_t> middle(2 * 5000);
    ASSERT_EQ(qolv_render_s16(floats.get(), middle.data(), 5000), 5000u);
    for (size_t i = 0; i < middle.size(); ++i) ASSERT_EQ(middle[i], s[2 * 3000 + i]) << i;
    std::vector<int16_t> sOutsideMiddle(s.begin(), s.begin() + 2 * 3000);
    std::vector<float> fOutsideMiddle(f.begin(), f.begin() + 2 * 3000);
    size_t done = 8000;
    for (size_t call : {1, 440, 441, 442, 7, 30000, 100000}) {
        ASSERT_EQ(qolv_render_float(floats.get(), f.data() + 2 * done, call), call);
        done += call;
    }
    ASSERT_EQ(qolv_render_float(floats.get(), f.data() + 2 * done, Frames - done), Frames - done);
    // Both songs stand at the same place, with the same voices sounding.
    qolv_position pi{}, pf{};
    QOLV_INIT_SIZE(pi);
    QOLV_INIT_SIZE(pf);
    ASSERT_EQ(qolv_get_position(ints.get(), &pi), QOLV_OK);
    ASSERT_EQ(qolv_get_position(floats.get(), &pf), QOLV_OK);
    EXPECT_EQ(pf.frame, Frames);
    EXPECT_EQ(std::make_tuple(pf.order, pf.pattern, pf.row, pf.frame),
              std::make_tuple(pi.order, pi.pattern, pi.row, pi.frame));
    EXPECT_EQ(qolv_sounding_voices(floats.get()), qolv_sounding_voices(ints.get()));
    sOutsideMiddle.insert(sOutsideMiddle.end(), s.begin() + 2 * 8000, s.end());
    fOutsideMiddle.insert(fOutsideMiddle.end(), f.begin() + 2 * 8000, f.end());

    const FloatCheck c = checkFloats(sOutsideMiddle, fOutsideMiddle);
    ASSERT_EQ(c.samples, 2 * (Frames - 5000));
    // The rounding to single precision moves a value across a 16-bit step only rarely.
    EXPECT_LT(c.convertedDiffers, c.samples / 1000);
    // The floats carry the bus's resolution, not the 16-bit form's.
    EXPECT_GT(c.between16BitSteps, c.samples / 2);
}

TEST(Render, FloatsGoBeyondFullScaleWhereThe16BitSamplesClip) {
    struct Case {
        std::string image;
        double gainDb;
        size_t frames;
    };
    const std::vector<Case> cases = {
        {sourcePath("tests/fixtures/render/stress.qolv"), 0.0, 50000},
        {builtInImagePath(), 12.0, 100000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.image);
        SongPtr ints = openSong(k.image);
        SongPtr floats = openSong(k.image);
        ASSERT_TRUE(ints && floats);
        ASSERT_EQ(qolv_set_gain_db(ints.get(), k.gainDb), QOLV_OK);
        ASSERT_EQ(qolv_set_gain_db(floats.get(), k.gainDb), QOLV_OK);
        std::vector<int16_t> s(2 * k.frames);
        std::vector<float> f(2 * k.frames);
        ASSERT_EQ(qolv_render_s16(ints.get(), s.data(), k.frames), k.frames);
        ASSERT_EQ(qolv_render_float(floats.get(), f.data(), k.frames), k.frames);
        const FloatCheck c = checkFloats(s, f);
        ASSERT_EQ(c.samples, 2 * k.frames);
        EXPECT_GT(c.beyondFullScale, 0u);
        // The meters saw the same values: the peak is the largest float, and the clipped count
        // lies between the floats beyond full scale and those at or beyond it.
        qolv_peaks peaks{};
        QOLV_INIT_SIZE(peaks);
        ASSERT_EQ(qolv_take_peaks(floats.get(), &peaks), QOLV_OK);
        float largest = 0.0f;
        uint64_t atOrBeyond = 0;
        for (float v : f) {
            largest = std::fmax(largest, std::fabs(v));
            atOrBeyond += std::fabs(v) >= 1.0f;
        }
        EXPECT_EQ(peaks.master, largest);
        EXPECT_GE(peaks.clipped, c.beyondFullScale);
        EXPECT_LE(peaks.clipped, atOrBeyond);
    }
}

TEST(Render, AGainScalesTheFloatsToSinglePrecision) {
    const std::string image = builtInImagePath();
    SongPtr plain = openSong(image);
    SongPtr quiet = openSong(image);
    ASSERT_TRUE(plain && quiet);
    ASSERT_EQ(qolv_set_gain_db(quiet.get(), -40.0), QOLV_OK);
    constexpr size_t Frames = 100000;
    std::vector<float> a(2 * Frames), b(2 * Frames);
    ASSERT_EQ(qolv_render_float(plain.get(), a.data(), Frames), Frames);
    ASSERT_EQ(qolv_render_float(quiet.get(), b.data(), Frames), Frames);
    // Both are one double bus value rounded to single precision, the quiet one scaled first:
    // they differ from an exact scaling by two roundings, each within 2^-24 of the value. Floats made from the 16-bit
    // samples could not follow the bus 40 dB down.
    const double gain = std::pow(10.0, -40.0 / 20.0);
    size_t compared = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double expected = static_cast<double>(a[i]) * gain;
        ASSERT_LE(std::fabs(b[i] - expected), std::ldexp(std::fabs(expected), -22) + 1e-45) << i;
        compared += std::fabs(a[i]) > 1e-3f;
    }
    EXPECT_GT(compared, a.size() / 2);
}

}  // namespace

TEST(Render, OrderFramesAreWherePlaybackFirstReachesEachPosition) {
    for (const std::string& image : {sourcePath("fuzz/corpus/load/three-tracks-two-patterns.qolv"),
                                     buildPath("data/song.qolv")}) {
        SCOPED_TRACE(image);
        SongPtr song = openSong(image);
        ASSERT_TRUE(song);
        qolv_info info{};
        QOLV_INIT_SIZE(info);
        ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
        ASSERT_GT(info.orders, 1);
        std::vector<uint64_t> seen(static_cast<size_t>(info.orders), UINT64_MAX);
        int16_t frame[2];
        for (uint64_t done = 0; done < info.pass_frames; ++done) {
            ASSERT_EQ(qolv_render_s16(song.get(), frame, 1), 1u);
            qolv_position p{};
            QOLV_INIT_SIZE(p);
            ASSERT_EQ(qolv_get_position(song.get(), &p), QOLV_OK);
            if (seen[static_cast<size_t>(p.order)] == UINT64_MAX) seen[static_cast<size_t>(p.order)] = done;
        }
        for (int o = 0; o < info.orders; ++o) {
            if (seen[static_cast<size_t>(o)] == UINT64_MAX) continue;  // a position the pass skips
            EXPECT_EQ(qolv_order_frame(song.get(), o), seen[static_cast<size_t>(o)]) << "order position " << o;
        }
        EXPECT_EQ(qolv_order_frame(song.get(), -1), 0u);
        EXPECT_EQ(qolv_order_frame(song.get(), info.orders), 0u);
        EXPECT_EQ(qolv_order_frame(nullptr, 0), 0u);
    }
}
