#include "audio_out/played_bell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace qolv {

namespace {

// The ring count is the futex word: a waiter sleeps while it holds the ticket's value.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

// Every access below is sequentially consistent: the feeder stores the armed count and then
// loads the played count, the device stores the played count and then loads the armed count,
// so at least one of them sees the other's store, and the ring cannot fall between the two.
bool PlayedBell::arm(uint64_t playedCount) {
    armed_.store(playedCount);
    if (played_.load() < playedCount) return false;
    armed_.store(Disarmed);
    return true;
}

void PlayedBell::played(uint64_t playedCount) {
    played_.store(playedCount);
    uint64_t armed = armed_.load();
    if (playedCount < armed) return;
    // One ring for one arming, whichever thread takes it.
    if (!armed_.compare_exchange_strong(armed, Disarmed)) return;
    ring();
}

void PlayedBell::ring() {
    rings_.fetch_add(1);
    // No system call when nobody waits: the device's thread rings on its own time.
    if (waiters_.load() != 0) syscall(SYS_futex, word(rings_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void PlayedBell::wait(uint32_t ticket, std::chrono::nanoseconds bound) {
    waiters_.fetch_add(1);
    if (rings_.load() == ticket) {
        const auto ns = bound.count() > 0 ? bound.count() : 0;
        timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // Returns on a ring (or at once when one came first), at the bound, or on a signal; the
        // caller looks again in each case.
        syscall(SYS_futex, word(rings_), FUTEX_WAIT_PRIVATE, ticket, &limit, nullptr, 0);
    }
    waiters_.fetch_sub(1);
}

}  // namespace qolv
