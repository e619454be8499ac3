// A one-line progress bar on stderr, drawn only when stderr is a terminal.
#pragma once

#include <cstdint>

class Progress {
public:
    Progress(uint64_t total, int framesPerSecond);
    // Redraws the bar when the shown percentage has changed.
    void update(uint64_t done);
    // Draws the bar at 100 % and ends the line.
    void finish();
    // Clears the line, so that an error message that follows starts on a clean line.
    void abandon();

private:
    void draw(uint64_t done);
    uint64_t total_;
    int rate_;
    bool enabled_;
    int shown_ = -1;
};
