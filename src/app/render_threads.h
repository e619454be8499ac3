// The threads that render the player's song. Set to choose: one (the feeder) for a song that
// one thread renders in less than half of real time, measured on the ring's prime before the
// device plays; otherwise, and as soon as a later stretch of the song takes more than half of
// the time or the device finds a period unfilled, the tracks spread over a pool of workers.
// So a song the engine plays on one thread costs one thread's time and a heavy one plays in
// real time from its first frame. Set to N > 1, N from the start.
#pragma once

#include <chrono>
#include <cstdint>

#include "parallel/track_pool.h"

namespace qolv {

struct Output;

class RenderThreads {
public:
    // threads: 0 chooses, 1 the feeder alone, N the feeder and N - 1 workers.
    explicit RenderThreads(int threads) : setting_(threads) {}
    // After the song is loaded and started, before the ring's prime.
    void loaded(Output& output);
    // After the prime, before the device plays.
    void primed(Output& output);
    // Between the player's passes: measures, and spreads the tracks when one thread falls behind.
    void check(Output& output);
    // Before the output closes: the workers are detached while nothing renders.
    void release(Output& output);
    int threads() const { return threads_; }

private:
    void attach(Output& output, int threads);

    int setting_;
    int threads_ = 1;
    TrackPoolHandle pool_;
    std::chrono::steady_clock::time_point since_{};
    int64_t nanosSince_ = 0;
    int64_t lateSeen_ = 0;
};

}  // namespace qolv
