// The song compiler for the browser: a source file (and the sample files beside it) in the
// module's file system, compiled into an image held until the caller frees it.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "song/image_model.h"
#include "source/song_source.h"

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

const char* qolv_compiled_error(const qolv_compiled* c) { return c ? c->error.c_str() : "no result"; }
const uint8_t* qolv_compiled_data(const qolv_compiled* c) { return c ? c->image.data() : nullptr; }
size_t qolv_compiled_size(const qolv_compiled* c) { return c ? c->image.size() : 0; }
void qolv_compiled_free(qolv_compiled* c) { delete c; }

}  // extern "C"
