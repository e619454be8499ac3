/*
 * Turns argv into a PlayerOptions by way of CLI11 and decides whether the player goes on at all.
 * Values are tested in two stages: CLI11 refuses a bad one while it parses, and the code after the
 * parse tests --loops and the options that depend on one another. Fields are filled in during the
 * parse, so after a return other than -1 the struct may be half set.
 */
#include "app/options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <algorithm>
#include <string>

namespace qolv {

namespace {

const char* const Description =
    "Plays the song built into qolv, or each SONG in turn: a QOLV song image or a song source\n"
    "(.qsong, compiled as it is loaded), until Escape is pressed (or SIGINT, SIGTERM or SIGHUP\n"
    "arrives). The line shows the order position and row heard.";

// The help's footer. Nothing ties this text to PlayerPass::press, which acts on most of these
// keys, so a change there has to be repeated here.
const char* const Keys =
    "Keys while playing:\n"
    "  space        pause / resume\n"
    "  left, right  jump to the previous / next order position (at the end of the row)\n"
    "  + -          output volume up / down by 1 dB (0 dB: the song as it is)\n"
    "  1-9, 0       mute / unmute track 1-9, 10 (tracks the song has)\n"
    "  ! @ # $ % ^  mute / unmute track 11-16 (shift and 1-6)\n"
    "  n, p         next / previous SONG\n"
    "  q, Escape    fade out and stop\n"
    "\n"
    "Exit status: 0 stopped (by a key or at the end of --loops), 1 a song or the audio output could\n"
    "not be used, 2 a bad command line, 128 + the signal's number when a signal stopped it (130\n"
    "SIGINT, 143 SIGTERM, 129 SIGHUP; the sound fades out first).";

}  // namespace

int parsePlayerOptions(int argc, char** argv, PlayerOptions& o) {
    CLI::App app(Description, "qolv");
    app.set_version_flag("--version", std::string("qolv ") + QOLV_VERSION);
    app.add_option("SONG", o.songs, "song images or song sources (.qsong), played one after another");
    std::string loops;
    CLI::Option* loopsOption = app.add_option("--loops", loops, "play N passes of the order list (1 to 1000000), then fade out and stop")
        ->type_name("N");
    app.add_flag("--ui", o.ui, "show a status display (position, time, tempo, voices, meters, mutes, volume)");
    app.add_flag("--quiet", o.quiet, "write no console line");
    // The range leaves out 0, so the value that lets the player choose is reached only by not
    // giving the option.
    app.add_option("--threads", o.threads,
                   "render on N threads (default: one, and the tracks spread over the cores once one "
                   "thread cannot keep up)")
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    app.add_option("--period", o.period,
                   "frames the sound device takes at once: 512, 1024 (the default) or 2048; 2048 wakes the "
                   "audio threads half as often (less CPU, above all through a sound server) and is heard "
                   "23 ms later, 512 the other way round")
        ->type_name("FRAMES")
        ->check(CLI::IsMember({512, 1024, 2048}));
    // Without allow_extra_args(false) a vector option goes on taking arguments: in "--allow-dir
    // samples a.qsong" the song would be taken as a second folder.
    app.add_option("--allow-dir", o.allowDirs,
                   "let a song source name sample files in DIR too (by default only its own folder and "
                   "below); may be given more than once")
        ->type_name("DIR")
        ->allow_extra_args(false);
    app.add_flag("--watch", o.watch,
                 "reload SONG whenever it (or a sample file a source names) changes, at the next row");
    app.footer(Keys);
    try {
        // Help and version requests arrive as exceptions too, of types derived from ParseError, so
        // their handlers must come before the general one or they would end with status 2.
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
    if (loopsOption->count() > 0) {
        // A whole number of passes, nothing else: the message says what the option takes.
        const bool digits = !loops.empty() && loops.size() <= 7 &&
                            std::all_of(loops.begin(), loops.end(), [](char c) { return c >= '0' && c <= '9'; });
        // At most seven digits reach stol, so it can neither throw nor overflow. "1e3" becomes 0
        // and "2500000" stays as it is; the range test refuses both.
        const long n = digits ? std::stol(loops) : 0;
        if (n < 1 || n > 1000000) {
            std::fprintf(stderr, "qolv: --loops takes a whole number of passes from 1 to 1000000, not '%s' (try --help)\n",
                         loops.c_str());
            return 2;
        }
        o.loops = static_cast<int>(n);
    }
    if (o.ui && o.quiet) {
        std::fprintf(stderr, "qolv: give --ui or --quiet, not both (try --help)\n");
        return 2;
    }
    // play() builds one LiveReload from the playlist's current name, which does not exist when no
    // SONG is given.
    if (o.watch && o.songs.size() != 1) {
        std::fprintf(stderr, "qolv: --watch needs one SONG file (try --help)\n");
        return 2;
    }
    return -1;
}

}  // namespace qolv
