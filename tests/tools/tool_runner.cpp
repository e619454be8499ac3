/*
 * Runs programs in child processes for the tests and builds the small song they work on. A run
 * forks, points the child's standard streams at files or devices, and execs; the parent waits,
 * then reads captured output back from a temporary directory that is deleted on return. A
 * pseudo-terminal and a check for /dev/full provide other targets for output. The song builder
 * fills an image description in dependent steps: patterns are sized for the track count and the
 * play matrix for the order list, so changing one means changing the other.
 */
#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "paths.h"
#include "song/song.h"

using namespace qolv;

namespace {

// Depth first, because rmdir succeeds only on an empty directory. Names are gathered and the
// handle closed before anything is deleted, so the listing is not read while it changes and
// recursion holds no open handles.
void removeTree(const std::string& path) {
    if (DIR* d = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) {
            std::string child = path + "/" + n;
            struct stat st {};
            // lstat does not follow links: a symbolic link to a directory is unlinked itself and
            // its target is left alone.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(child);
            else
                ::unlink(child.c_str());
        }
    }
    ::rmdir(path.c_str());
}

// The pointers borrow from program and args, so both must outlive the result. execv needs the
// closing null pointer.
std::vector<char*> argvFor(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Turns a waitpid status into one number: exit 1 gives 1, death by signal 9 gives 137. A program
// that itself exits with 137 looks the same.
int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qolv-tools-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and tmpl holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() { removeTree(path_); }

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting gives callers a list they can compare directly.
    std::sort(names.begin(), names.end());
    return names;
}

// Output is captured in files, not pipes, so a program that writes a lot cannot block on a full
// pipe while the parent sits in waitpid.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    TempDir capture;
    const std::string outPath = options.stdoutPath.empty() ? capture.file("out") : options.stdoutPath;
    const std::string errPath = options.stderrPath.empty() ? capture.file("err") : options.stderrPath;
    auto argv = argvFor(program, args);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(options.stdinPath.c_str(), O_RDONLY);
        // Without O_CREAT a missing device makes the open fail, and the run ends with 126, instead
        // of leaving a regular file under /dev.
        const bool device = outPath.rfind("/dev/", 0) == 0;
        int out = device ? ::open(outPath.c_str(), O_WRONLY) : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = errPath.rfind("/dev/", 0) == 0 ? ::open(errPath.c_str(), O_WRONLY)
                                                  : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice. Status 126 means a stream could not be opened,
        // 127 that execv failed.
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Both the ignored signal and the limit survive execv. The limit covers each regular file
        // the program writes, captured output included.
        if (options.fileSizeLimit != 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            limit.rlim_cur = options.fileSizeLimit;
            limit.rlim_max = options.fileSizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    RunResult r;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    r.status = statusOf(raw);
    // Read while capture still exists, since its destructor removes the files. A redirected stream
    // leaves its string empty.
    if (options.stdoutPath.empty()) r.out = readWhole(outPath);
    if (options.stderrPath.empty()) r.err = readWhole(errPath);
    return r;
}

// The caller has to reap the returned pid with waitpid; a failed execv shows up only there, as
// exit status 127.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args) {
    auto argv = argvFor(program, args);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// lstat looks at the name itself, so a dangling symbolic link counts as existing.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Failure does not throw: master_ stays -1, which ok() reports and both drain and the destructor
// check.
PseudoTerminal::PseudoTerminal() {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) return;
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || !::ptsname(m)) {
        ::close(m);
        return;
    }
    path_ = ::ptsname(m);
    master_ = m;
    // Raw mode on the far end, so that output arrives as written.
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        struct termios t {};
        if (::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
    }
}

PseudoTerminal::~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
}

// Reading consumes the data, so a second call returns only what arrived since the first.
// Non-blocking mode lasts just for the loop; the saved flags are then put back.
std::string PseudoTerminal::drain() {
    std::string all;
    if (master_ < 0) return all;
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        // With nothing pending the read fails instead of waiting, and that ends the loop.
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    ::fcntl(master_, F_SETFL, flags);
    return all;
}

bool haveFullDevice() {
    struct stat st {};
    return ::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}

std::string renderTool() { return buildPath("tools/qolv-render"); }
std::string dumpTool() { return buildPath("tools/qolv-dump"); }
std::string compileTool() { return buildPath("tools/qolv-compile"); }

namespace {

// Column k uses bytes 2k (note) and 2k + 1 (instrument), so column 15 ends at byte 31. Zero is a
// real instrument index, so unused columns need explicit markers; bytes 34 to 37 stay zero.
std::array<uint8_t, 38> emptyCell() {
    std::array<uint8_t, 38> c{};
    for (int k = 0; k < 16; ++k) {
        c[2 * k] = 121;
        c[2 * k + 1] = 255;
    }
    c[32] = 255;
    c[33] = 255;
    return c;
}

// The period is in samples: with period 100 and amplitude 8000, sample 25 is the peak, near 8000.
// The amplitude must fit in int16_t.
std::vector<int16_t> tone(size_t n, double period, double amplitude) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(amplitude * std::sin(6.283185307179586 * static_cast<double>(i) / period));
    return v;
}

}  // namespace

ImageDesc smallSong() {
    ImageDesc d;
    d.trackCount = 2;
    d.order = {0, 1, 0};
    d.tempo = 250;
    d.rowsPerBeat = 8;
    d.masterVolume = 0.8f;
    d.delayLengthLeft = 1000;
    d.delayLengthRight = 1500;
    d.delayFeedbackLeft = 0.3f;
    d.delayFeedbackRight = 0.25f;
    d.reverbDamping = 0.5f;

    for (uint8_t rows : {uint8_t(4), uint8_t(8)}) {
        PatternDesc p;
        p.rows = rows;
        // Cells run row by row with two tracks each, so a cell's index is row * 2 + track: row 3
        // on track 0 is cell 6.
        p.cells.assign(static_cast<size_t>(rows) * 2, emptyCell());
        d.patterns.push_back(p);
    }
    // Pattern 0: a note on each track at row 0, a note-off at row 3 on track 0.
    d.patterns[0].cells[0 * 2 + 0][0] = 48;
    d.patterns[0].cells[0 * 2 + 0][1] = 0;
    d.patterns[0].cells[0 * 2 + 1][0] = 55;
    d.patterns[0].cells[0 * 2 + 1][1] = 1;
    d.patterns[0].cells[3 * 2 + 0][0] = NoteOff;
    // Pattern 1: two columns on track 1, a pan change and a level command.
    d.patterns[1].cells[2 * 2 + 1][0] = 60;
    d.patterns[1].cells[2 * 2 + 1][1] = 1;
    d.patterns[1].cells[2 * 2 + 1][2] = 64;
    d.patterns[1].cells[2 * 2 + 1][3] = 1;
    d.patterns[1].cells[2 * 2 + 1][33] = 96;
    d.patterns[1].cells[5 * 2 + 0][0] = 50;
    d.patterns[1].cells[5 * 2 + 0][1] = 0;
    d.patterns[1].cells[5 * 2 + 0][34] = 3;
    d.patterns[1].cells[5 * 2 + 0][35] = 0xC0;

    d.tracks.resize(2);
    d.tracks[0].noteColumns = 1;
    d.tracks[0].voiceCount = 2;
    d.tracks[0].pan = 0.3f;
    d.tracks[0].delaySend = 40;
    // Two columns, because pattern 1 fills note bytes 0 to 3 of a cell on this track.
    d.tracks[1].noteColumns = 2;
    d.tracks[1].voiceCount = 4;
    d.tracks[1].pan = 0.7f;
    d.tracks[1].lfoEnabled = 1;
    d.tracks[1].lfoRate = 0.01f;
    d.tracks[1].lfoDepth = 5.0f;
    d.playMatrix.assign(d.order.size(), std::array<uint8_t, 16>{});
    for (auto& row : d.playMatrix) row.fill(1);
    // Order entry 2 repeats pattern 0, but with track 1's entry cleared, so its two playings
    // differ.
    d.playMatrix[2][1] = 0;

    // Instrument 0: a looping mono tone stored at the playback rate.
    InstrumentDesc a;
    a.kind = 0;
    a.sampleFormat = 3;
    ZoneDesc& z = a.zones[0];
    z.present = true;
    z.rootKey = 48;
    z.length = 4000;
    z.loopMode = 1;
    // The loop spans 3800 samples, 38 whole periods of the tone, so the wave has the same phase at
    // both points.
    z.loopStart = 100;
    z.loopEnd = 3900;
    z.level = 0.9f;
    z.channels = 1;
    z.left.raw = tone(4000, 100.0, 8000.0);
    d.instruments.push_back(a);
    // Instrument 1: a stereo one-shot zone stored at half rate.
    InstrumentDesc b;
    b.kind = 0;
    b.sampleFormat = 0;
    ZoneDesc& s = b.zones[0];
    s.present = true;
    s.rootKey = 36;
    // Length counts samples at the playback rate: 6000 here for 3000 stored per channel. The
    // differing periods below keep left and right distinguishable.
    s.length = 6000;
    s.loopMode = 0;
    s.level = 0.7f;
    s.channels = 2;
    s.left.raw = tone(3000, 37.0, 6000.0);
    s.right.raw = tone(3000, 53.0, 6000.0);
    d.instruments.push_back(b);

    d.instrumentExtras = 1;
    d.defaultLevel.fill(0.75f);
    return d;
}

ImageDesc smallSongAtTempo(int32_t tempo, int32_t rowsPerBeat) {
    ImageDesc d = smallSong();
    d.tempo = tempo;
    d.rowsPerBeat = rowsPerBeat;
    return d;
}
