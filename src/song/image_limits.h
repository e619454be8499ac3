// Limits a QOLV image must keep so that the player can render it without leaving its tables.
// The image parser enforces every one of them; the loader relies on that.
#pragma once

#include <cstdint>

#include "song/song.h"

// A zone holds at most 2^24 samples at the playback rate (about 6 minutes at 44100 Hz), so a
// zone buffer is at most 32 MiB and every sample index fits a signed 32-bit value.
constexpr uint32_t MaxZoneLength = 1u << 24;

// A compressed block carries 320 samples per 65 bytes. A block may announce at most as many
// samples as its bytes could hold, counting a partial trailing block as a whole one, so that a
// small image cannot ask for much more memory than its own size.
constexpr int32_t GsmBlockBytes = 65;
constexpr int32_t GsmBlockSamples = 320;

// Delay lines: the read position starts at 44100 − length inside a buffer of 131072.
constexpr int32_t MaxDelayLength = 44100;

// A comb's delay is 4 × its length; the four-fold must fit a signed 32-bit value.
constexpr int32_t MaxCombLength = 0x1FFFFFFF;

// Chorus read heads stand chorusDelay entries behind the write head, inside the ring.
constexpr int32_t MaxChorusDelay = 16383;

// samplesPerRow = 2646000 / (rowsPerBeat × tempo) must be at least 1.
constexpr int64_t SamplesPerMinute = 2646000;

// The cutoff LFO phase indexes a 360-entry table; its step must keep it inside.
constexpr float MaxLfoRate = 360.0f;
