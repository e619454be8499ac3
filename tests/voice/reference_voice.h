// The literal model of the voice (changes when the voice's defined behaviour changes); see
// reference_voice.cpp.
#pragma once

#include <cstdint>

#include "voice/voice.h"

using namespace qolv;

namespace reference {

// interpolate4 and shape take plain values and no voice, so they can be checked on single numbers;
// the other functions work on a Voice passed by reference and leave their results in it.
float interpolate4(float ym1, float y0, float y1, float y2, uint32_t fraction, int32_t index, int32_t limit);
void clear(Voice& voice);
void loadPatch(Voice& voice, const uint8_t* patchBytes);
void startNote(Voice& voice);
void release(Voice& voice);
void updateAmpEnvelopes(Voice& voice, int32_t& osc1Active, int32_t& osc2Active);
void updateModEnvelopes(Voice& voice, const WaveTables& tables);
float shape(float v, float a);
void updateFilterCoefficients(Voice& voice);
float filterSampleLeft(Voice& voice, float input);
float filterSampleRight(Voice& voice, float input);
// The activity flags and the three positions belong to the caller and are changed through
// references. A run beside another renderer therefore needs its own copies of these as well as of
// the Voice.
float renderSample(Voice& voice, const WaveTables& tables, const int16_t* sampleLeft, const int16_t* sampleRight,
                   uint8_t channels, int8_t loopMode, int32_t end, int32_t loopLength, float& rightAccumulator,
                   int32_t playLimit, float gain, int32_t& osc1Active, int32_t& osc2Active, uint64_t& pos1,
                   uint64_t& pos2, uint64_t& posSub, uint64_t targetStep);

}  // namespace reference
