#include "engine/frame_loop.h"

#include <algorithm>

#include "engine/engine.h"
#include "mix/block.h"
#include "mix/mix.h"
#include "sequencer/sequencer.h"

namespace qolv {

namespace {

// On this thread: block after block, the tracks of each (renderBlockTracks) while the frames of
// the block before go through the shared mix and the bus.
void renderBlocks(Engine& engine, int16_t* out, int frames, float* masterOut) {
    SequencerParts& sequencer = engine.sequencerParts;
    MixParts& mix = engine.mixParts;
    int pending = 0;
    int slot = 0;
    while (frames > 0) {
        const int n = advanceSequencerBlock(sequencer, std::min(frames, BlockFrames));
        renderBlockTracks(mix, n, slot);
        if (pending > 0) out = mixAndBus(mix, out, masterOut, pending, slot ^ 1);
        pending = n;
        slot ^= 1;
        frames -= n;
    }
    if (pending > 0) mixAndBus(mix, out, masterOut, pending, slot ^ 1);
}

// On a track pool, a stretch at a time: the sequencer's step of the stretch's first frame (with
// every track done with the stretch before), the frames that follow up to its next event, and
// the stretch's blocks on the pool, each track's back to back. Meanwhile this thread runs each
// block through the shared mix and the bus as its tracks finish it; the last block of a stretch
// goes through them while the pool renders the next stretch.
void renderStretches(Engine& engine, const StretchRunner& runner, int16_t* out, int frames, float* masterOut) {
    SequencerParts& sequencer = engine.sequencerParts;
    MixParts& mix = engine.mixParts;
    uint32_t sequence = 0;  // blocks begun in this call
    int pending = 0;        // frames of the block `sequence - 1`, rendered and not yet mixed
    while (frames > 0) {
        const int n = advanceSequencerBlock(sequencer, std::min(frames, StretchBlocks * BlockFrames));
        int sizes[StretchBlocks];
        int count = 0;
        for (int left = n; left > 0; left -= BlockFrames) sizes[count++] = std::min(left, BlockFrames);
        runner.start(runner.context, mix, sizes, count, sequence);
        if (pending > 0) {
            out = mixAndBus(mix, out, masterOut, pending, static_cast<int>((sequence - 1) % BlockOutputs));
            runner.mixed(runner.context, sequence - 1);
        }
        for (int k = 0; k + 1 < count; ++k) {
            runner.wait(runner.context, k);
            out = mixAndBus(mix, out, masterOut, sizes[k], static_cast<int>((sequence + k) % BlockOutputs));
            runner.mixed(runner.context, sequence + k);
        }
        runner.wait(runner.context, count - 1);
        pending = sizes[count - 1];
        sequence += static_cast<uint32_t>(count);
        frames -= n;
    }
    if (runner.rest != nullptr) runner.rest(runner.context);
    if (pending > 0) mixAndBus(mix, out, masterOut, pending, static_cast<int>((sequence - 1) % BlockOutputs));
}

}  // namespace

void renderFrames(Engine& engine, int16_t* out, int frames, float* masterOut) {
    // The sequencer acts on a block's first frame only; inside a block its steps only count.
    const StretchRunner& runner = engine.stretchRunner;
    if (runner.start != nullptr)
        renderStretches(engine, runner, out, frames, masterOut);
    else
        renderBlocks(engine, out, frames, masterOut);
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
    renderBlockTracks(engine.mixParts, 1, 0);
    mixBlockFrame(engine.mixParts, 0, 0);
}

}  // namespace qolv
