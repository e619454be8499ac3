// Placeholder: the playback lifecycle lands with the player work.
#include "app/lifecycle.h"

#include "engine.h"

void startPlayback(Engine&) {}
void stopPlayback(Engine&) {}
void restartReset(Engine&) {}
int32_t audibleOrderIndex(const Engine& engine) { return engine.life.audibleOrderIndex.load(std::memory_order_relaxed); }
int32_t audibleRow(const Engine& engine) { return engine.life.audibleRow.load(std::memory_order_relaxed); }

#include "app/player.h"
int runPlayer(int, char**) { return 1; }
int loadAndStart(Engine&, const uint8_t*, size_t, std::string* reason) {
    if (reason) *reason = "the player is not built yet";
    return 0;
}
void prepareOffline(Engine&, int) {}
void renderVisit(Engine&, uint8_t*, uint32_t) {}
