#include "voice/voice_block.h"

void renderVoiceBlocks(VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames) {
    for (int j = 0; j < count; ++j) {
        VoiceBlockJob& job = jobs[j];
        Voice& v = *job.voice;
        const VoiceSource& s = job.source;
        OscState& o = job.osc;
        int n = 0;
        for (; n < frames; ++n) {
            if (v.env1.stage == StageIdle && v.env2.stage == StageIdle) break;
            float right = 0.0f;
            job.outLeft[n] = renderSample(v, tables, s.sampleLeft, s.sampleRight, s.channels, s.loopMode, s.end,
                                          s.loopLength, right, s.playLimit, job.gain[n], o.osc1Active, o.osc2Active,
                                          o.pos1, o.pos2, o.posSub, s.targetStep);
            job.outRight[n] = right;
        }
        job.rendered = n;
    }
}
