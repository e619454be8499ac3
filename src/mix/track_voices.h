// The voices of a track's block as templates over the size of the batch of patch voices:
// one track's group (renderVoiceGroup) or every track's voices of a block (renderBlockTracks).
#pragma once


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mix/sample_player.h"
#include "mix/track_parts.h"
#include "voice/voice_block.h"

namespace qolv::trackmix {

// Voices [begin, end) of track t over `frames` frames: each sounding voice's sample path, and
// the patch voices among them added to `pending`. Each voice's outputs and where its sample path
// stopped are left in the track's scratch under the voice's number.
template <int Capacity>
void prepareVoiceGroup(MixParts& engine, int t, int begin, int end, int frames, VoiceJobs<Capacity>& pending) {
    TrackBlock& b = engine.trackState[t].block;
    for (int v = begin; v < end; ++v) {
        const int index = t * VoicesPerTrack + v;
        VoiceSlot& s = engine.slots[index];
        Voice& voice = engine.voices[index];
        const bool samplePath = takesSamplePath(s, voice);
        const bool patchPath = takesPatchPath(voice);
        b.sounding[v] = samplePath || patchPath;
        b.sampleEnd[v] = samplePath ? renderSamplePath(s, frames, b.sampleLeft[v], b.sampleRight[v], b.level[v]) : 0;
        b.patchEnd[v] = 0;
        if (!patchPath) continue;

        // The level moves on every frame the patch path renders; where the sample path ran,
        // it has moved it already.
        float* level = b.level[v];
        float* gain = b.gain[v];
        float repeat[2];
        const bool repeats = fillMovedLevels(level, b.sampleEnd[v], frames, s.currentLevel, s.targetLevel, &repeat);
        const double zoneLevel = s.zoneLevel;
        int i = 0;
        if (repeats && b.sampleEnd[v] == 0) {
            // The gains of levels that alternate between two values alternate as well.
            const float ga = static_cast<float>(zoneLevel * repeat[0]);
            const float gb = static_cast<float>(zoneLevel * repeat[1]);
            for (; i + 2 <= frames; i += 2) {
                gain[i] = ga;
                gain[i + 1] = gb;
            }
            if (i < frames) gain[i++] = ga;
        }
#if defined(__SSE2__)
        // In SSE2 lanes: each frame's double product rounded to float, as below.
        const __m128d zone = _mm_set1_pd(zoneLevel);
        for (; i + 4 <= frames; i += 4) {
            const __m128 l = _mm_loadu_ps(level + i);
            const __m128d low = _mm_mul_pd(zone, _mm_cvtps_pd(l));
            const __m128d high = _mm_mul_pd(zone, _mm_cvtps_pd(_mm_movehl_ps(l, l)));
            _mm_storeu_ps(gain + i, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
        }
#endif
        for (; i < frames; ++i) gain[i] = static_cast<float>(zoneLevel * level[i]);

        pending.track[pending.count] = static_cast<int16_t>(t);
        pending.voice[pending.count] = static_cast<int16_t>(v);
        VoiceBlockJob& job = pending.jobs[pending.count++];
        job.voice = &voice;
        const bool looped = s.loopMode > LoopModeOff;
        job.source.sampleLeft = s.sampleLeft;
        job.source.sampleRight = s.sampleRight;
        job.source.channels = s.channels;
        job.source.loopMode = s.loopMode;
        job.source.end = looped ? s.loopEnd : static_cast<int32_t>(s.endIndex);
        job.source.loopLength = looped ? s.loopLength : 0;
        job.source.playLimit = static_cast<int32_t>(s.length);
        job.source.targetStep = s.targetStep;
        job.osc.osc1Active = s.osc1Active;
        job.osc.osc2Active = s.osc2Active;
        job.osc.pos1 = s.pos1;
        job.osc.pos2 = s.pos2;
        job.osc.posSub = s.posSub;
        job.gain = gain;
        job.outLeft = b.patchLeft[v];
        job.outRight = b.patchRight[v];
        job.rendered = 0;
    }
}

// Renders the gathered patch voices and puts their oscillators and where they stopped back.
template <int Capacity>
void renderVoiceJobs(MixParts& engine, VoiceJobs<Capacity>& pending, int frames) {
    if (pending.count == 0) return;
    renderVoiceBlocks(pending.jobs, pending.count, engine.waves, frames);
    for (int j = 0; j < pending.count; ++j) {
        const int t = pending.track[j];
        const int v = pending.voice[j];
        const VoiceBlockJob& job = pending.jobs[j];
        TrackBlock& b = engine.trackState[t].block;
        VoiceSlot& s = engine.slots[t * VoicesPerTrack + v];
        s.osc1Active = job.osc.osc1Active;
        s.osc2Active = job.osc.osc2Active;
        s.pos1 = job.osc.pos1;
        s.pos2 = job.osc.pos2;
        s.posSub = job.osc.posSub;
        b.patchEnd[v] = job.rendered;
        if (job.rendered > b.sampleEnd[v]) s.currentLevel = b.level[v][job.rendered - 1];
    }
    pending.count = 0;
}

}  // namespace qolv::trackmix
