/*
 * Looks for values that parse but cannot play, or play differently from what the text suggests.
 * Checker walks the song settings, tracks, instruments with their zones, slots and finally the
 * instrument numbers in the cells, and findings come out in that order. Each value is read from
 * the description and its place from the SourceMap, so the two must stay parallel, index by index.
 * A tempo product below 1 and a borrow from an instrument that does not exist are errors;
 * everything else found here is a warning.
 */
#include "source/source_checks.h"

#include <cmath>
#include <cstdint>
#include <map>

#include "source/gsm_encode.h"
#include "song/image_limits.h"
#include "song/song.h"
#include "source/source_fields.h"
#include "source/source_float.h"

namespace qolv {

namespace {

// What the engine was built for; values outside play, but not as the text suggests.
constexpr int64_t FramesPerMinute = 2646000;  // 60 × 44100: above this tempo × rowsPerBeat a row is one frame
constexpr int32_t LongestDelay = DelayRingStart;  // the stereo delay holds one second behind its write position
// Four times this is 2147483644, the largest multiple of 4 an int32_t holds.
constexpr int32_t LongestComb = 0x1FFFFFFF;    // a comb delays 4 × its length, kept in 32 bits
constexpr int32_t LongestChorusDelay = 16383;  // the chorus line's length
constexpr float LfoDegrees = 360.0f;           // a running cutoff LFO steps through a 360-degree table

std::string str(int64_t v) { return std::to_string(v); }
std::string range(int64_t lo, int64_t hi) { return str(lo) + ".." + str(hi); }

// Holds references only, so the source and the findings must outlive it.
class Checker {
public:
    Checker(const ParsedSource& source, SourceFindings& out) : d_(source.desc), m_(source.map), out_(out) {}

    void run() {
        song();
        for (size_t t = 0; t < d_.tracks.size(); ++t) track(t);
        for (size_t i = 0; i < d_.instruments.size(); ++i) instrument(i);
        // Without extras there are no slot settings to check. With them every slot is visited,
        // including those past the last defined instrument.
        if (d_.instrumentExtras)
            for (size_t s = 0; s < size_t(MaxInstruments); ++s) slot(s);
        instrumentRefs();
    }

private:
    const ImageDesc& d_;
    const SourceMap& m_;
    SourceFindings& out_;

    void error(SourceLoc loc, std::string message) { out_.errors.push_back({loc, std::move(message)}); }
    void warning(SourceLoc loc, std::string message) { out_.warnings.push_back({loc, std::move(message)}); }

    // A field the source leaves out has no entry in locs, so its message points at the fallback:
    // the enclosing block, or an empty location for song settings.
    static SourceLoc valueAt(const FieldLocs& locs, const char* name, SourceLoc fallback) {
        auto it = locs.find(name);
        return it == locs.end() ? fallback : it->second.value;
    }
    static bool given(const FieldLocs& locs, const char* name) { return locs.count(name) != 0; }

    void song() {
        const FieldLocs& f = m_.song;
        // Both factors are widened first, so the product is formed in 64 bits.
        const int64_t product = int64_t(d_.tempo) * int64_t(d_.rowsPerBeat);
        const auto named = [&](bool tempo) {
            return (tempo ? "tempo " + str(d_.tempo) : "rowsPerBeat " + str(d_.rowsPerBeat));
        };
        const auto where = [&](bool tempo) { return valueAt(f, tempo ? "tempo" : "rowsPerBeat", {}); };
        if (product < 1) {
            // When tempo is positive, a product below 1 must come from rowsPerBeat: 120 × 0 = 0
            // names rowsPerBeat. When both are 0 or less with such a product, tempo is named.
            const bool tempo = d_.tempo <= 0;  // else rowsPerBeat is the value at fault
            error(where(tempo), named(tempo) + " out of range: tempo × rowsPerBeat must be at least 1 (here " +
                                    str(d_.tempo) + " × " + str(d_.rowsPerBeat) + " = " + str(product) + ")");
        } else {
            // The product is at least 1 here, so one negative factor means both are: -120 × -4 =
            // 480. That is a warning because the product is still usable.
            if (d_.tempo < 0 || d_.rowsPerBeat < 0) {
                const bool tempo = d_.tempo < 0;
                warning(where(tempo), named(tempo) + " is negative; rows are timed by tempo × rowsPerBeat = " + str(product));
            }
            if (product > FramesPerMinute) {
                // Points at rowsPerBeat only when it is written and tempo is not; otherwise tempo
                // is named, even if it was left at its default.
                const bool tempo = given(f, "tempo") || !given(f, "rowsPerBeat");
                warning(where(tempo), "tempo × rowsPerBeat = " + str(product) + " is above " + str(FramesPerMinute) +
                                          ": every row lasts one frame");
            }
        }
        if (d_.reverbSize < 0) warning(valueAt(f, "reverbSize", {}), "reverbSize " + str(d_.reverbSize) + " is negative");
        // Tap lengths matter only while the reverb is on. The loop stops at the shorter of the
        // values and their recorded places, so neither is read past its end.
        if (d_.reverbEnabled)
            for (size_t k = 0; k < d_.reverbTapDelay.size() && k < m_.reverbTaps.size(); ++k)
                if (d_.reverbTapDelay[k] < 0 || d_.reverbTapDelay[k] > LongestComb)
                    warning(m_.reverbTaps[k], "reverbTap length " + str(d_.reverbTapDelay[k]) + " is outside " +
                                                  range(0, LongestComb) + " (a comb delays 4 × its length)");
        const std::pair<const char*, int32_t> delays[] = {{"delayLengthLeft", d_.delayLengthLeft},
                                                          {"delayLengthRight", d_.delayLengthRight}};
        for (const auto& [name, v] : delays) {
            // Both ends are allowed: 0 and LongestDelay itself give no warning.
            if (v < 0 || v > LongestDelay)
                warning(valueAt(f, name, {}), std::string(name) + " " + str(v) + " is outside " + range(0, LongestDelay) +
                                                  " (the delay line holds one second)");
        }
    }

    void track(size_t t) {
        const TrackDesc& tr = d_.tracks[t];
        const FieldLocs& f = m_.trackFields[t];
        const SourceLoc block = m_.tracks[t];
        // Written as a negated range so that NaN, which fails every comparison, is reported too.
        // 359.5 passes and 360 does not.
        if (tr.lfoEnabled == 1 && !(tr.lfoRate >= 0.0f && tr.lfoRate < LfoDegrees))
            warning(valueAt(f, "lfoRate", block), "lfoRate " + formatSourceFloat(tr.lfoRate) +
                                                      " is outside 0 to below 360 (degrees per sample of the running LFO)");
        if (tr.chorusEnabled) {
            const std::pair<const char*, float> angles[] = {
                {"chorusPhaseOffset", tr.chorusPhaseOffset}, {"chorusRate", tr.chorusRate}, {"chorusDepth", tr.chorusDepth}};
            // Any finite angle is accepted, negative ones included; only infinities and NaN are
            // reported.
            for (const auto& [name, v] : angles)
                if (!std::isfinite(v))
                    warning(valueAt(f, name, block), std::string(name) + " " + formatSourceFloat(v) + " is not a finite number");
            if (tr.chorusDelay < 0 || tr.chorusDelay > LongestChorusDelay)
                warning(valueAt(f, "chorusDelay", block), "chorusDelay " + str(tr.chorusDelay) + " is outside " +
                                                              range(0, LongestChorusDelay) + " (the chorus line's length)");
        }
    }

    void instrument(size_t i) {
        const InstrumentDesc& ins = d_.instruments[i];
        const InstrumentMap& im = m_.instruments[i];
        const int64_t count = int64_t(d_.instruments.size());
        // kind minus InstrumentKindBorrow is the index of the lender. The message's upper bound,
        // count + 1, counts on InstrumentKindBorrow being 2: with 4 instruments, kinds 2..5 borrow
        // from 0..3. Change that constant and this text together.
        if (ins.kind >= InstrumentKindBorrow && ins.kind - InstrumentKindBorrow >= count)
            error(valueAt(im.fields, "kind", im.block),
                  "kind " + str(ins.kind) + " out of range (" + range(0, count + 1) +
                      "): it borrows the zones of instrument " + str(ins.kind - InstrumentKindBorrow) +
                      ", but the instruments are " + range(0, count - 1));
        // Absent zones are skipped, but z still counts them, which keeps zones and their map
        // entries paired.
        for (size_t z = 0; z < ins.zones.size(); ++z)
            if (ins.zones[z].present) zone(ins, ins.zones[z], im.zones[z]);
    }

    void zone(const InstrumentDesc& ins, const ZoneDesc& z, const ZoneMap& zm) {
        const FieldLocs& f = zm.fields;
        // When length is not written, its messages point at the left sample block instead.
        const SourceLoc lengthAt = valueAt(f, "length", zm.left);
        if (z.loopMode < LoopModeOff || z.loopMode > LoopModePingPong)
            warning(valueAt(f, "loopMode", zm.block),
                    "loopMode " + str(z.loopMode) + " is none of 0 (off), 1 (forward) and 2 (pingpong)");
        if (ins.sampleFormat == SampleFormatFull && z.length == 0)
            warning(lengthAt, "length 0: a zone stored at 44100 Hz without samples");
        // The loop tests form one chain, so a zone gets at most one loop warning, and each test
        // builds on the one before: loopStart is compared with a loopEnd already known to lie
        // within the length. A loopEnd equal to length is accepted.
        if (z.loopEnd < 0 || int64_t(z.loopEnd) > int64_t(z.length))
            warning(valueAt(f, "loopEnd", zm.block),
                    "loopEnd " + str(z.loopEnd) + " is outside 0..length (" + str(z.length) + ")");
        else if (z.loopStart < 0 || z.loopStart > z.loopEnd)
            warning(valueAt(f, "loopStart", zm.block),
                    "loopStart " + str(z.loopStart) + " is outside 0..loopEnd (" + str(z.loopEnd) + ")");
        else if (ins.sampleFormat != 3 && z.loopMode != 0) {
            // Upsampling a looping zone reads the sample at loopStart while it writes the last pair.
            const int64_t limit = 2 * int64_t(z.length / 2) - 2;
            // Length 1001 has n = 500 and a limit of 998, so loopStart 997 passes and 998 warns.
            // For length 0 or 1 the limit is -2, so any loopStart that gets this far warns.
            if (z.loopStart >= limit)
                warning(valueAt(f, "loopStart", zm.block),
                        "loopStart " + str(z.loopStart) + " is not below " + str(limit) +
                            " (2n - 2 for the n stored samples of a looping upsampled zone)");
        }
        // The GSM data is measured against the stored samples, which for an upsampled zone are
        // fewer than length.
        const uint32_t need = storedSampleCount(z.length, ins.sampleFormat);
        const std::pair<const SampleBlockDesc*, SourceLoc> blocks[] = {{&z.left, zm.left}, {&z.right, zm.right}};
        // The right block counts only in a stereo zone; otherwise it is ignored whatever it
        // contains.
        for (size_t b = 0; b < (z.channels == 2 ? 2u : 1u); ++b) {
            const SampleBlockDesc& block = *blocks[b].first;
            if (!block.compressed) continue;
            // A partial last block counts as a whole one: 65 bytes hold 320 samples and 66 bytes
            // hold 640.
            const uint64_t holds = (block.gsm.size() + GsmWavBlockBytes - 1) / GsmWavBlockBytes * GsmWavBlockSamples;
            if (holds < need)
                warning(blocks[b].second, "the GSM block holds " + str(int64_t(holds)) + " samples; the zone length " +
                                              str(z.length) + " needs " + str(need) + " (the rest plays as silence)");
        }
    }

    void slot(size_t s) {
        // Row counts below 1 are harmless while sync is off, so they pass without a word.
        if (d_.rowSync[s] == 0 || d_.rowSyncRows[s] >= 1) return;
        const FieldLocs& f = m_.slots[s];
        // Prefers the place of rowSyncRows. If only rowSync was written, the message points there,
        // since turning sync on is what makes the row count matter.
        const SourceLoc at = valueAt(f, "rowSyncRows", valueAt(f, "rowSync", {}));
        warning(at, "rowSyncRows " + str(d_.rowSyncRows[s]) + " with rowSync on: a synced sample needs " +
                        range(1, INT16_MAX) + " rows");
    }

    // Gathers the references by instrument number, so a number used in hundreds of cells gives one
    // warning, at its first use, with a count. The maps are ordered, so warnings come out by
    // rising number, undefined slots before numbers outside the slots.
    void instrumentRefs() {
        const int count = int(d_.instruments.size());
        struct First {
            const InstrumentRef* ref;
            int uses;
        };
        std::map<int, First> undefined, outside;
        for (const InstrumentRef& r : m_.instrumentRefs) {
            // A number past the last slot is reported for any cell that carries it. An undefined
            // slot is reported only where the note is below NoteOff, which is why the two messages
            // count cells and notes.
            if (r.instrument >= MaxInstruments) {
                // try_emplace leaves an existing entry alone, so ref stays at the first reference
                // found. uses starts at 0 because the increment below also runs for that first
                // one.
                auto [it, fresh] = outside.try_emplace(r.instrument, First{&r, 0});
                ++it->second.uses;
            } else if (r.instrument >= count && r.note < NoteOff) {
                auto [it, fresh] = undefined.try_emplace(r.instrument, First{&r, 0});
                ++it->second.uses;
            }
        }
        // Numbers are shown in hexadecimal, as in the cells: 17 instruments read 00..10.
        const std::string defined = count == 0   ? "the song has no instruments"
                                    : count == 1 ? "the only instrument is 00"
                                                 : "the instruments are 00.." + hex2(unsigned(count - 1));
        // A single use adds nothing, since the message already points at it; three notes add "; 3
        // notes name it".
        auto uses = [](int n, const char* what) { return n == 1 ? std::string() : "; " + str(n) + " " + what + " name it"; };
        for (const auto& [ins, first] : undefined)
            warning(first.ref->loc, "instrument " + hex2(unsigned(ins)) + " is not defined (" + defined +
                                        "): its notes play an empty slot" + uses(first.uses, "notes"));
        for (const auto& [ins, first] : outside)
            warning(first.ref->loc, "instrument " + hex2(unsigned(ins)) + " names no instrument slot (00..7F, or .. for none)" +
                                        uses(first.uses, "cells"));
    }
};

}  // namespace

// Findings are appended to what the caller passes in; nothing is cleared first.
void checkSource(const ParsedSource& source, SourceFindings& findings) { Checker(source, findings).run(); }

}  // namespace qolv
