// Per-sample voice rendering: oscillators and sub-oscillator over the wave tables or the
// note's sample data, the waveshaper, the voice filter and the output gain.
#include <cmath>

#include "voice/arith.h"
#include "voice/voice.h"
#include "voice/voice_detail.h"

namespace {

using voicedetail::cell;
using voicedetail::field;

constexpr double Two32 = 4294967296.0;
constexpr double Two29 = 536870912.0;
constexpr int TableScale = 65;  // a step of 1.0 moves a table oscillator 65 entries

// Where an oscillator reads: a wave table played as a forward loop, or the zone's data.
struct Source {
    const int16_t* left;
    const int16_t* right;
    int32_t end;
    int32_t loopLength;
    int32_t limit;
    int8_t loopMode;
    bool table;
};

inline Source sourceFor(uint8_t wave, const WaveTables& tables, const int16_t* sampleLeft,
                        const int16_t* sampleRight, int8_t loopMode, int32_t end, int32_t loopLength,
                        int32_t playLimit) {
    const int32_t n = tables.waveTableLength;
    if (wave == WaveSine) return {tables.sineTable, tables.sineTable, n, n, n, 1, true};
    if (wave == WaveSaw) return {tables.sawTable, tables.sawTable, n, n, n, 1, true};
    return {sampleLeft, sampleRight, end, loopLength, playLimit, loopMode, false};
}

// The index an oscillator reads at; only the reading is limited, never the position.
inline int32_t readIndex(const Source& s, uint64_t pos) {
    int32_t i = static_cast<int32_t>(static_cast<uint32_t>(pos >> 32));
    if (s.loopMode == 0) {
        const uint32_t last = static_cast<uint32_t>(s.end) - 2u;
        if (static_cast<uint32_t>(i) > last) i = static_cast<int32_t>(last);
    }
    if (i < 0) i = 0;
    return i;
}

inline float tap(const int16_t* d, int64_t k, int32_t limit) {
    return (k >= 0 && k < limit) ? static_cast<float>(d[k]) : 0.0f;
}

// One channel at index i (i >= 0). Entries outside 0..limit-1 count as 0 and are not read.
// With shaping, a positive entry at i scales all four inputs by the shape gain.
inline float readChannel(const int16_t* d, int32_t i, uint32_t fraction, int32_t limit, bool shaping,
                         double shapeGain) {
    float ym1, y0, y1, y2;
    if (i >= 1 && static_cast<int64_t>(i) + 3 <= limit) {
        ym1 = d[i - 1];
        y0 = d[i];
        y1 = d[i + 1];
        y2 = d[i + 2];
    } else {
        const int64_t k = i;
        ym1 = tap(d, k - 1, limit);
        y0 = tap(d, k, limit);
        y1 = tap(d, k + 1, limit);
        y2 = tap(d, k + 2, limit);
    }
    if (shaping && y0 > 0.0f) {
        ym1 = static_cast<float>(shapeGain * ym1);
        y0 = static_cast<float>(shapeGain * y0);
        y1 = static_cast<float>(shapeGain * y1);
        y2 = static_cast<float>(shapeGain * y2);
    }
    return voicedetail::interpolateCore(ym1, y0, y1, y2, fraction);
}

// Rule G: the step moves linearly toward its target; a step of 0 (fresh voice) jumps.
inline uint64_t glideTo(uint64_t current, uint64_t target, int64_t glide) {
    if (glide == 0 || current == 0) return target;
    if (static_cast<int64_t>(target) > static_cast<int64_t>(current)) {
        current += static_cast<uint64_t>(glide);
        if (static_cast<int64_t>(current) > static_cast<int64_t>(target)) current = target;
    } else {
        current -= static_cast<uint64_t>(glide);
        if (static_cast<int64_t>(current) < static_cast<int64_t>(target)) current = target;
    }
    return current;
}

// Rule L: advance by increment plus offset (never less than 16/2^32), then the loop end
// handling on the whole part; the fraction is kept.
inline void advance(uint64_t& pos, uint64_t increment, uint64_t offset, const Source& s, uint8_t& reverse,
                    int32_t& active) {
    uint64_t step = increment + offset;
    if (static_cast<int64_t>(step) < 16) step = 16;
    const bool backwards = reverse == 1;
    if (backwards) {
        if ((pos >> 32) != 0) pos -= step;
    } else {
        pos += step;
    }
    uint32_t w = static_cast<uint32_t>(pos >> 32);
    const uint32_t e = static_cast<uint32_t>(s.end);
    const uint32_t lp = static_cast<uint32_t>(s.loopLength);
    const int32_t start = static_cast<int32_t>(e - lp);
    switch (s.loopMode) {
        case 0:
            if (!backwards) {
                if (w >= e) {
                    w = e;
                    active = 0;
                }
            } else if (static_cast<int32_t>(w) <= 0) {
                w = 0;
                active = 0;
            }
            break;
        case 1:
            if (!backwards) {
                if (w >= e) w -= lp;
            } else if (static_cast<int32_t>(w) <= start) {
                w += lp;
            }
            break;
        case 2:
            if (!backwards) {
                if (w >= e) {
                    w = e;
                    reverse = 1;
                }
            } else if (static_cast<int32_t>(w) <= start) {
                w = static_cast<uint32_t>(start);
                reverse = 0;
            }
            break;
        default:
            break;
    }
    pos = (static_cast<uint64_t>(w) << 32) | (pos & 0xFFFFFFFFu);
}

// The pitch offset of oscillator 1 or 2 (mod2 never moves the pitch).
inline int64_t pitchOffset(const Voice& v, int column) {
    const double sum = static_cast<double>(cell(v, ModRowMod1, column)) * v.mod1 +
                       static_cast<double>(cell(v, ModRowEnv1, column)) * v.env1.level +
                       static_cast<double>(cell(v, ModRowEnv2, column)) * v.env2.level;
    return trunc64(sum * Two32);
}

// Sum over the four modulation rows of one column.
inline double modulationSum(const Voice& v, int column) {
    return static_cast<double>(cell(v, ModRowMod1, column)) * v.mod1 +
           static_cast<double>(cell(v, ModRowMod2, column)) * v.mod2 +
           static_cast<double>(cell(v, ModRowEnv1, column)) * v.env1.level +
           static_cast<double>(cell(v, ModRowEnv2, column)) * v.env2.level;
}

inline float amplitude(const Voice& v, int column, float noLfo, float level) {
    return static_cast<float>((static_cast<double>(cell(v, ModRowMod1, column)) * v.mod1 +
                               static_cast<double>(cell(v, ModRowMod2, column)) * v.mod2 + noLfo) *
                              level);
}

inline float twoPole(const Voice& v, float& b0, float& b1, float input) {
    // The 1.0 added at the input keeps the state away from denormals in silence; the low-pass
    // output carries it as an offset of 1.
    const double x = static_cast<double>(input) + 1.0;
    b0 = static_cast<float>(static_cast<double>(v.filterK) * b0 +
                            static_cast<double>(v.filterF) * (x + static_cast<double>(v.filterFeedback) * (b0 - static_cast<double>(b1))));
    b1 = static_cast<float>(static_cast<double>(v.filterK) * b1 + static_cast<double>(v.filterF) * b0);
    if (static_cast<int8_t>(v.patch[patch::filterMode]) == 0) return b1;
    return static_cast<float>(x - b1);
}

}  // namespace

float shape(float v, float a) {
    const float x = static_cast<float>(static_cast<double>(v) * static_cast<double>(3.0518509e-05f));
    const double ax = std::fabs(static_cast<double>(x));
    const double da = a;
    const double numerator = (32767.0 * x) * (ax + da);
    const double denominator = (static_cast<double>(x) * x + (da - 1.0) * ax) + 1.0;
    return static_cast<float>(numerator / denominator);
}

void updateFilterCoefficients(Voice& voice) {
    const double cut = static_cast<double>(field(voice, patch::filterCutoff)) + modulationSum(voice, ModToCutoff);
    const double res =
        static_cast<double>(field(voice, patch::filterResonance)) + modulationSum(voice, ModToResonance);
    const float f = cut < 0.05f ? 0.05f : (cut > 0.9f ? 0.9f : static_cast<float>(cut));
    const float q = res < 0.05f ? 0.05f : (res > 0.98f ? 0.98f : static_cast<float>(res));
    // The feedback costs a division; it only changes when the clamped coefficients do.
    if (f != voice.filterF || q != voice.filterQ) {
        voice.filterF = f;
        voice.filterQ = q;
        voice.filterK = 1.0f - f;
        voice.filterFeedback = static_cast<float>(static_cast<double>(q) * (1.0 + 1.0 / static_cast<double>(voice.filterK)));
    }
}

float filterSampleLeft(Voice& voice, float input) { return twoPole(voice, voice.filterLeft1, voice.filterLeft2, input); }

float filterSampleRight(Voice& voice, float input) {
    return twoPole(voice, voice.filterRight1, voice.filterRight2, input);
}

float renderSample(Voice& voice, const WaveTables& tables, const int16_t* sampleLeft, const int16_t* sampleRight,
                   uint8_t channels, int8_t loopMode, int32_t end, int32_t loopLength, float& rightAccumulator,
                   int32_t playLimit, float gain, int32_t& osc1Active, int32_t& osc2Active, uint64_t& pos1,
                   uint64_t& pos2, uint64_t& posSub, uint64_t targetStep) {
    Voice& v = voice;
    v.voiceLeft = 0.0f;
    v.voiceRight = 0.0f;
    const bool stereo = channels == 2;
    const uint8_t wave1 = effectiveWave(v.patch[patch::wave1]);
    const uint8_t wave2 = effectiveWave(v.patch[patch::wave2]);
    const int64_t glide = patchInt64(v.patch, patch::glideStep);
    const double g = gain;

    const float shape1 = field(v, patch::shape1);
    const bool shaping1 = shape1 != 0.0f;
    const double shapeGain1 = shaping1 ? 2.0 * (modulationSum(v, ModToShape1) * shape1) : 1.0;

    // Oscillator 1.
    int64_t p1 = 0;
    bool haveP1 = false;
    if (v.env1.stage != StageIdle && wave1 != WaveOff) {
        v.amp1 = amplitude(v, ModToLevel1, v.noLfo1, v.level1);
        if (osc1Active != 0) {
            v.step1 = glideTo(v.step1, targetStep, glide);
            p1 = pitchOffset(v, ModToPitch1);
            haveP1 = true;
            const Source s = sourceFor(wave1, tables, sampleLeft, sampleRight, loopMode, end, loopLength, playLimit);
            if (s.left != nullptr) {
                const uint64_t scale = s.table ? TableScale : 1;
                const int32_t i = readIndex(s, pos1);
                const uint32_t x = static_cast<uint32_t>(pos1);
                const float left = readChannel(s.left, i, x, s.limit, shaping1, shapeGain1);
                v.voiceLeft = static_cast<float>(static_cast<double>(left) * g * v.amp1);
                if (stereo) {
                    const float right = s.table                ? left
                                        : s.right != nullptr ? readChannel(s.right, i, x, s.limit, shaping1, shapeGain1)
                                                             : 0.0f;
                    v.voiceRight = static_cast<float>(static_cast<double>(right) * g * v.amp1);
                }
                advance(pos1, v.step1 * scale, static_cast<uint64_t>(p1) * scale, s, v.reverse1, osc1Active);
            }
        }
    }

    // Oscillator 2.
    if (v.env2.stage != StageIdle && wave2 != WaveOff && osc2Active != 0) {
        const uint64_t target2 = targetStep +
                                 static_cast<uint64_t>(trunc64(static_cast<double>(field(v, patch::detuneA)) * Two29)) +
                                 static_cast<uint64_t>(trunc64(static_cast<double>(field(v, patch::detuneB)) * Two29));
        v.step2 = glideTo(v.step2, target2, glide);
        const int64_t p2 = pitchOffset(v, ModToPitch2);
        const Source s = sourceFor(wave2, tables, sampleLeft, sampleRight, loopMode, end, loopLength, playLimit);
        if (s.left != nullptr) {
            v.amp2 = amplitude(v, ModToLevel2, v.noLfo2, v.level2);
            const float shape2 = field(v, patch::shape2);
            const bool shaping2 = shape2 != 0.0f;
            const double shapeGain2 = shaping2 ? 2.0 * (modulationSum(v, ModToShape2) * shape2) : 1.0;
            const uint64_t scale = s.table ? TableScale : 1;
            const int32_t i = readIndex(s, pos2);
            const uint32_t x = static_cast<uint32_t>(pos2);
            const float left = readChannel(s.left, i, x, s.limit, shaping2, shapeGain2);
            v.voiceLeft = static_cast<float>(v.voiceLeft + static_cast<double>(left) * g * v.amp2);
            if (stereo) {
                const float right = s.table                ? left
                                    : s.right != nullptr ? readChannel(s.right, i, x, s.limit, shaping2, shapeGain2)
                                                         : 0.0f;
                v.voiceRight = static_cast<float>(v.voiceRight + static_cast<double>(right) * g * v.amp2);
            }
            advance(pos2, v.step2 * scale, static_cast<uint64_t>(p2) * scale, s, v.reverse2, osc2Active);
        }
    }

    // Sub-oscillator: oscillator 1's waveform at half its step. Without data it is silent but
    // its position still moves.
    if (v.patch[patch::subEnabled] != 0 && wave1 != WaveOff && osc1Active != 0) {
        if (!haveP1) p1 = pitchOffset(v, ModToPitch1);
        const Source s = sourceFor(wave1, tables, sampleLeft, sampleRight, loopMode, end, loopLength, playLimit);
        const uint64_t scale = s.table ? TableScale : 1;
        const uint64_t increment = static_cast<uint64_t>(static_cast<int64_t>(v.step1) / 2) * scale;
        const uint64_t offset = static_cast<uint64_t>(p1 / 2) * scale;
        if (s.left != nullptr) {
            const double subLevel = field(v, patch::subLevel);
            const int32_t i = readIndex(s, posSub);
            const uint32_t x = static_cast<uint32_t>(posSub);
            const float left = readChannel(s.left, i, x, s.limit, shaping1, shapeGain1);
            v.voiceLeft = static_cast<float>(v.voiceLeft + static_cast<double>(left) * g * v.amp1 * subLevel);
            if (stereo && !s.table) {
                const float right =
                    s.right != nullptr ? readChannel(s.right, i, x, s.limit, shaping1, shapeGain1) : 0.0f;
                v.voiceRight = static_cast<float>(v.voiceRight + static_cast<double>(right) * g * v.amp1 * subLevel);
            }
        }
        advance(posSub, increment, offset, s, v.reverseSub, osc1Active);
    }

    const float shaperAmount = field(v, patch::shaperAmount);
    const bool shaping = shaperAmount != 1.0f;
    const bool filtering = static_cast<int8_t>(v.patch[patch::filterMode]) < 2;
    const float outputGain = field(v, patch::outputGain);

    if (shaping) v.voiceLeft = shape(v.voiceLeft, shaperAmount);
    if (filtering) {
        updateFilterCoefficients(v);
        v.voiceLeft = filterSampleLeft(v, v.voiceLeft);
    }
    v.voiceLeft *= outputGain;

    if (stereo) {
        if (shaping) v.voiceRight = shape(v.voiceRight, shaperAmount);
        if (filtering) v.voiceRight = filterSampleRight(v, v.voiceRight);
        v.voiceRight *= outputGain;
        rightAccumulator += v.voiceRight;
    }

    voicedetail::ampEnvelopes(v, osc1Active, osc2Active);
    voicedetail::modEnvelopes(v, tables);
    return v.voiceLeft;
}
