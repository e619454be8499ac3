// The output's engine-facing half for the browser build, where there is no ring, no feeder
// thread and no sound device: the audio thread renders through fillCallback directly. These
// are the streaming output's own definitions of the functions the rest of the engine calls,
// without the device and thread management around them (which use POSIX scheduling calls
// that WebAssembly lacks). The browser tests compare its output with qolv-render's.
#include <cstdint>

#include "app/lifecycle.h"
#include "audio_out/output.h"
#include "audio_out/sound_device.h"
#include "engine.h"

namespace {

void writeSample(uint8_t* p, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

int32_t ringBytesForLatency(int32_t latencyMs) {
    if (latencyMs < 10) latencyMs = 10;
    if (latencyMs > 250) latencyMs = 250;
    double frames = static_cast<double>(latencyMs) * static_cast<double>(0.001f) * static_cast<double>(44100.0f);
    return 24 * static_cast<int32_t>(frames);
}

void clearBytesDelivered(Engine& engine) { engine.output.bytesDelivered.store(0); }

void fillCallback(Engine& engine, uint8_t* region, uint32_t bytes) {
    Lifecycle& life = engine.life;
    uint32_t frames = bytes / FrameBytes;
    for (uint32_t i = 0; i < frames; ++i) {
        renderFrame(engine);
        writeSample(region + FrameBytes * i, engine.frame.outLeft);
        writeSample(region + FrameBytes * i + 2, engine.frame.outRight);
    }
    if (frames > 0) life.startPending.store(0);
    if (!(life.masterLevel.load() > 0.0f) && life.startPending.load() == 0) restartReset(engine);
    if (engine.output.bytesDelivered.load() > engine.output.bufferBytes) life.audibleAdvance.store(1);
}

// No device: nothing can fail.
bool outputFailed(Engine&, std::string* reason) {
    if (reason) reason->clear();
    return false;
}
