#include "audio_out/output.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "app/lifecycle.h"
#include "audio_out/sound_device.h"
#include "engine.h"

namespace {

constexpr auto PollPeriod = std::chrono::milliseconds(10);

// The feeder asks for real-time scheduling at the highest priority it is granted; where that
// is refused it settles for the best nice value it may take, and where that is refused too it
// runs as it is.
void raiseFeederPriority() {
    int top = sched_get_priority_max(SCHED_FIFO);
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && geteuid() != 0 &&
        static_cast<int>(limit.rlim_cur) < top)
        top = static_cast<int>(limit.rlim_cur);
    if (top > 0) {
        sched_param param{};
        param.sched_priority = top;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    }
    // Lowest nice value RLIMIT_NICE allows (20 − limit), or −20 with the privilege for it.
    int nice = -20;
    if (geteuid() != 0 && getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        nice = 20 - static_cast<int>(limit.rlim_cur);
    if (nice < 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

void writeSample(uint8_t* p, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

int32_t ringBytesForLatency(int32_t latencyMs) {
    if (latencyMs < 10) latencyMs = 10;
    if (latencyMs > 250) latencyMs = 250;
    // Frames per latency; the decimal constants are single precision, the product is not.
    double frames = static_cast<double>(latencyMs) * static_cast<double>(0.001f) * static_cast<double>(44100.0f);
    return 24 * static_cast<int32_t>(frames);
}

void clearBytesDelivered(Engine& engine) { engine.output.bytesDelivered.store(0); }

void fillCallback(Engine& engine, uint8_t* region, uint32_t bytes) {
    Lifecycle& life = engine.life;
    uint32_t frames = bytes / FrameBytes;
    constexpr uint32_t Chunk = 512;
    int16_t samples[2 * Chunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = frames - done < Chunk ? frames - done : Chunk;
        renderFrames(engine, samples, static_cast<int>(n));
        for (uint32_t i = 0; i < n; ++i) {
            writeSample(region + FrameBytes * (done + i), samples[2 * i]);
            writeSample(region + FrameBytes * (done + i) + 2, samples[2 * i + 1]);
        }
        done += n;
    }
    // A start sets the level to 0; until a frame has been rendered since, a level of 0 is that
    // start and not the end of a fade-out.
    if (frames > 0) life.startPending.store(0);
    if (!(life.masterLevel.load() > 0.0f) && life.startPending.load() == 0) restartReset(engine);
    if (engine.output.bytesDelivered.load() > engine.output.bufferBytes) life.audibleAdvance.store(1);
}

void feederVisit(Engine& engine) {
    OutputState& out = engine.output;
    std::lock_guard<std::mutex> hold(engine.renderLock);
    SoundDevice* device = out.device;
    uint32_t ring = static_cast<uint32_t>(out.bufferBytes);
    if (device == nullptr || ring == 0) return;
    // One reading of the device: the cursor is the played count modulo the ring.
    uint64_t played = device->bytesPlayed();
    uint32_t cursor = static_cast<uint32_t>(played % ring);
    uint32_t offset = out.lastPlayCursor;
    uint32_t length;
    if (played - out.lastBytesPlayed >= ring) {
        // Held up for a whole ring or more: every byte of the ring has been played since the
        // last visit, and the sound of the missed time is not made up. Refill the whole ring
        // from the cursor, so that fresh sound follows at once and the stream goes on from there.
        offset = cursor;
        length = ring;
    } else {
        int64_t delta = static_cast<int64_t>(cursor) - static_cast<int64_t>(out.lastPlayCursor);
        if (delta < 0) delta += ring;
        length = static_cast<uint32_t>(delta);
    }
    RingRegion first, second;
    if (!device->lock(offset, length, first, second)) return;  // nothing valid to fill; try again next visit
    out.lastPlayCursor = cursor;
    out.lastBytesPlayed = played;
    fillCallback(engine, first.data, first.bytes);
    fillCallback(engine, second.data, second.bytes);
    device->unlock(first, second);
    out.bytesDelivered.fetch_add(static_cast<int64_t>(first.bytes) + second.bytes);
}

void feederLoop(Engine& engine) {
    OutputState& out = engine.output;
    raiseFeederPriority();
    while (out.feederQuit.load() == 0) {
        if (out.feeding.load() != 0 && out.bufferCreated) {
            out.feederIdle.store(0);
            feederVisit(engine);
        } else {
            out.feederIdle.store(1);
        }
        std::this_thread::sleep_for(PollPeriod);
    }
}

int createStream(Engine& engine, int32_t latencyMs, std::string* reason) {
    OutputState& out = engine.output;
    if (latencyMs < 10) latencyMs = 10;
    if (latencyMs > 250) latencyMs = 250;
    out.bufferBytes = ringBytesForLatency(latencyMs);
    if (!out.device->createBuffer(static_cast<uint32_t>(out.bufferBytes), reason)) return 0;
    out.bufferCreated = true;
    out.feederQuit.store(0);
    try {
        out.feeder = std::thread(feederLoop, std::ref(engine));
    } catch (const std::system_error& e) {
        // Without a feeder nothing would ever fill the ring, and a stop would wait for ever.
        if (reason) *reason = std::string("cannot start the feeder thread: ") + e.what();
        return 0;
    }
    return 1;
}

void startFeed(Engine& engine) {
    OutputState& out = engine.output;
    out.device->play();
    clearBytesDelivered(engine);
    out.feeding.store(1);
    while (out.feederIdle.load() != 0) std::this_thread::sleep_for(PollPeriod);
}

void stopFeed(Engine& engine) {
    OutputState& out = engine.output;
    out.feeding.store(0);
    if (out.feeder.joinable())
        while (out.feederIdle.load() == 0) std::this_thread::sleep_for(PollPeriod);
    if (out.bufferCreated && out.device) out.device->stop();
}

void closeStream(Engine& engine) {
    OutputState& out = engine.output;
    stopFeed(engine);
    if (out.feeder.joinable()) {
        out.feederQuit.store(1);
        out.feeder.join();
    }
    if (out.bufferCreated) {
        out.device->releaseBuffer();
        out.bufferCreated = false;
    }
}

int openOutput(Engine& engine, SoundDevice& device, int32_t latencyMs, std::string* reason) {
    OutputState& out = engine.output;
    buildWaveTables(engine.waves);
    out.latencyMs = latencyMs;
    out.device = &device;
    if (!device.open(reason)) return 0;
    if (!createStream(engine, latencyMs, reason)) return 0;
    startFeed(engine);
    return 1;
}

void closeOutput(Engine& engine) {
    OutputState& out = engine.output;
    if (out.device == nullptr) return;
    closeStream(engine);
    out.device->close();
    out.device = nullptr;
}

bool outputFailed(Engine& engine, std::string* reason) {
    return engine.output.device != nullptr && engine.output.device->failed(reason);
}
