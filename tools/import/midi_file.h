// Standard MIDI files (formats 0 and 1) read as untrusted input: every length is checked
// against what remains before it is used, and a file that breaks the format is refused with
// the reason and the byte offset where it broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qolv {

struct MidiNote {
    int channel = 0;   // 0..15
    int key = 0;       // 0..127
    int velocity = 0;  // 1..127
    int program = 0;   // the channel's program at the note's start (0 before any change)
    int64_t start = 0; // ticks
    int64_t end = 0;   // ticks; a note never ended ends where its track ends
};

struct MidiSong {
    int format = 0;
    int ticksPerQuarter = 0;
    // The first tempo of the file, in microseconds per quarter note; 500000 (120 per minute)
    // when the file sets none.
    uint32_t tempo = 500000;
    bool hasTempo = false;
    int tempoEvents = 0;  // every tempo event of the file, the first included
    int trackChunks = 0;
    std::vector<MidiNote> notes;  // in start order (then channel, then key)
};

// Limits that keep a hostile file from taking the machine: beyond them the file is refused.
constexpr size_t MaxMidiFileBytes = size_t(64) << 20;
constexpr int MaxMidiTracks = 1024;
constexpr size_t MaxMidiNotes = 1000000;
constexpr int64_t MaxMidiTicks = int64_t(1) << 40;

bool readMidiFile(const uint8_t* data, size_t size, MidiSong& song, std::string& error);

}  // namespace qolv
