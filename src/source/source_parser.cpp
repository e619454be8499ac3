/*
 * Reads a whole song text into an image description and a map of where its values stand.
 * Parser::run takes the header line, then sends each top-level line by its keyword to a block
 * parser, which reads on to its 'end' and stores the result under the block's number. Blocks may
 * come in any order, so whatever depends on several of them waits until the text is used up: dense
 * numbering, gated fields, the order list, play rows and pattern cells. parseSource runs a Parser
 * once and passes on its range errors even when the run throws.
 */
#include "source/source_parser.h"

#include <cctype>
#include <cstdint>
#include <map>

#include "song/song.h"
#include "source/source_fields.h"
#include "source/source_grid.h"
#include "source/source_reader.h"
#include "source/source_samples.h"

namespace qolv {

namespace {

using Tok = SourceToken;
using Line = SourceLine;
using Loc = SourceLoc;

struct ZoneSrc {
    ZoneDesc zone;
    ZoneMap map;
    // Held back until the instrument's 'end', because building the samples needs the sample
    // format, which may be given after the zone.
    ZoneSampleLines samples;
};

struct InstrumentSrc {
    InstrumentDesc desc;
    InstrumentMap map;
    // Decides the kind when none is written, and is checked against the kind when one is.
    bool havePatch = false;
    std::map<int, ZoneSrc> zones;
};

struct TrackSrc {
    TrackDesc desc;
    Loc loc;
    // Kept after the block has ended, since the reverb check on these fields has to wait for the
    // song block.
    FieldLocs fields;
};

// A pattern's row lines are kept as text and split again once the tracks are known: a song's
// bulk costs its text, not its tokens.
struct RowText {
    int row = 0;
    int number = 0;  // the line number
    // A view into the source text, which must stay alive until buildPatterns has split it again.
    std::string_view text;
};

struct PatternSrc {
    int rows = 0;
    Loc loc;
    std::vector<RowText> rowLines;
};

// The bytes stay in track order, each with its place, so that a surplus byte can be pointed at
// once the number of tracks is known.
struct PlaySrc {
    Loc loc;
    std::vector<std::pair<uint8_t, Loc>> bytes;
};

using Seen = SourceReader::Seen;

// Good for one run only, because run moves result_ out. The reader's line and error helpers are
// inherited privately; only rangeErrors is opened again, for parseSource.
class Parser : private SourceReader {
public:
    Parser(std::string_view text, const SampleFiles& files, std::vector<std::string>& filesRead)
        : SourceReader(text), files_(files), filesRead_(filesRead) {}

    ParsedSource run();
    using SourceReader::rangeErrors;

private:
    const SampleFiles& files_;
    std::vector<std::string>& filesRead_;

    bool haveSong_ = false;
    ImageDesc song_;  // song-wide settings collected from the song block
    // These maps iterate in ascending number. Once the numbering is known to be dense, pushing
    // their entries in turn puts each one at the index equal to its number.
    std::map<int, TrackSrc> tracks_;
    std::map<int, InstrumentSrc> instruments_;
    // Indexed by slot number and written by both instrument and slot blocks; slots that neither
    // mentions keep the default values.
    std::array<SlotExtras, 128> extras_{};
    // Places of the `slot` blocks alone, used to refuse a repeated slot and one whose number also
    // belongs to an instrument.
    std::map<int, Loc> slots_;
    // Several order lines add up to one list. The numbers are compared with the patterns only
    // after the last line, so an order may name patterns defined further down.
    std::vector<std::pair<uint8_t, Loc>> order_;
    std::map<int, PlaySrc> play_;
    std::map<int, PatternSrc> patterns_;
    ParsedSource result_;

    // Blocks -------------------------------------------------------------------------------

    void parseSong(const Line& opener);
    void parseTrack(const Line& opener, int index);
    void parseInstrument(const Line& opener, int index);
    void parseSlot(const Line& opener, int index);
    bool parseSlotField(const Line& l, int index, Seen& seen);
    void parsePatch(const Line& opener, Patch& patch);
    void parseZone(const Line& opener, ZoneSrc& zone);
    void parsePattern(const Line& opener, int index, int rows);

    void resolveZones(InstrumentSrc& ins);
    void buildPatterns(ImageDesc& out);
};

ParsedSource Parser::run() {
    if (atEnd()) fail(Loc{1, 1}, "expected 'qolv-song 1' at the start of the file");
    {
        const Line h = next();
        if (h.toks[0].quoted || h.toks[0].text != "qolv-song")
            fail(h, 0, "expected 'qolv-song 1' at the start of the file, found " + shown(h.toks[0]));
        const Tok& v = arg(h, 1, "the format version");
        if (v.quoted || v.text != "1") fail(h, 1, "expected format version 1, found " + shown(v));
        noMore(h, 2);
    }
    // Set before any block is read, so the slot field check after the loop is skipped unless
    // reading the song block clears it.
    song_.instrumentExtras = 1;
    while (!atEnd()) {
        const Line l = next();
        const std::string kw = keyword(l);
        if (kw == "song") {
            if (haveSong_) fail(l, 0, "a second song block; the song settings are given once");
            noMore(l, 1);
            haveSong_ = true;
            parseSong(l);
        } else if (kw == "track") {
            int n = int(intArg(l, 1, 0, MaxTracks - 1, "track number"));
            noMore(l, 2);
            if (tracks_.count(n)) fail(l, 1, "track " + std::to_string(n) + " is defined twice");
            parseTrack(l, n);
        } else if (kw == "instrument") {
            int n = int(intArg(l, 1, 0, MaxInstruments - 1, "instrument number"));
            noMore(l, 2);
            if (instruments_.count(n)) fail(l, 1, "instrument " + std::to_string(n) + " is defined twice");
            parseInstrument(l, n);
        } else if (kw == "slot") {
            int n = int(intArg(l, 1, 0, MaxInstruments - 1, "slot number"));
            noMore(l, 2);
            if (slots_.count(n)) fail(l, 1, "slot " + std::to_string(n) + " is given twice");
            slots_[n] = at(l, 1);
            parseSlot(l, n);
        } else if (kw == "order") {
            if (l.toks.size() < 2) fail(l, 1, "expected pattern numbers after 'order'");
            for (size_t i = 1; i < l.toks.size(); ++i)
                order_.push_back({uint8_t(intArg(l, i, 0, 255, "pattern number")), at(l, i)});
        } else if (kw == "play") {
            // The order list holds at most 255 entries, so its last possible position is 254.
            int p = int(intArg(l, 1, 0, 254, "order position"));
            if (play_.count(p)) fail(l, 1, "the play row of order position " + std::to_string(p) + " is given twice");
            PlaySrc row;
            row.loc = at(l, 1);
            // Only the presence of a byte is checked here; the exact count has to wait, since
            // track blocks may still follow.
            if (l.toks.size() < 3) fail(l, 2, "expected one play byte per track after the order position");
            for (size_t i = 2; i < l.toks.size(); ++i)
                row.bytes.push_back({uint8_t(intArg(l, i, 0, 255, "play byte")), at(l, i)});
            play_[p] = std::move(row);
        } else if (kw == "pattern") {
            int n = int(intArg(l, 1, 0, MaxPatterns - 1, "pattern number"));
            const Tok& r = arg(l, 2, "'rows'");
            if (r.quoted || r.text != "rows") fail(l, 2, "expected 'rows', found " + shown(r));
            int rows = int(intArg(l, 3, 1, MaxRowsPerPattern, "row count"));
            noMore(l, 4);
            if (patterns_.count(n)) fail(l, 1, "pattern " + std::to_string(n) + " is defined twice");
            parsePattern(l, n, rows);
        } else {
            fail(l, 0, "expected song, track, instrument, slot, order, play or pattern, found " + shown(l.toks[0]));
        }
    }

    // Numbering must be dense from 0.
    auto dense = [&](const std::map<int, Loc>& table, const char* what) {
        // Relies on the map's ascending keys. With 0, 1 and 3 defined, `expect` is 2 when 3 comes
        // up, so the error points at 3 and names 2 as missing.
        int expect = 0;
        for (const auto& [n, loc] : table) {
            if (n != expect)
                fail(loc, std::string(what) + " " + std::to_string(n) + " is defined but " + what + " " +
                              std::to_string(expect) + " is missing");
            ++expect;
        }
    };
    {
        // The three tables hold different types, so their places are copied into plain maps that
        // one check can read.
        std::map<int, Loc> t, i, p;
        for (auto& [n, v] : tracks_) t[n] = v.loc;
        for (auto& [n, v] : instruments_) i[n] = v.map.block;
        for (auto& [n, v] : patterns_) p[n] = v.loc;
        dense(t, "track");
        dense(i, "instrument");
        dense(p, "pattern");
    }
    // An empty table passes the dense check, so a song without tracks needs a check of its own.
    if (tracks_.empty()) fail(afterEnd(), "expected at least one track block");

    ImageDesc& out = result_.desc;
    SourceMap& map = result_.map;
    // Takes the song-wide settings, then empties the lists: they are filled by push_back below,
    // and an entry left in front would shift every index away from its number.
    out = song_;
    out.tracks.clear();
    out.instruments.clear();
    out.order.clear();
    out.patterns.clear();
    out.playMatrix.clear();

    // These checks cannot be made inside the blocks, because the song block that holds the reverb
    // setting may come after the tracks.
    if (!out.reverbEnabled) {
        requireGate(songFields(), map.song, FieldGate::ReverbEnabled);
        for (auto& [n, t] : tracks_) requireGate(trackFields(), t.fields, FieldGate::ReverbEnabled);
    }
    // map.slots also holds the extras written inside instrument blocks, so this covers both ways
    // of giving them.
    if (!out.instrumentExtras)
        for (const auto& locs : map.slots) requireGate(slotFields(), locs, FieldGate::InstrumentExtras);
    // Both blocks would write the same extras_ entry. This is tested at the end so that it is
    // caught whichever of the two comes first.
    for (auto& [n, loc] : slots_)
        if (instruments_.count(n))
            fail(loc, "slot " + std::to_string(n) + " has an instrument; give its extras in the instrument block");

    out.trackCount = int8_t(tracks_.size());
    for (auto& [n, t] : tracks_) {
        out.tracks.push_back(t.desc);
        map.tracks.push_back(t.loc);
        map.trackFields.push_back(t.fields);
    }
    for (auto& [n, ins] : instruments_) {
        out.instruments.push_back(ins.desc);
        map.instruments.push_back(ins.map);
    }
    for (size_t s = 0; s < extras_.size(); ++s) setSlotExtras(out, s, extras_[s]);

    // Index 255 is the 256th entry, the first one too many, so the error points there and not at
    // the start of the list.
    if (order_.size() > 255) fail(order_[255].second, "the order list holds at most 255 entries");
    for (auto& [p, loc] : order_) {
        // Numbering is dense by now, so comparing with the count is enough: with 3 patterns, 0 to
        // 2 pass and 3 fails.
        if (p >= patterns_.size())
            fail(loc, "the order list names pattern " + std::to_string(p) + ", but there " +
                          (patterns_.size() == 1 ? std::string("is only 1 pattern")
                                                 : "are only " + std::to_string(patterns_.size()) + " patterns"));
        out.order.push_back(p);
    }
    if (out.order.empty()) fail(afterEnd(), "expected an 'order' line with at least one pattern");

    // The default for order positions without a play line: 1 for each existing track and 0 beyond.
    // Three tracks give 1, 1, 1 and then zeros.
    std::array<uint8_t, 16> allOn{};
    for (int t = 0; t < out.trackCount; ++t) allOn[size_t(t)] = 1;
    out.playMatrix.assign(out.order.size(), allOn);
    for (auto& [p, row] : play_) {
        if (size_t(p) >= out.order.size())
            fail(row.loc, "order position " + std::to_string(p) + " is beyond the order list (" +
                              std::to_string(out.order.size()) + " entries)");
        // With too many bytes the error points at the first surplus one: for 4 tracks and 6 bytes,
        // that is bytes[4]. With too few there is no such byte, so it points at the order
        // position.
        if (row.bytes.size() != size_t(out.trackCount))
            fail(row.bytes.size() > size_t(out.trackCount) ? row.bytes[size_t(out.trackCount)].second : row.loc,
                 "expected " + std::to_string(out.trackCount) + " play bytes (one per track), found " +
                     std::to_string(row.bytes.size()));
        for (size_t t = 0; t < row.bytes.size(); ++t) out.playMatrix[size_t(p)][t] = row.bytes[t].first;
    }
    buildPatterns(out);
    // result_ is a member, so a plain return would copy it.
    return std::move(result_);
}

void Parser::parseSong(const Line& opener) {
    Seen seen;
    FieldLocs& locs = result_.map.song;
    for (;;) {
        const Line l = nextLine("song block", opener);
        if (isEnd(l)) return noMore(l, 1);
        if (fieldLine(l, songFields(), song_, seen, locs)) continue;
        // Reached only by lines that fieldLine did not take. A name that is not in the table
        // either is an error; one that is gets read as a reverbTap line, which is handled by hand
        // because it may repeat.
        const Field<ImageDesc>* f = findField(songFields(), keyword(l));
        if (!f)
            fail(l, 0, "expected a song field (" + listFields(songFields()) + ") or 'end', found " + shown(l.toks[0]));
        // reverbTap LENGTH GAIN, repeated in order.
        if (song_.reverbTapDelay.size() >= size_t(MaxReverbTaps))
            fail(l, 0, "at most " + std::to_string(MaxReverbTaps) + " reverbTap lines");
        // Length and gain are pushed as a pair, so the two lists stay equally long and one index
        // serves both.
        song_.reverbTapDelay.push_back(int32_t(intArg(l, 1, INT32_MIN, INT32_MAX, "comb length")));
        song_.reverbTapGain.push_back(floatArg(l, 2, "comb gain"));
        // The field map has room for one place per name and keeps the first tap; reverbTaps
        // records the place of each tap line.
        if (!locs.count(f->name)) locs[f->name] = {at(l, 0), at(l, 1)};
        result_.map.reverbTaps.push_back(at(l, 1));
        noMore(l, 3);
    }
}

void Parser::parseTrack(const Line& opener, int index) {
    TrackSrc t;
    t.loc = at(opener, 1);
    Seen seen;
    for (;;) {
        const Line l = nextLine("track block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        if (!fieldLine(l, trackFields(), t.desc, seen, t.fields))
            fail(l, 0, "expected a track field (" + listFields(trackFields()) + ") or 'end', found " + shown(l.toks[0]));
    }
    // Tested after 'end', so the enabling field may stand below the fields that depend on it. Both
    // flags belong to the track itself, unlike the reverb setting, which run checks later.
    if (!t.desc.lfoEnabled) requireGate(trackFields(), t.fields, FieldGate::LfoEnabled);
    if (!t.desc.chorusEnabled) requireGate(trackFields(), t.fields, FieldGate::ChorusEnabled);
    tracks_[index] = std::move(t);
}

// Shared by slot and instrument blocks, so that extras end up in the same two tables whichever
// block gives them. `seen` is the caller's and spans all lines of its block.
bool Parser::parseSlotField(const Line& l, int index, Seen& seen) {
    return fieldLine(l, slotFields(), extras_[size_t(index)], seen, result_.map.slots[size_t(index)]);
}

void Parser::parseSlot(const Line& opener, int index) {
    Seen seen;
    for (;;) {
        const Line l = nextLine("slot block", opener);
        if (isEnd(l)) return noMore(l, 1);
        if (!parseSlotField(l, index, seen))
            fail(l, 0, "expected " + listFields(slotFields()) + " or 'end', found " + shown(l.toks[0]));
    }
}

// Offers each line first to the instrument fields, then to the slot extras, and last to the nested
// patch and zone blocks, which read on to their own 'end'. What depends on the block as a whole,
// the kind and the samples, is settled after the loop.
void Parser::parseInstrument(const Line& opener, int index) {
    InstrumentSrc ins;
    ins.map.block = at(opener, 1);
    Seen seen;
    for (;;) {
        const Line l = nextLine("instrument block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        const std::string f = keyword(l);
        if (fieldLine(l, instrumentFields(), ins.desc, seen, ins.map.fields)) continue;
        if (parseSlotField(l, index, seen)) continue;
        if (f == "patch") {
            noMore(l, 1);
            once(seen, l);
            // The patch starts from the defaults, so fields the block does not mention keep their
            // default bytes. once has already refused a second patch block, which would otherwise
            // wipe the first.
            ins.desc.patch = defaultPatch();
            ins.havePatch = true;
            parsePatch(l, ins.desc.patch);
        } else if (f == "zone") {
            int z = int(intArg(l, 1, 0, ZonesPerInstrument - 1, "zone number"));
            noMore(l, 2);
            if (ins.zones.count(z)) fail(l, 1, "zone " + std::to_string(z) + " is defined twice");
            ZoneSrc zone;
            zone.map.block = at(l, 1);
            parseZone(l, zone);
            ins.zones[z] = std::move(zone);
        } else {
            fail(l, 0,
                 "expected an instrument field (" + listFields(instrumentFields()) + ", " + listFields(slotFields()) +
                     ", patch, zone) or 'end', found " + shown(l.toks[0]));
        }
    }
    auto kindLoc = ins.map.fields.find("kind");
    const bool kindGiven = kindLoc != ins.map.fields.end();
    // Without a kind line, a patch block makes the kind 1 and its absence makes it 0, so the two
    // checks below can only fail for a kind that was written out.
    if (!kindGiven) ins.desc.kind = ins.havePatch ? 1 : 0;
    const Loc where = kindGiven ? kindLoc->second.value : ins.map.block;
    if (ins.desc.kind == 0 && ins.havePatch) fail(where, "an instrument of kind 0 has no patch; remove the patch block");
    if (ins.desc.kind != 0 && !ins.havePatch)
        fail(where, "expected a patch block for an instrument of kind " + std::to_string(ins.desc.kind));
    // Has to follow the loop, since sampleFormat may stand below the zones that use it.
    resolveZones(ins);
    instruments_[index] = std::move(ins);
}

// Writes each field straight into the patch bytes at the offset its table entry gives. After 'end'
// it works out the glide speed or the glide step from the other when just one of them was given.
void Parser::parsePatch(const Line& opener, Patch& p) {
    Seen seen;
    bool stepGiven = false, speedGiven = false;
    Loc speedLoc;
    // Returns the position of the name in the table, which the callers use as row or column index.
    // A quoted name does not match, and the error lists the names that would.
    auto modName = [&](const Line& l, size_t i, const char* const* names, int count, const char* what) {
        const Tok& t = arg(l, i, what);
        for (int k = 0; k < count; ++k)
            if (!t.quoted && t.text == names[k]) return k;
        std::string list;
        for (int k = 0; k < count; ++k) list += (k ? ", " : "") + std::string(names[k]);
        fail(l, i, std::string("expected ") + what + " (" + list + "), found " + shown(t));
    };
    for (;;) {
        const Line l = nextLine("patch block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        const PatchField* f = findPatchField(keyword(l));
        if (!f) {
            std::string list;
            for (const auto& e : patchFields()) list += (list.empty() ? "" : ", ") + std::string(e.name);
            fail(l, 0, "expected a patch field (" + list + ") or 'end', found " + shown(l.toks[0]));
        }
        // Index of the first token that must not be there. Most fields are a keyword and one
        // value, hence 2; an envelope has four values and sets 5. noMore checks it after the
        // switch.
        size_t end = 2;
        switch (f->type) {
            case PatchFieldType::Byte:
                p[f->offset] = uint8_t(f->names ? namedArg(l, 1, *f->names, 0, 255, f->name) : intArg(l, 1, 0, 255, f->name));
                break;
            case PatchFieldType::SignedByte:
                // Going through int8_t and then uint8_t keeps the bit pattern, so -1 is stored as
                // 255.
                p[f->offset] = uint8_t(int8_t(f->names ? namedArg(l, 1, *f->names, -128, 127, f->name)
                                                       : intArg(l, 1, -128, 127, f->name)));
                break;
            case PatchFieldType::Flag: p[f->offset] = flagArg(l, 1, f->name); break;
            case PatchFieldType::Float: setPatchFloat(p, f->offset, floatArg(l, 1, f->name)); break;
            case PatchFieldType::Envelope:
                // The four floats lie next to each other, 4 bytes apart, starting at the field's
                // offset.
                setPatchFloat(p, f->offset, floatArg(l, 1, "attack"));
                setPatchFloat(p, f->offset + 4, floatArg(l, 2, "decay"));
                setPatchFloat(p, f->offset + 8, floatArg(l, 3, "sustain"));
                setPatchFloat(p, f->offset + 12, floatArg(l, 4, "release"));
                end = 5;
                break;
            case PatchFieldType::Int32:
                setPatchU32(p, f->offset, uint32_t(int32_t(intArg(l, 1, INT32_MIN, INT32_MAX, f->name))));
                break;
            case PatchFieldType::Int64: setPatchI64(p, f->offset, intArg(l, 1, INT64_MIN, INT64_MAX, f->name)); break;
            case PatchFieldType::ModCell: {
                int row = modName(l, 1, ModRowNames, 4, "a matrix row");
                int column = modName(l, 2, ModColumnNames, 8, "a matrix column");
                setPatchFloat(p, modCell(row, column), floatArg(l, 3, "cell value"));
                end = 4;
                break;
            }
            case PatchFieldType::ModRows: {
                int row = modName(l, 1, ModRowNames, 4, "a matrix row");
                // Token 0 is the keyword and token 1 the row name, so columns 0 to 7 come from
                // tokens 2 to 9 and the line ends at 10.
                for (int c = 0; c < 8; ++c) setPatchFloat(p, modCell(row, c), floatArg(l, size_t(2 + c), ModColumnNames[c]));
                end = 10;
                break;
            }
        }
        noMore(l, end);
        // A matrix cell or row may be given more than once; every other field only once.
        if (f->type != PatchFieldType::ModCell && f->type != PatchFieldType::ModRows) once(seen, l);
        // The place is kept because the speed can turn out to be too large only after the block
        // has ended.
        if (f->offset == PatchGlideSpeed) speedGiven = true, speedLoc = at(l, 1);
        if (f->offset == PatchGlideStep) stepGiven = true;
    }
    // The step is the speed scaled by FixedOne, so a step of 3 * FixedOne gives a speed of 3. If
    // both were written, both stay as given, even when they disagree; if neither was, the patch
    // keeps the values it came with.
    if (stepGiven && !speedGiven)
        setPatchFloat(p, PatchGlideSpeed, float(double(patchI64(p, PatchGlideStep)) / FixedOne));
    if (speedGiven && !stepGiven) {
        double step = double(patchFloat(p, PatchGlideSpeed)) * FixedOne;
        // The limits lie just inside the int64_t range of about 9.223e18, beyond which the cast
        // below would be undefined. Writing the test as a negated range makes NaN fail as well.
        if (!(step > -9.2e18 && step < 9.2e18)) fail(speedLoc, "glideSpeed is too large to give a glideStep");
        setPatchI64(p, PatchGlideStep, int64_t(step));
    }
}

// Fills the zone's fields directly but only collects its sample lines; resolveZones turns those
// into samples once the whole instrument has been read.
void Parser::parseZone(const Line& opener, ZoneSrc& z) {
    // Defaults go in before the first line is read, so that what the block gives is written on top
    // of them.
    z.zone.present = true;
    z.zone.rootKey = 48;
    Seen seen;
    for (;;) {
        const Line l = nextLine("zone block", opener);
        if (isEnd(l)) return noMore(l, 1);
        const std::string f = keyword(l);
        // Samples come in one of two forms: a single line for both channels, or a line each for
        // left and right. They are caught before the field table because they need their own
        // reader.
        if (f == ZoneBoth || f == ZoneLeft || f == ZoneRight) {
            const bool both = f == ZoneBoth;
            // `seen` holds the sample keywords used so far. Testing both directions refuses a mix
            // of the two forms in whatever order the lines come, and once below refuses the same
            // keyword twice.
            if (!both && seen.count(ZoneBoth))
                fail(l, 0, "'" + f + "' after '" + ZoneBoth + "', which gives both channels");
            if (both && (seen.count(ZoneLeft) || seen.count(ZoneRight)))
                fail(l, 0, std::string("'") + ZoneBoth + "' after '" + ZoneLeft + "' or '" + ZoneRight + "'; use one form");
            once(seen, l);
            // The last argument is true for a line that gives one channel only.
            SampleSpec spec = readSampleSpec(*this, l, !both);
            (both ? z.samples.both : f == ZoneLeft ? z.samples.left : z.samples.right) = std::move(spec);
            continue;
        }
        if (!fieldLine(l, zoneFields(), z.zone, seen, z.map.fields))
            fail(l, 0,
                 "expected a zone field (" + listFields(zoneFields()) + ", " + ZoneBoth + ", " + ZoneLeft + ", " +
                     ZoneRight + ") or 'end', found " + shown(l.toks[0]));
    }
}

// Builds the samples of each zone given and copies the zone to the slot of its number. The copies
// must come after buildZoneSamples, which is handed the zone and its map and may fill in both.
// Zones that were not given keep the default of the description.
void Parser::resolveZones(InstrumentSrc& ins) {
    for (auto& [zi, z] : ins.zones) {
        buildZoneSamples(*this, files_, filesRead_, ins.desc.sampleFormat, zi, z.samples, z.zone, z.map);
        ins.desc.zones[size_t(zi)] = z.zone;
        ins.map.zones[size_t(zi)] = z.map;
    }
}

// Checks only the row numbers and keeps the rest of each line as text, so a mistake inside a cell
// comes to light later, in buildPatterns.
void Parser::parsePattern(const Line& opener, int index, int rows) {
    PatternSrc p;
    p.rows = rows;
    p.loc = at(opener, 1);
    // Below any valid row, so that row 0 passes the ascending check.
    int lastRow = -1;
    for (;;) {
        const Line l = nextLine("pattern block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        const Tok& r = l.toks[0];
        // Turns away words before they are read as numbers, so that a misspelt 'end' gets a
        // message naming both things that may stand here.
        if (r.quoted || r.bar || !std::isdigit(static_cast<unsigned char>(r.text[0])))
            fail(l, 0, "expected a row number or 'end', found " + shown(r));
        int row = int(intValue(r, 0, rows - 1, "row number", at(l, 0)));
        // Rows must ascend but may leave gaps: 0, 4, 8 is fine, while a second 4 fails just as a
        // step back does. This way no row can overwrite another.
        if (row <= lastRow)
            fail(l, 0, "expected a row after row " + std::to_string(lastRow) + ", found row " + std::to_string(row));
        lastRow = row;
        // l.raw points into the source text and not into `l`, so it stays valid when `l` goes away
        // at the end of this pass.
        p.rowLines.push_back({row, l.number, l.raw});
    }
    patterns_[index] = std::move(p);
}

// Needs out.tracks and out.trackCount complete, as they set the width of a row and the note
// columns of each cell. Patterns are visited by ascending number, so each lands at its own index.
void Parser::buildPatterns(ImageDesc& out) {
    const size_t tc = size_t(out.trackCount);
    for (auto& [n, src] : patterns_) {
        PatternDesc p;
        p.rows = uint8_t(src.rows);
        // Cells lie row by row, one per track: with 4 tracks, row 2 starts at cell 8. Filling them
        // all first covers rows without a line as well as rows that stop early.
        p.cells.assign(size_t(src.rows) * tc, emptySourceCell());
        // Splitting with the stored line number makes errors name the original line. The temporary
        // line lives until the call returns, which is as long as readPatternRow's token pointers
        // are in use.
        for (const RowText& r : src.rowLines)
            readPatternRow(*this, lexLine(r.text, r.number), n, r.row, out.tracks, &p.cells[size_t(r.row) * tc],
                           result_.map.instrumentRefs);
        out.patterns.push_back(std::move(p));
    }
}

}  // namespace

ParsedSource parseSource(std::string_view text, const SampleFiles& files, std::vector<SourceError>& rangeErrors,
                         std::vector<std::string>& filesRead) {
    Parser parser(text, files, filesRead);
    struct Keep {  // the range errors found so far also when the parse stops with an error
        Parser& parser;
        std::vector<SourceError>& out;
        // Runs on a normal return and on a throw alike. `keep` is declared after `parser` and so
        // is destroyed before it, while the errors can still be read. The assignment replaces
        // whatever the caller's list held.
        ~Keep() { out = parser.rangeErrors(); }
    } keep{parser, rangeErrors};
    // filesRead needs no such guard, because the parser works on the caller's list itself.
    return parser.run();
}

}  // namespace qolv
