// Streaming output: the looping ring, the feeder thread and the FillCallback.
#pragma once

#include <atomic>
#include <cstdint>

struct Engine;

// The part of the output's state that the engine's other subsystems see.
struct OutputState {
    int32_t latencyMs = 0;
    int32_t bufferBytes = 0;
    uint32_t lastPlayCursor = 0;
    std::atomic<int32_t> feeding{0};
    std::atomic<int32_t> feederIdle{0};
    std::atomic<int64_t> bytesDelivered{0};
};

// Ring size in bytes for a latency argument: clamped to 10..250 ms, six latencies long.
int32_t ringBytesForLatency(int32_t latencyMs);

void clearBytesDelivered(Engine& engine);

// Renders bytes / 4 frames into region, then runs the two end-of-fill checks.
void fillCallback(Engine& engine, uint8_t* region, uint32_t bytes);
