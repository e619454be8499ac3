// The player streams exactly what the offline renderer writes: the real qolv on SDL's
// file-writing driver (paced in real time) against qolv-render of the same song.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "images.h"
#include "paths.h"
#include "song/image_model.h"

using namespace qolv;

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::vector<int16_t> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Index of the first stereo frame that is not silent, or the frame count.
size_t firstSoundingFrame(const std::vector<int16_t>& s) {
    size_t frames = s.size() / 2;
    for (size_t f = 0; f < frames; ++f)
        if (s[2 * f] != 0 || s[2 * f + 1] != 0) return f;
    return frames;
}

int runToCompletion(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Plays `image` (empty: the built-in song) for 12.5 s and compares the capture with the render.
// With `orReported`, a capture that differs passes when the player reported underruns at exit:
// it may fall behind on a busy machine, but never without saying so. `options` go to the player.
void expectStreamEqualsRender(const std::string& tmp, const std::string& image, bool orReported = false,
                              const std::vector<std::string>& options = {}) {
    const std::string captured = tmp + "/captured.raw";
    const std::string rendered = tmp + "/rendered.raw";
    std::vector<std::string> render{buildPath("tools/qolv-render")};
    if (!image.empty()) render.push_back(image);
    for (const char* a : {"-o", rendered.c_str(), "--raw", "--seconds", "16"}) render.push_back(a);
    ASSERT_EQ(runToCompletion(render), 0);

    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        int err = open((tmp + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "SDL_", 4) != 0) env.push_back(*e);
        env.push_back("SDL_AUDIODRIVER=disk");
        env.push_back("SDL_DISKAUDIOFILE=" + captured);
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{buildPath("qolv")};
        args.insert(args.end(), options.begin(), options.end());
        if (!image.empty()) args.push_back(image);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    std::this_thread::sleep_for(12500ms);
    ASSERT_EQ(write(in[1], "\x1b", 1), 1);  // stdin is not a terminal: an Escape byte stops
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto live = readSamples(captured);
    const auto offline = readSamples(rendered);
    const size_t liveStart = firstSoundingFrame(live);
    const size_t offlineStart = firstSoundingFrame(offline);
    ASSERT_LT(liveStart, live.size() / 2) << "the player produced sound";
    // Everything before the start is silence; from the first sounding frame on the two agree
    // for at least 10 seconds, up to where the stop's fade-out begins.
    const size_t compare = 10 * 44100;
    ASSERT_GE(live.size() / 2 - liveStart, compare) << "the capture holds 10 s of song";
    ASSERT_GE(offline.size() / 2 - offlineStart, compare);
    size_t firstDifference = compare;
    for (size_t f = 0; f < compare; ++f) {
        const size_t a = 2 * (liveStart + f), b = 2 * (offlineStart + f);
        if (live[a] != offline[b] || live[a + 1] != offline[b + 1]) {
            firstDifference = f;
            break;
        }
    }
    std::ifstream errIn(tmp + "/stderr.txt");
    const std::string err((std::istreambuf_iterator<char>(errIn)), std::istreambuf_iterator<char>());
    if (orReported && firstDifference != compare && err.find("underrun") != std::string::npos) {
        std::printf("the player fell behind and said so: %s", err.c_str());
        firstDifference = compare;
    }
    EXPECT_EQ(firstDifference, compare) << "first differing frame after the start; the streams are kept in " << tmp
                                        << "; the player said: " << err;
    if (firstDifference != compare) return;
    std::remove((tmp + "/stderr.txt").c_str());
    std::remove(captured.c_str());
    std::remove(rendered.c_str());
}

struct Stream : ::testing::Test {
    std::string tmp;
    void SetUp() override {
        if (sanitized()) GTEST_SKIP() << "real-time pacing needs the optimised build";
        char dir[] = "/tmp/qolv-stream-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
    }
    void TearDown() override {
        if (!tmp.empty()) {
            if (!HasFailure()) {
                std::remove((tmp + "/song.qolv").c_str());
                rmdir(tmp.c_str());
            }
        }
    }
};

TEST_F(Stream, PlayerStreamsWhatTheRendererWritesForAnImage) {
    // A synth voice and sample zones, so both voice paths, the pan and the ring are exercised.
    ImageDesc d = images::sampleSong();
    d.instruments.push_back(images::patchInstrument(WaveSaw));
    images::setNote(d, 0, 2, 0, 0, 60, 1);
    images::setNote(d, 0, 10, 0, 0, 67, 1);
    auto bytes = writeImage(d);
    const std::string image = tmp + "/song.qolv";
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    expectStreamEqualsRender(tmp, image);
}

TEST_F(Stream, PlayerStreamsWhatTheRendererWritesForTheBuiltInSong) { expectStreamEqualsRender(tmp, ""); }

// The device's period changes when frames are heard and how often the feeder visits, not what
// they are.
TEST_F(Stream, EveryDevicePeriodStreamsWhatTheRendererWrites) {
    for (const char* period : {"512", "2048"}) {
        SCOPED_TRACE(period);
        expectStreamEqualsRender(tmp, "", false, {"--period", period});
    }
}

// Sixteen tracks of sixteen voices from the first row: the frames are the render's from the
// first one on (the ring is filled and the threads chosen before the device starts), or the
// player reports that it fell behind.
TEST_F(Stream, TheStressImageIsTheRenderFromItsFirstFrameOrReportedLate) {
    expectStreamEqualsRender(tmp, sourcePath("tests/fixtures/render/stress.qolv"), true);
}

}  // namespace
