// The qolv-compile program: help, version, errors and atomic output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "compile_support.h"
#include "paths.h"

using namespace qolv;

namespace {

// Runs the built program through the shell, collecting standard output from a pipe and standard
// error in a file of the scratch directory. Each run overwrites that file, so err() speaks of the
// latest run and has to be read before the next one.
class CompileTool : public ScratchDir {
protected:
    struct Result {
        // The exit code, or -1 when the command did not end by exiting.
        int status;
        std::string out;
    };
    Result run(const std::string& args) {
        // The shell splits the arguments, which is how a case can pass an empty one by writing ''.
        std::string command = buildPath("tools/qolv-compile") + " " + args + " 2>" + path("stderr.txt");
        FILE* p = ::popen(command.c_str(), "r");
        std::string out;
        // Chunks are appended by their byte count and not as C strings, because an image sent to
        // standard output may contain zero bytes.
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose waits for the command and returns a wait status, not the exit code: an exit with
        // 2 arrives as 512 on Linux and has to be unpacked by the macros.
        int status = ::pclose(p);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }
    std::string err() {
        std::ifstream in(dir / "stderr.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A small song that compiles without a message. Its first line with the newline is 12
    // characters long, and the bad input test relies on that when it cuts the line off and puts
    // another head in its place.
    const std::string good = "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 2\n00 | C-4 00\nend\n"
                             "instrument 0\n zone 0\n  sample generate sine seconds=0.01\n end\nend\n";
};

TEST_F(CompileTool, HelpAndVersion) {
    for (const char* flag : {"--help", "-h"}) {
        Result help = run(flag);
        EXPECT_EQ(help.status, 0) << flag;
        EXPECT_NE(help.out.find("Usage: qolv-compile [OPTIONS] SONG"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("-o,--output IMAGE"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
        EXPECT_EQ(err(), "");
    }
    Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    // "qolv-compile 1.2.3" and nothing more.
    ASSERT_EQ(version.out.rfind("qolv-compile ", 0), 0u) << version.out;
    // Skips the 13 characters of the program name and the blank after it.
    const std::string number = version.out.substr(13);
    // The shortest number of three parts, such as "1.2.3" with its newline, has 6 characters.
    ASSERT_GE(number.size(), 6u) << version.out;
    EXPECT_EQ(number.back(), '\n');
    // The first character that is neither digit nor dot must be the closing newline: in "1.2.3\n"
    // that is index 5, the size less one.
    EXPECT_EQ(number.find_first_not_of("0123456789."), number.size() - 1) << version.out;
    EXPECT_EQ(err(), "");
}

TEST_F(CompileTool, ABadCommandLineIsOneLineAndExitTwo) {
    // The song itself is good, so an error can only come from the command line.
    std::string song = write("a.qsong", good);
    const std::string out = path("out.qolv");
    const std::pair<std::string, std::string> cases[] = {
        {"", "SONG is required"},
        {song, "--output is required"},
        {song + " -o", "--output: 1 required IMAGE missing"},
        {song + " -o ''", "--output is empty"},
        {"-o " + out, "SONG is required"},
        {song + " --frobnicate -o " + out, "was not expected: --frobnicate"},
        {song + " " + song + " -o " + out, "was not expected"},
        {song + " -o " + out + " -o " + out, "--output: At Most 1 required but received 2"},
    };
    for (const auto& [args, message] : cases) {
        Result r = run(args);
        // A wrong command line exits with 2, apart from the 1 that errors in the song give.
        EXPECT_EQ(r.status, 2) << args;
        std::string e = err();
        // Searching backwards from position 0 can only match at the start, which makes this a test
        // for the prefix.
        EXPECT_EQ(e.rfind("qolv-compile: ", 0), 0u) << e;
        EXPECT_NE(e.find(message), std::string::npos) << e;
        EXPECT_NE(e.find("(try 'qolv-compile --help')\n"), std::string::npos) << e;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
        // Some cases do name this output, and even then the program must stop before it creates
        // the file.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.qolv")) << args;
    }
}

TEST_F(CompileTool, CompilesToAFileAndToStandardOutput) {
    std::string song = write("a.qsong", good);
    Result r = run(song + " -o " + path("a.qolv"));
    ASSERT_EQ(r.status, 0) << err();
    EXPECT_EQ(err(), "");
    std::ifstream in(dir / "a.qolv", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(image.substr(0, 4), "QOLV");
    Result out = run(song + " -o -");
    ASSERT_EQ(out.status, 0) << err();
    // Both ways of output must give the same bytes, with nothing else mixed into standard output.
    EXPECT_EQ(out.out, image);
}

TEST_F(CompileTool, AnOutputThatIsASymbolicLinkHasItsTargetWritten) {
    namespace fs = std::filesystem;
    std::string song = write("a.qsong", good);
    // Compiles to an ordinary file first, as the reference for what the link's target should hold.
    ASSERT_EQ(run(song + " -o " + path("plain.qolv")).status, 0) << err();
    fs::create_directories(dir / "songs");
    write("songs/a.qolv", "old");
    // The link's target is relative to the folder of the link, not to the directory the program
    // runs in.
    fs::create_symlink("songs/a.qolv", dir / "latest.qolv");
    Result r = run(song + " -o " + path("latest.qolv"));
    ASSERT_EQ(r.status, 0) << err();
    EXPECT_EQ(err(), "");
    // Looks at the link itself without following it, so an output renamed over the link would show
    // up here as a regular file.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir / "latest.qolv")));
    EXPECT_EQ(fs::read_symlink(dir / "latest.qolv"), "songs/a.qolv");
    auto bytes = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(bytes("songs/a.qolv"), bytes("plain.qolv"));
    // The folder of the target may hold the image alone; a temporary file left beside it would
    // make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "songs"), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(CompileTool, BadInputIsOneLinePerErrorExitOneAndNoOutput) {
    struct Case {
        std::string args;
        std::string message;
    };
    std::string bad = write("bad.qsong", "qolv-song 1\ntrack 0\n  pan left\nend\n");
    // Valid syntax that the player could not render: a tempo of 0.
    std::string still = write("still.qsong", "qolv-song 1\nsong\n tempo 0\nend\n" + good.substr(12));
    const Case cases[] = {
        {bad + " -o " + path("out.qolv"), bad + ":3:7: expected pan (a float), found 'left'"},
        {path("missing.qsong") + " -o " + path("out.qolv"), "cannot open"},
        {still + " -o " + path("out.qolv"), still + ":3:8: tempo 0 out of range"},
    };
    for (const auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        std::string e = err();
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.qolv")) << c.args;
    }
    // Every error of the checks is a line of its own.
    std::string two = write("two.qsong", "qolv-song 1\nsong\n tempo 0\nend\ntrack 0\n voiceCount 3\nend\norder 0\n"
                                         "pattern 0 rows 1\nend\ninstrument 0\n kind 5\n patch\n end\nend\n");
    Result r = run(two + " -o " + path("out.qolv"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(err(), "qolv-compile: " + two + ":3:8: tempo 0 out of range: tempo × rowsPerBeat must be at least 1 (here 0 × 4 = 0)\n"
                     "qolv-compile: " + two + ":12:7: kind 5 out of range (0..2): it borrows the zones of instrument 3, "
                     "but the instruments are 0..0\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.qolv"));
    // A failed compile leaves an existing image as it was.
    write("out.qolv", "old");
    // The same bad song as above, now aimed at a file that already exists.
    EXPECT_EQ(run(bad + " -o " + path("out.qolv")).status, 1);
    std::ifstream in(dir / "out.qolv");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "old");
}

TEST_F(CompileTool, WarningsNameTheirPlaceAndDoNotStopTheCompile) {
    // A note of an instrument that is not defined plays an empty slot.
    std::string odd = write("odd.qsong", "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 2\n00 | C-4 00\n"
                                         "01 | C-4 01\nend\ninstrument 0\nend\n");
    Result r = run(odd + " -o " + path("odd.qolv"));
    std::string e = err();
    EXPECT_EQ(e.rfind("qolv-compile: " + odd + ":7:10: warning: instrument 01 is not defined (the only instrument is 00)", 0),
              0u)
        << e;
    // The loader may still refuse such an image; then the one further line says so, without a place.
    if (r.status == 0) {
        // A warning alone gives one line and an image; if the loader refuses the result, a second
        // line follows and no file may appear.
        EXPECT_TRUE(std::filesystem::exists(dir / "odd.qolv"));
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(e.find("\nqolv-compile: " + odd + ": the compiled image is not valid: "), std::string::npos) << e;
        EXPECT_FALSE(std::filesystem::exists(dir / "odd.qolv"));
    }
}

}  // namespace
