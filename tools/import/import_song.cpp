/*
 * Turns a parsed MIDI song into song source text. importSong checks its options, then places each
 * note on a grid of rows, kept as cells by channel and row, with overlapping notes in separate
 * columns. Only then does it write the text, because track count, column counts and number of
 * patterns depend on all the notes. A note that cannot be placed is dropped with a warning and the
 * import goes on; a false return happens before the source is touched.
 */
#include "import_song.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace qolv {

namespace {

// One row of one channel. Empty columns hold -1 because 0 is a real note and a real instrument.
struct Cell {
    std::array<int, ImportMaxColumns> note;
    std::array<int, ImportMaxColumns> instrument;
    int velocity = 0;  // the loudest note starting here; 0: none
    Cell() {
        note.fill(-1);
        instrument.fill(-1);
    }
};

// One above 119, the highest note kept, so a note-off can share the note array without being taken
// for a pitch.
constexpr int NoteOffCode = 120;

// A tick on the row grid: the nearest row (halves round up) and how far the tick was from it.
int64_t quantise(int64_t tick, int ticksPerQuarter, int rowsPerBeat, double* move) {
    // Multiplying before dividing keeps the position exact. With 480 ticks per quarter and 4 rows
    // per beat, tick 130 scales to 520 and lands on row 1, with a move of 40 / 480, about 0.083
    // rows.
    const int64_t scaled = tick * rowsPerBeat;
    const int64_t row = (scaled + ticksPerQuarter / 2) / ticksPerQuarter;
    if (move != nullptr) *move = std::fabs(static_cast<double>(scaled - row * ticksPerQuarter)) / ticksPerQuarter;
    return row;
}

std::string hex2(int v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// Numbers count from 0: with 64 rows per pattern, row 130 is pattern 2 row 2. The tick is the one
// before rounding.
std::string place(int64_t row, int rowsPerPattern, int64_t tick) {
    return "pattern " + std::to_string(row / rowsPerPattern) + " row " + std::to_string(row % rowsPerPattern) +
           " (tick " + std::to_string(tick) + ")";
}

}  // namespace

// The note must not be negative, since it indexes the table. 61 gives C#5: 61 % 12 is 1 and 61 /
// 12 is 5.
std::string noteName(int note) {
    static const char* const names[12] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    return std::string(names[note % 12]) + std::to_string(note / 12);
}

// The source is replaced, but counts and warnings are added to the report, so pass a fresh one. A
// song without notes still succeeds, with one track and one pattern.
bool importSong(const MidiSong& midi, const ImportOptions& options, std::string& source, ImportReport& report,
                std::string& error) {
    const int rpb = options.rowsPerBeat;
    if (rpb < 1 || rpb > ImportMaxRowsPerBeat) {
        error = "rows per beat must be 1.." + std::to_string(ImportMaxRowsPerBeat);
        return false;
    }
    if (midi.ticksPerQuarter <= 0) {
        error = "the file has no ticks per quarter note";
        return false;
    }
    // 4 rows per beat give 64 rows; from 8 upward the cap of 128 holds.
    const int rowsPerPattern = std::min(128, 16 * rpb);
    const int64_t maxRows = static_cast<int64_t>(ImportMaxPatterns) * rowsPerPattern;

    // The tempo is in microseconds per quarter note: 500000 is exactly 120, while 700000 is 85.714
    // and becomes 86 with a warning.
    const double bpm = 60000000.0 / midi.tempo;
    report.tempo = std::max(1, static_cast<int>(std::lround(bpm)));
    if (std::fabs(bpm - report.tempo) > 1e-6) {
        char b[96];
        std::snprintf(b, sizeof b, "tempo %.3f beats per minute rounded to %d", bpm, report.tempo);
        report.warnings.emplace_back(b);
    }
    if (midi.tempoEvents > 1)
        report.warnings.push_back("the file sets the tempo " + std::to_string(midi.tempoEvents) +
                                  " times; the song keeps the first");

    // Per channel: the cells by row, and when each note column is free again.
    std::map<int, std::map<int64_t, Cell>> cells;
    // Indexed directly by channel, so channels must be 0..15. The zeros make every column free
    // from row 0.
    std::array<std::array<int64_t, ImportMaxColumns>, 16> freeFrom{};
    std::array<int, 16> columnsUsed{};
    std::set<int> channels;
    std::set<int> missingPrograms;
    int64_t lastRow = 0;
    int droppedLate = 0;

    for (const MidiNote& n : midi.notes) {
        channels.insert(n.channel);
        const int note = n.key + KeyToNote;
        double move = 0.0;
        const int64_t start = quantise(n.start, midi.ticksPerQuarter, rpb, &move);
        if (note > 119) {
            report.warnings.push_back("channel " + std::to_string(n.channel + 1) + ": key " + std::to_string(n.key) +
                                      " at " + place(start, rowsPerPattern, n.start) +
                                      " dropped: above the highest note of the format (B-9)");
            continue;
        }
        if (start >= maxRows) {
            ++droppedLate;
            continue;
        }
        int64_t end = quantise(n.end, midi.ticksPerQuarter, rpb, nullptr);
        // A note that rounds to nothing still lasts one row: start 5 and end 5 become 5 and 6.
        end = std::max(end, start + 1);
        auto& free = freeFrom[n.channel];
        int column = -1;
        // Takes the lowest free column. A column is free again on the very row where its last note
        // ends. Only that latest end is remembered, so this relies on notes arriving in order of
        // their start.
        for (int c = 0; c < ImportMaxColumns; ++c)
            if (free[c] <= start) {
                column = c;
                break;
            }
        if (column < 0) {
            report.warnings.push_back("channel " + std::to_string(n.channel + 1) + ": note " + noteName(note) + " at " +
                                      place(start, rowsPerPattern, n.start) + " dropped: " +
                                      std::to_string(ImportMaxColumns) + " notes already sound there");
            continue;
        }
        if (move > 0.0) {
            ++report.moved;
            report.largestMove = std::max(report.largestMove, move);
        }
        // Without a mapping function the program number itself is the instrument index.
        int instrument = options.instrumentFor != nullptr ? options.instrumentFor(n.channel, n.program) : n.program;
        if (instrument < 0 || instrument >= options.instrumentCount) {
            missingPrograms.insert(n.program);
            instrument = 0;
        }
        free[column] = end;
        columnsUsed[n.channel] = std::max(columnsUsed[n.channel], column + 1);
        auto& track = cells[n.channel];
        Cell& at = track[start];
        at.note[column] = note;
        at.instrument[column] = instrument;
        // Notes on the same row share one level, so the loudest wins. It is doubled when written:
        // velocity 100 becomes SetLevel:C8.
        at.velocity = std::max(at.velocity, n.velocity);
        // The note-off goes only into an empty column, while a starting note overwrites whatever
        // is there, so a new note wins over the release on the same row. A note that ends at the
        // limit gets no note-off, as there is no row for it.
        if (end < maxRows) {
            Cell& off = track[end];
            if (off.note[column] < 0) off.note[column] = NoteOffCode;
        }
        // Counts the note-off row too, so the last pattern has room for it.
        lastRow = std::max(lastRow, std::min(end, maxRows - 1));
        ++report.notes;
    }
    if (droppedLate > 0)
        report.warnings.push_back(std::to_string(droppedLate) + " notes after " + std::to_string(maxRows) +
                                  " rows dropped: a song holds at most " + std::to_string(ImportMaxPatterns) +
                                  " patterns of " + std::to_string(rowsPerPattern) + " rows");
    for (int p : missingPrograms)
        report.warnings.push_back("program " + std::to_string(p) + " has no instrument: instrument 0 plays it");
    // A note-off that a later note in the same column replaced is gone; one that lands on a row
    // where the column starts a note is that note's release.

    const int trackCount = channels.empty() ? 1 : *channels.rbegin() + 1;
    // lastRow is an index, hence the + 1, and the division rounds up: 65 rows of 64 per pattern
    // need 2 patterns.
    const int64_t rows = lastRow + 1;
    const int patterns = static_cast<int>((rows + rowsPerPattern - 1) / rowsPerPattern);

    std::string& s = source;
    s = "qolv-song 1\n; Imported by qolv-import";
    if (!options.origin.empty()) s += " from " + options.origin;
    s += ": each MIDI channel N is track N - 1.\n\nsong\n";
    s += "  tempo " + std::to_string(report.tempo) + "\n  rowsPerBeat " + std::to_string(rpb) + "\n";
    s += "  masterVolume 0.6\nend\n\n";
    for (int t = 0; t < trackCount; ++t) {
        // A channel without notes below the highest one still gets a track with one column, which
        // keeps the numbering of tracks in step with the channels.
        const int columns = std::max(1, columnsUsed[t]);
        s += "track " + std::to_string(t) + "\n  noteColumns " + std::to_string(columns) + "\n  voiceCount " +
             std::to_string(std::min(16, 2 * columns)) + "\nend\n\n";
    }
    s += options.instruments;
    s += "\norder";
    for (int p = 0; p < patterns; ++p) s += " " + std::to_string(p);
    s += "\n";
    for (int p = 0; p < patterns; ++p) {
        const int64_t first = static_cast<int64_t>(p) * rowsPerPattern;
        s += "\npattern " + std::to_string(p) + " rows " + std::to_string(rowsPerPattern) + "\n";
        for (int r = 0; r < rowsPerPattern; ++r) {
            std::string line;
            bool any = false;
            for (int t = 0; t < trackCount; ++t) {
                const int columns = std::max(1, columnsUsed[t]);
                std::string segment;
                auto track = cells.find(t);
                const Cell* cell = nullptr;
                if (track != cells.end()) {
                    auto it = track->second.find(first + r);
                    if (it != track->second.end()) cell = &it->second;
                }
                if (cell != nullptr) {
                    any = true;
                    for (int c = 0; c < columns; ++c) {
                        const int note = cell->note[c];
                        segment += c == 0 ? "" : "  ";
                        if (note < 0) segment += "... ..";
                        else if (note == NoteOffCode) segment += "=== ..";
                        else segment += noteName(note) + " " + hex2(cell->instrument[c]);
                    }
                    // The row's loudest new note sets the track's level.
                    if (cell->velocity > 0) segment += " .. .. SetLevel:" + hex2(std::min(254, 2 * cell->velocity));
                }
                // A track with nothing on this row still gets its bar, since the position in the
                // line tells which track a segment belongs to. Only the bars after the last filled
                // track are trimmed.
                line += " | " + segment;
            }
            // Rows without a cell are left out; each written row carries its own number.
            if (!any) continue;
            char number[16];
            std::snprintf(number, sizeof number, "%02d", r);
            while (!line.empty() && (line.back() == ' ' || line.back() == '|')) line.pop_back();
            s += number + line + "\n";
        }
        s += "end\n";
    }
    return true;
}

}  // namespace qolv
