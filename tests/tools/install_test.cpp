// `cmake --install` puts the player and its tools in PREFIX/bin, and each of them runs there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "paths.h"
#include "tool_runner.h"

using namespace qolv;

namespace {

// The cmake that configured this build tree, from its cache.
std::string cmakeCommand() {
    std::ifstream cache(buildPath("CMakeCache.txt"));
    std::string line;
    const std::string key = "CMAKE_COMMAND:INTERNAL=";
    while (std::getline(cache, line))
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "/usr/bin/cmake";
}

TEST(Install, PutsAllFourProgramsInPrefixBin) {
    TempDir prefix;
    RunResult r = runProgram(cmakeCommand(), {"--install", buildPath(""), "--prefix", prefix.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* program : {"qolv", "qolv-render", "qolv-dump", "qolv-compile"}) {
        SCOPED_TRACE(program);
        const std::string path = prefix.path() + "/bin/" + program;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(::access(path.c_str(), X_OK), 0);
        RunResult v = runProgram(path, {"--version"});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out.rfind(std::string(program) + " ", 0), 0u) << v.out;
    }
    // Build helpers stay out of the installed tree.
    EXPECT_FALSE(fileExists(prefix.path() + "/bin/qolv-embed"));
}

}  // namespace
