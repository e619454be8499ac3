// qolv-dump's readable summary of an image.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "facts.h"
#include "json_writer.h"
#include "engine/feed.h"
#include "song/song.h"
#include "source/source_fields.h"

using namespace qolv;

namespace {

// Renders a decoded song image as readable text. textSummary walks the ImageDesc from header to
// patterns in a fixed order, takes derived figures such as row length and byte sections from
// SongFacts, and returns one string. All output passes through a Text that appends to that string,
// so the order of calls is the order of the lines. Small helpers turn one value into a phrase,
// while patternGrid and patchLines write whole blocks. Most codes without a name are printed as
// numbers instead of being dropped, so an unusual image still gives a full listing.
class Text {
public:
    // Only a reference is kept, so the string must outlive the Text.
    explicit Text(std::string& out) : out_(out) {}
    // The format is argument 2 and the values start at 3 because the hidden this pointer counts as
    // argument 1.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // A line holds at most 1023 characters: vsnprintf cuts off the rest and still terminates
        // the buffer. Text that may be longer has to go through raw.
        char buf[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        out_ += buf;
        out_ += '\n';
    }
    // Adds no newline and has no length limit; the caller supplies the line end.
    void raw(const std::string& s) { out_ += s; }
    void blank() { out_ += '\n'; }

private:
    std::string& out_;
};

std::string fl(float v) { return shortestFloat(v); }

// The comparison with NoteOff comes first, so noteName is called only for codes below it. Each
// result is meant to fill the three characters that the grid header reserves for a note; a code
// that is neither a note nor one of the two marks shows as ? and its hex value.
std::string noteCell(uint8_t note) {
    if (note < NoteOff) return noteName(note);
    if (note == NoteOff) return "===";
    if (note == NoteEmpty) return "...";
    return "?" + hex2(note);
}

// An effect as the song source spells it: "SetLevel:C0", "Legato" (parameter 00), "42:10" for a
// type without a name, "." for none.
std::string effectCell(uint8_t type, uint8_t param) {
    // Both bytes must be zero for an empty effect. Type 0 with a parameter goes on and is printed,
    // so no stored byte is hidden.
    if (type == 0 && param == 0) return ".";
    const char* name = effectName(type);
    std::string text = name ? std::string(name) : std::to_string(type);
    // A type without a name keeps its parameter even when it is zero, giving 42:00 and not a bare
    // 42. A named type drops a zero parameter.
    if (name == nullptr || param != 0) text += ":" + hex2(param);
    return text;
}

std::string sampleBlockText(const SampleBlockDesc& b) {
    // Blocks are counted 65 bytes each by integer division: 1300 bytes are 20 blocks, and a
    // partial block at the end is not counted.
    if (b.compressed)
        return "GSM " + std::to_string(b.gsm.size()) + " bytes (" + std::to_string(b.gsm.size() / 65) + " blocks)";
    return "raw " + std::to_string(b.raw.size()) + " samples";
}

std::string kindText(uint8_t kind) {
    if (kind == InstrumentKindSample) return "sample instrument (kind " + std::to_string(kind) + ")";
    if (kind == InstrumentKindPatch) return "patch instrument (kind " + std::to_string(kind) + ")";
    // Any other kind is read as InstrumentKindBorrow plus the index of the instrument whose zones
    // are played, so the subtraction recovers that index.
    return "patch instrument playing the zones of instrument " + std::to_string(kind - InstrumentKindBorrow) +
           " (kind " + std::to_string(kind) + ")";
}

std::string formatText(uint8_t format) {
    std::string s = "sample format " + std::to_string(format);
    // Every value except SampleFormatFull gets the half-rate wording; the number printed before it
    // tells such values apart.
    s += format == SampleFormatFull ? " (stored at the playback rate)" : " (stored at half rate, upsampled 2x on load)";
    return s;
}

std::string loopText(const ZoneDesc& z) {
    // Modes at or below LoopModeOff count as no loop, and the loop points are then left out.
    if (z.loopMode <= LoopModeOff) return "one-shot (loop mode " + std::to_string(z.loopMode) + ")";
    return "loop " + std::to_string(z.loopStart) + ".." + std::to_string(z.loopEnd) + " (loop mode " +
           std::to_string(z.loopMode) + ")";
}

// Only a flag of exactly 1 counts as on. Any other non-zero flag is reported as off, but with the
// flag and the stored values, so that the unusual byte can be seen.
std::string lfoText(const TrackDesc& t) {
    if (t.lfoEnabled == 0) return "LFO off";
    std::string values = "rate " + fl(t.lfoRate) + " degrees a sample, depth " + fl(t.lfoDepth);
    if (t.lfoEnabled == 1) return "LFO on, " + values;
    return "LFO off (flag " + std::to_string(t.lfoEnabled) + "; " + values + ")";
}

std::string chorusText(const TrackDesc& t) {
    // Unlike the LFO flag, any non-zero value here reads as on.
    if (t.chorusEnabled == 0) return "chorus off";
    return "chorus on, input gain " + fl(t.chorusInputGain) + ", phase offset " + fl(t.chorusPhaseOffset) +
           ", rate " + fl(t.chorusRate) + ", depth " + fl(t.chorusDepth) + ", feedback " + fl(t.chorusFeedback) +
           ", delay " + std::to_string(t.chorusDelay);
}

// Works in two passes over the pattern: the first finds each track's widest effect, the second
// prints the rows padded to it. Header and rows must use the same widths, or the bars between
// tracks no longer line up.
void patternGrid(Text& out, const ImageDesc& d, size_t p) {
    const PatternDesc& pat = d.patterns[p];
    const int tracks = d.trackCount;
    out.line("  pattern %zu: %u rows", p, pat.rows);
    // Each track's effect columns are as wide as its widest effect in this pattern.
    std::vector<size_t> effectWidth(tracks, 1);
    for (int r = 0; r < pat.rows; ++r)
        for (int t = 0; t < tracks; ++t) {
            // Cells are stored row by row with one cell per track: with 4 tracks, row 3 of track 2
            // is cell 3 * 4 + 2 = 14.
            const auto& cell = pat.cells[static_cast<size_t>(r) * tracks + t];
            effectWidth[t] = std::max({effectWidth[t], effectCell(cell[CellEffect1], cell[CellParam1]).size(),
                                       effectCell(cell[CellEffect2], cell[CellParam2]).size()});
        }
    std::string header = "    row";
    for (int t = 0; t < tracks; ++t) {
        // "NNN II " per note column, then "VV PP FX1 FX2".
        const size_t width = d.tracks[t].noteColumns * 7 + 6 + 2 * effectWidth[t] + 1;
        std::string title = "track " + std::to_string(t);
        // With one note column and effects up to 11 characters, such as SetLevel:C0, the width is
        // 7 + 6 + 2 * 11 + 1 = 36. Taking the larger of width and title length means resize can
        // only pad, never cut the title.
        title.resize(std::max(width, title.size()), ' ');
        header += " | " + title;
    }
    while (!header.empty() && header.back() == ' ') header.pop_back();
    // Grid lines go through raw because many tracks can make them longer than the buffer in
    // Text::line.
    out.raw(header + "\n");
    for (int r = 0; r < pat.rows; ++r) {
        char rowLabel[16];
        // Four blanks and a three-digit field make seven characters, the same as the "    row"
        // that opens the header.
        std::snprintf(rowLabel, sizeof rowLabel, "    %3d", r);
        std::string line = rowLabel;
        for (int t = 0; t < tracks; ++t) {
            const auto& cell = pat.cells[static_cast<size_t>(r) * tracks + t];
            line += " | ";
            for (int c = 0; c < d.tracks[t].noteColumns; ++c) {
                // A cell begins with note and instrument pairs, so column c has its note at 2 * c
                // and its instrument at 2 * c + 1.
                line += noteCell(cell[2 * c]) + " ";
                line += (cell[2 * c + 1] == InstrumentNone ? std::string("..") : hex2(cell[2 * c + 1])) + " ";
            }
            // 255 marks an empty volume or pan, so FF never appears in these two places.
            line += (cell[CellVolume] == 255 ? std::string("..") : hex2(cell[CellVolume])) + " ";
            line += (cell[CellPan] == 255 ? std::string("..") : hex2(cell[CellPan])) + " ";
            std::string fx1 = effectCell(cell[CellEffect1], cell[CellParam1]);
            // The first pass took the maximum over both effects, so this only adds blanks. They
            // keep the second effect aligned.
            fx1.resize(effectWidth[t], ' ');
            line += fx1 + " ";
            std::string fx2 = effectCell(cell[CellEffect2], cell[CellParam2]);
            // Nothing follows the second effect of the last track, so it needs no padding.
            if (t + 1 < tracks) fx2.resize(effectWidth[t], ' ');
            line += fx2;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.raw(line + "\n");
    }
}

// A patch field's value as the song source spells it (from the compiler's table of fields).
std::string patchValue(const Patch& p, const PatchField& f) {
    switch (f.type) {
        case PatchFieldType::Byte:
        case PatchFieldType::SignedByte: {
            // The sign matters for both the name lookup and the decimal fallback: a stored 0xFF is
            // 255 as Byte but -1 as SignedByte.
            const int code = f.type == PatchFieldType::Byte ? int(p[f.offset]) : int(int8_t(p[f.offset]));
            const char* name = f.names ? f.names->nameOf(code) : nullptr;
            return name ? name : std::to_string(code);
        }
        // Only 0 and 1 have words; another value is shown as its number.
        case PatchFieldType::Flag: return p[f.offset] == 0 ? "off" : p[f.offset] == 1 ? "on" : std::to_string(p[f.offset]);
        case PatchFieldType::Float: return fl(patchFloat(p, f.offset));
        case PatchFieldType::Envelope:
            // The order attack, decay, sustain, release must match the legend that patchLines adds
            // after the env1 line.
            return fl(patchFloat(p, f.offset + EnvAttack)) + " " + fl(patchFloat(p, f.offset + EnvDecay)) + " " +
                   fl(patchFloat(p, f.offset + EnvSustain)) + " " + fl(patchFloat(p, f.offset + EnvRelease));
        // The bits are read unsigned and then taken as signed, so 0xFFFFFFFF prints as -1.
        case PatchFieldType::Int32: return std::to_string(int32_t(patchU32(p, f.offset)));
        case PatchFieldType::Int64: return std::to_string(patchI64(p, f.offset));
        case PatchFieldType::ModCell:
        case PatchFieldType::ModRows: break;  // the matrix has a line of its own
    }
    return "";
}

// The value of a matrix cell in the neutral matrix: 1 for the four envelope level factors, else 0.
float neutralModCell(int row, int column) {
    // Both envelope rows count against both level columns, not just the matching pairs, which
    // makes the four cells with 1.
    const bool levelFactor = (row == ModRowEnv1 || row == ModRowEnv2) && (column == ModToLevel1 || column == ModToLevel2);
    return levelFactor ? 1.0f : 0.0f;
}

void patchLines(Text& out, const Patch& p) {
    // The fields, grouped into lines; every name is a field of the table.
    static const std::vector<std::vector<const char*>> lines = {
        {"wave1", "wave2", "shape1", "shape2", "detuneA", "detuneB"},
        {"filterMode", "filterCutoff", "filterResonance"},
        {"env1", "env2"},
        {"modEnv1", "modEnv2"},
        {"lfo1Rate", "lfo1Speed", "lfo2Rate", "lfo2Speed"},
        {"subEnabled", "subLevel", PatchGlideStepName, PatchGlideSpeedName},
        {"outputGain", "shaperAmount"},
    };
    out.line("    patch:");
    for (const auto& names : lines) {
        std::string text;
        for (const char* name : names) {
            // Names are looked up at run time, so one that the table does not know is still
            // listed, with ? for its value.
            const PatchField* f = findPatchField(name);
            text += (text.empty() ? "" : ", ") + std::string(name) + " " + (f ? patchValue(p, *f) : "?");
        }
        // Comparing with a std::string compares the characters; two const char pointers would
        // compare addresses.
        if (names.front() == std::string("env1")) text += " (attack decay sustain release)";
        out.line("      %s", text.c_str());
    }
    std::string cells;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 8; ++column) {
            // Bits, not values: a -0 cell is not the neutral 0.
            const float v = patchFloat(p, modCell(row, column));
            // Only cells that differ from neutral are listed. For a level factor neutral is 1, so
            // env1 toLevel2 at 0 is printed, while a 0 in any other column is skipped.
            const float neutral = neutralModCell(row, column);
            if (std::memcmp(&v, &neutral, sizeof v) == 0) continue;
            cells += std::string(cells.empty() ? "" : ", ") + ModRowNames[row] + " " + ModColumnNames[column] + " " + fl(v);
        }
    out.line("      mod %s", cells.empty() ? "neutral matrix" : cells.c_str());
}

}  // namespace

// The size is that of the whole image, while f.layoutBytes is what the parse used. The caller must
// pass facts made from the same image, and d.tracks must hold trackCount entries, since they are
// indexed without a check.
std::string textSummary(const ImageDesc& d, const SongFacts& f, const std::string& name, size_t size) {
    std::string s;
    Text out(s);
    const int tracks = d.trackCount;
    std::string unread;
    // The comparison guards the subtraction and keeps the remark away when nothing is left over:
    // 1000 bytes with 990 consumed reports 10 trailing bytes.
    if (f.layoutBytes < size) unread = " (" + std::to_string(size - f.layoutBytes) + " trailing bytes ignored)";
    // The casts give the variadic call exactly the type that %llu expects, whatever integer type
    // the field has.
    out.line("%s: QOLV song image, %zu bytes, %llu consumed by the parse%s", name.c_str(), size,
             static_cast<unsigned long long>(f.layoutBytes), unread.c_str());
    out.blank();
    out.line("Header");
    out.line("  %zu pattern%s, %d track%s, order length %zu, %zu instrument%s", d.patterns.size(),
             d.patterns.size() == 1 ? "" : "s", tracks, tracks == 1 ? "" : "s", d.order.size(), d.instruments.size(),
             d.instruments.size() == 1 ? "" : "s");
    out.blank();
    out.line("Song settings");
    out.line("  tempo %d, %d rows per beat, master volume %s", d.tempo, d.rowsPerBeat, fl(d.masterVolume).c_str());
    out.line("  delay: left %d samples, feedback %s; right %d samples, feedback %s", d.delayLengthLeft,
             fl(d.delayFeedbackLeft).c_str(), d.delayLengthRight, fl(d.delayFeedbackRight).c_str());
    out.line("  reverb %s: size %d, diffusion %s, damping %s, %zu combs", d.reverbEnabled ? "on" : "off",
             d.reverbSize, fl(d.reverbDiffusion).c_str(), fl(d.reverbDamping).c_str(), d.reverbTapDelay.size());
    // The delays set the number of combs, and a comb without a gain entry shows 0. A length of 300
    // is listed as 1200 frames; 4LL makes the product 64 bits wide.
    for (size_t k = 0; k < d.reverbTapDelay.size(); ++k)
        out.line("    comb %zu: length %d (a delay of %lld frames), gain %s", k, d.reverbTapDelay[k],
                 4LL * d.reverbTapDelay[k], fl(k < d.reverbTapGain.size() ? d.reverbTapGain[k] : 0.0f).c_str());
    out.line("  instrument extras %s", d.instrumentExtras ? "present" : "absent");
    out.blank();
    out.line("Timing");
    // Frames become milliseconds through SampleRate: a row of a tenth of SampleRate frames shows
    // as 100.000 ms.
    out.line("  samplesPerRow %lld, samplesPerTick %lld: a row lasts %lld frames (%.3f ms)",
             static_cast<long long>(f.samplesPerRow), static_cast<long long>(f.samplesPerTick),
             static_cast<long long>(f.rowFrames), 1000.0 * static_cast<double>(f.rowFrames) / SampleRate);
    out.line("  one pass of the order list: %llu rows, %llu frames, %.3f s",
             static_cast<unsigned long long>(f.songRows), static_cast<unsigned long long>(f.songFrames),
             f.songSeconds);
    out.blank();
    out.line("Order list (position: pattern, then the tracks the play matrix enables, # on . off)");
    for (size_t k = 0; k < d.order.size(); ++k) {
        std::string enabled;
        // The size test runs before the lookup, so an order position without a row in the play
        // matrix shows all tracks as off.
        for (int t = 0; t < tracks; ++t) enabled += k < d.playMatrix.size() && d.playMatrix[k][t] ? '#' : '.';
        out.line("  %3zu: pattern %3u  %s", k, d.order[k], enabled.c_str());
    }
    out.blank();
    out.line("Tracks");
    for (int t = 0; t < tracks; ++t) {
        const TrackDesc& tr = d.tracks[t];
        out.line("  track %d: %u note column%s, %d voice%s", t, tr.noteColumns, tr.noteColumns == 1 ? "" : "s",
                 tr.voiceCount, tr.voiceCount == 1 ? "" : "s");
        out.line("    filter type %d, cutoff %s, resonance %d, cutoff slide %s", tr.filterType, fl(tr.cutoff).c_str(),
                 tr.resonance, fl(tr.cutoffSlide).c_str());
        std::string sends = "    pan " + fl(tr.pan) + ", delay send " + std::to_string(tr.delaySend);
        // The send is listed only while the reverb is on.
        if (d.reverbEnabled) sends += ", reverb send " + fl(tr.reverbSend);
        out.line("%s", sends.c_str());
        out.line("    %s", lfoText(tr).c_str());
        out.line("    %s", chorusText(tr).c_str());
    }
    out.blank();
    out.line("Instruments");
    if (d.instruments.empty()) out.line("  none");
    for (size_t i = 0; i < d.instruments.size(); ++i) {
        const InstrumentDesc& in = d.instruments[i];
        out.line("  instrument %zu: %s, %s", i, kindText(in.kind).c_str(), formatText(in.sampleFormat).c_str());
        // Instruments that borrow zones have a patch as well, so all kinds but the sample kind
        // print one.
        if (in.kind != InstrumentKindSample) patchLines(out, in.patch);
        // These arrays are read only when the extras are present, and they must then have one
        // entry per instrument.
        if (d.instrumentExtras)
            out.line("    default level %s, row sync %s (%d rows)", fl(d.defaultLevel[i]).c_str(),
                     d.rowSync[i] ? "on" : "off", d.rowSyncRows[i]);
        // Counts the zones that are present, while z stays the slot number: with slots 0 and 3 in
        // use the list shows zone 0 and zone 3. If all slots are absent, the count stays 0 and "no
        // zones" is printed.
        int zones = 0;
        for (size_t z = 0; z < in.zones.size(); ++z) {
            const ZoneDesc& zone = in.zones[z];
            if (!zone.present) continue;
            ++zones;
            // A negative root key never reaches noteName; it shows as - with the raw number. The
            // temporary strings behind c_str() live until the call ends.
            out.line("    zone %zu: root key %s (%d), length %u, %s, fine tune %d, level %s, filter decay %s", z,
                     zone.rootKey >= 0 ? noteName(zone.rootKey).c_str() : "-", zone.rootKey, zone.length,
                     loopText(zone).c_str(), zone.fineTune, fl(zone.level).c_str(), fl(zone.filterDecay).c_str());
            // Only a count of exactly 2 uses the right block. Other counts are printed as they
            // are, with the left block alone.
            if (zone.channels == 2)
                out.line("      stereo: left %s, right %s", sampleBlockText(zone.left).c_str(),
                         sampleBlockText(zone.right).c_str());
            else
                out.line("      mono (channels %u): %s", zone.channels, sampleBlockText(zone.left).c_str());
        }
        if (zones == 0) out.line("    no zones");
    }
    out.blank();
    out.line("Patterns (note, instrument per column, then volume, pan and two effects; hex values,");
    out.line("  === note off, ... / .. empty; effects as the song source names them: SetLevel, Legato,");
    out.line("  SetCutoff, SampleOffset, SetReverbSend, FadeIn, others by their decimal type, each with its");
    out.line("  hex parameter after ':' (none when 00); . no effect)");
    for (size_t p = 0; p < d.patterns.size(); ++p) {
        patternGrid(out, d, p);
        out.blank();
    }
    out.line("Byte layout (offset, size, section)");
    for (const Section& sec : f.layout)
        out.line("  %8llu %8llu  %s", static_cast<unsigned long long>(sec.offset),
                 static_cast<unsigned long long>(sec.bytes), sec.name.c_str());
    // The blanks stand in for the size column, so "end" lines up with the section names above.
    out.line("  %8llu           end; the image is %zu bytes", static_cast<unsigned long long>(f.layoutBytes), size);
    return s;
}
