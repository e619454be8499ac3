/*
 * Turns lexed lines into an ImageDesc and a SourceMap of where its parts were written. Parser::run
 * takes the blocks in whatever order they come, collects them in maps by number, then checks what
 * spans several blocks and assembles the result. Instruments load or generate their samples as
 * soon as their block closes, while pattern rows stay tokens until the tracks and their note
 * columns are known. The methods share pos_ as one cursor over the lines. The first failure throws
 * SourceError, so no partial result is returned.
 */
#include "source_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "file_io.h"
#include "gsm_encode.h"
#include "sample_generator.h"
#include "song/song.h"
#include "sound_bytes.h"
#include "source_fields.h"
#include "source_float.h"

namespace fs = std::filesystem;

namespace {

using Tok = SourceToken;
using Line = SourceLine;
using Loc = SourceLoc;

// One sample source of a zone, kept as written until resolveZones reads or generates it. path
// serves the two file kinds and terms the generator. gsm asks for the samples to be encoded; it
// stays false for GsmFile, whose bytes are compressed already.
struct BlockSpec {
    enum Kind { File, GsmFile, Generate } kind = File;
    std::string path;
    std::vector<GeneratorTerm> terms;
    bool gsm = false;
    Loc loc;
};

// Holds either both, or left with an optional right: parseZone refuses a mix and resolveZones
// refuses a zone with neither both nor left.
struct ZoneSrc {
    ZoneDesc zone;
    ZoneMap map;
    std::optional<BlockSpec> both, left, right;
};

struct InstrumentSrc {
    InstrumentDesc desc;
    InstrumentMap map;
    // Decides the kind when the block does not give one, and must agree with the kind when it
    // does.
    bool havePatch = false;
    // Keyed by zone number; unlike tracks and patterns, zone numbers may have gaps.
    std::map<int, ZoneSrc> zones;
};

// fields is kept beside the values because the reverb gate can be checked only after the whole
// source is read.
struct TrackSrc {
    TrackDesc desc;
    Loc loc;
    FieldLocs fields;
};

// Lists just the rows that were written; the others become empty cells in buildPatterns.
struct PatternSrc {
    int rows = 0;
    Loc loc;
    std::vector<std::pair<int, Line>> rowLines;
};

struct PlaySrc {
    Loc loc;
    // Each byte carries its place so that a surplus one can be pointed at.
    std::vector<std::pair<uint8_t, Loc>> bytes;
};

using Seen = std::map<std::string, int>;

// A quoted "end" does not close a block. Reading toks[0] is possible because the lexer drops lines
// without tokens.
bool isEnd(const Line& l) { return !l.toks[0].quoted && l.toks[0].text == "end"; }
// The number of dots does not matter, so '.', '..' and '...' mean empty wherever a cell allows it.
bool allDots(const std::string& s) { return !s.empty() && s.find_first_not_of('.') == std::string::npos; }
// A quoted first token gives an empty string, so a string cannot pass for a keyword.
std::string keyword(const Line& l) { return l.toks[0].quoted ? std::string() : l.toks[0].text; }

// Good for one run: run() moves the result out and does not rewind pos_. files and filesRead are
// held by reference and must outlive the parser.
class Parser {
public:
    Parser(std::vector<Line> lines, int lastLine, const SampleFiles& files, std::vector<std::string>& filesRead)
        : lines_(std::move(lines)), lastLine_(lastLine), files_(files), filesRead_(filesRead) {}

    ParsedSource run();

private:
    // Not changed after construction, because block parsers hold references to their opener line
    // while nextLine moves on.
    std::vector<Line> lines_;
    // Things found missing at the end of the text are reported at column 1 of the line after this
    // one.
    int lastLine_;
    const SampleFiles& files_;
    std::vector<std::string>& filesRead_;
    // Index of the next unread line; nested blocks advance the same cursor, so the outer block
    // resumes after the inner 'end'.
    size_t pos_ = 0;

    bool haveSong_ = false;
    ImageDesc song_;  // song-wide settings collected from the song block
    // The numbered blocks sit in ordered maps, so walking them yields rising numbers; the density
    // check and the final push_back loops rely on that.
    std::map<int, TrackSrc> tracks_;
    std::map<int, InstrumentSrc> instruments_;
    // Filled from both slot and instrument blocks, indexed by the same number.
    std::array<SlotExtras, 128> extras_{};
    std::map<int, Loc> slots_;
    // Several 'order' lines append to one list.
    std::vector<std::pair<uint8_t, Loc>> order_;
    std::map<int, PlaySrc> play_;
    std::map<int, PatternSrc> patterns_;
    ParsedSource result_;

    [[noreturn]] void fail(Loc loc, const std::string& message) { throw SourceError{loc, message}; }
    [[noreturn]] void fail(const Line& l, size_t i, const std::string& message) { fail(at(l, i), message); }
    // An index past the last token gives the line's end column, so a missing argument is reported
    // where it should have stood.
    Loc at(const Line& l, size_t i) const {
        return i < l.toks.size() ? Loc{l.number, l.toks[i].col} : Loc{l.number, l.endCol};
    }
    static std::string shown(const Tok& t) { return t.quoted ? "a string" : "'" + t.text + "'"; }

    // Needs i of at least 1, since the message quotes the token before the missing one.
    const Tok& arg(const Line& l, size_t i, const std::string& what) {
        if (i >= l.toks.size()) fail(l, i, "expected " + what + " after '" + l.toks[i - 1].text + "'");
        return l.toks[i];
    }
    // n is the number of tokens the line may have, keyword included.
    void noMore(const Line& l, size_t n) {
        if (l.toks.size() > n) fail(l, n, "expected end of line, found " + shown(l.toks[n]));
    }
    // Running out of lines means that a block was left open; the message names the opener's line,
    // as the end of the text alone would not tell which block it was.
    const Line& nextLine(const std::string& what, const Line& opener) {
        if (pos_ >= lines_.size())
            fail(Loc{lastLine_ + 1, 1}, "expected 'end' to close the " + what + " opened on line " +
                                            std::to_string(opener.number));
        return lines_[pos_++];
    }
    // Names share one Seen per block, so the message can give the line of the first use.
    void once(Seen& seen, const Line& l) {
        const std::string& name = l.toks[0].text;
        auto it = seen.find(name);
        if (it != seen.end())
            fail(l, 0, "'" + name + "' is given twice (first on line " + std::to_string(it->second) + ")");
        seen[name] = l.number;
    }

    // Values -------------------------------------------------------------------------------

    static std::string range(int64_t lo, int64_t hi) { return "(" + std::to_string(lo) + ".." + std::to_string(hi) + ")"; }

    // Reads decimal or 0x hexadecimal with an optional minus, so -0x10 is -16. The sign is kept
    // apart from an unsigned magnitude, which lets the full int64_t range be read. loc is passed
    // separately because the token may be a part cut out of a longer one.
    int64_t intValue(const Tok& t, int64_t lo, int64_t hi, const std::string& what, Loc loc) {
        const std::string& s = t.text;
        bool ok = !t.quoted && !s.empty();
        bool negative = false;
        uint64_t mag = 0;
        if (ok) {
            size_t i = 0;
            if (s[0] == '-') negative = true, i = 1;
            int base = 10;
            if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
            // A lone '-' or '0x' leaves no digits and ends here; a second sign is refused as well.
            if (i >= s.size() || s[i] == '+' || s[i] == '-') {
                ok = false;
            } else {
                auto r = std::from_chars(s.data() + i, s.data() + s.size(), mag, base);
                // The whole text must be used up, so 12ab is an error and not 12.
                ok = r.ec == std::errc() && r.ptr == s.data() + s.size();
                // A number too big for 64 bits is well formed, so it gets the range message
                // instead of the syntax one.
                if (r.ec == std::errc::result_out_of_range) fail(loc, what + " out of range " + range(lo, hi) + ": " + s);
            }
        }
        if (!ok) fail(loc, "expected " + what + " (an integer), found " + shown(t));
        bool inRange;
        int64_t v = 0;
        if (negative) {
            inRange = mag <= uint64_t(1) << 63;
            // The magnitude 2^63 has no positive int64_t to negate, so the lowest value is chosen
            // directly.
            if (inRange) v = mag == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
        } else {
            inRange = mag <= uint64_t(std::numeric_limits<int64_t>::max());
            if (inRange) v = int64_t(mag);
        }
        if (!inRange || v < lo || v > hi) fail(loc, what + " out of range " + range(lo, hi) + ": " + s);
        return v;
    }
    int64_t intArg(const Line& l, size_t i, int64_t lo, int64_t hi, const std::string& what) {
        return intValue(arg(l, i, what), lo, hi, what, at(l, i));
    }
    float floatValue(const Tok& t, const std::string& what, Loc loc) {
        float v = 0;
        if (t.quoted || !parseSourceFloat(t.text, v)) {
            // Tells a proper decimal that is too large from text that is no number at all.
            if (!t.quoted && isDecimalNumber(t.text)) fail(loc, what + " is beyond the float range: " + t.text);
            fail(loc, "expected " + what + " (a float), found " + shown(t));
        }
        return v;
    }
    float floatArg(const Line& l, size_t i, const std::string& what) {
        return floatValue(arg(l, i, what), what, at(l, i));
    }
    // A first look that chooses between two error messages; intValue still checks the whole text.
    // An unquoted word from the lexer has at least one character, so text[0] exists.
    static bool looksNumeric(const Tok& t) {
        return !t.quoted && (std::isdigit(static_cast<unsigned char>(t.text[0])) || t.text[0] == '-');
    }
    // on gives 1 and off gives 0, but a number from 0 to 255 is kept as it is, so a flag byte of 2
    // can be written too.
    uint8_t flagArg(const Line& l, size_t i, const std::string& what) {
        const Tok& t = arg(l, i, what);
        if (!t.quoted && t.text == "on") return 1;
        if (!t.quoted && t.text == "off") return 0;
        if (!looksNumeric(t)) fail(l, i, "expected " + what + " (on, off or a byte), found " + shown(t));
        return uint8_t(intValue(t, 0, 255, what, at(l, i)));
    }
    // Names are tried before numbers. A name's value is returned as the table has it; lo and hi
    // apply to numbers.
    int64_t namedArg(const Line& l, size_t i, const NameTable& table, int64_t lo, int64_t hi, const std::string& what) {
        const Tok& t = arg(l, i, what);
        if (!t.quoted)
            if (auto v = table.valueOf(t.text)) return *v;
        if (!looksNumeric(t)) fail(l, i, "expected " + what + " (" + table.list() + " or a number), found " + shown(t));
        return intValue(t, lo, hi, what, at(l, i));
    }
    // Like namedArg, a note name is taken without the lo..hi check, which covers the numeric form.
    int64_t noteArg(const Line& l, size_t i, int64_t lo, int64_t hi, const std::string& what) {
        const Tok& t = arg(l, i, what);
        if (!t.quoted)
            if (auto note = parseSourceNoteName(t.text)) return *note;
        if (!looksNumeric(t)) fail(l, i, "expected " + what + " (a note such as C-4, or a number), found " + shown(t));
        return intValue(t, lo, hi, what, at(l, i));
    }
    std::string stringArg(const Line& l, size_t i, const std::string& what) {
        const Tok& t = arg(l, i, what);
        if (!t.quoted) fail(l, i, "expected " + what + " in double quotes, found " + shown(t));
        return t.text;
    }

    // Reads a one-value field line by its table entry. False when the line is not a field of
    // the table or is a Special one, which the block reads itself.
    template <class R>
    bool fieldLine(const Line& l, std::span<const Field<R>> table, R& record, Seen& seen, FieldLocs& locs) {
        // locs is keyed by the table's name for the field, which is what requireGate and the later
        // lookups of "kind", "channels" and "length" use.
        const Field<R>* f = findField(table, keyword(l));
        if (!f || f->type == FieldType::Special) return false;
        switch (f->type) {
            case FieldType::Integer: setFieldInt(record, *f, intArg(l, 1, f->lo, f->hi, f->name)); break;
            case FieldType::Float: setFieldFloat(record, *f, floatArg(l, 1, f->name)); break;
            case FieldType::Flag: setFieldInt(record, *f, flagArg(l, 1, f->name)); break;
            case FieldType::Named: setFieldInt(record, *f, namedArg(l, 1, *f->names, f->lo, f->hi, f->name)); break;
            case FieldType::Note: setFieldInt(record, *f, noteArg(l, 1, f->lo, f->hi, f->name)); break;
            case FieldType::Special: break;
        }
        // Runs after the value has been read, so a repeated line with a bad value reports the
        // value first. The location is recorded only once both checks pass.
        once(seen, l);
        noMore(l, 2);
        locs[f->name] = {at(l, 0), at(l, 1)};
        return true;
    }

    // A field was given whose gate is closed: the first such line is the error.
    template <class R>
    void requireGate(std::span<const Field<R>> table, const FieldLocs& locs, FieldGate gate) {
        const char* first = nullptr;
        SourceLoc where;
        for (const auto& f : table) {
            if (f.gate != gate) continue;
            auto it = locs.find(f.name);
            if (it != locs.end() && (!first || it->second.name.line < where.line)) first = f.name, where = it->second.name;
        }
        if (first) fail(where, std::string(first) + " needs " + gateRequirement(gate));
    }

    // Blocks -------------------------------------------------------------------------------

    void parseSong(const Line& opener);
    void parseTrack(const Line& opener, int index);
    void parseInstrument(const Line& opener, int index);
    void parseSlot(const Line& opener, int index);
    bool parseSlotField(const Line& l, int index, Seen& seen);
    void parsePatch(const Line& opener, Patch& patch);
    void parseZone(const Line& opener, ZoneSrc& zone);
    BlockSpec parseBlockSpec(const Line& l, bool allowGsmFile);
    void parsePattern(const Line& opener, int index, int rows);

    void resolveZones(InstrumentSrc& ins);
    bool readSampleFile(const std::string& path, Loc loc, std::vector<uint8_t>& bytes, std::string& resolved);
    void loadFile(const BlockSpec& spec, std::vector<std::vector<int16_t>>& channels);
    void buildPatterns(ImageDesc& out);
    void buildCell(const std::vector<const Tok*>& seg, int noteColumns, const Line& l, int pattern, int row, int track,
                   std::array<uint8_t, 38>& cell);
};

// Reads the header and then blocks until the lines run out; the rest runs in an order that
// matters. Dense numbering is proved first, because the numbers become vector indices. The order
// list comes before the play matrix, which takes its size from it, and patterns come last, because
// their cells need the finished tracks.
ParsedSource Parser::run() {
    if (lines_.empty()) fail(Loc{1, 1}, "expected 'qolv-song 1' at the start of the file");
    {
        const Line& h = lines_[0];
        if (h.toks[0].quoted || h.toks[0].text != "qolv-song")
            fail(h, 0, "expected 'qolv-song 1' at the start of the file, found " + shown(h.toks[0]));
        const Tok& v = arg(h, 1, "the format version");
        if (v.quoted || v.text != "1") fail(h, 1, "expected format version 1, found " + shown(v));
        noMore(h, 2);
        pos_ = 1;
    }
    // The default for a source that does not give this field; it must stand before the loop so
    // that a song block can override it.
    song_.instrumentExtras = 1;
    while (pos_ < lines_.size()) {
        // The reference stays valid while the block parsers move pos_, since lines_ does not
        // change.
        const Line& l = lines_[pos_++];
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
            // Kept for the later check that no slot block shares its number with an instrument,
            // which may be defined further down.
            slots_[n] = at(l, 1);
            parseSlot(l, n);
        } else if (kw == "order") {
            if (l.toks.size() < 2) fail(l, 1, "expected pattern numbers after 'order'");
            // Just the byte range is checked here; whether the pattern exists is known only after
            // the last block.
            for (size_t i = 1; i < l.toks.size(); ++i)
                order_.push_back({uint8_t(intArg(l, i, 0, 255, "pattern number")), at(l, i)});
        } else if (kw == "play") {
            // Stops at 254 because the order list holds at most 255 entries, numbered from 0.
            int p = int(intArg(l, 1, 0, 254, "order position"));
            if (play_.count(p)) fail(l, 1, "the play row of order position " + std::to_string(p) + " is given twice");
            PlaySrc row;
            row.loc = at(l, 1);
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
        // The map runs in rising order, so the first gap shows as a mismatch: tracks 0, 1 and 3
        // fail at 3 with "track 3 is defined but track 2 is missing".
        int expect = 0;
        for (const auto& [n, loc] : table) {
            if (n != expect)
                fail(loc, std::string(what) + " " + std::to_string(n) + " is defined but " + what + " " +
                              std::to_string(expect) + " is missing");
            ++expect;
        }
    };
    {
        // The tables differ in where they keep the location, so each is reduced to number and
        // place before the shared check.
        std::map<int, Loc> t, i, p;
        for (auto& [n, v] : tracks_) t[n] = v.loc;
        for (auto& [n, v] : instruments_) i[n] = v.map.block;
        for (auto& [n, v] : patterns_) p[n] = v.loc;
        dense(t, "track");
        dense(i, "instrument");
        dense(p, "pattern");
    }
    if (tracks_.empty()) fail(Loc{lastLine_ + 1, 1}, "expected at least one track block");

    ImageDesc& out = result_.desc;
    SourceMap& map = result_.map;
    // Brings in the song-wide settings, after which the lists are rebuilt from the maps.
    // result_.map is left alone, as parsing has already filled parts of it.
    out = song_;
    out.tracks.clear();
    out.instruments.clear();
    out.order.clear();
    out.patterns.clear();
    out.playMatrix.clear();

    // The song block may follow the tracks, so this gate waits until here. With reverb off, a
    // reverb-gated field is an error in the song block and in the tracks.
    if (!out.reverbEnabled) {
        requireGate(songFields(), map.song, FieldGate::ReverbEnabled);
        for (auto& [n, t] : tracks_) requireGate(trackFields(), t.fields, FieldGate::ReverbEnabled);
    }
    if (!out.instrumentExtras)
        for (const auto& locs : map.slots) requireGate(slotFields(), locs, FieldGate::InstrumentExtras);
    // An instrument block accepts the slot fields itself, so a slot block is left for numbers
    // without an instrument; otherwise two blocks could write the same extras_ entry.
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
    // Covers the 128 slots whether or not the source names them; an unnamed one passes on the
    // defaults of SlotExtras.
    for (size_t s = 0; s < extras_.size(); ++s) setSlotExtras(out, s, extras_[s]);

    // order_[255] is the 256th entry, the first one too many.
    if (order_.size() > 255) fail(order_[255].second, "the order list holds at most 255 entries");
    for (auto& [p, loc] : order_) {
        // Pattern numbers are dense from 0 by now, so comparing with the count is enough: with 4
        // patterns, 3 passes and 4 fails.
        if (p >= patterns_.size())
            fail(loc, "the order list names pattern " + std::to_string(p) + ", but there are only " +
                          std::to_string(patterns_.size()) + " patterns");
        out.order.push_back(p);
    }
    if (out.order.empty()) fail(Loc{lastLine_ + 1, 1}, "expected an 'order' line with at least one pattern");

    // An order position without a play row has its tracks on: with 3 tracks the row is 1, 1, 1 and
    // then zeros up to 16.
    std::array<uint8_t, 16> allOn{};
    for (int t = 0; t < out.trackCount; ++t) allOn[size_t(t)] = 1;
    out.playMatrix.assign(out.order.size(), allOn);
    for (auto& [p, row] : play_) {
        if (size_t(p) >= out.order.size())
            fail(row.loc, "order position " + std::to_string(p) + " is beyond the order list (" +
                              std::to_string(out.order.size()) + " entries)");
        // With too many bytes the error points at the first surplus one, with too few at the order
        // position. The exact count also keeps the writes below within the 16 columns.
        if (row.bytes.size() != size_t(out.trackCount))
            fail(row.bytes.size() > size_t(out.trackCount) ? row.bytes[size_t(out.trackCount)].second : row.loc,
                 "expected " + std::to_string(out.trackCount) + " play bytes (one per track), found " +
                     std::to_string(row.bytes.size()));
        for (size_t t = 0; t < row.bytes.size(); ++t) out.playMatrix[size_t(p)][t] = row.bytes[t].first;
    }
    buildPatterns(out);
    return std::move(result_);
}

// Writes into song_, not into result_.desc, which run fills later. Places go straight into
// result_.map.
void Parser::parseSong(const Line& opener) {
    Seen seen;
    FieldLocs& locs = result_.map.song;
    for (;;) {
        const Line& l = nextLine("song block", opener);
        if (isEnd(l)) return noMore(l, 1);
        if (fieldLine(l, songFields(), song_, seen, locs)) continue;
        // A field found here is one that fieldLine left because it is Special, and it is read as a
        // reverb tap, whose two values and repetition do not fit a one-value line.
        const Field<ImageDesc>* f = findField(songFields(), keyword(l));
        if (!f)
            fail(l, 0, "expected a song field (" + listFields(songFields()) + ") or 'end', found " + shown(l.toks[0]));
        // reverbTap LENGTH GAIN, repeated in order.
        if (song_.reverbTapDelay.size() >= size_t(MaxReverbTaps))
            fail(l, 0, "at most " + std::to_string(MaxReverbTaps) + " reverbTap lines");
        // Delay and gain are pushed as a pair, so both lists keep the same length and index i
        // means the same tap in each.
        song_.reverbTapDelay.push_back(int32_t(intArg(l, 1, INT32_MIN, INT32_MAX, "comb length")));
        song_.reverbTapGain.push_back(floatArg(l, 2, "comb gain"));
        // The gate check needs one place per field name, so the first tap is kept here, while
        // reverbTaps gets the place of every tap.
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
        const Line& l = nextLine("track block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        if (!fieldLine(l, trackFields(), t.desc, seen, t.fields))
            fail(l, 0, "expected a track field (" + listFields(trackFields()) + ") or 'end', found " + shown(l.toks[0]));
    }
    // These two switches belong to the track alone, so they are checked at its end, when a switch
    // written below its dependent fields has also been read. The reverb gate is left to run.
    if (!t.desc.lfoEnabled) requireGate(trackFields(), t.fields, FieldGate::LfoEnabled);
    if (!t.desc.chorusEnabled) requireGate(trackFields(), t.fields, FieldGate::ChorusEnabled);
    tracks_[index] = std::move(t);
}

// Shared by slot and instrument blocks, so both write the same extras_ entry and the same map.
// Returns false for a line that is no slot field, leaving the error message to the caller.
bool Parser::parseSlotField(const Line& l, int index, Seen& seen) {
    return fieldLine(l, slotFields(), extras_[size_t(index)], seen, result_.map.slots[size_t(index)]);
}

void Parser::parseSlot(const Line& opener, int index) {
    Seen seen;
    for (;;) {
        const Line& l = nextLine("slot block", opener);
        if (isEnd(l)) return noMore(l, 1);
        if (!parseSlotField(l, index, seen))
            fail(l, 0, "expected " + listFields(slotFields()) + " or 'end', found " + shown(l.toks[0]));
    }
}

// One Seen serves the instrument fields, the slot fields and the patch keyword, so none of these
// may be repeated. Zones may repeat the keyword and are told apart by number. The instrument is
// stored only after its zones are resolved.
void Parser::parseInstrument(const Line& opener, int index) {
    InstrumentSrc ins;
    ins.map.block = at(opener, 1);
    Seen seen;
    for (;;) {
        const Line& l = nextLine("instrument block", opener);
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
            // Starting from the default patch lets the block name just the fields that differ.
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
    // Without a kind line the patch decides: 1 when there is one, 0 when not. The two mismatch
    // errors below can therefore arise only when kind was written.
    if (!kindGiven) ins.desc.kind = ins.havePatch ? 1 : 0;
    // Points at the written kind value when there is one, else at the instrument number.
    const Loc where = kindGiven ? kindLoc->second.value : ins.map.block;
    if (ins.desc.kind == 0 && ins.havePatch) fail(where, "an instrument of kind 0 has no patch; remove the patch block");
    if (ins.desc.kind != 0 && !ins.havePatch)
        fail(where, "expected a patch block for an instrument of kind " + std::to_string(ins.desc.kind));
    // Waits for the end of the block because sampleFormat may be written after the zones, and the
    // generator rate and zone lengths depend on it.
    resolveZones(ins);
    instruments_[index] = std::move(ins);
}

// Writes each value straight into the patch bytes at the offset from the field table. The caller
// passes a patch already filled with defaults, so fields not named keep theirs.
void Parser::parsePatch(const Line& opener, Patch& p) {
    Seen seen;
    bool stepGiven = false, speedGiven = false;
    Loc speedLoc;
    // Turns a row or column name into its index in names, which modCell then takes. An unknown
    // name fails with the full list.
    auto modName = [&](const Line& l, size_t i, const char* const* names, int count, const char* what) {
        const Tok& t = arg(l, i, what);
        for (int k = 0; k < count; ++k)
            if (!t.quoted && t.text == names[k]) return k;
        std::string list;
        for (int k = 0; k < count; ++k) list += (k ? ", " : "") + std::string(names[k]);
        fail(l, i, std::string("expected ") + what + " (" + list + "), found " + shown(t));
    };
    for (;;) {
        const Line& l = nextLine("patch block", opener);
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
        // Number of tokens the line must have: keyword and one value by default, raised by the
        // cases that read more.
        size_t end = 2;
        switch (f->type) {
            case PatchFieldType::Byte:
                p[f->offset] = uint8_t(f->names ? namedArg(l, 1, *f->names, 0, 255, f->name) : intArg(l, 1, 0, 255, f->name));
                break;
            case PatchFieldType::SignedByte:
                // Stored as two's complement, so -1 becomes the byte 0xFF.
                p[f->offset] = uint8_t(int8_t(f->names ? namedArg(l, 1, *f->names, -128, 127, f->name)
                                                       : intArg(l, 1, -128, 127, f->name)));
                break;
            case PatchFieldType::Flag: p[f->offset] = flagArg(l, 1, f->name); break;
            case PatchFieldType::Float: setPatchFloat(p, f->offset, floatArg(l, 1, f->name)); break;
            case PatchFieldType::Envelope:
                // The envelope is four floats in a row, 4 bytes apart, in the order they are
                // written on the line.
                setPatchFloat(p, f->offset, floatArg(l, 1, "attack"));
                setPatchFloat(p, f->offset + 4, floatArg(l, 2, "decay"));
                setPatchFloat(p, f->offset + 8, floatArg(l, 3, "sustain"));
                setPatchFloat(p, f->offset + 12, floatArg(l, 4, "release"));
                end = 5;
                break;
            case PatchFieldType::Int32:
                // The signed value is stored through its unsigned bit pattern, so -1 becomes
                // 0xFFFFFFFF.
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
                // The eight column values stand at tokens 2 to 9, after the keyword and the row
                // name, hence the end of 10.
                for (int c = 0; c < 8; ++c) setPatchFloat(p, modCell(row, c), floatArg(l, size_t(2 + c), ModColumnNames[c]));
                end = 10;
                break;
            }
        }
        noMore(l, end);
        // A matrix cell or row may be given more than once; every other field only once.
        if (f->type != PatchFieldType::ModCell && f->type != PatchFieldType::ModRows) once(seen, l);
        // Recognised by offset, not by name, so these tests do not depend on how the table spells
        // the fields. The place of the speed is kept for the range error after the loop.
        if (f->offset == PatchGlideSpeed) speedGiven = true, speedLoc = at(l, 1);
        if (f->offset == PatchGlideStep) stepGiven = true;
    }
    // The step is the speed times 2^32, so a step of 2147483648 gives a speed of 0.5. Writing one
    // field derives the other, so they agree; with both written, or neither, nothing is derived
    // and the values stand.
    if (stepGiven && !speedGiven)
        setPatchFloat(p, PatchGlideSpeed, float(double(patchI64(p, PatchGlideStep)) / 4294967296.0));
    if (speedGiven && !stepGiven) {
        double step = double(patchFloat(p, PatchGlideSpeed)) * 4294967296.0;
        // The limits lie just inside the int64_t range, about 9.22e18, since casting a larger
        // double is undefined. The negated form also refuses NaN, which fails both comparisons. A
        // speed of 1 gives a step of 4294967296.
        if (!(step > -9.2e18 && step < 9.2e18)) fail(speedLoc, "glideSpeed is too large to give a glideStep");
        setPatchI64(p, PatchGlideStep, int64_t(step));
    }
}

// Reads a source word with its arguments and then an optional encoding word. i moves along the
// tokens, so whatever is left after the encoding is reported by noMore. Nothing is opened here;
// resolveZones does that.
BlockSpec Parser::parseBlockSpec(const Line& l, bool allowGsmFile) {
    BlockSpec spec;
    spec.loc = at(l, 0);
    const std::string sources = std::string(SourceFile) + ", " + SourceGsmFile + " or " + SourceGenerate;
    const Tok& src = arg(l, 1, "a sample source (" + sources + ")");
    size_t i = 2;
    if (!src.quoted && src.text == SourceFile) {
        spec.kind = BlockSpec::File;
        spec.path = stringArg(l, i++, "a file path");
    } else if (!src.quoted && src.text == SourceGsmFile) {
        // The file's bytes are kept as one compressed block, so it cannot fill both channels of a
        // zone.
        if (!allowGsmFile)
            fail(l, 1, std::string("a gsm-file is one channel; use '") + ZoneLeft + "' or '" + ZoneRight + "'");
        spec.kind = BlockSpec::GsmFile;
        spec.path = stringArg(l, i++, "a file path");
        noMore(l, i);
        // Returns before the encoding word is looked for, as the bytes are encoded already.
        return spec;
    } else if (!src.quoted && src.text == SourceGenerate) {
        spec.kind = BlockSpec::Generate;
        std::string waves;
        for (const char* w : GeneratorWaveNames) waves += (waves.empty() ? "" : ", ") + std::string(w);
        // One pass reads a wave name and its settings. A '+' standing as its own token asks for
        // another term; anything else ends the list and is left for the encoding check.
        for (;;) {
            const Tok& k = arg(l, i, "a generator (" + waves + ")");
            auto wave = std::find_if(std::begin(GeneratorWaveNames), std::end(GeneratorWaveNames),
                                     [&](const char* w) { return !k.quoted && k.text == w; });
            if (wave == std::end(GeneratorWaveNames)) fail(l, i, "expected a generator (" + waves + "), found " + shown(k));
            GeneratorTerm term;
            term.wave = GeneratorWave(wave - std::begin(GeneratorWaveNames));
            ++i;
            // A setting is recognised by the '=' inside one token, so it must be written without
            // blanks around it. The first token without '=' ends the settings of this term.
            while (i < l.toks.size() && !l.toks[i].quoted && l.toks[i].text.find('=') != std::string::npos) {
                const Tok& kv = l.toks[i];
                size_t eq = kv.text.find('=');
                std::string key = kv.text.substr(0, eq);
                // The value becomes a token with its own column, so errors point behind the '='.
                // For a token at column 20 with a 4-letter key, the value stands at 20 + 4 + 1 =
                // 25.
                Tok value{kv.text.substr(eq + 1), kv.col + int(eq) + 1, false, false};
                Loc vloc{l.number, value.col};
                const GeneratorSetting* setting = nullptr;
                for (const auto& s : GeneratorSettings)
                    if (key == s.key) setting = &s;
                if (!setting) {
                    std::string keys;
                    for (const auto& s : GeneratorSettings) keys += (keys.empty() ? "" : ", ") + std::string(s.key);
                    fail(l, i, "expected a generator setting (" + keys + "), found '" + key + "'");
                }
                // A setting without a member pointer is the integer seed; the others are floats
                // stored through their pointer.
                if (!setting->value) {
                    term.seed = uint32_t(intValue(value, int64_t(setting->lo), int64_t(setting->hi), key, vloc));
                } else {
                    float f = floatValue(value, key, vloc);
                    // The finite test is needed because NaN is neither below lo nor above hi and
                    // would pass the two comparisons.
                    if (!std::isfinite(f) || f < setting->lo || f > setting->hi)
                        fail(vloc, key + " out of range (" + formatSourceFloat(float(setting->lo)) + ".." +
                                       formatSourceFloat(float(setting->hi)) + "): " + value.text);
                    term.*(setting->value) = f;
                }
                ++i;
            }
            spec.terms.push_back(term);
            if (i < l.toks.size() && !l.toks[i].quoted && l.toks[i].text == "+") {
                ++i;
                continue;
            }
            break;
        }
    } else {
        fail(l, 1, "expected a sample source (" + sources + "), found " + shown(src));
    }
    // Without an encoding word the samples stay raw, the default of BlockSpec.
    if (i < l.toks.size()) {
        const Tok& e = l.toks[i];
        if (!e.quoted && e.text == EncodingRaw) spec.gsm = false;
        else if (!e.quoted && e.text == EncodingGsm) spec.gsm = true;
        else fail(l, i, std::string("expected ") + EncodingRaw + ", " + EncodingGsm + " or end of line, found " + shown(e));
        ++i;
    }
    noMore(l, i);
    return spec;
}

// Collects fields and sources without touching sample data. Whether a sample is given, and whether
// channels and length fit it, is left to resolveZones.
void Parser::parseZone(const Line& opener, ZoneSrc& z) {
    z.zone.present = true;
    // The root key used when the block gives none; a field line overrides it.
    z.zone.rootKey = 48;
    Seen seen;
    for (;;) {
        const Line& l = nextLine("zone block", opener);
        if (isEnd(l)) return noMore(l, 1);
        const std::string f = keyword(l);
        if (f == ZoneBoth || f == ZoneLeft || f == ZoneRight) {
            // The two forms exclude each other whichever comes first, so both orders are tested. A
            // repeat of the same word is caught by once.
            const bool both = f == ZoneBoth;
            if (!both && seen.count(ZoneBoth))
                fail(l, 0, "'" + f + "' after '" + ZoneBoth + "', which gives both channels");
            if (both && (seen.count(ZoneLeft) || seen.count(ZoneRight)))
                fail(l, 0, std::string("'") + ZoneBoth + "' after '" + ZoneLeft + "' or '" + ZoneRight + "'; use one form");
            once(seen, l);
            BlockSpec spec = parseBlockSpec(l, !both);
            (both ? z.both : f == ZoneLeft ? z.left : z.right) = std::move(spec);
            continue;
        }
        if (!fieldLine(l, zoneFields(), z.zone, seen, z.map.fields))
            fail(l, 0,
                 "expected a zone field (" + listFields(zoneFields()) + ", " + ZoneBoth + ", " + ZoneLeft + ", " +
                     ZoneRight + ") or 'end', found " + shown(l.toks[0]));
    }
}

// Yields the file's bytes and the path used for them, or throws at loc; it does not return false,
// so callers ignore the result.
bool Parser::readSampleFile(const std::string& path, Loc loc, std::vector<uint8_t>& bytes, std::string& resolved) {
    fs::path p = fs::path(path);
    // Relative paths hang on the source's folder, not on the working directory; an empty folder
    // stands for ".".
    if (p.is_relative()) p = fs::path(files_.folder.empty() ? "." : files_.folder) / p;
    resolved = p.string();
    // Recorded before the read, so a file that cannot be read is in the caller's list as well.
    filesRead_.push_back(resolved);
    std::string error;
    // A reader supplied by the caller takes the place of the disk.
    bool ok = files_.read ? files_.read(resolved, bytes, error) : readFile(resolved, bytes, error);
    if (!ok) fail(loc, error);
    return true;
}

void Parser::loadFile(const BlockSpec& spec, std::vector<std::vector<int16_t>>& channels) {
    std::vector<uint8_t> bytes;
    std::string resolved, error;
    readSampleFile(spec.path, spec.loc, bytes, resolved);
    // The decoder's message follows the path, so error has to read as the rest of a sentence.
    if (!decodeSoundBytes(std::move(bytes), channels, error)) fail(spec.loc, resolved + " " + error);
}

// Turns the sources of each zone into one or two blocks, then settles channels, then length, then
// checks the sample counts against that length. The length step must follow the building, as a
// missing length comes from the first block.
void Parser::resolveZones(InstrumentSrc& ins) {
    const uint8_t format = ins.desc.sampleFormat;
    // The rate is passed to the generator alone; samples decoded from a file are stored as they
    // come, without resampling.
    const int rate = format == 3 ? 44100 : 22050;
    for (auto& [zi, z] : ins.zones) {
        ZoneDesc& zone = z.zone;
        if (!z.both && !z.left)
            fail(z.map.block, "zone " + std::to_string(zi) + " needs a sample (" + ZoneBoth + " or " + ZoneLeft + ")");
        // One finished channel together with what the length check below needs to know about it.
        struct Built {
            SampleBlockDesc block;
            size_t count = 0;   // stored samples the block carries
            bool exact = true;  // count must match the zone's length (false for kept GSM bytes)
            Loc loc;
        };
        auto fromSamples = [&](std::vector<int16_t> samples, bool gsm, Loc loc) {
            Built b;
            b.loc = loc;
            // Must be taken before the samples are moved away, and counts samples, not encoded
            // bytes.
            b.count = samples.size();
            if (gsm) {
                b.block.compressed = true;
                b.block.gsm = encodeGsm(samples);
            } else {
                b.block.raw = std::move(samples);
            }
            return b;
        };
        // channel -1 takes each channel of a file as its own block, while 0 and 1 pick a single
        // one. A generator gives one block whatever the channel, so a zone generated for both
        // channels is mono.
        auto buildOne = [&](const BlockSpec& spec, int channel, std::vector<Built>& outBlocks) {
            if (spec.kind == BlockSpec::GsmFile) {
                Built b;
                b.loc = spec.loc;
                std::string resolved;
                readSampleFile(spec.path, spec.loc, b.block.gsm, resolved);
                if (b.block.gsm.size() > size_t(INT32_MAX)) fail(spec.loc, resolved + " is too large");
                b.block.compressed = true;
                // The division counts whole blocks, so bytes of an incomplete last block add no
                // samples.
                b.count = b.block.gsm.size() / GsmWavBlockBytes * GsmWavBlockSamples;
                // The bytes come in whole blocks and may hold more samples than the zone uses, so
                // an exact match cannot be asked for.
                b.exact = false;
                outBlocks.push_back(std::move(b));
            } else if (spec.kind == BlockSpec::Generate) {
                outBlocks.push_back(fromSamples(generateSamples(spec.terms, rate), spec.gsm, spec.loc));
            } else {
                std::vector<std::vector<int16_t>> channels;
                loadFile(spec, channels);
                if (channel < 0) {
                    for (auto& c : channels) outBlocks.push_back(fromSamples(std::move(c), spec.gsm, spec.loc));
                } else {
                    // A two-channel file gives its first channel to the left and its second to the
                    // right; otherwise the first channel is used for either side.
                    size_t c = channels.size() == 2 ? size_t(channel) : 0;
                    outBlocks.push_back(fromSamples(std::move(channels[c]), spec.gsm, spec.loc));
                }
            }
        };
        std::vector<Built> blocks;
        if (z.both) {
            buildOne(*z.both, -1, blocks);
            z.map.left = z.both->loc;
            // Both channels came from one line, so they share its place.
            if (blocks.size() == 2) z.map.right = z.both->loc;
        } else {
            buildOne(*z.left, 0, blocks);
            z.map.left = z.left->loc;
            if (z.right) {
                buildOne(*z.right, 1, blocks);
                z.map.right = z.right->loc;
            }
        }
        const bool stereo = blocks.size() == 2;
        auto channelsLoc = z.map.fields.find("channels");
        // A written channels value must agree with the blocks that were built; when it is left
        // out, it follows from them.
        if (channelsLoc != z.map.fields.end()) {
            if (zone.channels == 2 && !stereo)
                fail(channelsLoc->second.value, "channels 2 needs a right channel (a '" + std::string(ZoneRight) +
                                                    "' line or a stereo file)");
            if (zone.channels != 2 && stereo)
                fail(channelsLoc->second.value, "the zone has two channels; channels must be 2");
        } else {
            zone.channels = stereo ? 2 : 1;
        }
        if (!z.map.fields.count("length")) {
            // Counted in 64 bits so that the doubling cannot wrap before the limit test. For 1000
            // samples the length is 1000 in format 3 and 2000 in the others.
            uint64_t count = blocks[0].count;
            uint64_t length = format == 3 ? count : 2 * count;
            if (length > UINT32_MAX) fail(blocks[0].loc, "the sample is too long for a zone");
            zone.length = uint32_t(length);
        }
        // One count holds for both channels, so a left of 1000 samples and a right of 900 cannot
        // both pass. A derived length goes through the same check.
        const size_t need = storedSampleCount(zone.length, format);
        for (const Built& b : blocks)
            if (b.exact && b.count != need)
                fail(b.loc, "the sample has " + std::to_string(b.count) + " samples; the zone length " +
                                std::to_string(zone.length) + " needs " + std::to_string(need));
        // The blocks are moved out, so nothing after this may read their samples.
        zone.left = std::move(blocks[0].block);
        if (stereo) zone.right = std::move(blocks[1].block);
        // Zones go to the place of their number; numbers not written keep the default ZoneDesc.
        ins.desc.zones[size_t(zi)] = zone;
        ins.map.zones[size_t(zi)] = z.map;
    }
}

// Checks just the row numbers. The cells cannot be read yet, as the track blocks that give the
// note columns may come later in the source.
void Parser::parsePattern(const Line& opener, int index, int rows) {
    PatternSrc p;
    p.rows = rows;
    p.loc = at(opener, 1);
    int lastRow = -1;
    for (;;) {
        const Line& l = nextLine("pattern block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        const Tok& r = l.toks[0];
        if (r.quoted || r.bar || !std::isdigit(static_cast<unsigned char>(r.text[0])))
            fail(l, 0, "expected a row number or 'end', found " + shown(r));
        // Goes through intValue, so hexadecimal works too: 0x10 is row 16.
        int row = int(intValue(r, 0, rows - 1, "row number", at(l, 0)));
        // Rows may be skipped but must rise: 0, 4, 8 is accepted, while 4 after 8 or a second 8 is
        // not. lastRow starts at -1 to let row 0 through.
        if (row <= lastRow)
            fail(l, 0, "expected a row after row " + std::to_string(lastRow) + ", found row " + std::to_string(row));
        lastRow = row;
        p.rowLines.push_back({row, l});
    }
    patterns_[index] = std::move(p);
}

// Reads one track's tokens by position: a note and an instrument per note column, then volume, pan
// and two effects. With one note column the volume is the third token, with two it is the fifth. A
// segment may stop early; the rest of the cell keeps the empty values it came with.
void Parser::buildCell(const std::vector<const Tok*>& seg, int noteColumns, const Line& l, int pattern, int row,
                       int track, std::array<uint8_t, 38>& cell) {
    size_t k = 0;
    auto loc = [&](const Tok* t) { return Loc{l.number, t->col}; };
    // Two digits are required, so 7 must be written 07. FF gives 255, the same byte that dots give
    // for volume and pan.
    auto hexByte = [&](const Tok* t, const char* what, uint8_t empty) -> uint8_t {
        if (allDots(t->text) && !t->quoted) return empty;
        const std::string& s = t->text;
        if (t->quoted || s.size() != 2 || !std::isxdigit(static_cast<unsigned char>(s[0])) ||
            !std::isxdigit(static_cast<unsigned char>(s[1])))
            fail(loc(t), std::string("expected ") + what + " (two hex digits or '..'), found " + shown(*t));
        return uint8_t(std::stoul(s, nullptr, 16));
    };
    for (int c = 0; c < noteColumns; ++c) {
        if (k < seg.size()) {
            const Tok* t = seg[k++];
            const std::string& s = t->text;
            if (t->quoted) fail(loc(t), "expected a note (C-4, ===, ... or $XX), found a string");
            uint8_t note;
            if (allDots(s)) note = NoteEmpty;
            else if (s == "===") note = NoteOff;
            else if (auto n = parseSourceNoteName(s)) note = uint8_t(*n);
            else if (s.size() == 3 && s[0] == '$' && std::isxdigit(static_cast<unsigned char>(s[1])) &&
                     std::isxdigit(static_cast<unsigned char>(s[2])))
                note = uint8_t(std::stoul(s.substr(1), nullptr, 16));
            else
                fail(loc(t), "expected a note (C-4, C#4, ===, ... or $XX), found " + shown(*t));
            // Note and instrument alternate from the start of the cell, so column 3 uses bytes 6
            // and 7.
            cell[size_t(2 * c)] = note;
        }
        if (k < seg.size()) {
            const Tok* t = seg[k++];
            uint8_t ins = hexByte(t, "an instrument", InstrumentNone);
            cell[size_t(2 * c + 1)] = ins;
            // The note is read back from the cell, which the step above has just set for this
            // column. Empty instrument places are not recorded.
            if (ins != InstrumentNone)
                result_.map.instrumentRefs.push_back({pattern, row, track, c, cell[size_t(2 * c)], ins, loc(t)});
        }
    }
    if (k < seg.size()) cell[CellVolume] = hexByte(seg[k++], "a volume", 255);
    if (k < seg.size()) cell[CellPan] = hexByte(seg[k++], "a pan", 255);
    for (int e = 0; e < 2; ++e) {
        if (k >= seg.size()) break;
        const Tok* t = seg[k++];
        const std::string& s = t->text;
        if (t->quoted) fail(loc(t), "expected an effect (Name:PP or '.'), found a string");
        // An empty effect still takes its place, so '.' followed by an effect fills the second
        // slot and leaves the first at zero.
        if (allDots(s)) continue;
        size_t colon = s.find(':');
        // Without a colon, substr takes the whole text as the name and the parameter stays 0.
        std::string name = s.substr(0, colon);
        int type;
        if (auto v = EffectNames.valueOf(name)) {
            type = *v;
        } else if (!name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
            // Just digits reach this branch, so an effect number is decimal, unlike the parameter
            // after the colon, which is hexadecimal.
            Tok nt{name, t->col, false, false};
            type = int(intValue(nt, 0, 255, "an effect type", loc(t)));
        } else {
            fail(loc(t), "expected an effect (" + EffectNames.list() + ", a type number, or '.'), found " + shown(*t));
        }
        int param = 0;
        if (colon != std::string::npos) {
            std::string ps = s.substr(colon + 1);
            if (ps.size() != 2 || !std::isxdigit(static_cast<unsigned char>(ps[0])) ||
                !std::isxdigit(static_cast<unsigned char>(ps[1])))
                fail(Loc{l.number, t->col + int(colon) + 1},
                     "expected an effect parameter (two hex digits) after ':', found '" + ps + "'");
            param = int(std::stoul(ps, nullptr, 16));
        }
        // Type and parameter of the second effect lie 2 bytes after those of the first.
        cell[size_t(CellEffect1 + 2 * e)] = uint8_t(type);
        cell[size_t(CellParam1 + 2 * e)] = uint8_t(param);
    }
    if (k < seg.size())
        fail(loc(seg[k]), "expected '|' or end of line after the second effect, found " + shown(*seg[k]));
}

// Sets the 16 note columns, including those beyond a track's own count, so unused columns read as
// empty. The four effect bytes stay 0.
std::array<uint8_t, 38> emptyCell() {
    std::array<uint8_t, 38> cell{};
    for (int c = 0; c < 16; ++c) cell[size_t(2 * c)] = NoteEmpty, cell[size_t(2 * c + 1)] = InstrumentNone;
    cell[CellVolume] = 255;
    cell[CellPan] = 255;
    return cell;
}

// Runs last, with the track count and note columns final. Cells are laid out row by row: with 4
// tracks, row 2 of track 1 is cell 2 * 4 + 1 = 9. They start out empty, which covers rows and
// tracks the source leaves out.
void Parser::buildPatterns(ImageDesc& out) {
    const size_t tc = size_t(out.trackCount);
    for (auto& [n, src] : patterns_) {
        PatternDesc p;
        p.rows = uint8_t(src.rows);
        p.cells.assign(size_t(src.rows) * tc, emptyCell());
        for (const auto& [rowNumber, l] : src.rowLines) {
            size_t row = size_t(rowNumber);
            // Besides the message, this makes sure that the first token after the row number opens
            // a segment; without it segs.back() below would be called on an empty vector.
            if (l.toks.size() > 1 && !l.toks[1].bar)
                fail(l, 1, "expected '|' after the row number, found " + shown(l.toks[1]));
            std::vector<std::vector<const Tok*>> segs;
            for (size_t i = 1; i < l.toks.size(); ++i) {
                // Each bar opens the segment of the next track, so two bars in a row leave the
                // track between them empty.
                if (l.toks[i].bar) segs.emplace_back();
                else segs.back().push_back(&l.toks[i]);
            }
            for (size_t t = 0; t < segs.size(); ++t) {
                // An empty segment past the last track is accepted, so a row may end with a
                // closing '|'; one with content is an error.
                if (t >= tc) {
                    if (!segs[t].empty())
                        fail(Loc{l.number, segs[t][0]->col},
                             "expected at most " + std::to_string(tc) + " tracks in a row, found more");
                    continue;
                }
                buildCell(segs[t], out.tracks[t].noteColumns, l, n, rowNumber, int(t), p.cells[row * tc + t]);
            }
        }
        out.patterns.push_back(std::move(p));
    }
}

}  // namespace

// Throws SourceError from the lexer as well as from the parser. filesRead is filled as files are
// tried, so after a failure it holds the paths reached so far.
ParsedSource parseSource(std::string_view text, const SampleFiles& files, std::vector<std::string>& filesRead) {
    Parser parser(lexSource(text), lastLineNumber(text), files, filesRead);
    return parser.run();
}
