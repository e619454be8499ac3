// A sound device whose play cursor moves only when its owner moves it: tests drive the ring
// arithmetic and the lifecycle with it, frame by frame.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "audio_out/sound_device.h"

namespace qolv {

class ManualClockDevice : public SoundDevice {
public:
    bool open(std::string* reason) override;
    bool createBuffer(uint32_t bufferBytes, std::string* reason) override;
    void play() override;
    void stop() override;
    uint64_t bytesPlayed() override;
    uint32_t periodBytes() override;
    bool lock(uint32_t offset, uint32_t length, RingRegion& first, RingRegion& second) override;
    void unlock(const RingRegion& first, const RingRegion& second) override;
    void setFilledThrough(uint64_t playedCount) override;
    int64_t latePeriods() override;
    bool failed(std::string* reason) override;
    void releaseBuffer() override;
    void close() override;

    // Moves the play cursor on by `bytes` while the device plays (nothing when stopped): one
    // device period, late when it reaches past what has been filled (then it plays silence
    // for the part beyond).
    void advance(uint64_t bytes);
    // From now on every byte the cursor passes is kept, in the order played: what a listener heard.
    void recordPlayed() { recording_ = true; }
    std::vector<uint8_t> played();
    // The period the device reports (the steps its owner moves the cursor in).
    void setPeriodBytes(uint32_t bytes) { period_ = bytes; }
    // Makes the device report a failure from now on.
    void fail(const std::string& reason);
    // Makes open (or createBuffer) fail with `reason`.
    void refuseOpen(const std::string& reason) { openRefusal_ = reason; }
    void refuseBuffer(const std::string& reason) { bufferRefusal_ = reason; }

    // What tests look at.
    bool playing() const { return playing_.load(); }
    bool isOpen() const { return open_.load(); }
    bool hasBuffer();
    std::vector<uint8_t> ring();
    void fillRing(uint8_t byte);  // paints the ring, so that tests can see which bytes a fill wrote
    int locks() const { return locks_.load(); }
    uint32_t lastLockOffset() const { return lastLockOffset_.load(); }
    uint32_t lastLockLength() const { return lastLockLength_.load(); }

private:
    std::mutex mutex_;  // guards the ring
    std::vector<uint8_t> ring_;
    std::vector<uint8_t> heard_;  // guarded by mutex_ too
    std::atomic<bool> recording_{false};
    std::atomic<uint32_t> size_{0};
    std::atomic<uint64_t> played_{0};
    std::atomic<uint64_t> filledThrough_{0};
    std::atomic<int64_t> latePeriods_{0};
    std::atomic<uint32_t> period_{0};
    std::atomic<bool> playing_{false};
    std::atomic<bool> open_{false};
    std::atomic<bool> locked_{false};
    std::atomic<int> locks_{0};
    std::atomic<uint32_t> lastLockOffset_{0};
    std::atomic<uint32_t> lastLockLength_{0};
    std::atomic<bool> failed_{false};
    std::mutex reasonMutex_;
    std::string failure_;
    std::string openRefusal_;
    std::string bufferRefusal_;
};

}  // namespace qolv
