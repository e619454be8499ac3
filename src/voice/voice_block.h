// Block rendering of patch voices: many frames of many voices in one call, between two events
// of the sequencer (nothing outside the voice changes what it renders inside a block).
#pragma once

#include <cstdint>

#include "voice/voice.h"

namespace qolv {

// What a voice reads besides its own record; fixed between note events.
struct VoiceSource {
    const int16_t* sampleLeft = nullptr;
    const int16_t* sampleRight = nullptr;
    uint8_t channels = 0;
    int8_t loopMode = 0;
    int32_t end = 0;
    int32_t loopLength = 0;
    int32_t playLimit = 0;
    uint64_t targetStep = 0;
};

// The oscillator flags and positions a voice advances; copied in before a block and out after it.
struct OscState {
    int32_t osc1Active = 0, osc2Active = 0;
    uint64_t pos1 = 0, pos2 = 0, posSub = 0;
};

// One voice's part of a block. `gain[i]` is the voice's level for frame i. The voice renders
// frame after frame, as renderSample would, until `frames` frames are done or, before a frame,
// both amplitude envelopes are idle; `rendered` receives the count of frames it rendered.
// outLeft[i] and outRight[i] receive frame i's left result and right accumulator (which starts
// at 0 for every frame); entries from `rendered` on are left as they are.
struct VoiceBlockJob {
    Voice* voice = nullptr;
    VoiceSource source;
    OscState osc;
    const float* gain = nullptr;
    float* outLeft = nullptr;
    float* outRight = nullptr;
    int rendered = 0;
};

// Renders `count` jobs of `frames` frames each. The jobs are independent (distinct voices).
// Runs at the fastest dispatch level this processor has. The lane levels fill their vectors
// from the jobs of one call, so one call with many voices (every track's, where the blocks of
// the tracks end at the same frames) renders faster than many calls with few.
void renderVoiceBlocks(VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames);

// The ways renderVoiceBlocks can run. Every level gives the same bits; the lane levels render
// several voices at once, one voice per vector lane.
enum VoiceDispatch : int {
    VoiceDispatchPerSample = 0,  // renderSample frame by frame
    VoiceDispatchScalar = 1,     // one voice at a time, its state in locals for the block
    VoiceDispatchSse2 = 2,       // voices in lanes, 4 per pair of SSE2 vectors (slower than scalar: never chosen)
    VoiceDispatchAvx2 = 3,       // voices in lanes, 4 per AVX2 vector
    VoiceDispatchAvx512 = 4,     // voices in lanes, 8 per AVX-512 vector
};
constexpr int VoiceDispatchCount = 5;

const char* voiceDispatchName(VoiceDispatch level);
// Whether this processor can run the level.
bool voiceDispatchAvailable(VoiceDispatch level);
// The level renderVoiceBlocks uses: AVX-512 where the processor has it, else AVX2, else scalar;
// or the level the environment variable QOLV_VOICE_DISPATCH names (per-sample, scalar, sse2,
// avx2, avx512), where the processor can run it (not in the WebAssembly build, which has the
// scalar level alone). Decided once, on the first call.
VoiceDispatch voiceDispatchBest();
// renderVoiceBlocks at a given level, which must be available.
void renderVoiceBlocksWith(VoiceDispatch level, VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames);

}  // namespace qolv
