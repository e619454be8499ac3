#include "audio_out/output.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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

// How often an idle feeder looks whether it is to feed (a start or a stop also wakes it), and
// the longest a feeding one sleeps without a ring from the device: a device that has stopped
// moving its cursor is looked at again so often.
constexpr auto PollPeriod = std::chrono::milliseconds(10);
constexpr auto WaitBound = std::chrono::milliseconds(100);

// The feeder runs under the normal time-sharing policy, never real-time: a real-time feeder
// that cannot keep up (a heavy song on one core) takes the core from the sound server and from
// SDL's audio thread, and the device then misses periods that no count of the player sees.
// Under time sharing every thread that is ready gets its share, weighted by its nice value, and
// a sound server's real-time thread always runs first. The feeder takes nice -10 where it may
// (root, or RLIMIT_NICE): ahead of ordinary work such as a build, behind SDL's audio thread
// (which asks for -20 and gets it where the feeder gets -10). Where it may not, it stays at the
// nice value it started with, that of the rest of the process.
constexpr int FeederNice = -10;

// The feeder's nice value as far as this process may take it.
int feederNice() {
    int nice = FeederNice;
    rlimit limit{};
    if (geteuid() != 0 && getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        nice = std::max(nice, 20 - static_cast<int>(limit.rlim_cur));
    return nice;
}

id_t threadId() { return static_cast<id_t>(syscall(SYS_gettid)); }

void setFeederPriority() {
    pthread_setname_np(pthread_self(), "qolv-feeder");  // for whoever looks at the threads
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, threadId());
    if (errno == 0 && feederNice() < now) setpriority(PRIO_PROCESS, threadId(), feederNice());
}

}  // namespace

FeederPriority::FeederPriority() {
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, threadId());
    if (errno != 0 || feederNice() >= now) return;
    if (setpriority(PRIO_PROCESS, threadId(), feederNice()) == 0) {
        before_ = now;
        raised_ = true;
    }
}

FeederPriority::~FeederPriority() {
    if (raised_) setpriority(PRIO_PROCESS, threadId(), before_);  // a higher nice is always allowed
}

void clearBytesDelivered(Output& output) { output.bytesDelivered.store(0); }

namespace {

// The pause's ramp: the same step a frame as the master fade, so that it takes as long.
constexpr float PauseStep = 0.003f;

// Scales the frames of `region` by a gain that steps by `step` a frame from `gain` (kept
// within 0..1) and leaves the gain where it ended.
void rampFrames(uint8_t* region, uint32_t frames, float& gain, float step) {
    for (uint32_t f = 0; f < frames; ++f) {
        gain = std::clamp(gain + step, 0.0f, 1.0f);
        for (int c = 0; c < 2; ++c) {
            uint8_t* p = region + FrameBytes * f + 2 * c;
            const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            const auto scaled = static_cast<uint16_t>(static_cast<int16_t>(std::lrintf(static_cast<float>(v) * gain)));
            p[0] = static_cast<uint8_t>(scaled & 0xFF);
            p[1] = static_cast<uint8_t>(scaled >> 8);
        }
    }
}

void renderRegion(Output& output, uint8_t* region, uint32_t bytes);

}  // namespace

void fillCallback(Output& output, uint8_t* region, uint32_t bytes) {
    Output& out = output;
    const bool paused = out.paused.load();
    if (!paused && out.pauseGain >= 1.0f) {
        renderRegion(output, region, bytes);
        return;
    }
    const uint32_t frames = bytes / FrameBytes;
    if (paused) {
        // The frames up to silence are the song's, fading; then silence, the engine standing.
        const uint32_t fading = std::min(frames, static_cast<uint32_t>(std::ceil(out.pauseGain / PauseStep)));
        if (fading > 0) renderRegion(output, region, fading * FrameBytes);
        rampFrames(region, fading, out.pauseGain, -PauseStep);  // ends at 0 when the region goes on
        std::memset(region + fading * FrameBytes, 0, (frames - fading) * FrameBytes);
        return;
    }
    // Resumed: the song goes on where it stood, rising back to full level.
    renderRegion(output, region, bytes);
    rampFrames(region, std::min(frames, static_cast<uint32_t>(std::ceil((1.0f - out.pauseGain) / PauseStep))),
               out.pauseGain, PauseStep);
}

namespace {

void renderRegion(Output& output, uint8_t* region, uint32_t bytes) {
    Engine& engine = output.engine;
    const bool ringDelivered = output.bytesDelivered.load() > output.bufferBytes;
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

}  // namespace

namespace {

// Locks the stretch of `length` bytes from `offset`, renders it, hands it to the device and
// counts it; `played` is the device's count the stretch was measured from. The caller holds
// the render lock. False when the device would not lock the stretch.
//
// A stretch written just behind the cursor is played on the ring's next lap. A whole ring
// written from the cursor (after a hold-up) is partly played at once: the device went on while
// it was rendered, into what the hold-up had left unfilled (those periods are late, counted and
// silent), and from where it is when the ring is handed over it plays the new frames for a whole
// ring. So a feeder slower than real time still has what it renders heard, between the gaps.
bool fillStretch(Output& out, uint64_t played, uint32_t offset, uint32_t length) {
    SoundDevice* device = out.device;
    const uint32_t ring = static_cast<uint32_t>(out.bufferBytes);
    RingRegion first, second;
    if (!device->lock(offset, length, first, second)) return false;
    out.lastPlayCursor = static_cast<uint32_t>(played % ring);
    out.lastBytesPlayed = played;
    const auto renderStart = std::chrono::steady_clock::now();
    fillCallback(out, first.data, first.bytes);
    fillCallback(out, second.data, second.bytes);
    out.renderNanos.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - renderStart).count(),
        std::memory_order_relaxed);
    device->unlock(first, second);
    out.bytesDelivered.fetch_add(static_cast<int64_t>(first.bytes) + second.bytes);
    const uint64_t through = (length == ring ? std::max(played, device->bytesPlayed()) : played) + ring;
    out.writtenThrough.store(through);
    device->setFilledThrough(through);
    out.underruns.store(device->latePeriods());
    return true;
}

}  // namespace

void primeRing(Output& output) {
    Output& out = output;
    std::lock_guard<std::mutex> hold(out.renderLock);
    if (out.device == nullptr || out.bufferBytes <= 0) return;
    const uint64_t played = out.device->bytesPlayed();
    const auto start = std::chrono::steady_clock::now();
    fillStretch(out, played, static_cast<uint32_t>(played % static_cast<uint32_t>(out.bufferBytes)),
                static_cast<uint32_t>(out.bufferBytes));
    out.primed = true;
    out.primeNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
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
        // last visit (the device counted the periods it found unfilled), and the sound of the
        // missed time is not made up. Refill the whole ring from the cursor, so that fresh
        // sound follows at once and the stream goes on from there.
        offset = cursor;
        length = ring;
    } else {
        int64_t delta = static_cast<int64_t>(cursor) - static_cast<int64_t>(out.lastPlayCursor);
        if (delta < 0) delta += ring;
        length = static_cast<uint32_t>(delta);
        if (length < out.minVisitBytes) return;
    }
    if (!fillStretch(out, played, offset, length)) return;  // nothing valid to fill; try again next visit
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

int64_t underruns(Output& output) {
    if (output.device != nullptr) return std::max(output.underruns.load(), output.device->latePeriods());
    return output.underruns.load();
}

void feederLoop(Output& output) {
    Output& out = output;
    setFeederPriority();
    out.feederStarted.store(1);
    out.feederStarted.notify_all();
    PlayedBell& bell = out.device->bell();
    while (out.feederQuit.load() == 0) {
        const uint32_t ticket = bell.ticket();
        if (out.feeding.load() == 0 || !out.bufferCreated) {
            out.feederIdle.store(1);
            bell.wait(ticket, PollPeriod);
            continue;
        }
        out.feederIdle.store(0);
        const uint64_t visited = out.lastBytesPlayed;
        feederVisit(output);
        // The next visit is due once the device has played what the visit leaves for it
        // (minVisitBytes since the stretch this one measured from): the device rings then.
        const uint64_t due = out.lastBytesPlayed + std::max<uint32_t>(out.minVisitBytes, 1);
        if (!bell.arm(due)) bell.wait(ticket, WaitBound);
        else if (out.lastBytesPlayed == visited) bell.wait(ticket, PollPeriod);  // it could not fill: again later
        // Otherwise the device went past the next stretch while this one rendered: at once.
    }
}

int createStream(Output& output, int32_t latencyMs, std::string* reason) {
    Output& out = output;
    out.bufferBytes = ringBytesForLatency(latencyMs);
    if (!out.device->createBuffer(static_cast<uint32_t>(out.bufferBytes), reason)) return 0;
    out.bufferCreated = true;
    out.feederQuit.store(0);
    out.feederStarted.store(0);
    try {
        out.feeder = std::thread(feederLoop, std::ref(output));
    } catch (const std::system_error& e) {
        // Without a feeder nothing would ever fill the ring, and a stop would wait for ever.
        if (reason) *reason = std::string("cannot start the feeder thread: ") + e.what();
        return 0;
    }
    // The feeder has its name and its priority before the stream can start.
    out.feederStarted.wait(0);
    return 1;
}

void startFeed(Output& output) {
    Output& out = output;
    // A ring that was never filled is silent as created: silence is what its first lap is for.
    if (out.writtenThrough.load() == 0) out.device->setFilledThrough(static_cast<uint64_t>(out.bufferBytes));
    out.device->play();
    // The ring's prime, made just before, is the first delivery of this feed.
    if (!out.primed) clearBytesDelivered(output);
    out.primed = false;
    out.feeding.store(1);
    out.device->bell().ring();
    while (out.feederIdle.load() != 0) std::this_thread::sleep_for(PollPeriod);
}

void stopFeed(Output& output) {
    Output& out = output;
    out.feeding.store(0);
    if (out.device) out.device->bell().ring();
    if (out.feeder.joinable())
        while (out.feederIdle.load() == 0) std::this_thread::sleep_for(PollPeriod);
    if (out.bufferCreated && out.device) out.device->stop();
}

void closeStream(Output& output) {
    Output& out = output;
    stopFeed(output);
    if (out.feeder.joinable()) {
        out.feederQuit.store(1);
        out.device->bell().ring();
        out.feeder.join();
    }
    out.underruns.store(out.device->latePeriods());
    if (out.bufferCreated) {
        out.device->releaseBuffer();
        out.bufferCreated = false;
    }
}

int openOutputStopped(Output& output, SoundDevice& device, int32_t latencyMs, std::string* reason) {
    Output& out = output;
    buildWaveTables(output.engine.waves);
    out.latencyMs = latencyMs;
    out.device = &device;
    if (!device.open(reason)) return 0;
    if (!createStream(output, latencyMs, reason)) return 0;
    return 1;
}

int openOutput(Output& output, SoundDevice& device, int32_t latencyMs, std::string* reason) {
    if (!openOutputStopped(output, device, latencyMs, reason)) return 0;
    startFeed(output);
    return 1;
}

uint32_t visitBytes(uint32_t periodBytes, uint32_t ringBytes) {
    const uint32_t half = ringBytes / 2;
    if (periodBytes == 0 || periodBytes > half) return half;
    return 2 * periodBytes <= half ? 2 * periodBytes : periodBytes;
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
