// What the compiler and the file readers refuse before they read: files that are no regular
// file, files beyond their limits, sample files outside the source's folder, GSM files of cut
// frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compile_support.h"
#include "counting_allocator.inc"
#include "paths.h"
#include "source/file_io.h"
#include "source/gsm_encode.h"
#include "source/song_source.h"
#include "source/sound_bytes.h"

using namespace qolv;

namespace {

namespace fs = std::filesystem;

// Adds files of a chosen size to the scratch directory, so that limits of many megabytes can be
// tested without writing the data.
class FileLimits : public ScratchDir {
protected:
    // A file of `size` bytes that takes no room on disk.
    std::string sparse(const std::string& name, off_t size) const {
        const std::string p = path(name);
        // O_TRUNC lets a test use one name again and again: each call starts from an empty file.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        // Growing an empty file this way leaves a hole that reads as zeros.
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return p;
    }
};

TEST_F(FileLimits, ReadFileRefusesWhatIsNoRegularFileAtOnce) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: an open without O_NONBLOCK would wait
    // Binding a Unix socket to a path is what creates the socket file, so the descriptor stays
    // open until the cases are done.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = path("sock");
    // sun_path is a short fixed array, and the path must fit with its terminating zero; a long
    // temporary directory fails here instead of overrunning the array.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    fs::create_directories(dir / "folder");
    struct Case {
        std::string path;
        const char* reason;
    };
    // The two devices would mislead a reader that only tried them: /dev/zero never ends and
    // /dev/null looks like an empty file. They have to be refused by their type.
    const Case cases[] = {
        {path("fifo"), "it is a FIFO (named pipe), not a regular file"},
        {sockPath, "it is a socket, not a regular file"},
        {"/dev/zero", "it is a device, not a regular file"},
        {"/dev/null", "it is a device, not a regular file"},
        {path("folder"), "it is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts with contents, so that the last check proves a refusal empties the vector and
        // leaves no old bytes for the caller.
        std::vector<uint8_t> bytes{1, 2, 3};
        std::string error;
        EXPECT_FALSE(readFile(c.path, bytes, error));
        EXPECT_EQ(error, "cannot read " + c.path + ": " + c.reason);
        EXPECT_TRUE(bytes.empty());
    }
    ::close(sock);
}

TEST_F(FileLimits, ReadFileRefusesAFileBeyondItsLimitWithoutReadingIt) {
    struct Case {
        off_t size;
        size_t limit;
        bool ok;
    };
    // The limit is inclusive: 100 bytes pass a limit of 100 and 101 do not, and an empty file
    // passes even a limit of 0.
    const Case cases[] = {
        {100, 100, true},
        {101, 100, false},
        {0, 0, true},
        {off_t(4) << 30, MaxImageFileBytes, false},  // a sparse 4 GiB file: refused by its size
        {off_t(MaxSampleFileBytes) + 1, MaxSampleFileBytes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        const std::string p = sparse("f.bin", c.size);
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_EQ(readFile(p, bytes, error, c.limit, "a test file"), c.ok) << error;
        if (c.ok) {
            // An accepted sparse file arrives at its full length, with the hole read as zeros.
            EXPECT_EQ(bytes, std::vector<uint8_t>(size_t(c.size), 0));
        } else {
            EXPECT_EQ(error, "cannot read " + p + ": " + std::to_string(c.size) + " bytes, more than the " +
                                 std::to_string(c.limit) + " bytes a test file may have");
            // Capacity, unlike size, would also reveal a buffer that was reserved and then
            // cleared.
            EXPECT_EQ(bytes.capacity(), 0u) << "nothing is buffered for a file refused by its size";
        }
    }
}

TEST_F(FileLimits, ASourceBeyondItsLimitIsRefusedByItsSizeFromDiskAndFromMemory) {
    // 50 << 20 is 52428800, the number the message has to give.
    const std::string big = sparse("big.qsong", 50 << 20);
    CompiledSong fromDisk = compileSongFile(big);
    ASSERT_FALSE(fromDisk.ok);
    ASSERT_EQ(fromDisk.errors.size(), 1u);
    EXPECT_EQ(fromDisk.errors[0].text(), "cannot read " + big + ": 52428800 bytes, more than the 16777216 bytes a song "
                                         "source may have");

    std::string text = "qolv-song 1\n";
    // One byte over the limit, 16777217 in all, padded with blanks so that only the size can be at
    // fault.
    text.resize(MaxSourceFileBytes + 1, ' ');
    CompiledSong fromMemory = compileSongSource(text, "huge.qsong", SampleFiles{});
    ASSERT_FALSE(fromMemory.ok);
    ASSERT_EQ(fromMemory.errors.size(), 1u);
    EXPECT_EQ(fromMemory.errors[0].text(), "huge.qsong: 16777217 bytes, more than the 16777216 bytes a song source may have");

    // At the limit the source is read (and this one, all blanks after its first line, lacks a track).
    text.resize(MaxSourceFileBytes);
    CompiledSong atLimit = compileSongSource(text, "full.qsong", SampleFiles{});
    // An error about the missing track shows that the text went through the parser and was not
    // turned away by its size.
    ASSERT_EQ(atLimit.errors.size(), 1u);
    EXPECT_NE(atLimit.errors[0].message.find("expected at least one track block"), std::string::npos)
        << atLimit.errors[0].text();
}

TEST(SourceReading, TheFirstErrorEndsTheReadingOfALongSource) {
    // Rows of a pattern, a malformed track line before them, and a string left open at the end:
    // only the first error is reported, and the lines after it are never split into tokens.
    const std::string row = "00 | C-4 00 .. .. . . | C-4 00 .. .. . .\n";
    struct Case {
        std::string head;
        const char* error;
    };
    const Case cases[] = {
        {"qolv-song 1\ntrack x\n", "2:7: expected track number (an integer), found 'x'"},
        {"qolv-song 1\ntrack 0\n  \"pan 1\nend\n", "3:3: expected a closing '\"' for the string"},
        {"qolv-song 2\n", "1:11: expected format version 1, found '2'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::string text = c.head;
        text.reserve(MaxSourceFileBytes);
        while (text.size() + row.size() < MaxSourceFileBytes - 16) text += row;
        // A second error that must stay unreported. The 16 bytes kept free by the loop hold this
        // line of 6, so the text stays below the size limit and is not refused for its length.
        text += "\"open\n";
        // Read after the text is built, so that the difference counts the compile alone.
        const long before = allocations.load();
        CompiledSong song = compileSongSource(text, "long.qsong", SampleFiles{});
        const long used = allocations.load() - before;
        ASSERT_EQ(song.errors.size(), 1u);
        EXPECT_EQ(song.errors[0].text(), std::string("long.qsong:") + c.error);
        // Splitting the 200,000 rows would take an allocation or more each.
        EXPECT_LT(used, 1000) << "allocations while compiling";
    }
}

TEST_F(FileLimits, RunningOutOfMemoryIsSaidInWords) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit below";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    // Clang reports its sanitizers through __has_feature. The call sits in an inner #if because a
    // preprocessor that lacks it could not parse the line.
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit below";
#endif
#endif
    // Within the image limit, beyond what the child may allocate.
    const std::string big = sparse("big.qolv", off_t(MaxImageFileBytes) - 1);
    // The limit on address space can't be confined to one call, so a child process takes it and
    // the test process keeps its own memory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{size_t(512) << 20, size_t(512) << 20};
        // The child leaves through _exit on every path. Returning would carry it into TearDown,
        // which deletes the directory the parent still uses, and on into the tests that follow.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        std::vector<uint8_t> bytes;
        std::string error;
        const bool ok = readFile(big, bytes, error);
        ::_exit(!ok && error == "cannot read " + big + ": not enough memory for its 1073741823 bytes" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child can't report through gtest, since its failures would stay in its own copy of the
    // process; its exit code carries the result.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another reason, 3: no limit could be set";

    // A compile that runs out of memory half way says so as its one error. The source, 16
    // tracks of full rows, needs some 40 MB more than the process holds before it.
    std::string text = "qolv-song 1\n";
    for (int t = 0; t < 16; ++t) text += "track " + std::to_string(t) + "\nend\n";
    text += "instrument 0\n zone 0\n  sample generate sine seconds=0.01\n end\nend\norder 0\n";
    // 64 patterns of 128 rows on 16 tracks make 131072 cells of 39 characters, about 5 MB of text.
    // That is well within the source limit, so the size check can't be what stops the compile.
    for (int p = 0; p < 64; ++p) {
        text += "pattern " + std::to_string(p) + " rows 128\n";
        for (int r = 0; r < 128; ++r) {
            text += std::to_string(r);
            for (int t = 0; t < 16; ++t) text += " | C-4 00 40 80 SetLevel:10 SetLevel:20";
            text += "\n";
        }
        text += "end\n";
    }
    const pid_t compiler = ::fork();
    ASSERT_GE(compiler, 0);
    if (compiler == 0) {
        // The address space in use now (the first field of statm, in pages), and 8 MiB more.
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        // RLIMIT_AS covers what is already mapped, so the limit is built on the present use: 5000
        // pages of 4096 bytes plus 8 MiB give 28868608. A fixed number could fall below what the
        // process already holds.
        const rlim_t room = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(8) << 20);
        const rlimit limit{room, room};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        CompiledSong song = compileSongSource(text, "big.qsong", SampleFiles{});
        ::_exit(!song.ok && song.errors.size() == 1 &&
                        song.errors[0].text() == "big.qsong: not enough memory to compile the song"
                    ? 0
                    : 1);
    }
    ASSERT_EQ(::waitpid(compiler, &status, 0), compiler);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another result, 3: no limit could be set";
}

// Lays out a song folder and a folder beside it, joined by symbolic links that stay inside, lead
// out or lead back in. The two WAV files hold different samples, so the samples compiled tell
// which file was read.
class SamplePaths : public ScratchDir {
protected:
    void SetUp() override {
        // Must come first, because it sets and creates the directory that the rest builds in.
        ScratchDir::SetUp();
        fs::create_directories(dir / "song/sub");
        fs::create_directories(dir / "elsewhere");
        std::string error;
        ASSERT_TRUE(encodeWavBytes({1, 2, 3, 4}, 22050, inside, error)) << error;
        ASSERT_TRUE(encodeWavBytes({-7, -8}, 22050, outside, error)) << error;
        writeBytes("song/sub/in.wav", inside);
        writeBytes("elsewhere/out.wav", outside);
        // Relative targets start from the folder of the link, so this one leaves song for the
        // folder beside it.
        fs::create_symlink("../elsewhere/out.wav", dir / "song/leak.wav");
        fs::create_symlink("sub/in.wav", dir / "song/alias.wav");
        fs::create_symlink("../elsewhere", dir / "song/door");
        // Together with the door link this makes a way out and back: door/back/in.wav ends at
        // song/sub/in.wav.
        fs::create_symlink(dir / "song/sub", dir / "elsewhere/back");
    }
    // Compiles song/song.qsong naming `sample` as its one zone's file.
    CompiledSong compileNaming(const std::string& sample, const std::vector<std::string>& allowed) {
        const std::string text = "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\n00 | C-4 00\nend\n"
                                 "instrument 0\n zone 0\n  sample file \"" + sample + "\"\n end\nend\n";
        return compileSongFile(write("song/song.qsong", text), allowed);
    }
    // The encoded WAV bytes, filled by SetUp before they are written to disk.
    std::vector<uint8_t> inside, outside;
};

TEST_F(SamplePaths, ASourceNamesOnlyFilesInItsFolderUnlessAnotherIsAllowed) {
    const std::string songDir = path("song"), elsewhere = path("elsewhere");
    struct Case {
        std::string sample;
        bool allowElsewhere;
        const char* refusal;  // part of the reason, or null when the file is read
        std::vector<int16_t> samples;
    };
    const std::vector<int16_t> in{1, 2, 3, 4}, out{-7, -8};
    // A path is judged by where it ends, not by how it is spelled: ".." within the folder is
    // accepted, and so is a link that stays inside. Allowing one more folder opens that folder
    // only, which is why /etc/passwd is refused in both settings.
    const std::vector<Case> cases = {
        {"sub/in.wav", false, nullptr, in},
        {"./sub/../sub/in.wav", false, nullptr, in},
        {"alias.wav", false, nullptr, in},  // a link that stays inside
        {"../elsewhere/out.wav", false, "leaves the source's folder", {}},
        {"sub/../../elsewhere/out.wav", false, "leaves the source's folder", {}},
        {path("song/sub/in.wav"), false, "is an absolute path", {}},
        {"/etc/passwd", false, "is an absolute path", {}},
        {"leak.wav", false, "leads through a symbolic link to", {}},
        {"door/out.wav", false, "leads through a symbolic link to", {}},
        {"../elsewhere/out.wav", true, nullptr, out},
        {path("elsewhere/out.wav"), true, nullptr, out},
        {"leak.wav", true, nullptr, out},
        {"door/back/in.wav", true, nullptr, in},  // out through one link, back in through another
        {"/etc/passwd", true, "is an absolute path", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample + (c.allowElsewhere ? " (elsewhere allowed)" : ""));
        CompiledSong song = compileNaming(c.sample, c.allowElsewhere ? std::vector<std::string>{elsewhere}
                                                                     : std::vector<std::string>{});
        if (!c.refusal) {
            ASSERT_TRUE(song.ok) << song.errors[0].text();
            // The samples compared come out of the compiled description, so a wrong file read
            // without an error would still be noticed.
            EXPECT_EQ(song.desc.instruments[0].zones[0].left.raw, c.samples);
            continue;
        }
        ASSERT_FALSE(song.ok);
        ASSERT_EQ(song.errors.size(), 1u);
        const SourceMessage& e = song.errors[0];
        // The sample line is the tenth of the text in compileNaming.
        EXPECT_EQ(e.line, 10);
        EXPECT_NE(e.message.find("sample file " + c.sample + " " + c.refusal), std::string::npos) << e.message;
        // The message must also help the user on, by naming the folder that is permitted and the
        // option that adds another.
        EXPECT_NE(e.message.find("its own folder (" + songDir + ")"), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("--allow-dir"), std::string::npos) << e.message;
        EXPECT_TRUE(song.image.empty());
    }
}

TEST_F(SamplePaths, TheCompileToolTakesAllowDir) {
    const std::string text = "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\n00 | C-4 00\nend\n"
                             "instrument 0\n zone 0\n  sample file \"../elsewhere/out.wav\"\n end\nend\n";
    const std::string source = write("song/song.qsong", text);
    const std::string tool = buildPath("tools/qolv-compile");
    const std::string quiet = " 2>" + path("err.txt");
    // The same source is compiled twice, first without the option, to show that the option alone
    // makes the difference.
    EXPECT_NE(std::system((tool + " " + source + " -o " + path("a.qolv") + quiet).c_str()), 0);
    EXPECT_FALSE(fs::exists(path("a.qolv")));
    EXPECT_EQ(std::system((tool + " --allow-dir " + path("elsewhere") + " " + source + " -o " + path("b.qolv") + quiet)
                              .c_str()),
              0);
    ImageDesc desc;
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(readFile(path("b.qolv"), image, error)) << error;
    ASSERT_EQ(parseImage(image.data(), image.size(), desc), "");
    // Reads the image back from disk; -7 and -8 are the samples of the file outside the song
    // folder.
    EXPECT_EQ(desc.instruments[0].zones[0].left.raw, (std::vector<int16_t>{-7, -8}));
}

TEST_F(FileLimits, AGsmFileOfCutFramesIsRefusedUnlessTheLineSaysPartial) {
    struct Case {
        size_t bytes;
        bool partial;
        const char* refusal;
    };
    // A frame has 65 bytes, so 2 * 65 + 7 = 137 leaves 7 over, and 64 bytes do not fill even one.
    // With "partial" the cut file is accepted, and the word does no harm on a file of whole
    // frames.
    const Case cases[] = {
        {GsmWavBlockBytes, false, nullptr},
        {3 * GsmWavBlockBytes, false, nullptr},
        {2 * GsmWavBlockBytes + 7, false, "has 137 bytes, not a whole number of 65-byte GSM 6.10 frames (7 left over)"},
        {64, false, "has 64 bytes, not a whole number of 65-byte GSM 6.10 frames (64 left over)"},
        {2 * GsmWavBlockBytes + 7, true, nullptr},
        {GsmWavBlockBytes, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.partial ? " partial" : ""));
        std::vector<uint8_t> bytes(c.bytes);
        // Varying bytes, so that a shifted or shortened copy would not compare equal.
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(k * 13 + 5);
        writeBytes("x.gsm", bytes);
        const std::string text = std::string("qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\nend\n"
                                             "instrument 0\n zone 0\n  left gsm-file \"x.gsm\"") +
                                 (c.partial ? " partial" : "") + "\n end\nend\n";
        CompiledSong song = compileSongFile(write("song.qsong", text));
        if (!c.refusal) {
            ASSERT_TRUE(song.ok) << song.errors[0].text();
            EXPECT_EQ(song.desc.instruments[0].zones[0].left.gsm, bytes);
            // Each whole frame counts 640 towards the length and the rest counts nothing: 137 / 65
            // is 2, so the length is 1280, although all 137 bytes are kept in the description.
            EXPECT_EQ(song.desc.instruments[0].zones[0].length, c.bytes / GsmWavBlockBytes * 640);
            continue;
        }
        ASSERT_FALSE(song.ok);
        ASSERT_EQ(song.errors.size(), 1u);
        EXPECT_EQ(song.errors[0].line, 9);
        EXPECT_NE(song.errors[0].message.find(path("x.gsm") + " " + c.refusal), std::string::npos)
            << song.errors[0].message;
        EXPECT_NE(song.errors[0].message.find("add 'partial'"), std::string::npos) << song.errors[0].message;
    }
}

TEST_F(FileLimits, ASampleFileThatIsADeviceIsRefusedAtItsLine) {
    fs::create_symlink("/dev/zero", dir / "zero.wav");
    const std::string text = "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\nend\n"
                             "instrument 0\n zone 0\n  left gsm-file \"zero.wav\"\n end\nend\n";
    // The link leaves the folder, so allow /dev: the device is refused for what it is.
    CompiledSong song = compileSongFile(write("song.qsong", text), {"/dev"});
    ASSERT_FALSE(song.ok);
    ASSERT_EQ(song.errors.size(), 1u);
    EXPECT_EQ(song.errors[0].text(), path("song.qsong") + ":9:3: cannot read " + path("zero.wav") +
                                         ": it is a device, not a regular file");
}

}  // namespace
