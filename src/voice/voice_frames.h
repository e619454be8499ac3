// The held-voice renderer: voices whose envelopes hold for the whole block, one voice at a time,
// one pass per oscillator over the block's frames, with frames in the vector lanes (AVX2: four
// frames a vector). Internal to src/voice/.
#pragma once

#include "voice/voice_block.h"

namespace qolv {

// Whether the voice sounds and its next frame's step leaves every input of the matrix as it is,
// the LFOs' values aside (each envelope idle or in its sustain at the sustain level itself, and
// the levels and modulation values stored those the step would store again). Such a voice holds
// for the whole block: nothing but a note event changes an envelope that holds.
bool voiceHoldsBlock(const Voice& voice, const WaveTables& tables);

// Renders jobs whose voices hold (voiceHoldsBlock, plan derived) over all `frames` frames, as
// renderVoiceBlocks would, with the AVX2 passes (which the processor must have; the build for
// other processors renders them with the scalar block renderer).
void renderHeldVoices(VoiceBlockJob* const* jobs, int count, const WaveTables& tables, int frames);

}  // namespace qolv
