// The console while playing: the terminal in non-canonical, no-echo mode, Escape read from
// stdin without waiting, and SIGINT, SIGTERM and SIGHUP taken as requests to stop. The
// terminal is put back as it was by restore(), which the destructor also runs, and by SIGQUIT
// before it ends the process; while suspended (Ctrl-Z) the shell has its modes back.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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
    // Writes to stdout at once (the position line).
    static void write(const char* text);

private:
    bool pollInput(std::vector<Key>* keys);

    bool begun_ = false;
    bool terminal_ = false;
    bool inputOpen_ = true;
    termios saved_{};
    struct sigaction savedInt_{}, savedTerm_{}, savedHup_{}, savedPipe_{}, savedQuit_{}, savedTstp_{},
        savedCont_{};
    EscapeDetector escape_;
};

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when closed), so that no file the
// process opens later takes their place.
void ensureStandardDescriptors();
