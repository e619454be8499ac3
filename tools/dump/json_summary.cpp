// qolv-dump --json: the summary for machines.
#include "facts.h"
#include "json_writer.h"
#include "song/song.h"
#include "source/source_fields.h"

using namespace qolv;

namespace {

// Two lower-case digits per byte, high half first: the byte 0x3A becomes "3a". An empty range
// gives an empty string.
std::string hexBytes(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The name of the size key depends on the storage: a compressed block gives its length in "bytes",
// a raw one its count of "samples". A reader has to look at "storage" first.
void sampleBlock(JsonWriter& j, const SampleBlockDesc& b) {
    j.beginObject(true);
    j.field("storage", b.compressed ? "gsm" : "raw");
    if (b.compressed)
        j.field("bytes", static_cast<uint64_t>(b.gsm.size()));
    else
        j.field("samples", static_cast<uint64_t>(b.raw.size()));
    j.endObject();
}

template <class T, size_t N>
void numberArray(JsonWriter& j, const std::array<T, N>& a) {
    j.beginArray(true);
    // The unary plus promotes an element narrower than int to int, so a byte of 65 prints as the
    // number 65. A float keeps its type and reaches the float overload with its shortest decimal.
    for (T v : a) j.value(static_cast<decltype(+v)>(v));
    j.endArray();
}

// Note columns are byte pairs at 2k and 2k + 1, printed as [note, instrument], so 16 columns would
// cover bytes 0 to 31. The column count is not checked here; the caller passes the track's
// noteColumns, which has to fit the cell.
void cell(JsonWriter& j, const std::array<uint8_t, 38>& c, int columns) {
    j.beginObject(true);
    j.key("notes");
    j.beginArray(true);
    for (int k = 0; k < columns; ++k) {
        j.beginArray(true);
        j.value(static_cast<int64_t>(c[2 * k]));
        j.value(static_cast<int64_t>(c[2 * k + 1]));
        j.endArray();
    }
    j.endArray();
    j.field("volume", static_cast<int64_t>(c[CellVolume]));
    j.field("pan", static_cast<int64_t>(c[CellPan]));
    j.key("effects");
    j.beginArray(true);
    for (int e = 0; e < 2; ++e) {
        j.beginArray(true);
        // The two effects lie two bytes apart, so e = 1 reads its type from CellEffect1 + 2 and
        // its parameter from CellParam1 + 2.
        j.value(static_cast<int64_t>(c[CellEffect1 + 2 * e]));
        j.value(static_cast<int64_t>(c[CellParam1 + 2 * e]));
        j.endArray();
    }
    j.endArray();
    j.endObject();
}

// A patch as its fields are named in the song source, in the order of the compiler's table.
void patchJson(JsonWriter& j, const Patch& p) {
    j.beginObject();
    // The table drives the output: a field's type decides how the bytes at its offset are read, so
    // a new field of an existing type needs no change here.
    for (const PatchField& field : patchFields()) {
        const size_t at = field.offset;
        switch (field.type) {
            case PatchFieldType::Byte:
            case PatchFieldType::SignedByte: {
                // The same byte reads differently by type: 0xFF is 255 as Byte and -1 as
                // SignedByte.
                const int64_t code = field.type == PatchFieldType::Byte ? int64_t(p[at]) : int64_t(int8_t(p[at]));
                // A code without a name, or a field without a name table, falls back to the
                // number. The value of such a key can thus be a string or a number.
                const char* name = field.names ? field.names->nameOf(int(code)) : nullptr;
                j.key(field.name);
                if (name) j.value(name);
                else j.value(code);
                break;
            }
            case PatchFieldType::Flag: j.field(field.name, int64_t(p[at])); break;
            case PatchFieldType::Float: j.field(field.name, patchFloat(p, at)); break;
            // The four floats are found relative to the field's own offset, so one case serves
            // each envelope in the table.
            case PatchFieldType::Envelope:
                j.key(field.name);
                j.beginObject(true);
                j.field("attack", patchFloat(p, at + EnvAttack));
                j.field("decay", patchFloat(p, at + EnvDecay));
                j.field("sustain", patchFloat(p, at + EnvSustain));
                j.field("release", patchFloat(p, at + EnvRelease));
                j.endObject();
                break;
            // The cast restores the sign: stored bits 0xFFFFFFFF print as -1, not 4294967295.
            case PatchFieldType::Int32: j.field(field.name, int64_t(int32_t(patchU32(p, at)))); break;
            case PatchFieldType::Int64: j.field(field.name, patchI64(p, at)); break;
            case PatchFieldType::ModCell:  // the whole matrix, row by row
                j.key(field.name);
                j.beginObject();
                // The cells are located through modCell(row, column), not through the field's
                // offset, which gives 4 rows of 8 named columns, 32 values in all.
                for (int row = 0; row < 4; ++row) {
                    j.key(ModRowNames[row]);
                    j.beginObject(true);
                    for (int column = 0; column < 8; ++column) j.field(ModColumnNames[column], patchFloat(p, modCell(row, column)));
                    j.endObject();
                }
                j.endObject();
                break;
            case PatchFieldType::ModRows: break;  // the same cells as `mod`
        }
    }
    j.endObject();
}

}  // namespace

// Writes the document in one pass, so the order of the calls is the order of the keys. Each begin
// needs its matching end, and each key() needs one value, object or array right after it.
std::string jsonSummary(const ImageDesc& d, const SongFacts& f, const std::vector<ImageWarning>& warnings,
                        const std::string& name, size_t size) {
    std::string s;
    // The writer keeps a reference to `s`, so the string has to be declared first and outlive it.
    JsonWriter j(s);
    const int tracks = d.trackCount;
    j.beginObject();
    j.field("file", name);
    // The casts pick the overload of value(). Where size_t and uint64_t are distinct types,
    // passing a size_t unchanged would be ambiguous.
    j.field("bytes", static_cast<uint64_t>(size));
    // This is the sum of the layout sections, while "bytes" above is the size of the input as
    // given.
    j.field("bytesConsumed", f.layoutBytes);

    j.key("warnings");
    j.beginArray();
    for (const ImageWarning& w : warnings) {
        j.beginObject(true);
        j.field("field", w.field);
        j.field("offset", static_cast<uint64_t>(w.offset));
        j.field("message", w.message);
        j.endObject();
    }
    j.endArray();

    j.key("header");
    j.beginObject();
    j.field("patternCount", static_cast<uint64_t>(d.patterns.size()));
    j.field("trackCount", static_cast<int64_t>(tracks));
    j.field("orderLength", static_cast<uint64_t>(d.order.size()));
    j.field("instrumentCount", static_cast<uint64_t>(d.instruments.size()));
    j.endObject();

    j.key("settings");
    j.beginObject();
    j.field("tempo", d.tempo);
    j.field("rowsPerBeat", d.rowsPerBeat);
    j.field("masterVolume", d.masterVolume);
    j.field("delayLengthLeft", d.delayLengthLeft);
    j.field("delayLengthRight", d.delayLengthRight);
    j.field("delayFeedbackLeft", d.delayFeedbackLeft);
    j.field("delayFeedbackRight", d.delayFeedbackRight);
    j.field("reverbEnabled", static_cast<int64_t>(d.reverbEnabled));
    j.field("reverbSize", d.reverbSize);
    j.field("reverbDiffusion", d.reverbDiffusion);
    j.field("reverbDamping", d.reverbDamping);
    j.key("reverbTapDelay");
    j.beginArray(true);
    for (int32_t v : d.reverbTapDelay) j.value(v);
    j.endArray();
    j.key("reverbTapGain");
    j.beginArray(true);
    for (float v : d.reverbTapGain) j.value(v);
    j.endArray();
    j.field("instrumentExtras", static_cast<int64_t>(d.instrumentExtras));
    // These three keys are missing, not null, when instrumentExtras is 0, so a reader should test
    // that flag first.
    if (d.instrumentExtras) {
        j.key("rowSync");
        numberArray(j, d.rowSync);
        j.key("rowSyncRows");
        numberArray(j, d.rowSyncRows);
        j.key("defaultLevel");
        numberArray(j, d.defaultLevel);
    }
    j.endObject();

    j.key("timing");
    j.beginObject();
    j.field("samplesPerRow", f.samplesPerRow);
    j.field("samplesPerTick", f.samplesPerTick);
    j.field("rowFrames", f.rowFrames);
    j.field("songRows", f.songRows);
    j.field("songFrames", f.songFrames);
    j.field("songSeconds", f.songSeconds);
    j.endObject();

    j.key("order");
    j.beginArray();
    for (size_t k = 0; k < d.order.size(); ++k) {
        j.beginObject(true);
        j.field("position", static_cast<uint64_t>(k));
        // The number is printed as stored, even if no such pattern exists; computeFacts adds no
        // rows for such an entry.
        j.field("pattern", static_cast<int64_t>(d.order[k]));
        j.key("playMatrix");
        j.beginArray(true);
        // The size test inside keeps an order list longer than the matrix from reading past its
        // end, and each position still gets one number per track.
        for (int t = 0; t < tracks; ++t)
            j.value(static_cast<int64_t>(k < d.playMatrix.size() ? d.playMatrix[k][t] : 0));
        j.endArray();
        j.endObject();
    }
    j.endArray();

    j.key("tracks");
    j.beginArray();
    for (int t = 0; t < tracks; ++t) {
        const TrackDesc& tr = d.tracks[t];
        j.beginObject();
        j.field("track", static_cast<int64_t>(t));
        j.field("noteColumns", static_cast<int64_t>(tr.noteColumns));
        j.field("voiceCount", static_cast<int64_t>(tr.voiceCount));
        j.field("cutoff", tr.cutoff);
        j.field("cutoffSlide", tr.cutoffSlide);
        j.field("pan", tr.pan);
        j.field("filterType", tr.filterType);
        j.field("resonance", tr.resonance);
        // The keys of a track vary with the flags: reverbSend depends on the song's reverb flag,
        // the LFO and chorus groups on the track's own flags.
        if (d.reverbEnabled) j.field("reverbSend", tr.reverbSend);
        j.field("delaySend", tr.delaySend);
        j.field("lfoEnabled", static_cast<int64_t>(tr.lfoEnabled));
        if (tr.lfoEnabled) {
            j.field("lfoRate", tr.lfoRate);
            j.field("lfoDepth", tr.lfoDepth);
        }
        j.field("chorusEnabled", static_cast<int64_t>(tr.chorusEnabled));
        if (tr.chorusEnabled) {
            j.field("chorusInputGain", tr.chorusInputGain);
            j.field("chorusPhaseOffset", tr.chorusPhaseOffset);
            j.field("chorusRate", tr.chorusRate);
            j.field("chorusDepth", tr.chorusDepth);
            j.field("chorusFeedback", tr.chorusFeedback);
            j.field("chorusDelay", tr.chorusDelay);
        }
        j.endObject();
    }
    j.endArray();

    j.key("instruments");
    j.beginArray();
    for (size_t i = 0; i < d.instruments.size(); ++i) {
        const InstrumentDesc& in = d.instruments[i];
        j.beginObject();
        j.field("instrument", static_cast<uint64_t>(i));
        j.field("kind", static_cast<int64_t>(in.kind));
        // A kind from InstrumentKindBorrow upwards carries an instrument number in the same value:
        // InstrumentKindBorrow + 2 prints zonesOf 2. Lower kinds have no such key.
        if (in.kind >= InstrumentKindBorrow) j.field("zonesOf", static_cast<int64_t>(in.kind - InstrumentKindBorrow));
        j.field("sampleFormat", static_cast<int64_t>(in.sampleFormat));
        // The "patch" key is present for each instrument and is null for a pure sample instrument,
        // whereas "patchFields" is left out altogether in that case.
        j.key("patch");
        if (in.kind != InstrumentKindSample)
            j.value(hexBytes(in.patch.data(), in.patch.size()));
        else
            j.valueNull();
        if (in.kind != InstrumentKindSample) {
            j.key("patchFields");
            patchJson(j, in.patch);
        }
        j.key("zones");
        j.beginArray();
        for (size_t z = 0; z < in.zones.size(); ++z) {
            const ZoneDesc& zone = in.zones[z];
            // Absent zones are skipped, so the place in the array is not the zone number. With
            // zones 0 and 5 present the array has two objects, whose "zone" values are 0 and 5.
            if (!zone.present) continue;
            j.beginObject(true);
            j.field("zone", static_cast<uint64_t>(z));
            j.field("rootKey", static_cast<int64_t>(zone.rootKey));
            j.field("length", zone.length);
            j.field("loopMode", static_cast<int64_t>(zone.loopMode));
            j.field("loopStart", zone.loopStart);
            j.field("loopEnd", zone.loopEnd);
            j.field("fineTune", static_cast<int64_t>(zone.fineTune));
            j.field("level", zone.level);
            j.field("filterDecay", zone.filterDecay);
            j.field("channels", static_cast<int64_t>(zone.channels));
            j.key("left");
            sampleBlock(j, zone.left);
            // A zone with any other channel count has no "right" key.
            if (zone.channels == 2) {
                j.key("right");
                sampleBlock(j, zone.right);
            }
            j.endObject();
        }
        j.endArray();
        j.endObject();
    }
    j.endArray();

    j.key("patterns");
    j.beginArray();
    for (size_t p = 0; p < d.patterns.size(); ++p) {
        const PatternDesc& pat = d.patterns[p];
        j.beginObject();
        j.field("pattern", static_cast<uint64_t>(p));
        j.field("rows", static_cast<int64_t>(pat.rows));
        j.key("cells");
        j.beginArray();
        for (int r = 0; r < pat.rows; ++r) {
            // The inline array keeps a whole row on one line of text, one row below the other.
            j.beginArray(true);
            // Cells are stored row after row with one cell per track: with 4 tracks, row 2 of
            // track 1 is cell 2 * 4 + 1 = 9. The stride has to be the song's track count.
            for (int t = 0; t < tracks; ++t) cell(j, pat.cells[static_cast<size_t>(r) * tracks + t], d.tracks[t].noteColumns);
            j.endArray();
        }
        j.endArray();
        j.endObject();
    }
    j.endArray();

    j.key("layout");
    j.beginArray();
    for (const Section& sec : f.layout) {
        j.beginObject(true);
        j.field("section", sec.name);
        j.field("offset", sec.offset);
        j.field("bytes", sec.bytes);
        j.endObject();
    }
    j.endArray();
    j.endObject();
    // The text is complete JSON only after the outermost endObject() above.
    return s;
}
