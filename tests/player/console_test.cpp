// Telling the Escape key from the Escape that begins a key sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/console.h"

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
