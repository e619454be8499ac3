/*
 * Keeps a percentage bar on one stderr line, redrawing only when the whole percent changes. shown_
 * holds the percent on screen, or -1 when nothing is drawn.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace {
constexpr int BarWidth = 30;
}

Progress::Progress(uint64_t total, int framesPerSecond)
    : total_(total), rate_(framesPerSecond), enabled_(::isatty(2) == 1) {}

void Progress::draw(uint64_t done) {
    // An empty render counts as complete, which also avoids dividing by zero.
    const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
    if (percent == shown_) return;
    shown_ = percent;
    // Rounds down: 50 % fills 15 of 30 cells, 99 % fills 29.
    const int filled = percent * BarWidth / 100;
    char bar[BarWidth + 1];
    for (int i = 0; i < BarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[BarWidth] = '\0';
    std::fprintf(stderr, "\rrendering [%s] %3d%%  %.1f s of %.1f s", bar, percent,
                 static_cast<double>(done) / rate_, static_cast<double>(total_) / rate_);
    std::fflush(stderr);
}

void Progress::update(uint64_t done) {
    if (enabled_) draw(done);
}

void Progress::finish() {
    if (!enabled_) return;
    draw(total_);
    std::fprintf(stderr, "\n");
}

void Progress::abandon() {
    if (!enabled_ || shown_ < 0) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    // Makes a later draw repaint even at the same percent.
    shown_ = -1;
}
