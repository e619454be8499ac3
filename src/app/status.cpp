/*
 * Formats the player's state as single lines of text and keeps nothing between calls. The position
 * line overwrites itself by carriage returns. The status line is built in two stages: each item
 * becomes a ranked part in a fixed array on the stack, then the highest ranks are dropped until
 * the rest fits the window, and the survivors are joined in the order they were added. Both treat
 * a width of 0 or less as unknown and then cut nothing, which is also what terminalColumns returns
 * without a terminal.
 */
#include "app/status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qolv {

namespace {

// printf's "%.2d" of value at `out` (at least two digits, zero-padded, a sign when negative),
// without printf's cost; returns the characters written (at most 11).
size_t twoDigits(char* out, int32_t value) {
    // Ten digits hold the largest magnitude, 2147483648. Negating in 64 bits keeps the smallest
    // int32_t from overflowing.
    char digits[10];
    size_t count = 0;
    int64_t v = value;
    const bool negative = v < 0;
    if (negative) v = -v;
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    // Digits are gathered lowest first and copied out backwards, so this zero ends up in front: 5
    // gives "05", -3 gives "-03".
    if (count < 2) digits[count++] = '0';
    size_t n = 0;
    if (negative) out[n++] = '-';
    while (count > 0) out[n++] = digits[--count];
    return n;
}

}  // namespace

size_t formatPositionLine(int32_t order, int32_t row, int columns, char (&out)[PositionLineBytes]) {
    // Two numbers of at most 11 characters and the colon make 23. With the 7 blanks and two
    // returns the whole line is at most 32, within PositionLineBytes.
    char position[24];
    size_t shown = twoDigits(position, order);
    position[shown++] = ':';
    shown += twoDigits(position + shown, row);
    size_t blank = 7;  // "   :   "
    if (columns > 0) {
        blank = std::min(blank, static_cast<size_t>(columns));
        shown = std::min(shown, static_cast<size_t>(columns));
    }
    size_t n = 0;
    // The blanks wipe the previous position before the new one is written over them; the last
    // return leaves the cursor in column 0 for the next pass.
    std::memcpy(out + n, "   :   ", blank);
    n += blank;
    out[n++] = '\r';
    std::memcpy(out + n, position, shown);
    n += shown;
    out[n++] = '\r';
    return n;
}

std::string positionLine(int32_t order, int32_t row, int columns) {
    char line[PositionLineBytes];
    return std::string(line, formatPositionLine(order, row, columns, line));
}

int terminalColumns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;  // no terminal (ENOTTY) or none known
    return ws.ws_col;
}

namespace {

// "m:ss" of whole seconds, at `out`; returns the characters written.
int clockText(char* out, size_t room, double seconds) {
    // Written as a negation so that NaN also becomes 0. The upper cap keeps the cast to a 64-bit
    // long in range.
    if (!(seconds >= 0.0)) seconds = 0.0;
    if (seconds > 1e12) seconds = 1e12;
    // The fraction is dropped, not rounded: 59.9 gives "0:59", 125 gives "2:05".
    const long whole = static_cast<long>(seconds);
    return std::snprintf(out, room, "%ld:%02ld", whole / 60, whole % 60);
}

// One character per track from its peak: silence, then eight steps of 6 dB up to full scale.
char meterChar(float level) {
    static const char steps[] = " .:-=+*#@";
    if (!(level > 0.0f)) return ' ';
    const double db = 20.0 * std::log10(level);
    // Level 0.5 is about -6.02 dB, so 41.98 / 6 floors to 6 and step 7 is '#'. Full scale comes to
    // 9 and is clamped to 8, '@'; anything audible below -48 dB still shows '.'.
    int step = static_cast<int>(std::floor((db + 48.0) / 6.0)) + 1;
    if (step < 1) step = 1;
    if (step > 8) step = 8;
    return steps[step];
}

// One part of the status line: its text in the fixed room, or (the message) a view of the
// caller's text. rank: lower is kept longer.
struct Part {
    char room[96];
    std::string_view text;
    int rank = 0;
};

// Neither adding method checks count against the 12 places; appendStatusLine fills at most 11, so
// a new item there has to be counted. Texts may point into their own part's room, so a copied
// Parts would still view the original.
struct Parts {
    Part part[12];
    int count = 0;
    // A new part; its text is what the formatter writes into its room.
    template <class... Args>
    void add(int rank, const char* format, Args... args) {
        Part& p = part[count++];
        // snprintf returns the length it wanted, which can exceed the room, so the view is capped
        // at the 95 characters really written.
        const int n = std::snprintf(p.room, sizeof p.room, format, args...);
        p.text = std::string_view(p.room, n > 0 ? std::min(static_cast<size_t>(n), sizeof p.room - 1) : 0);
        p.rank = rank;
    }
    void addView(int rank, std::string_view text) {
        Part& p = part[count++];
        p.text = text;
        p.rank = rank;
    }
    // Length of the parts of rank up to maxRank, two spaces apart.
    size_t length(int maxRank) const {
        // "03:12" at rank 0 and "PAUSED" at rank 1 give 5 + 2 + 6 = 13.
        size_t n = 0;
        for (int i = 0; i < count; ++i)
            if (part[i].rank <= maxRank) n += (n == 0 ? 0 : 2) + part[i].text.size();
        return n;
    }
};

}  // namespace

void appendStatusLine(const StatusView& v, int columns, std::string& out) {
    Parts parts;
    parts.add(0, "%.2d:%.2d", v.order, v.row);
    if (v.paused) parts.addView(1, "PAUSED");
    parts.add(6, "pat %d", v.pattern);
    {
        Part& p = parts.part[parts.count++];
        int n = clockText(p.room, sizeof p.room, v.elapsedSeconds);
        p.room[n++] = '/';
        n += clockText(p.room + n, sizeof p.room - static_cast<size_t>(n), v.passSeconds);
        p.text = std::string_view(p.room, static_cast<size_t>(n));
        p.rank = 4;
    }
    parts.add(7, "%d bpm", v.tempo);
    parts.add(8, "%d voices", v.voices);
    {
        Part& p = parts.part[parts.count++];
        size_t n = 0;
        p.room[n++] = '[';
        for (int t = 0; t < v.tracks && t < 16; ++t) p.room[n++] = v.muted[t] ? 'm' : meterChar(v.trackLevel[t]);
        p.room[n++] = ']';
        // A level of -100 or less, or NaN, is shown as -inf.
        const int db = v.masterDb > -100.0 ? std::snprintf(p.room + n, sizeof p.room - n, " %+.1f dBFS", v.masterDb)
                                           : std::snprintf(p.room + n, sizeof p.room - n, " -inf dBFS");
        n = std::min(n + static_cast<size_t>(db > 0 ? db : 0), sizeof p.room - 1);
        if (v.clipped) n += static_cast<size_t>(std::snprintf(p.room + n, sizeof p.room - n, " CLIP"));
        p.text = std::string_view(p.room, std::min(n, sizeof p.room - 1));
        p.rank = 5;
    }
    {
        // The place is only borrowed here: count moves on once a muted track was found, so with
        // none muted the next part reuses it. Tracks are numbered from 1, so muted[0] and muted[3]
        // give "muted 1,4".
        Part& p = parts.part[parts.count];
        size_t n = 0;
        for (int t = 0; t < 16; ++t) {
            if (!v.muted[t]) continue;
            const int w = std::snprintf(p.room + n, sizeof p.room - n, n == 0 ? "muted %d" : ",%d", t + 1);
            n = std::min(n + static_cast<size_t>(w > 0 ? w : 0), sizeof p.room - 1);
        }
        if (n > 0) {
            p.text = std::string_view(p.room, n);
            p.rank = 3;
            ++parts.count;
        }
    }
    if (v.volumeDb == 0.0) parts.addView(3, "vol 0 dB");
    else parts.add(3, "vol %+.0f dB", v.volumeDb);
    if (v.underruns > 0) parts.add(1, "! %lld underruns", static_cast<long long>(v.underruns));
    if (!v.message.empty()) parts.addView(2, v.message);

    // Parts of equal rank go together, such as the muted list and the volume. Rank 0, the
    // position, is never dropped, only cut at the end.
    int rank = 8;
    while (rank > 0 && columns > 0 && parts.length(rank) > static_cast<size_t>(columns)) --rank;
    const size_t start = out.size();
    for (int i = 0; i < parts.count; ++i) {
        const Part& p = parts.part[i];
        if (p.rank > rank) continue;
        if (out.size() > start) out.append("  ");
        out.append(p.text);
    }
    // Replaces byte for byte, so the length measured above still holds; text already in out before
    // start is not touched.
    for (size_t i = start; i < out.size(); ++i)
        if (static_cast<unsigned char>(out[i]) < 0x20 || out[i] == 0x7F) out[i] = ' ';
    if (columns > 0 && out.size() - start > static_cast<size_t>(columns)) out.resize(start + static_cast<size_t>(columns));
}

std::string statusLine(const StatusView& v, int columns) {
    std::string line;
    appendStatusLine(v, columns, line);
    return line;
}

// The count is worded for one or many: 1 gives "1 underrun", 2 gives "2 underruns".
std::string underrunReport(int64_t underruns) {
    if (underruns <= 0) return "";
    return "qolv: " + std::to_string(underruns) + (underruns == 1 ? " underrun" : " underruns") +
           " (the engine could not keep up)\n";
}

}  // namespace qolv
