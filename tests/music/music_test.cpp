// The embedded song, measured on one pass of its order list as qolv-render writes it:
// the pass lasts at least a minute, almost nothing clips, the integrated loudness (EBU R128,
// through ffmpeg's ebur128 filter) lies between -18 and -12 LUFS, and no stretch of it is
// silent for a second or more.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/load.h"
#include "paths.h"
#include "song/song.h"

using namespace qolv;

namespace {

constexpr int FrameRate = 44100;

// ---------------------------------------------------------------- measurements

// Fraction of samples (both channels) that sit at the clipping limit of the output.
double clipFraction(const std::vector<int16_t>& pcm) {
    if (pcm.empty()) return 0.0;
    size_t clipped = 0;
    for (int16_t s : pcm)
        if (s >= 32767 || s <= -32767) ++clipped;
    return static_cast<double>(clipped) / static_cast<double>(pcm.size());
}

// Longest run, in seconds, of 10 ms blocks whose level (RMS about the block's own mean, so
// that a constant offset counts as silence, both channels together) stays below -60 dBFS.
double longestSilence(const std::vector<int16_t>& pcm) {
    constexpr size_t block = FrameRate / 100;
    const double threshold = 32767.0 * 0.001;
    const size_t frames = pcm.size() / 2;
    size_t run = 0, longest = 0;
    for (size_t start = 0; start + block <= frames; start += block) {
        double mean[2] = {0.0, 0.0};
        for (size_t f = start; f < start + block; ++f)
            for (int c = 0; c < 2; ++c) mean[c] += pcm[2 * f + c];
        for (double& m : mean) m /= static_cast<double>(block);
        double power = 0.0;
        for (size_t f = start; f < start + block; ++f)
            for (int c = 0; c < 2; ++c) {
                const double d = pcm[2 * f + c] - mean[c];
                power += d * d;
            }
        const double rms = std::sqrt(power / static_cast<double>(2 * block));
        run = rms < threshold ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    return static_cast<double>(longest * block) / FrameRate;
}

// The integrated loudness from the summary of ffmpeg's ebur128 filter ("I: -14.2 LUFS").
std::optional<double> parseIntegratedLoudness(const std::string& ffmpegLog) {
    const size_t summary = ffmpegLog.rfind("Summary:");
    if (summary == std::string::npos) return std::nullopt;
    const size_t label = ffmpegLog.find("I:", summary);
    if (label == std::string::npos) return std::nullopt;
    const char* start = ffmpegLog.c_str() + label + 2;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start || !std::isfinite(value)) return std::nullopt;
    while (*end == ' ' || *end == '\t') ++end;
    if (std::string(end).rfind("LUFS", 0) != 0) return std::nullopt;
    return value;
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output and error together, and its exit status.
std::pair<std::string, int> run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {"popen failed", -1};
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    return {output, status};
}

std::vector<int16_t> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return pcm;
}

// ---------------------------------------------------------------- the measures themselves

TEST(MusicMeasures, ClipFractionCountsOnlySamplesAtTheLimit) {
    std::vector<int16_t> pcm(10000, 1000);
    pcm[3] = 32767;
    pcm[4] = -32767;
    pcm[5] = 32766;
    pcm[6] = -32766;
    EXPECT_DOUBLE_EQ(clipFraction(pcm), 2.0 / 10000.0);
    EXPECT_DOUBLE_EQ(clipFraction({}), 0.0);
}

TEST(MusicMeasures, LongestSilenceFindsAGapAndIgnoresAnOffset) {
    // Three seconds of a 220 Hz tone with 1.5 s of a constant offset in the middle.
    const size_t frames = 3 * FrameRate;
    std::vector<int16_t> pcm(2 * frames);
    for (size_t f = 0; f < frames; ++f) {
        const bool gap = f >= FrameRate && f < FrameRate * 5 / 2;
        const auto v = static_cast<int16_t>(gap ? 60.0 : 3000.0 * std::sin(2.0 * M_PI * 220.0 * f / FrameRate));
        pcm[2 * f] = pcm[2 * f + 1] = v;
    }
    EXPECT_NEAR(longestSilence(pcm), 1.5, 0.011);
    // A tone at -50 dBFS is quiet but not silent.
    for (size_t f = 0; f < frames; ++f)
        pcm[2 * f] = pcm[2 * f + 1] = static_cast<int16_t>(147.0 * std::sin(2.0 * M_PI * 220.0 * f / FrameRate));
    EXPECT_DOUBLE_EQ(longestSilence(pcm), 0.0);
}

TEST(MusicMeasures, ParsesTheIntegratedLoudnessOfTheSummary) {
    const std::string log =
        "[Parsed_ebur128_0 @ 0x1] t: 3.0 TARGET:-23 LUFS M: -14.0 S: -14.1 I: -13.9 LUFS LRA: 0.0 LU\n"
        "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -14.2 LUFS\n"
        "    Threshold: -24.3 LUFS\n";
    ASSERT_TRUE(parseIntegratedLoudness(log).has_value());
    EXPECT_DOUBLE_EQ(*parseIntegratedLoudness(log), -14.2);
    EXPECT_FALSE(parseIntegratedLoudness("no summary here").has_value());
    EXPECT_FALSE(parseIntegratedLoudness("Summary:\n    I:         nan\n").has_value());
}

// ---------------------------------------------------------------- the embedded song

class EmbeddedSong : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(::testing::TempDir() + "qolv-music-" + std::to_string(getpid()));
        run("mkdir -p " + shellQuote(*dir_));
        rawPath_ = new std::string(*dir_ + "/loop.raw");
        const auto [log, status] =
            run(shellQuote(buildPath("tools/qolv-render")) + " --raw -o " + shellQuote(*rawPath_));
        renderLog_ = new std::string(log);
        renderStatus_ = status;
        pcm_ = new std::vector<int16_t>(readRaw(*rawPath_));
    }
    static void TearDownTestSuite() {
        std::remove(rawPath_->c_str());
        run("rmdir " + shellQuote(*dir_));
        delete pcm_;
        delete renderLog_;
        delete rawPath_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_EQ(renderStatus_, 0) << "qolv-render failed: " << *renderLog_;
        ASSERT_FALSE(pcm_->empty());
    }

    static inline std::string* dir_ = nullptr;
    static inline std::string* rawPath_ = nullptr;
    static inline std::string* renderLog_ = nullptr;
    static inline int renderStatus_ = -1;
    static inline std::vector<int16_t>* pcm_ = nullptr;
};

// One test, so that the loop is rendered once per run (it takes seconds, much longer under the
// sanitizers); each figure is checked and reported on its own.
TEST_F(EmbeddedSong, OneLoopMeetsItsFigures) {
    // Length: the one the song's own tables give, every row of every order entry, each
    // samplesPerRow + 1 frames long; and at least a minute of it.
    std::ifstream in(buildPath("data/song.qolv"), std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto engine = makeEngine();
    std::string reason;
    ASSERT_EQ(loadSong(*engine, image.data(), image.size(), 0, &reason), 1) << reason;
    const SongSettings& s = engine->song.settings;
    uint64_t rows = 0;
    for (int i = 0; i < s.orderLength; ++i) rows += s.rowsPerPattern[engine->song.orderList[i]];
    const uint64_t frames = rows * static_cast<uint64_t>(s.samplesPerRow + 1);
    const double seconds = static_cast<double>(pcm_->size() / 2) / FrameRate;
    EXPECT_GE(s.trackCount, 8);
    EXPECT_EQ(pcm_->size() % 2, 0u);
    EXPECT_EQ(pcm_->size() / 2, frames) << "the render is not one pass of the order list";
    EXPECT_GE(seconds, 60.0) << "the order list loops after " << seconds << " s";

    // Clipping: fewer than 0.01 % of the samples at the limit.
    const double clipped = clipFraction(*pcm_);
    EXPECT_LT(clipped, 0.0001) << 100.0 * clipped << " % of the samples clip";

    // Silence: nothing quiet for a second or more.
    const double silence = longestSilence(*pcm_);
    EXPECT_LT(silence, 1.0) << "silent for " << silence << " s";

    // Loudness: integrated, EBU R128, between -18 and -12 LUFS.
    const auto [log, status] = run("ffmpeg -hide_banner -nostats -f s16le -ar 44100 -ac 2 -i " +
                                   shellQuote(*rawPath_) + " -af ebur128 -f null -");
    ASSERT_EQ(status, 0) << "ffmpeg failed (is it installed?): " << log.substr(0, 2000);
    const auto lufs = parseIntegratedLoudness(log);
    ASSERT_TRUE(lufs.has_value()) << "no integrated loudness in ffmpeg's output";
    EXPECT_GE(*lufs, -18.0);
    EXPECT_LE(*lufs, -12.0);

    std::printf("one loop: %.2f s, %.4f %% clipped, longest silence %.2f s, %.1f LUFS\n", seconds,
                100.0 * clipped, silence, *lufs);
}

}  // namespace
