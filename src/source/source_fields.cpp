/*
 * Describes the blocks of the song source as constant tables and supplies the conversions those
 * tables rely on. A record field's entry ties its name to a struct member, an accepted integer
 * range and a gate; a patch field's entry ties its name to a byte offset instead, because a patch
 * is one flat byte array. The small builders fill the record tables, and the patch accessors read
 * and write bytes at the offsets. defaultPatch walks the patch table, so a start value placed
 * there reaches new patches without further code.
 */
#include "source/source_fields.h"

#include <bit>
#include <vector>

#include "song/song.h"

namespace qolv {

// ------------------------------------------------------------------ named values

namespace {

const NamedValue WaveEntries[] = {{WaveSine, "sine"}, {WaveSaw, "saw"}, {WaveOff, "off"}, {WaveSample, "sample"}};
const NamedValue FilterModeEntries[] = {
    {PatchFilterLowpass, "lowpass"}, {PatchFilterHighpass, "highpass"}, {PatchFilterOff, "off"}};
const NamedValue LoopModeEntries[] = {
    {LoopModeOff, "off"}, {LoopModeForward, "forward"}, {LoopModePingPong, "pingpong"}};
const NamedValue EffectEntries[] = {{EffectSetLevel, "SetLevel"},           {EffectLegato, "Legato"},
                                    {EffectSetCutoff, "SetCutoff"},         {EffectSampleOffset, "SampleOffset"},
                                    {EffectSetReverbSend, "SetReverbSend"}, {EffectFadeIn, "FadeIn"}};

// Indexed by note % 12. Each step is exactly two characters, which parseSourceNoteName relies on
// when it compares the first two.
const char* const NoteSteps[12] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};

}  // namespace

// A NameTable holds only a span, so the entry arrays above must have static storage, as they do at
// namespace scope.
const NameTable WaveNames{WaveEntries};
const NameTable FilterModeNames{FilterModeEntries};
const NameTable LoopModeNames{LoopModeEntries};
const NameTable EffectNames{EffectEntries};

const char* NameTable::nameOf(int value) const {
    for (const auto& e : entries)
        if (e.value == value) return e.name;
    return nullptr;
}

std::optional<int> NameTable::valueOf(const std::string& name) const {
    for (const auto& e : entries)
        if (name == e.name) return e.value;
    return std::nullopt;
}

std::string NameTable::list() const {
    std::string s;
    for (const auto& e : entries) s += (s.empty() ? "" : ", ") + std::string(e.name);
    return s;
}

// The octave is a single character and nothing is checked here, so the caller must keep the note
// within 0..119: 119 gives "B-9", while 120 would run past '9' to ':'.
std::string sourceNoteName(int note) { return std::string(NoteSteps[note % 12]) + char('0' + note / 12); }

// Inverse of sourceNoteName, with exact upper-case matching: "A#3" is step 10 of octave 3, so 3 *
// 12 + 10 = 46. Three characters ending in a digit are required before anything is compared, which
// keeps every result within 0..119.
std::optional<int> parseSourceNoteName(const std::string& s) {
    if (s.size() != 3 || s[2] < '0' || s[2] > '9') return std::nullopt;
    for (int i = 0; i < 12; ++i)
        if (s.compare(0, 2, NoteSteps[i]) == 0) return (s[2] - '0') * 12 + i;
    return std::nullopt;
}

// Only the low eight bits are printed, so 0x1A7 gives "A7".
std::string hex2(unsigned v) {
    const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

// An ungated field (Always) falls to the default and yields an empty string, never null.
const char* gateRequirement(FieldGate gate) {
    switch (gate) {
        case FieldGate::ReverbEnabled: return "reverbEnabled in the song block";
        case FieldGate::LfoEnabled: return "lfoEnabled in this track";
        case FieldGate::ChorusEnabled: return "chorusEnabled in this track";
        case FieldGate::InstrumentExtras: return "instrumentExtras in the song block";
        default: return "";
    }
}

// ------------------------------------------------------------------ record fields

namespace {

// The accepted range comes from the member's own type, so an int8_t member takes -128..127 and
// changing a member's type in the struct moves the limits with it. The int64_t bounds hold even
// the full uint32_t range.
template <class R, class T>
Field<R> integer(const char* name, T R::*member, FieldGate gate = FieldGate::Always) {
    return {name, FieldType::Integer, member, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), gate};
}
// For members whose legal range is narrower than their type. This overload takes no gate, so such
// a field stays at Always.
template <class R, class T>
Field<R> integer(const char* name, T R::*member, int64_t lo, int64_t hi) {
    return {name, FieldType::Integer, member, lo, hi};
}
// The zero bounds are placeholders: lo and hi do not apply to floats.
template <class R>
Field<R> real(const char* name, float R::*member, FieldGate gate = FieldGate::Always) {
    return {name, FieldType::Float, member, 0, 0, gate};
}
// The range is the whole byte rather than 0..1, so a stored flag of, say, 2 keeps its exact value.
template <class R>
Field<R> flag(const char* name, uint8_t R::*member, FieldGate gate = FieldGate::Always) {
    return {name, FieldType::Flag, member, 0, 255, gate};
}

}  // namespace

std::span<const Field<ImageDesc>> songFields() {
    using D = ImageDesc;
    // Built once on the first call and kept for the program's life, so the returned span stays
    // valid. Each switch stands above the fields it gates within the block, so text printed in
    // table order names the switch first. reverbTap has no member behind it: fieldInt gives 0 for
    // it, setFieldInt does nothing, and fieldFloat would throw std::bad_variant_access.
    static const std::vector<Field<D>> table = {
        integer("tempo", &D::tempo),
        integer("rowsPerBeat", &D::rowsPerBeat),
        real("masterVolume", &D::masterVolume),
        flag("reverbEnabled", &D::reverbEnabled),
        integer("reverbSize", &D::reverbSize),
        real("reverbDiffusion", &D::reverbDiffusion),
        real("reverbDamping", &D::reverbDamping),
        {"reverbTap", FieldType::Special, std::monostate{}, 0, 0, FieldGate::ReverbEnabled},
        integer("delayLengthLeft", &D::delayLengthLeft),
        integer("delayLengthRight", &D::delayLengthRight),
        real("delayFeedbackLeft", &D::delayFeedbackLeft),
        real("delayFeedbackRight", &D::delayFeedbackRight),
        flag("instrumentExtras", &D::instrumentExtras),
    };
    return table;
}

std::span<const Field<TrackDesc>> trackFields() {
    using T = TrackDesc;
    // The two counts get explicit limits starting at 1, because the range of their type would also
    // admit zero.
    static const std::vector<Field<T>> table = {
        integer("noteColumns", &T::noteColumns, 1, MaxNoteColumns),
        integer("voiceCount", &T::voiceCount, 1, VoicesPerTrack),
        real("cutoff", &T::cutoff),
        real("cutoffSlide", &T::cutoffSlide),
        real("pan", &T::pan),
        integer("filterType", &T::filterType),
        integer("resonance", &T::resonance),
        real("reverbSend", &T::reverbSend, FieldGate::ReverbEnabled),
        integer("delaySend", &T::delaySend),
        flag("lfoEnabled", &T::lfoEnabled),
        real("lfoRate", &T::lfoRate, FieldGate::LfoEnabled),
        real("lfoDepth", &T::lfoDepth, FieldGate::LfoEnabled),
        flag("chorusEnabled", &T::chorusEnabled),
        real("chorusInputGain", &T::chorusInputGain, FieldGate::ChorusEnabled),
        real("chorusPhaseOffset", &T::chorusPhaseOffset, FieldGate::ChorusEnabled),
        real("chorusRate", &T::chorusRate, FieldGate::ChorusEnabled),
        real("chorusDepth", &T::chorusDepth, FieldGate::ChorusEnabled),
        real("chorusFeedback", &T::chorusFeedback, FieldGate::ChorusEnabled),
        integer("chorusDelay", &T::chorusDelay, FieldGate::ChorusEnabled),
    };
    return table;
}

std::span<const Field<InstrumentDesc>> instrumentFields() {
    using I = InstrumentDesc;
    static const std::vector<Field<I>> table = {
        integer("kind", &I::kind),
        integer("sampleFormat", &I::sampleFormat),
    };
    return table;
}

std::span<const Field<SlotExtras>> slotFields() {
    using S = SlotExtras;
    // Every entry is gated by instrumentExtras, a flag of the song record and not of SlotExtras,
    // so the gate cannot be decided from the slot alone.
    static const std::vector<Field<S>> table = {
        real("defaultLevel", &S::defaultLevel, FieldGate::InstrumentExtras),
        flag("rowSync", &S::rowSync, FieldGate::InstrumentExtras),
        integer("rowSyncRows", &S::rowSyncRows, FieldGate::InstrumentExtras),
    };
    return table;
}

std::span<const Field<ZoneDesc>> zoneFields() {
    using Z = ZoneDesc;
    // rootKey accepts plain integers over -128..127 because note names reach only 0..119; a key of
    // -1 or 125 has to be written as a number. In the same way loopMode admits byte values that
    // LoopModeNames has no name for.
    static const std::vector<Field<Z>> table = {
        {"rootKey", FieldType::Note, &Z::rootKey, -128, 127},
        integer("fineTune", &Z::fineTune),
        {"loopMode", FieldType::Named, &Z::loopMode, -128, 127, FieldGate::Always, &LoopModeNames},
        integer("loopStart", &Z::loopStart),
        integer("loopEnd", &Z::loopEnd),
        integer("length", &Z::length),
        real("level", &Z::level),
        real("filterDecay", &Z::filterDecay),
        integer("channels", &Z::channels),
    };
    return table;
}

// Gathers one slot from three parallel tables into a record, so that slotFields can address it
// through member pointers. The slot is not checked and must be below 128.
SlotExtras slotExtras(const ImageDesc& d, size_t slot) {
    return {d.defaultLevel[slot], d.rowSync[slot], d.rowSyncRows[slot]};
}

// The counterpart of slotExtras. The record is a copy, so edits to it reach the image only through
// this call.
void setSlotExtras(ImageDesc& d, size_t slot, const SlotExtras& e) {
    d.defaultLevel[slot] = e.defaultLevel;
    d.rowSync[slot] = e.rowSync;
    d.rowSyncRows[slot] = e.rowSyncRows;
}

// ------------------------------------------------------------------ the patch record

const char* const ModRowNames[4] = {"mod1", "mod2", "env1", "env2"};
// A name's position is the column number modCell expects, and the same holds for ModRowNames and
// rows; reordering either list would make names address other cells.
const char* const ModColumnNames[8] = {"toShape1", "toShape2", "toPitch1",  "toPitch2",
                                       "toLevel1", "toLevel2", "toCutoff", "toResonance"};

namespace {


}  // namespace

// The matrix is stored row by row, eight 4-byte floats to a row, hence 32 bytes per row: row 2,
// column 4 lies 64 + 16 = 80 bytes after PatchModMatrix.
size_t modCell(int row, int column) { return size_t(PatchModMatrix) + 32 * size_t(row) + 4 * size_t(column); }

std::span<const PatchField> patchFields() {
    using P = PatchFieldType;
    // Entries without a start value begin at 0. mod and modRow share one offset because they are
    // two spellings of the same matrix bytes.
    static const PatchField table[] = {
        {"wave1", P::Byte, PatchWave1, &WaveNames, WaveSine},
        {"wave2", P::Byte, PatchWave2, &WaveNames, WaveOff},
        {"shape1", P::Float, PatchShape1},
        {"shape2", P::Float, PatchShape2},
        {"detuneA", P::Float, PatchDetuneA},
        {"detuneB", P::Float, PatchDetuneB},
        {"filterCutoff", P::Float, PatchFilterCutoff, nullptr, 0.9f},
        {"filterResonance", P::Float, PatchFilterResonance, nullptr, 0.05f},
        {"filterMode", P::SignedByte, PatchFilterMode, &FilterModeNames, PatchFilterOff},
        {"env1", P::Envelope, PatchEnv1},
        {"env2", P::Envelope, PatchEnv2},
        {"modEnv1", P::Envelope, PatchModEnv1},
        {"modEnv2", P::Envelope, PatchModEnv2},
        {"lfo1Speed", P::Float, PatchLfo1Speed},
        {"lfo1Rate", P::Int32, PatchLfo1Rate},
        {"lfo2Speed", P::Float, PatchLfo2Speed},
        {"lfo2Rate", P::Int32, PatchLfo2Rate},
        {"mod", P::ModCell, PatchModMatrix},
        {"modRow", P::ModRows, PatchModMatrix},
        {"subLevel", P::Float, PatchSubLevel},
        {"subEnabled", P::Flag, PatchSubEnabled},
        {PatchGlideSpeedName, P::Float, PatchGlideSpeed},
        {PatchGlideStepName, P::Int64, PatchGlideStep},
        {"outputGain", P::Float, PatchOutputGain, nullptr, 1.0f},
        {"shaperAmount", P::Float, PatchShaperAmount, nullptr, 1.0f},  // no shaping
    };
    return table;
}

// The pointer leads into the static table, so it stays valid and must not be freed; null means the
// name is unknown.
const PatchField* findPatchField(const std::string& name) {
    for (const auto& f : patchFields())
        if (name == f.name) return &f;
    return nullptr;
}

// Assembles the bytes lowest first, so the layout is little-endian whatever the host: 78 56 34 12
// reads as 0x12345678. No alignment is needed, but offset + 4 must stay within the patch.
uint32_t patchU32(const Patch& p, size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(p[off + size_t(i)]) << (8 * i);
    return v;
}
void setPatchU32(Patch& p, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[off + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// Reinterprets the four stored bytes as a float; no numeric conversion takes place.
float patchFloat(const Patch& p, size_t off) { return std::bit_cast<float>(patchU32(p, off)); }
void setPatchFloat(Patch& p, size_t off, float v) { setPatchU32(p, off, std::bit_cast<uint32_t>(v)); }
int64_t patchI64(const Patch& p, size_t off) {
    uint64_t u = 0;
    // Each byte is widened to 64 bits before the shift, since shifting a plain int by 32 or more
    // is undefined.
    for (int i = 0; i < 8; ++i) u |= uint64_t(p[off + size_t(i)]) << (8 * i);
    return static_cast<int64_t>(u);
}
void setPatchI64(Patch& p, size_t off, int64_t v) {
    // Going through unsigned stores the two's complement pattern of a negative value: -2 becomes
    // FE followed by seven FF bytes.
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[off + size_t(i)] = static_cast<uint8_t>(u >> (8 * i));
}

Patch defaultPatch() {
    // Zeroing comes first because the loop writes only some field types and the rest rely on it.
    Patch p{};
    for (const auto& f : patchFields()) {
        switch (f.type) {
            case PatchFieldType::Byte:
            // The start value is a float, so it goes through int first: a negative code then wraps
            // to its byte pattern, -1 to 255, whereas converting a negative float straight to
            // uint8_t is undefined.
            case PatchFieldType::SignedByte: p[f.offset] = static_cast<uint8_t>(static_cast<int>(f.start)); break;
            case PatchFieldType::Float: setPatchFloat(p, f.offset, f.start); break;
            case PatchFieldType::Envelope:
                setPatchFloat(p, f.offset + EnvSustain, 1.0f);
                break;  // sustain 1, no shape
            // Flags, the wide integers and the matrix entries keep their zeros here; the matrix
            // gets its nonzero cells after the loop.
            default: break;
        }
    }
    // The neutral matrix: both level factors of each oscillator come from the envelopes.
    for (int row : {2, 3})
        for (int column : {4, 5}) setPatchFloat(p, modCell(row, column), 1.0f);
    return p;
}

}  // namespace qolv
