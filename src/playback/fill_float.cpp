#include "playback/fill_float.h"

#include <algorithm>

#include "engine.h"

void renderFillFloat(Engine& engine, float* out, uint32_t frames, bool ringDelivered) {
    // The frames in the mixer's blocks, each frame's master output kept; the 16-bit samples
    // are made on the way and not needed.
    constexpr uint32_t Chunk = 512;
    int16_t samples[2 * Chunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, Chunk);
        renderFrames(engine, samples, static_cast<int>(n), out + 2 * done);
        done += n;
    }
    endFill(engine, frames, ringDelivered);
}
