// The fields of each block of the song source, one table per block. The parser reads a field
// line by its table entry and the writer prints the block from the same table, in its order, so
// a field's name, type, accepted range and the condition under which it is stored are written
// once. Also the named values (waveforms, loop modes, effects) and note names of the source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "song/format.h"
#include "song/image_model.h"

namespace qolv {

// ------------------------------------------------------------------ named values

struct NamedValue {
    int value;
    const char* name;
};

struct NameTable {
    std::span<const NamedValue> entries;
    const char* nameOf(int value) const;                    // null when the value has no name
    std::optional<int> valueOf(const std::string& name) const;
    std::string list() const;                               // "sine, saw, off, sample"
};

extern const NameTable WaveNames;        // patch wave1, wave2
extern const NameTable FilterModeNames;  // patch filterMode
extern const NameTable LoopModeNames;    // zone loopMode
extern const NameTable EffectNames;      // pattern effect columns

// "C-4" for note 48: step names C C# D … B, octave 0..9. Valid for notes 0..119.
std::string sourceNoteName(int note);
std::optional<int> parseSourceNoteName(const std::string& text);

// Two upper-case hex digits.
std::string hex2(unsigned value);

// ------------------------------------------------------------------ record fields

enum class FieldType {
    Integer,  // decimal or 0x hex
    Float,    // see source_float.h
    Flag,     // on, off or a byte
    Named,    // a name of the field's table or an integer
    Note,     // a note name (C-4) or an integer
    Special,  // a line with its own syntax, read and written by the block's own code
};

// When a field is stored in the image (the writer prints it and the parser accepts it only then).
enum class FieldGate { Always, ReverbEnabled, LfoEnabled, ChorusEnabled, InstrumentExtras };

// What a gate depends on, named for messages: "needs reverbEnabled in the song block".
const char* gateRequirement(FieldGate gate);

template <class R>
using FieldRef = std::variant<std::monostate, int8_t R::*, uint8_t R::*, int16_t R::*, int32_t R::*,
                              uint32_t R::*, float R::*>;

template <class R>
struct Field {
    const char* name;
    FieldType type;
    FieldRef<R> ref;
    int64_t lo = 0, hi = 0;  // the integers the field accepts (all but Float and Special)
    FieldGate gate = FieldGate::Always;
    const NameTable* names = nullptr;
};

template <class R>
int64_t fieldInt(const R& record, const Field<R>& field) {
    return std::visit(
        [&](auto member) -> int64_t {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, std::monostate> || std::is_same_v<M, float R::*>) return 0;
            else return static_cast<int64_t>(record.*member);
        },
        field.ref);
}

template <class R>
void setFieldInt(R& record, const Field<R>& field, int64_t value) {
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            if constexpr (!std::is_same_v<M, std::monostate> && !std::is_same_v<M, float R::*>)
                record.*member = static_cast<std::remove_reference_t<decltype(record.*member)>>(value);
        },
        field.ref);
}

template <class R>
float fieldFloat(const R& record, const Field<R>& field) {
    return record.*std::get<float R::*>(field.ref);
}

template <class R>
void setFieldFloat(R& record, const Field<R>& field, float value) {
    record.*std::get<float R::*>(field.ref) = value;
}

template <class R>
const Field<R>* findField(std::span<const Field<R>> table, const std::string& name) {
    for (const auto& f : table)
        if (name == f.name) return &f;
    return nullptr;
}

template <class R>
std::string listFields(std::span<const Field<R>> table) {
    std::string s;
    for (const auto& f : table) s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

// The per-slot instrument extras, kept in the image as three tables of 128 entries.
struct SlotExtras {
    float defaultLevel = 1.0f;
    uint8_t rowSync = 0;
    int16_t rowSyncRows = 0;
};
SlotExtras slotExtras(const ImageDesc& desc, size_t slot);
void setSlotExtras(ImageDesc& desc, size_t slot, const SlotExtras& extras);

std::span<const Field<ImageDesc>> songFields();       // `song` block; reverbTap is Special
std::span<const Field<TrackDesc>> trackFields();      // `track N`
std::span<const Field<InstrumentDesc>> instrumentFields();  // `instrument N` (before the extras)
std::span<const Field<SlotExtras>> slotFields();      // `slot N`, and inside `instrument N`
std::span<const Field<ZoneDesc>> zoneFields();        // `zone Z`, before its sample lines

// Sample lines of a zone and their sources and encodings.
inline constexpr const char* ZoneBoth = "sample";
inline constexpr const char* ZoneLeft = "left";
inline constexpr const char* ZoneRight = "right";
inline constexpr const char* SourceFile = "file";
inline constexpr const char* SourceGsmFile = "gsm-file";
inline constexpr const char* SourceGenerate = "generate";
inline constexpr const char* GsmPartial = "partial";  // after a gsm-file path: a last frame cut short is kept
inline constexpr const char* EncodingRaw = "raw";
inline constexpr const char* EncodingGsm = "gsm";

// ------------------------------------------------------------------ the patch record

using Patch = std::array<uint8_t, PatchBytes>;

enum class PatchFieldType {
    Byte,        // unsigned byte, named by the field's table when it has one
    SignedByte,  // signed byte, named likewise
    Flag,        // on, off or a byte
    Float,
    Envelope,    // attack, decay, sustain, release: four floats
    Int32,
    Int64,
    ModCell,     // `mod ROW COLUMN VALUE`: one matrix cell (read only; the writer prints rows)
    ModRows,     // `modRow ROW V0 … V7`: one matrix row
};

struct PatchField {
    const char* name;
    PatchFieldType type;
    size_t offset;
    const NameTable* names = nullptr;
    float start = 0;  // the value a `patch` block starts from (Byte, SignedByte and Float fields)
};

std::span<const PatchField> patchFields();
const PatchField* findPatchField(const std::string& name);

// glideSpeed (PatchGlideSpeed, a float) is the companion of glideStep (PatchGlideStep, an int64).
inline constexpr const char* PatchGlideSpeedName = "glideSpeed";
inline constexpr const char* PatchGlideStepName = "glideStep";

extern const char* const ModRowNames[4];     // sources: mod1 mod2 env1 env2
extern const char* const ModColumnNames[8];  // targets: toShape1 … toResonance
size_t modCell(int row, int column);         // byte offset of a matrix cell

uint32_t patchU32(const Patch& p, size_t offset);
void setPatchU32(Patch& p, size_t offset, uint32_t value);
float patchFloat(const Patch& p, size_t offset);
void setPatchFloat(Patch& p, size_t offset, float value);
int64_t patchI64(const Patch& p, size_t offset);
void setPatchI64(Patch& p, size_t offset, int64_t value);

// The patch a `patch` block starts from: a plain, unfiltered, unshaped sine voice.
Patch defaultPatch();

}  // namespace qolv
