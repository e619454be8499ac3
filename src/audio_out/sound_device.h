// The sound device behind the output: a looping ring of 16-bit stereo frames at 44100 frames
// per second that the device plays from its play cursor. Two implementations: SDL2 audio
// (sdl_device.h) and a manual clock for tests (manual_device.h).
#pragma once

#include <cstdint>
#include <string>

#include "audio_out/played_bell.h"
#include "engine/feed.h"  // SampleRate, FrameBytes

namespace qolv {

// One locked stretch of the ring. A stretch that wraps comes as two regions.
struct RingRegion {
    uint8_t* data = nullptr;
    uint32_t bytes = 0;
};

class SoundDevice {
public:
    virtual ~SoundDevice() = default;

    // Opens the device, not yet playing. False with the reason when there is no device.
    virtual bool open(std::string* reason) = 0;
    // Creates the ring of bufferBytes (whole frames), silent.
    virtual bool createBuffer(uint32_t bufferBytes, std::string* reason) = 0;
    // Plays the ring in a loop from the play cursor; stop halts the cursor where it is.
    virtual void play() = 0;
    virtual void stop() = 0;
    // Bytes played since the ring was created, whole laps counted; the play cursor (the byte
    // offset in the ring of the next frame to be played) is this count modulo the ring size.
    virtual uint64_t bytesPlayed() = 0;
    // Bytes the device takes from the ring at once (its period): the played count moves in
    // steps of about this size.
    virtual uint32_t periodBytes() = 0;
    // Locks the stretch of `length` bytes from `offset` (length at most the ring): the part up
    // to the end of the ring in `first`, the rest from offset 0 in `second` (0 bytes unless
    // the stretch wraps). While locked, the device reads nothing of the ring. False when the
    // stretch cannot be locked; then nothing is locked and the regions are empty.
    virtual bool lock(uint32_t offset, uint32_t length, RingRegion& first, RingRegion& second) = 0;
    virtual void unlock(const RingRegion& first, const RingRegion& second) = 0;
    // The played count below which the ring holds frames written for the lap being played
    // (everything before it has been filled in time). A device period that reaches past it
    // was not filled in time: the device counts it as an underrun and plays silence for the
    // part beyond it, never the ring's content of an earlier lap. Starts at 0 with the ring.
    virtual void setFilledThrough(uint64_t playedCount) = 0;
    // The device periods counted so far that were not filled in time. Safe from any thread.
    virtual int64_t latePeriods() = 0;
    // True once the device has been lost or failed while open; `reason` says what happened.
    // Safe to call from any thread.
    virtual bool failed(std::string* reason) = 0;
    // Releases the ring, then the device.
    virtual void releaseBuffer() = 0;
    virtual void close() = 0;

    // Rung by the device after each move of its played count (PlayedBell::played), for a
    // feeder that sleeps until the count reaches what it waits for.
    PlayedBell& bell() { return bell_; }

protected:
    PlayedBell bell_;
};

}  // namespace qolv
