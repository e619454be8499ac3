#include "options.h"

#include <CLI/CLI.hpp>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void printHelp() {
    std::printf(
        "usage: qolv-render [IMAGE] -o OUT [--seconds S | --frames N | --loops K] [--raw]\n"
        "\n"
        "Renders a QOLV song image offline, sample for sample as the player plays it from the\n"
        "start of playback: 16-bit stereo at 44100 frames per second. Without IMAGE it renders\n"
        "the song built into the player; IMAGE - reads the image from standard input.\n"
        "\n"
        "  -o, --output OUT  where to write: OUT.wav a WAV file, OUT.flac FLAC, OUT.raw raw PCM,\n"
        "                    or - for standard output (WAV, or raw with --raw). A file appears\n"
        "                    whole or not at all; through a symbolic link, its target is written.\n"
        "  --seconds S       render S seconds (decimals allowed)\n"
        "  --frames N        render N frames\n"
        "  --loops K         render K passes of the order list (the default is 1)\n"
        "  --threads N       render with N threads, 1 to 64 (the default is the cores available,\n"
        "                    at most 16); the output is the same for every N\n"
        "  --raw             headerless interleaved little-endian 16-bit samples, left first,\n"
        "                    whatever OUT is called\n"
        "  -h, --help        show this help\n"
        "  --version         show the version\n"
        "\n"
        "A progress bar is shown on standard error when it is a terminal. When samples were\n"
        "clipped, their count and the peak level before the clip (dBFS) are reported on\n"
        "standard error. Exit status: 0 done, 1 the image or a file could not be used (nothing\n"
        "is written), 2 a bad command line.\n");
}

// A whole decimal number of seconds from 0 to MaxRenderSeconds.
std::string checkSeconds(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string::npos;
    if (!digitsOnly || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0.0 || v > MaxRenderSeconds)
        return "takes a number of seconds from 0, not '" + text + "'";
    return "";
}

}  // namespace

int defaultRenderThreads() {
    int cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, DefaultMaxRenderThreads);
}

int parseRenderOptions(int argc, char** argv, RenderOptions& o) {
    CLI::App app("", "qolv-render");
    app.set_help_flag();
    bool help = false, version = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_option("IMAGE", o.image);
    app.add_option("-o,--output", o.output)->check([](const std::string& v) {
        return v.empty() ? std::string("needs a path") : std::string();
    });
    app.add_flag("--raw", o.raw);
    std::string seconds;
    auto* s = app.add_option("--seconds", seconds)->check(checkSeconds);
    auto* f = app.add_option("--frames", o.frames)->check(CLI::Range(uint64_t{0}, MaxRenderFrames));
    auto* l = app.add_option("--loops", o.loops)->check(CLI::Range(uint64_t{1}, MaxRenderLoops));
    auto* t = app.add_option("--threads", o.threads)->check(CLI::Range(1, MaxRenderThreads));
    s->excludes(f)->excludes(l);
    f->excludes(l);
    for (CLI::Option* option : app.get_options())
        option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    try {
        app.parse(argc, argv);
        if (help) {
            printHelp();
            return 0;
        }
        if (version) {
            std::printf("qolv-render %s\n", QOLV_VERSION);
            return 0;
        }
    } catch (const CLI::ParseError& e) {
        if (help) {
            printHelp();
            return 0;
        }
        std::fprintf(stderr, "qolv-render: %s (try 'qolv-render --help')\n", e.what());
        return 2;
    }
    if (app.count("--output") == 0) {
        std::fprintf(stderr, "qolv-render: no output given (-o OUT) (try 'qolv-render --help')\n");
        return 2;
    }
    if (t->count() == 0) o.threads = defaultRenderThreads();
    if (s->count() > 0) {
        o.length = RenderOptions::Length::Seconds;
        o.seconds = std::strtod(seconds.c_str(), nullptr);
    } else if (f->count() > 0) {
        o.length = RenderOptions::Length::Frames;
    } else if (l->count() > 0) {
        o.length = RenderOptions::Length::Loops;
    }
    return -1;
}
