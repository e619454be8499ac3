// The song loader, its post-load initialisation and the engine reset that every load begins with.
#include <cstring>
#include <new>

#include "engine.h"
#include "song/image_limits.h"
#include "song/image_model.h"
#include "song/image_reader.h"
#include "song/samples.h"

namespace {

// Builds one channel of a present zone: half-rate blocks are upsampled, and sample 0 is set to
// 0 once the buffer is complete.
std::unique_ptr<int16_t[]> buildChannel(ImageReader& reader, const SampleZone& zone, uint8_t sampleFormat) {
    std::unique_ptr<int16_t[]> buffer;
    if (sampleFormat == 3) {
        buffer = readSampleBlock(reader, zone.length, sampleFormat);
    } else {
        uint32_t n = zone.length / 2;
        std::unique_ptr<int16_t[]> stored = readSampleBlock(reader, n, sampleFormat);
        buffer = upsample2x(stored.get(), n, zone.loopMode, zone.loopStart);
    }
    // Both forms hold at least one slot: length ≥ 1 for sampleFormat 3, 2n + 1 otherwise.
    buffer[0] = 0;
    return buffer;
}

// Reads a validated image into the engine, front to back, as the format lays it out.
void readImage(Engine& e, ImageReader& r) {
    SongTables& song = e.song;
    SongSettings& s = song.settings;
    r.skip(4);  // magic
    s.patternCount = r.get<uint8_t>();
    s.trackCount = r.get<int8_t>();
    s.orderLength = r.get<uint8_t>();
    r.skip(1);
    r.read(song.orderList, s.orderLength);
    for (int p = 0; p < s.patternCount; ++p) {
        s.rowsPerPattern[p] = 0;
        s.rowsPerPattern[p] = r.get<uint8_t>();
    }
    const int tracks = s.trackCount;
    for (int t = 0; t < tracks; ++t) song.tracks[t].noteColumns = r.get<uint8_t>();

    uint8_t* store = song.patternStore.get();
    for (int p = 0; p < s.patternCount; ++p)
        for (int b = 0; b < PatternCellBytes; ++b)
            for (int t = 0; t < tracks; ++t)
                for (int row = 0; row < s.rowsPerPattern[p]; ++row)
                    store[patternCellOffset(p, t, row) + b] = r.get<uint8_t>();

    s.instrumentCount = r.get<int32_t>();
    for (int i = 0; i < s.instrumentCount; ++i) {
        Instrument& inst = song.instruments[i];
        inst.kind = r.get<uint8_t>();
        if (inst.kind != 0) r.read(inst.patch, PatchBytes);
        inst.sampleFormat = r.get<uint8_t>();
        for (SampleZone& z : inst.zones) {
            z.present = r.get<uint8_t>();
            if (!z.present) continue;
            z.rootKey = r.get<int8_t>();
            z.loopStart = r.get<int32_t>();
            z.loopEnd = r.get<int32_t>();
            z.loopMode = r.get<int8_t>();
            z.length = r.get<uint32_t>();
            z.fineTune = r.get<int8_t>();
            z.level = r.get<float>();
            z.filterDecay = r.get<float>();
            z.sampleLeft = buildChannel(r, z, inst.sampleFormat);
            z.channels = r.get<uint8_t>();
            if (z.channels == 2) z.sampleRight = buildChannel(r, z, inst.sampleFormat);
        }
    }

    s.reverbEnabled = r.get<uint8_t>();
    for (int t = 0; t < tracks; ++t) {
        TrackSettings& tr = song.tracks[t];
        tr.cutoff = r.get<float>();
        tr.cutoffSlide = r.get<float>();
        tr.pan = r.get<float>();
        tr.filterType = r.get<int32_t>();
        tr.resonance = r.get<int32_t>();
        r.skip(8);
        if (s.reverbEnabled) tr.reverbSend = r.get<float>();
        tr.delaySend = r.get<int32_t>();
        tr.voiceCount = r.get<int8_t>();
    }

    s.reverbSize = r.get<int32_t>();
    s.tempo = r.get<int32_t>();
    s.rowsPerBeat = r.get<int32_t>();
    s.masterVolume = r.get<float>();
    r.skip(1);
    s.reverbDiffusion = r.get<float>();
    if (s.reverbEnabled) {
        s.reverbTapCount = r.get<int8_t>();
        for (int k = 0; k < s.reverbTapCount; ++k) s.reverbTapDelay[k] = r.get<int32_t>();
        for (int k = 0; k < s.reverbTapCount; ++k) s.reverbTapGain[k] = r.get<float>();
    }
    s.delayLengthLeft = r.get<int32_t>();
    s.delayLengthRight = r.get<int32_t>();
    s.delayFeedbackLeft = r.get<float>();
    s.delayFeedbackRight = r.get<float>();
    r.skip(4);

    for (int k = 0; k < s.orderLength; ++k) r.read(song.playMatrix[k], static_cast<size_t>(tracks));

    for (int t = 0; t < tracks; ++t) {
        TrackSettings& tr = song.tracks[t];
        tr.lfoEnabled = r.get<uint8_t>();
        if (tr.lfoEnabled) {
            tr.lfoRate = r.get<float>();
            tr.lfoDepth = r.get<float>();
        }
    }
    for (int t = 0; t < tracks; ++t) {
        TrackSettings& tr = song.tracks[t];
        tr.chorusEnabled = r.get<uint8_t>();
        if (!tr.chorusEnabled) continue;
        tr.chorusInputGain = r.get<float>();
        tr.chorusPhaseOffset = r.get<float>();
        tr.chorusRate = r.get<float>();
        tr.chorusDepth = r.get<float>();
        tr.chorusFeedback = r.get<float>();
        tr.chorusDelay = r.get<int32_t>();
        TrackState& ts = e.trackState[t];
        ts.chorusWrite = 8192;
        ts.chorusReadLeft = static_cast<float>(8192 - tr.chorusDelay);
        ts.chorusReadRight = static_cast<float>(8192 - tr.chorusDelay);
    }
    r.skip(static_cast<size_t>(tracks));

    s.instrumentExtras = r.get<uint8_t>();
    if (s.instrumentExtras) {
        for (Instrument& inst : song.instruments) inst.rowSync = r.get<uint8_t>();
        for (Instrument& inst : song.instruments) inst.rowSyncRows = r.get<int16_t>();
    }
    s.reverbDamping = r.get<float>();
    if (s.instrumentExtras)
        for (Instrument& inst : song.instruments) inst.defaultLevel = r.get<float>();
    r.skip(2);
}

}  // namespace

int loadSong(Engine& engine, const uint8_t* image, size_t imageSize, int32_t startOrder, std::string* reason) {
    auto fail = [&](std::string why) {
        if (reason) *reason = std::move(why);
        return 0;
    };
    // The whole image is checked before anything is touched.
    std::string problem = validateImage(image, imageSize);
    if (!problem.empty()) return fail(problem);
    const int orderLength = image[6];
    if (startOrder < 0 || startOrder >= orderLength)
        return fail("startOrder " + std::to_string(startOrder) + " is outside the order list 0.." +
                    std::to_string(orderLength - 1));

    // The new PatternStore is allocated before the reset, so that a failed allocation leaves the
    // engine, the earlier song included, as it was. Cells that the image does not fill stay 0.
    const size_t storeBytes = static_cast<size_t>(image[4]) * PatternBytes;
    std::unique_ptr<uint8_t[]> store(new (std::nothrow) uint8_t[storeBytes > 0 ? storeBytes : 1]());
    if (!store) return fail("no memory for the pattern store (" + std::to_string(storeBytes) + " bytes)");

    resetEngine(engine);
    engine.song.patternStore = std::move(store);

    ImageReader reader{image, imageSize, 0, false};
    readImage(engine, reader);
    if (reader.overrun || reader.position != imageSize) {
        // Cannot happen for a validated image; the engine holds a consistent, silent state.
        return fail("internal error: the loader and the image checks disagree at offset " +
                    std::to_string(reader.position));
    }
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
    engine.delayLineLeft.writePosition = 44100;
    engine.delayLineRight.writePosition = 44100;
    engine.delayLineLeft.readPosition = 44100 - s.delayLengthLeft;
    engine.delayLineRight.readPosition = 44100 - s.delayLengthRight;

    // Validation keeps the product in 1..2646000; the guard only keeps a direct call defined.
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
        updatePanGains(engine, t);
    }
}

void resetEngine(Engine& engine) {
    for (int t = 0; t < MaxTracks; ++t) {
        for (int v = 0; v < VoicesPerTrack; ++v) {
            const int index = t * VoicesPerTrack + v;
            VoiceSlot& slot = engine.slots[index];
            clear(engine.voices[index]);
            slot.sampleState = slot.osc1Active = slot.osc2Active = 0;
            slot.samplePosition = slot.targetStep = 0;
            slot.pos1 = slot.pos2 = slot.posSub = 0;
            slot.lastInstrument = InstrumentNone;
            slot.instrumentKind = 0;
            slot.loopMode = 0;
            slot.direction = 0;
            slot.channels = 0;
            slot.loopStart = slot.loopEnd = slot.loopLength = 0;
            slot.endIndex = slot.length = 0;
            slot.zoneLevel = slot.targetLevel = slot.currentLevel = 0.0f;
            slot.sampleLeft = slot.sampleRight = nullptr;
        }
        TrackSettings& tr = engine.song.tracks[t];
        tr.noteColumns = 1;
        tr.lfoEnabled = 0;
        tr.lfoRate = 0.0001f;
        tr.lfoDepth = 0.0f;
        TrackState& ts = engine.trackState[t];
        ts.trackFilterDecay = ts.filterEnvelope = ts.runningCutoff = 0.0f;
        clearTrackFilterState(engine, t);
        ts.chorusReadLeft = ts.chorusReadRight = 0.0f;
        ts.chorusLastLeft = ts.chorusLastRight = 0.0f;
        std::memset(ts.chorusLeft, 0, sizeof ts.chorusLeft);
        std::memset(ts.chorusRight, 0, sizeof ts.chorusRight);
    }
    engine.filters.chorusLeft = TwoPoleState{};
    engine.filters.chorusRight = TwoPoleState{};
    for (Instrument& inst : engine.song.instruments) inst.defaultLevel = 1.0f;
    std::memset(engine.delayLineLeft.buffer, 0, sizeof engine.delayLineLeft.buffer);
    std::memset(engine.delayLineRight.buffer, 0, sizeof engine.delayLineRight.buffer);
    freeSampleBuffers(engine);
}

void freeSampleBuffers(Engine& engine) {
    // The present and channels bytes are those of the previous load; they stay as they are.
    for (Instrument& inst : engine.song.instruments) {
        for (SampleZone& z : inst.zones) {
            if (!z.present) continue;
            z.sampleLeft.reset();
            if (z.channels == 2) z.sampleRight.reset();
        }
    }
}

void releasePatternStore(Engine& engine) { engine.song.patternStore.reset(); }
