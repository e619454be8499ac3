#include "app/status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

std::string positionLine(int32_t order, int32_t row, int columns) {
    char position[32];
    std::snprintf(position, sizeof position, "%.2d:%.2d", order, row);
    std::string blank = "   :   ", shown = position;
    if (columns > 0) {
        const size_t width = static_cast<size_t>(columns);
        if (blank.size() > width) blank.resize(width);
        if (shown.size() > width) shown.resize(width);
    }
    return blank + "\r" + shown + "\r";
}

int terminalColumns() {
    winsize ws{};
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

namespace {

std::string clock(double seconds) {
    if (!(seconds >= 0.0)) seconds = 0.0;
    const long whole = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// One character per track from its peak: silence, then eight steps of 6 dB up to full scale.
char meterChar(float level) {
    static const char steps[] = " .:-=+*#@";
    if (!(level > 0.0f)) return ' ';
    const double db = 20.0 * std::log10(level);
    int step = static_cast<int>(std::floor((db + 48.0) / 6.0)) + 1;
    if (step < 1) step = 1;
    if (step > 8) step = 8;
    return steps[step];
}

}  // namespace

std::string statusLine(const StatusView& v, int columns) {
    struct Part {
        std::string text;
        int rank;  // lower is kept longer
    };
    char buffer[64];
    std::vector<Part> parts;
    std::snprintf(buffer, sizeof buffer, "%.2d:%.2d", v.order, v.row);
    parts.push_back({buffer, 0});
    if (v.paused) parts.push_back({"PAUSED", 1});
    std::snprintf(buffer, sizeof buffer, "pat %d", v.pattern);
    parts.push_back({buffer, 6});
    parts.push_back({clock(v.elapsedSeconds) + "/" + clock(v.passSeconds), 4});
    std::snprintf(buffer, sizeof buffer, "%d bpm", v.tempo);
    parts.push_back({buffer, 7});
    std::snprintf(buffer, sizeof buffer, "%d voices", v.voices);
    parts.push_back({buffer, 8});
    std::string meters = "[";
    for (int t = 0; t < v.tracks && t < 16; ++t) meters += v.muted[t] ? 'm' : meterChar(v.trackLevel[t]);
    meters += "]";
    if (v.masterDb > -100.0) {
        std::snprintf(buffer, sizeof buffer, " %+.1f dBFS", v.masterDb);
        meters += buffer;
    } else {
        meters += " -inf dBFS";
    }
    if (v.clipped) meters += " CLIP";
    parts.push_back({meters, 5});
    std::string mutes;
    for (int t = 0; t < 16; ++t)
        if (v.muted[t]) mutes += (mutes.empty() ? "muted " : ",") + std::to_string(t + 1);
    if (!mutes.empty()) parts.push_back({mutes, 3});
    std::snprintf(buffer, sizeof buffer, "vol %+.0f dB", v.volumeDb);
    parts.push_back({v.volumeDb == 0.0 ? std::string("vol 0 dB") : std::string(buffer), 3});
    if (v.underruns > 0) parts.push_back({"! " + std::to_string(v.underruns) + " underruns", 1});
    if (!v.message.empty()) parts.push_back({v.message, 2});

    auto join = [&](int maxRank) {
        std::string line;
        for (const Part& p : parts)
            if (p.rank <= maxRank) line += (line.empty() ? "" : "  ") + p.text;
        return line;
    };
    std::string line;
    for (int rank = 8; rank >= 0; --rank) {
        line = join(rank);
        if (columns <= 0 || line.size() <= static_cast<size_t>(columns)) break;
    }
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (columns > 0 && line.size() > static_cast<size_t>(columns)) line.resize(static_cast<size_t>(columns));
    return line;
}

std::string underrunReport(int64_t underruns) {
    if (underruns <= 0) return "";
    return "qolv: " + std::to_string(underruns) + (underruns == 1 ? " underrun" : " underruns") +
           " (the engine could not keep up)\n";
}
