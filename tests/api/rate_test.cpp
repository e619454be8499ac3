// Output at other rates: 44100 stays the engine's own frames; other rates agree with sox's
// `rate -v` on the same floats within the bound the library documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"
#include "paths.h"

namespace {

std::vector<float> renderFloats(qolv_song* song, size_t frames, size_t call = 1000) {
    std::vector<float> out(2 * frames);
    size_t done = 0;
    while (done < frames) {
        const size_t got = qolv_render_float(song, out.data() + 2 * done, std::min(call, frames - done));
        done += got;
        if (got == 0) break;
    }
    out.resize(2 * done);
    return out;
}

bool haveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

// sox's very high quality rate conversion of 32-bit float frames at 44100.
std::vector<float> soxRate(const std::vector<float>& in, int rate) {
    char inName[] = "/tmp/qolv-rate-in-XXXXXX";
    char outName[] = "/tmp/qolv-rate-out-XXXXXX";
    const int a = ::mkstemp(inName), b = ::mkstemp(outName);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    EXPECT_EQ(::write(a, in.data(), in.size() * sizeof(float)), static_cast<ssize_t>(in.size() * sizeof(float)));
    ::close(a);
    ::close(b);
    const std::string command = "sox -D -t raw -e floating-point -b 32 -r 44100 -c 2 " + std::string(inName) +
                                " -t raw -e floating-point -b 32 " + outName + " rate -v " + std::to_string(rate);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> bytes = readBytes(outName);
    ::unlink(inName);
    ::unlink(outName);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

TEST(Rate, At44100TheFramesStayTheEnginesOwn) {
    SongPtr plain = openSong(builtInImagePath());
    SongPtr set = openSong(builtInImagePath());
    ASSERT_EQ(qolv_set_sample_rate(set.get(), 48000), QOLV_OK);
    renderInCalls(set.get(), 1000, {1000});
    ASSERT_EQ(qolv_set_sample_rate(set.get(), 44100), QOLV_OK);
    EXPECT_EQ(qolv_tell(set.get()), 0u);
    EXPECT_TRUE(renderInCalls(set.get(), 100000, {4096}) == renderInCalls(plain.get(), 100000, {4096}));
    for (int bad : {0, 7999, 192001, -44100}) EXPECT_EQ(qolv_set_sample_rate(set.get(), bad), QOLV_ERROR_RANGE);
    EXPECT_EQ(qolv_sample_rate(set.get()), 44100);
}

// The bound of docs/library.md: the largest difference from sox's rate -v on the built-in song
// and the test images, relative to full scale.
constexpr double AgreementDb = -90.0;

TEST(Rate, OtherRatesAgreeWithSoxWithinTheDocumentedBound) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed (scripts/setup.sh installs it)";
    constexpr size_t Frames = 88200;
    for (const std::string& image : {builtInImagePath(), sourcePath("fuzz/corpus/load/rich.qolv"),
                                     sourcePath("fuzz/corpus/load/samples-mono-stereo.qolv")})
        for (int rate : {48000, 22050, 96000}) {
            SCOPED_TRACE(image + " at " + std::to_string(rate));
            SongPtr engine = openSong(image);
            const std::vector<float> source = renderFloats(engine.get(), Frames);
            const std::vector<float> sox = soxRate(source, rate);
            SongPtr song = openSong(image);
            ASSERT_EQ(qolv_set_sample_rate(song.get(), rate), QOLV_OK);
            qolv_set_passes(song.get(), 0);
            const size_t outFrames = static_cast<size_t>(std::llround(static_cast<double>(Frames) * rate / 44100));
            const std::vector<float> ours = renderFloats(song.get(), outFrames, 777);
            ASSERT_EQ(ours.size(), 2 * outFrames);
            // sox sees the end of its input; compare up to a little before it.
            const size_t compared = std::min(ours.size(), sox.size()) - 2 * static_cast<size_t>(rate / 50);
            double worst = 0.0, signal = 0.0;
            for (size_t i = 0; i < compared; ++i) {
                worst = std::max(worst, std::fabs(static_cast<double>(ours[i]) - sox[i]));
                signal = std::max(signal, std::fabs(static_cast<double>(sox[i])));
            }
            EXPECT_GT(signal, 0.01);
            const double db = 20.0 * std::log10(std::max(worst, 1e-12));
            EXPECT_LT(db, AgreementDb) << "largest difference " << db << " dB";
            std::printf("%s at %d: largest difference from sox %.1f dB\n", image.c_str(), rate, db);
            // The 16-bit frames are the floats clipped and converted as at 44100.
            SongPtr again = openSong(image);
            ASSERT_EQ(qolv_set_sample_rate(again.get(), rate), QOLV_OK);
            const std::vector<int16_t> s16 = renderInCalls(again.get(), outFrames, {1000});
            ASSERT_EQ(s16.size(), ours.size());
            for (size_t i = 0; i < s16.size(); ++i) {
                const double v = std::clamp(static_cast<double>(ours[i]), -1.0, 1.0);
                ASSERT_EQ(s16[i], static_cast<int16_t>(v * 32767.0)) << "sample " << i;
            }
        }
}

// With passes set, the output ends after the resampler's last frames: about the passes' length
// at the output rate.
TEST(Rate, PassesEndTheOutputAtTheirLengthAtTheOutputRate) {
    SongPtr song = openSong(sourcePath("fuzz/corpus/load/minimal.qolv"));
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
    ASSERT_EQ(qolv_set_passes(song.get(), 1), QOLV_OK);
    ASSERT_EQ(qolv_set_sample_rate(song.get(), 32000), QOLV_OK);
    ASSERT_EQ(qolv_get_info(song.get(), &info), QOLV_OK);
    EXPECT_EQ(info.sample_rate, 32000);
    const std::vector<int16_t> out = renderInCalls(song.get(), 10 * info.pass_frames, {999});
    const double want = static_cast<double>(info.pass_frames) * 32000.0 / 44100.0;
    EXPECT_NEAR(static_cast<double>(out.size() / 2), want, 2.0);
    EXPECT_EQ(qolv_tell(song.get()), out.size() / 2);
    int16_t frame[2];
    EXPECT_EQ(qolv_render_s16(song.get(), frame, 1), 0u);
    // A seek at this rate is the render-and-discard of the same rate.
    ASSERT_EQ(qolv_seek(song.get(), 1234), QOLV_OK);
    const std::vector<int16_t> tail = renderInCalls(song.get(), 2000, {2000});
    ASSERT_EQ(tail.size(), 4000u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.begin() + 2 * 1234));
}

// Once the passes have ended the output at another rate, the resampler has been flushed at that
// end: a later pass count that plays on (more passes, or none) must not leave a seek stuck at the
// old end. The seek lands on its frame, with the frames of a fresh song with the new count.
TEST(Rate, ASeekAfterThePassesEndedAndWereRaisedLandsWhereAFreshSongIs) {
    const std::string image = sourcePath("fuzz/corpus/load/minimal.qolv");
    for (uint32_t raised : {0u, 3u}) {
        SCOPED_TRACE(raised);
        SongPtr song = openSong(image);
        ASSERT_EQ(qolv_set_sample_rate(song.get(), 22050), QOLV_OK);
        ASSERT_EQ(qolv_set_passes(song.get(), 1), QOLV_OK);
        const std::vector<int16_t> first = renderInCalls(song.get(), 1000000, {4096});
        const uint64_t end = first.size() / 2;
        ASSERT_GT(end, 0u);
        ASSERT_EQ(qolv_tell(song.get()), end);
        ASSERT_EQ(qolv_set_passes(song.get(), raised), QOLV_OK);
        const uint64_t target = end + 500;  // inside the second pass
        ASSERT_EQ(qolv_seek(song.get(), target), QOLV_OK);
        EXPECT_EQ(qolv_tell(song.get()), target);
        const std::vector<int16_t> after = renderInCalls(song.get(), 3000, {3000});

        SongPtr fresh = openSong(image);
        ASSERT_EQ(qolv_set_sample_rate(fresh.get(), 22050), QOLV_OK);
        ASSERT_EQ(qolv_set_passes(fresh.get(), raised), QOLV_OK);
        const std::vector<int16_t> whole = renderInCalls(fresh.get(), target + 3000, {4096});
        ASSERT_EQ(whole.size(), 2 * (target + 3000));
        ASSERT_EQ(after.size(), 2u * 3000);
        EXPECT_TRUE(std::equal(after.begin(), after.end(), whole.begin() + static_cast<std::ptrdiff_t>(2 * target)));
    }
}

}  // namespace

#include "api/resample_quality.h"

namespace {

// A sine of `hz` through the library's resampler setting, from 44100 to `rate`: the gain in dB
// of the output's part at hz (a least-squares fit over the middle of the output), and the
// level in dB of what is left beside that part.
struct Through {
    double gainDb;
    double restDb;
};

Through sineThrough(double hz, int rate) {
    constexpr size_t In = 44100;
    constexpr double Amplitude = 0.5;
    std::vector<float> input(In);
    for (size_t i = 0; i < In; ++i) input[i] = static_cast<float>(Amplitude * std::sin(2.0 * M_PI * hz * i / 44100.0));
    soxr_t s = qolv_api::makeResampler(44100, rate, 1);
    EXPECT_NE(s, nullptr);
    std::vector<float> output(2 * In * static_cast<size_t>(rate) / 44100 + 1000);
    size_t used = 0, made = 0, total = 0;
    soxr_process(s, input.data(), In, &used, output.data(), output.size(), &made);
    total = made;
    soxr_process(s, nullptr, 0, &used, output.data() + total, output.size() - total, &made);
    total += made;
    soxr_delete(s);
    // The middle half, away from the ends' transients.
    const size_t from = total / 4, to = 3 * total / 4;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < to; ++i) {
        const double t = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
        const double si = std::sin(t), co = std::cos(t), y = output[i];
        ss += si * si, cc += co * co, sc += si * co, ys += y * si, yc += y * co;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double rest = 0;
    for (size_t i = from; i < to; ++i) {
        const double t = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
        const double e = output[i] - (a * std::sin(t) + b * std::cos(t));
        rest += e * e;
    }
    const double rms = std::sqrt(rest / static_cast<double>(to - from));
    const double gain = std::hypot(a, b) / Amplitude;
    return {20.0 * std::log10(std::max(gain, 1e-15)),
            20.0 * std::log10(std::max(rms / (Amplitude / std::sqrt(2.0)), 1e-15))};
}

// The figures docs/library.md states: the passband ripple up to 20 kHz at 48000, and the
// stopband of a conversion to 22050, whose Nyquist frequency is 11025 Hz.
TEST(Rate, PassbandAndStopbandAreWhatTheDocumentationStates) {
    double low = 0, high = 0, worstRest = -400;
    for (double hz = 20; hz <= 20000; hz *= 1.05) {
        const Through t = sineThrough(hz, 48000);
        low = std::min(low, t.gainDb);
        high = std::max(high, t.gainDb);
        worstRest = std::max(worstRest, t.restDb);
    }
    std::printf("passband 20 Hz..20 kHz to 48000: gain %+.5f..%+.5f dB, rest at most %.1f dB\n", low, high, worstRest);
    EXPECT_LT(high - low, 0.01);
    EXPECT_LT(worstRest, -120.0);
    double stop = -400;
    for (double hz = 11025 * 1.02; hz < 22000; hz *= 1.02) {
        const Through t = sineThrough(hz, 22050);
        // Everything the output has is what leaked through: gain and rest together.
        stop = std::max(stop, 10.0 * std::log10(std::pow(10.0, t.gainDb / 10) + std::pow(10.0, t.restDb / 10)));
    }
    std::printf("stopband from 1.02 x 11025 Hz to 22050: at most %.1f dB\n", stop);
    EXPECT_LT(stop, -120.0);
}

}  // namespace
