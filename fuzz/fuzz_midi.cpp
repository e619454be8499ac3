// The MIDI file reader and the importer on arbitrary bytes: a file is read or refused, and what
// is read becomes a song source, without reading outside the input or failing a check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "import_song.h"
#include "midi_file.h"

using namespace qolv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MidiSong song;
    std::string error;
    if (!readMidiFile(data, size, song, error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    ImportOptions options;
    options.instruments = defaultInstruments();
    options.instrumentCount = DefaultInstrumentCount;
    options.instrumentFor = defaultInstrumentFor;
    std::string source;
    ImportReport report;
    importSong(song, options, source, report, error);
    return 0;
}
