#include "playback/fill_float.h"

#include "engine.h"

void renderFillFloat(Engine& engine, float* out, uint32_t frames, bool ringDelivered) {
    Lifecycle& life = engine.life;
    for (uint32_t i = 0; i < frames; ++i) {
        renderFrame(engine);
        out[2 * i] = engine.frame.masterLeft;
        out[2 * i + 1] = engine.frame.masterRight;
    }
    // The end of the fill, as renderFill ends it: a start sets the level to 0, and until a frame
    // has been rendered since, a level of 0 is that start and not the end of a fade-out.
    if (frames > 0) life.startPending.store(0);
    if (!(life.masterLevel.load() > 0.0f) && life.startPending.load() == 0) restartReset(engine);
    if (ringDelivered) life.audibleAdvance.store(1);
}
