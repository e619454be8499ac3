// Song files for the player: telling a source from an image, and the files a source names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/song_file.h"

namespace {
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
}  // namespace

TEST(SongFile, ASourceBeginsWithItsHeaderWord) {
    struct Case {
        const char* text;
        bool source;
    };
    for (Case c : {Case{"qolv-song 1\n", true}, Case{"\n  \tqolv-song 1\n", true}, Case{"\xEF\xBB\xBFqolv-song 1", true},
                   Case{"QOLV\x01", false}, Case{"; qolv-song 1\n", false}, Case{"qolv-son", false}, Case{"", false}})
        EXPECT_EQ(isSongSource(bytesOf(c.text)), c.source) << c.text;
}

TEST(SongFile, TheFilesASourceNamesAreThoseInQuotesThatExist) {
    namespace fs = std::filesystem;
    char name[] = "/tmp/qolv-songfile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const fs::path dir = name;
    fs::create_directory(dir / "sub");
    for (const char* f : {"kick.wav", "sub/hat \"x\".wav", "noted.wav"}) std::ofstream(dir / f) << "x";
    const std::string source =
        "qolv-song 1\n"
        "instrument 1\n"
        "  zone 0 sample file \"kick.wav\" raw\n"
        "  zone 1 left file \"sub/hat \\\"x\\\".wav\"\n"
        "  zone 2 left file \"missing.wav\"\n"
        "; zone 3 left file \"noted.wav\" (a comment)\n"
        "  zone 4 left file \"kick.wav\"\n"
        "  zone 5 left file \"" + (dir / "sub").string() + "\"\n";
    const std::vector<std::string> named = namedFiles((dir / "song.qsong").string(), bytesOf(source));
    EXPECT_EQ(named, (std::vector<std::string>{(dir / "kick.wav").string(), (dir / "sub/hat \"x\".wav").string()}));
    fs::remove_all(dir);
}
