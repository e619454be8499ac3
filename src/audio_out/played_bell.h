// How the feeder sleeps until it has work: the device rings the bell from its own thread once its
// played count reaches the count the feeder asked for, and the feeder, waiting on the bell,
// wakes then and not before (or when its time bound runs out, or when someone rings it by hand).
// A feeder that polled the cursor every 10 ms woke four or five times for each visit that
// found enough to render.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qolv {

class PlayedBell {
public:
    // The count of rings so far: taken before arm(), then given to wait().
    uint32_t ticket() const { return rings_.load(std::memory_order_acquire); }
    // Asks for a ring once the played count reaches `playedCount` (one ring, then disarmed).
    // True when it has already: then no ring comes for it, and the caller goes on at once.
    bool arm(uint64_t playedCount);
    // The device's side, each time it has moved its played count (and with 0 when it makes a
    // new ring): rings when armed for the count.
    void played(uint64_t playedCount);
    // Rings whatever it is armed for: a change the waiting feeder must see (a start, a stop).
    void ring();
    // Sleeps until a ring after `ticket`, or for at most `bound`: a ring that came before the
    // wait returns it at once.
    void wait(uint32_t ticket, std::chrono::nanoseconds bound);

private:
    static constexpr uint64_t Disarmed = ~uint64_t{0};
    std::atomic<uint32_t> rings_{0};
    std::atomic<uint32_t> waiters_{0};
    std::atomic<uint64_t> armed_{Disarmed};
    std::atomic<uint64_t> played_{0};  // the device's count as it last told it
};

}  // namespace qolv
