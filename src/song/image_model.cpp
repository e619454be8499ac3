// The image writer and the image parser, section by section in the order of the format; each
// section's writer and reader stand side by side. The parser is the one place where an image is
// read and checked: loadSong copies what it yields into the engine.
#include "song/image_model.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "song/image_limits.h"
#include "song/image_reader.h"
#include "song/song.h"

namespace qolv {

// Converts between an ImageDesc and the bytes of a song image. The writers append to one growing
// buffer in the order in which the readers consume it, so a field added or moved on one side needs
// the same change on the other. Reading only goes forward: counts from the early sections size the
// containers that later sections fill, and ParseState carries what can only be judged further on.
// Values that would break the reading end it with ImageRejected, while values that merely sound
// odd become warnings. Fields are copied in memory order with no byte swapping, hence the check
// here.
static_assert(std::endian::native == std::endian::little, "the image is little-endian and copied as it stands");

namespace {

// Builds the image in memory and, when asked, records where each section starts and how long it
// is. A section has no length of its own until the next one begins or take() is called.
class Writer {
public:
    // T decides how many bytes go out, so callers name it instead of leaving it to deduction:
    // put<int32_t>(-1) appends four bytes, put<int8_t>(-1) one.
    template <typename T>
    void put(T value) {
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out_.insert(out_.end(), bytes, bytes + sizeof(T));
    }
    void bytes(const uint8_t* data, size_t n) { out_.insert(out_.end(), data, data + n); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    // Begins the section `name` here, ending the one before it (kept only when asked for).
    void section(const std::string& name) {
        if (!sections_) return;
        // Must come before the push_back, because close() measures the last section in the list.
        close();
        sections_->push_back({name, out_.size(), 0});
    }
    void keepSections(std::vector<ImageSection>* sections) { sections_ = sections; }
    std::vector<uint8_t> take() {
        // The last section has no successor to end it, so it gets its length here, before the
        // buffer is moved out.
        if (sections_) close();
        return std::move(out_);
    }

private:
    // The length is the distance from the section's start to the current end of the buffer. The
    // header starts at 0 and writes 8 bytes, so it gets 8 when the order list begins. Before the
    // first section there is nothing to close.
    void close() {
        if (!sections_->empty()) sections_->back().bytes = out_.size() - sections_->back().offset;
    }
    std::vector<uint8_t> out_;
    std::vector<ImageSection>* sections_ = nullptr;
};

// The writer reports a description it can't encode by exception, where parseImage returns its
// reason as a string.
[[noreturn]] void unwritable(const std::string& what) { throw std::invalid_argument("cannot write image: " + what); }

// trackCount is signed, and a negative one converted straight to size_t would become a huge loop
// bound. It counts as 0 instead.
size_t trackCountOf(const ImageDesc& d) { return d.trackCount > 0 ? static_cast<size_t>(d.trackCount) : 0; }

// A float in a warning: enough digits to tell it apart, nan and inf as such.
std::string text(float value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(value));
    return buf;
}

// The notes that name one instrument byte: where the first stands and how many there are, kept
// until instrumentCount is known.
struct NamedInstrument {
    int notes = 0;
    size_t offset = 0;
    int pattern = 0, row = 0, track = 0, column = 0;
};

// What the sections read before them leave for the later ones.
struct ParseState {
    // Indexed by the raw instrument byte, so 256 entries cover any value without a bounds check.
    // The entry for InstrumentNone stays unused because readPatterns skips that byte.
    NamedInstrument named[256];
    uint64_t silentSamples = 0;  // samples compressed blocks announce beyond what they decode
};

// Ends in a space because it serves as the context put in front of a message, as in "pattern 0 row
// 4 track 1 column 0 ".
std::string cellName(const NamedInstrument& n) {
    return "pattern " + std::to_string(n.pattern) + " row " + std::to_string(n.row) + " track " +
           std::to_string(n.track) + " column " + std::to_string(n.column) + " ";
}

std::string notesText(int notes) { return notes == 1 ? "1 note names it" : std::to_string(notes) + " notes name it"; }

// ---------------------------------------------------------------- 1. header

void writeHeader(Writer& w, const ImageDesc& d) {
    w.bytes(reinterpret_cast<const uint8_t*>("QOLV"), 4);
    // The counts are narrowed to one byte here. writeImage has already refused more than 255
    // patterns or order entries, so nothing is cut off.
    w.put<uint8_t>(static_cast<uint8_t>(d.patterns.size()));
    w.put<int8_t>(d.trackCount);
    w.put<uint8_t>(static_cast<uint8_t>(d.order.size()));
    w.zeros(1);
}

void readHeader(ImageReader& r, ImageDesc& d) {
    // memcmp reads straight from the buffer, so the four bytes must be known to be there first.
    r.need(4, "magic");
    if (std::memcmp(r.here(), "QOLV", 4) != 0) rejectImage("magic at offset 0 is not \"QOLV\"");
    r.skip(4, "magic");
    size_t off = r.offset();
    const int patternCount = r.get<uint8_t>("patternCount");
    r.range(patternCount, 0, MaxPatterns, "patternCount", off);
    off = r.offset();
    // Read as signed: a byte of 0xFF is -1 and falls below the range instead of counting as 255
    // tracks.
    const int trackCount = r.get<int8_t>("trackCount");
    r.range(trackCount, 0, MaxTracks, "trackCount", off);
    if (trackCount == 0) r.warn("trackCount", "0", off, "leaves the song without tracks: it plays silence");
    // The sequencer plays orderList[playOrderIndex] from its first frame, so there must be one.
    off = r.offset();
    const int orderLength = r.get<uint8_t>("orderLength");
    r.range(orderLength, 1, MaxOrderLength, "orderLength", off);
    r.skip(1, "reserved header byte");
    // From here on the container sizes stand in for the counts: later sections loop over order,
    // patterns and tracks. The sizes must therefore be set only after the range checks. Each play
    // matrix row is 16 wide whatever trackCount is, and its unused columns stay 0.
    d.trackCount = static_cast<int8_t>(trackCount);
    d.order.assign(orderLength, 0);
    d.patterns.assign(patternCount, PatternDesc{});
    d.tracks.assign(trackCount, TrackDesc{});
    d.playMatrix.assign(orderLength, std::array<uint8_t, 16>{});
}

// ---------------------------------------------------------------- 2. order list

void writeOrderList(Writer& w, const ImageDesc& d) {
    for (uint8_t entry : d.order) w.put<uint8_t>(entry);
}

void readOrderList(ImageReader& r, ImageDesc& d) {
    for (size_t k = 0; k < d.order.size(); ++k) {
        const size_t off = r.offset();
        const int entry = r.get<uint8_t>("order entry");
        // An image with patternCount 0 gets past the header but fails here: the order list has at
        // least one entry, and no entry is below 0.
        if (entry >= static_cast<int>(d.patterns.size()))
            rejectImage("order entry " + std::to_string(k) + " value " + std::to_string(entry) + atOffset(off) +
                        " is not below patternCount " + std::to_string(d.patterns.size()));
        d.order[k] = static_cast<uint8_t>(entry);
    }
}

// ---------------------------------------------------------------- 3. rows per pattern

void writeRowsPerPattern(Writer& w, const ImageDesc& d) {
    for (const PatternDesc& p : d.patterns) w.put<uint8_t>(p.rows);
}

void readRowsPerPattern(ImageReader& r, ImageDesc& d) {
    for (size_t p = 0; p < d.patterns.size(); ++p) {
        const size_t off = r.offset();
        const int rows = r.get<uint8_t>("rowsPerPattern");
        r.context("pattern " + std::to_string(p) + " ");
        r.range(rows, 1, MaxRowsPerPattern, "rowsPerPattern", off);
        // The context goes in front of later messages as well, so it is cleared once the value it
        // describes has been checked.
        r.context("");
        d.patterns[p].rows = static_cast<uint8_t>(rows);
    }
}

// ---------------------------------------------------------------- 4. note columns

void writeNoteColumns(Writer& w, const ImageDesc& d) {
    for (const TrackDesc& t : d.tracks) w.put<uint8_t>(t.noteColumns);
}

void readNoteColumns(ImageReader& r, ImageDesc& d) {
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        const size_t off = r.offset();
        const int columns = r.get<uint8_t>("noteColumns");
        r.context("track " + std::to_string(t) + " ");
        r.range(columns, 0, MaxNoteColumns, "noteColumns", off);
        if (columns == 0) r.warn("noteColumns", "0", off, "gives the track no note column: it starts no note");
        r.context("");
        d.tracks[t].noteColumns = static_cast<uint8_t>(columns);
    }
}

// ---------------------------------------------------------------- 5. pattern data

// Byte plane by byte plane: for each cell byte, each track, each row.
void writePatterns(Writer& w, const ImageDesc& d) {
    const size_t tracks = trackCountOf(d);
    for (size_t p = 0; p < d.patterns.size(); ++p) {
        w.section("pattern " + std::to_string(p));
        const PatternDesc& pd = d.patterns[p];
        // The loops below index cells by row and track without further checks, and the reader
        // expects exactly this many, so a mismatch has to stop the writing here.
        if (pd.cells.size() != static_cast<size_t>(pd.rows) * tracks)
            unwritable("pattern " + std::to_string(p) + " holds " + std::to_string(pd.cells.size()) +
                       " cells, not rows × trackCount");
        // With 8 tracks of 64 rows a plane is 512 bytes and the pattern 38 × 512 = 19456. Within a
        // plane all rows of track 0 come first, then those of track 1, whereas cells in memory go
        // row by row.
        for (int b = 0; b < PatternCellBytes; ++b)
            for (size_t t = 0; t < tracks; ++t)
                for (size_t row = 0; row < pd.rows; ++row) w.put<uint8_t>(pd.cells[row * tracks + t][b]);
    }
}

// Goes over each pattern twice: first over the raw planes to note which instruments are named,
// then to turn the planes into cells. The first pass needs the noteColumns of every track, so that
// section must have been read before.
void readPatterns(ImageReader& r, ImageDesc& d, ParseState& state) {
    const int trackCount = d.trackCount;
    for (size_t p = 0; p < d.patterns.size(); ++p) {
        PatternDesc& pd = d.patterns[p];
        const int rows = pd.rows;
        r.context("pattern " + std::to_string(p) + " ");
        const size_t plane = static_cast<size_t>(trackCount) * rows;
        const size_t bytes = PatternCellBytes * plane;
        r.need(bytes, "cells");
        const uint8_t* base = r.here();
        const size_t baseOffset = r.offset();
        for (int t = 0; t < trackCount; ++t) {
            // Only the columns the track declares are searched. Bytes in the remaining columns are
            // still copied into the cells below, but raise no warning.
            for (int col = 0; col < d.tracks[t].noteColumns; ++col) {
                for (int row = 0; row < rows; ++row) {
                    // Note column col has its notes in plane 2 × col and its instruments in the
                    // plane after it. With 2 tracks of 4 rows a plane is 8 bytes, so column 1,
                    // track 1, row 2 has its note at 16 + 4 + 2 = 22 and its instrument at 30.
                    const size_t noteAt = (2 * col) * plane + static_cast<size_t>(t) * rows + row;
                    const size_t instrumentAt = noteAt + plane;
                    // Codes from NoteOff up carry no pitch, so an instrument byte beside them
                    // names nothing worth reporting.
                    if (base[noteAt] >= NoteOff || base[instrumentAt] == InstrumentNone) continue;
                    NamedInstrument& n = state.named[base[instrumentAt]];
                    // The first note to name a value stores its place and sets the count to 1;
                    // later ones only raise the count. One warning per value can then point at the
                    // first place and tell how many notes follow it.
                    if (n.notes++ == 0) n = {1, baseOffset + instrumentAt, static_cast<int>(p), row, t, col};
                }
            }
        }
        pd.cells.assign(plane, std::array<uint8_t, PatternCellBytes>{});
        // Undoes the plane order of writePatterns: the source index steps by plane, track and row,
        // the target by row and track, with the plane number as the byte inside the cell.
        for (int b = 0; b < PatternCellBytes; ++b)
            for (int t = 0; t < trackCount; ++t)
                for (int row = 0; row < rows; ++row)
                    pd.cells[static_cast<size_t>(row) * trackCount + t][b] =
                        base[b * plane + static_cast<size_t>(t) * rows + row];
        r.skip(bytes, "cells");
    }
    r.context("");
    // These values are beyond any possible slot, so they can be reported already. Lower ones wait
    // for readInstruments, which learns instrumentCount; the two ranges don't overlap, so no value
    // is reported twice.
    for (int value = MaxInstruments; value < InstrumentNone; ++value) {
        const NamedInstrument& n = state.named[value];
        if (n.notes == 0) continue;
        r.context(cellName(n));
        r.warn("instrument", std::to_string(value), n.offset,
               "of a note names no instrument slot: the note plays nothing (" + notesText(n.notes) + ")");
    }
    r.context("");
}

// ---------------------------------------------------------------- 6. instruments

void writeBlock(Writer& w, const SampleBlockDesc& block, uint32_t count, const std::string& where) {
    if (block.compressed) {
        // The size field is a signed 32-bit number whose value -1 marks a raw block, so a larger
        // size would turn negative and be misread.
        if (block.gsm.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            unwritable(where + " compressed block is too large");
        w.put<int32_t>(static_cast<int32_t>(block.gsm.size()));
        w.bytes(block.gsm.data(), block.gsm.size());
    } else {
        // A raw block doesn't store its sample count; the reader works it out from the zone's
        // length and format. One sample too many or too few would shift everything after it.
        if (block.raw.size() != count)
            unwritable(where + " raw block holds " + std::to_string(block.raw.size()) + " samples, the zone needs " +
                       std::to_string(count));
        w.put<int32_t>(-1);
        for (int16_t s : block.raw) w.put<int16_t>(s);
    }
}

void readBlock(ImageReader& r, uint32_t count, uint8_t sampleFormat, SampleBlockDesc& block, ParseState& state) {
    const size_t sizeOffset = r.offset();
    const int32_t blockSize = r.get<int32_t>("blockSize");
    if (blockSize == -1) {
        // Widened before doubling, since count × 2 can exceed 32 bits.
        const size_t bytes = static_cast<size_t>(count) * 2;
        // Comes before the resize so that a huge announced length is measured against the bytes
        // left in the image before memory is set aside for it.
        r.need(bytes, "raw samples");
        block.compressed = false;
        block.raw.resize(count);
        r.read(block.raw.data(), bytes, "raw samples");
        return;
    }
    // Any other negative size would move the read position backwards.
    if (blockSize < -1)
        rejectImage(r.context() + "blockSize " + std::to_string(blockSize) + atOffset(sizeOffset) +
                    " is neither -1 (raw) nor a byte count");
    // The division drops a partial trailing block: 200 bytes hold 3 whole blocks of 65 and so give
    // 960 samples. A size of 0 gives none.
    const uint64_t decoded = static_cast<uint64_t>(blockSize / GsmBlockBytes) * GsmBlockSamples;
    if (count > decoded) {
        // The sum runs over the whole image, not per zone: a zone of 1000 samples with 960 decoded
        // adds 40. It can't wrap, because a 32-bit amount is added to a 64-bit total that is
        // checked after each addition.
        state.silentSamples += count - decoded;
        if (state.silentSamples > MaxSilentSamples)
            rejectImage(r.context() + "blockSize " + std::to_string(blockSize) + atOffset(sizeOffset) +
                        " decodes " + std::to_string(decoded) + " samples for a zone of " + std::to_string(count) +
                        ": the compressed blocks of the image announce more than " +
                        std::to_string(MaxSilentSamples) + " samples beyond what they decode");
    }
    r.need(static_cast<size_t>(blockSize), "compressed bytes");
    // At most one of the two warnings is given. Neither changes the block, which is kept as it
    // stands in the image.
    if (sampleFormat != 0)
        r.warn("blockSize", std::to_string(blockSize), sizeOffset,
               "is compressed, which only sampleFormat 0 decodes (this is " + std::to_string(sampleFormat) +
                   "): its " + std::to_string(count) + " samples are 0");
    else if (count > decoded)
        r.warn("blockSize", std::to_string(blockSize), sizeOffset,
               "decodes " + std::to_string(decoded) + " samples, the zone needs " + std::to_string(count) +
                   ": the remaining " + std::to_string(count - decoded) + " are 0");
    block.compressed = true;
    // The bytes stay compressed in the description, so writing it again reproduces the block
    // exactly.
    block.gsm.assign(r.here(), r.here() + blockSize);
    r.skip(static_cast<size_t>(blockSize), "compressed bytes");
}

void writeZone(Writer& w, const ZoneDesc& zone, uint8_t sampleFormat, const std::string& where) {
    w.put<uint8_t>(zone.present ? 1 : 0);
    // An absent zone is the single byte 0, and the next zone follows directly.
    if (!zone.present) return;
    w.put<int8_t>(zone.rootKey);
    w.put<int32_t>(zone.loopStart);
    w.put<int32_t>(zone.loopEnd);
    w.put<int8_t>(zone.loopMode);
    w.put<uint32_t>(zone.length);
    w.put<int8_t>(zone.fineTune);
    w.put<float>(zone.level);
    w.put<float>(zone.filterDecay);
    const uint32_t count = storedSampleCount(zone.length, sampleFormat);
    writeBlock(w, zone.left, count, where);
    w.put<uint8_t>(zone.channels);
    // Only the value 2 brings a second block; any other channel count is stored as it is and
    // leaves the zone with the left one. readZone makes the same test.
    if (zone.channels == 2) writeBlock(w, zone.right, count, where);
}

void readZone(ImageReader& r, uint8_t sampleFormat, ZoneDesc& zone, ParseState& state) {
    // Resets the zone first, so an absent one holds only default values.
    zone = ZoneDesc{};
    zone.present = r.get<uint8_t>("present") != 0;
    if (!zone.present) return;
    zone.rootKey = r.get<int8_t>("rootKey");
    // The warnings come after the fixed fields have been read, when length is known, so the
    // offsets they point at are saved along the way.
    const size_t loopStartOffset = r.offset();
    zone.loopStart = r.get<int32_t>("loopStart");
    zone.loopEnd = r.get<int32_t>("loopEnd");
    const size_t loopModeOffset = r.offset();
    zone.loopMode = r.get<int8_t>("loopMode");
    const size_t lengthOffset = r.offset();
    zone.length = r.get<uint32_t>("length");
    zone.fineTune = r.get<int8_t>("fineTune");
    zone.level = r.get<float>("level");
    zone.filterDecay = r.get<float>("filterDecay");

    // The mixer and the voices read the data only inside 0..length-1 and the loop handling
    // compares unsigned, so no loop value leaves the buffers; these only sound unlike their names.
    const int64_t length = zone.length;
    if (zone.loopMode < LoopModeOff || zone.loopMode > LoopModePingPong)
        r.warn("loopMode", std::to_string(zone.loopMode), loopModeOffset,
               "is none of 0, 1, 2: the zone has no end handling and plays on past its samples as silence");
    if (sampleFormat == SampleFormatFull && zone.length == 0)
        r.warn("length", "0", lengthOffset, "leaves the zone without samples: it plays silence");
    // The length is held as a signed 64-bit number, so a negative loop point compares by value
    // instead of turning into a huge unsigned one. A loopEnd equal to length passes; a loop
    // 100..50 warns.
    if (zone.loopMode > LoopModeOff && (zone.loopStart < 0 || zone.loopEnd < zone.loopStart || zone.loopEnd > length))
        r.warn("loop", std::to_string(zone.loopStart) + ".." + std::to_string(zone.loopEnd), loopStartOffset,
               "is not a loop inside the zone's " + std::to_string(length) +
                   " samples: positions outside them read as 0");
    if (sampleFormat != SampleFormatFull && zone.loopMode != LoopModeOff) {
        // The last upsampled pair bends toward out[loopStart] only once that slot is written.
        const int64_t n = length / 2;
        // For a length of 1000, n is 500 and the limit 998: a loopStart of 997 passes and 998
        // warns. With a length of 0 or 1 there is no pair to speak of, so n must be at least 1.
        if (n >= 1 && !(zone.loopStart >= 0 && zone.loopStart < 2 * n - 2))
            r.warn("loopStart", std::to_string(zone.loopStart), loopStartOffset,
                   "is not below " + std::to_string(2 * n - 2) +
                       " (2n - 2 of an upsampled looping zone): the last pair repeats its sample");
    }

    // Reader and writer must get the count from the same function, because for raw data it alone
    // tells where the block ends.
    const uint32_t count = storedSampleCount(zone.length, sampleFormat);
    readBlock(r, count, sampleFormat, zone.left, state);
    // The channel count stands between the two blocks, so it can only be read once the left one
    // has been consumed.
    zone.channels = r.get<uint8_t>("channels");
    if (zone.channels == 2) readBlock(r, count, sampleFormat, zone.right, state);
}

void writeInstruments(Writer& w, const ImageDesc& d) {
    w.section("instrument count");
    w.put<int32_t>(static_cast<int32_t>(d.instruments.size()));
    for (size_t i = 0; i < d.instruments.size(); ++i) {
        w.section("instrument " + std::to_string(i));
        const InstrumentDesc& inst = d.instruments[i];
        w.put<uint8_t>(inst.kind);
        if (inst.kind != InstrumentKindSample) w.bytes(inst.patch.data(), inst.patch.size());
        w.put<uint8_t>(inst.sampleFormat);
        for (size_t z = 0; z < inst.zones.size(); ++z)
            writeZone(w, inst.zones[z], inst.sampleFormat, "instrument " + std::to_string(i) + " zone " + std::to_string(z));
    }
}

void readInstruments(ImageReader& r, ImageDesc& d, ParseState& state) {
    const size_t countOffset = r.offset();
    const int32_t count = r.get<int32_t>("instrumentCount");
    r.range(count, 0, MaxInstruments, "instrumentCount", countOffset);
    // The second half of the check begun in readPatterns: slots that could exist but that this
    // image doesn't fill. An instrumentCount of 10 reports notes naming 10 up to MaxInstruments -
    // 1.
    for (int value = count; value < MaxInstruments; ++value) {
        const NamedInstrument& n = state.named[value];
        if (n.notes == 0) continue;
        r.context(cellName(n));
        r.warn("instrument", std::to_string(value), n.offset,
               "of a note names a slot beyond instrumentCount " + std::to_string(count) +
                   ": the image loads nothing there (" + notesText(n.notes) + ")");
    }
    r.context("");
    d.instruments.assign(count, InstrumentDesc{});
    for (int i = 0; i < count; ++i) {
        InstrumentDesc& inst = d.instruments[i];
        r.context("instrument " + std::to_string(i) + " ");
        const size_t off = r.offset();
        const int kind = r.get<uint8_t>("kind");
        // Kind 5 borrows from slot 5 - 2 = 3 and so needs at least 4 instruments. The comparison
        // is with the count and not with i, so an instrument may borrow from one that comes later
        // in the image.
        if (kind >= InstrumentKindBorrow && kind - InstrumentKindBorrow >= count)
            rejectImage(r.context() + "kind " + std::to_string(kind) + atOffset(off) + " names slot " +
                        std::to_string(kind - InstrumentKindBorrow) + ", not below instrumentCount " +
                        std::to_string(count));
        inst.kind = static_cast<uint8_t>(kind);
        // Kind 0 has no patch bytes in the image; its patch keeps the default contents.
        if (kind != InstrumentKindSample) r.read(inst.patch.data(), PatchBytes, "patch");
        inst.sampleFormat = r.get<uint8_t>("sampleFormat");
        for (int z = 0; z < ZonesPerInstrument; ++z) {
            r.context("instrument " + std::to_string(i) + " zone " + std::to_string(z) + " ");
            readZone(r, inst.sampleFormat, inst.zones[z], state);
        }
    }
    r.context("");
}

// ---------------------------------------------------------------- 7, 8. reverb flag, track records

void writeTrackRecords(Writer& w, const ImageDesc& d) {
    w.section("reverb flag");
    w.put<uint8_t>(d.reverbEnabled);
    w.section("track records");
    for (const TrackDesc& t : d.tracks) {
        w.put<float>(t.cutoff);
        w.put<float>(t.cutoffSlide);
        w.put<float>(t.pan);
        w.put<int32_t>(t.filterType);
        w.put<int32_t>(t.resonance);
        w.zeros(8);
        // A record is 33 bytes without this field and 37 with it, so the reverb flag has to be
        // written before the records.
        if (d.reverbEnabled) w.put<float>(t.reverbSend);
        w.put<int32_t>(t.delaySend);
        w.put<int8_t>(t.voiceCount);
    }
}

void readTrackRecords(ImageReader& r, ImageDesc& d) {
    // Also decides whether readSongSettings finds the tap lists, so the flag must be in the
    // description before that section is read.
    d.reverbEnabled = r.get<uint8_t>("reverbEnabled");
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        TrackDesc& tr = d.tracks[t];
        r.context("track " + std::to_string(t) + " ");
        tr.cutoff = r.get<float>("cutoff");
        tr.cutoffSlide = r.get<float>("cutoffSlide");
        tr.pan = r.get<float>("pan");
        tr.filterType = r.get<int32_t>("filterType");
        tr.resonance = r.get<int32_t>("resonance");
        r.skip(8, "reserved");
        if (d.reverbEnabled) tr.reverbSend = r.get<float>("reverbSend");
        tr.delaySend = r.get<int32_t>("delaySend");
        const size_t off = r.offset();
        tr.voiceCount = r.get<int8_t>("voiceCount");
        // The lower end is the smallest value the type holds, so only too many voices are out of
        // range. Zero and negative counts are accepted with a warning.
        r.range(tr.voiceCount, std::numeric_limits<int8_t>::min(), VoicesPerTrack, "voiceCount", off);
        if (tr.voiceCount <= 0)
            r.warn("voiceCount", std::to_string(tr.voiceCount), off,
                   "leaves the track no voice to render: its notes are silent");
    }
    r.context("");
}

// ---------------------------------------------------------------- 9. song settings

void writeSongSettings(Writer& w, const ImageDesc& d) {
    w.put<int32_t>(d.reverbSize);
    w.put<int32_t>(d.tempo);
    w.put<int32_t>(d.rowsPerBeat);
    w.put<float>(d.masterVolume);
    w.zeros(1);
    w.put<float>(d.reverbDiffusion);
    if (d.reverbEnabled) {
        // One count serves both lists: all delays come first, then all gains. That is why
        // writeImage insists on equal lengths and on at most 127, the most a signed byte holds.
        w.put<int8_t>(static_cast<int8_t>(d.reverbTapDelay.size()));
        for (int32_t length : d.reverbTapDelay) w.put<int32_t>(length);
        for (float gain : d.reverbTapGain) w.put<float>(gain);
    }
    w.put<int32_t>(d.delayLengthLeft);
    w.put<int32_t>(d.delayLengthRight);
    w.put<float>(d.delayFeedbackLeft);
    w.put<float>(d.delayFeedbackRight);
    w.zeros(4);
}

void readSongSettings(ImageReader& r, ImageDesc& d) {
    size_t off = r.offset();
    d.reverbSize = r.get<int32_t>("reverbSize");
    if (d.reverbSize < 0)
        r.warn("reverbSize", std::to_string(d.reverbSize), off,
               "is negative: the all-pass read starts are held at their write positions");
    const size_t tempoOffset = r.offset();
    d.tempo = r.get<int32_t>("tempo");
    d.rowsPerBeat = r.get<int32_t>("rowsPerBeat");
    // samplesPerRow divides by the product.
    const int64_t beatRows = static_cast<int64_t>(d.tempo) * d.rowsPerBeat;
    // The product is taken in 64 bits, since 65536 × 65536 would wrap to 0 in 32. Zero and a
    // single negative factor are refused, while -120 × -4 = 480 passes and is only warned about.
    if (beatRows <= 0)
        rejectImage("tempo " + std::to_string(d.tempo) + " times rowsPerBeat " + std::to_string(d.rowsPerBeat) +
                    atOffset(tempoOffset) + " is not positive");
    if (d.tempo < 0)
        r.warn("tempo", std::to_string(d.tempo) + " and rowsPerBeat " + std::to_string(d.rowsPerBeat), tempoOffset,
               "are both negative: only their product counts");
    // Tempo 125 with 4 rows per beat gives 2646000 / 500 = 5292 samples per row. A product of
    // exactly 2646000 still gives 1; anything above it divides down to 0.
    if (beatRows > SamplesPerMinute)
        r.warn("tempo", std::to_string(d.tempo) + " times rowsPerBeat " + std::to_string(d.rowsPerBeat),
               tempoOffset,
               "exceeds " + std::to_string(SamplesPerMinute) + ": samplesPerRow is 0 and every row lasts one frame");
    d.masterVolume = r.get<float>("masterVolume");
    r.skip(1, "reserved song byte");
    d.reverbDiffusion = r.get<float>("reverbDiffusion");
    // With the reverb off both lists stay empty, as no tap count is stored then.
    d.reverbTapDelay.clear();
    d.reverbTapGain.clear();
    if (d.reverbEnabled) {
        off = r.offset();
        const int taps = r.get<int8_t>("reverbTapCount");
        r.range(taps, 0, MaxReverbTaps, "reverbTapCount", off);
        for (int k = 0; k < taps; ++k) {
            off = r.offset();
            const int32_t length = r.get<int32_t>("reverbTapDelay");
            // The longest delay that fits is 24999, as 4 × 24999 = 99996; 25000 asks for 100000
            // and warns. Widening keeps the product from overflowing for large lengths.
            if (length < 0 || 4 * static_cast<int64_t>(length) > CombCapacity - 1) {
                r.context("comb " + std::to_string(k) + " ");
                r.warn("reverbTapDelay", std::to_string(length), off,
                       "asks for a delay outside the comb's " + std::to_string(CombCapacity) +
                           " entries: its read start is held inside them");
                r.context("");
            }
            d.reverbTapDelay.push_back(length);
        }
        for (int k = 0; k < taps; ++k) d.reverbTapGain.push_back(r.get<float>("reverbTapGain"));
    }
    // Both lengths get the same check, in the order in which they stand in the image. A length
    // equal to the ring length is still accepted.
    for (int32_t* length : {&d.delayLengthLeft, &d.delayLengthRight}) {
        const char* field = length == &d.delayLengthLeft ? "delayLengthLeft" : "delayLengthRight";
        off = r.offset();
        *length = r.get<int32_t>(field);
        if (*length < 0 || *length > DelayRingLength)
            r.warn(field, std::to_string(*length), off,
                   "is outside 0.." + std::to_string(DelayRingLength) +
                       ": the read position starts outside the delay ring and reads silence until it comes back");
    }
    d.delayFeedbackLeft = r.get<float>("delayFeedbackLeft");
    d.delayFeedbackRight = r.get<float>("delayFeedbackRight");
    r.skip(4, "reserved song bytes");
}

// ---------------------------------------------------------------- 10. play matrix

void writePlayMatrix(Writer& w, const ImageDesc& d) {
    const size_t tracks = trackCountOf(d);
    // Rows hold 16 entries, but the writer doesn't limit trackCount to that; tracks past the end
    // of a row are written as 0.
    for (const auto& row : d.playMatrix)
        for (size_t t = 0; t < tracks; ++t) w.put<uint8_t>(t < row.size() ? row[t] : 0);
}

void readPlayMatrix(ImageReader& r, ImageDesc& d) {
    const size_t tracks = d.tracks.size();
    r.need(d.playMatrix.size() * tracks, "playMatrix");
    // Fills only the first trackCount entries of each 16-wide row and relies on trackCount being
    // no larger than that. The rest keep the 0 from readHeader.
    for (auto& row : d.playMatrix) r.read(row.data(), tracks, "playMatrix");
}

// ---------------------------------------------------------------- 11. track LFOs

void writeTrackLfos(Writer& w, const ImageDesc& d) {
    for (const TrackDesc& t : d.tracks) {
        w.put<uint8_t>(t.lfoEnabled);
        // A track without an LFO takes one byte, one with it nine.
        if (!t.lfoEnabled) continue;
        w.put<float>(t.lfoRate);
        w.put<float>(t.lfoDepth);
    }
}

void readTrackLfos(ImageReader& r, ImageDesc& d) {
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        TrackDesc& tr = d.tracks[t];
        r.context("track " + std::to_string(t) + " ");
        tr.lfoEnabled = r.get<uint8_t>("lfoEnabled");
        tr.lfoRate = tr.lfoDepth = 0.0f;
        if (tr.lfoEnabled) {
            const size_t off = r.offset();
            tr.lfoRate = r.get<float>("lfoRate");
            tr.lfoDepth = r.get<float>("lfoDepth");
            // The negated form also catches NaN, which fails both comparisons. A rate of exactly
            // 360 warns too. Any other nonzero lfoEnabled still has its two floats read but not
            // checked.
            if (tr.lfoEnabled == 1 && !(tr.lfoRate >= 0.0f && tr.lfoRate < LfoTableDegrees))
                r.warn("lfoRate", text(tr.lfoRate), off,
                       "is outside [0, 360): the phase leaves the degree table, where the LFO adds nothing");
        }
    }
    r.context("");
}

// ---------------------------------------------------------------- 12. track choruses

void writeTrackChoruses(Writer& w, const ImageDesc& d) {
    for (const TrackDesc& t : d.tracks) {
        w.put<uint8_t>(t.chorusEnabled);
        // The record is one byte when the chorus is off and 25 when it is on.
        if (!t.chorusEnabled) continue;
        w.put<float>(t.chorusInputGain);
        w.put<float>(t.chorusPhaseOffset);
        w.put<float>(t.chorusRate);
        w.put<float>(t.chorusDepth);
        w.put<float>(t.chorusFeedback);
        w.put<int32_t>(t.chorusDelay);
    }
}

void readTrackChoruses(ImageReader& r, ImageDesc& d) {
    // Used for the three values the read-head speeds depend on; the input gain and the feedback
    // are read without it.
    auto finite = [&r](float value, const char* field, size_t offset) {
        if (!std::isfinite(value))
            r.warn(field, text(value), offset,
                   "is not a finite number: the read-head speeds are NaN and the heads are held at 0");
    };
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        TrackDesc& tr = d.tracks[t];
        r.context("track " + std::to_string(t) + " ");
        tr.chorusEnabled = r.get<uint8_t>("chorusEnabled");
        tr.chorusInputGain = tr.chorusPhaseOffset = tr.chorusRate = tr.chorusDepth = tr.chorusFeedback = 0.0f;
        tr.chorusDelay = 0;
        if (!tr.chorusEnabled) continue;
        tr.chorusInputGain = r.get<float>("chorusInputGain");
        size_t off = r.offset();
        tr.chorusPhaseOffset = r.get<float>("chorusPhaseOffset");
        finite(tr.chorusPhaseOffset, "chorusPhaseOffset", off);
        off = r.offset();
        tr.chorusRate = r.get<float>("chorusRate");
        finite(tr.chorusRate, "chorusRate", off);
        off = r.offset();
        tr.chorusDepth = r.get<float>("chorusDepth");
        finite(tr.chorusDepth, "chorusDepth", off);
        tr.chorusFeedback = r.get<float>("chorusFeedback");
        off = r.offset();
        tr.chorusDelay = r.get<int32_t>("chorusDelay");
        if (tr.chorusDelay < 0 || tr.chorusDelay > ChorusRingLength - 1)
            r.warn("chorusDelay", std::to_string(tr.chorusDelay), off,
                   "is outside 0.." + std::to_string(ChorusRingLength - 1) +
                       ": the read heads start outside the ring and are held at 0");
    }
    r.context("");
}

// ---------------------------------------------------------------- 13. track trailer

void writeTrackTrailer(Writer& w, const ImageDesc& d) { w.zeros(trackCountOf(d)); }

// One byte per track is stepped over and not kept, so an image that is read and written again has
// zeros here.
void readTrackTrailer(ImageReader& r, const ImageDesc& d) { r.skip(d.tracks.size(), "track trailer"); }

// ---------------------------------------------------------------- 14. instrument extras

void writeInstrumentExtras(Writer& w, const ImageDesc& d) {
    w.put<uint8_t>(d.instrumentExtras);
    if (d.instrumentExtras) {
        w.bytes(d.rowSync.data(), d.rowSync.size());
        for (int16_t rows : d.rowSyncRows) w.put<int16_t>(rows);
    }
    // Present with or without the extras, and placed between the row sync tables and the default
    // levels, so the extras can't be handled in one block.
    w.put<float>(d.reverbDamping);
    if (d.instrumentExtras)
        for (float level : d.defaultLevel) w.put<float>(level);
}

void readInstrumentExtras(ImageReader& r, ImageDesc& d) {
    d.instrumentExtras = r.get<uint8_t>("instrumentExtras");
    d.rowSync.fill(0);
    d.rowSyncRows.fill(0);
    d.defaultLevel.fill(0.0f);
    if (d.instrumentExtras) {
        // The tables cover all MaxInstruments slots, however many instruments the image holds.
        r.read(d.rowSync.data(), MaxInstruments, "rowSync");
        for (int i = 0; i < MaxInstruments; ++i) {
            const size_t off = r.offset();
            d.rowSyncRows[i] = r.get<int16_t>("rowSyncRows");
            // A row count is only of interest where the slot's rowSync is set; elsewhere a zero or
            // negative one passes without a word.
            if (d.rowSync[i] != 0 && d.rowSyncRows[i] <= 0) {
                r.context("instrument " + std::to_string(i) + " ");
                r.warn("rowSyncRows", std::to_string(d.rowSyncRows[i]), off,
                       "of a rowSync slot is not positive: a note of it gets a step of no defined pitch");
                r.context("");
            }
        }
    }
    d.reverbDamping = r.get<float>("reverbDamping");
    if (d.instrumentExtras)
        for (float& level : d.defaultLevel) level = r.get<float>("defaultLevel");
}

// ---------------------------------------------------------------- 15. trailer

void writeTrailer(Writer& w) { w.zeros(2); }

void readTrailer(ImageReader& r) {
    r.skip(2, "trailer");
    // Surplus bytes only warn, since everything needed has been read by now.
    if (r.offset() != r.size())
        r.warn("trailing bytes", std::to_string(r.size() - r.offset()), r.offset(),
               "after the end of the image are ignored");
}

// The calls follow the image layout and also depend on one another: patterns need the row counts
// and note columns, instruments need the names gathered from the patterns, and the song settings
// need the reverb flag read with the track records.
void parse(ImageReader& r, ImageDesc& d) {
    ParseState state;
    readHeader(r, d);
    readOrderList(r, d);
    readRowsPerPattern(r, d);
    readNoteColumns(r, d);
    readPatterns(r, d, state);
    readInstruments(r, d, state);
    readTrackRecords(r, d);
    readSongSettings(r, d);
    readPlayMatrix(r, d);
    readTrackLfos(r, d);
    readTrackChoruses(r, d);
    readTrackTrailer(r, d);
    readInstrumentExtras(r, d);
    readTrailer(r);
}

}  // namespace

// Checks first what the fields can't hold or what would put the sections out of step, so nothing
// is written for such a description. It doesn't apply all of the parser's limits: an empty order
// list can be written, but parseImage rejects it.
std::vector<uint8_t> writeImage(const ImageDesc& d, std::vector<ImageSection>* sections) {
    const size_t tracks = trackCountOf(d);
    if (d.patterns.size() > 255) unwritable("more than 255 patterns");
    if (d.order.size() > 255) unwritable("more than 255 order entries");
    if (d.tracks.size() != tracks)
        unwritable("tracks holds " + std::to_string(d.tracks.size()) + " records for trackCount " +
                   std::to_string(d.trackCount));
    if (d.playMatrix.size() != d.order.size()) unwritable("playMatrix rows differ from the order length");
    if (d.reverbEnabled && d.reverbTapDelay.size() != d.reverbTapGain.size())
        unwritable("reverbTapDelay and reverbTapGain differ in length");
    if (d.reverbEnabled && d.reverbTapDelay.size() > 127) unwritable("more than 127 reverb taps");
    if (d.instruments.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) unwritable("too many instruments");

    Writer w;
    // The caller's list is replaced, unlike the warnings of parseImage, which are added to what is
    // there.
    if (sections) sections->clear();
    w.keepSections(sections);
    w.section("header");
    writeHeader(w, d);
    w.section("order list");
    writeOrderList(w, d);
    w.section("rows per pattern");
    writeRowsPerPattern(w, d);
    w.section("note columns");
    writeNoteColumns(w, d);
    // This writer and the two after it open their sections themselves, because each of them covers
    // more than one.
    writePatterns(w, d);
    writeInstruments(w, d);
    writeTrackRecords(w, d);
    w.section("song settings");
    writeSongSettings(w, d);
    w.section("play matrix");
    writePlayMatrix(w, d);
    w.section("track LFOs");
    writeTrackLfos(w, d);
    w.section("track choruses");
    writeTrackChoruses(w, d);
    w.section("track trailer");
    writeTrackTrailer(w, d);
    w.section("instrument extras");
    writeInstrumentExtras(w, d);
    w.section("trailer");
    writeTrailer(w);
    return w.take();
}

// Returns an empty string on success and the reason otherwise. The work is done on local objects,
// so after a rejection both desc and warnings are as the caller left them, even if warnings had
// been found before it.
std::string parseImage(const uint8_t* image, size_t size, ImageDesc& desc, std::vector<ImageWarning>* warnings) {
    // A null pointer with size 0 is let through and handled as an empty image.
    if (image == nullptr && size != 0) return "no image";
    std::vector<ImageWarning> found;
    try {
        ImageDesc parsed;
        ImageReader r(image, size, warnings ? &found : nullptr);
        parse(r, parsed);
        // Reached only when the whole image has been read, so desc never holds half of one.
        desc = std::move(parsed);
    } catch (const ImageRejected& r) {
        return r.reason;
    }
    if (warnings) warnings->insert(warnings->end(), found.begin(), found.end());
    return {};
}

std::string validateImage(const uint8_t* image, size_t size) {
    ImageDesc ignored;
    // Runs the full parse, so it accepts exactly the images parseImage accepts; the description is
    // thrown away and no warnings are gathered.
    return parseImage(image, size, ignored);
}

}  // namespace qolv
