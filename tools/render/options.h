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
    int threads = 1;  // set by the parser: --threads, or defaultRenderThreads()
    double fadeOutSeconds = 0.0;  // the last this many seconds fade to silence; 0: a hard end
};

constexpr uint64_t MaxRenderLoops = 1000000;
constexpr double MaxRenderSeconds = 1.0e9;
constexpr uint64_t MaxRenderFrames = 1ull << 50;
constexpr int MaxRenderThreads = 64;       // the library's limit
constexpr int DefaultMaxRenderThreads = 16;

// The threads a render uses unless told: the cores this process may run on, at most 16.
int defaultRenderThreads();

// Parses argv. Returns -1 to go on and render; otherwise the exit status: 0 after --help or
// --version (printed on stdout), 2 for a bad command line (one line on stderr).
int parseRenderOptions(int argc, char** argv, RenderOptions& options);
