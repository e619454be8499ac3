// qolv-render: renders a song image offline, exactly as the player plays it, to WAV, FLAC or
// raw 16-bit PCM.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "playback/playback.h"
#include "audio_sink.h"
#include "cli.h"
#include "engine.h"
#include "file_io.h"
#include "progress.h"

extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

namespace {

const char* const Tool = "qolv-render";

// The feeder's visit: 10 ms of frames per FillCallback call, as the player's output makes them.
constexpr uint32_t VisitFrames = 441;
// The player's output latency argument, which fixes the ring size the end-of-fill checks use.
constexpr int PlayerLatencyMs = 20;
constexpr uint64_t MaxLoops = 1000000;
constexpr double MaxSeconds = 1.0e9;
constexpr uint64_t MaxFrames = 1ull << 50;

void printHelp() {
    std::printf(
        "usage: qolv-render [IMAGE] -o OUT [--seconds S | --frames N | --loops K] [--raw]\n"
        "\n"
        "Renders a QOLV song image offline, sample for sample as the player plays it from the\n"
        "start of playback: 16-bit stereo at 44100 frames per second. Without IMAGE it renders\n"
        "the song built into the player; IMAGE - reads the image from standard input.\n"
        "\n"
        "  -o, --output OUT  where to write: a WAV file, FLAC when OUT ends in .flac, or - for\n"
        "                    standard output (WAV, or raw with --raw). A file appears whole or\n"
        "                    not at all.\n"
        "  --seconds S       render S seconds (decimals allowed)\n"
        "  --frames N        render N frames\n"
        "  --loops K         render K passes of the order list (the default is 1)\n"
        "  --raw             headerless interleaved little-endian 16-bit samples, left first\n"
        "  -h, --help        show this help\n"
        "  --version         show the version\n"
        "\n"
        "A progress bar is shown on standard error when it is a terminal. Exit status: 0 done,\n"
        "1 the image or a file could not be used (nothing is written), 2 a bad command line.\n");
}

struct Options {
    std::string image;
    bool haveImage = false;
    std::string output;
    bool haveOutput = false;
    bool raw = false;
    enum class Length { Default, Seconds, Frames, Loops } length = Length::Default;
    double seconds = 0.0;
    uint64_t frames = 0;
    uint64_t loops = 1;
};

// Parses the command line. Returns -1 to go on, else the exit status.
int parseArguments(int argc, char** argv, Options& o) {
    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        if (!onlyPositional && arg.rfind("--", 0) == 0 && arg.size() > 2) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inlineValue = true;
            }
        }
        auto takeValue = [&](std::string& into) -> bool {
            if (inlineValue) {
                into = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        auto setLength = [&](Options::Length which) -> bool {
            if (o.length != Options::Length::Default) return false;
            o.length = which;
            return true;
        };
        if (onlyPositional || arg == "-" || arg.empty() || arg[0] != '-') {
            if (o.haveImage) return reportUsage(Tool, "more than one IMAGE given");
            o.image = arg;
            o.haveImage = true;
        } else if (arg == "--") {
            onlyPositional = true;
        } else if (arg == "-h" || arg == "--help") {
            printHelp();
            return ExitOk;
        } else if (arg == "--version") {
            printVersion(Tool, QOLV_VERSION);
            return ExitOk;
        } else if (arg == "-o" || arg == "--output") {
            if (o.haveOutput) return reportUsage(Tool, "more than one -o given");
            if (!takeValue(o.output) || o.output.empty()) return reportUsage(Tool, arg + " needs a path");
            o.haveOutput = true;
        } else if (arg.rfind("-o", 0) == 0 && arg.size() > 2 && arg[1] == 'o') {
            if (o.haveOutput) return reportUsage(Tool, "more than one -o given");
            o.output = arg.substr(2);
            o.haveOutput = true;
        } else if (arg == "--raw") {
            if (inlineValue) return reportUsage(Tool, "--raw takes no value");
            o.raw = true;
        } else if (arg == "--seconds") {
            std::string text;
            if (!takeValue(text)) return reportUsage(Tool, "--seconds needs a number");
            if (!setLength(Options::Length::Seconds)) return reportUsage(Tool, "give only one of --seconds, --frames and --loops");
            if (!parseSeconds(text, MaxSeconds, o.seconds))
                return reportUsage(Tool, "--seconds takes a number of seconds from 0, not '" + text + "'");
        } else if (arg == "--frames") {
            std::string text;
            if (!takeValue(text)) return reportUsage(Tool, "--frames needs a number");
            if (!setLength(Options::Length::Frames)) return reportUsage(Tool, "give only one of --seconds, --frames and --loops");
            if (!parseCount(text, MaxFrames, o.frames))
                return reportUsage(Tool, "--frames takes a whole number of frames from 0, not '" + text + "'");
        } else if (arg == "--loops") {
            std::string text;
            if (!takeValue(text)) return reportUsage(Tool, "--loops needs a number");
            if (!setLength(Options::Length::Loops)) return reportUsage(Tool, "give only one of --seconds, --frames and --loops");
            if (!parseCount(text, MaxLoops, o.loops) || o.loops == 0)
                return reportUsage(Tool, "--loops takes a whole number from 1 to " + std::to_string(MaxLoops) +
                                             ", not '" + text + "'");
        } else {
            return reportUsage(Tool, "unknown option " + arg);
        }
    }
    if (!o.haveOutput) return reportUsage(Tool, "no output given (-o OUT)");
    return -1;
}

// Frames in one pass of the order list: every order position's rows, each row lasting
// samplesPerRow + 1 frames.
uint64_t framesPerPass(const Engine& engine) {
    const SongSettings& s = engine.song.settings;
    uint64_t rows = 0;
    for (int k = 0; k < s.orderLength; ++k) rows += s.rowsPerPattern[engine.song.orderList[k]];
    return rows * (static_cast<uint64_t>(s.samplesPerRow) + 1);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int status = parseArguments(argc, argv, o);
    if (status >= 0) return status;

    if (o.output == "-" && ::isatty(1))
        return reportFailure(Tool, "standard output is a terminal; redirect it or give -o FILE");

    std::vector<uint8_t> file;
    const uint8_t* image = qolvEmbeddedSong;
    size_t imageSize = qolvEmbeddedSongSize;
    std::string imageName = "the built-in song";
    if (o.haveImage) {
        std::string error;
        if (!readFile(o.image, file, error)) return reportFailure(Tool, error);
        imageName = o.image == "-" ? std::string("standard input") : o.image;
        if (file.empty()) return reportFailure(Tool, imageName + ": the file is empty");
        image = file.data();
        imageSize = file.size();
    } else if (imageSize == 0) {
        return reportFailure(Tool, "this build has no built-in song; give an IMAGE");
    }

    auto engine = makeEngine();
    OfflineFeed feed;
    prepareOffline(*engine, feed, PlayerLatencyMs);
    std::string reason;
    if (!loadAndStart(*engine, feed, image, imageSize, &reason))
        return reportFailure(Tool, imageName + ": " + (reason.empty() ? std::string("not a valid song image") : reason));

    uint64_t total = 0;
    switch (o.length) {
    case Options::Length::Default:
    case Options::Length::Loops: {
        uint64_t pass = framesPerPass(*engine);
        if (pass != 0 && o.loops > MaxFrames / pass) return reportFailure(Tool, "that many loops is too long to render");
        total = pass * o.loops;
        break;
    }
    case Options::Length::Seconds:
        total = static_cast<uint64_t>(o.seconds * OutputRate);
        break;
    case Options::Length::Frames:
        total = o.frames;
        break;
    }

    AudioSink sink;
    std::string error;
    if (!sink.open(o.output, audioFormatFor(o.output, o.raw), total, error)) return reportFailure(Tool, error);

    Progress progress(total, OutputRate);
    constexpr uint32_t VisitsPerWrite = 64;
    std::vector<uint8_t> chunk(static_cast<size_t>(VisitFrames) * VisitsPerWrite * FrameBytes);
    uint64_t done = 0;
    while (done < total) {
        size_t framesInChunk = 0;
        for (uint32_t v = 0; v < VisitsPerWrite && done + framesInChunk < total; ++v) {
            uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(VisitFrames, total - done - framesInChunk));
            renderVisit(*engine, feed, chunk.data() + framesInChunk * FrameBytes, frames * FrameBytes);
            framesInChunk += frames;
        }
        if (!sink.write(chunk.data(), framesInChunk, error)) {
            progress.abandon();
            return reportFailure(Tool, error);
        }
        done += framesInChunk;
        progress.update(done);
    }
    if (!sink.finish(error)) {
        progress.abandon();
        return reportFailure(Tool, error);
    }
    progress.finish();
    return ExitOk;
}
