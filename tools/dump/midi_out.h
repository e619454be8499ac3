// The song's notes as a standard MIDI file (format 1): a first track chunk with the tempo,
// then one chunk per song track, track N on MIDI channel N + 1. A note lasts until its column's
// note-off or next note; its velocity is half the row's SetLevel parameter (100 without one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "song/image_model.h"

namespace qolv {

// Ticks of one row in the file: the quarter note is rowsPerBeat rows.
constexpr int MidiTicksPerRow = 24;

// The file's bytes, or false with the reason (a song whose tempo or rows per beat no MIDI
// file can hold). Notes the file cannot hold (below engine note 12) are skipped with a warning.
bool songToMidi(const ImageDesc& desc, std::vector<uint8_t>& file, std::vector<std::string>& warnings,
                std::string& error);

}  // namespace qolv
