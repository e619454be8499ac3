// A QOLV image as a plain structure: what the image writer serialises and the image parser
// yields. Reserved bytes are not kept; the writer writes them as 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/format.h"

namespace qolv {

struct SampleBlockDesc {
    bool compressed = false;
    std::vector<int16_t> raw;   // the block's stored samples when raw (blockSize −1)
    std::vector<uint8_t> gsm;   // the block's bytes when compressed (GSM 6.10, 65-byte blocks)
    bool operator==(const SampleBlockDesc&) const = default;
};

struct ZoneDesc {
    bool present = false;
    int8_t rootKey = 0;
    int32_t loopStart = 0;
    int32_t loopEnd = 0;
    int8_t loopMode = 0;
    uint32_t length = 0;
    int8_t fineTune = 0;
    float level = 1.0f;
    float filterDecay = 0.0f;
    uint8_t channels = 1;
    SampleBlockDesc left;
    SampleBlockDesc right;  // only when channels == 2
    bool operator==(const ZoneDesc&) const = default;
};

struct InstrumentDesc {
    uint8_t kind = 0;
    std::array<uint8_t, PatchBytes> patch{};  // written only when kind != 0
    uint8_t sampleFormat = 0;
    std::array<ZoneDesc, 16> zones{};
    bool operator==(const InstrumentDesc&) const = default;
};

struct PatternDesc {
    uint8_t rows = 64;
    // cells[row * trackCount + track], 38 bytes each
    std::vector<std::array<uint8_t, PatternCellBytes>> cells;
    bool operator==(const PatternDesc&) const = default;
};

struct TrackDesc {
    uint8_t noteColumns = 1;
    float cutoff = 127.0f;
    float cutoffSlide = 0.0f;
    float pan = 0.5f;
    int32_t filterType = 0;
    int32_t resonance = 0;
    float reverbSend = 0.0f;  // written only when reverbEnabled != 0
    int32_t delaySend = 0;
    int8_t voiceCount = 1;
    uint8_t lfoEnabled = 0;
    float lfoRate = 0.0f;     // written only when lfoEnabled != 0
    float lfoDepth = 0.0f;
    uint8_t chorusEnabled = 0;
    float chorusInputGain = 0.0f;  // these six only when chorusEnabled != 0
    float chorusPhaseOffset = 0.0f;
    float chorusRate = 0.0f;
    float chorusDepth = 0.0f;
    float chorusFeedback = 0.0f;
    int32_t chorusDelay = 0;
    bool operator==(const TrackDesc&) const = default;
};

struct ImageDesc {
    int8_t trackCount = 1;
    std::vector<uint8_t> order;                       // orderLength entries
    std::vector<PatternDesc> patterns;                // patternCount entries
    std::vector<TrackDesc> tracks;                    // trackCount entries
    std::vector<InstrumentDesc> instruments;          // instrumentCount entries
    uint8_t reverbEnabled = 0;
    int32_t reverbSize = 0;
    int32_t tempo = 125;
    int32_t rowsPerBeat = 4;
    float masterVolume = 1.0f;
    float reverbDiffusion = 0.0f;
    std::vector<int32_t> reverbTapDelay;              // reverbTapCount entries (reverbEnabled only)
    std::vector<float> reverbTapGain;                 // same count
    int32_t delayLengthLeft = 0;
    int32_t delayLengthRight = 0;
    float delayFeedbackLeft = 0.0f;
    float delayFeedbackRight = 0.0f;
    std::vector<std::array<uint8_t, 16>> playMatrix;  // orderLength rows, first trackCount bytes used
    uint8_t instrumentExtras = 0;
    std::array<uint8_t, 128> rowSync{};
    std::array<int16_t, 128> rowSyncRows{};
    float reverbDamping = 0.0f;
    std::array<float, 128> defaultLevel{};
    bool operator==(const ImageDesc&) const = default;
};

// Number of stored samples in a zone's block: length for sampleFormat 3, else ⌊length / 2⌋.
inline uint32_t storedSampleCount(uint32_t length, uint8_t sampleFormat) {
    return sampleFormat == SampleFormatFull ? length : length / 2;
}

// A named run of an image's bytes: a section of the format, or one pattern or instrument.
struct ImageSection {
    std::string name;
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

// Serialises a description. Throws std::invalid_argument when the description cannot be
// written as it stands (a raw block whose size disagrees with its zone, a count that does not
// fit its field). With `sections`, it is set to the image's layout as written, in order: the
// sections cover the image exactly.
std::vector<uint8_t> writeImage(const ImageDesc& desc, std::vector<ImageSection>* sections = nullptr);

// A value the parser accepts although it is odd: the engine plays it as the format defines, but
// it is probably not what the image's author meant (a compressed block shorter than its zone, a
// loop past the data, a rowSync slot with no rows). `field` names the record and the field
// ("instrument 3 zone 0 blockSize"); `message` is the whole line, field and offset included.
struct ImageWarning {
    std::string field;
    size_t offset = 0;
    std::string message;
};

// Parses an image into a description, checking every read against the image size and every
// limit the engine needs (docs/image-limits.md). Returns an empty string on success, else the
// reason; with `warnings`, the odd values that were accepted are added to it, section by section.
std::string parseImage(const uint8_t* image, size_t size, ImageDesc& desc,
                       std::vector<ImageWarning>* warnings = nullptr);

}  // namespace qolv
