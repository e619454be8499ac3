// The console line and the status display: their text, and how they fit a window.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/status.h"

using namespace qolv;

TEST(PositionLine, IsTheBlankingStringThenThePositionCutToANarrowWindow) {
    struct Case {
        int order, row, columns;
        const char* line;
    };
    // 0 columns means no limit. Otherwise the blanking string and the position are each cut to the
    // width: at 5 columns "12:100" becomes "12:10" and the seven blanking characters become five.
    // The carriage returns are not counted.
    for (Case c : {Case{3, 7, 0, "   :   \r03:07\r"}, Case{3, 7, 80, "   :   \r03:07\r"}, Case{12, 100, 7, "   :   \r12:100\r"},
                   Case{12, 100, 5, "   : \r12:10\r"}, Case{0, 0, 1, " \r0\r"}})
        EXPECT_EQ(positionLine(c.order, c.row, c.columns), c.line) << c.columns << " columns";
}

TEST(PositionLine, ThePositionIsPrintfsTwoDigitForm) {
    for (int32_t order : {0, 5, 10, 99, 100, 255, 12345, -1, -42, INT32_MAX, INT32_MIN}) {
        for (int32_t row : {0, 7, 63, 100, -3}) {
            char expected[64];
            // The precision in %.2d sets a least number of digits and leaves the sign out of it: 5
            // gives 05, 100 stays 100 and -1 gives -01.
            std::snprintf(expected, sizeof expected, "   :   \r%.2d:%.2d\r", order, row);
            EXPECT_EQ(positionLine(order, row, 0), expected);
        }
    }
}

namespace {
// A view in which every part of the line has something to show. The tests below search for texts
// derived from these values, so a change here must be made there too.
StatusView busyView() {
    StatusView v;
    v.order = 3;
    v.row = 7;
    v.pattern = 12;
    // Shown as 1:15, and the 76.8 below as 1:16: fractions of a second are dropped, not rounded.
    v.elapsedSeconds = 75.5;
    v.passSeconds = 76.8;
    v.tempo = 100;
    v.voices = 23;
    v.tracks = 4;
    // The four tracks give the meter "@:mm": full level, a faint one, then two muted. Indices
    // count from 0 but the line from 1, so muted[2] and muted[3] read "muted 3,4".
    v.trackLevel[0] = 1.0f;
    v.trackLevel[1] = 0.01f;
    v.masterDb = -3.04;
    v.muted[2] = v.muted[3] = true;
    v.volumeDb = -2.0;
    v.underruns = 37;
    v.message = "song.qsong:3:9: expected tempo (an integer), found 'fast'";
    return v;
}
}  // namespace

TEST(StatusLine, ShowsEverythingInAWideWindow) {
    const std::string line = statusLine(busyView(), 200);
    for (const char* part : {"03:07", "pat 12", "1:15/1:16", "100 bpm", "23 voices", "[@:mm] -3.0 dBFS", "muted 3,4",
                             "vol -2 dB", "! 37 underruns", "song.qsong:3:9: expected tempo"})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
}

TEST(StatusLine, NarrowerWindowsDropTheLeastNeededPartsAndNeverGetALongerLine) {
    const StatusView v = busyView();
    std::string previous = statusLine(v, 200);
    // The widths must fall from round to round, because each line is compared with the one before
    // it.
    for (int columns : {120, 100, 80, 60, 40, 20, 10, 5, 1}) {
        SCOPED_TRACE(columns);
        const std::string line = statusLine(v, columns);
        EXPECT_LE(line.size(), static_cast<size_t>(columns));
        EXPECT_LE(line.size(), previous.size());
        EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos);
        // The position stands first and is itself cut only below five columns: at 1 column just
        // "0" is left.
        EXPECT_EQ(line.compare(0, std::min<size_t>(5, columns), std::string("03:07").substr(0, columns)), 0) << line;
        previous = line;
    }
    // The position, the underruns and the compiler's message outlast the meters and the tempo.
    const std::string mid = statusLine(v, 100);
    EXPECT_NE(mid.find("! 37 underruns"), std::string::npos) << mid;
    EXPECT_NE(mid.find("song.qsong:3:9"), std::string::npos) << mid;
    EXPECT_EQ(mid.find("bpm"), std::string::npos) << mid;
}

TEST(StatusLine, PausedAndClippingAreShownAndControlCharactersAreNot) {
    StatusView v;
    v.tracks = 1;
    v.paused = true;
    v.clipped = true;
    // A carriage return or newline inside the message would move the cursor and break the one-line
    // display, so each is expected as a space.
    v.message = "a\rb\nc";
    const std::string line = statusLine(v, 200);
    EXPECT_NE(line.find("PAUSED"), std::string::npos) << line;
    EXPECT_NE(line.find("CLIP"), std::string::npos) << line;
    EXPECT_NE(line.find("a b c"), std::string::npos) << line;
    EXPECT_EQ(line.find("underrun"), std::string::npos) << "no marker without underruns";
}

TEST(UnderrunReport, OneLineOnlyWhenThereWereAny) {
    EXPECT_EQ(underrunReport(0), "");
    // The noun follows the count: one underrun is singular, 37 are plural.
    EXPECT_EQ(underrunReport(1), "qolv: 1 underrun (the engine could not keep up)\n");
    EXPECT_EQ(underrunReport(37), "qolv: 37 underruns (the engine could not keep up)\n");
}

TEST(StatusLine, IsAppendedAfterWhatIsThereWithinTheRoomItHas) {
    const StatusView v = busyView();
    std::string out;
    out.reserve(512);
    // The address of the reserved storage. If it is unchanged after an append, the string has not
    // been reallocated.
    const char* const room = out.data();
    for (int columns : {200, 60, 5, 0}) {
        SCOPED_TRACE(columns);
        out.assign("\r");
        appendStatusLine(v, columns, out);
        // The text already there is kept and takes nothing from the columns: the appended part
        // equals a status line made alone for the same width.
        EXPECT_EQ(out, "\r" + statusLine(v, columns));
        EXPECT_EQ(out.data(), room) << "no new buffer";
    }
}
