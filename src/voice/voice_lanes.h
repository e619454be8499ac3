// The lane renderers: several voices at once, one voice per vector lane. Internal to src/voice/.
#pragma once

#include "voice/voice_block.h"

namespace qolv {

// Whether the processor can run the lane renderer of this level (VoiceDispatchSse2 and up).
bool voiceLanesAvailable(VoiceDispatch level);
void renderVoiceLanes(VoiceDispatch level, VoiceBlockJob* jobs, int count, const WaveTables& tables, int frames);

}  // namespace qolv
