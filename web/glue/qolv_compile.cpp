// The song compiler for the browser: a source file (and the sample files beside it) in the
// module's file system, compiled into an image held until the caller frees it.
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "song/image_model.h"
#include "source/song_source.h"
#include "source/source_fields.h"

using namespace qolv;

struct qolv_compiled {
    std::vector<uint8_t> image;
    std::string error;  // "file:line:column: message", or a one-line reason; empty on success
};

extern "C" {

// Compiles the source at `path`. Never null (barring memory): check qolv_compiled_error.
qolv_compiled* qolv_compile_file(const char* path) {
    auto* out = new qolv_compiled;
    if (!path) {
        out->error = "no source path given";
        return out;
    }
    ImageDesc desc;
    std::string error;
    if (!readSongSource(path, desc, error)) {
        out->error = error;
        return out;
    }
    try {
        out->image = writeImage(desc);
    } catch (const std::exception& e) {
        out->error = std::string(path) + ": " + e.what();
        return out;
    }
    ImageDesc check;
    std::string reason = parseImage(out->image.data(), out->image.size(), check);
    if (!reason.empty()) {
        out->image.clear();
        out->error = std::string(path) + ": the compiled image is not valid: " + reason;
    }
    return out;
}

// Writes an image back as song source: DIR/song.qsong and its sample files, as qolv-dump
// --source writes them. Never null (barring memory): the result holds no image, and its error
// is empty or the reason the source could not be written.
qolv_compiled* qolv_image_source(const uint8_t* data, size_t size, const char* dir) {
    auto* out = new qolv_compiled;
    if (!data || !dir) {
        out->error = "no image or folder given";
        return out;
    }
    ImageDesc desc;
    out->error = parseImage(data, size, desc);
    if (!out->error.empty()) return out;
    if (!writeSongSource(desc, dir, out->error) && out->error.empty()) out->error = "cannot write the source";
    return out;
}

}  // extern "C"

namespace {

template <class R>
void addFields(std::string& out, const char* key, std::span<const Field<R>> table) {
    out += std::string(out.size() > 1 ? "," : "") + "\"" + key + "\":[";
    for (size_t i = 0; i < table.size(); ++i) out += std::string(i ? "," : "") + "\"" + table[i].name + "\"";
    out += "]";
}

void addNames(std::string& out, const char* key, const NameTable& table) {
    out += std::string(out.size() > 1 ? "," : "") + "\"" + key + "\":[";
    for (size_t i = 0; i < table.entries.size(); ++i)
        out += std::string(i ? "," : "") + "\"" + table.entries[i].name + "\"";
    out += "]";
}

}  // namespace

extern "C" {

// The compiler's own tables of names, for the editor's completion, as JSON: the fields of each
// block, the patch fields, the named values and the matrix names. In the result's error text
// (never null; freed with qolv_compiled_free).
qolv_compiled* qolv_source_names() {
    auto* out = new qolv_compiled;
    std::string& j = out->error;
    j = "{";
    addFields(j, "song", songFields());
    addFields(j, "track", trackFields());
    addFields(j, "instrument", instrumentFields());
    addFields(j, "slot", slotFields());
    addFields(j, "zone", zoneFields());
    j += ",\"patch\":[";
    const auto patch = patchFields();
    for (size_t i = 0; i < patch.size(); ++i) j += std::string(i ? "," : "") + "\"" + patch[i].name + "\"";
    j += "]";
    addNames(j, "waves", WaveNames);
    addNames(j, "filterModes", FilterModeNames);
    addNames(j, "loopModes", LoopModeNames);
    addNames(j, "effects", EffectNames);
    j += ",\"modRows\":[";
    for (size_t i = 0; i < 4; ++i) j += std::string(i ? "," : "") + "\"" + ModRowNames[i] + "\"";
    j += "],\"modColumns\":[";
    for (size_t i = 0; i < 8; ++i) j += std::string(i ? "," : "") + "\"" + ModColumnNames[i] + "\"";
    j += "],\"zoneLines\":[\"" + std::string(ZoneBoth) + "\",\"" + ZoneLeft + "\",\"" + ZoneRight + "\"]";
    j += ",\"sampleSources\":[\"" + std::string(SourceFile) + "\",\"" + SourceGsmFile + "\",\"" + SourceGenerate + "\"]";
    j += ",\"encodings\":[\"" + std::string(EncodingRaw) + "\",\"" + EncodingGsm + "\"]";
    j += "}";
    return out;
}

const char* qolv_compiled_error(const qolv_compiled* c) { return c ? c->error.c_str() : "no result"; }
const uint8_t* qolv_compiled_data(const qolv_compiled* c) { return c ? c->image.data() : nullptr; }
size_t qolv_compiled_size(const qolv_compiled* c) { return c ? c->image.size() : 0; }
void qolv_compiled_free(qolv_compiled* c) { delete c; }

}  // extern "C"
