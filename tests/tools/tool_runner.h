// Running the built tools from tests: temporary directories, processes with captured output,
// and the small song images the tool tests use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "song/image_model.h"

using namespace qolv;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names in the directory, sorted, without "." and "..".
    std::vector<std::string> list() const;

private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdinPath = "/dev/null";
    std::string stdoutPath;  // empty: captured into RunResult::out; a /dev path is never created
    std::string stderrPath;  // empty: captured into RunResult::err
    // Largest file the program may write (RLIMIT_FSIZE, with SIGXFSZ ignored so that a write
    // past it fails with EFBIG, as on a full disk); 0 for no limit.
    uint64_t fileSizeLimit = 0;
};

// Runs a program with arguments and waits for it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});
// Starts a program without waiting; output goes to /dev/null. Returns the pid.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args);

std::string readWhole(const std::string& path);
void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes);
void writeWhole(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
// A pseudo-terminal whose far end a program can be given as stdout or stderr.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }
    // What has been written to the terminal so far.
    std::string drain();

private:
    int master_ = -1;
    std::string path_;
};

// Whether /dev/full is the full device here (some containers lack it).
bool haveFullDevice();

std::string renderTool();
std::string dumpTool();
std::string compileTool();

// A short song: two tracks, patterns of 4 and 8 rows played as 0 1 0, tempo 250 at 8 rows a
// beat (samplesPerRow 1323), a looping raw sample instrument and a second, stereo zone.
ImageDesc smallSong();
// The same song with its settings changed, for a second timing case.
ImageDesc smallSongAtTempo(int32_t tempo, int32_t rowsPerBeat);
