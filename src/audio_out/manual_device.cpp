/*
 * Simulates a looping sound buffer without a clock or hardware. A writer locks a stretch of the
 * ring, fills it, unlocks it and reports how far the ring is filled; advance then moves the played
 * count, compares it with that mark to find late periods, and passes the new count to the bell.
 * Both counts are running totals, and a ring position is the total modulo the ring's size.
 */
#include "audio_out/manual_device.h"

#include <algorithm>

namespace qolv {

bool ManualClockDevice::open(std::string* reason) {
    if (!openRefusal_.empty()) {
        if (reason) *reason = openRefusal_;
        return false;
    }
    open_ = true;
    return true;
}

bool ManualClockDevice::createBuffer(uint32_t bufferBytes, std::string* reason) {
    if (!bufferRefusal_.empty()) {
        if (reason) *reason = bufferRefusal_;
        return false;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // A new ring restarts the played and filled counts at 0, while the late count and the recorded
    // bytes carry on.
    ring_.assign(bufferBytes, 0);
    size_ = bufferBytes;
    played_ = 0;
    bell_.played(0);
    filledThrough_ = 0;
    return true;
}

void ManualClockDevice::play() { playing_ = true; }
void ManualClockDevice::stop() { playing_ = false; }

uint32_t ManualClockDevice::periodBytes() { return period_.load(); }

uint64_t ManualClockDevice::bytesPlayed() { return played_.load(); }

bool ManualClockDevice::lock(uint32_t offset, uint32_t length, RingRegion& first, RingRegion& second) {
    first = {};
    second = {};
    mutex_.lock();
    uint32_t size = static_cast<uint32_t>(ring_.size());
    // Refused requests leave both regions empty, release the mutex and are not counted in locks_.
    if (size == 0 || offset >= size || length > size) {
        mutex_.unlock();
        return false;
    }
    locks_.fetch_add(1);
    lastLockOffset_ = offset;
    lastLockLength_ = length;
    // A stretch past the ring's end wraps: size 100, offset 80, length 30 gives 20 bytes at 80 and
    // 10 at the start. Without a wrap the second region has 0 bytes.
    uint32_t head = std::min(length, size - offset);
    first = {ring_.data() + offset, head};
    second = {ring_.data(), length - head};
    locked_ = true;
    return true;  // the mutex stays held until unlock
}

void ManualClockDevice::unlock(const RingRegion&, const RingRegion&) {
    // The exchange lets go of the mutex once per successful lock; it must happen on the thread
    // that locked.
    if (locked_.exchange(false)) mutex_.unlock();
}

bool ManualClockDevice::failed(std::string* reason) {
    if (!failed_.load()) return false;
    if (reason) {
        std::lock_guard<std::mutex> hold(reasonMutex_);
        *reason = failure_;
    }
    return true;
}

void ManualClockDevice::releaseBuffer() {
    std::lock_guard<std::mutex> hold(mutex_);
    ring_.clear();
    size_ = 0;
}

void ManualClockDevice::close() {
    playing_ = false;
    open_ = false;
}

void ManualClockDevice::advance(uint64_t bytes) {
    if (!playing_.load()) return;
    const uint64_t at = played_.load();
    const uint64_t filled = filledThrough_.load();
    // One call counts as at most one late period, however far it overshoots. With 400 filled and
    // 300 played, advancing 200 is late, and a recording gets 100 ring bytes, then 100 zeros.
    if (bytes > 0 && at + bytes > filled) latePeriods_.fetch_add(1);
    if (recording_.load()) {
        std::lock_guard<std::mutex> hold(mutex_);
        const uint64_t size = ring_.size();
        for (uint64_t i = 0; i < bytes && size > 0; ++i)
            heard_.push_back(at + i < filled ? ring_[(at + i) % size] : 0);
    }
    // The played count is raised before the bell hears of it, so a thread woken by it reads the
    // new total.
    bell_.played(played_.fetch_add(bytes) + bytes);
}

void ManualClockDevice::setFilledThrough(uint64_t playedCount) { filledThrough_.store(playedCount); }

int64_t ManualClockDevice::latePeriods() { return latePeriods_.load(); }

std::vector<uint8_t> ManualClockDevice::played() {
    std::lock_guard<std::mutex> hold(mutex_);
    return heard_;
}

void ManualClockDevice::fail(const std::string& reason) {
    {
        std::lock_guard<std::mutex> hold(reasonMutex_);
        failure_ = reason;
    }
    // Set after the reason is stored, so whoever sees the flag also finds the text.
    failed_ = true;
}

bool ManualClockDevice::hasBuffer() {
    std::lock_guard<std::mutex> hold(mutex_);
    return !ring_.empty();
}

std::vector<uint8_t> ManualClockDevice::ring() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ring_;
}

void ManualClockDevice::fillRing(uint8_t byte) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::fill(ring_.begin(), ring_.end(), byte);
}

}  // namespace qolv
