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
    SequencerParts& sequencer = engine.sequencerParts;
    MixParts& mix = engine.mixParts;
    int pending = 0;
    int slot = 0;
    while (frames > 0) {
        const int n = advanceSequencerBlock(sequencer, std::min(frames, BlockFrames));
        startTrackBlocks(mix, n, slot);
        if (pending > 0) out = mixAndBus(mix, out, masterOut, pending, slot ^ 1);
        finishTrackBlocks(mix);
        pending = n;
        slot ^= 1;
        frames -= n;
    }
    const TrackRunner& runner = engine.frame.trackRunner;
    if (runner.rest != nullptr) runner.rest(runner.context);
    if (pending > 0) mixAndBus(mix, out, masterOut, pending, slot ^ 1);
}

void renderFrame(Engine& engine) {
    int16_t out[2];
    float master[2];
    renderFrames(engine, out, 1, master);
    engine.frame.masterLeft = master[0];
    engine.frame.masterRight = master[1];
}

void renderTracks(Engine& engine) {
    advanceSequencer(engine.sequencerParts);
    startTrackBlocks(engine.mixParts, 1, 0);
    finishTrackBlocks(engine.mixParts);
    mixBlockFrame(engine.mixParts, 0, 0);
}

}  // namespace qolv
