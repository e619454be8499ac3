/*
 * Turns the tokens of one pattern row into cell bytes. readPatternRow cuts the line at its '|'
 * tokens into one segment per track and hands each segment to readCell, which uses up the tokens
 * from left to right. Columns and tracks the line leaves out are not written, so the cells passed
 * in must already hold emptySourceCell values. Bad input leaves through the reader's fail, and the
 * code after such a call relies on it not returning.
 */
#include "source/source_grid.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "song/song.h"
#include "source/source_fields.h"

namespace qolv {

namespace {

using Tok = SourceToken;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void readCell(const SourceReader& r, const std::vector<const Tok*>& seg, int noteColumns, const SourceLine& l,
              int pattern, int row, int track, SourceCell& cell, std::vector<InstrumentRef>& refs) {
    // Index of the next unread token. Each column tests it against the segment size, so a segment
    // may stop after any column and the rest of the cell keeps its earlier bytes.
    size_t k = 0;
    auto loc = [&](const Tok* t) { return SourceLoc{l.number, t->col}; };
    // Both digits are checked before stoul, which by itself would accept a sign or stop quietly at
    // the first character that is not hex. "7F" gives 127, and unquoted dots give `empty`.
    auto hexByte = [&](const Tok* t, const char* what, uint8_t empty) -> uint8_t {
        if (SourceReader::allDots(t->text) && !t->quoted) return empty;
        const std::string& s = t->text;
        if (t->quoted || s.size() != 2 || !isHex(s[0]) || !isHex(s[1]))
            r.fail(loc(t), std::string("expected ") + what + " (two hex digits or '..'), found " + SourceReader::shown(*t));
        return uint8_t(std::stoul(s, nullptr, 16));
    };
    for (int c = 0; c < noteColumns; ++c) {
        if (k < seg.size()) {
            const Tok* t = seg[k++];
            const std::string& s = t->text;
            if (t->quoted) r.fail(loc(t), "expected a note (C-4, ===, ... or $XX), found a string");
            uint8_t note;
            // The `$XX` form writes the byte as it stands, so "$30" stores 48 without going
            // through the note names.
            if (SourceReader::allDots(s)) note = NoteEmpty;
            else if (s == "===") note = NoteOff;
            else if (auto n = parseSourceNoteName(s)) note = uint8_t(*n);
            else if (s.size() == 3 && s[0] == '$' && isHex(s[1]) && isHex(s[2]))
                note = uint8_t(std::stoul(s.substr(1), nullptr, 16));
            else
                r.fail(loc(t), "expected a note (C-4, C#4, ===, ... or $XX), found " + SourceReader::shown(*t));
            cell[size_t(2 * c)] = note;
        }
        if (k < seg.size()) {
            const Tok* t = seg[k++];
            uint8_t ins = hexByte(t, "an instrument", InstrumentNone);
            cell[size_t(2 * c + 1)] = ins;
            // The note is stored before its instrument is read, so the reference carries the note
            // of this same row. A typed "FF" equals InstrumentNone and adds no reference, just
            // like "..".
            if (ins != InstrumentNone) refs.push_back({pattern, row, track, c, cell[size_t(2 * c)], ins, loc(t)});
        }
    }
    if (k < seg.size()) cell[CellVolume] = hexByte(seg[k++], "a volume", 255);
    if (k < seg.size()) cell[CellPan] = hexByte(seg[k++], "a pan", 255);
    for (int e = 0; e < 2; ++e) {
        if (k >= seg.size()) break;
        const Tok* t = seg[k++];
        const std::string& s = t->text;
        if (t->quoted) r.fail(loc(t), "expected an effect (Name:PP or '.'), found a string");
        // A dotted effect still uses up its place, so ". Name:10" fills the second effect and
        // leaves the first untouched.
        if (SourceReader::allDots(s)) continue;
        size_t colon = s.find(':');
        // Without a colon, find gives npos and substr returns the whole text; the parameter then
        // stays 0.
        std::string name = s.substr(0, colon);
        int type;
        if (auto v = EffectNames.valueOf(name)) {
            type = *v;
        } else if (!name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
            // Only the part before the colon is passed on as a number: "12:0A" gives type 12 and
            // parameter 10.
            Tok nt{name, t->col, false, false};
            type = int(r.intValue(nt, 0, 255, "an effect type", loc(t)));
        } else {
            r.fail(loc(t), "expected an effect (" + EffectNames.list() + ", a type number, or '.'), found " +
                               SourceReader::shown(*t));
        }
        int param = 0;
        if (colon != std::string::npos) {
            std::string ps = s.substr(colon + 1);
            // The position is that of the first character after the colon: a token at column 9
            // with its colon at index 2 reports column 12.
            if (ps.size() != 2 || !isHex(ps[0]) || !isHex(ps[1]))
                r.fail(SourceLoc{l.number, t->col + int(colon) + 1},
                       "expected an effect parameter (two hex digits) after ':', found '" + ps + "'");
            param = int(std::stoul(ps, nullptr, 16));
        }
        cell[size_t(CellEffect1 + 2 * e)] = uint8_t(type);
        cell[size_t(CellParam1 + 2 * e)] = uint8_t(param);
    }
    if (k < seg.size())
        r.fail(loc(seg[k]), "expected '|' or end of line after the second effect, found " + SourceReader::shown(*seg[k]));
}

}  // namespace

SourceCell emptySourceCell() {
    // The braces zero the effect bytes. The other columns need their own empty values, since 0
    // would be a real note, instrument, volume or pan.
    SourceCell cell{};
    for (int c = 0; c < MaxNoteColumns; ++c) cell[size_t(2 * c)] = NoteEmpty, cell[size_t(2 * c + 1)] = InstrumentNone;
    cell[CellVolume] = 255;
    cell[CellPan] = 255;
    return cell;
}

void readPatternRow(const SourceReader& r, const SourceLine& l, int pattern, int row,
                    const std::vector<TrackDesc>& tracks, SourceCell* cells, std::vector<InstrumentRef>& refs) {
    const size_t tc = tracks.size();
    // This check also protects the loop below: the first token after the row number opens a
    // segment, so segs.back() has something to refer to.
    if (l.toks.size() > 1 && !l.toks[1].bar)
        r.fail(l, 1, "expected '|' after the row number, found " + SourceReader::shown(l.toks[1]));
    std::vector<std::vector<const Tok*>> segs;
    for (size_t i = 1; i < l.toks.size(); ++i) {
        if (l.toks[i].bar) segs.emplace_back();
        else segs.back().push_back(&l.toks[i]);
    }
    for (size_t t = 0; t < segs.size(); ++t) {
        // A closing '|' after the last track makes one extra empty segment, which is accepted;
        // only tokens beyond the last track are an error.
        if (t >= tc) {
            if (!segs[t].empty())
                r.fail(SourceLoc{l.number, segs[t][0]->col},
                       "expected at most " + std::to_string(tc) + " tracks in a row, found more");
            continue;
        }
        readCell(r, segs[t], tracks[t].noteColumns, l, pattern, row, int(t), cells[t], refs);
    }
}

}  // namespace qolv
