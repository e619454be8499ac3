#include "app/render_threads.h"

#include <mutex>

#include "audio_out/output.h"
#include "engine/engine.h"
#include "engine/feed.h"

namespace qolv {

namespace {

// How long a measurement runs, and the share of it spent rendering above which one thread is
// taken not to keep up (the ring holds 120 ms: a feeder that renders for more than half of
// real time has too little to spare for the moments the system is busy).
constexpr auto MeasurePeriod = std::chrono::milliseconds(250);
constexpr double BusyShare = 0.5;

double ringNanos(const Output& output) {
    return static_cast<double>(output.bufferBytes) / (SampleRate * FrameBytes) * 1e9;
}

}  // namespace

void RenderThreads::attach(Output& output, int threads) {
    std::lock_guard<std::mutex> hold(output.renderLock);
    pool_.reset();
    threads_ = 1;
    if (threads <= 1) return;
    try {
        // Workers rest between the feeder's visits: they are two device periods apart.
        pool_ = attachTrackPool(output.engine, threads, true);
        threads_ = trackPoolThreads(*pool_);
    } catch (...) {
        pool_.reset();  // no worker could be started: the feeder renders alone, as before
    }
}

void RenderThreads::loaded(Output& output) {
    if (setting_ > 1) attach(output, setting_);
}

void RenderThreads::primed(Output& output) {
    // The prime rendered the song's first ring on one thread: the measure of what the song
    // needs, taken before the device plays a frame of it.
    if (setting_ == 0 && !pool_ && static_cast<double>(output.primeNanos) > BusyShare * ringNanos(output))
        attach(output, defaultRenderThreads(output.engine.song.settings.trackCount));
    since_ = std::chrono::steady_clock::now();
    nanosSince_ = output.renderNanos.load(std::memory_order_relaxed);
    lateSeen_ = underruns(output);
}

void RenderThreads::check(Output& output) {
    if (setting_ != 0 || pool_) return;
    // A period the device found unfilled: one thread has not kept up, whatever the share says.
    if (underruns(output) > lateSeen_) {
        attach(output, defaultRenderThreads(output.engine.song.settings.trackCount));
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - since_ < MeasurePeriod) return;
    const int64_t nanos = output.renderNanos.load(std::memory_order_relaxed);
    const double wall = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - since_).count());
    const double busy = static_cast<double>(nanos - nanosSince_) / wall;
    since_ = now;
    nanosSince_ = nanos;
    if (busy > BusyShare) attach(output, defaultRenderThreads(output.engine.song.settings.trackCount));
}

void RenderThreads::release(Output& output) {
    if (!pool_) return;
    std::lock_guard<std::mutex> hold(output.renderLock);
    pool_.reset();
    threads_ = 1;
}

}  // namespace qolv
