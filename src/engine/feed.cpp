#include "engine/feed.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/frame_loop.h"

namespace qolv {

int32_t clampLatency(int32_t latencyMs) { return latencyMs < 10 ? 10 : (latencyMs > 250 ? 250 : latencyMs); }

int32_t ringBytesForLatency(int32_t latencyMs) {
    latencyMs = clampLatency(latencyMs);
    // Frames per latency; the decimal constants are single precision, the product is not.
    double frames = static_cast<double>(latencyMs) * static_cast<double>(0.001f) *
                    static_cast<double>(static_cast<float>(SampleRate));
    return 24 * static_cast<int32_t>(frames);
}

namespace {

void writeSample(uint8_t* p, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

void renderFill(Engine& engine, uint8_t* region, uint32_t bytes, bool ringDelivered, float* masterOut) {
    const uint32_t frames = bytes / FrameBytes;
    // The mixer renders in blocks; the frames pass through a buffer of whole samples on the way
    // to the region's little-endian bytes.
    constexpr uint32_t Chunk = 512;
    int16_t samples[2 * Chunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, Chunk);
        renderFrames(engine, samples, static_cast<int>(n), masterOut == nullptr ? nullptr : masterOut + 2 * done);
        if (region != nullptr)
            for (uint32_t i = 0; i < n; ++i) {
                writeSample(region + FrameBytes * (done + i), samples[2 * i]);
                writeSample(region + FrameBytes * (done + i) + 2, samples[2 * i + 1]);
            }
        done += n;
    }
    endFill(engine, frames, ringDelivered);
}

void endFill(Engine& engine, uint32_t frames, bool ringDelivered) {
    Lifecycle& life = engine.life;
    // A start sets the level to 0; until a frame has been rendered since, a level of 0 is that
    // start and not the end of a fade-out.
    if (frames > 0) life.startPending.store(0);
    if (!(life.masterLevel.load() > 0.0f) && life.startPending.load() == 0) restartReset(engine);
    if (ringDelivered) life.audibleAdvance.store(1);
}

void prepareOffline(Engine& engine, OfflineFeed& feed, int latencyMs) {
    buildWaveTables(engine.waves);
    feed.ringBytes = ringBytesForLatency(latencyMs);
    feed.delivered = 0;
}

int loadAndStart(Engine& engine, OfflineFeed& feed, const uint8_t* image, size_t imageSize, std::string* reason) {
    if (!loadSong(engine, image, imageSize, 0, reason)) return 0;
    feed.delivered = 0;
    startPlayback(engine);
    return 1;
}

void renderVisit(Engine& engine, OfflineFeed& feed, uint8_t* region, uint32_t bytes) {
    renderFill(engine, region, bytes, feed.delivered > feed.ringBytes);
    feed.delivered += bytes;
}

}  // namespace qolv
