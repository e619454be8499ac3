// Placeholder: streaming output lands with the player work.
#include "audio_out/output.h"

#include "engine.h"

int32_t ringBytesForLatency(int32_t) { return 0; }
void clearBytesDelivered(Engine& engine) { engine.output.bytesDelivered.store(0); }
void fillCallback(Engine&, uint8_t*, uint32_t) {}
