// The fields of an instrument patch (PatchBytes bytes), decoded and named as the song source names them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "song/format.h"

using namespace qolv;

struct EnvelopeFields {
    float attack = 0, decay = 0, sustain = 0, release = 0;
};

struct PatchFields {
    uint8_t wave1 = 0, wave2 = 0;
    float shape1 = 0, shape2 = 0;
    float detuneA = 0, detuneB = 0;
    float filterCutoff = 0, filterResonance = 0;
    int8_t filterMode = 0;
    EnvelopeFields env1, env2, modEnv1, modEnv2;
    float lfo1Speed = 0, lfo2Speed = 0;
    int32_t lfo1Rate = 0, lfo2Rate = 0;
    float mod[4][8] = {};  // rows mod1, mod2, env1, env2; columns toShape1 .. toResonance
    float subLevel = 0;
    uint8_t subEnabled = 0;
    float glideSpeed = 0;
    int64_t glideStep = 0;
    float outputGain = 0, shaperAmount = 0;
};

PatchFields decodePatch(const std::array<uint8_t, PatchBytes>& patch);

// The song source's name of a wave code (WaveNames), or the byte in decimal.
std::string waveName(uint8_t code);
// The song source's name of a filter mode (FilterModeNames), or the value in decimal.
std::string filterModeName(int8_t mode);
// ModRowNames and ModColumnNames: the song source's names of the matrix rows and columns.
#include "source/source_fields.h"
// The value of a matrix cell in the neutral matrix: 1 for the four envelope level factors, else 0.
float neutralModCell(int row, int column);
