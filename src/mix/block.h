// The mixer's block steps, between the track mixer and the master bus.
#pragma once

struct Engine;

// Every track's renderTrackBlock for a block of `frames` frames.
void renderTrackBlocks(Engine& engine, int frames);
// Frame `frame` of the block through the shared part of the track mixer, in track order: the
// chorus low-passes, the dry mix and the sends, added to the frame accumulators.
void mixBlockFrame(Engine& engine, int frame);
