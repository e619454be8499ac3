// Telling the Escape key from the Escape that begins a key sequence, and the wait between passes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"

using namespace qolv;

TEST(EscapeDetector, LoneEscapeOnlyWhenNothingFollows) {
    struct Case {
        std::vector<std::string> polls;  // bytes of each poll; "" is a poll that brought nothing
        bool stops;
        const char* what;
    };
    const std::vector<Case> cases = {
        {{"\x1b", ""}, true, "Escape, then nothing"},
        {{"abc\x1b", ""}, true, "Escape after other keys"},
        {{"\x1b\x1b"}, true, "Escape twice"},
        {{"\x1b[A", ""}, false, "arrow key"},
        {{"\x1bOP", ""}, false, "F1 (SS3)"},
        {{"\x1b[15~", ""}, false, "F5"},
        {{"\x1b[1;5C", ""}, false, "Ctrl+Right"},
        {{"\x1b", "[B", ""}, false, "arrow key split over two polls"},
        {{"\x1bx", ""}, false, "Alt+x"},
        {{"\x1b[", ""}, false, "unfinished sequence"},
        {{"q", "", "w", ""}, false, "plain keys"},
        {{"\x1b[A\x1b", ""}, true, "arrow key, then Escape"},
        {{"\x1b", "a"}, true, "Escape, then a key at the next poll"},
        {{"\x1b[", "", "\x1b", ""}, true, "unfinished sequence, then Escape"},
        {{"\x1b[1;\x1b", ""}, true, "Escape inside a sequence"},
        {{"\x1bO", "\x1b", ""}, true, "unfinished SS3, then Escape"},
    };
    for (const Case& c : cases) {
        EscapeDetector d;
        bool stopped = false;
        for (const std::string& p : c.polls) {
            bool s = p.empty() ? d.idle() : d.feed(reinterpret_cast<const uint8_t*>(p.data()), p.size());
            stopped = stopped || s;
        }
        EXPECT_EQ(stopped, c.stops) << c.what;
    }
}

TEST(EscapeDetector, CollectsPlainKeysAndArrowsAndNothingElse) {
    struct Case {
        std::vector<std::string> polls;
        std::vector<Key> keys;
        const char* what;
    };
    const Key left{Key::Left}, right{Key::Right};
    auto ch = [](char c) { return Key{Key::Char, c}; };
    const std::vector<Case> cases = {
        {{" q+-"}, {ch(' '), ch('q'), ch('+'), ch('-')}, "plain keys in order"},
        {{"\x1b[C", "\x1b[D"}, {right, left}, "arrows"},
        {{"\x1bOC\x1bOD"}, {right, left}, "arrows in application mode"},
        {{"\x1b", "[C"}, {right}, "an arrow split over two polls"},
        {{"1\x1b[1;5C2"}, {ch('1'), ch('2')}, "Ctrl+Right is no arrow"},
        {{"\x1b[A\x1b[15~\x1bOP"}, {}, "up, F5, F1"},
        {{"\x1bx0"}, {ch('0')}, "Alt+x is no x"},
    };
    for (const Case& c : cases) {
        EscapeDetector d;
        std::vector<Key> keys;
        for (const std::string& p : c.polls) EXPECT_FALSE(d.feed(reinterpret_cast<const uint8_t*>(p.data()), p.size(), &keys)) << c.what;
        EXPECT_EQ(keys, c.keys) << c.what;
    }
}

namespace {

// Standard input replaced by an empty pipe for the life of the object (a wait on it then
// blocks, as on a terminal nobody types on).
struct QuietStdin {
    int saved = dup(STDIN_FILENO);
    int fds[2] = {-1, -1};
    QuietStdin() {
        if (pipe(fds) == 0) dup2(fds[0], STDIN_FILENO);
    }
    ~QuietStdin() {
        dup2(saved, STDIN_FILENO);
        for (int fd : {saved, fds[0], fds[1]}) close(fd);
    }
};

// Seconds that `wait` took, run while `meanwhile` runs on another thread after 20 ms.
template <class Wait, class Meanwhile>
double timed(Wait wait, Meanwhile meanwhile) {
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        meanwhile();
    });
    const auto start = std::chrono::steady_clock::now();
    wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    other.join();
    return took;
}

}  // namespace

// Each of these would keep the wait for its whole minute if it did not wake it.
TEST(ConsoleWait, AStopSignalAWakeEventOrInputEndsTheWait) {
    QuietStdin in;
    ASSERT_GE(in.fds[1], 0);
    const int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(event, 0);
    {
        Console console;
        console.begin();
        EXPECT_LT(timed([&] { console.wait(60000, event); }, [&] { eventfd_write(event, 1); }), 30.0);
        eventfd_t left = 0;
        EXPECT_NE(eventfd_read(event, &left), 0) << "the wait read the event";
        EXPECT_FALSE(console.stopRequested());

        EXPECT_LT(timed([&] { console.wait(60000, event); }, [&] { ASSERT_EQ(write(in.fds[1], "\x1b", 1), 1); }), 30.0);
        EXPECT_TRUE(console.stopRequested()) << "an Escape byte on input that is no terminal";
        console.restore();
    }
    {
        Console console;
        console.begin();
        // A signal for the process, which any thread may take: the handler wakes the wait.
        EXPECT_LT(timed([&] { console.wait(60000, -1); }, [] { kill(getpid(), SIGTERM); }), 30.0);
        EXPECT_TRUE(console.stopRequested());
        console.restore();
    }
    close(event);
}

TEST(ConsoleLine, WritesATextOnceInOneWriteAndAgainOnlyWhenItChangesOrIsForgotten) {
    // Standard output on a packet socket: each write arrives as one message.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(sv[0], STDOUT_FILENO);
    ConsoleLine line;
    std::vector<bool> written;
    for (const char* text : {"   :   \r00:00\r", "   :   \r00:00\r", "   :   \r00:01\r", "   :   \r00:01\r"})
        written.push_back(line.show(text));
    line.forget();
    written.push_back(line.show("   :   \r00:01\r"));
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(sv[0]);
    EXPECT_EQ(written, (std::vector<bool>{true, false, true, false, true}));
    std::vector<std::string> messages;
    char buffer[256];
    ssize_t n;
    while ((n = recv(sv[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) messages.emplace_back(buffer, static_cast<size_t>(n));
    close(sv[1]);
    EXPECT_EQ(messages, (std::vector<std::string>{"   :   \r00:00\r", "   :   \r00:01\r", "   :   \r00:01\r"}));
}
