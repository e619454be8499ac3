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

// How long a worker waits for the next stretch awake before it sleeps: longer than the
// rendering thread's part between two stretches (the shared mix and the bus of a block, the
// sequencer's step, the next call of an offline render), so that the stretches of a render
// find the workers awake. Waking a sleeping worker costs a system call and the scheduler's
// latency. At the end of a visit the rendering thread tells the workers to rest, and they
// sleep at once (within 64 pauses) instead.
constexpr auto SpinTime = std::chrono::microseconds(200);

// A thread with nothing to claim pauses this many times, then yields its core at each further
// look: on a busy machine the thread it waits for may be the one the system took a core from.
constexpr int YieldAfter = 256;

constexpr unsigned AllGroups = (1u << VoiceGroups) - 1;

// A track's progress through the stretch: the stretch's generation (high 32 bits), the block
// whose voice groups are on offer (bits 16 to 31) and the groups of it claimed (low bits). A
// claim is a compare-and-swap of the whole, so a worker late from an earlier stretch can never
// claim a task of the next one.
inline uint64_t progress(uint32_t generation, int block, unsigned claimed) {
    return static_cast<uint64_t>(generation) << 32 | static_cast<uint64_t>(block) << 16 | claimed;
}
inline uint32_t generationOf(uint64_t p) { return static_cast<uint32_t>(p >> 32); }
inline int blockOf(uint64_t p) { return static_cast<int>((p >> 16) & 0xFFFF); }
inline unsigned claimedOf(uint64_t p) { return static_cast<unsigned>(p & 0xFFFF); }

struct alignas(64) TrackTasks {
    std::atomic<uint64_t> progress{0};
    // Groups of the block on offer still rendering; whoever finishes the last one renders the
    // track's tail, then offers the next block.
    std::atomic<int32_t> remaining{0};
    // The time each group's tasks took over the stretch (with the tails they ran). Written by
    // whoever runs the group's task, each block's after the one before (the claim orders them),
    // and read by the rendering thread once the stretch is through.
    std::atomic<float> seconds[VoiceGroups] = {};
};

}  // namespace

struct TrackPool {
    Engine* owner = nullptr;
    MixParts* engine = nullptr;
    int threads = 1;
    std::vector<std::thread> workers;

    // The stretch on offer, written by the rendering thread before it publishes the stretch's
    // generation. A worker late from the stretch before may read them while they are rewritten
    // (hence atomics), but it can claim nothing with what it read: its claim names the old
    // generation, in which every track is through its blocks with all groups claimed.
    std::atomic<int32_t> trackCount{0};
    std::atomic<int32_t> count{0};
    std::atomic<uint32_t> first{0};
    std::atomic<int32_t> frames[StretchBlocks] = {};
    // The order in which a worker looks at the tracks for the next task, among those as far
    // behind: the longest of the stretch before first, so that no long chain starts last.
    std::atomic<int8_t> order[MaxTracks] = {};
    // The call's blocks below this one have been mixed: their slots may be rendered again.
    std::atomic<uint32_t> mixedThrough{0};
    // Tracks done with each block of the stretch.
    alignas(64) std::atomic<int32_t> tracksDone[StretchBlocks] = {};
    // Counts the moments a task may have become claimable (a block offered, a slot freed): a
    // thread that found nothing to claim waits for it to change before it looks at the tracks
    // again, so that idle threads read one line instead of every track's.
    alignas(64) std::atomic<uint32_t> offers{0};
    TrackTasks tracks[MaxTracks];

    alignas(64) std::atomic<uint32_t> generation{0};
    std::atomic<int32_t> sleepers{0};
    // Set at the end of a visit (no stretch follows soon): workers then sleep without spinning.
    std::atomic<bool> resting{false};
    std::atomic<bool> quit{false};
};

namespace {

struct Task {
    int track, group, block;
};

enum class Claim { Taken, NoneReady, StretchOver };

// Claims a voice group of generation g: of the blocks up to `lastBlock` whose slot is free, one
// of the earliest block on offer (the rendering thread mixes the blocks in order), on the track
// `prefer` if it has one (the thread has that track's state at hand), else on the first track
// in `order`.
Claim claim(TrackPool& pool, uint32_t g, int lastBlock, int prefer, Task& task) {
    const int trackCount = pool.trackCount.load(std::memory_order_relaxed);
    for (;;) {
        int best = -1;
        uint64_t bestProgress = 0;
        bool open = false;  // some track has blocks left
        for (int k = -1; k < trackCount; ++k) {
            const int t = k < 0 ? prefer : pool.order[k].load(std::memory_order_relaxed);
            if (t < 0 || t >= trackCount) continue;
            const uint64_t p = pool.tracks[t].progress.load(std::memory_order_acquire);
            if (generationOf(p) != g) return Claim::StretchOver;
            const int block = blockOf(p);
            if (block >= pool.count.load(std::memory_order_relaxed)) continue;
            open = true;
            if (block > lastBlock || claimedOf(p) == AllGroups) continue;
            const uint32_t sequence = pool.first.load(std::memory_order_relaxed) + static_cast<uint32_t>(block);
            if (sequence >= pool.mixedThrough.load(std::memory_order_acquire) + BlockOutputs) continue;
            if (best < 0 || block < blockOf(bestProgress)) {
                best = t;
                bestProgress = p;
            }
        }
        if (best < 0) return open ? Claim::NoneReady : Claim::StretchOver;
        const unsigned claimed = claimedOf(bestProgress);
        int group = 0;
        while (claimed & (1u << group)) ++group;
        if (pool.tracks[best].progress.compare_exchange_weak(bestProgress, bestProgress | (1u << group),
                                                             std::memory_order_acq_rel, std::memory_order_relaxed)) {
            task = Task{best, group, blockOf(bestProgress)};
            return Claim::Taken;
        }
    }
}

inline void addTime(std::atomic<float>& seconds, std::chrono::steady_clock::time_point since) {
    const float took = std::chrono::duration<float>(std::chrono::steady_clock::now() - since).count();
    seconds.store(seconds.load(std::memory_order_relaxed) + took, std::memory_order_relaxed);
}

// The task's voice group; after the track's last group of the block, its tail, and the next
// block offered.
void run(TrackPool& pool, uint32_t g, const Task& task) {
    TrackTasks& tt = pool.tracks[task.track];
    const int frames = pool.frames[task.block].load(std::memory_order_relaxed);
    const auto begin = std::chrono::steady_clock::now();
    renderTrackVoices(*pool.engine, task.track, task.group, frames);
    // Timed before the count goes down, so that the time is written before the block can end.
    addTime(tt.seconds[task.group], begin);
    if (tt.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const auto tail = std::chrono::steady_clock::now();
    const uint32_t sequence = pool.first.load(std::memory_order_relaxed) + static_cast<uint32_t>(task.block);
    renderTrackTail(*pool.engine, task.track, frames, static_cast<int>(sequence % BlockOutputs));
    addTime(tt.seconds[task.group], tail);
    tt.remaining.store(VoiceGroups, std::memory_order_relaxed);
    // A track's blocks count as done in their order, so that its last block done means all are
    // (the next block offered first could be done before this one counts). The last block is
    // counted after everything else: from then on the next stretch may begin and set the
    // track's progress anew.
    if (task.block + 1 < pool.count.load(std::memory_order_relaxed)) {
        pool.tracksDone[task.block].fetch_add(1, std::memory_order_release);
        tt.progress.store(progress(g, task.block + 1, 0), std::memory_order_release);
        pool.offers.fetch_add(1, std::memory_order_release);
    } else {
        // Through the stretch: every group marked claimed, so that a worker late from this
        // stretch, which may read the next stretch's block count, finds nothing to claim.
        // The offer wakes the threads waiting for one, to find the stretch over.
        tt.progress.store(progress(g, task.block + 1, AllGroups), std::memory_order_release);
        pool.offers.fetch_add(1, std::memory_order_release);
        pool.tracksDone[task.block].fetch_add(1, std::memory_order_release);
    }
}

// A worker's part of stretch g: tasks until every track is through it.
void work(TrackPool& pool, uint32_t g) {
    int prefer = -1;
    for (;;) {
        const uint32_t seen = pool.offers.load(std::memory_order_acquire);
        Task task;
        const Claim c = claim(pool, g, StretchBlocks, prefer, task);
        if (c == Claim::StretchOver) return;
        if (c == Claim::NoneReady) {
            // Waiting for a tail or a slot (or the next stretch); after a moment the core goes
            // to whoever else may run there, which may be the thread the wait is for.
            for (int spin = 0; pool.offers.load(std::memory_order_acquire) == seen &&
                               pool.generation.load(std::memory_order_relaxed) == g;
                 ++spin) {
                if (spin < YieldAfter)
                    pause();
                else
                    std::this_thread::yield();
            }
            continue;
        }
        run(pool, g, task);
        prefer = task.track;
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

void startStretch(void* context, MixParts& engine, const int* frames, int count, uint32_t first) {
    TrackPool& pool = *static_cast<TrackPool*>(context);
    const uint32_t g = pool.generation.load(std::memory_order_relaxed) + 1;
    const int trackCount = std::clamp<int>(engine.song.settings.trackCount, 0, MaxTracks);
    pool.trackCount.store(trackCount, std::memory_order_relaxed);
    pool.count.store(count, std::memory_order_relaxed);
    pool.first.store(first, std::memory_order_relaxed);
    if (first == 0) pool.mixedThrough.store(0, std::memory_order_relaxed);
    for (int k = 0; k < count; ++k) {
        pool.frames[k].store(frames[k], std::memory_order_relaxed);
        pool.tracksDone[k].store(0, std::memory_order_relaxed);
    }
    // Longest first, by the stretch before (a track's load changes little from one to the next).
    float seconds[MaxTracks];
    int8_t order[MaxTracks];
    for (int t = 0; t < trackCount; ++t) {
        TrackTasks& tt = pool.tracks[t];
        seconds[t] = 0.0f;
        for (std::atomic<float>& s : tt.seconds) {
            seconds[t] += s.load(std::memory_order_relaxed);
            s.store(0.0f, std::memory_order_relaxed);
        }
        int j = t;
        for (; j > 0 && seconds[order[j - 1]] < seconds[t]; --j) order[j] = order[j - 1];
        order[j] = static_cast<int8_t>(t);
    }
    for (int t = 0; t < trackCount; ++t) {
        pool.order[t].store(order[t], std::memory_order_relaxed);
        pool.tracks[t].remaining.store(VoiceGroups, std::memory_order_relaxed);
        pool.tracks[t].progress.store(progress(g, 0, 0), std::memory_order_release);
    }
    pool.resting.store(false, std::memory_order_relaxed);
    pool.generation.store(g);
    if (pool.sleepers.load() > 0) pool.generation.notify_all();
}

// The rendering thread takes the tasks of the blocks up to the one it waits for, and waits
// for the rest of that block.
void waitBlock(void* context, int block) {
    TrackPool& pool = *static_cast<TrackPool*>(context);
    const uint32_t g = pool.generation.load(std::memory_order_relaxed);
    const int trackCount = pool.trackCount.load(std::memory_order_relaxed);
    while (pool.tracksDone[block].load(std::memory_order_acquire) < trackCount) {
        const uint32_t seen = pool.offers.load(std::memory_order_acquire);
        Task task;
        if (claim(pool, g, block, -1, task) == Claim::Taken) {
            run(pool, g, task);
            continue;
        }
        while (pool.offers.load(std::memory_order_acquire) == seen &&
               pool.tracksDone[block].load(std::memory_order_acquire) < trackCount)
            pause();
    }
}

void blockMixed(void* context, uint32_t sequence) {
    TrackPool& pool = *static_cast<TrackPool*>(context);
    pool.mixedThrough.store(sequence + 1, std::memory_order_release);
    pool.offers.fetch_add(1, std::memory_order_release);
}

void rest(void* context) { static_cast<TrackPool*>(context)->resting.store(true, std::memory_order_relaxed); }

}  // namespace

void TrackPoolRelease::operator()(TrackPool* pool) const {
    if (pool == nullptr) return;
    if (pool->owner != nullptr) pool->owner->stretchRunner = StretchRunner{};
    pool->quit.store(true);
    pool->generation.fetch_add(1);
    pool->generation.notify_all();
    for (std::thread& w : pool->workers) w.join();
    delete pool;
}

TrackPoolHandle attachTrackPool(Engine& engine, int threads, bool restBetweenCalls) {
    TrackPoolHandle handle(new TrackPool);
    TrackPool* pool = handle.get();
    pool->owner = &engine;
    pool->engine = &engine.mixParts;
    pool->threads = std::clamp(threads, 1, MaxPoolThreads);
    if (pool->threads > 1) {
        pool->workers.reserve(static_cast<size_t>(pool->threads - 1));
        for (int k = 1; k < pool->threads; ++k) pool->workers.emplace_back(workerLoop, std::ref(*pool));
        engine.stretchRunner =
            StretchRunner{pool, startStretch, waitBlock, blockMixed, restBetweenCalls ? rest : nullptr};
    } else {
        engine.stretchRunner = StretchRunner{};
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
