// Voices in vector lanes.
#include "voice/voice_lanes.h"

bool voiceLanesAvailable(VoiceDispatch) { return false; }

void renderVoiceLanes(VoiceDispatch, VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames) {
    for (int j = 0; j < count; ++j) renderVoiceBlockScalar(jobs[j], tables, frames);
}
