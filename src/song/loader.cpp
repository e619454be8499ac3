// Placeholder: the song loader and reset land with the song-image work.
#include "engine.h"
#include "song/image_model.h"

int loadSong(Engine&, const uint8_t*, size_t, int32_t, std::string* reason) {
    if (reason) *reason = "the song loader is not built yet";
    return 0;
}
void finishLoad(Engine&) {}
void resetEngine(Engine&) {}
void freeSampleBuffers(Engine&) {}
void releasePatternStore(Engine& engine) { engine.song.patternStore.reset(); }
