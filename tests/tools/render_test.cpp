// qolv-render, run as a program on images written to a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/feed.h"
#include "engine/engine.h"
#include "song/image_model.h"
#include "paths.h"
#include "tool_runner.h"

using namespace qolv;

namespace {

// Runs qolv-render as a child process and judges it by its exit status, its standard output and
// error, and the files it leaves in a temporary directory. The fixture writes a small song afresh
// for each test, and referenceRender() plays the same image through the engine in this process to
// give the bytes that raw, WAV and FLAC output must carry. Trouble with input or output must end
// in status 1, a command line mistake in status 2. The row and frame counts here say how long one
// pass of that song must be.
constexpr uint64_t SmallSongRows = 4 + 8 + 4;
// A row lasts one frame more than its 1323 samples per row, so one pass is 16 * 1324 = 21184
// frames.
constexpr uint64_t SmallSongFrames = SmallSongRows * (1323 + 1);

// Samples the engine produces in-process for an image: the player's offline path, in visits of
// 441 frames. What the tool writes must be exactly this.
std::string referenceRender(const std::vector<uint8_t>& image, uint64_t frames) {
    auto engine = makeEngine();
    OfflineFeed feed;
    prepareOffline(*engine, feed, 20);
    std::string reason;
    EXPECT_EQ(loadAndStart(*engine, feed, image.data(), image.size(), &reason), 1) << reason;
    // A frame is two 16-bit samples, 4 bytes, which is why byte offsets and visit sizes below are
    // frame counts times 4.
    std::string out(frames * 4, '\0');
    for (uint64_t done = 0; done < frames;) {
        // The last visit is cut to what remains: 1000 frames go as 441, 441 and 118. With 0 frames
        // the loop never runs and the result is empty.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(441, frames - done));
        renderVisit(*engine, feed, reinterpret_cast<uint8_t*>(&out[done * 4]), n * 4);
        done += n;
    }
    return out;
}

struct SoundFile {
    // Zeroed because libsndfile wants the format field to be 0 when a file is opened for reading;
    // sf_open() then fills it in.
    SF_INFO info{};
    std::vector<int16_t> samples;
    bool ok = false;
};

// Decodes a whole sound file into interleaved 16-bit samples. ok stays false if the file can't be
// opened or yields fewer frames than its header announces, so callers check it before they trust
// the samples.
SoundFile readSound(const std::string& path) {
    SoundFile f;
    SNDFILE* s = sf_open(path.c_str(), SFM_READ, &f.info);
    if (!s) return f;
    f.samples.resize(static_cast<size_t>(f.info.frames) * static_cast<size_t>(f.info.channels));
    f.ok = sf_readf_short(s, f.samples.data(), f.info.frames) == f.info.frames;
    sf_close(s);
    return f;
}

// Lays samples out low byte first, as in the raw output, so decoded audio can be compared with
// referenceRender(). The cast to unsigned comes before the shift so that a negative sample gives
// its plain bit pattern: -2 is 0xFFFE and becomes the bytes FE FF.
std::string samplesAsBytes(const std::vector<int16_t>& samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (int16_t v : samples) {
        bytes += static_cast<char>(static_cast<uint16_t>(v) & 0xFF);
        bytes += static_cast<char>(static_cast<uint16_t>(v) >> 8);
    }
    return bytes;
}

class RenderTool : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with a directory
    // that holds song.qolv and nothing else. Tests that list the directory rely on this.
    void SetUp() override {
        image = writeImage(smallSong());
        imagePath = dir.file("song.qolv");
        writeWhole(imagePath, image);
    }
    RunResult render(std::vector<std::string> args, const RunOptions& options = {}) {
        return runProgram(renderTool(), args, options);
    }
    // Only the input image is left in the directory.
    void expectNoOutput() { EXPECT_EQ(dir.list(), std::vector<std::string>{"song.qolv"}); }

    TempDir dir;
    std::vector<uint8_t> image;
    std::string imagePath;
};

TEST_F(RenderTool, DefaultLengthIsOnePassAndWavHoldsExactlyTheEnginesFrames) {
    const std::string out = dir.file("out.wav");
    RunResult r = render({imagePath, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "stderr is not a terminal: no progress bar";
    SoundFile wav = readSound(out);
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.info.samplerate, 44100);
    EXPECT_EQ(wav.info.channels, 2);
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(static_cast<uint64_t>(wav.info.frames), SmallSongFrames);
    EXPECT_TRUE(samplesAsBytes(wav.samples) == referenceRender(image, SmallSongFrames));
    // The full listing also shows that no temporary file is left beside the finished output.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.wav", "song.qolv"}));
}

// The arguments are added to a raw render of the small song, and frames is the length that must
// come out.
struct LengthCase {
    const char* name;
    std::vector<std::string> args;
    uint64_t frames;
};

TEST_F(RenderTool, LengthOptionsGiveTheirFrameCounts) {
    // 883 is two visits of 441 and one single frame, so a tool that wrote whole visits would fail.
    // Seconds are multiplied by 44100 and cut, not rounded: 0.1234 s is 5441.94 frames and gives
    // 5441, and 0.00001 s is 0.441 and gives none. Zero frames is a valid length that still ends
    // with status 0.
    const std::vector<LengthCase> cases = {
        {"frames", {"--frames", "1000"}, 1000},
        {"frames not a multiple of a visit", {"--frames", "883"}, 883},
        {"frames zero", {"--frames=0"}, 0},
        {"seconds", {"--seconds", "0.5"}, 22050},
        {"seconds truncate", {"--seconds", "0.00001"}, 0},
        {"seconds fraction", {"--seconds=0.1234"}, 5441},
        {"loops", {"--loops", "2"}, 2 * SmallSongFrames},
        {"loops one", {"--loops", "1"}, SmallSongFrames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("len.raw");
        // Raw output has no header, so the file size alone gives the frame count. All cases write
        // to the same name, each replacing the file of the one before.
        std::vector<std::string> args = {imagePath, "-o", out, "--raw"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = render(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWhole(out).size(), c.frames * 4);
    }
}

TEST_F(RenderTool, OnePassFollowsTheTempoWithRowsOfSamplesPerRowPlusOneFrames) {
    // tempo 128 at 4 rows a beat: samplesPerRow 2646000 / 512 = 5167 (truncated).
    writeWhole(imagePath, writeImage(smallSongAtTempo(128, 4)));
    // Only the size is checked, because the fixture's image member still holds the song at its old
    // tempo. Sixteen rows of 5168 frames make 82688 frames, 330752 bytes.
    const std::string out = dir.file("t.raw");
    RunResult r = render({imagePath, "-o", out, "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWhole(out).size(), SmallSongRows * 5168 * 4);
}

TEST_F(RenderTool, RawStdoutAndFlacAllCarryTheSameSamples) {
    const std::string reference = referenceRender(image, 5000);
    RunResult raw = render({imagePath, "-o", dir.file("a.raw"), "--raw", "--frames", "5000"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(readWhole(dir.file("a.raw")) == reference);

    RunResult wav = render({imagePath, "-o", dir.file("a.wav"), "--frames", "5000"});
    ASSERT_EQ(wav.status, 0) << wav.err;
    const std::string wavBytes = readWhole(dir.file("a.wav"));
    // 5000 frames are 20000 bytes, so the file must have 20044. This has to be an ASSERT:
    // substr(44) below throws if the file is shorter than the header.
    ASSERT_EQ(wavBytes.size(), 44 + reference.size()) << "a plain 44-byte WAV header";
    EXPECT_TRUE(wavBytes.substr(44) == reference);

    // Since the two must be equal, the header sent to standard output has to carry the same sizes
    // as the one in the file.
    RunResult wavOut = render({imagePath, "-o", "-", "--frames", "5000"});
    ASSERT_EQ(wavOut.status, 0) << wavOut.err;
    EXPECT_TRUE(wavOut.out == wavBytes) << "the WAV stream equals the WAV file byte for byte";

    RunResult rawOut = render({imagePath, "-o", "-", "--raw", "--frames", "5000"});
    ASSERT_EQ(rawOut.status, 0) << rawOut.err;
    EXPECT_TRUE(rawOut.out == reference);

    RunResult flac = render({imagePath, "-o", dir.file("a.flac"), "--frames", "5000"});
    ASSERT_EQ(flac.status, 0) << flac.err;
    // FLAC is lossless, so once decoded its samples must match the reference exactly, although the
    // file's own bytes can't be compared with it.
    SoundFile f = readSound(dir.file("a.flac"));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(f.info.frames, 5000);
    EXPECT_TRUE(samplesAsBytes(f.samples) == reference);
}

TEST_F(RenderTool, TheSameImageGivesTheSameBytesOnEveryRun) {
    for (const char* name : {"d.wav", "d.flac"}) {
        SCOPED_TRACE(name);
        RunResult a = render({imagePath, "-o", dir.file(std::string("1") + name)});
        RunResult b = render({imagePath, "-o", dir.file(std::string("2") + name)});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        std::string first = readWhole(dir.file(std::string("1") + name));
        // Without this, two empty results would count as equal.
        EXPECT_FALSE(first.empty());
        EXPECT_TRUE(first == readWhole(dir.file(std::string("2") + name)));
    }
}

TEST_F(RenderTool, ReadsTheImageFromStandardInput) {
    RunOptions in;
    in.stdinPath = imagePath;
    RunResult r = render({"-", "-o", dir.file("s.raw"), "--raw", "--frames", "2000"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readWhole(dir.file("s.raw")) == referenceRender(image, 2000));
}

// Both renders aim at the same path. The first gets an image whose first byte is spoilt, so it
// must fail without having touched the file; the second must replace it entirely.
TEST_F(RenderTool, ASuccessfulRenderReplacesAnExistingFileAndAFailedOneLeavesIt) {
    const std::string out = dir.file("keep.wav");
    writeWhole(out, std::string("old contents"));
    std::vector<uint8_t> bad = image;
    bad[0] = 'X';
    writeWhole(dir.file("bad.qolv"), bad);
    RunResult fail = render({dir.file("bad.qolv"), "-o", out});
    EXPECT_EQ(fail.status, 1);
    EXPECT_EQ(readWhole(out), "old contents");

    RunResult ok = render({imagePath, "-o", out, "--frames", "100"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    // The 44-byte header and 100 frames of 4 bytes; nothing of the old contents may remain.
    EXPECT_EQ(readWhole(out).size(), 44u + 400u);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"bad.qolv", "keep.wav", "song.qolv"}));
}

// One run that must end with status 1 and a single line on standard error that contains stderrHas.
// Rows may leave out the last two fields, which then mean no redirection to a named file and no
// limit set by the row.
struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "IMG" is the good image, "DIR/" a prefix for the temp dir
    const char* stderrHas;
    std::string stdoutPath = {};    // "OUT" is a file outside the temp dir
    uint64_t fileSizeLimit = 0;     // a disk that fills up after this many bytes
};

TEST_F(RenderTool, BadInputAndUnwritableOutputFailWithAReasonAndLeaveNothing) {
    writeWhole(dir.file("empty.qolv"), std::string());
    std::vector<uint8_t> badMagic = image;
    std::memcpy(badMagic.data(), "QOLW", 4);
    writeWhole(dir.file("magic.qolv"), badMagic);
    std::vector<uint8_t> truncated(image.begin(), image.begin() + static_cast<long>(image.size() / 2));
    writeWhole(dir.file("short.qolv"), truncated);
    std::vector<uint8_t> trailing = image;
    trailing.push_back(0);
    writeWhole(dir.file("long.qolv"), trailing);
    ::mkdir(dir.file("sub").c_str(), 0755);
    // In alphabetical order, since it is compared element by element with dir.list() after each
    // case. Any partial output or temporary file would show up as an extra entry.
    const std::vector<std::string> inputs = {"empty.qolv", "long.qolv", "magic.qolv", "short.qolv", "song.qolv", "sub"};

    // The limits lie well below what the runs need: 50000 frames are 200000 bytes of samples,
    // against 60000 allowed for WAV and raw. The write then fails partway with "File too large",
    // after output has begun, which is when cleaning up matters.
    const std::vector<FailureCase> cases = {
        {"missing image", {"DIR/none.qolv", "-o", "DIR/o.wav"}, "No such file or directory", ""},
        {"image is a directory", {"DIR/sub", "-o", "DIR/o.wav"}, "directory", ""},
        {"empty image", {"DIR/empty.qolv", "-o", "DIR/o.wav"}, "empty", ""},
        {"wrong magic", {"DIR/magic.qolv", "-o", "DIR/o.wav"}, "magic.qolv: ", ""},
        {"truncated image", {"DIR/short.qolv", "-o", "DIR/o.wav"}, "short.qolv: ", ""},
        {"output in a missing directory", {"IMG", "-o", "DIR/none/o.wav"}, "No such file or directory", ""},
        {"output below a file", {"IMG", "-o", "DIR/song.qolv/o.wav"}, "Not a directory", ""},
        {"output is a directory", {"IMG", "-o", "DIR/sub"}, "directory", ""},
        {"WAV on a full disk", {"IMG", "-o", "DIR/o.wav", "--frames", "50000"}, "File too large", "", 60000},
        {"FLAC on a full disk", {"IMG", "-o", "DIR/o.flac", "--frames", "50000"}, "File too large", "", 30000},
        {"raw on a full disk", {"IMG", "-o", "DIR/o.raw", "--raw", "--frames", "50000"}, "File too large", "", 60000},
        {"standard output on a full disk", {"IMG", "-o", "-", "--frames", "50000"}, "File too large", "OUT", 60000},
        {"output is the full device", {"IMG", "-o", "/dev/full", "--frames", "50000"}, "No space left on device"},
        {"standard output on the full device", {"IMG", "-o", "-", "--frames", "50000"}, "No space left on device",
         "/dev/full"},
        {"raw on the full device", {"IMG", "-o", "-", "--raw", "--frames", "1"}, "No space left on device",
         "/dev/full"},
    };
    // Holds captured standard output and the one successful render at the end, so neither disturbs
    // the listing of dir.
    TempDir elsewhere;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Index 2 is the value of -o, because each row starts with the image, then -o, then the
        // output. A new row must keep that order and have at least three arguments.
        const bool usesFullDevice = c.stdoutPath == "/dev/full" || c.args[2] == "/dev/full";
        if (usesFullDevice && !haveFullDevice()) {
            std::printf("note: no /dev/full here; skipping \"%s\"\n", c.name);
            continue;
        }
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (a == "IMG") a = imagePath;
            // Cuts off the four characters of "DIR/" and puts the rest in the temporary directory,
            // so "DIR/none/o.wav" becomes none/o.wav there. The loop takes each argument by value
            // because the table is const.
            if (a.rfind("DIR/", 0) == 0) a = dir.file(a.substr(4));
            args.push_back(a);
        }
        RunOptions options;
        options.stdoutPath = c.stdoutPath == "OUT" ? elsewhere.file("stdout") : c.stdoutPath;
        options.fileSizeLimit = c.fileSizeLimit;
        RunResult r = render(args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("qolv-render: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_EQ(dir.list(), inputs);
    }
    // Bytes after the end of an image are ignored, not refused.
    EXPECT_EQ(render({dir.file("long.qolv"), "-o", elsewhere.file("long.wav"), "--frames", "100"}).status, 0);
}

// Each case names a readable image, so the mistake on the command line is the only cause of
// failure. Thread counts 0 and 65 lie just outside the accepted 1 to 64, 1e400 is too large for a
// double, and the long run of nines is too large for 64 bits. Repeated options and two lengths at
// once are refused too, rather than the last one winning.
TEST_F(RenderTool, CommandLineMistakesExitWithUsageStatus) {
    const std::vector<std::vector<std::string>> cases = {
        {imagePath},
        {imagePath, "-o"},
        {imagePath, "-o", "x.wav", "--frames", "10", "--seconds", "1"},
        {imagePath, "-o", "x.wav", "--loops", "1", "--loops", "2"},
        {imagePath, "-o", "x.wav", "--frames", "ten"},
        {imagePath, "-o", "x.wav", "--frames", "-5"},
        {imagePath, "-o", "x.wav", "--seconds", "-1"},
        {imagePath, "-o", "x.wav", "--seconds", "nan"},
        {imagePath, "-o", "x.wav", "--seconds", "1e400"},
        {imagePath, "-o", "x.wav", "--loops", "0"},
        {imagePath, "-o", "x.wav", "--frames", "99999999999999999999999"},
        {imagePath, "-o", "x.wav", "--wobble"},
        {imagePath, imagePath, "-o", "x.wav"},
        {imagePath, "-o", "a.wav", "-o", "b.wav"},
        {imagePath, "-o", "x.wav", "--threads", "0"},
        {imagePath, "-o", "x.wav", "--threads", "65"},
        {imagePath, "-o", "x.wav", "--threads", "-1"},
        {imagePath, "-o", "x.wav", "--threads", "two"},
        {imagePath, "-o", "x.wav", "--threads"},
        {imagePath, "-o", "x.wav", "--threads", "2", "--threads", "3"},
        {imagePath, "-o", "x.wav", "--fade-out", "-1"},
        {imagePath, "-o", "x.wav", "--fade-out", "soon"},
        {imagePath, "-o", "x.wav", "--fade-out"},
    };
    for (const auto& args : cases) {
        RunResult r = render(args);
        // Status 2 sets a mistake in usage apart from trouble with files, which gives 1.
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        expectNoOutput();
    }
}

// --fade-out: the frames before the fade are the render's; in it each sample is the render's
// scaled by a gain that falls linearly to the last frame, so the render ends near silence.
TEST_F(RenderTool, FadeOutScalesTheLastSecondsDownToSilenceAndLeavesTheRestAlone) {
    struct Case {
        const char* fade;
        uint64_t fadeFrames;
    };
    const uint64_t total = SmallSongFrames;
    const std::string whole = referenceRender(image, total);
    // A fade within the song (0.25 * 44100 = 11025 frames), none at all, and one far longer than
    // the song, which must be shortened to the whole render and not start before frame 0.
    for (Case c : {Case{"0.25", 11025}, Case{"0", 0}, Case{"1000", total}}) {
        SCOPED_TRACE(c.fade);
        const std::string out = dir.file("fade.raw");
        RunResult r = render({imagePath, "-o", out, "--raw", "--fade-out", c.fade});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string got = readWhole(out);
        ASSERT_EQ(got.size(), whole.size());
        // For the 0.25 s fade this is 21184 - 11025 = 10159. With no fade it equals total, so the
        // comparison covers the whole render and the loop below, which divides by fadeFrames,
        // never runs.
        const uint64_t from = total - c.fadeFrames;
        EXPECT_TRUE(got.compare(0, from * 4, whole, 0, from * 4) == 0) << "the frames before the fade are the render's";
        // Joins two bytes, low one first, into a signed sample. The casts to uint8_t are needed
        // because char may be signed, and a byte such as 0xFE would otherwise spread its sign over
        // the high bits.
        auto sample = [](const std::string& b, uint64_t i) {
            return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(b[2 * i]) |
                                                              static_cast<uint8_t>(b[2 * i + 1]) << 8));
        };
        int loudestLast = 0, loudestRender = 0;
        for (uint64_t f = from; f < total; ++f)
            for (uint64_t ch = 0; ch < 2; ++ch) {
                // The gain is 1 on the first frame of the fade and 1 / fadeFrames on the last, so
                // it never quite reaches 0. Both channels of a frame share it.
                const double gain = static_cast<double>(total - f) / static_cast<double>(c.fadeFrames);
                // Rounds to the nearest integer, halves away from zero; the tool must round the
                // same way, as the samples are compared exactly.
                const int want = static_cast<int>(std::lround(sample(whole, 2 * f + ch) * gain));
                ASSERT_EQ(sample(got, 2 * f + ch), want) << "frame " << f;
                // Covers the last 100 frames, where the gain is at most 100 / 11025, about 0.9
                // percent, for the 0.25 s fade. That is well under the 2 percent that the check
                // below allows.
                if (f + 100 >= total) loudestLast = std::max(loudestLast, std::abs(static_cast<int>(sample(got, 2 * f + ch))));
                loudestRender = std::max(loudestRender, std::abs(static_cast<int>(sample(whole, 2 * f + ch))));
            }
        if (c.fadeFrames > 1000) {
            // Guards the next check: in a silent stretch both peaks would be 0 and the ratio would
            // say nothing.
            ASSERT_GT(loudestRender, 1000) << "the song sounds in the stretch that fades";
            EXPECT_LT(loudestLast, loudestRender / 50) << "the last 100 frames are near silence";
        }
    }
}

TEST_F(RenderTool, EveryThreadCountGivesTheSameFrames) {
    // 30000 frames run past the 21184 of one pass, so the comparison goes beyond the end of the
    // song.
    const std::string reference = referenceRender(image, 30000);
    for (const char* threads : {"1", "2", "7", "16", "64", "--threads=3"}) {
        SCOPED_TRACE(threads);
        std::vector<std::string> args = {imagePath, "-o", dir.file("t.raw"), "--frames", "30000"};
        // An entry that starts with a dash is a complete option, which tests the joined form
        // --threads=3; the others are passed as a separate value.
        if (threads[0] == '-') {
            args.push_back(threads);
        } else {
            args.push_back("--threads");
            args.push_back(threads);
        }
        RunResult r = render(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(readWhole(dir.file("t.raw")) == reference);
    }
}

TEST_F(RenderTool, TheOutputNameSaysTheFormatAndAnUnknownOneIsRefused) {
    const std::string reference = referenceRender(image, 3000);
    RunResult raw = render({imagePath, "-o", dir.file("r.raw"), "--frames", "3000"});
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(readWhole(dir.file("r.raw")) == reference) << ".raw is raw without --raw";
    RunResult upper = render({imagePath, "-o", dir.file("u.WAV"), "--frames", "3000"});
    EXPECT_EQ(upper.status, 0) << upper.err;
    EXPECT_EQ(readWhole(dir.file("u.WAV")).rfind("RIFF", 0), 0u);
    // Both outputs must go before the loop, because expectNoOutput() accepts only song.qolv in the
    // directory.
    std::remove(dir.file("r.raw").c_str());
    std::remove(dir.file("u.WAV").c_str());
    // Only the last extension counts, so a.wav.txt is refused although it contains .wav. A bad
    // name gives status 1, not the 2 of a usage mistake.
    for (const char* name : {"a.mp3", "a.ogg", "noextension", "a.wav.txt"}) {
        RunResult r = render({imagePath, "-o", dir.file(name), "--frames", "100"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("unknown output format"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        expectNoOutput();
    }
    RunResult forced = render({imagePath, "-o", dir.file("any.name"), "--raw", "--frames", "3000"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(readWhole(dir.file("any.name")) == reference) << "--raw writes raw whatever the name";
}

TEST_F(RenderTool, ASymbolicLinkAsTheOutputHasItsTargetWritten) {
    // The link texts are relative, so they resolve in the directory that holds the links.
    // target.raw does not exist yet: the tool has to create it through a dangling link, and in the
    // second case through two links.
    ASSERT_EQ(::symlink("target.raw", dir.file("link.raw").c_str()), 0);
    ASSERT_EQ(::symlink("link.raw", dir.file("chain.raw").c_str()), 0);
    for (const char* name : {"link.raw", "chain.raw"}) {
        SCOPED_TRACE(name);
        RunResult r = render({imagePath, "-o", dir.file(name), "--frames", "1000"});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st{};
        // lstat() looks at the link itself; stat() would follow it and could not tell whether the
        // link had been replaced by a file.
        ASSERT_EQ(::lstat(dir.file(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
        EXPECT_TRUE(readWhole(dir.file("target.raw")) == referenceRender(image, 1000));
        // Leaves the link dangling again for the next case, which then can't pass on the file this
        // one wrote.
        std::remove(dir.file("target.raw").c_str());
    }
}

TEST(RenderToolInfo, ClippedSamplesAreCountedWithThePeakBeforeTheClip) {
    TempDir d;
    // The stress fixture drives the bus past full scale; the small song stays below it.
    RunResult loud = runProgram(renderTool(), {sourcePath("tests/fixtures/render/stress.qolv"), "-o",
                                               d.file("loud.raw"), "--seconds", "5"});
    EXPECT_EQ(loud.status, 0) << loud.err;
    EXPECT_NE(loud.err.find(" samples clipped; peak +"), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find(" dBFS before the clip\n"), std::string::npos) << loud.err;
    EXPECT_EQ(loud.err.rfind("qolv-render: ", 0), 0u) << loud.err;
    // The count is that of the samples at full scale in the output: a clipped sample is ±32767.
    const std::string bytes = readWhole(d.file("loud.raw"));
    long atFullScale = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) |
                                                                    (static_cast<uint8_t>(bytes[i + 1]) << 8)));
        // A negative clip may be counted as either -32767 or -32768.
        if (v == 32767 || v == -32767 || v == -32768) ++atFullScale;
    }
    // atol() reads the number right after the program name and stops at the space before "samples
    // clipped".
    const long reported = std::atol(loud.err.c_str() + std::strlen("qolv-render: "));
    EXPECT_GT(reported, 0);
    // An upper bound, not an equality: a sample can land on full scale without having been
    // clipped.
    EXPECT_LE(reported, atFullScale);

    writeWhole(d.file("s.qolv"), writeImage(smallSong()));
    RunResult quiet = runProgram(renderTool(), {d.file("s.qolv"), "-o", d.file("s.raw")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << "nothing to report without clipping";
}

TEST_F(RenderTool, TooLongForWavIsRefusedBeforeAnythingIsWritten) {
    // One frame too many for WAV. The RIFF size field holds the data size plus 36 in 32 bits, and
    // 1073741815 * 4 + 36 is exactly 2^32; with one frame less it still fits.
    RunResult r = render({imagePath, "-o", dir.file("big.wav"), "--frames", "1073741815"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FLAC"), std::string::npos) << r.err;
    expectNoOutput();
}

TEST_F(RenderTool, AnInterruptedRenderLeavesNoFileBehind) {
    const std::string out = dir.file("long.wav");
    // 20000 s is 882 million frames, about 3.5 GB: small enough for a WAV file, so it isn't
    // refused, and long enough to be still running when the signal comes.
    pid_t pid = startProgram(renderTool(), {imagePath, "-o", out, "--seconds", "20000"});
    ASSERT_GT(pid, 0);
    // Wait until the temporary file exists, then interrupt.
    bool started = false;
    // Polls for up to about 5 seconds. The temporary file's name begins with a dot and the
    // output's name, followed by .tmp- and a suffix that isn't checked.
    for (int i = 0; i < 500 && !started; ++i) {
        for (const auto& name : dir.list())
            if (name.rfind(".long.wav.tmp-", 0) == 0) started = true;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not an ASSERT, since returning here would leave the child running; it still has to be killed
    // and waited for below.
    EXPECT_TRUE(started);
    ::kill(pid, SIGTERM);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // The tool must die of SIGTERM itself, so that its parent sees the signal; removing the file
    // and then exiting with a status of its own would fail here.
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM);
    expectNoOutput();
}

TEST(RenderToolInfo, HelpAndVersion) {
    RunResult help = runProgram(renderTool(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: qolv-render [OPTIONS] [IMAGE]"), std::string::npos) << help.out;
    for (const char* option : {"-o,--output OUT", "--seconds S", "--frames N", "--loops K", "--threads N", "--raw"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help.err, "");
    // Help wins over what else the command line holds, however wrong.
    EXPECT_EQ(runProgram(renderTool(), {"--frames", "1", "--seconds", "1", "--help"}).status, 0);
    RunResult version = runProgram(renderTool(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("qolv-render ", 0), 0u);
    // A count of one newline means that the version is a single, finished line.
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
    EXPECT_EQ(version.err, "");
}

TEST(RenderToolInfo, RefusesToWriteAudioToATerminalAndDrawsProgressOnlyOnOne) {
    TempDir d;
    writeWhole(d.file("s.qolv"), writeImage(smallSong()));
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());

    // Only standard output goes to the terminal here, so the reason for the refusal is still
    // captured in refused.err.
    RunOptions toTerminal;
    toTerminal.stdoutPath = terminal.path();
    RunResult refused = runProgram(renderTool(), {d.file("s.qolv"), "-o", "-"}, toTerminal);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("terminal"), std::string::npos) << refused.err;
    EXPECT_EQ(terminal.drain(), "") << "no audio reached the terminal";

    // Now standard error is the terminal and the audio goes to a file. The fixed length of 3 s is
    // what makes the closing text predictable.
    RunOptions progressOnTerminal;
    progressOnTerminal.stderrPath = terminal.path();
    RunResult shown = runProgram(renderTool(), {d.file("s.qolv"), "-o", d.file("p.wav"), "--seconds", "3"},
                                 progressOnTerminal);
    EXPECT_EQ(shown.status, 0);
    const std::string progress = terminal.drain();
    // The carriage return lets each update overwrite the one before on the same line; the newline
    // comes with the final 100% text.
    EXPECT_NE(progress.find("\rrendering ["), std::string::npos) << progress;
    EXPECT_NE(progress.find("100%  3.0 s of 3.0 s\n"), std::string::npos) << progress;
    EXPECT_TRUE(fileExists(d.file("p.wav")));
}

}  // namespace
