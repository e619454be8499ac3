// The feed of frames: the rendering of a stretch of 16-bit frames with the checks that end each
// fill, the ring size for a latency, and the offline feed. The player's feeder, the library and
// the offline renderer all drive the engine through these.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/lifecycle.h"
#include "engine/load.h"

namespace qolv {

struct Engine;

// The output latency in milliseconds as the ring is made for it: 10..250.
int32_t clampLatency(int32_t latencyMs);
// Ring size in bytes for a latency argument: clamped to 10..250 ms, six latencies long.
int32_t ringBytesForLatency(int32_t latencyMs);

constexpr int32_t SampleRate = 44100;  // frames per second, everywhere
constexpr int32_t FrameBytes = 4;      // one 16-bit stereo frame, little-endian, left first
// The player's output latency argument, and the frames of one of its feeder's 10 ms visits:
// the library and the offline renderer feed the engine so too, so that the end-of-fill checks
// fall where they fall in the player.
constexpr int32_t PlayerLatencyMs = 20;
constexpr uint32_t VisitFrames = 441;

// Renders bytes / 4 frames into region, then runs the two checks that end a fill: a level of 0
// after a fade-out runs the restart reset, and once more than a whole ring has been delivered
// (`ringDelivered`) the heard position starts to follow the rows.
// With masterOut, the frames' output before the conversion goes there too (2 floats a frame);
// with region nullptr, only there.
void renderFill(Engine& engine, uint8_t* region, uint32_t bytes, bool ringDelivered, float* masterOut = nullptr);
// The two checks that end a fill of `frames` frames (renderFill runs them itself).
void endFill(Engine& engine, uint32_t frames, bool ringDelivered);

// The engine fed as the player's feeder feeds it, without a device: visit after visit of
// frames, counted as delivered, against a ring of the player's size.
struct OfflineFeed {
    int32_t ringBytes = 0;
    int64_t delivered = 0;
};

// Builds the wave tables and sizes the feed's ring for latencyMs.
void prepareOffline(Engine& engine, OfflineFeed& feed, int latencyMs);
// Loads an image (startOrder 0) and starts playback; the feed counts from 0 again. Returns 1,
// or 0 with the reason.
int loadAndStart(Engine& engine, OfflineFeed& feed, const uint8_t* image, size_t imageSize, std::string* reason);
// One visit: renderFill over `bytes` bytes, then the bytes are counted as delivered.
void renderVisit(Engine& engine, OfflineFeed& feed, uint8_t* region, uint32_t bytes);

}  // namespace qolv
