// The voices of a track's block: each sounding voice's sample path (sample_player.cpp) and
// patch path (the voice layer's block renderers, with the patch voices of many tracks in one
// call), and their sum in voice order.
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mix/sample_player.h"
#include "mix/track_parts.h"
#include "mix/track_voices.h"
#include "voice/arith.h"
#include "voice/voice_block.h"

namespace qolv {

namespace trackmix {

// Voices [begin, end) of track t over `frames` frames, sample and patch paths.
void renderVoiceGroup(MixParts& engine, int t, int begin, int end, int frames) {
    VoiceJobs<BlockVoices> pending;
    prepareVoiceGroup(engine, t, begin, end, frames, pending);
    renderVoiceJobs(engine, pending, frames);
}

namespace {

// sum[i] = sum[i] + (a[i] + b[i]) for i below n, four frames per SSE2 operation.
inline void addBothInto(float* sum, const float* a, const float* b, int n) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(sum + i, _mm_add_ps(_mm_loadu_ps(sum + i), _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i))));
#endif
    for (; i < n; ++i) sum[i] = sum[i] + (a[i] + b[i]);
}

// sum[i] = sum[i] + a[i] for i in [first, end).
inline void addInto(float* sum, const float* a, int first, int end) {
    int i = first;
#if defined(__SSE2__)
    for (; i + 4 <= end; i += 4) _mm_storeu_ps(sum + i, _mm_add_ps(_mm_loadu_ps(sum + i), _mm_loadu_ps(a + i)));
#endif
    for (; i < end; ++i) sum[i] = sum[i] + a[i];
}

}  // namespace

VoiceSpan sumVoices(MixParts& engine, int t, int first, TrackBlockOutput& out) {
    const TrackBlock& b = engine.trackState[t].block;
    const int voiceCount = clampCount(engine.song.tracks[t].voiceCount);
    float* const left = out.left + first;
    float* const right = out.right + first;
    VoiceSpan span;
    for (int v = 0; v < voiceCount; ++v) {
        if (!b.sounding[v]) continue;
        const int index = t * VoicesPerTrack + v;
        const VoiceSlot& s = engine.slots[index];
        const int sEnd = b.sampleEnd[v];
        const int pEnd = b.patchEnd[v];
        if (s.channels == 2) span.stereoEnd = std::max(span.stereoEnd, sEnd);
        if (s.channels == 2 && playsSampleAsWave(engine.voices[index])) span.stereoEnd = std::max(span.stereoEnd, pEnd);
        span.activeEnd = std::max({span.activeEnd, sEnd, pEnd});
        // A voice's outputs are its sample path's plus its patch path's; the track sum, which
        // starts at +0 and so is never -0, adds them unchanged whatever the sign of a zero.
        const float* sl = b.sampleLeft[v];
        const float* sr = b.sampleRight[v];
        const float* pl = b.patchLeft[v];
        const float* pr = b.patchRight[v];
        const int both = std::min(sEnd, pEnd);
        addBothInto(left, sl, pl, both);
        addBothInto(right, sr, pr, both);
        addInto(left, sl, both, sEnd);
        addInto(right, sr, both, sEnd);
        addInto(left, pl, both, pEnd);
        addInto(right, pr, both, pEnd);
    }
    return span;
}

VoiceSpan renderVoices(MixParts& engine, int t, int first, int frames, TrackBlockOutput& out) {
    renderVoiceGroup(engine, t, 0, clampCount(engine.song.tracks[t].voiceCount), frames);
    return sumVoices(engine, t, first, out);
}

void releaseTrack(MixParts& engine, int t) {
    const int voiceCount = clampCount(engine.song.tracks[t].voiceCount);
    for (int v = 0; v < voiceCount; ++v) {
        const int index = t * VoicesPerTrack + v;
        releaseVoiceSlot(engine.slots[index], engine.voices[index]);
    }
}

}  // namespace trackmix

using namespace trackmix;

void renderTrackVoices(MixParts& engine, int t, int group, int frames) {
    if (!trackEnabled(engine, t)) return;  // rendered by renderTrackTail, around its releases
    const int voiceCount = clampCount(engine.song.tracks[t].voiceCount);
    const int per = BlockVoices / VoiceGroups;
    renderVoiceGroup(engine, t, std::min(group * per, voiceCount), std::min((group + 1) * per, voiceCount), frames);
}

}  // namespace qolv
