// The qolv-compile program: help, version, errors and atomic output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include "compile_support.h"
#include "paths.h"

namespace {

class CompileTool : public ScratchDir {
protected:
    struct Result {
        int status;
        std::string out;
    };
    Result run(const std::string& args) {
        std::string command = buildPath("tools/qolv-compile") + " " + args + " 2>" + path("stderr.txt");
        FILE* p = ::popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int status = ::pclose(p);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }
    std::string err() {
        std::ifstream in(dir / "stderr.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    const std::string good = "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 2\n00 | C-4 00\nend\n"
                             "instrument 0\n zone 0\n  sample generate sine seconds=0.01\n end\nend\n";
};

TEST_F(CompileTool, HelpAndVersion) {
    Result help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: qolv-compile SONG -o IMAGE"), std::string::npos);
    Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("qolv-compile ", 0), 0u);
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
    EXPECT_EQ(out.out, image);
}

TEST_F(CompileTool, BadInputIsOneLineExitOneAndNoOutput) {
    struct Case {
        std::string args;
        std::string message;
    };
    std::string bad = write("bad.qsong", "qolv-song 1\ntrack 0\n  pan left\nend\n");
    // Valid text that the player could not render: samplesPerRow divides by tempo × rowsPerBeat.
    std::string slow = write("fast.qsong", "qolv-song 1\nsong\n tempo 0\nend\n" + good.substr(12));
    const Case cases[] = {
        {bad + " -o " + path("out.qolv"), bad + ":3:7: expected pan (a float), found 'left'"},
        {path("missing.qsong") + " -o " + path("out.qolv"), "cannot open"},
        {slow + " -o " + path("out.qolv"), "the compiled image is not valid"},
        {"-o " + path("out.qolv"), "no song source given"},
        {bad, "no output given"},
        {bad + " --frobnicate -o x", "unknown option --frobnicate"},
    };
    for (const auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        std::string e = err();
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.qolv")) << c.args;
    }
    // A failed compile leaves an existing image as it was.
    write("out.qolv", "old");
    EXPECT_EQ(run(bad + " -o " + path("out.qolv")).status, 1);
    std::ifstream in(dir / "out.qolv");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "old");
}

}  // namespace
