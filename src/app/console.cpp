#include "app/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qolv {

namespace {

constexpr uint8_t Esc = 0x1B;

// A signal handler can reach nothing but process-wide state: the one flag it raises.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The write end of the pipe that wakes Console::wait when a signal has come (-1 when none).
std::atomic<int> wakeWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void wakeWaiter() {
    const int fd = wakeWriteFd.load();
    if (fd < 0) return;
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe wakes the waiter already
    errno = savedErrno;
}

extern "C" void onStopSignal(int sig) {
    stopSignal.store(sig);
    wakeWaiter();
}

// Raised by SIGWINCH and SIGCONT: the window may have another width, or other text on the line.
std::atomic<int> redrawSignal{0};

extern "C" void onResizeSignal(int) {
    redrawSignal.store(1);
    wakeWaiter();
}

// Installs handler for sig (async-signal-safe, so the suspend handler can use it too).
void setHandler(int sig, void (*handler)(int), int flags, struct sigaction* old = nullptr) {
    struct sigaction act{};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = flags;
    sigaction(sig, &act, old);
}

// The terminal's modes as the player found them (the shell's), for the handlers below.
termios shellModes{};
std::atomic<int> shellModesSaved{0};

// A quit signal (Ctrl-\) ends the process where it stands, as it always does; the terminal's
// modes are put back first. The handler runs once (SA_RESETHAND) and raises the signal again
// with its default action.

extern "C" void onQuitSignal(int sig) {
    if (shellModesSaved.load() != 0) tcsetattr(STDIN_FILENO, TCSANOW, &shellModes);
    raise(sig);
}

// Suspending (Ctrl-Z) gives the shell its terminal modes back while the process is stopped;
// continuing in the foreground takes the player's modes again.
termios playModes{};

extern "C" void onSuspendSignal(int sig) {
    const int savedErrno = errno;
    if (shellModesSaved.load() != 0) tcsetattr(STDIN_FILENO, TCSANOW, &shellModes);
    setHandler(sig, SIG_DFL, 0);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
    raise(sig);  // stops here
    setHandler(sig, onSuspendSignal, SA_NODEFER);
    errno = savedErrno;
}

extern "C" void onContinueSignal(int) {
    const int savedErrno = errno;
    redrawSignal.store(1);
    wakeWaiter();
    // Only the foreground may set the modes: a background write to them would stop it again.
    if (shellModesSaved.load() != 0 && tcgetpgrp(STDIN_FILENO) == getpgrp())
        tcsetattr(STDIN_FILENO, TCSANOW, &playModes);
    errno = savedErrno;
}

}  // namespace

bool EscapeDetector::feed(const uint8_t* bytes, size_t count, std::vector<Key>* keys) {
    // An Escape that ended the previous read begins a sequence only if this read carries the
    // sequence on; anything else means it was the Escape key.
    if (count > 0 && state_ == AfterEscape && bytes[0] != '[' && bytes[0] != 'O') return true;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        switch (state_) {
            case Normal:
                if (b == Esc) state_ = AfterEscape;
                else if (keys) keys->push_back({Key::Char, static_cast<char>(b)});
                break;
            case AfterEscape:
                csiParameters_ = false;
                if (b == '[') state_ = InCsi;
                else if (b == 'O') state_ = InSs3;
                else if (b == Esc) return true;  // Escape pressed twice
                else state_ = Normal;            // Alt with a key
                break;
            case InCsi:
                // An Escape inside a sequence abandons it and begins anew.
                if (b == Esc) {
                    state_ = AfterEscape;
                } else if (b >= 0x40 && b <= 0x7E) {  // the sequence's final byte
                    if (keys && !csiParameters_ && (b == 'C' || b == 'D')) keys->push_back({b == 'C' ? Key::Right : Key::Left});
                    state_ = Normal;
                } else {
                    csiParameters_ = true;
                }
                break;
            case InSs3:
                if (keys && (b == 'C' || b == 'D')) keys->push_back({b == 'C' ? Key::Right : Key::Left});
                state_ = b == Esc ? AfterEscape : Normal;
                break;
        }
    }
    return false;
}

bool EscapeDetector::idle() {
    if (state_ == AfterEscape) {
        state_ = Normal;
        return true;
    }
    return false;
}

int Console::stopSignalNumber() { return stopSignal.load(); }

void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

void Console::begin() {
    if (begun_) return;
    begun_ = true;
    stopSignal.store(0);
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        wakeWriteFd.store(wakeWrite_);
    }
    setHandler(SIGINT, onStopSignal, 0, &savedInt_);
    setHandler(SIGTERM, onStopSignal, 0, &savedTerm_);
    setHandler(SIGHUP, onStopSignal, 0, &savedHup_);
    // A closed stdout must not end the process with the terminal left in raw mode.
    setHandler(SIGPIPE, SIG_IGN, 0, &savedPipe_);
    setHandler(SIGQUIT, onQuitSignal, SA_RESETHAND | SA_NODEFER, &savedQuit_);
    setHandler(SIGTSTP, onSuspendSignal, SA_NODEFER, &savedTstp_);
    setHandler(SIGCONT, onContinueSignal, SA_RESTART, &savedCont_);
    redrawSignal.store(0);
    setHandler(SIGWINCH, onResizeSignal, SA_RESTART, &savedWinch_);
    // A stop signal that was blocked when the process began arrives now.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);

    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        shellModes = saved_;
        playModes = raw;
        shellModesSaved.store(1);
        terminal_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
}

void Console::restore() {
    if (!begun_) return;
    begun_ = false;
    if (terminal_) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        terminal_ = false;
    }
    shellModesSaved.store(0);
    sigaction(SIGQUIT, &savedQuit_, nullptr);
    sigaction(SIGTSTP, &savedTstp_, nullptr);
    sigaction(SIGCONT, &savedCont_, nullptr);
    sigaction(SIGWINCH, &savedWinch_, nullptr);
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
    sigaction(SIGHUP, &savedHup_, nullptr);
    sigaction(SIGPIPE, &savedPipe_, nullptr);
    wakeWriteFd.store(-1);
    for (int* fd : {&wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool Console::pollInput(std::vector<Key>* keys) {
    if (!inputOpen_) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0) return false;  // interrupted: try again at the next pass
    if (ready == 0 || (p.revents & POLLNVAL)) {
        if (p.revents & POLLNVAL) inputOpen_ = false;
        return terminal_ && escape_.idle();
    }
    uint8_t buffer[256];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) inputOpen_ = false;
        return false;
    }
    if (n == 0) {
        // End of input (or a hung-up terminal): nothing more will come; play on.
        inputOpen_ = false;
        return terminal_ && escape_.idle();
    }
    if (!terminal_) return std::memchr(buffer, Esc, static_cast<size_t>(n)) != nullptr;
    return escape_.feed(buffer, static_cast<size_t>(n), keys);
}

void Console::wait(int timeoutMs, int wakeFd) {
    if (stopSignal.load() != 0) return;
    // An Escape waits for the next poll to tell it from a key sequence: soon.
    if (terminal_ && escape_.pending() && timeoutMs > 10) timeoutMs = 10;
    pollfd p[3];
    nfds_t n = 0;
    if (inputOpen_) p[n++] = {STDIN_FILENO, POLLIN, 0};
    const nfds_t pipeAt = n;
    if (wakeRead_ >= 0) p[n++] = {wakeRead_, POLLIN, 0};
    const nfds_t wakeAt = n;
    if (wakeFd >= 0) p[n++] = {wakeFd, POLLIN, 0};
    if (::poll(p, n, timeoutMs) <= 0) return;  // the time is up, or a signal came
    uint8_t drain[64];
    if (pipeAt < n && p[pipeAt].fd == wakeRead_ && (p[pipeAt].revents & POLLIN))
        while (::read(wakeRead_, drain, sizeof drain) > 0) {
        }
    if (wakeAt < n && p[wakeAt].fd == wakeFd && (p[wakeAt].revents & POLLIN)) {
        [[maybe_unused]] ssize_t ignored = ::read(wakeFd, drain, sizeof drain);
    }
}

bool Console::poll(std::vector<Key>* keys) {
    if (stopSignal.load() != 0) return true;
    return pollInput(keys);
}

bool Console::redrawNeeded() { return redrawSignal.exchange(0) != 0; }

void Console::write(const char* text) { write(text, std::strlen(text)); }

void Console::write(const char* text, size_t size) {
    size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // no console to show it on: play on without the line
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

bool ConsoleLine::show(std::string_view text) {
    if (text == shown_) return false;
    shown_.assign(text);  // within the reserved room for any line that fits a window
    Console::write(text.data(), text.size());
    return true;
}

}  // namespace qolv
