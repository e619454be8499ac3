/*
 * Renders each term on its own into a shared double-precision accumulator, as long as the longest
 * term, and clips the sum once at the end, so terms that exceed full scale together may still
 * cancel. Within a term each frame takes the wave value, advances the phase, then applies the
 * low-pass, the high-pass and the envelope in that order.
 */
#include "source/sample_generator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qolv {

const GeneratorSetting GeneratorSettings[10] = {
    {"seconds", &GeneratorTerm::seconds, 0, 60},       {"freq", &GeneratorTerm::freq, 0, 22050},
    {"freqEnd", &GeneratorTerm::freqEnd, 0, 22050},    {"pitchDecay", &GeneratorTerm::pitchDecay, 0, 60},
    {"amp", &GeneratorTerm::amp, -1e6, 1e6},           {"attack", &GeneratorTerm::attack, 0, 60},
    {"decay", &GeneratorTerm::decay, 0, 60},           {"lowpass", &GeneratorTerm::lowpass, 0, 22050},
    {"highpass", &GeneratorTerm::highpass, 0, 22050},  {"seed", nullptr, 0, 4294967295.0},
};

const char* const GeneratorWaveNames[4] = {"sine", "saw", "square", "noise"};

std::vector<int16_t> generateSamples(const std::vector<GeneratorTerm>& terms, int rate) {
    size_t total = 0;
    // Lengths truncate to whole frames. The loop below uses the same expression for n, so k stays
    // inside acc.
    for (const auto& t : terms) total = std::max(total, size_t(t.seconds * rate));
    std::vector<double> acc(total, 0.0);
    const double twoPi = 6.283185307179586;
    for (const auto& t : terms) {
        size_t n = size_t(t.seconds * rate);
        double freqEnd = std::isnan(t.freqEnd) ? t.freq : t.freqEnd;
        double phase = 0, low = 0, high = 0;
        // A zero state would stay zero through the shifts and xors and give a constant -1, so seed
        // 0 is replaced.
        uint32_t rng = t.seed ? t.seed : 0x9E3779B9u;
        double aLow = t.lowpass > 0 ? 1.0 - std::exp(-twoPi * t.lowpass / rate) : 1.0;
        double aHigh = t.highpass > 0 ? 1.0 - std::exp(-twoPi * t.highpass / rate) : 0.0;
        for (size_t k = 0; k < n; ++k) {
            double time = double(k) / rate;
            double x;
            switch (t.wave) {
                case GeneratorWave::Noise:
                    rng ^= rng << 13;
                    rng ^= rng >> 17;
                    rng ^= rng << 5;
                    // The top 24 bits, 0..16777215, map to -1 up to just below 1.
                    x = double(rng >> 8) / 8388608.0 - 1.0;
                    break;
                case GeneratorWave::Sine: x = std::sin(twoPi * phase); break;
                case GeneratorWave::Saw: x = 2.0 * phase - 1.0; break;
                default: x = phase < 0.5 ? 1.0 : -1.0; break;
            }
            // With pitchDecay 0 the pitch is freqEnd from the first frame and freq has no effect.
            double f = freqEnd + (t.freq - freqEnd) * (t.pitchDecay > 0 ? std::exp(-time / t.pitchDecay) : 0.0);
            phase += f / rate;
            // Saw and square need the phase in 0 to below 1.
            phase -= std::floor(phase);
            if (t.lowpass > 0) {
                low += aLow * (x - low);
                x = low;
            }
            if (t.highpass > 0) {
                // high follows the slow part of x, and subtracting it leaves the fast part.
                high += aHigh * (x - high);
                x -= high;
            }
            double env = (t.attack > 0 && time < t.attack) ? time / t.attack : 1.0;
            if (t.decay > 0) env *= std::exp(-time / t.decay);
            acc[k] += t.amp * 32767.0 * env * x;
        }
    }
    std::vector<int16_t> out(total);
    // The clamp must precede the cast, because converting an out-of-range double to int16_t is
    // undefined.
    for (size_t k = 0; k < total; ++k) out[k] = int16_t(std::clamp(acc[k], -32767.0, 32767.0));
    return out;
}

}  // namespace qolv
