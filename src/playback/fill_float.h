// The master bus output of a stretch of frames as floats, before the 16-bit conversion: the
// frames renderFill renders, with the same checks at the end of the fill.
#pragma once

#include <cstdint>

struct Engine;

// Renders `frames` frames and stores each frame's masterLeft and masterRight (full scale 1.0,
// not clipped) interleaved in out[0 .. 2 * frames), then runs renderFill's two end-of-fill
// checks. One call renders and checks exactly as renderFill over frames * FrameBytes bytes.
void renderFillFloat(Engine& engine, float* out, uint32_t frames, bool ringDelivered);
