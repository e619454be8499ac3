// qolv-dump: shows what a song image holds, or writes it back as song source. The image is
// checked and timed through the library (qolv/qolv.h); its layout comes from the parsed description.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "facts.h"
#include "file_io.h"
#include "qolv/qolv.h"
#include "song/image_model.h"
#include "source_out.h"

namespace {

const char* const Tool = "qolv-dump";

}  // namespace

extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

namespace {

void printHelp() {
    std::printf(
        "usage: qolv-dump [IMAGE] [--json]\n"
        "       qolv-dump --source [IMAGE] -o DIR\n"
        "\n"
        "Shows what a QOLV song image holds: header, song settings, derived timing and song\n"
        "length, the order list with its play matrix, tracks, instruments with their patch fields\n"
        "and zones, every pattern as a tracker grid, and the byte layout of the image. Without\n"
        "IMAGE it shows the song built into the player; IMAGE - reads standard input.\n"
        "Values the player accepts but that are probably not meant (a compressed block shorter\n"
        "than its zone, a loop past the samples, ...) are reported as 'warning:' lines on stderr.\n"
        "\n"
        "  --json            print the same for machines, as one JSON object\n"
        "  --source          write DIR/song.qsong, the image as song source for qolv-compile, with\n"
        "                    its sample blocks as files beside it\n"
        "  -o, --output DIR  the directory for --source\n"
        "  -h, --help        show this help\n"
        "  --version         show the version\n"
        "\n"
        "A rejected image prints the reason and exits with status 1; a bad command line exits 2.\n");
}

struct Options {
    std::string image;
    bool haveImage = false;
    bool json = false;
    bool source = false;
    std::string output;
    bool haveOutput = false;
};

int parseArguments(int argc, char** argv, Options& o) {
    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--source") {
            o.source = true;
        } else if (arg == "-o" || arg == "--output" || arg.rfind("--output=", 0) == 0 ||
                   (arg.rfind("-o", 0) == 0 && arg.size() > 2)) {
            if (o.haveOutput) return reportUsage(Tool, "more than one -o given");
            if (arg == "-o" || arg == "--output") {
                if (i + 1 >= argc) return reportUsage(Tool, arg + " needs a directory");
                o.output = argv[++i];
            } else {
                o.output = arg.substr(arg[1] == 'o' ? 2 : 9);
            }
            if (o.output.empty()) return reportUsage(Tool, "-o needs a directory");
            o.haveOutput = true;
        } else {
            return reportUsage(Tool, "unknown option " + arg);
        }
    }
    if (o.source && o.json) return reportUsage(Tool, "--json and --source do not go together");
    if (o.source && !o.haveOutput) return reportUsage(Tool, "--source needs -o DIR");
    if (!o.source && o.haveOutput) return reportUsage(Tool, "-o is only for --source");
    return -1;
}

bool writeStdout(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int status = parseArguments(argc, argv, o);
    if (status >= 0) return status;

    std::vector<uint8_t> file;
    std::string error;
    const uint8_t* image = qolvEmbeddedSong;
    size_t imageSize = qolvEmbeddedSongSize;
    std::string name = "the built-in song";
    if (o.haveImage) {
        if (!readFile(o.image, file, error)) return reportFailure(Tool, error);
        name = o.image == "-" ? std::string("standard input") : o.image;
        if (file.empty()) return reportFailure(Tool, name + ": the file is empty");
        image = file.data();
        imageSize = file.size();
    } else if (imageSize == 0) {
        return reportFailure(Tool, "this build has no built-in song; give an IMAGE");
    }

    // The library decides whether the image plays and gives its timing; the parsed description
    // gives the layout, the fields by name and the warnings.
    qolv_error err{};
    std::unique_ptr<qolv_song, void (*)(qolv_song*)> song(qolv_open_memory(image, imageSize, &err), qolv_close);
    if (!song) return reportFailure(Tool, name + ": " + err.message);
    qolv_info info{};
    if (qolv_get_info(song.get(), &info) != QOLV_OK)
        return reportFailure(Tool, name + ": " + qolv_strerror(qolv_last_error(song.get())));

    ImageDesc desc;
    std::vector<ImageWarning> warnings;
    std::string reason = parseImage(image, imageSize, desc, &warnings);
    if (!reason.empty()) return reportFailure(Tool, name + ": " + reason);
    for (const ImageWarning& w : warnings) std::fprintf(stderr, "%s: warning: %s\n", Tool, w.message.c_str());

    if (o.source) {
        if (!writeSourceTree(desc, o.output, error)) return reportFailure(Tool, error);
        return ExitOk;
    }

    SongFacts facts = computeFacts(desc, info);
    std::string text = o.json ? jsonSummary(desc, facts, warnings, name, imageSize) : textSummary(desc, facts, name, imageSize);
    if (!writeStdout(text)) return reportFailure(Tool, describeErrno("cannot write", "standard output"));
    return ExitOk;
}
