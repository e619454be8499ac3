#include "engine/live_song.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace qolv {

int64_t framesToRowBoundary(const Engine& engine) {
    if (engine.life.sequencerRunning.load(std::memory_order_relaxed) == 0) return 0;
    const int32_t done = engine.clock.rowFrame;
    if (done == 0) return 0;
    return std::max<int64_t>(0, rowFrames(engine.song.settings) - done);
}

void exchangeSongTables(SongTables& a, SongTables& b) {
    std::swap(a.settings, b.settings);
    std::swap(a.tracks, b.tracks);
    for (int i = 0; i < MaxInstruments; ++i) std::swap(a.instruments[i], b.instruments[i]);
    std::swap(a.orderList, b.orderList);
    std::swap(a.playMatrix, b.playMatrix);
    std::swap(a.patternStore, b.patternStore);
}

namespace {

// A position of the old song inside the new one: the same order position and row where they
// exist, else the start of the order position, else the start of the song.
void keepPosition(const SongTables& song, int32_t& order, int32_t& row) {
    if (order < 0 || order >= song.settings.orderLength) {
        order = 0;
        row = 0;
    }
    const int pattern = song.orderList[order];
    if (row < 0 || row >= song.settings.rowsPerPattern[pattern]) row = 0;
}

bool sameDelay(const SongSettings& a, const SongSettings& b) {
    return a.delayLengthLeft == b.delayLengthLeft && a.delayLengthRight == b.delayLengthRight;
}

bool sameReverb(const SongSettings& a, const SongSettings& b) {
    if (a.reverbEnabled != b.reverbEnabled || a.reverbSize != b.reverbSize || a.reverbTapCount != b.reverbTapCount)
        return false;
    return std::equal(std::begin(a.reverbTapDelay), std::end(a.reverbTapDelay), std::begin(b.reverbTapDelay));
}

}  // namespace

void swapSong(Engine& playing, SongTables& incoming) {
    exchangeSongTables(playing.song, incoming);
    const SongTables& now = playing.song;
    const SongSettings& before = incoming.settings;

    SequencerClock& clock = playing.clock;
    keepPosition(now, clock.playOrderIndex, clock.playRow);
    int32_t heardOrder = playing.life.audibleOrderIndex.load(), heardRow = playing.life.audibleRow.load();
    keepPosition(now, heardOrder, heardRow);
    playing.life.audibleOrderIndex.store(heardOrder);
    playing.life.audibleRow.store(heardRow);
    if (clock.pendingJump >= now.settings.orderLength) clock.pendingJump = -1;
    // The tick counter restarts with the row; a swap between rows leaves nothing to carry over.
    if (clock.rowFrame == 0) clock.tickFrame = 0;

    if (!sameDelay(before, now.settings)) {
        const SongSettings& s = now.settings;
        startDelayLine(playing.delayLineLeft, s.delayLengthLeft);
        startDelayLine(playing.delayLineRight, s.delayLengthRight);
        clearDelayLine(playing.delayLineLeft);
        clearDelayLine(playing.delayLineRight);
    }
    if (!sameReverb(before, now.settings)) startReverb(playing.reverb, playing.song.settings);

    // What the old song's row effects have set (pan, cutoff, reverb send) goes on in the new
    // one, so that a song swapped for an edited copy of itself sounds on unchanged; a value the
    // effects left alone takes the new song's.
    const int tracks = std::min(now.settings.trackCount, incoming.settings.trackCount);
    for (int t = 0; t < tracks && t < MaxTracks; ++t) {
        TrackSettings& to = playing.song.tracks[t];
        const TrackSettings& from = incoming.tracks[t];
        if (from.pan != from.startPan) {
            to.pan = from.pan;
            to.panGainLeft = from.panGainLeft;
            to.panGainRight = from.panGainRight;
        }
        if (from.cutoff != from.startCutoff) to.cutoff = from.cutoff;
        if (from.reverbSend != from.startReverbSend) to.reverbSend = from.reverbSend;
    }
}

bool songInUse(Engine& playing, const SongTables& old) {
    std::vector<const int16_t*> buffers;
    for (const Instrument& inst : old.instruments)
        for (const SampleZone& z : inst.zones) {
            if (z.sampleLeft) buffers.push_back(z.sampleLeft.get());
            if (z.sampleRight) buffers.push_back(z.sampleRight.get());
        }
    std::sort(buffers.begin(), buffers.end(), std::less<const int16_t*>());
    auto isOld = [&](const int16_t* p) { return p != nullptr && std::binary_search(buffers.begin(), buffers.end(), p, std::less<const int16_t*>()); };
    bool inUse = false;
    for (int v = 0; v < MaxVoices; ++v) {
        VoiceSlot& slot = playing.slots[v];
        if (!isOld(slot.sampleLeft) && !isOld(slot.sampleRight)) continue;
        const Voice& voice = playing.voices[v];
        if (slot.sampleState != SampleStateIdle || voiceSounding(voice)) {
            inUse = true;
        } else {
            slot.sampleLeft = nullptr;
            slot.sampleRight = nullptr;
        }
    }
    return inUse;
}

}  // namespace qolv
