/*
 * Turns an argument vector into a filled RenderOptions or an exit status. The options and their
 * checks are declared first, then which ones exclude each other, and then the arguments are
 * parsed. Only after a successful parse do the option counts settle the thread count, the fade and
 * the kind of length. Durations stay text until then, so checkSeconds judges exactly what was
 * typed.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cli_app.h"
#include "parallel/track_pool.h"

using namespace qolv;

namespace {

constexpr const char* Tool = "qolv-render";

// A decimal number of seconds from 0 to MaxRenderSeconds: digits, a point, an exponent, signs.
std::string checkSeconds(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod alone would also take "inf", "nan", hexadecimal and leading blanks; the character set
    // rules these out.
    const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string::npos;
    // The end pointer catches text that converts only in part: "1e" has allowed characters, but
    // strtod stops after the 1. "1e999" becomes infinite and is refused, while "1e3" passes as
    // 1000.
    if (!digitsOnly || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0.0 || v > MaxRenderSeconds)
        return "takes a number of seconds from 0, not '" + text + "'";
    return "";
}

}  // namespace

// A count of 0 gives 1 thread, 6 gives 6 and 64 gives 16.
int defaultRenderThreads() { return std::clamp(usableCores(), 1, DefaultMaxRenderThreads); }

int parseRenderOptions(int argc, char** argv, RenderOptions& o) {
    CLI::App app{"Renders a QOLV song image offline, sample for sample as the player plays it from the start of "
                 "playback: 16-bit stereo at 44100 frames per second.",
                 Tool};
    app.add_option("IMAGE", o.image, "The song image; without it the song built into the player, '-' reads "
                                     "standard input");
    app.add_option("-o,--output", o.output,
                   "Where to write: OUT.wav a WAV file, OUT.flac FLAC, OUT.raw raw PCM, or - for standard "
                   "output (WAV, or raw with --raw). A file appears whole or not at all; through a symbolic "
                   "link, its target is written")
        ->required()
        ->type_name("OUT")
        ->check([](const std::string& v) { return v.empty() ? std::string("needs a path") : std::string(); });
    // The option keeps a reference to this string, so it must outlive the parse.
    std::string seconds;
    auto* s = app.add_option("--seconds", seconds, "Render S seconds (decimals allowed)")
                  ->type_name("S")
                  ->check(checkSeconds);
    auto* f = app.add_option("--frames", o.frames, "Render N frames")
                  ->type_name("N")
                  ->check(CLI::Range(uint64_t{0}, MaxRenderFrames));
    auto* l = app.add_option("--loops", o.loops, "Render K passes of the order list (the default is 1)")
                  ->type_name("K")
                  ->check(CLI::Range(uint64_t{1}, MaxRenderLoops));
    auto* t = app.add_option("--threads", o.threads,
                             "Render with N threads, 1 to 64 (the default is the cores available, at most 16); "
                             "the output is the same for every N")
                  ->type_name("N")
                  ->check(CLI::Range(1, MaxRenderThreads));
    std::string fade;
    auto* fo = app.add_option("--fade-out", fade,
                              "End with a fade: the last S seconds of the render fall linearly to silence "
                              "(the whole render when it is shorter); the frames before are unchanged")
                   ->type_name("S")
                   ->check(checkSeconds);
    app.add_flag("--raw", o.raw, "Headerless interleaved little-endian 16-bit samples, left first, whatever OUT is "
                                 "called");
    // Exclusion works in both directions, so these three calls cover each pair of the length
    // options.
    s->excludes(f)->excludes(l);
    f->excludes(l);
    // A repeated option is an error, --raw included. The loop reaches only options already added,
    // so it follows the declarations.
    for (CLI::Option* option : app.get_options()) option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.footer(
        "A progress bar is shown on standard error when it is a terminal. When samples were clipped, their "
        "count and the peak level before the clip (dBFS) are reported on standard error.\n"
        "Exit status: 0 done, 1 the image or a file could not be used (nothing is written), 2 a bad command line.");
    useToolConventions(app, QOLV_VERSION);
    // The test is for a value being present, so status 0 also returns here.
    if (auto status = parseCommandLine(app, argc, argv)) return *status;

    // The count, not the value, shows whether the option was given: an explicit --threads 1 stays
    // 1.
    if (t->count() == 0) o.threads = defaultRenderThreads();
    if (fo->count() > 0) o.fadeOutSeconds = std::strtod(fade.c_str(), nullptr);
    // At most one of these counts is non-zero; with none, the caller's length stands.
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
