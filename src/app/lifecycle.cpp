/*
 * Starts and stops playback through the atomics in engine.life, which the feeder thread shares.
 * Both paths meet in restartReset, which clears the sounding state, halts the sequencer and raises
 * resetDone. startPlayback calls it directly and then sets the sequencer running; stopPlayback
 * lowers resetDone, aims the master level at 0 and waits for the flag to come back.
 */
#include "app/lifecycle.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine.h"

void startPlayback(Engine& engine) {
    Lifecycle& life = engine.life;
    // Lowered first, since restartReset returns at once while the flag is set.
    life.resetDone.store(0);
    life.fadeInTarget.store(1.0f);
    life.fadeInLevel.store(0.0f);
    life.masterLevelTarget.store(1.0f);
    life.masterLevel.store(0.0f);
    restartReset(engine);
    life.resetDone.store(0);  // armed for the end of the fade-out
    life.startPending.store(1);
    // Comes after the reset, which leaves sequencerRunning at 0.
    life.sequencerRunning.store(1);
}

void stopPlayback(Engine& engine) {
    Lifecycle& life = engine.life;
    life.resetDone.store(0);
    while (life.resetDone.load() == 0 && engine.output.feeding.load() != 0 && !outputFailed(engine)) {
        // Stored again on each pass, so another target written during the fade lasts only until
        // the next one.
        life.masterLevelTarget.store(0.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> hold(engine.renderLock);
    // Without the feeder's reset (no feed, or a failed device) the sequencer is halted here, so
    // that no later frame reads the pattern memory released below.
    if (life.resetDone.load() == 0) life.sequencerRunning.store(0);
    releasePatternStore(engine);
}

void restartReset(Engine& engine) {
    Lifecycle& life = engine.life;
    if (life.resetDone.load() != 0) return;
    const SongSettings& song = engine.song.settings;

    // The read position trails the write position by the delay length: with a length of 11025,
    // reading starts at 33075, in the zeros filled in below.
    engine.delayLineLeft.writePosition = 44100;
    engine.delayLineRight.writePosition = 44100;
    engine.delayLineLeft.readPosition = 44100 - song.delayLengthLeft;
    engine.delayLineRight.readPosition = 44100 - song.delayLengthRight;
    std::fill(std::begin(engine.delayLineLeft.buffer), std::end(engine.delayLineLeft.buffer), 0.0f);
    std::fill(std::begin(engine.delayLineRight.buffer), std::end(engine.delayLineRight.buffer), 0.0f);

    for (int t = 0; t < MaxTracks; ++t) {
        clearTrackFilterState(engine, t);
        TrackState& ts = engine.trackState[t];
        ts.runningCutoff = 0.0f;
        ts.filterEnvelope = 0.0f;
        ts.declickActive = 0;
        ts.declickCount = 0;
        ts.declickWeight = 0.0f;
        ts.heldLeft = 0.0f;
        ts.heldRight = 0.0f;
        std::fill(std::begin(ts.chorusLeft), std::end(ts.chorusLeft), 0.0f);
        std::fill(std::begin(ts.chorusRight), std::end(ts.chorusRight), 0.0f);
        ts.chorusReadLeft = 0.0f;
        ts.chorusReadRight = 0.0f;
    }
    engine.filters.chorusLeft = TwoPoleState{};
    engine.filters.chorusRight = TwoPoleState{};

    resetReverb(engine);

    for (int v = 0; v < MaxVoices; ++v) {
        clear(engine.voices[v]);
        VoiceSlot& slot = engine.slots[v];
        slot.sampleState = 0;
        slot.osc1Active = 0;
        slot.osc2Active = 0;
        slot.lastInstrument = InstrumentNone;
    }
    for (auto& track : engine.clock.columnVoice) std::fill(std::begin(track), std::end(track), -1);

    // A reset that ends a fade-out resumes a later start from what was heard last.
    if (life.sequencerRunning.load() != 0) {
        engine.clock.playOrderIndex = life.audibleOrderIndex.load();
        engine.clock.playRow = life.audibleRow.load();
    }
    // sequencerRunning falls only after the test above, which needs its old value to tell a
    // running song from a halted one.
    life.resetDone.store(1);
    life.sequencerRunning.store(0);
}

// The two positions are separate relaxed loads, so a caller reading both can get an order index
// and a row from different moments.
int32_t audibleOrderIndex(const Engine& engine) { return engine.life.audibleOrderIndex.load(std::memory_order_relaxed); }
int32_t audibleRow(const Engine& engine) { return engine.life.audibleRow.load(std::memory_order_relaxed); }
