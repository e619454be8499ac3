// Loading a song into the engine (parse, the load reset, filling the tables, starting the
// parts) and the engine's two resets: the one every load begins with and the restart reset.
#include "engine/load.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "song/image_limits.h"
#include "song/image_model.h"

namespace qolv {

namespace {

// The chorus heads of the tracks whose chorus the image sets.
void startChorusHeads(Engine& engine, const ImageDesc& d) {
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        if (!d.tracks[t].chorusEnabled) continue;
        const TrackSettings& tr = engine.song.tracks[t];
        TrackState& ts = engine.trackState[t];
        // 8192 − chorusDelay in 32-bit arithmetic, which wraps for delays near the int32 limits.
        const int32_t read = static_cast<int32_t>(8192u - static_cast<uint32_t>(tr.chorusDelay));
        ts.chorusWrite = 8192;
        ts.chorusReadLeft = static_cast<float>(read);
        ts.chorusReadRight = static_cast<float>(read);
    }
}

}  // namespace

int loadSong(Engine& engine, const uint8_t* image, size_t imageSize, int32_t startOrder, std::string* reason) {
    auto fail = [&](std::string why) {
        if (reason) *reason = std::move(why);
        return 0;
    };
    // The whole image is read and checked before anything is touched.
    ImageDesc desc;
    std::string problem = parseImage(image, imageSize, desc);
    if (!problem.empty()) return fail(problem);
    const int orderLength = static_cast<int>(desc.order.size());
    if (startOrder < 0 || startOrder >= orderLength)
        return fail("startOrder " + std::to_string(startOrder) + " is outside the order list 0.." +
                    std::to_string(orderLength - 1));

    // The new PatternStore is allocated before the reset, so that a failed allocation leaves the
    // engine, the earlier song included, as it was. Cells that the image does not fill stay 0.
    const size_t storeBytes = desc.patterns.size() * PatternBytes;
    std::unique_ptr<uint8_t[]> store(new (std::nothrow) uint8_t[storeBytes > 0 ? storeBytes : 1]());
    if (!store) return fail("no memory for the pattern store (" + std::to_string(storeBytes) + " bytes)");

    resetEngine(engine);
    SongTables& song = engine.song;
    song.patternStore = std::move(store);

    fillSongTables(song, desc);
    startChorusHeads(engine, desc);

    engine.clock.playOrderIndex = startOrder;
    finishLoad(engine);
    if (reason) reason->clear();
    return 1;
}

void finishLoad(Engine& engine) {
    SongSettings& s = engine.song.settings;
    for (auto& track : engine.clock.columnVoice)
        for (int32_t& voice : track) voice = -1;
    for (VoiceSlot& slot : engine.slots) {
        slot.slideDirection = 0;
        slot.slideRate = 0.0f;
    }
    startDelayLine(engine.delayLineLeft, s.delayLengthLeft);
    startDelayLine(engine.delayLineRight, s.delayLengthRight);

    // The parser keeps the product positive; the test only keeps a direct call defined.
    int64_t rowsTimesTempo = static_cast<int64_t>(s.rowsPerBeat) * s.tempo;
    s.samplesPerRow = rowsTimesTempo > 0 ? static_cast<int32_t>(SamplesPerMinute / rowsTimesTempo) : 0;
    s.samplesPerTick = s.samplesPerRow / 6;

    engine.clock.tickFrame = 0;
    engine.clock.rowFrame = 0;
    engine.clock.playRow = 0;
    Lifecycle& life = engine.life;
    life.audibleRow.store(0);
    life.audibleAdvance.store(0);
    life.masterLevelTarget.store(1.0f);
    life.masterLevel.store(0.0f);
    life.audibleOrderIndex.store(engine.clock.playOrderIndex);
    life.fadeInTarget.store(1.0f);
    life.fadeInLevel.store(0.0f);
    for (int t = 0; t < MaxTracks; ++t) {
        TrackSettings& tr = engine.song.tracks[t];
        tr.delaySendGain = static_cast<float>(tr.delaySend) * 0.007874016f;
        tr.startPan = tr.pan;
        tr.startCutoff = tr.cutoff;
        tr.startReverbSend = tr.reverbSend;
        updatePanGains(tr);
    }
}

void resetEngine(Engine& engine) {
    for (int t = 0; t < MaxTracks; ++t) {
        for (int v = 0; v < VoicesPerTrack; ++v) {
            const int index = t * VoicesPerTrack + v;
            clear(engine.voices[index]);
            loadResetVoiceSlot(engine.slots[index]);
        }
        TrackSettings& tr = engine.song.tracks[t];
        tr.noteColumns = 1;
        tr.lfoEnabled = 0;
        tr.lfoRate = 0.0001f;
        tr.lfoDepth = 0.0f;
        clearTrackFilterState(engine.mixParts, t);
        loadResetTrackState(engine.trackState[t]);
    }
    clearChorusFilters(engine.filters);
    for (Instrument& inst : engine.song.instruments) inst.defaultLevel = 1.0f;
    clearDelayLine(engine.delayLineLeft);
    clearDelayLine(engine.delayLineRight);
    freeSampleBuffers(engine.song);
}

void restartReset(Engine& engine) {
    Lifecycle& life = engine.life;
    if (life.resetDone.load() != 0) return;
    const SongSettings& song = engine.song.settings;

    startDelayLine(engine.delayLineLeft, song.delayLengthLeft);
    startDelayLine(engine.delayLineRight, song.delayLengthRight);
    clearDelayLine(engine.delayLineLeft);
    clearDelayLine(engine.delayLineRight);

    for (int t = 0; t < MaxTracks; ++t) {
        clearTrackFilterState(engine.mixParts, t);
        restartTrackState(engine.trackState[t]);
    }
    clearChorusFilters(engine.filters);

    startReverb(engine.reverb, song);

    for (int v = 0; v < MaxVoices; ++v) {
        clear(engine.voices[v]);
        stopVoiceSlot(engine.slots[v]);
    }
    for (auto& track : engine.clock.columnVoice) std::fill(std::begin(track), std::end(track), -1);
    engine.clock.pendingJump = -1;

    // A reset that ends a fade-out resumes a later start from what was heard last.
    if (life.sequencerRunning.load() != 0) {
        engine.clock.playOrderIndex = life.audibleOrderIndex.load();
        engine.clock.playRow = life.audibleRow.load();
    }
    life.resetDone.store(1);
    life.sequencerRunning.store(0);
}

void releasePatternStore(Engine& engine) { engine.song.patternStore.reset(); }

}  // namespace qolv
