// Samples made from a formula: a sum of terms (sine, saw, square or noise), each with its own
// length, pitch glide, envelope and one-pole filters, computed in double precision and
// clipped to ±32767. Deterministic: the same terms always give the same samples.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace qolv {

enum class GeneratorWave { Sine, Saw, Square, Noise };

struct GeneratorTerm {
    GeneratorWave wave = GeneratorWave::Sine;
    double seconds = 0.5;  // the term's length; the longest term sets the sample length
    double freq = 440;     // start frequency in Hz (not used by noise)
    double freqEnd = std::numeric_limits<double>::quiet_NaN();  // NaN: the same as freq
    double pitchDecay = 0.05;  // time constant (s) of the glide from freq to freqEnd
    double amp = 0.8;          // peak amplitude, 1 = full scale
    double attack = 0;         // linear fade-in (s)
    double decay = 0;          // time constant (s) of the exponential decay; 0 = none
    double lowpass = 0;        // one-pole low-pass cutoff (Hz); 0 = none
    double highpass = 0;       // one-pole high-pass cutoff (Hz); 0 = none
    uint32_t seed = 1;         // noise seed
};

// A setting of a term as the source names it (`key=value`), with the values it accepts.
struct GeneratorSetting {
    const char* key;
    double GeneratorTerm::*value;  // null for seed, the one integer setting
    double lo, hi;
};
extern const GeneratorSetting GeneratorSettings[10];

// The names of the waves in the source, in the order of GeneratorWave.
extern const char* const GeneratorWaveNames[4];

// The summed terms at `rate` samples per second.
std::vector<int16_t> generateSamples(const std::vector<GeneratorTerm>& terms, int rate);

}  // namespace qolv
