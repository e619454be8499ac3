// The literal model of the voice (changes when the voice's defined behaviour changes): each
// step written as the voice is defined, with no shortcut, for the differential test to compare
// the engine against. Test-only; a speed-up of the engine never changes it. It touches only the
// Voice fields the definition names.
#include "reference_voice.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace qolv;

namespace reference {

// Unknown codes count as off. This matters to sourceFor, which treats whatever is neither sine nor
// saw as sample data.
inline uint8_t effectiveWave(uint8_t code) {
    return (code == WaveSine || code == WaveSaw || code == WaveSample) ? code : WaveOff;
}

// Cells are read from the patch bytes on each use, so a newly loaded patch acts on the next step
// without a new note.
inline float cell(const Voice& v, int row, int column) { return patchFloat(v.patch, modCellOffset(row, column)); }
inline float field(const Voice& v, int offset) { return patchFloat(v.patch, offset); }

// One step of an envelope; single precision throughout. Returns true on the step where a
// release ends.
inline bool stepEnvelope(Envelope& e, float sustain) {
    switch (e.stage) {
        case StageAttack:
            e.level += e.attackStep;
            e.counter += 1.0f;
            // The attack lasts the length rounded up: with 2.5 the count passes 1 and 2 and ends
            // at 3. The level is clamped only on this last step, and only downward, so a sum that
            // rounds to just under 1 stays there until the decay.
            if (e.counter >= e.attackLength) {
                if (e.level > 1.0f) e.level = 1.0f;
                e.counter = 0.0f;
                e.stage = StageDecay;
            }
            return false;
        case StageDecay:
            e.level -= e.decayStep;
            e.counter += 1.0f;
            if (e.counter >= e.decayLength) {
                // Assigning the sustain value drops the rounding error gathered by the
                // subtractions.
                e.level = sustain;
                e.counter = 0.0f;
                e.stage = StageSustain;
            }
            return false;
        case StageSustain:
            e.level = sustain;
            return false;
        case StageRelease:
            e.level -= e.releaseStep;
            e.counter += 1.0f;
            // Strictly greater, unlike attack and decay, so a release of length 2 takes 3 steps.
            // Changing it to >= would end whole-number lengths one sample early.
            if (e.counter > e.releaseLength) {
                e.level = 0.0f;
                e.counter = 0.0f;
                e.stage = StageIdle;
                return true;
            }
            return false;
        default:
            return false;
    }
}

inline float sustainOf(const Voice& v, int envOffset) { return field(v, envOffset + EnvSustain); }

// Both envelopes step before the levels are computed, so level1 and level2 hold the new envelope
// values. When a release ends, the oscillator's flag and step go to 0; the zero step makes glideTo
// jump straight to the target on the next note, whereas a note restarted earlier glides from the
// old step.
inline void ampEnvelopes(Voice& v, int32_t& osc1Active, int32_t& osc2Active) {
    if (stepEnvelope(v.state.env1, sustainOf(v, PatchEnv1))) {
        v.state.step1 = 0;
        osc1Active = 0;
    }
    if (stepEnvelope(v.state.env2, sustainOf(v, PatchEnv2))) {
        v.state.step2 = 0;
        osc2Active = 0;
    }
    // The env2 cell is a plain factor here, not multiplied by env2's level, so a 0 in either cell
    // mutes the oscillator. With level 1 and cells 0.5 and 0.25 the result is 0.125.
    v.state.level1 = v.state.env1.level * cell(v, ModRowEnv1, ModToLevel1) * cell(v, ModRowEnv2, ModToLevel1);
    v.state.level2 = v.state.env2.level * cell(v, ModRowEnv1, ModToLevel2) * cell(v, ModRowEnv2, ModToLevel2);
    // This 1 stands in for the LFO sum in renderSample, which multiplies the level by (sum +
    // noLfo). Without it an oscillator with no LFO cell on its level would be silent; with one,
    // the LFO sum alone scales the level.
    v.state.noLfo1 =
        (cell(v, ModRowMod1, ModToLevel1) == 0.0f && cell(v, ModRowMod2, ModToLevel1) == 0.0f) ? 1.0f : 0.0f;
    v.state.noLfo2 =
        (cell(v, ModRowMod1, ModToLevel2) == 0.0f && cell(v, ModRowMod2, ModToLevel2) == 0.0f) ? 1.0f : 0.0f;
}

// One degree every rate + 1 samples; the counter wraps instead of overflowing for huge rates.
inline void stepLfo(int32_t& index, int32_t& counter, int32_t rate) {
    // The caller has already added 1 to the counter. With rate 3 it reaches 4 on the fourth sample
    // and moves the index. At the largest int32 rate the test never succeeds and the index stays
    // put.
    if (counter > rate) {
        index += 1;
        counter = 0;
        // Keeps the index in 0..359, the range used to read degreeSine.
        if (index > 359) index = 0;
    }
}

inline void modEnvelopes(Voice& v, const WaveTables& tables) {
    // The addition is done unsigned because signed overflow is undefined in C++.
    v.state.lfo1Counter = static_cast<int32_t>(static_cast<uint32_t>(v.state.lfo1Counter) + 1u);
    v.state.lfo2Counter = static_cast<int32_t>(static_cast<uint32_t>(v.state.lfo2Counter) + 1u);
    // The returned end of release is ignored: a finished modulation envelope stops no oscillator.
    // Its LFO index keeps turning, but the product below is 0. The envelope steps first, so the
    // product uses its new level.
    stepEnvelope(v.state.modEnv1, sustainOf(v, PatchModEnv1));
    stepLfo(v.state.lfo1Index, v.state.lfo1Counter, patchInt32(v.patch, PatchLfo1Rate));
    v.state.mod1 = tables.degreeSine[v.state.lfo1Index] * v.state.modEnv1.level;
    stepEnvelope(v.state.modEnv2, sustainOf(v, PatchModEnv2));
    stepLfo(v.state.lfo2Index, v.state.lfo2Counter, patchInt32(v.patch, PatchLfo2Rate));
    v.state.mod2 = tables.degreeSine[v.state.lfo2Index] * v.state.modEnv2.level;
}

// The interpolator's polynomial, inputs already limited to the data. Coefficients are the
// single-precision values of the five-decimal constants; the arithmetic is double.
inline float interpolateCore(float ym1, float y0, float y1, float y2, uint32_t fraction) {
    // Maps the fraction to -0.5..0.5, centred between y0 and y1. The even and odd sums below are
    // the symmetric and antisymmetric parts around that centre, so at fraction 2^31 z is 0 and
    // only c0 remains.
    const double z = static_cast<double>(fraction) * (1.0 / 4294967296.0) - 0.5;
    const double even1 = static_cast<double>(y1) + y0;
    const double odd1 = static_cast<double>(y1) - y0;
    const double even2 = static_cast<double>(y2) + ym1;
    const double odd2 = static_cast<double>(y2) - ym1;
    const double c0 = even1 * static_cast<double>(0.45868f) + even2 * static_cast<double>(0.04131f);
    const double c1 = odd1 * static_cast<double>(0.48068f) + odd2 * static_cast<double>(0.17577f);
    const double c2 = even2 * static_cast<double>(0.24614f) - even1 * static_cast<double>(0.24618f);
    const double c3 = odd2 * static_cast<double>(0.10174f) - odd1 * static_cast<double>(0.3603f);
    // The curve smooths and does not pass through the entries: at fraction 0 the result is about
    // 0.59 * y0 + 0.20 * (ym1 + y1), not y0.
    return static_cast<float>(((c3 * z + c2) * z + c1) * z + c0);
}



inline int64_t trunc64(double v) {
    // Casting an out-of-range double is undefined, so the range is tested first. The upper bound
    // is exclusive because 2^63 does not fit. NaN fails both comparisons and also gives the
    // minimum.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
    return std::numeric_limits<int64_t>::min();
}


namespace {

// Turns patch times into lengths in steps, 1024 per unit, so an attack of 0.5 becomes 512 steps of
// 1/512. The patch has to be loaded before this runs. releaseStep is left alone because it depends
// on the level reached when release is called.
void setUpEnvelope(Envelope& e, const Voice& v, int envOffset) {
    const float attack = field(v, envOffset + EnvAttack);
    const float decay = field(v, envOffset + EnvDecay);
    const float sustain = field(v, envOffset + EnvSustain);
    const float releaseParam = field(v, envOffset + EnvRelease);
    e.stage = StageAttack;
    e.level = 0.0f;
    e.counter = 0.0f;
    e.attackLength = attack * 1024.0f;
    e.decayLength = decay * 1024.0f;
    e.releaseLength = releaseParam * 1024.0f;
    // Raising short and negative lengths to 1 keeps the divisions below away from zero.
    if (e.attackLength < 1.0f) e.attackLength = 1.0f;
    if (e.decayLength < 1.0f) e.decayLength = 1.0f;
    if (e.releaseLength < 1.0f) e.releaseLength = 1.0f;
    e.attackStep = 1.0f / e.attackLength;
    // Negative when sustain is above 1, so the decay then climbs toward it.
    e.decayStep = (1.0f - sustain) / e.decayLength;
}

void releaseEnvelope(Envelope& e) {
    // Idle and already releasing envelopes are skipped; a second release would otherwise take a
    // smaller slope from the lowered level and start the count again.
    if (e.stage == StageAttack || e.stage == StageDecay || e.stage == StageSustain) {
        e.stage = StageRelease;
        // Dividing the present level by the full length makes the fade last equally long from any
        // level: 0.3 over 1024 steps falls by 0.3 / 1024 each.
        e.releaseStep = e.level / e.releaseLength;
        e.counter = 0.0f;
    }
}

}  // namespace

// Restarts envelopes, LFOs and play directions from the loaded patch. step1, step2 and the filter
// state are kept on purpose, so a glide begins at the previous pitch and the filter runs on. Play
// positions belong to the caller and are not reset here.
void startNote(Voice& voice) {
    voice.state.reverse1 = voice.state.reverse2 = voice.state.reverseSub = 0;
    // renderSample reads the levels before it steps the envelopes, so the oscillators add nothing
    // to the first sample of a note.
    voice.state.level1 = voice.state.level2 = 0.0f;
    voice.state.noLfo1 = voice.state.noLfo2 = 0.0f;
    voice.state.mod1 = voice.state.mod2 = 0.0f;
    voice.state.lfo1Index = voice.state.lfo2Index = 0;
    voice.state.lfo1Counter = voice.state.lfo2Counter = 0;
    setUpEnvelope(voice.state.env1, voice, PatchEnv1);
    setUpEnvelope(voice.state.env2, voice, PatchEnv2);
    setUpEnvelope(voice.state.modEnv1, voice, PatchModEnv1);
    setUpEnvelope(voice.state.modEnv2, voice, PatchModEnv2);
}

void release(Voice& voice) {
    releaseEnvelope(voice.state.env1);
    releaseEnvelope(voice.state.env2);
    releaseEnvelope(voice.state.modEnv1);
    releaseEnvelope(voice.state.modEnv2);
}

// For stepping amp envelopes on their own. renderSample already does this for each sample, so
// calling both would run the envelopes at double speed.
void updateAmpEnvelopes(Voice& voice, int32_t& osc1Active, int32_t& osc2Active) {
    ampEnvelopes(voice, osc1Active, osc2Active);
}

void updateModEnvelopes(Voice& voice, const WaveTables& tables) { modEnvelopes(voice, tables); }


// Silences the voice but keeps its patch, envelope lengths and LFO positions; startNote recomputes
// the last two. Zero steps make the next note start at its target pitch without a glide.
void clear(Voice& voice) {
    for (Envelope* e : {&voice.state.env1, &voice.state.env2, &voice.state.modEnv1, &voice.state.modEnv2}) {
        e->stage = StageIdle;
        e->level = 0.0f;
        e->counter = 0.0f;
    }
    voice.state.mod1 = 0.0f;
    voice.state.mod2 = 0.0f;
    voice.state.step1 = 0;
    voice.state.step2 = 0;
    // Only the two amp envelopes lose their attack step. The modulation envelopes keep theirs, and
    // the ClearKeepsThePatch test checks this difference.
    voice.state.env1.attackStep = 0.0f;
    voice.state.env2.attackStep = 0.0f;
    voice.state.filterLeft1 = voice.state.filterLeft2 = 0.0f;
    voice.state.filterRight1 = voice.state.filterRight2 = 0.0f;
}

// Copies exactly sizeof voice.patch bytes, so the source must hold that many; its alignment does
// not matter. Running state is untouched: sustain and cells act at once, but new envelope times
// wait for startNote.
void loadPatch(Voice& voice, const uint8_t* patchBytes) { std::memcpy(voice.patch, patchBytes, sizeof voice.patch); }


namespace {


// Positions and steps are 32.32 fixed point, so a pitch sum of 1.0 becomes 2^32, one entry per
// sample. Detune uses 2^29 instead, so 1.0 there is an eighth of an entry.
constexpr double Two32 = 4294967296.0;
constexpr double Two29 = 536870912.0;
constexpr int TableScale = 65;  // a step of 1.0 moves a table oscillator 65 entries

// Where an oscillator reads: a wave table played as a forward loop, or the zone's data.
struct Source {
    const int16_t* left;
    const int16_t* right;
    // Exclusive play end. The loop covers the loopLength entries before it.
    int32_t end;
    int32_t loopLength;
    // Number of readable entries. It bounds memory access separately from end, which only steers
    // the position.
    int32_t limit;
    // 0 plays once and stops, 1 jumps back by the loop length, 2 turns round at both ends of the
    // loop.
    int8_t loopMode;
    bool table;
};

inline Source sourceFor(uint8_t wave, const WaveTables& tables, const int16_t* sampleLeft,
                        const int16_t* sampleRight, int8_t loopMode, int32_t end, int32_t loopLength,
                        int32_t playLimit) {
    const int32_t n = tables.waveTableLength;
    // A table is mono, so both channels share a pointer, and the whole table is the loop, which
    // puts the loop start at 0.
    if (wave == WaveSine) return {tables.sineTable, tables.sineTable, n, n, n, 1, true};
    if (wave == WaveSaw) return {tables.sawTable, tables.sawTable, n, n, n, 1, true};
    return {sampleLeft, sampleRight, end, loopLength, playLimit, loopMode, false};
}

// The index an oscillator reads at; only the reading is limited, never the position.
inline int32_t readIndex(const Source& s, uint64_t pos) {
    int32_t i = static_cast<int32_t>(static_cast<uint32_t>(pos >> 32));
    if (s.loopMode == 0) {
        // A one-shot reads no further than end - 2, so with end 100 the last index is 98 and its
        // right neighbour is still before the end. The unsigned comparison also catches negative
        // indices. With end 1 the subtraction wraps and limits nothing, and the check below turns
        // negatives into 0.
        const uint32_t last = static_cast<uint32_t>(s.end) - 2u;
        if (static_cast<uint32_t>(i) > last) i = static_cast<int32_t>(last);
    }
    if (i < 0) i = 0;
    return i;
}

// k is 64-bit so that adding 2 to a large index cannot overflow.
inline float tap(const int16_t* d, int64_t k, int32_t limit) {
    return (k >= 0 && k < limit) ? static_cast<float>(d[k]) : 0.0f;
}

// One channel at index i (i >= 0). Entries outside 0..limit-1 count as 0 and are not read.
// With shaping, a positive entry at i scales all four inputs by the shape gain.
__attribute__((always_inline)) inline float readChannel(const int16_t* d, int32_t i, uint32_t fraction, int32_t limit, bool shaping,
                         double shapeGain) {
    float ym1, y0, y1, y2;
    // When all four neighbours exist they are read directly; otherwise tap supplies zeros, with
    // the same values wherever both apply. With limit 10, index 7 reads 6..9 directly, while index
    // 8 gets 0 for y2. Neighbours past a loop end are not taken from its start.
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
    return interpolateCore(ym1, y0, y1, y2, fraction);
}

// Rule G: the step moves linearly toward its target; a step of 0 (fresh voice) jumps.
inline uint64_t glideTo(uint64_t current, uint64_t target, int64_t glide) {
    // The zero step is left by clear or by a finished amp release, so it marks a voice with no
    // earlier pitch to glide from.
    if (glide == 0 || current == 0) return target;
    if (static_cast<int64_t>(target) > static_cast<int64_t>(current)) {
        current += static_cast<uint64_t>(glide);
        // Stops an overshoot at the target: from 100 to 250 with glide 100 the step goes 200, then
        // 300 cut to 250. Equal values take the other branch, where the clamp restores the target.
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
    // The offset may be negative, carried as a wrapped unsigned value, hence the signed test.
    // Strong downward modulation can slow the oscillator but neither stop nor reverse it.
    if (static_cast<int64_t>(step) < 16) step = 16;
    const bool backwards = reverse == 1;
    if (backwards) {
        // Moves back only while the whole part is nonzero. A step larger than the position wraps
        // below zero, which the signed comparisons below see as negative and catch.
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
                    // Holds the position at the end and clears the flag, so the oscillator is
                    // skipped from the next sample.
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
                // Subtracting keeps the overshoot, which keeps the loop in tune: with end 100 and
                // length 40, 103 becomes 63.
                if (w >= e) w -= lp;
            } else if (static_cast<int32_t>(w) <= start) {
                w += lp;
            }
            break;
        case 2:
            if (!backwards) {
                if (w >= e) {
                    // Pins the position to the end instead of reflecting the overshoot, so 103
                    // becomes 100. The new direction takes effect on the next call, since this one
                    // already fixed backwards.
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

// Two columns of the modulation matrix side by side. The lanes are computed exactly as two
// scalar doubles would be (no contraction), so the sums keep their left-to-right order.
typedef double Pair __attribute__((vector_size(16)));
// Holds two neighbouring 4-byte cells, read together by cellPair.
typedef float FloatPair __attribute__((vector_size(8)));

inline Pair cellPair(const Voice& v, int row, int firstColumn) {
#if defined(__SSE2__)
    double bits;
    // The double only carries the bits of two floats. memcpy is needed because cells may lie at
    // unaligned offsets. The pairing relies on the columns for oscillators 1 and 2, and for cutoff
    // and resonance, being adjacent.
    std::memcpy(&bits, v.patch + modCellOffset(row, firstColumn), sizeof bits);
    return reinterpret_cast<Pair>(_mm_cvtps_pd(_mm_castpd_ps(_mm_set_sd(bits))));
#else
    FloatPair f;
    std::memcpy(&f, v.patch + modCellOffset(row, firstColumn), sizeof f);
    return __builtin_convertvector(f, Pair);
#endif
}

// Every matrix-driven value of one sample, from the current sources.
struct Modulation {
    Pair shape;   // toShape1, toShape2: sum over the four rows
    Pair pitch;   // toPitch1, toPitch2: rows mod1, env1, env2
    Pair level;   // toLevel1, toLevel2: rows mod1, mod2
    Pair filter;  // filterCutoff and filterResonance plus the sums over the four rows
};

inline Modulation modulation(const Voice& v) {
    // Sources are widened to double before the sums. Regrouping the terms below could change the
    // last bit of a result, which an exact comparison would notice.
    const Pair mod1 = {static_cast<double>(v.state.mod1), static_cast<double>(v.state.mod1)};
    const Pair mod2 = {static_cast<double>(v.state.mod2), static_cast<double>(v.state.mod2)};
    const Pair env1 = {static_cast<double>(v.state.env1.level), static_cast<double>(v.state.env1.level)};
    const Pair env2 = {static_cast<double>(v.state.env2.level), static_cast<double>(v.state.env2.level)};
    const Pair base = {static_cast<double>(field(v, PatchFilterCutoff)),
                       static_cast<double>(field(v, PatchFilterResonance))};
    Modulation m;
    m.shape = cellPair(v, ModRowMod1, ModToShape1) * mod1 + cellPair(v, ModRowMod2, ModToShape1) * mod2 +
              cellPair(v, ModRowEnv1, ModToShape1) * env1 + cellPair(v, ModRowEnv2, ModToShape1) * env2;
    m.pitch = cellPair(v, ModRowMod1, ModToPitch1) * mod1 + cellPair(v, ModRowEnv1, ModToPitch1) * env1 +
              cellPair(v, ModRowEnv2, ModToPitch1) * env2;
    m.level = cellPair(v, ModRowMod1, ModToLevel1) * mod1 + cellPair(v, ModRowMod2, ModToLevel1) * mod2;
    m.filter = base + cellPair(v, ModRowMod1, ModToCutoff) * mod1 + cellPair(v, ModRowMod2, ModToCutoff) * mod2 +
               cellPair(v, ModRowEnv1, ModToCutoff) * env1 + cellPair(v, ModRowEnv2, ModToCutoff) * env2;
    return m;
}

// Rule F: the clamped coefficients; the feedback costs a division, so it is recomputed only
// when the coefficients change.
inline void setFilterCoefficients(Voice& v, double cut, double res) {
    // The upper limit of 0.9 keeps filterK near 0.1 or above, so the division below cannot meet
    // zero.
    const float f = cut < 0.05f ? 0.05f : (cut > 0.9f ? 0.9f : static_cast<float>(cut));
    const float q = res < 0.05f ? 0.05f : (res > 0.98f ? 0.98f : static_cast<float>(res));
    if (f != v.state.filterF || q != v.state.filterQ) {
        v.state.filterF = f;
        v.state.filterQ = q;
        v.state.filterK = 1.0f - f;
        v.state.filterFeedback =
            static_cast<float>(static_cast<double>(q) * (1.0 + 1.0 / static_cast<double>(v.state.filterK)));
    }
}

inline float twoPole(const Voice& v, float& b0, float& b1, float input) {
    // The 1.0 added at the input keeps the state away from denormals in silence; the low-pass
    // output carries it as an offset of 1.
    const double x = static_cast<double>(input) + 1.0;
    // Uses the old b0 and b1, while the next statement uses the new b0. Swapping them gives a
    // different filter.
    b0 = static_cast<float>(static_cast<double>(v.state.filterK) * b0 +
                            static_cast<double>(v.state.filterF) *
                                (x + static_cast<double>(v.state.filterFeedback) * (b0 - static_cast<double>(b1))));
    b1 = static_cast<float>(static_cast<double>(v.state.filterK) * b1 + static_cast<double>(v.state.filterF) * b0);
    if (static_cast<int8_t>(v.patch[PatchFilterMode]) == 0) return b1;
    // x still contains the added 1.0, so it cancels against the offset in b1 and silence settles
    // at 0.
    return static_cast<float>(x - b1);
}

}  // namespace

float shape(float v, float a) {
    const float x = static_cast<float>(static_cast<double>(v) * static_cast<double>(3.0518509e-05f));
    const double ax = std::fabs(static_cast<double>(x));
    const double da = a;
    const double numerator = (32767.0 * x) * (ax + da);
    // Full scale maps to about full scale for ordinary amounts, while middle levels rise: x = 0.5
    // gives 0.6 with a = 1 and about 0.82 with a = 4.
    const double denominator = (static_cast<double>(x) * x + (da - 1.0) * ax) + 1.0;
    return static_cast<float>(numerator / denominator);
}

void updateFilterCoefficients(Voice& voice) {
    // Needed before calling the filter functions directly; renderSample refreshes the coefficients
    // itself.
    const Modulation m = modulation(voice);
    setFilterCoefficients(voice, m.filter[0], m.filter[1]);
}

float filterSampleLeft(Voice& voice, float input) {
    return twoPole(voice, voice.state.filterLeft1, voice.state.filterLeft2, input);
}

float filterSampleRight(Voice& voice, float input) {
    return twoPole(voice, voice.state.filterRight1, voice.state.filterRight2, input);
}

// Renders one sample: modulation left by the previous sample drives the oscillators, whose sum
// goes through shaper, filter and output gain before the envelopes move on. The left channel is
// returned, while the right is added to rightAccumulator so that several voices can be summed.
// Positions and active flags are the caller's and are updated in place.
float renderSample(Voice& voice, const WaveTables& tables, const int16_t* sampleLeft, const int16_t* sampleRight,
                   uint8_t channels, int8_t loopMode, int32_t end, int32_t loopLength, float& rightAccumulator,
                   int32_t playLimit, float gain, int32_t& osc1Active, int32_t& osc2Active, uint64_t& pos1,
                   uint64_t& pos2, uint64_t& posSub, uint64_t targetStep) {
    Voice& v = voice;
    v.state.voiceLeft = 0.0f;
    v.state.voiceRight = 0.0f;
    const bool stereo = channels == 2;
    const uint8_t wave1 = effectiveWave(v.patch[PatchWave1]);
    const uint8_t wave2 = effectiveWave(v.patch[PatchWave2]);
    const int64_t glide = patchInt64(v.patch, PatchGlideStep);
    const double g = gain;

    const Modulation m = modulation(v);
    const Pair shapeAmounts = {static_cast<double>(field(v, PatchShape1)), static_cast<double>(field(v, PatchShape2))};
    // With sum 0.5 and amount 1 the gain is 1 and positive entries pass unchanged. A nonzero
    // amount without modulation gives gain 0, which mutes them; an amount of exactly 0 turns this
    // shaping off.
    const Pair shapeGains = 2.0 * (m.shape * shapeAmounts);
    const Pair noLfo = {static_cast<double>(v.state.noLfo1), static_cast<double>(v.state.noLfo2)};
    const Pair levels = {static_cast<double>(v.state.level1), static_cast<double>(v.state.level2)};
    const Pair amps = (m.level + noLfo) * levels;
    const bool shaping1 = shapeAmounts[0] != 0.0;
    const bool shaping2 = shapeAmounts[1] != 0.0;
    const int64_t p1 = trunc64(m.pitch[0] * Two32);

    // Oscillator 1.
    if (v.state.env1.stage != StageIdle && wave1 != WaveOff) {
        // Set even when the oscillator's flag is 0, whereas amp2 changes only when oscillator 2
        // has data to read.
        v.state.amp1 = static_cast<float>(amps[0]);
        if (osc1Active != 0) {
            // The glide runs before the data check, so the step keeps moving even with no sample
            // data.
            v.state.step1 = glideTo(v.state.step1, targetStep, glide);
            const Source s = sourceFor(wave1, tables, sampleLeft, sampleRight, loopMode, end, loopLength, playLimit);
            if (s.left != nullptr) {
                const uint64_t scale = s.table ? TableScale : 1;
                const int32_t i = readIndex(s, pos1);
                const uint32_t x = static_cast<uint32_t>(pos1);
                const float left = readChannel(s.left, i, x, s.limit, shaping1, shapeGains[0]);
                v.state.voiceLeft = static_cast<float>(static_cast<double>(left) * g * v.state.amp1);
                if (stereo) {
                    // A table gives both channels the same value; a sample without right data
                    // leaves the right channel silent.
                    const float right = s.table                ? left
                                        : s.right != nullptr ? readChannel(s.right, i, x, s.limit, shaping1, shapeGains[0])
                                                             : 0.0f;
                    v.state.voiceRight = static_cast<float>(static_cast<double>(right) * g * v.state.amp1);
                }
                advance(pos1, v.state.step1 * scale, static_cast<uint64_t>(p1) * scale, s, v.state.reverse1,
                        osc1Active);
            }
        }
    }

    // Oscillator 2.
    if (v.state.env2.stage != StageIdle && wave2 != WaveOff && osc2Active != 0) {
        // Each detune is truncated to fixed point on its own before adding; truncating their sum
        // could differ by one unit.
        const uint64_t target2 = targetStep +
                                 static_cast<uint64_t>(trunc64(static_cast<double>(field(v, PatchDetuneA)) * Two29)) +
                                 static_cast<uint64_t>(trunc64(static_cast<double>(field(v, PatchDetuneB)) * Two29));
        v.state.step2 = glideTo(v.state.step2, target2, glide);
        const int64_t p2 = trunc64(m.pitch[1] * Two32);
        const Source s = sourceFor(wave2, tables, sampleLeft, sampleRight, loopMode, end, loopLength, playLimit);
        if (s.left != nullptr) {
            v.state.amp2 = static_cast<float>(amps[1]);
            const uint64_t scale = s.table ? TableScale : 1;
            const int32_t i = readIndex(s, pos2);
            const uint32_t x = static_cast<uint32_t>(pos2);
            const float left = readChannel(s.left, i, x, s.limit, shaping2, shapeGains[1]);
            v.state.voiceLeft = static_cast<float>(v.state.voiceLeft + static_cast<double>(left) * g * v.state.amp2);
            if (stereo) {
                const float right = s.table                ? left
                                    : s.right != nullptr ? readChannel(s.right, i, x, s.limit, shaping2, shapeGains[1])
                                                         : 0.0f;
                v.state.voiceRight =
                    static_cast<float>(v.state.voiceRight + static_cast<double>(right) * g * v.state.amp2);
            }
            advance(pos2, v.state.step2 * scale, static_cast<uint64_t>(p2) * scale, s, v.state.reverse2, osc2Active);
        }
    }

    // Sub-oscillator: oscillator 1's waveform at half its step. Without data it is silent but
    // its position still moves.
    if (v.patch[PatchSubEnabled] != 0 && wave1 != WaveOff && osc1Active != 0) {
        const Source s = sourceFor(wave1, tables, sampleLeft, sampleRight, loopMode, end, loopLength, playLimit);
        const uint64_t scale = s.table ? TableScale : 1;
        // Halves before scaling, and signed division drops the remainder: a step of 5 gives 2 * 65
        // = 130, not 162.
        const uint64_t increment = static_cast<uint64_t>(static_cast<int64_t>(v.state.step1) / 2) * scale;
        const uint64_t offset = static_cast<uint64_t>(p1 / 2) * scale;
        if (s.left != nullptr) {
            const double subLevel = field(v, PatchSubLevel);
            const int32_t i = readIndex(s, posSub);
            const uint32_t x = static_cast<uint32_t>(posSub);
            const float left = readChannel(s.left, i, x, s.limit, shaping1, shapeGains[0]);
            v.state.voiceLeft =
                static_cast<float>(v.state.voiceLeft + static_cast<double>(left) * g * v.state.amp1 * subLevel);
            // A table wave adds its sub to the left channel only; sample data reaches both.
            if (stereo && !s.table) {
                const float right =
                    s.right != nullptr ? readChannel(s.right, i, x, s.limit, shaping1, shapeGains[0]) : 0.0f;
                v.state.voiceRight =
                    static_cast<float>(v.state.voiceRight + static_cast<double>(right) * g * v.state.amp1 * subLevel);
            }
        }
        // Shares oscillator 1's flag, so in a one-shot whichever of the two reaches the end first
        // stops both.
        advance(posSub, increment, offset, s, v.state.reverseSub, osc1Active);
    }

    const float shaperAmount = field(v, PatchShaperAmount);
    // An amount of 1 means bypass here; the formula itself would still bend the signal at 1.
    const bool shaping = shaperAmount != 1.0f;
    // The mode byte is read as signed, so 0, 1 and bytes from 128 up are filtered and 2..127
    // bypass.
    const bool filtering = static_cast<int8_t>(v.patch[PatchFilterMode]) < 2;
    const float outputGain = field(v, PatchOutputGain);

    if (shaping) v.state.voiceLeft = shape(v.state.voiceLeft, shaperAmount);
    if (filtering) {
        // Set once per sample, before the left channel; the right channel reuses the coefficients
        // with its own state.
        setFilterCoefficients(v, m.filter[0], m.filter[1]);
        // The qualified name selects this model's filter even if namespace qolv, imported above,
        // has a function of the same name.
        v.state.voiceLeft = reference::filterSampleLeft(v, v.state.voiceLeft);
    }
    v.state.voiceLeft *= outputGain;

    if (stereo) {
        if (shaping) v.state.voiceRight = shape(v.state.voiceRight, shaperAmount);
        if (filtering) v.state.voiceRight = reference::filterSampleRight(v, v.state.voiceRight);
        v.state.voiceRight *= outputGain;
        rightAccumulator += v.state.voiceRight;
    }

    // Stepped last, so this sample used the earlier levels. A release ending here clears the
    // active flag, and the oscillator falls silent from the next call.
    ampEnvelopes(v, osc1Active, osc2Active);
    modEnvelopes(v, tables);
    return v.state.voiceLeft;
}

float interpolate4(float ym1, float y0, float y1, float y2, uint32_t fraction, int32_t index, int32_t limit) {
    const int64_t i = index;
    if (i == 0) ym1 = 0.0f;
    // Drops inputs the data does not cover: with limit 10, index 8 keeps y1, which is entry 9, and
    // zeroes y2. y0 is taken as given, so the index itself has to be in range.
    if (i + 2 > limit) y1 = 0.0f;
    if (i + 3 > limit) y2 = 0.0f;
    return interpolateCore(ym1, y0, y1, y2, fraction);
}

}  // namespace reference
