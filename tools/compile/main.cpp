// qolv-compile: turns a song source (.qsong) into a song image.
#include <string>
#include <vector>

#include "cli.h"
#include "cli_app.h"
#include "source/file_io.h"
#include "source/song_source.h"

using namespace qolv;

namespace {

constexpr const char* Tool = "qolv-compile";

}  // namespace

namespace {

// Each stage returns before the next one starts when it fails: command line, compile, write. The
// output is touched only after the compile has succeeded.
int compileTool(int argc, char** argv) {
    CLI::App app{"Compiles the song source SONG (.qsong, see docs/song-format.md) and the sample files it names "
                 "into a song image. Errors and warnings name file:line:column of the value in the source.",
                 Tool};
    std::string song, output;
    std::vector<std::string> allowDirs;
    app.add_option("SONG", song, "The song source; '-' reads standard input")->required();
    app.add_option("-o,--output", output, "Where to write the image (whole or not at all); '-' is standard output")
        ->required()
        ->type_name("IMAGE");
    app.add_option("--allow-dir", allowDirs,
                   "Let the source name sample files in DIR too (by default only files in its own folder and below); "
                   "may be given more than once")
        ->type_name("DIR")
        ->allow_extra_args(false);
    useToolConventions(app, QOLV_VERSION);
    // A status with a value ends the tool with that exit code; an empty one lets the run go on.
    if (auto status = parseCommandLine(app, argc, argv)) return *status;
    // required() asks only that the argument is present, so an explicit "" gets past the parser
    // and is refused here.
    if (song.empty()) return reportUsage(Tool, "SONG is empty");
    if (output.empty()) return reportUsage(Tool, "--output is empty");

    CompiledSong compiled = compileSongFile(song, allowDirs);
    // Warnings are printed before the result is looked at, so a failed compile shows them too,
    // ahead of its errors.
    for (const SourceMessage& w : compiled.warnings) reportNote(Tool, w.text());
    if (!compiled.ok) {
        // The returned status is dropped so that the loop reaches each error.
        for (const SourceMessage& e : compiled.errors) reportFailure(Tool, e.text());
        return ExitFailure;
    }
    std::string error;
    if (!writeFileAtomic(output, compiled.image.data(), compiled.image.size(), error)) return reportFailure(Tool, error);
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) { return runTool(Tool, [&] { return compileTool(argc, argv); }); }
