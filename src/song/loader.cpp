// Fills the song tables from a parsed image, and frees the samples of a load.
#include <algorithm>
#include <cstring>
#include <new>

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
        // n counts stored half-rate samples, while zone.length counts playback samples. upsample2x
        // returns 2n + 1 slots, which covers an odd length too: length 7 gives n = 3 and 7 slots,
        // length 6 gives n = 3 and one spare. Length 0 gives n = 0 and still one slot for the
        // write below.
        const uint32_t n = zone.length / 2;
        std::unique_ptr<int16_t[]> stored = readSampleBlock(block, n, sampleFormat);
        buffer = upsample2x(stored.get(), n, zone.loopMode, zone.loopStart);
    }
    // This has to come after upsampling, which reads the original first sample. With inputs 100
    // and 200, slot 1 becomes 150; clearing the 100 first would make it 100. A loop that starts at
    // 0 also bends its last pair toward the original value.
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

// Repacks cells from rows of trackCount entries into the fixed grid of MaxTracks by
// MaxRowsPerPattern. With 4 tracks, pattern 1, row 2, track 3 is read from cell 2 * 4 + 3 = 11 and
// lands in cell (128 + 2) * 16 + 3 = 2083 of the store. patternStore must already be allocated for
// every pattern; cells past a pattern's rows or the track count are not written.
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
    // buildChannel reads length, loopMode and loopStart from z, not from zd, so those fields must
    // be set before this call.
    z.sampleLeft = buildChannel(zd.left, z, sampleFormat);
    z.channels = zd.channels;
    // A one-channel zone leaves sampleRight as it was, so a buffer from an earlier load must
    // already have been released by freeSampleBuffers.
    if (z.channels == 2) z.sampleRight = buildChannel(zd.right, z, sampleFormat);
}

// Slots from instrumentCount upward are not touched. The sample format belongs to the instrument
// and applies to all of its zones, which are loaded whatever the kind.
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

// The pan gains, delaySendGain and the start values of a track are not set here; they have to be
// derived again once the new pan, cutoff and sends are in place.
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
    // Only the tap lists depend on the reverb switch here; reverbSize and reverbDiffusion are
    // copied either way. The count comes from the delay list, so the gain list must match its
    // length, and neither may exceed MaxReverbTaps because the copies do not check.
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
    // Copies one byte per track of the image; the columns from there up to MaxTracks keep their
    // contents.
    for (size_t k = 0; k < d.playMatrix.size(); ++k)
        std::memcpy(song.playMatrix[k], d.playMatrix[k].data(), d.tracks.size());
}

void loadTrackLfos(SongTables& song, const ImageDesc& d) {
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        const TrackDesc& td = d.tracks[t];
        TrackSettings& tr = song.tracks[t];
        tr.lfoEnabled = td.lfoEnabled;
        // The flag is stored before the skip, so an LFO left on by the previous song is switched
        // off even though its old rate and depth remain.
        if (!td.lfoEnabled) continue;
        tr.lfoRate = td.lfoRate;
        tr.lfoDepth = td.lfoDepth;
    }
}

void loadTrackChoruses(SongTables& song, const ImageDesc& d) {
    for (size_t t = 0; t < d.tracks.size(); ++t) {
        const TrackDesc& td = d.tracks[t];
        TrackSettings& tr = song.tracks[t];
        tr.chorusEnabled = td.chorusEnabled;
        if (!td.chorusEnabled) continue;
        tr.chorusInputGain = td.chorusInputGain;
        tr.chorusPhaseOffset = td.chorusPhaseOffset;
        tr.chorusRate = td.chorusRate;
        tr.chorusDepth = td.chorusDepth;
        tr.chorusFeedback = td.chorusFeedback;
        tr.chorusDelay = td.chorusDelay;
    }
}

void loadInstrumentExtras(SongTables& song, const ImageDesc& d) {
    SongSettings& s = song.settings;
    s.instrumentExtras = d.instrumentExtras;
    if (d.instrumentExtras) {
        // Runs over all MaxInstruments slots, not just instrumentCount, so the arrays in the image
        // description must hold that many entries.
        for (int i = 0; i < MaxInstruments; ++i) song.instruments[i].rowSync = d.rowSync[i];
        for (int i = 0; i < MaxInstruments; ++i) song.instruments[i].rowSyncRows = d.rowSyncRows[i];
    }
    // Damping sits between the extras tables but is copied whether or not the image has extras.
    s.reverbDamping = d.reverbDamping;
    if (d.instrumentExtras)
        for (int i = 0; i < MaxInstruments; ++i) song.instruments[i].defaultLevel = d.defaultLevel[i];
}

}  // namespace

// Each step takes its values from desc, not from what an earlier step stored, so the order mirrors
// the format and is not a dependency. Sizes are not checked here: desc must already fit the fixed
// tables. Sample buffers are allocated along the way, and if that throws, the tables stay partly
// filled.
void fillSongTables(SongTables& song, const ImageDesc& desc) {
    loadHeader(song, desc);
    loadPatterns(song, desc);
    loadInstruments(song, desc);
    loadTrackRecords(song, desc);
    loadSongSettings(song.settings, desc);
    loadPlayMatrix(song, desc);
    loadTrackLfos(song, desc);
    loadTrackChoruses(song, desc);
    loadInstrumentExtras(song, desc);
}

// Call this before fillSongTables overwrites present and channels, since they decide what is
// released: a zone going from two channels to one would otherwise keep its old right buffer.
// Afterwards a zone can be marked present with null sample pointers, so it must not be played
// until it is refilled. A second call does no harm.
void freeSampleBuffers(SongTables& song) {
    // The present and channels bytes are those of the previous load; they stay as they are.
    for (Instrument& inst : song.instruments) {
        for (SampleZone& z : inst.zones) {
            if (!z.present) continue;
            z.sampleLeft.reset();
            if (z.channels == 2) z.sampleRight.reset();
        }
    }
}

}  // namespace qolv
