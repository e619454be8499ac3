#include "app/player.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "audio_out/output.h"
#include "engine/control.h"
#include "engine/engine.h"
#include "engine/feed.h"

namespace qolv {

int loadAndStart(Output& output, const uint8_t* image, size_t imageSize, std::string* reason) {
    Engine& engine = output.engine;
    // No frame may be rendered between the load and the start: the stream then begins exactly
    // as an offline render of the image does.
    std::lock_guard<std::mutex> hold(output.renderLock);
    if (!loadSong(engine, image, imageSize, 0, reason)) return 0;
    clearBytesDelivered(output);
    output.framesRendered = 0;
    output.paused.store(false);
    output.pauseGain = 1.0f;
    // Mutes belong to the song they were made for; the volume stays as the listener set it.
    for (int t = 0; t < MaxTracks; ++t) setTrackMuted(engine, t, false);
    startPlayback(engine);
    return 1;
}

void stopPlayback(Output& output) {
    Engine& engine = output.engine;
    const Lifecycle& life = engine.life;
    armRestartReset(engine);
    while (life.resetDone.load() == 0 && output.feeding.load() != 0 && !outputFailed(output)) {
        beginFadeOut(engine);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool faded = false;
    uint64_t fadeHeardAt = 0;
    {
        std::lock_guard<std::mutex> hold(output.renderLock);
        faded = life.resetDone.load() != 0;
        // Without the feeder's reset (no feed, or a failed device) the sequencer is halted here,
        // so that no later frame reads the pattern memory released below.
        if (!faded) haltSequencer(engine);
        releasePatternStore(engine);
        fadeHeardAt = output.writtenThrough.load();
    }
    // The fade is in the ring but not yet heard: closing now would cut it off with a click.
    if (faded) waitUntilPlayed(output, fadeHeardAt);
}

}  // namespace qolv
