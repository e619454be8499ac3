// Song files for the player: telling a source from an image, compiling a source, and the files to watch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/song_file.h"
#include "images.h"
#include "song/image_model.h"
#include "source/song_source.h"

using namespace qolv;

namespace {
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
}  // namespace

// The header word may follow white space or a UTF-8 byte order mark, but nothing else: a leading
// ';' makes the text no source, and so does a word that is one letter short.
TEST(SongFile, ASourceBeginsWithItsHeaderWord) {
    struct Case {
        const char* text;
        bool source;
    };
    for (Case c : {Case{"qolv-song 1\n", true}, Case{"\n  \tqolv-song 1\n", true}, Case{"\xEF\xBB\xBFqolv-song 1", true},
                   Case{"QOLV\x01", false}, Case{"; qolv-song 1\n", false}, Case{"qolv-son", false}, Case{"", false}})
        EXPECT_EQ(isSongSource(bytesOf(c.text)), c.source) << c.text;
}

TEST(SongFile, ASourceIsCompiledInMemoryAndTheSampleFilesItReadIsWatched) {
    namespace fs = std::filesystem;
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the
    // X's in place.
    char name[] = "/tmp/qolv-songfile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const fs::path dir = name;
    const ImageDesc desc = images::sampleSong();
    std::string error;
    ASSERT_TRUE(writeSongSource(desc, dir.string(), error)) << error;
    const std::string path = (dir / "song.qsong").string();
    std::vector<std::string> samples;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != "song.qsong") samples.push_back(entry.path().string());
    // A directory is listed in no fixed order. Sorting gives samples[0] to samples[2] a fixed
    // meaning below and lets the list be compared with the watched names, which are sorted too.
    std::sort(samples.begin(), samples.end());
    ASSERT_EQ(samples.size(), 3u);

    std::vector<uint8_t> image;
    std::vector<std::string> watched;
    ASSERT_TRUE(readSongFile(path, image, watched, error)) << error;
    EXPECT_EQ(image, writeImage(desc)) << "the image qolv-compile makes of the source";
    ASSERT_FALSE(watched.empty());
    // The source itself comes first. The sample files after it are compared without regard to
    // their order.
    EXPECT_EQ(watched.front(), path);
    std::vector<std::string> named(watched.begin() + 1, watched.end());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, samples);

    // A source that comes to name a file that is not there: the compiler's place of the error,
    // and the missing file is among those watched (its arrival is a change). A file named twice
    // is watched once.
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep the line from being parsed as the
    // declaration of a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string first = fs::path(samples[0]).filename().string();
    // Searched for with its quotes, so that a name which is only the tail of a longer one is not
    // taken for it.
    const std::string second = "\"" + fs::path(samples[1]).filename().string() + "\"";
    const size_t at = text.find(second);
    ASSERT_NE(at, std::string::npos);
    // The source now names samples[0] twice and samples[1] no more, which the two checks on the
    // watched list below rely on.
    text.replace(at, second.size(), "\"" + first + "\"");
    const size_t missing = text.find("\"" + fs::path(samples[2]).filename().string() + "\"");
    ASSERT_NE(missing, std::string::npos);
    // One past the match lies behind the opening quote, so "x" becomes "later-x", a file that
    // nobody wrote.
    text.insert(missing + 1, "later-");
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the next read.
    std::ofstream(path) << text;
    // image and watched still hold the results of the first read. The watched list has to be
    // replaced and not added to, or samples[1] would still be in it.
    EXPECT_FALSE(readSongFile(path, image, watched, error));
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the path.
    EXPECT_EQ(error.rfind(path + ":", 0), 0u) << error;
    EXPECT_NE(error.find("later-"), std::string::npos) << error;
    const std::string later = (dir / ("later-" + fs::path(samples[2]).filename().string())).string();
    EXPECT_NE(std::find(watched.begin(), watched.end(), later), watched.end());
    EXPECT_EQ(std::count(watched.begin(), watched.end(), samples[0]), 1);
    EXPECT_EQ(std::find(watched.begin(), watched.end(), samples[1]), watched.end()) << "no longer named";

    // A syntax error stops the compile before any sample file: only the source is watched.
    std::ofstream(path) << "qolv-song 1\nsong\n  tempo fast\n";
    EXPECT_FALSE(readSongFile(path, image, watched, error));
    EXPECT_EQ(error.rfind(path + ":3:", 0), 0u) << error;
    EXPECT_EQ(watched, std::vector<std::string>{path});
    fs::remove_all(dir);
}

TEST(SongFile, AnImageIsTakenAsItIsAndOnlyItselfIsWatched) {
    char name[] = "/tmp/qolv-songfile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    struct Case {
        std::vector<uint8_t> bytes;
        const char* error;  // what the message says after the path; empty: loads
    };
    const std::vector<uint8_t> good = writeImage(images::minimal(4));
    const std::vector<uint8_t> cut(good.begin(), good.begin() + 10);
    // A whole image, its first ten bytes, an empty file, and text without the header word. The
    // last is not taken for a source, so it is refused as an image, with a message that says it is
    // text.
    for (const Case& c : {Case{good, ""}, Case{cut, ": cannot load song: "}, Case{{}, ": cannot load song: the file is empty"},
                          Case{bytesOf("song\n  tempo 90\n"), "this is text, not a song image"}}) {
        const std::string path = dir + "/song.qolv";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                    static_cast<std::streamsize>(c.bytes.size()));
        std::vector<uint8_t> image;
        std::vector<std::string> watched;
        std::string error;
        // *c.error is the terminating zero just when the expected message is empty, so this reads:
        // the load succeeds exactly when no error is expected.
        EXPECT_EQ(readSongFile(path, image, watched, error), *c.error == 0) << error;
        // The path is watched after a failed load too, so a caller can notice when the file
        // changes.
        EXPECT_EQ(watched, std::vector<std::string>{path});
        if (*c.error == 0) EXPECT_EQ(image, good);
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // rmdir removes only an empty directory, so each round takes its file away again.
        std::remove(path.c_str());
    }
    rmdir(dir.c_str());
}

TEST(SongFile, ASourceNamesSampleFilesOutsideItsFolderOnlyInAnAllowedFolder) {
    namespace fs = std::filesystem;
    char name[] = "/tmp/qolv-songfile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const fs::path dir = name;
    fs::create_directories(dir / "song");
    fs::create_directories(dir / "kit");
    std::ofstream(dir / "kit" / "one.gsm", std::ios::binary) << std::string(65, '\x11');
    const std::string path = (dir / "song" / "song.qsong").string();
    // The gsm-file line is the ninth of this text and its word "left" starts in column 3, hence
    // ":9:3:" in the expected message.
    std::ofstream(path) << "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\nend\n"
                           "instrument 0\n zone 0\n  left gsm-file \"../kit/one.gsm\"\n end\nend\n";
    std::vector<uint8_t> image;
    std::vector<std::string> watched;
    std::string error;
    EXPECT_FALSE(readSongFile(path, image, watched, error));
    EXPECT_EQ(error.rfind(path + ":9:3: sample file ../kit/one.gsm leaves the source's folder", 0), 0u) << error;
    EXPECT_TRUE(image.empty());

    // The same source loads once the folder of the sample is passed as allowed. The bytes must
    // then arrive in the image unchanged.
    ASSERT_TRUE(readSongFile(path, image, watched, error, {(dir / "kit").string()})) << error;
    ImageDesc desc;
    // parseImage returns the reason for a failure, so an empty string means that the image was
    // parsed.
    ASSERT_EQ(parseImage(image.data(), image.size(), desc), "");
    EXPECT_EQ(desc.instruments[0].zones[0].left.gsm, std::vector<uint8_t>(65, 0x11));
    fs::remove_all(dir);
}
