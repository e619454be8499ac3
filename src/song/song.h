// Song tables: the records the loader fills from a QOLV image, and the loader's interface.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "song/format.h"

namespace qolv {


constexpr int MaxTracks = 16;
constexpr int VoicesPerTrack = 16;
constexpr int MaxVoices = MaxTracks * VoicesPerTrack;
constexpr int MaxNoteColumns = 16;
constexpr int MaxInstruments = 128;
constexpr int ZonesPerInstrument = 16;
constexpr int MaxPatterns = 128;
constexpr int MaxRowsPerPattern = 128;
constexpr int MaxOrderLength = 256;
constexpr int MaxReverbTaps = 10;
constexpr int PatternBytes = MaxRowsPerPattern * MaxTracks * PatternCellBytes;  // 77824

struct SampleZone {
    uint8_t present = 0;
    int8_t rootKey = 0;
    int32_t loopStart = 0;
    int32_t loopEnd = 0;
    int8_t loopMode = 0;
    uint32_t length = 0;  // samples at the playback rate
    int8_t fineTune = 0;
    float level = 0.0f;
    float filterDecay = 0.0f;
    uint8_t channels = 0;
    // Owned buffers, at least `length` samples each; released by freeSampleBuffers.
    std::unique_ptr<int16_t[]> sampleLeft;
    std::unique_ptr<int16_t[]> sampleRight;
};

struct Instrument {
    uint8_t kind = 0;
    uint8_t patch[PatchBytes] = {};
    uint8_t sampleFormat = 0;
    SampleZone zones[ZonesPerInstrument];
    // Instrument extras (one entry per slot whatever instrumentCount is).
    uint8_t rowSync = 0;
    int16_t rowSyncRows = 0;
    float defaultLevel = 0.0f;
};

struct SongSettings {
    uint8_t patternCount = 0;
    int8_t trackCount = 0;
    uint8_t orderLength = 0;
    uint16_t rowsPerPattern[MaxPatterns] = {};
    int32_t instrumentCount = 0;
    uint8_t reverbEnabled = 0;
    int32_t reverbSize = 0;
    int32_t tempo = 0;
    int32_t rowsPerBeat = 0;
    float masterVolume = 0.0f;
    float reverbDiffusion = 0.0f;
    int8_t reverbTapCount = 0;
    int32_t reverbTapDelay[MaxReverbTaps] = {};
    float reverbTapGain[MaxReverbTaps] = {};
    int32_t delayLengthLeft = 0;
    int32_t delayLengthRight = 0;
    float delayFeedbackLeft = 0.0f;
    float delayFeedbackRight = 0.0f;
    uint8_t instrumentExtras = 0;
    float reverbDamping = 0.0f;
    // Derived by finishLoad.
    int32_t samplesPerRow = 0;
    int32_t samplesPerTick = 0;
};

// How many frames a row really lasts: the row clock ends a row after samplesPerRow + 1 frames
// (it counts 0 .. samplesPerRow).
inline int64_t rowFrames(const SongSettings& s) { return int64_t{s.samplesPerRow} + 1; }

struct TrackSettings {
    uint8_t noteColumns = 0;
    int8_t voiceCount = 0;
    float cutoff = 0.0f;
    float cutoffSlide = 0.0f;
    float pan = 0.0f;
    int32_t filterType = 0;
    int32_t resonance = 0;
    float reverbSend = 0.0f;
    int32_t delaySend = 0;
    float delaySendGain = 0.0f;   // derived
    float panGainLeft = 0.0f;     // derived (updatePanGains)
    float panGainRight = 0.0f;    // derived (updatePanGains)
    uint8_t lfoEnabled = 0;
    float lfoRate = 0.0f;
    float lfoDepth = 0.0f;
    uint8_t chorusEnabled = 0;
    float chorusInputGain = 0.0f;
    float chorusPhaseOffset = 0.0f;
    float chorusRate = 0.0f;
    float chorusDepth = 0.0f;
    float chorusFeedback = 0.0f;
    int32_t chorusDelay = 0;
    // pan, cutoff and reverbSend as the song starts: row effects change those three while it
    // plays, and a song swapped in keeps what the effects have set.
    float startPan = 0.0f, startCutoff = 0.0f, startReverbSend = 0.0f;
};

// panGainLeft = sqrt(1 - pan), panGainRight = sqrt(pan), in double, stored as float: the gains
// the track mixer pans with. pan 0 is hard left, 1 hard right. Run by the load for every track
// and by a row whose cell sets the pan.
inline void updatePanGains(TrackSettings& track) {
    track.panGainLeft = static_cast<float>(std::sqrt(1.0 - track.pan));
    track.panGainRight = static_cast<float>(std::sqrt(static_cast<double>(track.pan)));
}

struct SongTables {
    SongSettings settings;
    TrackSettings tracks[MaxTracks];
    Instrument instruments[MaxInstruments];
    uint8_t orderList[MaxOrderLength] = {};
    uint8_t playMatrix[MaxOrderLength][MaxTracks] = {};
    // patternCount × PatternBytes on the heap; null when no song is loaded.
    std::unique_ptr<uint8_t[]> patternStore;
};

// Byte offset of the cell of (pattern, track, row) inside the PatternStore.
inline uint32_t patternCellOffset(int pattern, int track, int row) {
    return static_cast<uint32_t>(((pattern * MaxRowsPerPattern + row) * MaxTracks + track) * PatternCellBytes);
}

// Checks an image without touching any engine. Returns an empty string when it is valid.
std::string validateImage(const uint8_t* image, size_t imageSize);

struct ImageDesc;
// Copies a parsed image into the tables. A field the image leaves out keeps what the tables
// held (the load reset set them before).
void fillSongTables(SongTables& song, const ImageDesc& desc);
// Releases the previous load's sample buffers.
void freeSampleBuffers(SongTables& song);

}  // namespace qolv
