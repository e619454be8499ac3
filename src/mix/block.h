// The mixer's block steps, between the track mixer and the master bus.
#pragma once

#include <cstdint>

namespace qolv {

struct MixParts;

// Every track of a block of `frames` frames into block output `slot`, on this thread (a pool
// runs renderTrackVoices and renderTrackTail per track instead).
void renderBlockTracks(MixParts& engine, int frames, int slot);
// Frame `frame` of block output `slot` through the shared part of the track mixer, in track
// order: the chorus low-passes, the dry mix and the sends, added to the frame accumulators.
void mixBlockFrame(MixParts& engine, int frame, int slot);
// The shared part of the mix and master bus steps 3 to 9 for `frames` frames of block output
// `slot`, written to out (left, right, ...) and, with masterOut, the output before the
// conversion to masterOut (both advanced past the frames). The frame accumulators are left as
// the last frame leaves them. Returns out past the frames.
int16_t* mixAndBus(MixParts& engine, int16_t* out, float*& masterOut, int frames, int slot);

}  // namespace qolv
