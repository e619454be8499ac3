#include "app/options.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace qolv {

namespace {

const char* const Description =
    "Plays the song built into qolv, or SONG: a QOLV song image or a song source (.qsong, compiled\n"
    "as it is loaded), until Escape is pressed (or SIGINT, SIGTERM or SIGHUP arrives). The line\n"
    "shows the order position and row heard.";

const char* const Keys =
    "Keys while playing:\n"
    "  space        pause / resume\n"
    "  left, right  jump to the previous / next order position (at the end of the row)\n"
    "  + -          output volume up / down by 1 dB (0 dB: the song as it is)\n"
    "  1-9, 0       mute / unmute track 1-9, 10\n"
    "  q, Escape    fade out and stop\n"
    "\n"
    "Exit status: 0 stopped, 1 the song or the audio output could not be used, 2 a bad command line.";

}  // namespace

int parsePlayerOptions(int argc, char** argv, PlayerOptions& o) {
    CLI::App app(Description, "qolv");
    app.set_version_flag("--version", std::string("qolv ") + QOLV_VERSION);
    app.add_option("SONG", o.song, "a song image, or a song source (.qsong)");
    app.add_option("--loops", o.loops, "play N passes of the order list, then fade out and stop")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    app.add_flag("--ui", o.ui, "show a status display (position, time, tempo, voices, meters, mutes, volume)");
    app.add_flag("--quiet", o.quiet, "write no console line");
    app.add_option("--threads", o.threads,
                   "render on N threads (default: one, and the tracks spread over the cores once one "
                   "thread cannot keep up)")
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    app.add_option("--allow-dir", o.allowDirs,
                   "let a song source name sample files in DIR too (by default only its own folder and "
                   "below); may be given more than once")
        ->type_name("DIR")
        ->allow_extra_args(false);
    app.add_flag("--watch", o.watch,
                 "reload SONG whenever it (or a sample file a source names) changes, at the next row");
    app.footer(Keys);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("qolv %s\n", QOLV_VERSION);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "qolv: %s (try --help)\n", e.what());
        return 2;
    }
    if (o.ui && o.quiet) {
        std::fprintf(stderr, "qolv: give --ui or --quiet, not both (try --help)\n");
        return 2;
    }
    if (o.watch && o.song.empty()) {
        std::fprintf(stderr, "qolv: --watch needs a SONG file (try --help)\n");
        return 2;
    }
    return -1;
}

}  // namespace qolv
