#include "audio_out/output.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "audio_out/sound_device.h"
#include "engine/engine.h"
#include "engine/live_song.h"
#include "engine/feed.h"

namespace qolv {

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

}  // namespace

void clearBytesDelivered(Output& output) { output.bytesDelivered.store(0); }

void fillCallback(Output& output, uint8_t* region, uint32_t bytes) {
    Engine& engine = output.engine;
    const bool ringDelivered = output.bytesDelivered.load() > output.bufferBytes;
    if (output.paused.load()) {
        std::memset(region, 0, bytes);
        return;
    }
    if (output.pendingSong == nullptr && output.stopAtFrame < 0) {
        renderFill(engine, region, bytes, ringDelivered);
        output.framesRendered += bytes / FrameBytes;
        return;
    }
    // The region in pieces that end where the song is to change or the fade to begin.
    uint32_t frames = bytes / FrameBytes;
    do {
        if (output.pendingSong != nullptr && framesToRowBoundary(engine) == 0) {
            swapSong(engine, *output.pendingSong);
            output.swappedSong = output.pendingSong;
            output.pendingSong = nullptr;
        }
        uint32_t piece = frames;
        if (output.pendingSong != nullptr)
            piece = static_cast<uint32_t>(std::min<int64_t>(piece, framesToRowBoundary(engine)));
        const int64_t toStop = output.stopAtFrame - output.framesRendered;
        if (toStop > 0) piece = static_cast<uint32_t>(std::min<int64_t>(piece, toStop));
        renderFill(engine, region, piece * FrameBytes, ringDelivered);
        region += piece * FrameBytes;
        frames -= piece;
        output.framesRendered += piece;
        if (output.stopAtFrame >= 0 && output.framesRendered >= output.stopAtFrame)
            beginFadeOut(engine);
    } while (frames > 0);
}

void feederVisit(Output& output) {
    Output& out = output;
    std::lock_guard<std::mutex> hold(out.renderLock);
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
        out.underruns.fetch_add(1);
    } else {
        int64_t delta = static_cast<int64_t>(cursor) - static_cast<int64_t>(out.lastPlayCursor);
        if (delta < 0) delta += ring;
        length = static_cast<uint32_t>(delta);
    }
    RingRegion first, second;
    if (!device->lock(offset, length, first, second)) return;  // nothing valid to fill; try again next visit
    out.lastPlayCursor = cursor;
    out.lastBytesPlayed = played;
    const auto renderStart = std::chrono::steady_clock::now();
    fillCallback(output, first.data, first.bytes);
    fillCallback(output, second.data, second.bytes);
    out.renderNanos.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - renderStart).count(),
        std::memory_order_relaxed);
    device->unlock(first, second);
    out.bytesDelivered.fetch_add(static_cast<int64_t>(first.bytes) + second.bytes);
    out.writtenThrough.store(played + ring);
    if (out.heardFd >= 0) {
        const Lifecycle& life = output.engine.life;
        const int64_t heard = static_cast<int64_t>(static_cast<uint32_t>(life.audibleOrderIndex.load())) << 32 |
                              static_cast<uint32_t>(life.audibleRow.load());
        if (heard != out.lastHeard) {
            out.lastHeard = heard;
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(out.heardFd, &one, sizeof one);  // never blocks (EFD_NONBLOCK)
        }
    }
}

void feederLoop(Output& output) {
    Output& out = output;
    raiseFeederPriority();
    while (out.feederQuit.load() == 0) {
        if (out.feeding.load() != 0 && out.bufferCreated) {
            out.feederIdle.store(0);
            feederVisit(output);
        } else {
            out.feederIdle.store(1);
        }
        std::this_thread::sleep_for(PollPeriod);
    }
}

int createStream(Output& output, int32_t latencyMs, std::string* reason) {
    Output& out = output;
    out.bufferBytes = ringBytesForLatency(latencyMs);
    if (!out.device->createBuffer(static_cast<uint32_t>(out.bufferBytes), reason)) return 0;
    out.bufferCreated = true;
    out.feederQuit.store(0);
    try {
        out.feeder = std::thread(feederLoop, std::ref(output));
    } catch (const std::system_error& e) {
        // Without a feeder nothing would ever fill the ring, and a stop would wait for ever.
        if (reason) *reason = std::string("cannot start the feeder thread: ") + e.what();
        return 0;
    }
    return 1;
}

void startFeed(Output& output) {
    Output& out = output;
    out.device->play();
    clearBytesDelivered(output);
    out.feeding.store(1);
    while (out.feederIdle.load() != 0) std::this_thread::sleep_for(PollPeriod);
}

void stopFeed(Output& output) {
    Output& out = output;
    out.feeding.store(0);
    if (out.feeder.joinable())
        while (out.feederIdle.load() == 0) std::this_thread::sleep_for(PollPeriod);
    if (out.bufferCreated && out.device) out.device->stop();
}

void closeStream(Output& output) {
    Output& out = output;
    stopFeed(output);
    if (out.feeder.joinable()) {
        out.feederQuit.store(1);
        out.feeder.join();
    }
    if (out.bufferCreated) {
        out.device->releaseBuffer();
        out.bufferCreated = false;
    }
}

int openOutput(Output& output, SoundDevice& device, int32_t latencyMs, std::string* reason) {
    Output& out = output;
    buildWaveTables(output.engine.waves);
    out.latencyMs = latencyMs;
    out.device = &device;
    if (!device.open(reason)) return 0;
    if (!createStream(output, latencyMs, reason)) return 0;
    startFeed(output);
    return 1;
}

void closeOutput(Output& output) {
    Output& out = output;
    if (out.device == nullptr) return;
    closeStream(output);
    out.device->close();
    out.device = nullptr;
}

bool waitUntilPlayed(Output& output, uint64_t playedCount) {
    SoundDevice* device = output.device;
    if (device == nullptr || output.bufferBytes <= 0) return false;
    const uint64_t boundBytes = static_cast<uint64_t>(output.bufferBytes) + device->periodBytes();
    const auto bound = std::chrono::microseconds(boundBytes * 1000000 / (SampleRate * FrameBytes));
    const auto end = std::chrono::steady_clock::now() + bound;
    while (device->bytesPlayed() < playedCount) {
        if (output.feeding.load() == 0 || outputFailed(output) || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool outputFailed(Output& output, std::string* reason) {
    return output.device != nullptr && output.device->failed(reason);
}

}  // namespace qolv
