#include "parallel/track_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "engine/engine.h"
#include "mix/mix.h"

namespace qolv {

namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// How long a worker waits for the next block awake before it sleeps: longer than the
// rendering thread's own part of a block (the shared mix and the bus, some tens of
// microseconds), so that the blocks of a visit find the workers awake. Waking a sleeping
// worker costs a system call and the scheduler's latency. At the end of a visit the rendering
// thread tells the workers to rest, and they sleep at once (within 64 pauses) instead.
constexpr auto SpinTime = std::chrono::microseconds(200);

}  // namespace

struct TrackPool {
    MixParts* engine = nullptr;
    int threads = 1;
    std::vector<std::thread> workers;

    // The block on offer: written by the rendering thread before it publishes the block's
    // generation, read by a worker only after it has claimed a task of that generation (and
    // by the rendering thread).
    int trackCount = 0;
    int frames = 0;
    int slot = 0;
    // The block's generation (high 32 bits), its task count (bits 16 to 31) and the next
    // unclaimed task (low 16 bits). A claim is a compare-and-swap of the whole, so a worker
    // late from an earlier block can never claim a task of the next one, and it learns the
    // count from the ticket, not from the fields above.
    std::atomic<uint64_t> ticket{0};
    std::atomic<int32_t> done{0};
    // Voice groups of each track still rendering; whoever finishes the last one renders the
    // track's tail.
    std::atomic<int32_t> remaining[MaxTracks] = {};
    // The order in which the block's tasks are offered: the longest of the block before first,
    // so that no long task starts last (list scheduling of the task times measured on the
    // stress image: with 15 threads a block's tasks end 9 % sooner, with 8 threads 7 %). The
    // time each task took (with the tail it ran, if any), by task, written by the thread that
    // ran it before the block can end, and read by the rendering thread after the block.
    uint8_t order[MaxPoolThreads] = {};
    float seconds[MaxPoolThreads] = {};
    std::atomic<uint32_t> generation{0};
    std::atomic<int32_t> sleepers{0};
    // Set at the end of a visit (no block follows soon): workers then sleep without spinning.
    std::atomic<bool> resting{false};
    std::atomic<bool> quit{false};
};

namespace {

// Claims and renders the voice groups of generation g until none is left (task k is group
// k % VoiceGroups of track k / VoiceGroups, offered in `order`), and the tail of each track
// whose last group it finishes.
void work(TrackPool& pool, uint32_t g) {
    uint64_t t = pool.ticket.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<uint32_t>(t >> 32) != g) return;
        const uint32_t index = static_cast<uint32_t>(t & 0xFFFF);
        if (index >= static_cast<uint32_t>((t >> 16) & 0xFFFF)) return;
        if (!pool.ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        const int task = pool.order[index];
        const int track = task / VoiceGroups;
        const auto begin = std::chrono::steady_clock::now();
        renderTrackVoices(*pool.engine, track, task % VoiceGroups, pool.frames);
        // Timed before the count goes down, so that the time is written before the block can end.
        pool.seconds[task] = std::chrono::duration<float>(std::chrono::steady_clock::now() - begin).count();
        if (pool.remaining[track].fetch_sub(1, std::memory_order_acq_rel) == 1) {
            renderTrackTail(*pool.engine, track, pool.frames, pool.slot);
            pool.seconds[task] = std::chrono::duration<float>(std::chrono::steady_clock::now() - begin).count();
            pool.done.fetch_add(1, std::memory_order_release);
        }
        t = pool.ticket.load(std::memory_order_acquire);
    }
}

void workerLoop(TrackPool& pool) {
    uint32_t seen = 0;
    for (;;) {
        uint32_t g = pool.generation.load(std::memory_order_acquire);
        const auto until = std::chrono::steady_clock::now() + SpinTime;
        for (int spin = 0; g == seen; ++spin) {
            if ((spin & 63) == 63 && (pool.resting.load(std::memory_order_relaxed) ||
                                      std::chrono::steady_clock::now() > until))
                break;
            pause();
            g = pool.generation.load(std::memory_order_acquire);
        }
        if (g == seen) {
            pool.sleepers.fetch_add(1);
            pool.generation.wait(seen);
            pool.sleepers.fetch_sub(1);
            g = pool.generation.load(std::memory_order_acquire);
        }
        if (pool.quit.load(std::memory_order_acquire)) return;
        if (g == seen) continue;
        seen = g;
        work(pool, g);
    }
}

void startBlock(void* context, MixParts& engine, int trackCount, int frames, int slot) {
    TrackPool& pool = *static_cast<TrackPool*>(context);
    const uint32_t g = pool.generation.load(std::memory_order_relaxed) + 1;
    pool.engine = &engine;
    pool.trackCount = trackCount;
    pool.frames = frames;
    pool.slot = slot;
    pool.resting.store(false, std::memory_order_relaxed);
    pool.done.store(0, std::memory_order_relaxed);
    for (int t = 0; t < trackCount; ++t) pool.remaining[t].store(VoiceGroups, std::memory_order_relaxed);
    const int tasks = trackCount * VoiceGroups;
    // Longest first, by the block before (a task's time changes little from block to block).
    for (int k = 0; k < tasks; ++k) {
        int j = k;
        for (; j > 0 && pool.seconds[pool.order[j - 1]] < pool.seconds[k]; --j) pool.order[j] = pool.order[j - 1];
        pool.order[j] = static_cast<uint8_t>(k);
    }
    pool.ticket.store(static_cast<uint64_t>(g) << 32 | static_cast<uint64_t>(tasks) << 16, std::memory_order_release);
    pool.generation.store(g);
    if (pool.sleepers.load() > 0) pool.generation.notify_all();
}

// The rendering thread takes what tracks are left, then waits for the last one.
void finishBlock(void* context) {
    TrackPool& pool = *static_cast<TrackPool*>(context);
    const uint32_t g = pool.generation.load(std::memory_order_relaxed);
    work(pool, g);
    while (pool.done.load(std::memory_order_acquire) < pool.trackCount) pause();
}

void rest(void* context) { static_cast<TrackPool*>(context)->resting.store(true, std::memory_order_relaxed); }

}  // namespace

void TrackPoolRelease::operator()(TrackPool* pool) const {
    if (pool == nullptr) return;
    if (pool->engine != nullptr) pool->engine->frame.trackRunner = TrackRunner{};
    pool->quit.store(true);
    pool->generation.fetch_add(1);
    pool->generation.notify_all();
    for (std::thread& w : pool->workers) w.join();
    delete pool;
}

TrackPoolHandle attachTrackPool(Engine& engine, int threads, bool restBetweenCalls) {
    TrackPoolHandle handle(new TrackPool);
    TrackPool* pool = handle.get();
    pool->engine = &engine.mixParts;
    pool->threads = std::clamp(threads, 1, MaxPoolThreads);
    if (pool->threads > 1) {
        pool->workers.reserve(static_cast<size_t>(pool->threads - 1));
        for (int k = 1; k < pool->threads; ++k) pool->workers.emplace_back(workerLoop, std::ref(*pool));
        engine.frame.trackRunner = TrackRunner{pool, startBlock, finishBlock, restBetweenCalls ? rest : nullptr};
    } else {
        engine.frame.trackRunner = TrackRunner{};
    }
    return handle;
}

int trackPoolThreads(const TrackPool& pool) { return pool.threads; }

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(cores, 1);
}

int defaultRenderThreads(int trackCount) {
    const int tasks = std::clamp(trackCount, 1, MaxTracks) * VoiceGroups;
    return std::clamp(usableCores(), 1, tasks);
}

}  // namespace qolv
