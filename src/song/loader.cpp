// Placeholder: the song loader, reset and image model land with the song-image work.
#include <stdexcept>

#include "engine.h"
#include "song/image_model.h"

int loadSong(Engine&, const uint8_t*, size_t, int32_t, std::string* reason) {
    if (reason) *reason = "the song loader is not built yet";
    return 0;
}
std::string validateImage(const uint8_t*, size_t) { return "the song loader is not built yet"; }
void finishLoad(Engine&) {}
void resetEngine(Engine&) {}
void freeSampleBuffers(Engine&) {}
void releasePatternStore(Engine& engine) { engine.song.patternStore.reset(); }
std::vector<uint8_t> writeImage(const ImageDesc&) { throw std::invalid_argument("image writer not built yet"); }
std::string parseImage(const uint8_t*, size_t, ImageDesc&) { return "image parser not built yet"; }
