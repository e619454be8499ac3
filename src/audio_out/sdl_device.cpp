#include "audio_out/sdl_device.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace qolv {

namespace {
// Sound libraries below SDL (ALSA above all) print their own diagnostics on stderr while a
// device is probed. SDL's error string says what went wrong in one line, so their chatter is
// kept off the user's terminal while the device opens.
class QuietStderr {
public:
    QuietStderr() {
        saved_ = ::dup(2);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, 2);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

std::string sdlReason() {
    const char* e = SDL_GetError();
    return (e && *e) ? std::string(e) : std::string("unknown SDL error");
}
}  // namespace

SdlSoundDevice::~SdlSoundDevice() { close(); }

bool SdlSoundDevice::open(std::string* reason) {
    QuietStderr quiet;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        if (reason) *reason = sdlReason();
        return false;
    }
    subsystem_ = true;
    SDL_AudioSpec want{};
    want.freq = SampleRate;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    // The period: by default 1024 frames (23 ms), a fifth of the ring. Rendering 1024 frames at
    // once costs less per frame than 512 (the voices' state is brought back into the caches half
    // as often); SDL's thread wakes half as often too. On SDL's disk driver playing the built-in
    // song (CPU from schedstat over 20 s, three runs back to back against 512): the feeder
    // 8.5-9.0 % of a core -> 6.8-7.3 %, SDL's thread 0.45-0.59 % -> 0.19-0.29 %. A longer period
    // is heard later by its length: SDL (and a sound server behind it) holds one period.
    want.samples = static_cast<Uint16>(periodFrames_);
    want.callback = &SdlSoundDevice::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No allowed changes: SDL converts to whatever the hardware takes.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        if (reason) *reason = sdlReason();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystem_ = false;
        return false;
    }
    period_ = static_cast<uint32_t>(have.samples) * FrameBytes;
    return true;
}

bool SdlSoundDevice::createBuffer(uint32_t bufferBytes, std::string* reason) {
    if (device_ == 0) {
        if (reason) *reason = "the audio device is not open";
        return false;
    }
    SDL_LockAudioDevice(device_);
    ring_.assign(bufferBytes, 0);
    staging_.assign(bufferBytes, 0);
    size_ = bufferBytes;
    played_ = 0;
    bell_.played(0);
    filledThrough_ = 0;
    SDL_UnlockAudioDevice(device_);
    return true;
}

void SdlSoundDevice::play() {
    if (device_ == 0) return;
    playing_ = true;
    started_ = true;
    SDL_PauseAudioDevice(device_, 0);
}

void SdlSoundDevice::stop() {
    if (device_ == 0) return;
    playing_ = false;
    SDL_PauseAudioDevice(device_, 1);
}

void SdlSoundDevice::callback(void* self, Uint8* stream, int len) {
    static_cast<SdlSoundDevice*>(self)->copyOut(stream, len);
}

// Runs on SDL's audio thread with the device lock held.
void SdlSoundDevice::copyOut(Uint8* stream, int len) {
    uint32_t size = static_cast<uint32_t>(ring_.size());
    if (len <= 0) return;
    if (size == 0 || !playing_.load(std::memory_order_relaxed)) {
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
    }
    uint64_t played = played_.load(std::memory_order_relaxed);
    // Bytes of this period that were filled for this lap; the rest was not filled in time.
    const uint64_t filled = filledThrough_.load(std::memory_order_acquire);
    const uint32_t fresh = filled <= played ? 0u : static_cast<uint32_t>(std::min<uint64_t>(filled - played, static_cast<uint32_t>(len)));
    uint32_t cursor = static_cast<uint32_t>(played % size);
    uint32_t left = fresh;
    Uint8* out = stream;
    while (left > 0) {
        uint32_t n = std::min(left, size - cursor);
        std::memcpy(out, ring_.data() + cursor, n);
        out += n;
        left -= n;
        cursor = (cursor + n) % size;
    }
    if (fresh < static_cast<uint32_t>(len)) {
        std::memset(out, 0, static_cast<size_t>(len) - fresh);
        latePeriods_.fetch_add(1, std::memory_order_relaxed);
    }
    played_.store(played + static_cast<uint32_t>(len), std::memory_order_release);
    bell_.played(played + static_cast<uint32_t>(len));
}

uint32_t SdlSoundDevice::periodBytes() { return period_; }

uint64_t SdlSoundDevice::bytesPlayed() { return played_.load(std::memory_order_acquire); }

bool SdlSoundDevice::lock(uint32_t offset, uint32_t length, RingRegion& first, RingRegion& second) {
    first = {};
    second = {};
    uint32_t size = size_.load();
    if (device_ == 0 || size == 0 || offset >= size || length > size) return false;
    uint32_t head = std::min(length, size - offset);
    lockedOffset_ = offset;
    lockedHead_ = head;
    lockedLength_ = length;
    first = {staging_.data(), head};
    second = {staging_.data() + head, length - head};
    return true;
}

void SdlSoundDevice::unlock(const RingRegion&, const RingRegion&) {
    if (device_ == 0 || lockedLength_ == 0) return;
    SDL_LockAudioDevice(device_);
    std::memcpy(ring_.data() + lockedOffset_, staging_.data(), lockedHead_);
    std::memcpy(ring_.data(), staging_.data() + lockedHead_, lockedLength_ - lockedHead_);
    SDL_UnlockAudioDevice(device_);
    lockedLength_ = 0;
}

void SdlSoundDevice::setFilledThrough(uint64_t playedCount) {
    filledThrough_.store(playedCount, std::memory_order_release);
}

int64_t SdlSoundDevice::latePeriods() { return latePeriods_.load(std::memory_order_relaxed); }

bool SdlSoundDevice::failed(std::string* reason) {
    if (device_ == 0 || !started_) return false;
    if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED) return false;
    if (reason) *reason = "the audio device was disconnected or stopped working";
    return true;
}

void SdlSoundDevice::releaseBuffer() {
    if (device_ == 0) return;
    SDL_LockAudioDevice(device_);
    ring_.clear();
    ring_.shrink_to_fit();
    staging_.clear();
    staging_.shrink_to_fit();
    size_ = 0;
    SDL_UnlockAudioDevice(device_);
}

void SdlSoundDevice::close() {
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);
        device_ = 0;
    }
    if (subsystem_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystem_ = false;
    }
    started_ = false;
    playing_ = false;
}

}  // namespace qolv
