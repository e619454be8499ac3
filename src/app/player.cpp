#include "app/player.h"

#include <mutex>

#include "app/lifecycle.h"
#include "audio_out/output.h"
#include "engine.h"

int loadAndStart(Engine& engine, const uint8_t* image, size_t imageSize, std::string* reason) {
    // No frame may be rendered between the load and the start: the stream then begins exactly
    // as an offline render of the image does.
    std::lock_guard<std::mutex> hold(engine.renderLock);
    if (!loadSong(engine, image, imageSize, 0, reason)) return 0;
    startPlayback(engine);
    return 1;
}

void prepareOffline(Engine& engine, int latencyMs) {
    buildWaveTables(engine.waves);
    if (latencyMs < 10) latencyMs = 10;
    if (latencyMs > 250) latencyMs = 250;
    engine.output.latencyMs = latencyMs;
    engine.output.bufferBytes = ringBytesForLatency(latencyMs);
}

void renderVisit(Engine& engine, uint8_t* region, uint32_t bytes) {
    std::lock_guard<std::mutex> hold(engine.renderLock);
    fillCallback(engine, region, bytes);
    engine.output.bytesDelivered.fetch_add(bytes);
}
