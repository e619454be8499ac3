/*
 * Moves playback between running, fading and silent by storing atomics; the frames and endFill act
 * on them afterwards.
 */
#include "engine/lifecycle.h"

#include "engine/engine.h"
#include "engine/load.h"

namespace qolv {

void startPlayback(Engine& engine) {
    Lifecycle& life = engine.life;
    // Cleared before the call below as well as after it, so a flag left from an earlier stop
    // cannot affect this reset.
    life.resetDone.store(0);
    life.fadeInTarget.store(1.0f);
    life.fadeInLevel.store(0.0f);
    life.masterLevelTarget.store(1.0f);
    life.masterLevel.store(0.0f);
    restartReset(engine);
    life.resetDone.store(0);  // armed for the end of the fade-out
    // Keeps endFill from taking the starting level of 0 for a finished fade-out.
    life.startPending.store(1);
    life.sequencerRunning.store(1);
}

void beginFadeOut(Engine& engine) { engine.life.masterLevelTarget.store(0.0f); }

void cutToSilence(Engine& engine) {
    engine.life.masterLevelTarget.store(0.0f);
    engine.life.masterLevel.store(0.0f);
}

void armRestartReset(Engine& engine) { engine.life.resetDone.store(0); }

void haltSequencer(Engine& engine) { engine.life.sequencerRunning.store(0); }

// Order and row are separate relaxed loads, so a pair read during playback may straddle a row
// change.
int32_t audibleOrderIndex(const Engine& engine) { return engine.life.audibleOrderIndex.load(std::memory_order_relaxed); }
int32_t audibleRow(const Engine& engine) { return engine.life.audibleRow.load(std::memory_order_relaxed); }

}  // namespace qolv
