// The sound device on SDL2 audio: SDL's callback copies from the ring at the play cursor and
// moves the cursor on. SDL reaches ALSA, PulseAudio, PipeWire and JACK (and, for tests, its
// file-writing "disk" driver).
#pragma once

#include <SDL.h>

#include <atomic>
#include <string>
#include <vector>

#include "audio_out/sound_device.h"

namespace qolv {

class SdlSoundDevice : public SoundDevice {
public:
    // The frames SDL is asked to take from the ring at once (its callback's period).
    static constexpr uint32_t DefaultPeriodFrames = 1024;
    explicit SdlSoundDevice(uint32_t periodFrames = DefaultPeriodFrames) : periodFrames_(periodFrames) {}
    ~SdlSoundDevice() override;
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

private:
    static void callback(void* self, Uint8* stream, int len);
    void copyOut(Uint8* stream, int len);

    SDL_AudioDeviceID device_ = 0;
    bool subsystem_ = false;
    std::atomic<bool> started_{false};  // play() has been called: a stopped status now means a lost device
    std::vector<uint8_t> ring_;       // touched only under SDL's device lock
    // lock() hands out regions of this staging copy, and unlock() copies them into the ring
    // under the device lock: the fill renders without holding up the callback, and no byte of
    // the ring is ever written while the callback reads it.
    std::vector<uint8_t> staging_;
    uint32_t lockedOffset_ = 0;
    uint32_t lockedHead_ = 0;
    uint32_t lockedLength_ = 0;
    std::atomic<uint32_t> size_{0};
    std::atomic<uint64_t> played_{0};
    std::atomic<uint64_t> filledThrough_{0};
    std::atomic<int64_t> latePeriods_{0};
    uint32_t periodFrames_;
    uint32_t period_ = 0;  // bytes per callback, as SDL took the request
    std::atomic<bool> playing_{false};
};

}  // namespace qolv
