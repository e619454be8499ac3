// Writes an image description as a song source: every block printed from its field table, and
// one file per sample block beside the source.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "source/file_io.h"
#include "song/song.h"
#include "source/song_source.h"
#include "source/sound_bytes.h"
#include "source/source_fields.h"
#include "source/gsm_encode.h"
#include "source/source_float.h"

namespace qolv {

namespace fs = std::filesystem;

namespace {

// The quote and the backslash are escaped because either would change where the string ends.
std::string quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string f(float v) { return formatSourceFloat(v); }
std::string i(int64_t v) { return std::to_string(v); }

// Which gates are open for the block being written.
struct Gates {
    // reverb and extras come from the image, lfo and chorus from a track, so build works on a copy
    // of the gates for each track. A field with any other gate is printed in every case.
    bool reverb = false, lfo = false, chorus = false, extras = false;
    bool open(FieldGate g) const {
        switch (g) {
            case FieldGate::ReverbEnabled: return reverb;
            case FieldGate::LfoEnabled: return lfo;
            case FieldGate::ChorusEnabled: return chorus;
            case FieldGate::InstrumentExtras: return extras;
            default: return true;
        }
    }
};

// Collects the source text in s_ and the sample files in files_ before anything reaches the disk.
// build fills both, then either run writes them or take moves them out, which leaves the writer
// empty. The image is held by reference and must outlive the writer. When build fails, the part
// already collected stays in the members and is not to be used.
class Writer {
public:
    Writer(const ImageDesc& d, fs::path dir) : d_(d), dir_(std::move(dir)) {}
    // The source text and its sample files, in memory.
    bool build(std::string& error);
    // build, then the files on disk.
    bool run(std::string& error);
    SongSourceText take() { return {std::move(s_), std::move(files_)}; }

private:
    const ImageDesc& d_;
    fs::path dir_;
    std::string s_;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;

    void line(const std::string& text) { s_ += text + "\n"; }

    // Prints the fields of a table whose gates are open; Special fields call `special`.
    template <class R, class Special>
    void fields(std::span<const Field<R>> table, const R& record, const char* indent, const Gates& gates,
                Special special) {
        // The table's order is the order of the lines in the source.
        for (const auto& fd : table) {
            if (!gates.open(fd.gate)) continue;
            std::string value;
            switch (fd.type) {
                case FieldType::Float: value = f(fieldFloat(record, fd)); break;
                case FieldType::Named: {
                    int64_t v = fieldInt(record, fd);
                    const char* name = fd.names->nameOf(int(v));
                    // A value without a name is printed as a number, which namedArg accepts as
                    // well.
                    value = name ? std::string(name) : i(v);
                    break;
                }
                case FieldType::Note: {
                    int64_t v = fieldInt(record, fd);
                    // Only 0 up to just below NoteOff have note names; a value outside that is
                    // printed as a number, which noteArg reads back.
                    value = v >= 0 && v < NoteOff ? sourceNoteName(int(v)) : i(v);
                    break;
                }
                // The handler prints its own lines, so continue skips the common line below.
                case FieldType::Special: special(fd); continue;
                // Flags are printed as numbers rather than on or off, so a byte other than 0 or 1
                // is kept.
                default: value = i(fieldInt(record, fd)); break;
            }
            line(std::string(indent) + fd.name + " " + value);
        }
    }
    template <class R>
    void fields(std::span<const Field<R>> table, const R& record, const char* indent, const Gates& gates) {
        // Without a handler, a Special field prints nothing.
        fields(table, record, indent, gates, [](const Field<R>&) {});
    }

    bool block(const SampleBlockDesc& b, size_t count, int rate, const std::string& base, const char* which,
               std::string& error);
    void patch(const Patch& p);
    static std::string cell(const std::array<uint8_t, PatternCellBytes>& c, int noteColumns);
};

// Each value is read from the patch's bytes at the offset in its table entry, so the table decides
// both what is read and the order of the lines.
void Writer::patch(const Patch& p) {
    line("  patch");
    for (const PatchField& fd : patchFields()) {
        std::string text = std::string("    ") + fd.name;
        switch (fd.type) {
            case PatchFieldType::Byte:
            case PatchFieldType::SignedByte: {
                // The same byte can mean two numbers: 200 prints as 200 for Byte and as -56 for
                // SignedByte.
                int v = fd.type == PatchFieldType::Byte ? int(p[fd.offset]) : int(int8_t(p[fd.offset]));
                const char* name = fd.names ? fd.names->nameOf(v) : nullptr;
                text += " " + (name ? std::string(name) : i(v));
                break;
            }
            case PatchFieldType::Flag: text += " " + i(p[fd.offset]); break;
            case PatchFieldType::Float: text += " " + f(patchFloat(p, fd.offset)); break;
            case PatchFieldType::Envelope:
                // An envelope is four floats in a row, 4 bytes apart, printed on one line.
                for (size_t k = 0; k < 4; ++k) text += " " + f(patchFloat(p, fd.offset + 4 * k));
                break;
            // patchU32 gives the bits; the cast restores the sign, so 0xFFFFFFFF prints as -1.
            case PatchFieldType::Int32: text += " " + i(int32_t(patchU32(p, fd.offset))); break;
            case PatchFieldType::Int64: text += " " + i(patchI64(p, fd.offset)); break;
            case PatchFieldType::ModCell: continue;  // the rows below give every cell
            case PatchFieldType::ModRows: {
                // Labels the columns in a line that starts with ';', then four rows of eight
                // values follow. The rows write themselves, so the text begun above is dropped.
                std::string header = "    ;      row  ";
                for (const char* c : ModColumnNames) header += std::string(" ") + c;
                line(header);
                for (int r = 0; r < 4; ++r) {
                    std::string row = std::string("    ") + fd.name + " " + ModRowNames[r];
                    for (int c = 0; c < 8; ++c) row += " " + f(patchFloat(p, modCell(r, c)));
                    line(row);
                }
                continue;
            }
        }
        line(text);
    }
    line("  end");
}

// Adds one sample file and the zone line that names it. GSM bytes are passed on unchanged and
// without a look at count; raw samples are wrapped as a WAV file at the given rate.
bool Writer::block(const SampleBlockDesc& b, size_t count, int rate, const std::string& base, const char* which,
                   std::string& error) {
    std::vector<uint8_t> bytes;
    std::string name;
    if (b.compressed) {
        name = base + "_" + which + ".gsm";
        bytes = b.gsm;
        // An image's block may end in part of a frame; the source says so, to keep it.
        const bool partial = b.gsm.size() % GsmWavBlockBytes != 0;
        line(std::string("    ") + which + " " + SourceGsmFile + " " + quote(name) + (partial ? std::string(" ") + GsmPartial : ""));
    } else {
        // buildZoneSamples demands this same count when it reads the file back, so a mismatch is
        // reported now instead of giving a source that would be refused.
        if (b.raw.size() != count) {
            error = "a raw block of " + base + " holds " + std::to_string(b.raw.size()) + " samples; its zone needs " +
                    std::to_string(count);
            return false;
        }
        name = base + "_" + which + ".wav";
        if (!encodeWavBytes(b.raw, rate, bytes, error)) return false;
        line(std::string("    ") + which + " " + SourceFile + " " + quote(name) + " " + EncodingRaw);
    }
    // Reached only after the encoding worked, so a failed block leaves no entry in files_.
    files_.push_back({name, std::move(bytes)});
    return true;
}

// A cell is printed as note and instrument pairs, then volume, pan and two effects. Note column k
// takes bytes 2k and 2k+1, so column 1 is read from bytes 2 and 3.
std::string Writer::cell(const std::array<uint8_t, PatternCellBytes>& c, int noteColumns) {
    std::string s;
    for (int k = 0; k < noteColumns; ++k) {
        uint8_t note = c[size_t(2 * k)], ins = c[size_t(2 * k + 1)];
        // Values above NoteOff other than NoteEmpty have no notation, so they are kept as '$' and
        // their hex digits.
        s += note < NoteOff ? sourceNoteName(note) : note == NoteOff ? "===" : note == NoteEmpty ? "..." : "$" + hex2(note);
        s += " ";
        s += ins == InstrumentNone ? ".." : hex2(ins);
        s += " ";
    }
    s += c[CellVolume] == 255 ? ".." : hex2(c[CellVolume]);
    s += " ";
    s += c[CellPan] == 255 ? ".." : hex2(c[CellPan]);
    for (int e = 0; e < 2; ++e) {
        uint8_t type = c[size_t(CellEffect1 + 2 * e)], param = c[size_t(CellParam1 + 2 * e)];
        std::string fx;
        // Only a pair of zeros is an empty effect: type 0 with a parameter is still written out,
        // or the parameter would be lost.
        if (type == 0 && param == 0) {
            fx = ".";
        } else {
            const char* n = EffectNames.nameOf(type);
            // The type falls back to decimal while the parameter is hex: an unnamed type 99 with
            // parameter 16 gives '99:10'.
            fx = (n ? std::string(n) : std::to_string(type)) + ":" + hex2(param);
        }
        // Pads to 16 characters so that the tracks line up; a longer text is not cut. The padding
        // at the end of the cell is stripped below.
        fx.resize(std::max<size_t>(fx.size(), 16), ' ');
        s += " " + fx;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool Writer::run(std::string& error) {
    // The whole source is built first, so an image that cannot be written creates no directory.
    if (!build(error)) return false;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) {
        error = "cannot create " + dir_.string() + ": " + ec.message();
        return false;
    }
    for (auto& [name, bytes] : files_)
        if (!writeFileAtomic((dir_ / name).string(), bytes.data(), bytes.size(), error)) return false;
    // The song comes last, so the sample files it names are in place before it appears.
    return writeFileAtomic((dir_ / "song.qsong").string(), s_.data(), s_.size(), error);
}

// Writes the song block, tracks, instruments, spare slots, order, play rows and patterns in turn.
// Each consistency check comes before the loop that indexes by what it checked.
bool Writer::build(std::string& error) {
    const int tc = d_.trackCount;
    // tc is the bound for the tracks, the play rows and the pattern cells below, so it must not
    // exceed the track records.
    if (tc < 1 || size_t(tc) > d_.tracks.size()) {
        error = "the image has " + std::to_string(tc) + " tracks but " + std::to_string(d_.tracks.size()) +
                " track records";
        return false;
    }
    if (d_.reverbEnabled && (d_.reverbTapDelay.size() != d_.reverbTapGain.size() ||
                             d_.reverbTapDelay.size() > size_t(MaxReverbTaps))) {
        error = "the reverb comb lists are inconsistent";
        return false;
    }
    Gates gates;
    gates.reverb = d_.reverbEnabled != 0;
    gates.extras = d_.instrumentExtras != 0;

    line("qolv-song 1");
    line("; written by qolv-dump --source; compile with qolv-compile");
    line("");
    line("song");
    // The reverb taps are printed as repeated lines under one field name, each with a delay and
    // its gain. Both lists are indexed together, which is why their sizes were compared above.
    fields(songFields(), d_, "  ", gates, [&](const Field<ImageDesc>& fd) {
        for (size_t k = 0; k < d_.reverbTapDelay.size(); ++k)
            line(std::string("  ") + fd.name + " " + i(d_.reverbTapDelay[k]) + " " + f(d_.reverbTapGain[k]));
    });
    line("end");

    for (int t = 0; t < tc; ++t) {
        const TrackDesc& tr = d_.tracks[size_t(t)];
        Gates trackGates = gates;
        trackGates.lfo = tr.lfoEnabled != 0;
        trackGates.chorus = tr.chorusEnabled != 0;
        line("");
        line("track " + i(t));
        fields(trackFields(), tr, "  ", trackGates);
        line("end");
    }

    if (d_.instruments.size() > size_t(MaxInstruments)) {
        error = "the image has more than 128 instruments";
        return false;
    }
    for (size_t n = 0; n < d_.instruments.size(); ++n) {
        const InstrumentDesc& ins = d_.instruments[n];
        line("");
        line("instrument " + i(int64_t(n)));
        fields(instrumentFields(), ins, "  ", gates);
        // A slot that has an instrument puts its extras inside that instrument's block; the slots
        // after the last instrument are written separately below.
        fields(slotFields(), slotExtras(d_, n), "  ", gates);
        if (ins.kind != 0) patch(ins.patch);
        const int rate = ins.sampleFormat == SampleFormatFull ? 44100 : 22050;
        for (size_t z = 0; z < ins.zones.size(); ++z) {
            const ZoneDesc& zone = ins.zones[z];
            // Absent zones are skipped without renumbering: with only zones 0 and 2 present, the
            // source has 'zone 0' and 'zone 2'.
            if (!zone.present) continue;
            line("  zone " + i(int64_t(z)));
            fields(zoneFields(), zone, "    ", gates);
            char base[32];
            // Instrument 3, zone 1 gives 'i003_z01'. Both indexes are in the name, so no two zones
            // share a file.
            std::snprintf(base, sizeof base, "i%03zu_z%02zu", n, z);
            size_t count = storedSampleCount(zone.length, ins.sampleFormat);
            if (!block(zone.left, count, rate, base, ZoneLeft, error)) return false;
            if (zone.channels == 2 && !block(zone.right, count, rate, base, ZoneRight, error)) return false;
            line("  end");
        }
        line("end");
    }
    if (d_.instrumentExtras) {
        const SlotExtras plain;
        for (size_t n = d_.instruments.size(); n < size_t(MaxInstruments); ++n) {
            // Only slots that differ from a default SlotExtras get a block. The level is compared
            // by its bits: -0.0 would equal 0.0 as a float and be lost, and a NaN would differ
            // even from itself.
            const SlotExtras e = slotExtras(d_, n);
            if (std::bit_cast<uint32_t>(e.defaultLevel) == std::bit_cast<uint32_t>(plain.defaultLevel) &&
                e.rowSync == plain.rowSync && e.rowSyncRows == plain.rowSyncRows)
                continue;
            line("");
            line("slot " + i(int64_t(n)));
            fields(slotFields(), e, "  ", gates);
            line("end");
        }
    }

    line("");
    std::string order = "order";
    for (size_t k = 0; k < d_.order.size(); ++k) {
        // Starts a new line after every 32 entries, so 70 entries give lines of 32, 32 and 6. The
        // test on k keeps the first line from being written empty.
        if (k && k % 32 == 0) {
            line(order);
            order = "order";
        }
        order += " " + i(d_.order[k]);
    }
    line(order);
    // The loop below takes one matrix row for each order position; extra rows are ignored.
    if (d_.playMatrix.size() < d_.order.size()) {
        error = "the play matrix has fewer rows than the order list";
        return false;
    }
    for (size_t k = 0; k < d_.order.size(); ++k) {
        bool allOn = true;
        // A row where every track is exactly 1 is left out. Otherwise the whole row is written
        // with its values as stored: 1 0 1 at position 5 gives 'play 5 1 0 1'.
        for (int t = 0; t < tc; ++t) allOn = allOn && d_.playMatrix[k][size_t(t)] == 1;
        if (allOn) continue;
        std::string text = "play " + i(int64_t(k));
        for (int t = 0; t < tc; ++t) text += " " + i(d_.playMatrix[k][size_t(t)]);
        line(text);
    }

    for (size_t p = 0; p < d_.patterns.size(); ++p) {
        const PatternDesc& pat = d_.patterns[p];
        // Cells are stored row by row, one per track: with 4 tracks, row 2 of track 1 is cell 2 *
        // 4 + 1 = 9. The exact size keeps that index in bounds.
        if (pat.cells.size() != size_t(pat.rows) * size_t(tc)) {
            error = "pattern " + std::to_string(p) + " holds " + std::to_string(pat.cells.size()) + " cells; expected " +
                    std::to_string(size_t(pat.rows) * size_t(tc));
            return false;
        }
        line("");
        line("pattern " + i(int64_t(p)) + " rows " + i(pat.rows));
        for (size_t r = 0; r < pat.rows; ++r) {
            char num[8];
            // Rows count from 0, so 100 rows end at 99 and still fit two digits; from 101 rows on,
            // every number has three.
            std::snprintf(num, sizeof num, pat.rows > 100 ? "%03zu" : "%02zu", r);
            std::string text = num;
            for (int t = 0; t < tc; ++t) {
                // Capped because cell reads two bytes for each note column out of an array of
                // fixed size.
                int columns = std::min<int>(d_.tracks[size_t(t)].noteColumns, MaxNoteColumns);
                text += " | " + cell(pat.cells[r * size_t(tc) + size_t(t)], columns);
            }
            while (!text.empty() && text.back() == ' ') text.pop_back();
            line(text);
        }
        line("end");
    }
    return true;
}

}  // namespace

// out is assigned only after build succeeds, so a failure leaves the caller's text as it was.
bool songSourceText(const ImageDesc& desc, SongSourceText& out, std::string& error) {
    try {
        // build never uses the directory, so an empty path will do.
        Writer writer(desc, fs::path());
        if (!writer.build(error)) return false;
        out = writer.take();
        return true;
    } catch (const std::bad_alloc&) {
        error = "not enough memory to write the song source";
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// Exceptions become an error text here too. Files already written stay when a later one fails;
// writeSourceTree copes with that by passing a temporary directory that it can remove.
bool writeSongSource(const ImageDesc& desc, const std::string& dir, std::string& error) {
    try {
        Writer writer(desc, fs::path(dir));
        return writer.run(error);
    } catch (const std::bad_alloc&) {
        error = "not enough memory to write the song source in " + dir;
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace qolv
