// The frame and block loop: the sequencer's events, then the voices and the tracks, then the
// shared mix and the master bus.
#pragma once

#include <cstdint>

namespace qolv {

struct Engine;

// Renders `frames` frames in blocks into `out` (left, right, left, ...). With masterOut, the
// frames' output before the conversion goes there too (left, right, ...; full scale 1.0, not
// clipped).
void renderFrames(Engine& engine, int16_t* out, int frames, float* masterOut = nullptr);
// One frame, left in the frame mix's outLeft and outRight (and masterLeft, masterRight).
void renderFrame(Engine& engine);
// One frame of the tracks alone: the sequencer's step, every track, the dry mix and the sends,
// left in the frame accumulators.
void renderTracks(Engine& engine);

}  // namespace qolv
