#include "engine/frame_loop.h"

#include <algorithm>

#include "engine/engine.h"
#include "mix/block.h"
#include "mix/mix.h"
#include "sequencer/sequencer.h"

namespace qolv {

void renderFrames(Engine& engine, int16_t* out, int frames, float* masterOut) {
    // The sequencer acts on a block's first frame only; the tracks then render the whole block
    // while the frames of the block before go through the shared mix and the bus.
    int pending = 0;
    int slot = 0;
    while (frames > 0) {
        const int n = advanceSequencerBlock(engine, std::min(frames, BlockFrames));
        startTrackBlocks(engine, n, slot);
        if (pending > 0) out = mixAndBus(engine, out, masterOut, pending, slot ^ 1);
        finishTrackBlocks(engine);
        pending = n;
        slot ^= 1;
        frames -= n;
    }
    const TrackRunner& runner = engine.frame.trackRunner;
    if (runner.rest != nullptr) runner.rest(runner.context);
    if (pending > 0) mixAndBus(engine, out, masterOut, pending, slot ^ 1);
}

void renderFrame(Engine& engine) {
    int16_t out[2];
    float master[2];
    renderFrames(engine, out, 1, master);
    engine.frame.masterLeft = master[0];
    engine.frame.masterRight = master[1];
}

void renderTracks(Engine& engine) {
    advanceSequencer(engine);
    startTrackBlocks(engine, 1, 0);
    finishTrackBlocks(engine);
    mixBlockFrame(engine, 0, 0);
}

}  // namespace qolv
