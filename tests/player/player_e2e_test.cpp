// The real qolv program in a pseudo-terminal, with SDL's file-writing audio driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "paths.h"
#include "song_image.h"
#include "source/song_source.h"

using namespace qolv;

// POSIX leaves it to the program to declare environ; start copies the variables for the player
// from it.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// What the player finds as descriptor 0: the pseudo-terminal, the read end of a pipe, or nothing
// at all.
enum class Input { Terminal, Pipe, Closed };

struct PlayerRun {
    std::string tmp;
    std::string audio;
    // Back to -1 once the process has been reaped, so that the destructor cannot signal an
    // unrelated process that got the same number.
    pid_t pid = -1;
    int master = -1;
    // Holding it open also keeps the terminal alive after the player exits: its last output can
    // still be read from the master, and its modes can still be checked.
    int slave = -1;     // the parent's own hold on the terminal, to read its modes
    int errFd = -1;
    int inFd = -1;      // write end of stdin when it is a pipe
    // With jobControl, a small job-control shell runs the player as its foreground job: it
    // writes 'S' on reportFd when the job stops and continues the job in the foreground on a
    // byte written to commandFd. The shell's exit status is the job's.
    bool jobControl = false;
    int reportFd = -1;
    int commandFd = -1;
    std::string out, err;
    // The raw status from waitpid, to be taken apart with WIFEXITED and the like; -1 until the
    // exit has been seen.
    int status = -1;
    // SOURCE and LONG set it as well; SONG and LOUD leave it empty.
    std::string named;  // the song file written for TEXT or BADSOURCE

    ~PlayerRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {master, slave, errFd, inFd, reportFd, commandFd})
            if (fd >= 0) close(fd);
        if (!tmp.empty()) {
            // The overload with an error code does not throw when a file cannot be removed, which
            // matters in a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(tmp, ignored);
        }
    }

    // Starts qolv. blockStops: the stop signals are blocked when it starts.
    void start(std::vector<std::string> args, Input input = Input::Terminal, const char* audioFile = nullptr,
               const char* driver = "disk", bool blockStops = false) {
        char dir[] = "/tmp/qolv-player-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        audio = audioFile ? audioFile : tmp + "/audio.raw";
        for (auto& a : args) {
            if (a == "TEXT" || a == "BADSOURCE") {
                const char* text = a == "TEXT" ? "just some notes\n" : "qolv-song 1\nsong tempo fast\n";
                a = named = tmp + "/song.qolv";
                std::ofstream(a) << text;
            }
            if (a == "SOURCE") {
                std::string error;
                if (!writeSongSource(images::patchSong(), tmp, error)) ADD_FAILURE() << error;
                a = named = tmp + "/song.qsong";
            }
            if (a == "LONG") {
                // Three order positions of 64 rows (7.7 s each), silent.
                auto image = writeImage(images::empty(1, 64, 3));
                a = named = tmp + "/song.qolv";
                std::ofstream(a, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                          static_cast<std::streamsize>(image.size()));
            }
            if (a == "LOUD2" || a == "WIDE") {
                // A second file of the sounding song; sixteen silent tracks.
                auto image = a == "LOUD2" ? soundingSongImage() : writeImage(images::empty(16, 16));
                a = tmp + (a == "LOUD2" ? "/second.qolv" : "/wide.qolv");
                std::ofstream(a, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                          static_cast<std::streamsize>(image.size()));
            }
            if (a == "SONG" || a == "LOUD") {
                auto image = a == "SONG" ? silentSongImage() : soundingSongImage();
                a = tmp + "/song.qolv";
                std::ofstream(a, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                          static_cast<std::streamsize>(image.size()));
            }
        }
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string name = ptsname(master);
        slave = open(name.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        int errPipe[2], inPipe[2] = {-1, -1};
        ASSERT_EQ(pipe(errPipe), 0);
        if (input == Input::Pipe) {
            ASSERT_EQ(pipe(inPipe), 0);
        }
        int reportPipe[2] = {-1, -1}, commandPipe[2] = {-1, -1};
        if (jobControl) {
            ASSERT_EQ(pipe(reportPipe), 0);
            ASSERT_EQ(pipe(commandPipe), 0);
        }

        std::string program = buildPath("qolv");
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argStrings) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "SDL_", 4) != 0) envStrings.push_back(*e);
        envStrings.push_back(std::string("SDL_AUDIODRIVER=") + driver);
        envStrings.push_back("SDL_DISKAUDIOFILE=" + audio);
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        sigset_t stops, old;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGHUP);

        // Blocked in the parent around fork, so that the child starts with them blocked.
        pthread_sigmask(blockStops ? SIG_BLOCK : SIG_UNBLOCK, &stops, &old);
        pid = fork();
        if (pid != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();
            int tty = open(name.c_str(), O_RDWR);  // becomes the controlling terminal
            if (tty < 0) _exit(126);
            if (jobControl) {
                signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal over from the background
                pid_t job = fork();
                if (job < 0) _exit(125);
                if (job > 0) {
                    setpgid(job, job);
                    while (true) {
                        int st = 0;
                        if (waitpid(job, &st, WUNTRACED) != job) _exit(125);
                        if (!WIFSTOPPED(st)) _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
                        tcsetpgrp(tty, getpgrp());
                        char c = 'S';
                        if (write(reportPipe[1], &c, 1) != 1 || read(commandPipe[0], &c, 1) != 1) _exit(124);
                        tcsetpgrp(tty, job);
                        kill(-job, SIGCONT);
                    }
                }
                setpgid(0, 0);
                tcsetpgrp(tty, getpid());
                signal(SIGTTOU, SIG_DFL);
            }
            if (input == Input::Terminal) {
                dup2(tty, 0);
            } else if (input == Input::Pipe) {
                dup2(inPipe[0], 0);
            } else {
                close(0);
            }
            dup2(tty, 1);
            dup2(errPipe[1], 2);
            for (int fd = 3; fd < 256; ++fd) close(fd);
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);  // a quit signal leaves no core file behind
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(errPipe[1]);
        errFd = errPipe[0];
        if (jobControl) {
            close(reportPipe[1]);
            close(commandPipe[0]);
            reportFd = reportPipe[0];
            commandFd = commandPipe[1];
        }
        if (input == Input::Pipe) {
            close(inPipe[0]);
            inFd = inPipe[1];
        }
    }

    // Reads what the program writes, for up to `limit` or until `until` returns true.
    template <class Done>
    bool pump(std::chrono::milliseconds limit, Done until) {
        // The condition is tested before the clock, so it gets at least one look even with a limit
        // of 0, and one more after the last bytes read.
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (until()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd p[2] = {{master, POLLIN, 0}, {errFd, POLLIN, 0}};
            // The wait of at most 5 ms bounds how late a condition that has nothing to do with
            // output, such as an exit, is noticed.
            poll(p, 2, 5);
            char buf[4096];
            if (p[0].revents & POLLIN) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) out.append(buf, static_cast<size_t>(n));
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = read(errFd, buf, sizeof buf);
                if (n > 0) err.append(buf, static_cast<size_t>(n));
            }
        }
    }
    // The condition never holds, so this always takes the whole time, even when the program has
    // already ended.
    void pumpFor(std::chrono::milliseconds d) { pump(d, [] { return false; }); }
    // Does not wait. The first call that finds the process ended reaps it and keeps its status;
    // later calls answer from that status, since a process can be reaped only once. A stopped
    // process does not count as ended.
    bool exited() {
        if (status != -1) return true;
        int s;
        if (waitpid(pid, &s, WNOHANG) == pid) {
            status = s;
            pid = -1;
            return true;
        }
        return false;
    }
    bool waitExit(std::chrono::milliseconds limit = 20s) {
        bool done = pump(limit, [&] { return exited(); });
        // pump stops as soon as the exit is seen, when the last output may still lie unread in the
        // terminal or the pipe; this collects it.
        pumpFor(20ms);
        return done;
    }
    bool waitForLine(std::chrono::milliseconds limit = 20s) {
        // An exit also ends the wait, so that a player that fails at start does not cost the full
        // limit. The second check turns that case into false.
        return pump(limit, [&] { return out.find("00:00\r") != std::string::npos || exited(); }) && !exited();
    }
    bool terminalRaw() {
        // Raw needs both flags off and restored needs both on, so a terminal that was changed only
        // halfway passes neither test.
        termios t{};
        tcgetattr(slave, &t);
        return (t.c_lflag & (ICANON | ECHO)) == 0;
    }
    bool terminalRestored() {
        termios t{};
        tcgetattr(slave, &t);
        return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
    void send(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    std::vector<uint8_t> audioData() {
        std::ifstream in(audio, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    long audioBytes() {
        // -1 tells a file that does not exist from an empty one.
        struct stat st{};
        return stat(audio.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    // stderr without SDL's own notices (its disk driver announces itself) and without the
    // underrun report, which tells how busy the machine running the tests was (a sanitizer
    // build on a loaded machine may fall behind), not what the player did with its input.
    std::string errors() const {
        std::string kept, line;
        for (char ch : err) {
            line += ch;
            if (ch == '\n') {
                // rfind with position 0 is a test for the beginning of the line; the underrun
                // report is recognised by words anywhere in it.
                if (line.rfind("CRITICAL:", 0) != 0 && line.find("(the engine could not keep up)") == std::string::npos)
                    kept += line;
                line.clear();
            }
        }
        // Adds a last line without a newline, unfiltered, so that a message cut off in the middle
        // is not lost.
        return kept + line;
    }
    // False while the program runs and also when a signal killed it.
    bool exitedWith(int code) const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// The position line is only ever "   :   ", "\r", "dd:dd", "\r", over and over, ended by one
// newline at exit when the player has ended.
bool onlyPositionLines(std::string out) {
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.find('\n') != std::string::npos) return false;
    size_t i = 0;
    while (i < out.size()) {
        if (out.compare(i, 8, "   :   \r") != 0) return i + 8 > out.size();  // a cut-off last pass
        i += 8;
        size_t cr = out.find('\r', i);
        if (cr == std::string::npos) return true;
        std::string pos = out.substr(i, cr - i);
        size_t colon = pos.find(':');
        if (colon == std::string::npos || colon < 2 || pos.size() - colon - 1 < 2) return false;
        for (size_t k = 0; k < pos.size(); ++k)
            if (k != colon && (pos[k] < '0' || pos[k] > '9')) return false;
        i = cr + 1;
    }
    return true;
}

// The positions the position line showed, one for each time it was drawn.
std::vector<std::string> positionsShown(const std::string& out, const std::string& blank = "   :   \r") {
    // Each blank pass is followed by one position up to the next "\r". A position cut off at the
    // end of the output is left out. For a narrowed window the caller passes the shorter blank.
    std::vector<std::string> shown;
    for (size_t i = out.find(blank); i != std::string::npos; i = out.find(blank, i)) {
        i += blank.size();
        const size_t cr = out.find('\r', i);
        if (cr == std::string::npos) break;
        shown.push_back(out.substr(i, cr - i));
    }
    return shown;
}

// 16-bit stereo frames, one 32-bit word each.
std::vector<uint32_t> framesOf(const std::vector<uint8_t>& bytes) {
    // Bytes after the last whole frame are dropped. A word is 0 only when both channels are, which
    // is what the comparisons below take as silence.
    std::vector<uint32_t> frames(bytes.size() / 4);
    std::memcpy(frames.data(), bytes.data(), frames.size() * 4);
    return frames;
}

// What qolv-render makes of the image at `path`, as frames.
std::vector<uint32_t> rendered(const std::string& path, double seconds) {
    const std::string out = path + ".render.raw";
    const std::string command = buildPath("tools/qolv-render") + " " + path + " -o " + out + " --raw --seconds " +
                                std::to_string(seconds);
    // A failed render gives an empty vector, which the callers catch by checking the size.
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    return framesOf(bytes);
}

// The frames without the silence before the sound begins and after it ends.
std::vector<uint32_t> trimmed(std::vector<uint32_t> f) {
    // Zeros inside the sound stay: 0 0 7 0 9 0 becomes 7 0 9. The pause test needs this to find
    // its gap. Silence throughout gives an empty result.
    size_t end = f.size();
    while (end > 0 && f[end - 1] == 0) --end;
    size_t begin = 0;
    while (begin < end && f[begin] == 0) ++begin;
    return std::vector<uint32_t>(f.begin() + static_cast<std::ptrdiff_t>(begin), f.begin() + static_cast<std::ptrdiff_t>(end));
}

// How much louder frame `a` is than frame `b` in either channel (0 or less: no louder, and of
// the same sign or silent); a frame scaled down from `b` gives at most 0 give or take rounding.
int quieter(uint32_t a, uint32_t b) {
    int worst = -32768;
    for (int c = 0; c < 2; ++c) {
        const int x = static_cast<int16_t>(static_cast<uint16_t>(a >> (16 * c)));
        const int y = static_cast<int16_t>(static_cast<uint16_t>(b >> (16 * c)));
        if (x != 0 && (x < 0) != (y < 0)) return 32767;  // the other sign: not a scaled copy
        worst = std::max(worst, std::abs(x) - std::abs(y));
    }
    return worst;
}

// Frames that agree from the start of `a` and `b` at offset `at`.
size_t agreeing(const std::vector<uint32_t>& a, size_t from, const std::vector<uint32_t>& b, size_t at) {
    // Counts up to the first difference or to the end of the shorter rest. An offset past the end
    // gives 0.
    size_t n = 0;
    while (from + n < a.size() && at + n < b.size() && a[from + n] == b[at + n]) ++n;
    return n;
}

}  // namespace

TEST(PlayerProgram, ShowsThePositionUntilEscapeAndRestoresTheTerminal) {
    PlayerRun run;
    run.start({"SONG"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    EXPECT_EQ(run.out.compare(0, 14, "   :   \r00:00\r"), 0) << run.out;
    EXPECT_TRUE(run.terminalRaw()) << "non-canonical, no echo while playing";
    run.send("\x1b[A");  // an arrow key does not stop it
    run.pumpFor(300ms);
    EXPECT_FALSE(run.exited());
    long before = run.audioBytes();
    run.send("\x1b");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    EXPECT_TRUE(run.terminalRestored());
    EXPECT_TRUE(onlyPositionLines(run.out)) << run.out;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n') << "the line is ended at exit, so that the prompt does not overwrite it";
    EXPECT_EQ(run.errors(), "");
    EXPECT_GE(before, 4 * 44100 / 10) << "at least 0.1 s of audio reached the driver";
    EXPECT_EQ(run.audioBytes() % 4, 0);
}

TEST(PlayerProgram, TheLineIsDrawnWhenThePositionChangesAndAgainCutToAResizedWindow) {
    PlayerRun run;
    run.start({"LONG"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    ASSERT_TRUE(run.pump(5s, [&] { return run.out.find("00:03\r") != std::string::npos; })) << run.out;
    const std::vector<std::string> shown = positionsShown(run.out);
    ASSERT_GE(shown.size(), 4u) << run.out;
    EXPECT_EQ(shown.front(), "00:00");
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_NE(shown[i], shown[i - 1]) << "drawn twice without a change, at " << i << ": " << run.out;
    // Five columns: the next line, drawn at once, fits them.
    winsize narrow{};
    narrow.ws_row = 24;
    narrow.ws_col = 5;
    ASSERT_EQ(ioctl(run.slave, TIOCSWINSZ, &narrow), 0);
    const size_t before = run.out.size();
    ASSERT_TRUE(run.pump(2s, [&] { return run.out.find("   : \r", before) != std::string::npos; }))
        << run.out.substr(before);
    // From the first narrow line on (a wide one written just before the resize may come first).
    const size_t narrowFrom = run.out.find("   : \r", before);
    // What an old, wider line left beyond the new width (a terminal that rewraps puts it in the
    // last column and on the row below) is cleared before the narrow line is drawn.
    EXPECT_NE(run.out.rfind("\r\x1b[J", narrowFrom), std::string::npos) << run.out.substr(before);
    EXPECT_GE(run.out.rfind("\r\x1b[J", narrowFrom), before);
    run.pumpFor(300ms);
    for (const std::string& p : positionsShown(run.out.substr(narrowFrom), "   : \r")) EXPECT_LE(p.size(), 5u) << p;
    EXPECT_EQ(run.out.find("   :   \r", narrowFrom), std::string::npos) << "no line wider than the window";
    run.send("\x1b");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
}

TEST(PlayerProgram, EscapeFadesTheSoundOutToTheEndOnTheDevice) {
    PlayerRun run;
    run.start({"LOUD"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    run.pumpFor(400ms);
    run.send("\x1b");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    EXPECT_EQ(checkFadeToSilence(run.audioData()), "");
}

// A stop signal fades out as Escape does, and ends with 128 + the signal's number, as the
// shell's convention has it.
TEST(PlayerProgram, StopSignalsEndItLikeEscapeAtAnyMomentWithTheShellsStatus) {
    enum Moment { BlockedAtStart, AtStart, WhilePlaying, DuringFadeOut };
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (Moment moment : {BlockedAtStart, AtStart, WhilePlaying, DuringFadeOut}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " at moment " + std::to_string(moment));
            PlayerRun run;
            run.start({"SONG"}, Input::Terminal, nullptr, "disk", moment == BlockedAtStart);
            if (moment == BlockedAtStart) {
                kill(run.pid, sig);  // pending until the player is ready for it
            } else if (moment == AtStart) {
                run.pump(20s, [&] { return run.terminalRaw() || run.exited(); });
                kill(run.pid, sig);
            } else {
                ASSERT_TRUE(run.waitForLine()) << run.err;
                if (moment == DuringFadeOut) run.send("\x1b");
                if (moment == DuringFadeOut) run.pumpFor(15ms);
                kill(run.pid, sig);
            }
            ASSERT_TRUE(run.waitExit());
            EXPECT_TRUE(run.exitedWith(128 + sig)) << run.status << " " << run.err;
            EXPECT_TRUE(run.terminalRestored());
        }
    }
}

TEST(PlayerProgram, AQuitSignalEndsItWithTheTerminalRestored) {
    PlayerRun run;
    run.start({"SONG"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    ASSERT_TRUE(run.terminalRaw());
    kill(run.pid, SIGQUIT);
    ASSERT_TRUE(run.waitExit());
    // Unlike the stop signals, this one must still show as the cause of death in the wait status,
    // although the terminal was put right first.
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGQUIT) << run.status;
    EXPECT_TRUE(run.terminalRestored());
}

TEST(PlayerProgram, SuspendedItGivesTheShellItsTerminalAndTakesItBackOnContinue) {
    PlayerRun run;
    run.jobControl = true;
    run.start({"SONG"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    ASSERT_TRUE(run.terminalRaw());
    run.send("\x1a");  // Ctrl-Z
    char c = 0;
    bool stopped = run.pump(10s, [&] {
        pollfd p{run.reportFd, POLLIN, 0};
        // The timeout of 0 keeps this check from blocking, so pump goes on draining the terminal
        // while the shell's report is awaited.
        return poll(&p, 1, 0) == 1 && read(run.reportFd, &c, 1) == 1;
    });
    ASSERT_TRUE(stopped) << "the job stopped";
    EXPECT_TRUE(run.terminalRestored()) << "the shell's modes while suspended";
    ASSERT_EQ(write(run.commandFd, "C", 1), 1);
    EXPECT_TRUE(run.pump(10s, [&] { return run.terminalRaw() || run.exited(); }));
    EXPECT_FALSE(run.exited());
    // Old output is thrown away, so that the colon has to come from a line drawn after the job
    // continued.
    run.out.clear();
    EXPECT_TRUE(run.pump(10s, [&] { return run.out.find(":") != std::string::npos; })) << "playing on";
    run.send("\x1b");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    EXPECT_TRUE(run.terminalRestored());
}

TEST(PlayerProgram, InputThatIsNotATerminalStopsOnlyOnAnEscapeByte) {
    {
        PlayerRun run;
        run.start({"SONG"}, Input::Pipe);
        ASSERT_TRUE(run.waitForLine()) << run.err;
        ASSERT_EQ(write(run.inFd, "abc\n", 4), 4);
        close(run.inFd);  // end of input: plays on
        run.inFd = -1;
        run.pumpFor(300ms);
        EXPECT_FALSE(run.exited());
        kill(run.pid, SIGTERM);
        ASSERT_TRUE(run.waitExit());
        EXPECT_TRUE(run.exitedWith(143)) << run.err;
    }
    {
        PlayerRun run;
        run.start({"SONG"}, Input::Pipe);
        ASSERT_TRUE(run.waitForLine()) << run.err;
        ASSERT_EQ(write(run.inFd, "x\x1b", 2), 2);
        ASSERT_TRUE(run.waitExit());
        EXPECT_TRUE(run.exitedWith(0)) << run.err;
    }
    {
        PlayerRun run;
        run.start({"SONG"}, Input::Closed);
        ASSERT_TRUE(run.waitForLine()) << run.err;
        run.pumpFor(200ms);
        EXPECT_FALSE(run.exited());
        kill(run.pid, SIGINT);
        ASSERT_TRUE(run.waitExit());
        EXPECT_TRUE(run.exitedWith(130)) << run.err;
    }
}

TEST(PlayerProgram, StartUpFailuresSayWhyAndNameTheFile) {
    struct Case {
        std::vector<std::string> args;
        const char* driver;
        const char* message;
        int status;
    };
    const std::vector<Case> cases = {
        {{"SONG"}, "no-such-driver", "qolv: cannot open audio output: ", 1},
        {{"/nonexistent/song.qolv"}, "disk", "qolv: /nonexistent/song.qolv: cannot open: ", 1},
        {{"/"}, "disk", "qolv: /: cannot read: it is a directory", 1},
        {{"/dev/null"}, "disk", "qolv: /dev/null: cannot read: it is a device, not a regular file", 1},
        {{"TEXT"}, "disk", "qolv: TEXT: cannot load song: ", 1},
        {{"BADSOURCE"}, "disk", "qolv: BADSOURCE:2:", 1},
        {{"--bogus"}, "disk", "qolv: ", 2},
        {{"--loops", "0", "SONG"}, "disk", "qolv: --loops takes a whole number of passes from 1 to 1000000, not '0'", 2},
        {{"--loops", "x", "SONG"}, "disk", "qolv: --loops takes a whole number of passes from 1 to 1000000, not 'x'", 2},
        {{"--loops", "2.5", "SONG"}, "disk", "qolv: --loops takes a whole number of passes", 2},
        {{"--watch"}, "disk", "qolv: --watch needs one SONG", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        PlayerRun run;
        run.start(c.args, Input::Terminal, nullptr, c.driver);
        ASSERT_TRUE(run.waitExit());
        EXPECT_TRUE(run.exitedWith(c.status)) << run.err;
        std::string errors = run.errors(), expected = c.message;
        for (const char* name : {"TEXT", "BADSOURCE"})
            if (size_t at = expected.find(name); at != std::string::npos) expected.replace(at, std::strlen(name), run.named);
        EXPECT_EQ(errors.rfind(expected, 0), 0u) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "one line: " << errors;
        if (std::string(c.args[0]) == "TEXT") {
            EXPECT_NE(errors.find("song source"), std::string::npos) << errors;
        }
        EXPECT_TRUE(run.terminalRestored());
        EXPECT_EQ(run.out.find("00:00"), std::string::npos);
    }
}

TEST(PlayerProgram, HelpAndVersion) {
    for (const char* option : {"--help", "--version"}) {
        PlayerRun run;
        run.start({option});
        ASSERT_TRUE(run.waitExit());
        EXPECT_TRUE(run.exitedWith(0)) << run.err;
        EXPECT_NE(run.out.find("qolv"), std::string::npos) << run.out;
        if (std::string(option) == "--help") {
            // The keys, those for tracks 11-16 and the songs too, and the exit statuses.
            for (const char* says : {"! @ # $ % ^", "track 11-16", "next / previous SONG", "130", "143"})
                EXPECT_NE(run.out.find(says), std::string::npos) << says << " in " << run.out;
        }
    }
}

TEST(PlayerProgram, PauseThenResumeIsTheRenderWithAGapOfSilenceBetweenRamps) {
    PlayerRun run;
    run.start({"LOUD"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    run.pumpFor(400ms);
    run.send(" ");
    run.pumpFor(500ms);
    run.send(" ");
    run.pumpFor(400ms);
    run.send("\x1b");
    ASSERT_TRUE(run.waitExit());
    ASSERT_TRUE(run.exitedWith(0)) << run.err;
    if (run.err.find("underrun") != std::string::npos) GTEST_SKIP() << "the machine was too busy to compare: " << run.err;
    EXPECT_EQ(run.errors(), "");

    const std::vector<uint32_t> heard = trimmed(framesOf(run.audioData()));
    const std::vector<uint32_t> song = trimmed(rendered(run.tmp + "/song.qolv", 10.0));
    ASSERT_GT(song.size(), 44100u * 5);
    // The sound up to the pause is the render's beginning.
    const size_t before = agreeing(heard, 0, song, 0);
    ASSERT_GT(before, 44100u / 10) << "the first frames differ from the render";
    // Then the song's next frames fade (334 frames, the stop's fade, never louder than the
    // render), then silence, a whole pause long.
    size_t silent = before;
    while (silent < heard.size() && heard[silent] != 0) ++silent;
    EXPECT_LE(silent - before, 334u) << "the pause fades over the stop's fade";
    for (size_t f = before; f < silent && f < song.size(); ++f)
        EXPECT_LE(quieter(heard[f], song[f]), 1) << "a fading frame is the render's, scaled down, at " << f;
    size_t gap = 0;
    while (silent + gap < heard.size() && heard[silent + gap] == 0) ++gap;
    EXPECT_GT(gap, 44100u / 5) << "a gap of silence for the pause";
    EXPECT_GT(silent - before, 200u) << "a ramp, not a cut: " << silent - before << " frames";
    // Then the song goes on where it stopped (334 frames on, what the fade used), rising back
    // over 334 frames, and from there it is the render again. The edges of the gap may hold a
    // frame or two that rounded to 0.
    size_t after = 0, resumedAt = 0, songAt = 0;
    for (size_t at = before + 334 - 4; at <= before + 334 + 4; ++at)
        for (size_t h = silent + gap + 334 - 8; h <= silent + gap + 334 + 8; ++h)
            if (const size_t n = agreeing(heard, h, song, at + 334); n > after) {
                after = n;
                resumedAt = h - 334;
                songAt = at;
            }
    ASSERT_GT(after, 44100u / 10) << "the sound after the pause does not continue the render";
    for (size_t j = 0; j < 334; ++j)
        EXPECT_LE(quieter(heard[resumedAt + j], song[songAt + j]), 1) << "a rising frame, at " << j;
    // Up to the fade-out at the end.
    EXPECT_GE(resumedAt + 334 + after + 334 + 4, heard.size()) << "only the fade at the end differs";
}

TEST(PlayerProgram, AnArrowJumpsToTheNextOrderPositionAtOnce) {
    PlayerRun run;
    run.start({"LONG"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    // Wait until the heard position runs: the jump goes from what is heard.
    ASSERT_TRUE(run.pump(5s, [&] { return run.out.find("00:02\r") != std::string::npos; })) << run.out;
    // Two seconds are allowed for the jump, far less than the song needs to get there by playing
    // on.
    run.send("\x1b[C");
    EXPECT_TRUE(run.pump(2s, [&] { return run.out.find("01:00\r") != std::string::npos; }))
        << "order position 1 is 60 rows (7 s) away without the jump";
    run.send("\x1b[D");
    // The song has shown 00:00 before, so only output from here on may count.
    const size_t mark = run.out.size();
    EXPECT_TRUE(run.pump(2s, [&] { return run.out.find("00:00\r", mark) != std::string::npos; }))
        << "left goes back to order position 0";
    run.send("q");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    EXPECT_TRUE(onlyPositionLines(run.out)) << "keys leave the position line as it is";
}

TEST(PlayerProgram, LoopsOnePlaysOnePassThenFadesAndExitsZero) {
    PlayerRun run;
    run.start({"--loops", "1", "LOUD"});
    ASSERT_TRUE(run.waitExit(20s)) << "ends by itself";
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    EXPECT_TRUE(run.terminalRestored());
    if (run.err.find("underrun") != std::string::npos) GTEST_SKIP() << "the machine was too busy to compare: " << run.err;
    const std::vector<uint32_t> heard = trimmed(framesOf(run.audioData()));
    const std::vector<uint32_t> whole = rendered(run.tmp + "/song.qolv", 4.0), song = trimmed(whole);
    ASSERT_FALSE(song.empty());
    // The silence at the beginning of the render. It is missing from the trimmed recording, so it
    // has to come off the length of the pass.
    const size_t leading = static_cast<size_t>(std::find_if(whole.begin(), whole.end(), [](uint32_t f) { return f != 0; }) - whole.begin());
    // One pass: 16 rows of 5293 frames, the render's own, then the fade of 334 frames.
    const size_t pass = 16 * 5293 - leading;
    const size_t same = agreeing(heard, 0, song, 0);
    EXPECT_NEAR(static_cast<double>(same), static_cast<double>(pass), 2.0) << "the whole pass as rendered, then the fade";
    EXPECT_LE(heard.size(), pass + 334 + 1) << "then no more than the fade";
    EXPECT_EQ(checkFadeToSilence(run.audioData()), "");
}

TEST(PlayerProgram, QuietWritesNoLineAndUiWritesOneThatNeverLeavesItsRow) {
    {
        PlayerRun run;
        run.start({"--quiet", "SONG"});
        run.pump(20s, [&] { return run.terminalRaw() || run.exited(); });
        run.pumpFor(300ms);
        run.send("\x1b");
        ASSERT_TRUE(run.waitExit());
        EXPECT_TRUE(run.exitedWith(0)) << run.err;
        EXPECT_EQ(run.out, "");
    }
    {
        PlayerRun run;
        run.start({"--ui", "LOUD"});
        ASSERT_TRUE(run.pump(20s, [&] { return run.out.find("voices") != std::string::npos || run.exited(); }));
        run.send("2");  // the song has one track: no track 2 to mute
        run.pumpFor(200ms);
        run.send("1");
        run.pumpFor(300ms);
        run.send("\x1b");
        ASSERT_TRUE(run.waitExit());
        EXPECT_TRUE(run.exitedWith(0)) << run.err;
        // Redrawn in place: one newline at the very end, after the last redraw.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
        EXPECT_NE(run.out.find("bpm"), std::string::npos);
        EXPECT_EQ(run.out.find("muted 2"), std::string::npos) << "no mute for a track the song does not have";
        EXPECT_NE(run.out.find("muted 1"), std::string::npos) << "key 1 mutes track 1";
    }
}

TEST(PlayerProgram, PlaysASongSourceAndWithWatchTakesEachGoodSave) {
    PlayerRun run;
    run.start({"--ui", "--watch", "SOURCE"});
    winsize wide{};
    wide.ws_row = 24;
    wide.ws_col = 200;  // room for the tempo beside the compiler's message
    ASSERT_EQ(ioctl(run.slave, TIOCSWINSZ, &wide), 0);
    ASSERT_TRUE(run.pump(20s, [&] { return run.out.find("125 bpm") != std::string::npos || run.exited(); }))
        << run.out << run.err;
    // Only the tempo differs from the song already playing, so a new number on the status line can
    // come only from the new save.
    ImageDesc changed = images::patchSong();
    changed.tempo = 90;
    std::string error;
    ASSERT_TRUE(writeSongSource(changed, run.tmp, error)) << error;
    EXPECT_TRUE(run.pump(5s, [&] { return run.out.find("90 bpm") != std::string::npos; })) << "the new tempo plays";
    std::ofstream(run.named) << "qolv-song 1\nsong\n  tempo fast\n";
    EXPECT_TRUE(run.pump(5s, [&] { return run.out.find("song.qsong:3:") != std::string::npos; }))
        << "the compiler's message in the status line";
    // The 90 has been shown before. Searching from here on proves that the line was drawn with it
    // again after the failed save.
    const size_t mark = run.out.size();
    run.pumpFor(300ms);
    EXPECT_NE(run.out.find("90 bpm", mark), std::string::npos) << "the last good song plays on";
    run.send("\x1b");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    // The compiler's message belongs on the status line alone and must not reach stderr.
    EXPECT_EQ(run.errors(), "");
}

// Tracks 11-16 are muted with the shifted digits 1-6; each key again unmutes.
TEST(PlayerProgram, ShiftedDigitsMuteTracksElevenToSixteen) {
    PlayerRun run;
    run.start({"--ui", "WIDE"});
    winsize wide{};
    wide.ws_row = 24;
    wide.ws_col = 200;
    ASSERT_EQ(ioctl(run.slave, TIOCSWINSZ, &wide), 0);
    ASSERT_TRUE(run.pump(20s, [&] { return run.out.find("voices") != std::string::npos || run.exited(); }));
    run.send("0@^");
    ASSERT_TRUE(run.pump(3s, [&] { return run.out.find("muted 10,12,16") != std::string::npos; })) << run.out;
    run.send("@");
    const size_t mark = run.out.size();
    EXPECT_TRUE(run.pump(3s, [&] { return run.out.find("muted 10,16", mark) != std::string::npos; }))
        << run.out.substr(mark);
    run.send("q");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
}

// Several songs play one after another; n goes on to the next, p back to the one before, and
// --loops ends each song after its passes.
TEST(PlayerProgram, SongsOnTheCommandLinePlayInTurn) {
    {
        PlayerRun run;
        run.start({"--loops", "1", "LOUD", "LOUD2"});
        ASSERT_TRUE(run.waitExit(30s)) << "ends by itself after both songs";
        EXPECT_TRUE(run.exitedWith(0)) << run.err;
        if (run.err.find("underrun") != std::string::npos) GTEST_SKIP() << "the machine was too busy to compare: " << run.err;
        const std::vector<uint32_t> heard = framesOf(run.audioData());
        const std::vector<uint32_t> song = trimmed(rendered(run.tmp + "/song.qolv", 4.0));
        ASSERT_GT(song.size(), 44100u);
        // Each song: its pass as rendered, then its fade; the two one after the other.
        size_t at = 0, passes = 0;
        while (at < heard.size()) {
            while (at < heard.size() && heard[at] == 0) ++at;
            if (at == heard.size()) break;
            const size_t same = agreeing(heard, at, song, 0);
            EXPECT_GT(same, 44100u) << "song " << passes + 1 << " plays from its start";
            ++passes;
            at += same + 334;  // its fade (whose last frames may round to 0 and back)
        }
        EXPECT_EQ(passes, 2u);
    }
    {
        PlayerRun run;
        run.start({"LONG", "LOUD2"});
        ASSERT_TRUE(run.pump(5s, [&] { return run.out.find("00:02\r") != std::string::npos; })) << run.out;
        run.send("n");  // the second song: one pattern of 16 rows
        size_t mark = run.out.size();
        ASSERT_TRUE(run.pump(5s, [&] { return run.out.find("00:03\r", mark) != std::string::npos; }))
            << run.out.substr(mark) << run.err;
        run.send("p");  // back to the first, from its start
        mark = run.out.size();
        ASSERT_TRUE(run.pump(5s, [&] { return run.out.find("00:00\r", mark) != std::string::npos; }));
        ASSERT_TRUE(run.pump(5s, [&] { return run.out.find("00:20\r", mark) != std::string::npos; }))
            << "the first song's rows again (the second has 16): " << run.out.substr(mark) << run.err;
        run.send("n");
        run.send("n");  // past the last song: the end
        ASSERT_TRUE(run.waitExit());
        EXPECT_TRUE(run.exitedWith(0)) << run.err;
        EXPECT_TRUE(run.terminalRestored());
    }
}

// Without the status display, a failed reload is told on stderr, and the good one after it
// once, so that the error is not the last word.
TEST(PlayerProgram, PlainWatchConfirmsTheGoodReloadAfterAFailure) {
    PlayerRun run;
    run.start({"--watch", "SOURCE"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    std::ofstream(run.named) << "qolv-song 1\nsong\n  tempo fast\n";
    ASSERT_TRUE(run.pump(5s, [&] { return run.err.find("song.qsong:3:") != std::string::npos; })) << run.err;
    ImageDesc changed = images::patchSong();
    changed.tempo = 90;
    std::string error;
    ASSERT_TRUE(writeSongSource(changed, run.tmp, error)) << error;
    ASSERT_TRUE(run.pump(5s, [&] { return run.err.find("reloaded") != std::string::npos; })) << run.err;
    changed.tempo = 100;  // a second good save: no further word
    ASSERT_TRUE(writeSongSource(changed, run.tmp, error)) << error;
    run.pumpFor(600ms);
    run.send("q");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    const std::string errors = run.errors();
    const size_t failed = errors.find("song.qsong:3:"), reloaded = errors.find("qolv: " + run.named + ": reloaded\n");
    ASSERT_NE(failed, std::string::npos) << errors;
    ASSERT_NE(reloaded, std::string::npos) << errors;
    EXPECT_LT(failed, reloaded);
    EXPECT_EQ(errors.find("reloaded", errors.find('\n', reloaded)), std::string::npos) << "told once: " << errors;
}

// The feeder renders under the time-sharing policy, never real-time, and never at a nice value
// stronger than SDL's audio thread's: a feeder that cannot keep up then starves neither that
// thread nor a sound server.
TEST(PlayerProgram, TheFeederIsTimeSharedAndNoStrongerThanSdlsAudioThread) {
    PlayerRun run;
    run.start({"LOUD"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    struct Thread {
        std::string name;
        int nice = 0;
        int policy = -1;
    };
    std::vector<Thread> threads;
    const std::string tasks = "/proc/" + std::to_string(run.pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() < 39) continue;
        // After the name: field 3 (the state) is f[0]; nice is field 19, the policy field 41.
        threads.push_back({stat.substr(open + 1, close - open - 1), std::stoi(f[16]), std::stoi(f[38])});
    }
    run.send("q");
    ASSERT_TRUE(run.waitExit());
    const Thread* feeder = nullptr;
    const Thread* sdl = nullptr;
    const Thread* main = nullptr;
    for (const Thread& t : threads) {
        if (t.name == "qolv-feeder") feeder = &t;
        if (t.name.rfind("SDLAudio", 0) == 0) sdl = &t;
        if (t.name == "qolv") main = &t;
    }
    ASSERT_NE(feeder, nullptr) << "the feeder thread is named";
    ASSERT_NE(main, nullptr);
    errno = 0;
    const int ours = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    EXPECT_EQ(main->nice, ours) << "the main thread is back at its own priority after the load and the prime";
    EXPECT_EQ(feeder->policy, SCHED_OTHER) << "the feeder runs real-time";
    if (sdl != nullptr) {
        EXPECT_GE(feeder->nice, sdl->nice) << "the feeder is no stronger than " << sdl->name;
    }
}

// A song of the list that cannot be read is told on a line of its own and passed over; the
// terminal stays the player's for the songs after it, and the exit status says a song failed.
TEST(PlayerProgram, ASongOfTheListThatCannotBeReadIsPassedOver) {
    PlayerRun run;
    run.start({"LOUD", "/nonexistent/gone.qolv", "LOUD2"});
    ASSERT_TRUE(run.waitForLine()) << run.err;
    run.send("n");
    ASSERT_TRUE(run.pump(10s, [&] { return run.err.find("gone.qolv") != std::string::npos || run.exited(); }));
    run.pumpFor(300ms);
    EXPECT_FALSE(run.exited()) << "the song after it plays";
    EXPECT_TRUE(run.terminalRaw()) << "the player's terminal modes while it plays on";
    run.send("q");
    ASSERT_TRUE(run.waitExit());
    EXPECT_TRUE(run.exitedWith(1)) << run.err;
    EXPECT_TRUE(run.terminalRestored());
    EXPECT_NE(run.errors().find("qolv: /nonexistent/gone.qolv: cannot open: "), std::string::npos) << run.errors();
}
