// Worker threads that render the tracks of each stretch of blocks in parallel. Every track's
// block depends only on that track's state and its block before, and the tracks are summed
// afterwards in track order on the rendering thread, so the output is the same for any number
// of threads and whoever rendered what.
#pragma once

#include <memory>

namespace qolv {

struct Engine;
struct TrackPool;

// A block has at most this many tasks (each track's voice groups), so more threads cannot help.
constexpr int MaxPoolThreads = 32;

// A pool of `threads` - 1 workers (the rendering thread works too) attached to `engine`:
// from now on the engine renders its frames a stretch at a time on it (the frames from one of
// the sequencer's events to the next, at most StretchBlocks blocks). A task is one voice group
// of one track's block; whoever finishes a track's last group of a block renders the track's
// tail and offers its next block, so each track runs through the stretch's blocks back to back
// while the rendering thread mixes the blocks all tracks are done with. threads is clamped to
// 1..MaxPoolThreads; with 1 no thread is started and the tracks run on the rendering thread.
// Attach, and destroy the handle (which detaches the pool and ends its workers), while nothing
// renders (before the output starts, or holding the engine's render lock), and before the
// engine goes. Rendering then allocates nothing and takes no lock: the rendering thread hands
// a stretch to the workers through atomics and waits for each block's last track (which a
// worker the system has preempted can hold up); workers spin for a moment after a stretch and
// then sleep until the next. The workers run at the priority they were created with.
//
// With `restBetweenCalls` (for a player, whose feeder renders a visit every 10 ms) the
// workers sleep as soon as a renderFrames call ends, instead of spinning for the next call;
// without it (for an offline render, whose calls follow each other at once) they spin on.
struct TrackPoolRelease {
    void operator()(TrackPool* pool) const;
};
using TrackPoolHandle = std::unique_ptr<TrackPool, TrackPoolRelease>;
TrackPoolHandle attachTrackPool(Engine& engine, int threads, bool restBetweenCalls = false);

int trackPoolThreads(const TrackPool& pool);

// The cores this process may run on (its affinity mask, else the machine's), at least 1.
int usableCores();

// The default thread count for a song of `trackCount` tracks: the cores this process may run
// on, at most one per voice group of the song (VoiceGroups per track).
int defaultRenderThreads(int trackCount);

}  // namespace qolv
