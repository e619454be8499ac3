// Every tool refuses, at once and with exit status 1, an input that is no regular file or is
// larger than its limit: a FIFO (which would block), a device, a socket, a sparse huge file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tool_runner.h"

using namespace qolv;

namespace {

TEST(SpecialFiles, EveryToolRefusesThemWithExitOneAndSaysWhy) {
    TempDir dir;
    const std::string fifo = dir.file("fifo"), sock = dir.file("sock"), huge = dir.file("huge");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(4) << 30), 0);  // 4 GiB, no room on disk
    ::close(fd);

    struct Input {
        std::string path;
        const char* reason;
    };
    const Input inputs[] = {
        {fifo, "it is a FIFO (named pipe), not a regular file"},
        {sock, "it is a socket, not a regular file"},
        {"/dev/zero", "it is a device, not a regular file"},
        {huge, "4294967296 bytes, more than the"},
    };
    struct Tool {
        std::string program;
        std::vector<std::string> before, after;
    };
    const Tool tools[] = {
        {renderTool(), {}, {"-o", dir.file("out.wav")}},
        {dumpTool(), {}, {}},
        {compileTool(), {}, {"-o", dir.file("out.qolv")}},
    };
    for (const Tool& t : tools)
        for (const Input& in : inputs) {
            SCOPED_TRACE(t.program + " " + in.path);
            std::vector<std::string> args = t.before;
            args.push_back(in.path);
            args.insert(args.end(), t.after.begin(), t.after.end());
            RunResult r = runProgram(t.program, args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("cannot read " + in.path + ": " + in.reason), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(fileExists(dir.file("out.wav")) || fileExists(dir.file("out.qolv")));
        }
    // Standard input is held to the same limits; a file given as standard input by its size.
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.program + " - < huge");
        std::vector<std::string> args = {"-"};
        args.insert(args.end(), t.after.begin(), t.after.end());
        RunOptions options;
        options.stdinPath = huge;
        RunResult r = runProgram(t.program, args, options);
        EXPECT_EQ(r.status, 1) << r.err;
        const char* what = t.program == compileTool() ? "a song source" : "an image";
        EXPECT_NE(r.err.find(std::string("cannot read standard input: 4294967296 bytes, more than the ")), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(std::string("bytes ") + what + " may have"), std::string::npos) << r.err;
    }
    ::close(s);
}

// Short of memory at any point, a tool ends with one line and exit status 1, never with an
// uncaught exception. Each limit stops it somewhere else: opening the song, building the summary.
TEST(SpecialFiles, RunningOutOfMemoryEndsAToolWithOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized program needs more address space than these limits";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitized program needs more address space than these limits";
#endif
#endif
    TempDir dir;
    ImageDesc d = smallSong();
    d.trackCount = 16;
    d.tracks.resize(16, d.tracks[0]);
    for (auto& row : d.playMatrix) row.fill(1);
    const PatternDesc pattern = [&] {
        PatternDesc p = d.patterns[0];
        p.rows = 128;
        p.cells.assign(size_t(128) * size_t(d.trackCount), d.patterns[0].cells[0]);
        return p;
    }();
    d.patterns.assign(128, pattern);
    const std::string image = dir.file("big.qolv");
    writeWhole(image, writeImage(d));
    int stopped = 0;
    bool late = false;  // stopped past the song's own checks, in the summary
    for (int kib = 20000; kib <= 120000; kib += 5000) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        RunResult r = runProgram("/bin/sh", {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$1\"",
                                              dumpTool(), image});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
        if (r.status == 1) {
            ++stopped;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("qolv-dump: ", 0), 0u) << r.err;
            late = late || r.err == "qolv-dump: out of memory\n";
        }
    }
    EXPECT_GT(stopped, 0) << "no limit was low enough to matter";
    EXPECT_TRUE(late) << "no limit let the tool run out of memory after opening the song";
}

}  // namespace
