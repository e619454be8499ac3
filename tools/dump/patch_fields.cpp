#include "patch_fields.h"

#include <cstring>

#include "voice/voice.h"

namespace {

template <typename T>
T at(const std::array<uint8_t, 260>& p, int offset) {
    T value;
    std::memcpy(&value, p.data() + offset, sizeof value);
    return value;
}

EnvelopeFields envelope(const std::array<uint8_t, 260>& p, int offset) {
    return {at<float>(p, offset + patch::envAttack), at<float>(p, offset + patch::envDecay),
            at<float>(p, offset + patch::envSustain), at<float>(p, offset + patch::envRelease)};
}

}  // namespace


PatchFields decodePatch(const std::array<uint8_t, 260>& p) {
    PatchFields f;
    f.wave1 = p[patch::wave1];
    f.wave2 = p[patch::wave2];
    f.shape1 = at<float>(p, patch::shape1);
    f.shape2 = at<float>(p, patch::shape2);
    f.detuneA = at<float>(p, patch::detuneA);
    f.detuneB = at<float>(p, patch::detuneB);
    f.filterCutoff = at<float>(p, patch::filterCutoff);
    f.filterResonance = at<float>(p, patch::filterResonance);
    f.filterMode = static_cast<int8_t>(p[patch::filterMode]);
    f.env1 = envelope(p, patch::env1);
    f.env2 = envelope(p, patch::env2);
    f.modEnv1 = envelope(p, patch::modEnv1);
    f.modEnv2 = envelope(p, patch::modEnv2);
    f.lfo1Speed = at<float>(p, patch::lfo1Speed);
    f.lfo1Rate = at<int32_t>(p, patch::lfo1Rate);
    f.lfo2Speed = at<float>(p, patch::lfo2Speed);
    f.lfo2Rate = at<int32_t>(p, patch::lfo2Rate);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 8; ++column) f.mod[row][column] = at<float>(p, modCellOffset(row, column));
    f.subLevel = at<float>(p, patch::subLevel);
    f.subEnabled = p[patch::subEnabled];
    f.glideSpeed = at<float>(p, patch::glideSpeed);
    f.glideStep = at<int64_t>(p, patch::glideStep);
    f.outputGain = at<float>(p, patch::outputGain);
    f.shaperAmount = at<float>(p, patch::shaperAmount);
    return f;
}

std::string waveName(uint8_t code) {
    switch (code) {
    case WaveSine: return "sine";
    case WaveSaw: return "saw";
    case WaveOff: return "off";
    case WaveSample: return "sample";
    default: return std::to_string(code);
    }
}

std::string filterModeName(int8_t mode) {
    switch (mode) {
    case 0: return "lowpass";
    case 1: return "highpass";
    case 2: return "off";
    default: return std::to_string(mode);
    }
}

float neutralModCell(int row, int column) {
    const bool levelFactor = (row == ModRowEnv1 || row == ModRowEnv2) && (column == ModToLevel1 || column == ModToLevel2);
    return levelFactor ? 1.0f : 0.0f;
}
