// Messages that quote a file or a source are safe on a terminal: control bytes escaped, long
// tokens cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "compile_support.h"
#include "paths.h"
#include "source/printable.h"
#include "source/song_source.h"

using namespace qolv;

namespace {

TEST(Printable, EscapesControlsC1AndBrokenUtf8AndKeepsTheRest) {
    struct Case {
        std::string in, out;
    };
    // Some literals are split, as in "\x9b" "31m", because a hex escape swallows every hex digit
    // after it. The string with an embedded zero passes its length, 3, since it would otherwise
    // end at the zero.
    const Case cases[] = {
        {"plain text, 100% (ok)", "plain text, 100% (ok)"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"line\nnext\r\tend\x7f", "line\\nnext\\r\\tend\\x7F"},
        {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\xb5"},  // é … 🎵
        {"\xc2\x9b" "31m", "\\u009B31m"},     // CSI as a C1 character
        {"\x9b" "31m", "\\x9B31m"},           // CSI as a lone 8-bit byte
        {"\xc3", "\\xC3"},                    // a sequence cut short
        {"\xc0\xaf", "\\xC0\\xAF"},           // an overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.in), c.out);
        // A second pass must change nothing, which means that a backslash itself is not escaped.
        EXPECT_EQ(printable(c.out), c.out) << "escaped text is left as it is";
    }
}

// The limit counts bytes of the input, and the ellipsis comes on top of it. In "abécd" with limit
// 3 the é occupies bytes 3 and 4, so the cut moves back to 2. Escaping comes after the cut: two
// ESC bytes within a limit of 2 grow to eight characters.
TEST(Printable, ShortenedCutsAtACharacterWithAnEllipsis) {
    EXPECT_EQ(shortened("short", 40), "short");
    EXPECT_EQ(shortened(std::string(40, 'x'), 40), std::string(40, 'x'));
    EXPECT_EQ(shortened(std::string(41, 'x'), 40), std::string(40, 'x') + "…");
    EXPECT_EQ(shortened("ab\xc3\xa9" "cd", 3), "ab…");  // é is not split
    EXPECT_EQ(shortened("\x1b\x1b\x1b\x1b", 2), "\\x1B\\x1B…");
}

TEST(Printable, CompilerMessagesQuoteHostileTokensSafely) {
    const std::string longWord(5000, 'w');
    struct Case {
        std::string line;  // the third line of the source, inside a track block
        std::string quoted;
    };
    const Case cases[] = {
        {"  pan \x1b[31mred", "expected pan (a float), found '\\x1B[31mred'"},
        {"  \x1b]2:pwned\x07 1", "found '\\x1B]2:pwned\\x07'"},
        {"  pan " + longWord, "expected pan (a float), found '" + std::string(40, 'w') + "…'"},
        {"  voiceCount " + longWord, "expected voiceCount (an integer), found '" + std::string(40, 'w') + "…'"},
        {"  voiceCount 99999999999999999999999" + longWord, "voiceCount out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        // The file name carries an ESC byte too, because text() puts the name in front of the
        // message and has to escape it as well.
        CompiledSong song = compileSongSource("qolv-song 1\ntrack 0\n" + c.line + "\nend\n", "x\x1b.qsong", SampleFiles{});
        ASSERT_FALSE(song.ok);
        const std::string text = song.errors.back().text();
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(text.rfind("x\\x1B.qsong:3:", 0), 0u) << text;
        EXPECT_NE(text.find(c.quoted), std::string::npos) << text;
        EXPECT_LT(text.size(), 400u) << "the 5000-byte word is cut: " << text;
        // Without the cast, the bytes of "…" would be negative where char is signed and would
        // count as control bytes.
        for (char ch : text) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << text;
    }
}

class PrintableTool : public ScratchDir {};

TEST_F(PrintableTool, TheCompileToolPrintsNoControlByte) {
    const std::string source = write("evil.qsong", "qolv-song 1\ntrack 0\n  pan \x1b[2J\x1b[H\nend\n");
    const std::string errPath = path("err.txt");
    // The shell redirects stderr to a file, so the test can look at the raw bytes the tool wrote.
    const std::string command = buildPath("tools/qolv-compile") + " " + source + " -o " + path("o.qolv") + " 2>" + errPath;
    EXPECT_NE(std::system(command.c_str()), 0);
    std::ifstream in(errPath, std::ios::binary);
    const std::string err((std::istreambuf_iterator<char>(in)), {});
    // The escaped token has to be present as well; an empty error output would pass the ESC check
    // below without proving anything.
    EXPECT_NE(err.find("found '\\x1B[2J\\x1B[H'"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

}  // namespace
