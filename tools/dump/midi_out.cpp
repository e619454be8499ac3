/*
 * Converts a parsed song into MIDI bytes in two phases. The first walks the order list row by row
 * and collects events per track at absolute ticks, remembering which key each column holds so that
 * it can be released. The second sorts each track's events, turns ticks into the distances MIDI
 * stores and wraps each track in a chunk. One running row count ties the phases together: it gives
 * the event ticks and the common end of the chunks.
 */
#include "midi_out.h"

#include <algorithm>
#include <cmath>

#include "song/format.h"

namespace qolv {

namespace {

// Engine note of MIDI key k: k + 12 (engine note 48 sounds about 65 Hz, MIDI key 36).
constexpr int NoteToKey = -12;

// A channel message at an absolute tick. `size` is 3 for notes and 2 for a program change, whose
// third byte is not written.
struct Event {
    int64_t tick;
    int order;  // at one tick: note-offs (0) before note-ons (1), each note-on just after its program change
    uint8_t bytes[3];
    int size;
};

// MIDI's variable-length number: 7 bits per byte, highest group first, with the top bit set on
// each byte but the last. The groups are collected lowest first and then reversed: 200 gives 0x48,
// then 0x81, written as 81 48. Zero gives one byte, and 32 bits fit in five.
void varlen(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[5];
    int n = 0;
    b[n++] = v & 0x7F;
    while ((v >>= 7) != 0) b[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(b[--n]);
}

// Writes the low `bytes` bytes of v, highest first: 500000 in 3 bytes is 07 A1 20.
void be(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length precedes the data, so the body must be finished, end-of-track event included.
void chunk(std::vector<uint8_t>& file, const std::vector<uint8_t>& body) {
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    be(file, static_cast<uint32_t>(body.size()), 4);
    file.insert(file.end(), body.begin(), body.end());
}

void metaText(std::vector<uint8_t>& body, const std::string& name) {
    varlen(body, 0);
    body.insert(body.end(), {0xFF, 0x03});
    varlen(body, static_cast<uint32_t>(name.size()));
    body.insert(body.end(), name.begin(), name.end());
}

}  // namespace

bool songToMidi(const ImageDesc& desc, std::vector<uint8_t>& file, std::vector<std::string>& warnings,
                std::string& error) {
    if (desc.tempo < 1) {
        error = "tempo " + std::to_string(desc.tempo) + ": a MIDI file holds only positive tempos";
        return false;
    }
    // The header's division has 15 bits for ticks per quarter: 32767 / 24 = 1365 rows per beat,
    // which gives 32760 ticks.
    if (desc.rowsPerBeat < 1 || desc.rowsPerBeat > 32767 / MidiTicksPerRow) {
        error = "rows per beat " + std::to_string(desc.rowsPerBeat) + ": a MIDI file holds 1.." +
                std::to_string(32767 / MidiTicksPerRow);
        return false;
    }
    const int division = desc.rowsPerBeat * MidiTicksPerRow;
    // Microseconds per quarter note: tempo 120 gives 500000. The field has 24 bits, so tempo 3, at
    // 20000000, is held at 16777215.
    const uint32_t tempo = static_cast<uint32_t>(std::clamp<long>(std::lround(60000000.0 / desc.tempo), 1, 0xFFFFFF));
    // MIDI has 16 channels, so later tracks are left out.
    const int trackCount = static_cast<int>(std::min<size_t>(desc.tracks.size(), 16));

    std::vector<std::vector<Event>> events(trackCount);
    // Per track and column the key that sounds (-1 none); per track the program sent last.
    std::vector<std::vector<int>> sounding(trackCount, std::vector<int>(16, -1));
    std::vector<int> program(trackCount, -1);
    int skipped = 0;
    int64_t row = 0;
    for (size_t k = 0; k < desc.order.size(); ++k) {
        const int p = desc.order[k];
        if (p >= static_cast<int>(desc.patterns.size())) continue;
        const PatternDesc& pattern = desc.patterns[p];
        for (int r = 0; r < pattern.rows; ++r, ++row) {
            const int64_t tick = row * MidiTicksPerRow;
            for (int t = 0; t < trackCount; ++t) {
                // The stride is the song's full track count, not the capped one, or rows after the
                // first would be misread.
                const size_t index = static_cast<size_t>(r) * desc.tracks.size() + t;
                if (index >= pattern.cells.size()) continue;
                const auto& cell = pattern.cells[index];
                const bool plays = k >= desc.playMatrix.size() || desc.playMatrix[k][t] != 0;
                int velocity = 100;
                // If both effects set the level, the second wins. Parameter 127 gives 64; 0 is
                // raised to 1 because a note-on with velocity 0 means note-off.
                for (int e : {CellEffect1, CellEffect2})
                    if (cell[e] == EffectSetLevel) velocity = std::clamp((cell[e + 1] + 1) / 2, 1, 127);
                const int columns = std::min<int>(desc.tracks[t].noteColumns, 16);
                const uint8_t channel = static_cast<uint8_t>(t);
                for (int c = 0; c < columns; ++c) {
                    const int note = cell[2 * c];
                    // Values above NoteOff leave the column's sounding key alone.
                    if (note > NoteOff) continue;
                    if (sounding[t][c] >= 0) {
                        events[t].push_back({tick, 0, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(sounding[t][c]), 64}, 3});
                        sounding[t][c] = -1;
                    }
                    // Tested after the release above, so a muted position still ends a held note
                    // but starts none.
                    if (note == NoteOff || !plays) continue;
                    const int key = note + NoteToKey;
                    if (key < 0) {
                        ++skipped;
                        continue;
                    }
                    const int instrument = cell[2 * c + 1];
                    // The program belongs to the channel, so it is tracked per track, not per
                    // column, and sent only on a change. An instrument from 128 up has no program
                    // number and leaves the last one in force.
                    if (instrument < 128 && instrument != program[t]) {
                        events[t].push_back({tick, 1, {static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(instrument), 0}, 2});
                        program[t] = instrument;
                    }
                    events[t].push_back({tick, 1, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)}, 3});
                    sounding[t][c] = key;
                }
            }
        }
    }
    const int64_t end = row * MidiTicksPerRow;
    // Keys still held when the song ends are released at its last tick.
    for (int t = 0; t < trackCount; ++t)
        for (int c = 0; c < 16; ++c)
            if (sounding[t][c] >= 0)
                events[t].push_back({end, 0, {static_cast<uint8_t>(0x80 | t), static_cast<uint8_t>(sounding[t][c]), 64}, 3});
    if (skipped > 0)
        warnings.push_back(std::to_string(skipped) + " notes below D-1 (engine note 12) have no MIDI key and were left out");

    file.clear();
    file.insert(file.end(), {'M', 'T', 'h', 'd'});
    be(file, 6, 4);
    be(file, 1, 2);
    be(file, static_cast<uint32_t>(trackCount + 1), 2);
    be(file, static_cast<uint32_t>(division), 2);

    std::vector<uint8_t> conductor;
    metaText(conductor, "tempo");
    varlen(conductor, 0);
    conductor.insert(conductor.end(), {0xFF, 0x51, 0x03});
    be(conductor, tempo, 3);
    varlen(conductor, static_cast<uint32_t>(end));
    conductor.insert(conductor.end(), {0xFF, 0x2F, 0x00});
    chunk(file, conductor);

    for (int t = 0; t < trackCount; ++t) {
        auto& list = events[t];
        // The sort must be stable: a program change and its note-on share tick and order, and only
        // their insertion order keeps the change first. Sorting also keeps the distances below
        // from going negative.
        std::stable_sort(list.begin(), list.end(), [](const Event& a, const Event& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
        });
        std::vector<uint8_t> body;
        metaText(body, "track " + std::to_string(t));
        int64_t at = 0;
        for (const Event& e : list) {
            varlen(body, static_cast<uint32_t>(e.tick - at));
            at = e.tick;
            body.insert(body.end(), e.bytes, e.bytes + e.size);
        }
        varlen(body, static_cast<uint32_t>(end - at));
        body.insert(body.end(), {0xFF, 0x2F, 0x00});
        chunk(file, body);
    }
    return true;
}

}  // namespace qolv
