// The console while playing: the terminal in non-canonical, no-echo mode, Escape read from
// stdin without waiting, SIGINT, SIGTERM and SIGHUP taken as requests to stop, and SIGWINCH
// and SIGCONT noted, so that the window's width is asked for and the line drawn again only when
// they may have changed. The
// terminal is put back as it was by restore(), which the destructor also runs, and by SIGQUIT
// before it ends the process; while suspended (Ctrl-Z) the shell has its modes back.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qolv {

// A key read while playing: a plain character, or the left or right arrow.
struct Key {
    enum Kind { Char, Left, Right } kind = Char;
    char ch = 0;
    bool operator==(const Key&) const = default;
};

// Tells a lone Escape key from the Escape that begins a key sequence. Terminals send a
// sequence in one write, so an Escape that ends what has arrived and is followed by nothing at
// the next poll is the Escape key.
class EscapeDetector {
public:
    // Feeds the bytes of one poll; true when they complete a lone Escape. With `keys`, the
    // plain characters and the arrow keys among them are added to it in order (an Alt
    // combination and every other sequence are left out).
    bool feed(const uint8_t* bytes, size_t count, std::vector<Key>* keys = nullptr);
    // A poll that brought nothing; true when an Escape was left waiting.
    bool idle();
    // An Escape has ended the bytes so far: the next poll tells what it was.
    bool pending() const { return state_ == AfterEscape; }

private:
    enum State { Normal, AfterEscape, InCsi, InSs3 };
    State state_ = Normal;
    bool csiParameters_ = false;  // the sequence under way has parameter bytes (Ctrl+Right, F5)
};

class Console {
public:
    Console() = default;
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console() { restore(); }

    // Installs the stop signals' handlers and puts a terminal stdin into non-canonical,
    // no-echo mode.
    void begin();
    // Puts the terminal and the signals back as begin() found them. Safe to call twice.
    void restore();
    // Tested once per pass, without waiting: Escape has come, or a stop signal has arrived.
    bool stopRequested() { return poll(nullptr); }
    // The same, also collecting the keys that came (from a terminal only) into `keys`.
    bool poll(std::vector<Key>* keys);
    // Waits until input arrives on stdin, a stop, resize or continue signal comes, `wakeFd`
    // (an eventfd or pipe, when not -1, read empty here) becomes readable, or timeoutMs has
    // passed (at most 10 ms while an Escape waits to be told from a key sequence).
    void wait(int timeoutMs, int wakeFd = -1);
    // Writes to stdout at once (the position line), in one write unless the terminal takes less.
    static void write(const char* text);
    static void write(const char* text, size_t size);
    // True once after the window has changed size (SIGWINCH) or the process has been continued
    // after a suspension (SIGCONT) since the last call: the width may differ, and the shell may
    // have written over the line.
    static bool redrawNeeded();
    // The stop signal (SIGINT, SIGTERM, SIGHUP) that has arrived since begin(), or 0.
    static int stopSignalNumber();

private:
    bool pollInput(std::vector<Key>* keys);

    bool begun_ = false;
    bool terminal_ = false;
    int wakeRead_ = -1, wakeWrite_ = -1;  // the pipe the signal handlers write to
    bool inputOpen_ = true;
    termios saved_{};
    struct sigaction savedInt_{}, savedTerm_{}, savedHup_{}, savedPipe_{}, savedQuit_{}, savedTstp_{},
        savedCont_{}, savedWinch_{};
    EscapeDetector escape_;
};

// What the console line shows, written only when it changes: a pass that would write the same
// text again writes nothing, and a change is one write of the whole text.
class ConsoleLine {
public:
    ConsoleLine() { shown_.reserve(256); }
    // Writes `text` unless it is what was written last; true when written.
    bool show(std::string_view text);
    // Forgets what was written, so that the next show writes.
    void forget() { shown_.clear(); }

private:
    std::string shown_;
};

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when closed), so that no file the
// process opens later takes their place.
void ensureStandardDescriptors();

}  // namespace qolv
