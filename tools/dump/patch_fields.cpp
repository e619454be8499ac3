/*
 * Decodes the packed bytes of a patch into a PatchFields struct and gives codes their printable
 * names. decodePatch reads single bytes directly and wider values through at(), with envelope()
 * gathering four floats from one base offset. The name helpers work on the decoded codes and share
 * no state with it.
 */
#include "patch_fields.h"

#include <cstring>

#include "voice/voice.h"

using namespace qolv;

namespace {

// Copying avoids an unaligned or wrongly typed read through a cast pointer. Bytes are taken in the
// machine's order, and offset + sizeof(T) must stay within PatchBytes.
template <typename T>
T at(const std::array<uint8_t, PatchBytes>& p, int offset) {
    T value;
    std::memcpy(&value, p.data() + offset, sizeof value);
    return value;
}

EnvelopeFields envelope(const std::array<uint8_t, PatchBytes>& p, int offset) {
    return {at<float>(p, offset + EnvAttack), at<float>(p, offset + EnvDecay),
            at<float>(p, offset + EnvSustain), at<float>(p, offset + EnvRelease)};
}

}  // namespace


PatchFields decodePatch(const std::array<uint8_t, PatchBytes>& p) {
    PatchFields f;
    f.wave1 = p[PatchWave1];
    f.wave2 = p[PatchWave2];
    f.shape1 = at<float>(p, PatchShape1);
    f.shape2 = at<float>(p, PatchShape2);
    f.detuneA = at<float>(p, PatchDetuneA);
    f.detuneB = at<float>(p, PatchDetuneB);
    f.filterCutoff = at<float>(p, PatchFilterCutoff);
    f.filterResonance = at<float>(p, PatchFilterResonance);
    // Read as signed: 0xFF becomes -1.
    f.filterMode = static_cast<int8_t>(p[PatchFilterMode]);
    f.env1 = envelope(p, PatchEnv1);
    f.env2 = envelope(p, PatchEnv2);
    f.modEnv1 = envelope(p, PatchModEnv1);
    f.modEnv2 = envelope(p, PatchModEnv2);
    f.lfo1Speed = at<float>(p, PatchLfo1Speed);
    f.lfo1Rate = at<int32_t>(p, PatchLfo1Rate);
    f.lfo2Speed = at<float>(p, PatchLfo2Speed);
    f.lfo2Rate = at<int32_t>(p, PatchLfo2Rate);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 8; ++column) f.mod[row][column] = at<float>(p, modCellOffset(row, column));
    f.subLevel = at<float>(p, PatchSubLevel);
    f.subEnabled = p[PatchSubEnabled];
    f.glideSpeed = at<float>(p, PatchGlideSpeed);
    f.glideStep = at<int64_t>(p, PatchGlideStep);
    f.outputGain = at<float>(p, PatchOutputGain);
    f.shaperAmount = at<float>(p, PatchShaperAmount);
    return f;
}

// A code missing from the table is returned as its decimal number.
std::string waveName(uint8_t code) {
    const char* name = WaveNames.nameOf(code);
    return name ? name : std::to_string(code);
}

std::string filterModeName(int8_t mode) {
    const char* name = FilterModeNames.nameOf(mode);
    return name ? name : std::to_string(mode);
}

// The envelope rows give 1 in the two level columns, where the value counts as a factor; other
// cells give 0.
float neutralModCell(int row, int column) {
    const bool levelFactor = (row == ModRowEnv1 || row == ModRowEnv2) && (column == ModToLevel1 || column == ModToLevel2);
    return levelFactor ? 1.0f : 0.0f;
}
