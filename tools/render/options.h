// qolv-render's command line.
#pragma once

#include <cstdint>
#include <string>

struct RenderOptions {
    std::string image;  // empty: the built-in song; "-": standard input
    std::string output;
    bool raw = false;
    enum class Length { Default, Seconds, Frames, Loops } length = Length::Default;
    double seconds = 0.0;
    uint64_t frames = 0;
    uint64_t loops = 1;
};

constexpr uint64_t MaxRenderLoops = 1000000;
constexpr double MaxRenderSeconds = 1.0e9;
constexpr uint64_t MaxRenderFrames = 1ull << 50;

// Parses argv. Returns -1 to go on and render; otherwise the exit status: 0 after --help or
// --version (printed on stdout), 2 for a bad command line (one line on stderr).
int parseRenderOptions(int argc, char** argv, RenderOptions& options);
