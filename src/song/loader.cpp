// The song loader, its post-load initialisation and the engine reset that every load begins with.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine.h"
#include "song/image_limits.h"
#include "song/image_model.h"
#include "song/samples.h"

namespace qolv {

namespace {

// Builds one channel of a present zone: half-rate blocks are upsampled, and sample 0 is set to
// 0 once the buffer is complete.
std::unique_ptr<int16_t[]> buildChannel(const SampleBlockDesc& block, const SampleZone& zone, uint8_t sampleFormat) {
    std::unique_ptr<int16_t[]> buffer;
    if (sampleFormat == SampleFormatFull) {
        // A zone of length 0 still gets the slot that sample 0 is written to.
        buffer = readSampleBlock(block, std::max<uint32_t>(zone.length, 1), sampleFormat);
    } else {
        const uint32_t n = zone.length / 2;
        std::unique_ptr<int16_t[]> stored = readSampleBlock(block, n, sampleFormat);
        buffer = upsample2x(stored.get(), n, zone.loopMode, zone.loopStart);
    }
    buffer[0] = 0;
    return buffer;
}

// The copies below follow the sections of the format. A field the image leaves out (a patch of
// kind 0, the fields of an absent zone, a disabled LFO or chorus, the reverb fields while the
// reverb is off, the instrument tables without extras) keeps what the tables held.

void loadHeader(SongTables& song, const ImageDesc& d) {
    SongSettings& s = song.settings;
    s.patternCount = static_cast<uint8_t>(d.patterns.size());
    s.trackCount = d.trackCount;
    s.orderLength = static_cast<uint8_t>(d.order.size());
    std::copy(d.order.begin(), d.order.end(), song.orderList);
    for (size_t p = 0; p < d.patterns.size(); ++p) s.rowsPerPattern[p] = d.patterns[p].rows;
    for (size_t t = 0; t < d.tracks.size(); ++t) song.tracks[t].noteColumns = d.tracks[t].noteColumns;
}

void loadPatterns(SongTables& song, const ImageDesc& d) {
    uint8_t* store = song.patternStore.get();
    const int tracks = d.trackCount;
    for (size_t p = 0; p < d.patterns.size(); ++p) {
        const PatternDesc& pd = d.patterns[p];
        for (int row = 0; row < pd.rows; ++row)
            for (int t = 0; t < tracks; ++t)
                std::memcpy(store + patternCellOffset(static_cast<int>(p), t, row),
                            pd.cells[static_cast<size_t>(row) * tracks + t].data(), PatternCellBytes);
    }
}

void loadZone(SampleZone& z, const ZoneDesc& zd, uint8_t sampleFormat) {
    z.present = zd.present ? 1 : 0;
    if (!zd.present) return;
    z.rootKey = zd.rootKey;
    z.loopStart = zd.loopStart;
    z.loopEnd = zd.loopEnd;
    z.loopMode = zd.loopMode;
    z.length = zd.length;
    z.fineTune = zd.fineTune;
    z.level = zd.level;
    z.filterDecay = zd.filterDecay;
    z.sampleLeft = buildChannel(zd.left, z, sampleFormat);
    z.channels = zd.channels;
    if (z.channels == 2) z.sampleRight = buildChannel(zd.right, z, sampleFormat);
}

void loadInstruments(SongTables& song, const ImageDesc& d) {
    song.settings.instrumentCount = static_cast<int32_t>(d.instruments.size());
    for (size_t i = 0; i < d.instruments.size(); ++i) {
        const InstrumentDesc& id = d.instruments[i];
        Instrument& inst = song.instruments[i];
        inst.kind = id.kind;
        if (id.kind != InstrumentKindSample) std::memcpy(inst.patch, id.patch.data(), PatchBytes);
        inst.sampleFormat = id.sampleFormat;
        for (int z = 0; z < ZonesPerInstrument; ++z) loadZone(inst.zones[z], id.zones[z], id.sampleFormat);
    }
}

void loadTrackRecords(SongTables& song, const ImageDesc& d) {
    song.settings.reverbEnabled = d.reverbEnabled;
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        const TrackDesc& td = d.tracks[t];
        TrackSettings& tr = song.tracks[t];
        tr.cutoff = td.cutoff;
        tr.cutoffSlide = td.cutoffSlide;
        tr.pan = td.pan;
        tr.filterType = td.filterType;
        tr.resonance = td.resonance;
        if (d.reverbEnabled) tr.reverbSend = td.reverbSend;
        tr.delaySend = td.delaySend;
        tr.voiceCount = td.voiceCount;
    }
}

void loadSongSettings(SongSettings& s, const ImageDesc& d) {
    s.reverbSize = d.reverbSize;
    s.tempo = d.tempo;
    s.rowsPerBeat = d.rowsPerBeat;
    s.masterVolume = d.masterVolume;
    s.reverbDiffusion = d.reverbDiffusion;
    if (d.reverbEnabled) {
        s.reverbTapCount = static_cast<int8_t>(d.reverbTapDelay.size());
        std::copy(d.reverbTapDelay.begin(), d.reverbTapDelay.end(), s.reverbTapDelay);
        std::copy(d.reverbTapGain.begin(), d.reverbTapGain.end(), s.reverbTapGain);
    }
    s.delayLengthLeft = d.delayLengthLeft;
    s.delayLengthRight = d.delayLengthRight;
    s.delayFeedbackLeft = d.delayFeedbackLeft;
    s.delayFeedbackRight = d.delayFeedbackRight;
}

void loadPlayMatrix(SongTables& song, const ImageDesc& d) {
    for (size_t k = 0; k < d.playMatrix.size(); ++k)
        std::memcpy(song.playMatrix[k], d.playMatrix[k].data(), d.tracks.size());
}

void loadTrackLfos(SongTables& song, const ImageDesc& d) {
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        const TrackDesc& td = d.tracks[t];
        TrackSettings& tr = song.tracks[t];
        tr.lfoEnabled = td.lfoEnabled;
        if (!td.lfoEnabled) continue;
        tr.lfoRate = td.lfoRate;
        tr.lfoDepth = td.lfoDepth;
    }
}

void loadTrackChoruses(Engine& e, const ImageDesc& d) {
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        const TrackDesc& td = d.tracks[t];
        TrackSettings& tr = e.song.tracks[t];
        tr.chorusEnabled = td.chorusEnabled;
        if (!td.chorusEnabled) continue;
        tr.chorusInputGain = td.chorusInputGain;
        tr.chorusPhaseOffset = td.chorusPhaseOffset;
        tr.chorusRate = td.chorusRate;
        tr.chorusDepth = td.chorusDepth;
        tr.chorusFeedback = td.chorusFeedback;
        tr.chorusDelay = td.chorusDelay;
        TrackState& ts = e.trackState[t];
        // 8192 − chorusDelay in 32-bit arithmetic, which wraps for delays near the int32 limits.
        const int32_t read = static_cast<int32_t>(8192u - static_cast<uint32_t>(tr.chorusDelay));
        ts.chorusWrite = 8192;
        ts.chorusReadLeft = static_cast<float>(read);
        ts.chorusReadRight = static_cast<float>(read);
    }
}

void loadInstrumentExtras(SongTables& song, const ImageDesc& d) {
    SongSettings& s = song.settings;
    s.instrumentExtras = d.instrumentExtras;
    if (d.instrumentExtras) {
        for (int i = 0; i < MaxInstruments; ++i) song.instruments[i].rowSync = d.rowSync[i];
        for (int i = 0; i < MaxInstruments; ++i) song.instruments[i].rowSyncRows = d.rowSyncRows[i];
    }
    s.reverbDamping = d.reverbDamping;
    if (d.instrumentExtras)
        for (int i = 0; i < MaxInstruments; ++i) song.instruments[i].defaultLevel = d.defaultLevel[i];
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

    loadHeader(song, desc);
    loadPatterns(song, desc);
    loadInstruments(song, desc);
    loadTrackRecords(song, desc);
    loadSongSettings(song.settings, desc);
    loadPlayMatrix(song, desc);
    loadTrackLfos(song, desc);
    loadTrackChoruses(engine, desc);
    loadInstrumentExtras(song, desc);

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
        clearTrackFilterState(engine, t);
        loadResetTrackState(engine.trackState[t]);
    }
    clearChorusFilters(engine.filters);
    for (Instrument& inst : engine.song.instruments) inst.defaultLevel = 1.0f;
    clearDelayLine(engine.delayLineLeft);
    clearDelayLine(engine.delayLineRight);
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

}  // namespace qolv
