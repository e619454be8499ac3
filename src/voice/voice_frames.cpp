// The held-voice renderer (see voice_frames.h). A voice whose envelopes hold changes, from frame
// to frame, only its LFOs and its oscillators' positions; its matrix values and filter
// coefficients change only where an LFO's move changes the bits of a modulation value, which
// splits the block into segments. So the block is rendered in passes over frames, each pass
// doing one thing for all frames: the LFO steps and the segments, the positions of each
// oscillator (serially: each frame's position is the last one's plus the step, with the loop
// handling), the reads of each oscillator with several frames in the vector lanes, the sums, the
// shaper, the filter and the output gain. Every frame's value is computed by the same IEEE
// operations on the same operands, in the same order, as renderSample computes it.
// The passes are compiled for AVX2 (voice_frames_kernel.inc); bench/README.md has the figures,
// also those of an AVX-512 build of them, which the lane kernel beats.
#include "voice/voice_frames.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "voice/osc_detail.h"
#include "voice/voice_detail.h"
#include "voice/voice_scalar.h"

namespace qolv {

namespace {

using namespace voicedetail;

// Frames a pass covers at most: the mixer's longest block, so that a block is one chunk
// (bench/README.md has the figures of 64 and 128).
constexpr int Chunk = 256;

// One voice's working arrays for a chunk of frames.
struct Work {
    // The segments: where each starts, its modulation values and its matrix values.
    int segStart[Chunk + 1];
    alignas(64) float segM1[Chunk], segM2[Chunk];
    alignas(64) int64_t segPitch1[Chunk], segPitch2[Chunk];
    alignas(64) float segAmp1[Chunk], segAmp2[Chunk];
    alignas(64) double segSg1[Chunk], segSg2[Chunk];
    alignas(64) float segCutF[Chunk], segResQ[Chunk];  // the clamped filter coefficients
    // The matrix values frame by frame.
    alignas(64) int64_t pitch1[Chunk], pitch2[Chunk];
    alignas(64) float amp1[Chunk], amp2[Chunk];
    alignas(64) double sg1[Chunk], sg2[Chunk];  // the shape gains
    alignas(64) int32_t idx1[Chunk], idxSub[Chunk], idx2[Chunk];
    alignas(64) uint32_t frac1[Chunk], fracSub[Chunk], frac2[Chunk];
    alignas(64) double ga1[Chunk], gaSub[Chunk], ga2[Chunk];  // the frame's gain times the amplitude
    alignas(64) float readLeft[Chunk], readRight[Chunk];
    alignas(64) float left[Chunk], right[Chunk];
};

// What a batch of voices (one a lane) hands from its oscillators to the filter and the output
// gain: each frame's values side by side, voice by voice.
template <int Lanes>
struct BatchOf {
    alignas(64) float left[Chunk][Lanes], right[Chunk][Lanes];
    alignas(64) float k[Chunk][Lanes], f[Chunk][Lanes], feedback[Chunk][Lanes];
};

}  // namespace

bool voiceHoldsBlock(const Voice& v, const WaveTables& tables) {
    return voiceSounding(v) && holds(v.state, v.plan, tables);
}

// The passes, for AVX2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QOLV_FRAMES_LANES 1
#pragma GCC diagnostic ignored "-Wpsabi"

#define FRAMES_W 4
#define FRAMES_TARGET __attribute__((target("avx2")))
namespace frames4 {
using Batch = BatchOf<8>;
#include "voice/voice_frames_kernel.inc"
}  // namespace frames4
#undef FRAMES_W
#undef FRAMES_TARGET

#endif

void renderHeldVoices(VoiceBlockJob* const* jobs, int count, const WaveTables& tables, int frames) {
#if defined(QOLV_FRAMES_LANES)
    // (Nothing is read from them that was not written first: no clearing.)
    Work work;
    BatchOf<8> batch;
    frames4::renderHeld(jobs, count, tables, frames, work, batch);
#else
    for (int j = 0; j < count; ++j) renderVoiceBlockScalar(*jobs[j], tables, frames);
#endif
}

}  // namespace qolv
