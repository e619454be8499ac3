// What the console shows while playing: the position line, and the richer status display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qolv {

// The position line's text for one pass: "   :   ", "\r", "%.2d:%.2d", "\r", each part cut
// to `columns` characters when the window is narrower (so that it never wraps and scrolls);
// columns <= 0: the window's width is unknown, nothing is cut.
std::string positionLine(int32_t order, int32_t row, int columns);

// The same text in `out` (no allocation), which PositionLineBytes always holds; returns its length.
constexpr size_t PositionLineBytes = 40;
size_t formatPositionLine(int32_t order, int32_t row, int columns, char (&out)[PositionLineBytes]);

// The columns of the terminal on stdout, or 0 when it is none or does not say.
int terminalColumns();

// A snapshot of everything the status display shows.
struct StatusView {
    int32_t order = 0, row = 0, pattern = 0;
    double elapsedSeconds = 0.0, passSeconds = 0.0;
    int32_t tempo = 0;
    int voices = 0;
    int tracks = 0;
    float trackLevel[16] = {};  // peak of each track, 0..1 of full scale
    double masterDb = -120.0;   // peak of the output before the clip, dBFS
    bool clipped = false;
    bool muted[16] = {};
    double volumeDb = 0.0;
    bool paused = false;
    int64_t underruns = 0;
    std::string_view message;  // a failed reload, or what happened last (read during the call only)
};

// The status display as one line of at most `columns` characters (no control characters): the
// parts that do not fit are left out, least important first, and what is left is cut.
std::string statusLine(const StatusView& view, int columns);
// The same line appended to `out`: without allocation once `out` has room for it.
void appendStatusLine(const StatusView& view, int columns, std::string& out);

// The line written on stderr at exit when the engine could not keep up (empty for none).
std::string underrunReport(int64_t underruns);

}  // namespace qolv
