// qolv-import: writes a song source from a standard MIDI file.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_app.h"
#include "source/file_io.h"
#include "import_song.h"
#include "instrument_set.h"
#include "midi_file.h"

using namespace qolv;

namespace {

// Named in the usage text and put before every message the program reports.
constexpr const char* Tool = "qolv-import";

}  // namespace

// The MIDI file is read, parsed and converted in memory and the output is written last, so a
// failure at an earlier step leaves the output untouched. Each step hands its reason back in
// error, and the value of the report call becomes the exit status.
int main(int argc, char** argv) {
    CLI::App app{"Writes a song source (.qsong) from a standard MIDI file (format 0 or 1): the first tempo is the "
                 "song's tempo, notes are moved to the nearest row, each MIDI channel N becomes track N - 1, and "
                 "notes that sound together take note columns side by side. The velocity of a row's loudest new "
                 "note sets the track's level there (SetLevel).",
                 Tool};
    std::string input, output, instruments;
    int rowsPerBeat = 4;
    app.add_option("MIDI", input, "The MIDI file; '-' reads standard input")->required();
    app.add_option("-o,--output", output, "Where to write the song source (whole or not at all); '-' is standard output")
        ->required()
        ->type_name("SONG");
    app.add_option("--rows-per-beat", rowsPerBeat, "Rows per quarter note, the grid notes are moved to")
        ->check(CLI::Range(1, ImportMaxRowsPerBeat))
        ->capture_default_str();
    app.add_option("--instruments", instruments,
                   "A song source whose instrument N plays MIDI program N (on every channel); without it a small "
                   "default set: keys, bass, pad, lead, and drums on channel 10")
        ->type_name("FILE.qsong");
    app.footer("Notes beyond the format's limits (16 notes at once on a channel, notes above B-9, more than 128 "
               "patterns) are dropped with a warning naming where. Exit status 1 for an unreadable or broken "
               "file, 2 for a bad command line.");
    useToolConventions(app, QOLV_VERSION);
    if (auto status = parseCommandLine(app, argc, argv)) return *status;
    // required() asks only that the argument be given, so one of no characters has to be refused
    // here.
    if (input.empty()) return reportUsage(Tool, "MIDI is empty");
    if (output.empty()) return reportUsage(Tool, "--output is empty");

    std::vector<uint8_t> bytes;
    std::string error;
    // The limit is the same one readMidiFile checks again on the size it is given.
    if (!readFile(input, bytes, error, MaxMidiFileBytes)) return reportFailure(Tool, error);
    MidiSong midi;
    if (!readMidiFile(bytes.data(), bytes.size(), midi, error)) return reportFailure(Tool, input + ": " + error);

    ImportOptions options;
    std::set<std::string> outside;  // folders of sample files outside the output's folder
    options.rowsPerBeat = rowsPerBeat;
    options.origin = input == "-" ? "standard input" : input;
    // The default set brings its own mapping from channel and program. A set from a file leaves
    // instrumentFor null, so the program number is the instrument number when the set has it.
    if (instruments.empty()) {
        options.instruments = defaultInstruments();
        options.instrumentCount = DefaultInstrumentCount;
        options.instrumentFor = defaultInstrumentFor;
    } else if (!loadInstrumentSet(instruments, output, options.instruments, options.instrumentCount, outside, error)) {
        return reportFailure(Tool, error);
    }

    std::string source;
    ImportReport report;
    if (!importSong(midi, options, source, report, error)) return reportFailure(Tool, input + ": " + error);
    // Warnings do not stop the import: the song is still written, and the status is ExitOk if that
    // succeeds.
    for (const std::string& w : report.warnings) reportNote(Tool, "warning: " + w);
    if (!outside.empty()) {
        std::string allow;
        // The set holds each folder once, in sorted order, so /b and /a give " --allow-dir /a
        // --allow-dir /b".
        for (const std::string& folder : outside) allow += " --allow-dir " + folder;
        reportNote(Tool, "note: the instruments' sample files lie outside the song's folder; compile it with" + allow);
    }
    if (!writeFileAtomic(output, source.data(), source.size(), error)) return reportFailure(Tool, error);
    // snprintf cuts the text to fit the array, terminator included.
    char summary[200];
    std::snprintf(summary, sizeof summary, "%d notes at tempo %d; %d moved to the nearest row, by at most %.3f of a row",
                  report.notes, report.tempo, report.moved, report.largestMove);
    // Reached only once the song is written, so a failed write reports no counts.
    reportNote(Tool, summary);
    return ExitOk;
}
