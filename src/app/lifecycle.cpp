// Placeholder: the playback lifecycle lands with the player work.
#include "app/lifecycle.h"

#include "engine.h"

void startPlayback(Engine&) {}
void stopPlayback(Engine&) {}
void restartReset(Engine&) {}
int32_t audibleOrderIndex(const Engine& engine) { return engine.life.audibleOrderIndex.load(std::memory_order_relaxed); }
int32_t audibleRow(const Engine& engine) { return engine.life.audibleRow.load(std::memory_order_relaxed); }
