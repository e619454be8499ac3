// OutputFile, the atomic output every tool writes through: symbolic links as the output path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compile_support.h"
#include "source/file_io.h"

using namespace qolv;

namespace {

namespace fs = std::filesystem;

// Checks, on real files in a scratch folder, that output goes to a temporary file and replaces its
// target on commit, also through symbolic links. OutputFile is used in the order open, write,
// commit; until the commit the target must keep its old bytes, and destroying the object earlier
// must leave no trace. The link tests keep links and targets in separate folders, so that a
// temporary file in the wrong place is noticed. Other tests use writeFileAtomic for the whole
// sequence and look at modes, hard links and error texts, and one ends child processes by signals
// to check the clean-up.
class OutputFileLinks : public ScratchDir {
protected:
    void SetUp() override {
        // The base class goes first, since both folders are made under its dir.
        ScratchDir::SetUp();
        fs::create_directories(dir / "links");
        fs::create_directories(dir / "data");
    }
    // A file that cannot be opened reads as an empty string, so a missing file and an empty one
    // look alike here.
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
    // A leading '@' stands for the scratch folder, whose absolute path is known only at run time.
    // Other contents are resolved from the folder holding the link, so ../data/song.qolv in links/
    // leads to data/song.qolv.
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
        // The cases share one folder, so the files and links of the previous case go first.
        // fs::remove deletes a link itself, not what it points to, and a missing path is no error.
        for (const char* f : {"data/song.qolv", "data/new.qolv"}) fs::remove(dir / f);
        for (const auto& e : fs::directory_iterator(dir / "links")) fs::remove(e.path());
        fs::remove(dir / "data/x");
        if (c.targetExists) write(c.target, "old");
        // A symbolic link can be made before its target exists, so the chain may create links/out
        // before links/hop.
        for (const auto& [link, content] : c.links)
            fs::create_symlink(content[0] == '@' ? (dir / content.substr(1)).string() : content, dir / link);

        OutputFile out;
        std::string error;
        ASSERT_TRUE(out.open(path(c.output), error)) << error;
        // weakly_canonical also takes a path whose last part does not exist, as with data/new.qolv
        // before the commit, and it removes differences such as links/../data.
        EXPECT_EQ(fs::weakly_canonical(out.target()), fs::weakly_canonical(dir / c.target)) << out.target();
        // path() stays the name the caller gave, while target() is the file reached through the
        // links.
        EXPECT_EQ(out.path(), path(c.output));
        EXPECT_FALSE(out.isStream());
        ASSERT_TRUE(out.write("new", 3, error)) << error;
        // Until the commit the target is as it was, and the temporary file lies beside it.
        EXPECT_EQ(read(dir / c.target), c.targetExists ? "old" : "");
        // Needed beside the read above, which gives an empty string for a missing target and for
        // an empty one.
        EXPECT_EQ(fs::exists(dir / c.target), c.targetExists);
        // The temporary file belongs in the target's folder rather than the link's, because the
        // two may lie on different file systems and a rename cannot cross them.
        EXPECT_EQ(strays(dir / "data", {"song.qolv", "new.qolv"}).size(), 1u);
        EXPECT_TRUE(strays(dir / "links", {}).empty());
        ASSERT_TRUE(out.commit(error)) << error;

        EXPECT_EQ(read(dir / c.target), "new");
        for (const auto& [link, content] : c.links) {
            // symlink_status examines the link itself; fs::status would follow it and report the
            // regular file behind it.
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
    // These checks must come after the inner block, since it is the destruction of out without a
    // commit that discards the temporary file.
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
    // In the loop, out leads to back and back leads to out, so following them never reaches a
    // file.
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
        // The refusal has to come from open, before the caller has produced any output.
        EXPECT_FALSE(out.open(path("links/out"), error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(path("links/out")), std::string::npos) << "the message names the path given: " << error;
        EXPECT_TRUE(strays(dir / "links", {}).empty());
        // This test puts no file into data, so the list of known names is empty and whatever turns
        // up is a leftover.
        EXPECT_TRUE(strays(dir / "data", {}).empty());
    }
}

// A device cannot be swapped for a new file without losing it, so the bytes go to the device
// directly. The caller still uses the same open, write and commit calls.
TEST_F(OutputFileLinks, ALinkToADeviceIsWrittenAsAStream) {
    fs::create_symlink("/dev/null", dir / "links/out");
    OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(path("links/out"), error)) << error;
    EXPECT_TRUE(out.isStream());
    ASSERT_TRUE(out.write("x", 1, error)) << error;
    ASSERT_TRUE(out.commit(error)) << error;
    // If commit had put a regular file in place of the link, this would fail.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "links/out")));
}

}  // namespace

namespace {

// A separate fixture, because these tests need the scratch folder but not the links and data
// folders.
class OutputFileReplace : public ScratchDir {};

TEST_F(OutputFileReplace, AReplacedFileKeepsItsModeAndOwnerAndOtherHardLinksKeepTheOldBytes) {
    struct Case {
        mode_t mode;
        bool exists;
        mode_t expected;
    };
    // The umask decides the mode of a new file: 0666 with 022 taken away gives the 0644 expected
    // in the last case. It belongs to the whole process, so the old value is put back after the
    // loop.
    const mode_t mask = ::umask(022);
    // A replaced file must keep its exact mode whatever the umask, and the 0444 case must succeed
    // although the old file is read-only.
    const Case cases[] = {
        {0600, true, 0600}, {0640, true, 0640}, {0755, true, 0755}, {0444, true, 0444}, {0, false, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        const std::string p = path("out.bin");
        ::unlink(p.c_str());
        if (c.exists) {
            write("out.bin", "old");
            // The mode is set explicitly because the umask limits what a newly created file gets.
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        }
        std::string error;
        ASSERT_TRUE(writeFileAtomic(p, "new", 3, error)) << error;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions together with the
        // set-user-ID, set-group-ID and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
    ::umask(mask);

    // The owner and group, where this process may give them.
    if (::geteuid() == 0) {
        const std::string p = write("owned.bin", "old");
        ASSERT_EQ(::chown(p.c_str(), 4321, 8765), 0);
        std::string error;
        ASSERT_TRUE(writeFileAtomic(p, "new", 3, error)) << error;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 8765u);
    }

    // The path gets the new file; a second name of the old one still reads the old bytes.
    const std::string first = write("first.bin", "old"), second = path("second.bin");
    // Both names now share one inode. Writing into the existing file would change the bytes under
    // both, so old bytes under the second name show that the first got a new file.
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    std::string error;
    ASSERT_TRUE(writeFileAtomic(first, "new", 3, error)) << error;
    std::ifstream a(first), b(second);
    std::string aText((std::istreambuf_iterator<char>(a)), {}), bText((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(aText, "new");
    EXPECT_EQ(bText, "old");
}

// A child makes a temporary directory with files in it and an unfinished output, then the
// signal arrives: nothing of either is left.
TEST_F(OutputFileReplace, AStopSignalRemovesTemporaryDirectoriesAndFiles) {
    // The default action of each of these signals ends the process without running destructors, so
    // the temporary files would stay unless a handler removes them.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(sig);
        const fs::path work = dir / ("w" + std::to_string(sig));
        fs::create_directories(work);
        const std::string pathTemplate = (work / ".song.tmp-XXXXXX").string();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string tmp = pathTemplate, error;
            // The child must not return into the test runner, so it leaves through _exit, which
            // also skips exit handlers and buffered output copied from the parent. Codes 3, 4 and
            // 5 tell the parent which step failed.
            if (!makeTemporaryDirectory(tmp, error, "song")) ::_exit(3);
            for (const char* name : {"song.qsong", "i000_z00_left.wav"}) {
                std::string file = tmp + "/" + name;
                if (!writeFileAtomic(file, "x", 1, error)) ::_exit(4);
            }
            OutputFile inside, beside;  // unfinished: their temporary files are there
            // One unfinished output lies inside the temporary directory and one outside it, so
            // both removing the directory and removing a single file are exercised.
            if (!inside.open(tmp + "/late.gsm", error) || !beside.open((work / "beside.qolv").string(), error)) ::_exit(5);
            ::kill(::getpid(), sig);
            ::_exit(6);  // not reached: the handler ends the process by the signal
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child has to die by the signal itself, so that a parent process sees the real cause.
        // A handler that cleaned up and then called exit would fail here.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_EQ(WTERMSIG(status), sig);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

}  // namespace

namespace {

TEST_F(OutputFileLinks, AFailedWriteNamesThePathAndTheLinksTarget) {
    struct Case {
        const char* link;  // in links/
        std::string target;
        std::string message;
    };
    const std::string l = path("links/out");
    // A relative target is joined to the link's folder and shown without being simplified, which
    // is why links/../nowhere appears in the expected text.
    std::vector<Case> cases = {
        {"out", "../nowhere/x.qolv",
         "cannot create a temporary file beside " + l + " (the link's target " + path("links/../nowhere/x.qolv") +
             "): No such file or directory"},
    };
    struct stat st {};
    // Writes to /dev/full fail with "No space left on device", but not every system has it, so the
    // case is added only where it is a character device.
    if (::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode))
        cases.push_back({"out", "/dev/full", "cannot write " + l + " (the link's target /dev/full): No space left on device"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Creating a link fails if the name is taken, so the previous case's link is removed; in
        // the first round there is nothing to remove.
        fs::remove(dir / "links" / c.link);
        fs::create_symlink(c.target, dir / "links" / c.link);
        std::string error;
        std::vector<uint8_t> bytes(100000, 7);
        EXPECT_FALSE(writeFileAtomic(l, bytes.data(), bytes.size(), error));
        EXPECT_EQ(error, c.message);
    }
    // With no link in the path, the message leaves out the part in brackets about the link's
    // target.
    std::string error;
    EXPECT_FALSE(writeFileAtomic(path("nowhere/y.qolv"), "x", 1, error));
    EXPECT_EQ(error, "cannot create a temporary file beside " + path("nowhere/y.qolv") + ": No such file or directory");
}

}  // namespace
