// Streaming output: the looping ring, the feeder thread and the FillCallback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qolv {

struct Engine;
struct SongTables;
class SoundDevice;

// The streaming output of one engine: the ring on its device, the feeder thread that keeps it
// filled, and the render lock. It belongs to the player; the engine knows nothing of it.
struct Output {
    explicit Output(Engine& e) : engine(e) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    Engine& engine;
    // Held by the FillCallback for a whole visit, and by whoever writes the engine's tables
    // while the feeder may render (the load and the start of playback).
    std::mutex renderLock;
    int32_t latencyMs = 0;
    int32_t bufferBytes = 0;
    uint32_t lastPlayCursor = 0;
    std::atomic<int32_t> feeding{0};
    std::atomic<int32_t> feederIdle{0};
    std::atomic<int64_t> bytesDelivered{0};
    // The device and the feeder thread; the device belongs to whoever opened the output.
    SoundDevice* device = nullptr;
    bool bufferCreated = false;
    std::thread feeder;
    std::atomic<int32_t> feederQuit{0};
    std::atomic<int32_t> feederStarted{0};  // the feeder has set its name and priority
    // The feeder's own: the device's played-byte count at the last visit, which tells a visit
    // how many whole laps of the ring the cursor went round since the previous one.
    uint64_t lastBytesPlayed = 0;
    // The device's played-byte count at which every byte written so far will have been played:
    // a visit writes the stretch just behind the cursor, heard one ring later.
    std::atomic<uint64_t> writtenThrough{0};
    // Device periods that were not filled in time (the device counts them), as the feeder saw
    // them last and as they stood when the output closed; underruns(output) reads them live.
    std::atomic<int64_t> underruns{0};
    // Nanoseconds primeRing took to render the whole ring.
    int64_t primeNanos = 0;
    bool primed = false;
    // A visit that finds fewer bytes than this played since the last one leaves them for the
    // next (not after a hold-up of a whole ring).
    uint32_t minVisitBytes = 0;  // primeRing has filled the ring since the last startFeed
    // Nanoseconds the feeder has spent rendering (the fill callbacks), for the player to tell
    // whether one thread keeps up.
    std::atomic<int64_t> renderNanos{0};
    // The threads that render, as the player's session sets them up (RenderThreads): 0
    // chooses, 1 (the default) the feeder alone, N the feeder and N - 1 workers.
    int renderThreads = 1;
    // When not -1, an eventfd that the feeder adds 1 to after a visit that moved the heard
    // position (audibleOrderIndex, audibleRow), so that a console can sleep until then instead
    // of polling. Set before openOutput; its owner closes it after closeOutput.
    int heardFd = -1;
    int64_t lastHeard = -1;  // the feeder's own: the heard position after its last visit

    // Live control, written under the render lock. While paused the fills write silence and
    // the engine stands still. framesRendered counts the frames rendered since the start of
    // playback; when it reaches stopAtFrame (unless -1) the fade-out begins. pendingSong,
    // when set, is swapped in (swapSong) at the next row boundary; the fill then moves it to
    // swappedSong, which holds the old song from then on.
    std::atomic<bool> paused{false};
    float pauseGain = 1.0f;  // the fill's own: the pause's ramp, 1 playing, 0 paused
    int64_t framesRendered = 0;
    int64_t stopAtFrame = -1;
    SongTables* pendingSong = nullptr;
    SongTables* swappedSong = nullptr;
};

// Builds the wave tables, opens `device`, creates the ring for latencyMs, starts the feeder
// thread and the looping playback. Returns 1 when open and feeding; 0 with the reason (what
// was created so far stays in place until closeOutput).
int openOutput(Output& output, SoundDevice& device, int32_t latencyMs, std::string* reason = nullptr);
// openOutput without the start of the feed: the device stays stopped until startFeed, so that
// a song can be loaded and the ring filled first (primeRing).
int openOutputStopped(Output& output, SoundDevice& device, int32_t latencyMs, std::string* reason = nullptr);
// Renders the whole ring from the cursor, as a visit does that found the whole ring played, so
// that the first lap the device plays is whole. Before startFeed; takes the render lock.
void primeRing(Output& output);
// While it lives, the calling thread runs at the feeder's priority (where it may): for the
// song's load and the ring's prime, which the device waits for, so that players and other
// work at the feeder's priority or below do not hold up the start. The thread's nice value
// is put back at the end.
class FeederPriority {
public:
    FeederPriority();
    ~FeederPriority();
    FeederPriority(const FeederPriority&) = delete;
    FeederPriority& operator=(const FeederPriority&) = delete;

private:
    int before_ = 0;
    bool raised_ = false;
};

// Device periods not filled in time so far (live while the output is open, the final count after).
int64_t underruns(Output& output);
// The bytes a feeder's visit waits for, for a device that takes `periodBytes` from a ring of
// `ringBytes` at once: whole periods, two where they fit in half of the ring (the engine's state
// is brought back into the caches half as often), else one, so that more than half of the ring
// is still queued when a visit begins. A period of more than half of the ring: half of it.
uint32_t visitBytes(uint32_t periodBytes, uint32_t ringBytes);
// Stops the feed, ends the feeder thread, releases the ring and closes the device.
void closeOutput(Output& output);

int createStream(Output& output, int32_t latencyMs, std::string* reason = nullptr);
void startFeed(Output& output);
void stopFeed(Output& output);
void closeStream(Output& output);

// The feeder thread's body: while `feeding` is set, a visit each time the device has played
// what the last one left for it (it sleeps on the device's bell in between), until asked to quit.
void feederLoop(Output& output);
// One visit: takes the render lock, fills the stretch the play cursor has passed since the
// last visit, counts it delivered.
void feederVisit(Output& output);

void clearBytesDelivered(Output& output);

// renderFill over the region, with the ring counted delivered once more than its size has
// been delivered; a pause fades out over 334 frames (the stop's fade) and then writes silence
// with the engine standing, and a resume rises over as many; a pending song swapped in at its row boundary, and the
// fade-out begun at stopAtFrame. The caller holds output.renderLock.
void fillCallback(Output& output, uint8_t* region, uint32_t bytes);

// Waits until the device has played through `playedCount` (a writtenThrough value), for at most
// the time of the ring plus one device period; returns at once when the output is not
// feeding or its device has failed. True when the device got there.
bool waitUntilPlayed(Output& output, uint64_t playedCount);

// True when the device has been lost or has failed since the output was opened.
bool outputFailed(Output& output, std::string* reason = nullptr);

}  // namespace qolv
