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
