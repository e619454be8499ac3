// The oscillator wave tables, the degree sine, and the 4-point interpolator.
#include <cmath>

#include "voice/voice.h"
#include "voice/voice_detail.h"

namespace qolv {

void buildWaveTables(WaveTables& tables) {
    // t advances in single precision: the rounding of each step sets both the spacing of the
    // entries and where the loop stops, hence the table length.
    const double delta = 2.2675737e-05f;
    const double stop = 1.9999887f;
    const double twoPi = 2.0 * 3.14159265358979323846;
    float t = 0.0f;
    int32_t n = 0;
    double u = 0.0;
    do {
        tables.sineTable[n] = static_cast<int16_t>(static_cast<int32_t>(std::sin(twoPi * t) * 32767.0));
        const int32_t ramp = static_cast<int32_t>(2.0 * t * 32767.0);
        tables.sawTable[n] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(ramp) & 0xFFFFu));
        n += 1;
        u = static_cast<double>(t) + delta;
        t = static_cast<float>(u);
    } while (u < stop && n < WaveTableCapacity);
    tables.waveTableLength = n;

    const double degree = 0.0174532f;
    for (int j = 0; j < 360; ++j) tables.degreeSine[j] = static_cast<float>(std::sin(j * degree));
}

float interpolate4(float ym1, float y0, float y1, float y2, uint32_t fraction, int32_t index, int32_t limit) {
    const int64_t i = index;
    if (i == 0) ym1 = 0.0f;
    if (i + 2 > limit) y1 = 0.0f;
    if (i + 3 > limit) y2 = 0.0f;
    return voicedetail::interpolateCore(ym1, y0, y1, y2, fraction);
}

}  // namespace qolv
