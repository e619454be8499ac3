// Loader fuzz target: any input goes to loadSong on one engine kept across inputs, so a load
// always follows an earlier load's state. An accepted image must also parse, and writing the
// parsed description must give an image as long as the part the parse consumed (all of it but
// ignored trailing bytes) that parses back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/load.h"
#include "song/image_model.h"

using namespace qolv;

namespace {
[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_load: %s: %s\n", what, detail.c_str());
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine* engine = makeEngine().release();  // one engine for the whole run
    std::string reason;
    int loaded = loadSong(*engine, data, size, 0, &reason);
    std::string checked = validateImage(data, size);
    if ((loaded == 1) != checked.empty()) fail("loadSong and validateImage disagree", reason + " / " + checked);
    if (!loaded) return 0;

    ImageDesc desc;
    std::vector<ImageWarning> warnings;
    std::string parsed = parseImage(data, size, desc, &warnings);
    if (!parsed.empty()) fail("an accepted image does not parse", parsed);
    std::vector<uint8_t> written = writeImage(desc);
    ImageDesc again;
    parsed = parseImage(written.data(), written.size(), again);
    if (!parsed.empty()) fail("a written image does not parse", parsed);
    if (writeImage(again) != written) fail("write(parse(write(d))) differs from write(d)", "");
    size_t consumed = size;
    for (const ImageWarning& w : warnings)
        if (w.field == "trailing bytes") consumed = w.offset;
    if (written.size() != consumed) fail("the written image differs in size", std::to_string(written.size()));
    return 0;
}
