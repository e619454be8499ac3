// Streaming output: the looping ring, the feeder thread and the FillCallback.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct Engine;
class SoundDevice;

// The part of the output's state that the engine's other subsystems see.
struct OutputState {
    int32_t latencyMs = 0;
    int32_t bufferBytes = 0;
    uint32_t lastPlayCursor = 0;
    std::atomic<int32_t> feeding{0};
    std::atomic<int32_t> feederIdle{0};
    std::atomic<int64_t> bytesDelivered{0};
    // The device and the feeder thread; the device belongs to whoever opened the output.
    SoundDevice* device = nullptr;
    bool bufferCreated = false;
    std::thread feeder;
    std::atomic<int32_t> feederQuit{0};
    // The feeder's own: the device's played-byte count at the last visit, which tells a visit
    // how many whole laps of the ring the cursor went round since the previous one.
    uint64_t lastBytesPlayed = 0;
};

// Ring size in bytes for a latency argument: clamped to 10..250 ms, six latencies long.
int32_t ringBytesForLatency(int32_t latencyMs);

// Builds the wave tables, opens `device`, creates the ring for latencyMs, starts the feeder
// thread and the looping playback. Returns 1 when open and feeding; 0 with the reason (what
// was created so far stays in place until closeOutput).
int openOutput(Engine& engine, SoundDevice& device, int32_t latencyMs, std::string* reason = nullptr);
// Stops the feed, ends the feeder thread, releases the ring and closes the device.
void closeOutput(Engine& engine);

int createStream(Engine& engine, int32_t latencyMs, std::string* reason = nullptr);
void startFeed(Engine& engine);
void stopFeed(Engine& engine);
void closeStream(Engine& engine);

// The feeder thread's body: visits every 10 ms while `feeding` is set, until asked to quit.
void feederLoop(Engine& engine);
// One visit: takes the render lock, fills the stretch the play cursor has passed since the
// last visit, counts it delivered.
void feederVisit(Engine& engine);

void clearBytesDelivered(Engine& engine);

// Renders bytes / 4 frames into region, then runs the two end-of-fill checks. The caller holds
// engine.renderLock.
void fillCallback(Engine& engine, uint8_t* region, uint32_t bytes);

// True when the device has been lost or has failed since the output was opened.
bool outputFailed(Engine& engine, std::string* reason = nullptr);
