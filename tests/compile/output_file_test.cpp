// OutputFile, the atomic output every tool writes through: symbolic links as the output path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compile_support.h"
#include "file_io.h"

using namespace qolv;

namespace {

namespace fs = std::filesystem;

class OutputFileLinks : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        fs::create_directories(dir / "links");
        fs::create_directories(dir / "data");
    }
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The names in a folder that are neither the given files nor links: left-over temporary files.
    std::vector<std::string> strays(const fs::path& folder, const std::vector<std::string>& known) const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (e.is_symlink() || e.is_directory() || std::find(known.begin(), known.end(), name) != known.end())
                continue;
            found.push_back(name);
        }
        return found;
    }
};

TEST_F(OutputFileLinks, ALinkHasItsFinalTargetWrittenAndStaysALink) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link (in dir) -> its content
        const char* output;                                      // the path given, in dir
        const char* target;                                      // the file written, in dir
        bool targetExists;
    };
    const Case cases[] = {
        {"a relative link into another folder", {{"links/out", "../data/song.qolv"}}, "links/out", "data/song.qolv", true},
        {"an absolute link", {{"links/out", "@data/song.qolv"}}, "links/out", "data/song.qolv", true},
        {"a chain of links", {{"links/out", "hop"}, {"links/hop", "../data/song.qolv"}}, "links/out", "data/song.qolv", true},
        {"a link to a file not there yet", {{"links/out", "../data/new.qolv"}}, "links/out", "data/new.qolv", false},
        {"a link through a linked folder", {{"links/d", "../data"}, {"data/x", "song.qolv"}}, "links/d/x", "data/song.qolv",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"data/song.qolv", "data/new.qolv"}) fs::remove(dir / f);
        for (const auto& e : fs::directory_iterator(dir / "links")) fs::remove(e.path());
        fs::remove(dir / "data/x");
        if (c.targetExists) write(c.target, "old");
        for (const auto& [link, content] : c.links)
            fs::create_symlink(content[0] == '@' ? (dir / content.substr(1)).string() : content, dir / link);

        OutputFile out;
        std::string error;
        ASSERT_TRUE(out.open(path(c.output), error)) << error;
        EXPECT_EQ(fs::weakly_canonical(out.target()), fs::weakly_canonical(dir / c.target)) << out.target();
        EXPECT_EQ(out.path(), path(c.output));
        EXPECT_FALSE(out.isStream());
        ASSERT_TRUE(out.write("new", 3, error)) << error;
        // Until the commit the target is as it was, and the temporary file lies beside it.
        EXPECT_EQ(read(dir / c.target), c.targetExists ? "old" : "");
        EXPECT_EQ(fs::exists(dir / c.target), c.targetExists);
        EXPECT_EQ(strays(dir / "data", {"song.qolv", "new.qolv"}).size(), 1u);
        EXPECT_TRUE(strays(dir / "links", {}).empty());
        ASSERT_TRUE(out.commit(error)) << error;

        EXPECT_EQ(read(dir / c.target), "new");
        for (const auto& [link, content] : c.links) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / link))) << link;
            const std::string expected = content[0] == '@' ? (dir / content.substr(1)).string() : content;
            EXPECT_EQ(fs::read_symlink(dir / link).string(), expected) << link;
        }
        EXPECT_TRUE(strays(dir / "data", {"song.qolv", "new.qolv"}).empty());
        EXPECT_TRUE(strays(dir / "links", {}).empty());
    }
}

TEST_F(OutputFileLinks, AnAbandonedOutputLeavesTheTargetAndTheLinkAsTheyWere) {
    write("data/song.qolv", "old");
    fs::create_symlink("../data/song.qolv", dir / "links/out");
    {
        OutputFile out;
        std::string error;
        ASSERT_TRUE(out.open(path("links/out"), error)) << error;
        ASSERT_TRUE(out.write("new", 3, error)) << error;
    }  // abandoned
    EXPECT_EQ(read(dir / "data/song.qolv"), "old");
    EXPECT_EQ(fs::read_symlink(dir / "links/out"), "../data/song.qolv");
    EXPECT_TRUE(strays(dir / "data", {"song.qolv"}).empty());
}

TEST_F(OutputFileLinks, ALinkThatCannotBeWrittenThroughIsRefusedAndNothingIsCreated) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;
        const char* message;
    };
    const Case cases[] = {
        {"a loop", {{"links/out", "back"}, {"links/back", "out"}}, "too many levels of symbolic links"},
        {"a link to a folder", {{"links/out", "../data"}}, "it is a directory"},
        {"a link into a folder not there", {{"links/out", "../nowhere/song.qolv"}}, "cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir / "links")) fs::remove(e.path());
        for (const auto& [link, content] : c.links) fs::create_symlink(content, dir / link);
        OutputFile out;
        std::string error;
        EXPECT_FALSE(out.open(path("links/out"), error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(path("links/out")), std::string::npos) << "the message names the path given: " << error;
        EXPECT_TRUE(strays(dir / "links", {}).empty());
        EXPECT_TRUE(strays(dir / "data", {}).empty());
    }
}

TEST_F(OutputFileLinks, ALinkToADeviceIsWrittenAsAStream) {
    fs::create_symlink("/dev/null", dir / "links/out");
    OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(path("links/out"), error)) << error;
    EXPECT_TRUE(out.isStream());
    ASSERT_TRUE(out.write("x", 1, error)) << error;
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "links/out")));
}

}  // namespace
