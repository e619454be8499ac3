// qolv-dump: shows what a song image holds, or writes it back as song source. The image is
// checked and timed through the library (qolv/qolv.h); its layout comes from the parsed description.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_app.h"
#include "facts.h"
#include "midi_out.h"
#include "qolv/qolv.h"
#include "song/image_model.h"
#include "source/file_io.h"
#include "source/source_tree.h"

using namespace qolv;

namespace {

const char* const Tool = "qolv-dump";

}  // namespace

// Both declarations stand outside the unnamed namespaces because inside one they would name
// different, internal objects. The array's type has no bound, so its length needs a symbol of its
// own.
extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

namespace {

struct Options {
    std::string image;
    // Tells a missing IMAGE from a given one, so that dumpTool need not judge by the text of
    // `image`.
    bool haveImage = false;
    bool json = false;
    bool source = false;
    std::string output;
    std::string midi;
};

// Returns the exit status when the run is to end here, or -1 when `o` is filled in and the tool
// should go on. A status of 0 also ends the run.
int parseArguments(int argc, char** argv, Options& o) {
    CLI::App app{"Shows what a QOLV song image holds: header, song settings, derived timing and song length, the "
                 "order list with its play matrix, tracks, instruments with their patch fields and zones, every "
                 "pattern as a tracker grid, and the byte layout of the image. Values the player accepts but that "
                 "are probably not meant (a compressed block shorter than its zone, a loop past the samples, ...) "
                 "are reported as 'warning:' lines on stderr. With --source it writes the image back as song "
                 "source instead.",
                 Tool};
    auto* image = app.add_option("IMAGE", o.image, "The song image; without it the song built into the player, "
                                                   "'-' reads standard input");
    app.add_flag("--json", o.json, "Print the same for machines, as one JSON object");
    auto* source = app.add_flag("--source", o.source,
                                "Write DIR/song.qsong, the image as song source for qolv-compile, with its sample "
                                "blocks as files beside it");
    auto* output = app.add_option("-o,--output", o.output, "The directory for --source")
                       ->type_name("DIR")
                       ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                       ->check([](const std::string& v) {
                           // A validator returns an empty string to accept the value; other text
                           // is the error message.
                           return v.empty() ? std::string("needs a directory") : std::string();
                       });
    auto* midi = app.add_option("--midi", o.midi,
                                "Write the song's notes as a standard MIDI file instead: one track per song track "
                                "(track N on channel N + 1), the song's tempo")
                     ->type_name("FILE.mid");
    // At most one of --midi, --json and --source can be given: this line covers the pairs with
    // --midi, and the one for `source` below covers the remaining pair.
    midi->excludes("--json")->excludes(source);
    image->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    source->excludes("--json");
    output->needs(source);
    app.footer("A rejected image prints the reason and exits with status 1; a bad command line exits 2.");
    useToolConventions(app, QOLV_VERSION);
    if (auto status = parseCommandLine(app, argc, argv)) return *status;
    // output->needs(source) refuses -o without --source; this is the opposite case, --source
    // without -o.
    if (o.source && output->count() == 0) return reportUsage(Tool, "--source needs -o DIR");
    o.haveImage = image->count() > 0;
    return -1;
}

// Output is buffered, so a full disk or a closed pipe may show up only at the flush. Success is
// reported only after that.
bool writeStdout(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

namespace {

// After opening and parsing, the run takes one of three exits: a MIDI file, a source tree, or a
// summary on standard output. The image passes both the library and the parser first, so a
// rejected one produces no output file.
int dumpTool(int argc, char** argv) {
    Options o;
    int status = parseArguments(argc, argv, o);
    if (status >= 0) return status;

    // `image` points into this buffer when a file is given, so it must not be resized or destroyed
    // while the pointer is in use. Being declared before `song`, it is also destroyed after it.
    std::vector<uint8_t> file;
    std::string error;
    const uint8_t* image = qolvEmbeddedSong;
    size_t imageSize = qolvEmbeddedSongSize;
    std::string name = "the built-in song";
    if (o.haveImage) {
        if (!readFile(o.image, file, error, MaxImageFileBytes, "an image")) return reportFailure(Tool, error);
        // Set before the first message that uses it, so that later errors name the input.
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
    // unique_ptr does not run its deleter on a null pointer, so a failed open needs no close, and
    // each later return closes the song.
    std::unique_ptr<qolv_song, void (*)(qolv_song*)> song(qolv_open_memory(image, imageSize, &err), qolv_close);
    if (!song) return reportFailure(Tool, name + ": " + err.message);
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    if (qolv_get_info(song.get(), &info) != QOLV_OK)
        return reportFailure(Tool, name + ": " + qolv_strerror(qolv_last_error(song.get())));

    ImageDesc desc;
    std::vector<ImageWarning> warnings;
    // An empty reason means success. Warnings are collected separately and do not stop the run.
    std::string reason = parseImage(image, imageSize, desc, &warnings);
    if (!reason.empty()) return reportFailure(Tool, name + ": " + reason);
    // Warnings go to stderr, which keeps standard output pure JSON under --json.
    for (const ImageWarning& w : warnings) std::fprintf(stderr, "%s: warning: %s\n", Tool, w.message.c_str());

    if (!o.midi.empty()) {
        std::vector<uint8_t> bytes;
        std::vector<std::string> notes;
        // `notes` receives remarks about a successful conversion, `error` the reason for a failed
        // one.
        if (!songToMidi(desc, bytes, notes, error)) return reportFailure(Tool, name + ": " + error);
        for (const std::string& n : notes) reportNote(Tool, "warning: " + n);
        if (!writeFileAtomic(o.midi, bytes.data(), bytes.size(), error)) return reportFailure(Tool, error);
        return ExitOk;
    }

    if (o.source) {
        if (!writeSourceTree(desc, o.output, error)) return reportFailure(Tool, error);
        // A song that fills every note column of every pattern can take more text than the
        // compiler reads: say so now rather than at the compile.
        const std::string written = o.output + "/song.qsong";
        // The word struct is needed because the function stat hides the type of the same name.
        struct stat st {};
        // A failing stat only drops the warning: the tree has been written, and the exit status
        // stays ExitOk. A file of exactly the limit gives no warning.
        if (::stat(written.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > MaxSourceFileBytes)
            reportNote(Tool, "warning: " + written + " has " + std::to_string(st.st_size) + " bytes, more than the " +
                                 std::to_string(MaxSourceFileBytes) +
                                 " bytes a song source may have: qolv-compile refuses it until it is made smaller");
        return ExitOk;
    }

    SongFacts facts = computeFacts(desc, info);
    // The whole text is built in memory before the first byte is written, so an earlier failure
    // leaves standard output empty.
    std::string text = o.json ? jsonSummary(desc, facts, warnings, name, imageSize) : textSummary(desc, facts, name, imageSize);
    if (!writeStdout(text)) return reportFailure(Tool, describeErrno("cannot write", "standard output"));
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) { return runTool(Tool, [&] { return dumpTool(argc, argv); }); }
