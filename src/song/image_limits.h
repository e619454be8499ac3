// Limits of a QOLV image beyond the capacities of the tables (song.h). docs/image-limits.md
// lists every limit the parser enforces and why; everything else plays as the format defines.
#pragma once

#include <cstdint>

#include "song/song.h"

namespace qolv {

// A compressed block carries 320 samples per 65 bytes.
constexpr int32_t GsmBlockBytes = 65;
constexpr int32_t GsmBlockSamples = 320;

// A compressed block may announce more samples than its whole 65-byte blocks decode: the rest
// are silence. All blocks of an image together may announce at most this many such samples
// (about 12.7 minutes at 44100 Hz, at most 128 MiB of upsampled buffers), so that an image of a
// few bytes cannot make the loader allocate gigabytes. Raw samples are all in the image.
constexpr uint64_t MaxSilentSamples = uint64_t{1} << 25;

// samplesPerRow = 2646000 / (rowsPerBeat × tempo).
constexpr int64_t SamplesPerMinute = 2646000;

// Ranges the engine handles without a special case; values outside them are accepted and
// warned about (qolv-dump), because they play as something other than what they seem to say.
constexpr int32_t DelayRingLength = DelayRingStart;  // delay read positions start at DelayRingStart − length
constexpr int32_t CombCapacity = 100000;    // a comb's read start is 99999 − 4 × length, held in 0..99999
constexpr int32_t ChorusRingLength = 16384; // chorus read heads start at 8192 − chorusDelay
constexpr float LfoTableDegrees = 360.0f;   // the cutoff LFO's phase indexes a 360-entry table

}  // namespace qolv
