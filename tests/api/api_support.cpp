/*
 * Gives the tests three ways to render a song: running the command-line tool through the shell and
 * reading back its raw file, driving the engine directly, and calling the library in chunks of
 * chosen sizes. All three return interleaved 16-bit stereo, two values per frame, so their vectors
 * can be compared directly. Failures are reported with EXPECT rather than ASSERT, so a helper
 * still returns whatever it has and the caller must check the result.
 */
#include "api_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/engine.h"
#include "paths.h"
#include "engine/feed.h"

using namespace qolv;

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string builtInImagePath() { return buildPath("data/song.qolv"); }

std::vector<std::string> testImagePaths() {
    std::vector<std::string> paths;
    for (const char* folder : {"fuzz/corpus/load", "tests/fixtures/render"})
        for (const auto& entry : std::filesystem::directory_iterator(sourcePath(folder)))
            if (entry.path().extension() == ".qolv") paths.push_back(entry.path().string());
    // Directory iteration has no specified order, so sorting keeps the sequence the same from run
    // to run; the built-in song is added after it and stays last.
    std::sort(paths.begin(), paths.end());
    paths.push_back(builtInImagePath());
    return paths;
}

namespace {

std::string quoted(const std::string& s) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::vector<int16_t> renderWithTool(const std::string& image, const std::vector<std::string>& arguments) {
    // mkstemp replaces the X characters in place, so the name must be a writable array.
    char name[] = "/tmp/qolv-api-test-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    ::close(fd);
    std::string command = quoted(buildPath("tools/qolv-render")) + " " + quoted(image) + " --raw -o " + quoted(name);
    for (const std::string& a : arguments) command += " " + quoted(a);
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    const std::vector<uint8_t> bytes = readBytes(name);
    ::unlink(name);
    // Two bytes make one sample, low byte first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives -1.
    // An odd last byte is dropped.
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    return samples;
}

std::vector<int16_t> renderWithCore(const std::string& image, size_t frames) {
    const std::vector<uint8_t> bytes = readBytes(image);
    auto engine = makeEngine();
    OfflineFeed feed;
    prepareOffline(*engine, feed, 20);
    std::string reason;
    EXPECT_EQ(loadAndStart(*engine, feed, bytes.data(), bytes.size(), &reason), 1) << image << ": " << reason;
    std::vector<uint8_t> out(frames * 4);
    for (size_t done = 0; done < frames;) {
        // The last visit takes the remainder: 1000 frames go as 441, 441 and 118.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(441, frames - done));
        renderVisit(*engine, feed, out.data() + done * 4, n * 4);
        done += n;
    }
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(out[2 * i] | (out[2 * i + 1] << 8)));
    return samples;
}

SongPtr openSong(const std::string& path) {
    qolv_error err{};
    SongPtr song(qolv_open_file(path.c_str(), &err));
    EXPECT_NE(song, nullptr) << path << ": " << err.message;
    EXPECT_EQ(err.code, QOLV_OK);
    return song;
}

std::vector<int16_t> renderInCalls(qolv_song* song, size_t frames, const std::vector<size_t>& callSizes) {
    std::vector<int16_t> out(frames * 2);
    size_t done = 0;
    for (size_t call = 0; done < frames; ++call) {
        // Sizes {3, 5} over 10 frames ask for 3, 5 and 2. The list needs at least one nonzero
        // size, or the loop makes no progress.
        const size_t ask = std::min(callSizes[call % callSizes.size()], frames - done);
        const size_t got = qolv_render_s16(song, out.data() + done * 2, ask);
        done += got;
        if (got < ask) break;
    }
    out.resize(done * 2);
    return out;
}

int peakOf(const std::vector<int16_t>& samples) {
    int peak = 0;
    // Taken as int because the magnitude of -32768 does not fit in int16_t.
    for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
}
