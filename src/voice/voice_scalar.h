// Block rendering of patch voices, one voice at a time with its running state in locals for the
// block: the scalar dispatch level, and the renderer the lane levels leave their last few voices
// to. Internal to src/voice/.
#pragma once

#include "voice/voice_block.h"

namespace qolv {

// One voice over a block (see VoiceBlockJob).
void renderVoiceBlockScalar(VoiceBlockJob& job, const WaveTables& tables, int frames);

}  // namespace qolv
