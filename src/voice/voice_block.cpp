// Block rendering of patch voices: the per-sample loop and the dispatch to the scalar block
// renderer (voice_scalar.cpp) and the lane renderers (voice_lanes.cpp).
#include "voice/voice_block.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "voice/voice_lanes.h"
#include "voice/voice_scalar.h"

namespace qolv {

namespace {

void renderPerSample(VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames) {
    for (int j = 0; j < count; ++j) {
        VoiceBlockJob& job = jobs[j];
        Voice& v = *job.voice;
        const VoiceSource& s = job.source;
        OscState& o = job.osc;
        int n = 0;
        for (; n < frames; ++n) {
            if (!voiceSounding(v)) break;
            float right = 0.0f;
            job.outLeft[n] = renderSample(v, tables, s.sampleLeft, s.sampleRight, s.channels, s.loopMode, s.end,
                                          s.loopLength, right, s.playLimit, job.gain[n], o.osc1Active, o.osc2Active,
                                          o.pos1, o.pos2, o.posSub, s.targetStep);
            job.outRight[n] = right;
        }
        job.rendered = n;
    }
}

}  // namespace

// Returns string literals, which the caller must not free. A value outside the enum gives
// "unknown".
const char* voiceDispatchName(VoiceDispatch level) {
    switch (level) {
        case VoiceDispatchPerSample:
            return "per-sample";
        case VoiceDispatchScalar:
            return "scalar";
        case VoiceDispatchSse2:
            return "sse2";
        case VoiceDispatchAvx2:
            return "avx2";
        case VoiceDispatchAvx512:
            return "avx512";
    }
    return "unknown";
}

// The first two levels need no special instructions. The lane levels depend on both the build and
// the processor, so voiceLanesAvailable answers for them.
bool voiceDispatchAvailable(VoiceDispatch level) {
    switch (level) {
        case VoiceDispatchPerSample:
        case VoiceDispatchScalar:
            return true;
        case VoiceDispatchSse2:
        case VoiceDispatchAvx2:
        case VoiceDispatchAvx512:
            return voiceLanesAvailable(level);
    }
    return false;
}

VoiceDispatch voiceDispatchBest() {
    static const VoiceDispatch best = [] {
#if !defined(__wasm__)
        // QOLV_VOICE_DISPATCH names a level to use instead (for measuring one level through the
        // whole engine); a level this processor cannot run, or an unknown name, is ignored. (The
        // WebAssembly build has one level and no environment: its module imports nothing for it.)
        if (const char* forced = std::getenv("QOLV_VOICE_DISPATCH")) {
            for (int k = 0; k < VoiceDispatchCount; ++k) {
                const VoiceDispatch level = static_cast<VoiceDispatch>(k);
                if (std::strcmp(forced, voiceDispatchName(level)) == 0 && voiceDispatchAvailable(level)) return level;
            }
        }
#endif
        for (VoiceDispatch level : {VoiceDispatchAvx512, VoiceDispatchAvx2})
            if (voiceDispatchAvailable(level)) return level;
        return VoiceDispatchScalar;
    }();
    return best;
}

void renderVoiceBlocksWith(VoiceDispatch level, VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames) {
    switch (level) {
        case VoiceDispatchPerSample:
            renderPerSample(jobs, count, tables, frames);
            return;
        case VoiceDispatchSse2:
        case VoiceDispatchAvx2:
        case VoiceDispatchAvx512:
            // A lane level that can't run here drops to the scalar loop below, which gives the
            // same samples, instead of executing instructions the processor lacks.
            if (voiceLanesAvailable(level)) {
                // Takes the whole array in one call so that jobs with like plans can be grouped
                // into lanes; the scalar loop has no use for that and goes job by job.
                renderVoiceLanes(level, jobs, count, tables, frames);
                return;
            }
            break;
        case VoiceDispatchScalar:
            break;
    }
    for (int j = 0; j < count; ++j) renderVoiceBlockScalar(jobs[j], tables, frames);
}

void renderVoiceBlocks(VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames) {
    renderVoiceBlocksWith(voiceDispatchBest(), jobs, count, tables, frames);
}

}  // namespace qolv
