// Placeholder: the voice engine lands with the voice work.
#include "voice/voice.h"

void buildWaveTables(WaveTables&) {}
float interpolate4(float, float, float, float, uint32_t, int32_t, int32_t) { return 0.0f; }
void clear(Voice&) {}
// Copies PatchBytes bytes, so patchBytes must point to at least that many; voice.plan and
// voice.mods stay as they are.
void loadPatch(Voice& voice, const uint8_t* patchBytes) { std::memcpy(voice.patch, patchBytes, sizeof voice.patch); }
void startNote(Voice&) {}
void release(Voice&) {}
void updateAmpEnvelopes(Voice&, int32_t&, int32_t&) {}
void updateModEnvelopes(Voice&, const WaveTables&) {}
// Returns silence and leaves the positions, active flags and rightAccumulator as the caller passed
// them.
float renderSample(Voice&, const WaveTables&, const int16_t*, const int16_t*, uint8_t, int8_t, int32_t, int32_t,
                   float&, int32_t, float, int32_t&, int32_t&, uint64_t&, uint64_t&, uint64_t&, uint64_t) {
    return 0.0f;
}
