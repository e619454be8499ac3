/*
 * Parses a MIDI file held in memory into one time-ordered list of notes and one tempo.
 * readMidiFile checks the header, walks the chunks and gives each track chunk to readTrack through
 * a Reader bounded to that chunk. The tracks append to the same song and share the tempo state, so
 * the earliest tempo wins across all of them. Notes are referred to by their index while tracks
 * are read, so the sort has to wait until the last track is done. The first failure ends the read
 * with its reason in error.
 */
#include "midi_file.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qolv {

namespace {

// A bounded reader over one stretch of the file; offsets in messages are from the file start.
struct Reader {
    const uint8_t* data;
    size_t end;
    // Never passes end, which keeps the subtraction in need from wrapping.
    size_t pos;
    std::string& error;

    bool fail(const std::string& what) {
        error = what + " at byte " + std::to_string(pos);
        return false;
    }
    bool need(size_t n, const char* what) {
        // Compares with what is left instead of adding n to pos, so a huge length from the file
        // cannot overflow the sum.
        if (end - pos < n) return fail(std::string("the file ends inside ") + what);
        return true;
    }
    bool u8(uint8_t& v, const char* what) {
        if (!need(1, what)) return false;
        v = data[pos++];
        return true;
    }
    // Reads a big-endian number of up to four bytes: 01 E0 gives 1 * 256 + 224 = 480.
    bool be(uint32_t& v, int bytes, const char* what) {
        if (!need(static_cast<size_t>(bytes), what)) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | data[pos++];
        return true;
    }
    // A variable-length quantity: at most four bytes (28 bits).
    bool varlen(uint32_t& v, const char* what) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!u8(b, what)) return false;
            // Each byte adds its low seven bits, and a set top bit means another follows: 81 48
            // gives 1 * 128 + 72 = 200.
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return fail(std::string("a variable-length number longer than four bytes in ") + what);
    }
};

// Appends one track's notes to song. Time starts again at 0 for each track, since tracks run side
// by side. tempoSeen and tempoTick carry over from the tracks read before.
bool readTrack(Reader& r, int trackIndex, MidiSong& song, bool& tempoSeen, int64_t& tempoTick) {
    const std::string where = "track " + std::to_string(trackIndex + 1);
    int64_t tick = 0;
    // 0 means that no status is in force; a real one has its top bit set.
    uint8_t running = 0;
    std::array<int, 16> program{};
    // Notes that sound, by channel and key; a note-off ends the earliest.
    std::vector<std::vector<size_t>> open(16 * 128);
    while (r.pos < r.end) {
        uint32_t delta;
        if (!r.varlen(delta, "an event time")) return false;
        tick += delta;
        // One delta is below 2^28, so the 64-bit sum cannot overflow before this check stops it.
        if (tick > MaxMidiTicks) return r.fail(where + ": the time runs past " + std::to_string(MaxMidiTicks) + " ticks");
        uint8_t status;
        if (!r.u8(status, "an event")) return false;
        if (status < 0x80) {
            if (running == 0) return r.fail(where + ": a data byte with no status before it");
            --r.pos;  // running status: this byte is the first data byte
            status = running;
        }
        if (status == 0xFF) {
            uint8_t type;
            uint32_t length;
            if (!r.u8(type, "a meta event") || !r.varlen(length, "a meta event")) return false;
            // Checked before the tempo bytes are read in place and before pos skips the event.
            if (!r.need(length, "a meta event")) return false;
            if (type == 0x51 && length == 3) {
                const uint32_t t = (uint32_t(r.data[r.pos]) << 16) | (uint32_t(r.data[r.pos + 1]) << 8) | r.data[r.pos + 2];
                if (t == 0) return r.fail(where + ": a tempo of 0 microseconds per quarter note");
                ++song.tempoEvents;
                // A later track can hold an earlier tempo, so ticks are compared, not file order.
                // With a tempo at tick 960 in track 1 and one at tick 0 in track 2, the second
                // replaces the first. At equal ticks the one read first stays.
                if (!(tempoSeen && tempoTick <= tick)) {
                    song.tempo = t;
                    tempoSeen = true;
                    tempoTick = tick;
                }
            }
            // Skips the whole event by its stated length, so types not handled here pass without
            // harm to the reading position.
            r.pos += length;
            running = 0;  // a meta event ends running status, as a system exclusive one does
            if (type == 0x2F) break;  // end of track
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            uint32_t length;
            if (!r.varlen(length, "a system exclusive event") || !r.need(length, "a system exclusive event"))
                return false;
            r.pos += length;
            running = 0;
            continue;
        }
        if (status >= 0xF0) return r.fail(where + ": status byte " + std::to_string(status) + " has no place in a file");
        running = status;
        const int kind = status & 0xF0;
        const int channel = status & 0x0F;
        const int dataBytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        uint8_t d[2] = {0, 0};
        for (int i = 0; i < dataBytes; ++i) {
            if (!r.u8(d[i], "a channel event")) return false;
            // Refusing a set top bit also keeps the key within 0..127, which the index into open
            // relies on. The step back makes the reported offset that of the offending byte.
            if (d[i] & 0x80) {
                --r.pos;
                return r.fail(where + ": a channel event cut short by a status byte");
            }
        }
        if (kind == 0xC0) {
            program[channel] = d[0];
        } else if (kind == 0x90 && d[1] > 0) {
            // Counts the notes of all tracks read so far, not just this one.
            if (song.notes.size() >= MaxMidiNotes)
                return r.fail("more than " + std::to_string(MaxMidiNotes) + " notes");
            MidiNote n;
            n.channel = channel;
            n.key = d[0];
            n.velocity = d[1];
            n.program = program[channel];
            // The end is provisional until a note-off or the end of the track sets it.
            n.start = n.end = tick;
            // One slot for each channel and key: channel 9, key 36 is 9 * 128 + 36 = 1188. The
            // index is stored because push_back may move the notes.
            open[channel * 128 + d[0]].push_back(song.notes.size());
            song.notes.push_back(n);
        } else if (kind == 0x80 || kind == 0x90) {
            auto& sounding = open[channel * 128 + d[0]];
            if (!sounding.empty()) {
                song.notes[sounding.front()].end = tick;
                sounding.erase(sounding.begin());
            }
        }
    }
    for (auto& sounding : open)
        for (size_t i : sounding) song.notes[i].end = tick;
    return true;
}

}  // namespace

// Starts from a fresh song. After a failure song may hold part of the file, so it is to be used
// only when the result is true.
bool readMidiFile(const uint8_t* data, size_t size, MidiSong& song, std::string& error) {
    song = MidiSong{};
    if (size > MaxMidiFileBytes) {
        error = "larger than " + std::to_string(MaxMidiFileBytes) + " bytes";
        return false;
    }
    Reader r{data, size, 0, error};
    if (size < 4 || std::string(reinterpret_cast<const char*>(data), 4) != "MThd") {
        error = "not a standard MIDI file (no MThd header)";
        return false;
    }
    r.pos = 4;
    uint32_t headerLength = 0, format = 0, tracks = 0, division = 0;
    if (!r.be(headerLength, 4, "the header")) return false;
    if (headerLength < 6) return r.fail("a header of " + std::to_string(headerLength) + " bytes (6 needed)");
    if (!r.need(headerLength, "the header")) return false;
    // A header longer than the six bytes read here is allowed; the rest of it is skipped.
    const size_t headerEnd = r.pos + headerLength;
    // These three results can be ignored: at least six bytes were just found to be there.
    r.be(format, 2, "the header");
    r.be(tracks, 2, "the header");
    r.be(division, 2, "the header");
    r.pos = headerEnd;
    if (format > 1) {
        // Moves back to the format field, 4 bytes of tag and 4 of length into the file, so that
        // the message names its offset. The division field is at 12 likewise.
        r.pos = 8;
        return r.fail("format " + std::to_string(format) + " (only formats 0 and 1 are read)");
    }
    if (division & 0x8000) {
        r.pos = 12;
        return r.fail("SMPTE time division (only ticks per quarter note are read)");
    }
    if (division == 0) {
        r.pos = 12;
        return r.fail("0 ticks per quarter note");
    }
    if (tracks == 0) return r.fail("a file of no tracks");
    if (format == 0 && tracks != 1) return r.fail("format 0 with " + std::to_string(tracks) + " tracks");
    if (tracks > static_cast<uint32_t>(MaxMidiTracks)) return r.fail("more than " + std::to_string(MaxMidiTracks) + " tracks");
    song.format = static_cast<int>(format);
    song.ticksPerQuarter = static_cast<int>(division);

    bool tempoSeen = false;
    int64_t tempoTick = 0;
    int found = 0;
    // Only track chunks count toward the number in the header, and bytes after the last of them
    // are not looked at.
    while (found < static_cast<int>(tracks)) {
        if (r.pos == size) return r.fail("the file ends after " + std::to_string(found) + " of " + std::to_string(tracks) + " tracks");
        uint32_t length = 0;
        if (!r.need(8, "a chunk header")) return false;
        const bool isTrack = std::string(reinterpret_cast<const char*>(data + r.pos), 4) == "MTrk";
        r.pos += 4;
        r.be(length, 4, "a chunk header");
        if (!r.need(length, "a chunk")) return false;
        if (!isTrack) {  // chunks of other kinds are skipped, as the format asks
            r.pos += length;
            continue;
        }
        // Keeps the whole file's data pointer and bounds only the end, so offsets in messages stay
        // file offsets.
        Reader track{data, r.pos + length, r.pos, error};
        if (!readTrack(track, found, song, tempoSeen, tempoTick)) return false;
        // Goes by the chunk's length, not by where the track reader stopped, since an end-of-track
        // event may come before the chunk's last byte.
        r.pos += length;
        ++found;
    }
    song.hasTempo = tempoSeen;
    song.trackChunks = found;
    // Being stable, the sort leaves notes of equal start, channel and key in the order they were
    // read.
    std::stable_sort(song.notes.begin(), song.notes.end(), [](const MidiNote& a, const MidiNote& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.channel != b.channel) return a.channel < b.channel;
        return a.key < b.key;
    });
    return true;
}

}  // namespace qolv
