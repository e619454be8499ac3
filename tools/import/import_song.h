// A MIDI song turned into song source: notes quantised to rows, each channel a track, the
// notes that sound together in note columns.
#pragma once

#include <string>
#include <vector>

#include "midi_file.h"

namespace qolv {

struct ImportOptions {
    int rowsPerBeat = 4;
    // The instrument blocks of the song source (text), and how many instruments they define.
    std::string instruments;
    int instrumentCount = 0;
    // Instrument for a program on a channel; null: instrument = program when the set has it.
    int (*instrumentFor)(int channel, int program) = nullptr;
    std::string origin;  // named in the source's first comment
};

struct ImportReport {
    int notes = 0;         // notes written
    int moved = 0;         // notes whose start was not on a row
    double largestMove = 0.0;  // in rows
    int tempo = 0;         // the song's tempo, beats per minute
    std::vector<std::string> warnings;
};

// Engine note of a MIDI key: engine note 48 sounds about 65 Hz, MIDI key 36.
constexpr int KeyToNote = 12;
// The song format's limits the importer works within.
constexpr int ImportMaxColumns = 16;
constexpr int ImportMaxPatterns = 128;
constexpr int ImportMaxRowsPerBeat = 32;

// The song source, or false with the reason (a song the format cannot hold at all).
bool importSong(const MidiSong& midi, const ImportOptions& options, std::string& source, ImportReport& report,
                std::string& error);

// The default instruments: 0 keys, 1 bass, 2 pad, 3 lead, 4 drums (generated samples, one zone
// per drum at the key that plays it); and the instrument for a program of that set.
const char* defaultInstruments();
constexpr int DefaultInstrumentCount = 5;
int defaultInstrumentFor(int channel, int program);

// "C-4", "C#4", ... for an engine note 0..119.
std::string noteName(int note);

}  // namespace qolv
