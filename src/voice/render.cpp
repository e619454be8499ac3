// Per-sample voice rendering: oscillators and sub-oscillator over the wave tables or the
// note's sample data, the waveshaper, the voice filter and the output gain.
#include <cmath>

#include "voice/osc_detail.h"
#include "voice/voice.h"

namespace qolv {

using namespace voicedetail;

float shape(float v, float a) { return shapeValue(v, a); }

float interpolateInterior(const int16_t* d, int32_t index, uint32_t fraction) {
    return readInterior(d, index, fraction, false, 0.0);
}

void interpolateInteriorPair(const int16_t* left, const int16_t* right, int32_t index, uint32_t fraction,
                             float& outLeft, float& outRight) {
    readInteriorPair(left, right, index, fraction, outLeft, outRight);
}

// For callers that drive the filter by themselves; renderSample stores the coefficients from its
// cached matrix values instead.
void updateFilterCoefficients(Voice& voice) {
    voicedetail::ensurePlan(voice);
    filterCoefficients(voice, sourcesOf(voice), false);
}

// Each call moves the left stage values on by one sample, so call it once per sample and channel,
// after the coefficients have been set.
float filterSampleLeft(Voice& voice, float input) {
    voicedetail::ensurePlan(voice);
    return twoPole(voice, voice.state.filterLeft1, voice.state.filterLeft2, input);
}

float filterSampleRight(Voice& voice, float input) {
    voicedetail::ensurePlan(voice);
    return twoPole(voice, voice.state.filterRight1, voice.state.filterRight2, input);
}


namespace {

// Runs `body` with the source of a wave code: the zone's source from the arguments, or a wave
// table. Each kind gets its own inlined copy of the body, so the table copy is compiled with
// the table's constant loop mode and scale.
template <typename Body>
__attribute__((always_inline)) inline void withSource(uint8_t wave, const WaveTables& tables, const Source& sample,
                                                      Body&& body) {
    if (wave == WaveSample) {
        body(sample);
    } else {
        // Every code other than WaveSample and WaveSine gets the saw table, so callers must rule
        // out WaveOff first. The oscillators test for it themselves, and plan.sub is false when
        // wave1 is off.
        const int16_t* table = wave == WaveSine ? tables.sineTable : tables.sawTable;
        const int32_t n = tables.waveTableLength;
        // The one table serves as both channels, and its length as end, loop length and play
        // limit.
        body(Source{table, table, n, n, n, 1, true});
    }
}

// What an oscillator adds to the voice, in the voice's float outputs.
struct Output {
    float left = 0.0f;
    float right = 0.0f;
};

}  // namespace

// Renders one sample from the state the previous one left, then steps the envelopes and LFOs for
// the next. The left result is returned; the right one is added to rightAccumulator, which the
// caller must have set. Oscillator flags, positions and steps are updated in place.
float renderSample(Voice& voice, const WaveTables& tables, const int16_t* sampleLeft, const int16_t* sampleRight,
                   uint8_t channels, int8_t loopMode, int32_t end, int32_t loopLength, float& rightAccumulator,
                   int32_t playLimit, float gain, int32_t& osc1Active, int32_t& osc2Active, uint64_t& pos1,
                   uint64_t& pos2, uint64_t& posSub, uint64_t targetStep) {
    Voice& v = voice;
    // Must come before the plan and the matrix values are used, since a wave code switched off in
    // place makes the plan stale.
    voicedetail::ensurePlan(v);
    const VoicePlan& plan = v.plan;
    const bool stereo = channels == 2;
    const double g = gain;
    const Source sample = {sampleLeft, sampleRight, end, loopLength, playLimit, loopMode, false};
    const ModValues& mods = modValues(v);
    float outLeft = 0.0f;
    float outRight = 0.0f;

    // Oscillator 1; p1 and its shape gain are shared with the sub-oscillator.
    const bool osc1 = v.state.env1.stage != StageIdle && plan.wave1 != WaveOff;
    // When neither reads, the pitch offset and shape gain stay 0 and are not used.
    const bool reads1 = osc1Active != 0 && (osc1 || plan.sub);  // oscillator 1 or the sub may read
    const int64_t p1 = reads1 ? mods.pitch1 : 0;
    const double shapeGain1 = reads1 && plan.shaping1 ? mods.shapeGain1 : 0.0;
    if (osc1) {
        // Kept in the state because the sub-oscillator below scales by the same amp1.
        v.state.amp1 = mods.amp1;
        if (osc1Active != 0) {
            v.state.step1 = glideTo(v.state.step1, targetStep, plan.glide);
            withSource(plan.wave1, tables, sample, [&](const Source& s) __attribute__((always_inline)) {
                // Without data the oscillator is silent and its position stays put, unlike the
                // sub-oscillator's.
                if (s.left == nullptr) return;
                const uint64_t scale = s.table ? TableScale : 1;
                const int32_t i = readIndex(s, pos1);
                // The low 32 bits of the position are the fraction between entries: position
                // 0x580000000 gives 0x80000000.
                const uint32_t x = static_cast<uint32_t>(pos1);
                const float left = readChannel(s.left, i, x, s.limit, plan.shaping1, shapeGain1);
                // The product is formed in double and rounded to float once. All dispatch levels
                // promise the same bits, so a change of width or order here would have to be made
                // in each of them.
                outLeft = static_cast<float>(static_cast<double>(left) * g * v.state.amp1);
                if (stereo) {
                    // A table has one channel, so its value is reused; stereo sample data without
                    // a right channel gives silence there.
                    const float right = s.table                ? left
                                        : s.right != nullptr ? readChannel(s.right, i, x, s.limit, plan.shaping1, shapeGain1)
                                                             : 0.0f;
                    outRight = static_cast<float>(static_cast<double>(right) * g * v.state.amp1);
                }
                // The position moves after the read, so a note's first sample comes from its start
                // position. A negative p1 becomes a large unsigned value, and the wrapping sum
                // still subtracts it: -3 turns into 2^64 - 3.
                advance(pos1, v.state.step1 * scale, static_cast<uint64_t>(p1) * scale, s, v.state.reverse1,
                        osc1Active);
            });
        }
    }

    // Oscillator 2.
    if (v.state.env2.stage != StageIdle && plan.wave2 != WaveOff && osc2Active != 0) {
        // The detune is part of the glide's target, so oscillator 2 glides to its own detuned
        // step.
        v.state.step2 = glideTo(v.state.step2, targetStep + plan.detune, plan.glide);
        const int64_t p2 = mods.pitch2;
        withSource(plan.wave2, tables, sample, [&](const Source& s) __attribute__((always_inline)) {
            if (s.left == nullptr) return;
            // Set only when there is data to read, whereas amp1 is also stored for an oscillator
            // without data.
            v.state.amp2 = mods.amp2;
            const double shapeGain2 = plan.shaping2 ? mods.shapeGain2 : 0.0;
            const uint64_t scale = s.table ? TableScale : 1;
            const int32_t i = readIndex(s, pos2);
            const uint32_t x = static_cast<uint32_t>(pos2);
            const float left = readChannel(s.left, i, x, s.limit, plan.shaping2, shapeGain2);
            // Adds to oscillator 1's already rounded float, so the order of the oscillators
            // affects the last bits.
            outLeft = static_cast<float>(outLeft + static_cast<double>(left) * g * v.state.amp2);
            if (stereo) {
                const float right = s.table                ? left
                                    : s.right != nullptr ? readChannel(s.right, i, x, s.limit, plan.shaping2, shapeGain2)
                                                         : 0.0f;
                outRight = static_cast<float>(outRight + static_cast<double>(right) * g * v.state.amp2);
            }
            advance(pos2, v.state.step2 * scale, static_cast<uint64_t>(p2) * scale, s, v.state.reverse2, osc2Active);
        });
    }

    // Sub-oscillator: oscillator 1's waveform at half its step. Without data it is silent but
    // its position still moves.
    if (plan.sub && osc1Active != 0) {
        withSource(plan.wave1, tables, sample, [&](const Source& s) __attribute__((always_inline)) {
            const uint64_t scale = s.table ? TableScale : 1;
            // Halved as signed values and before scaling, rounding toward zero: a step of 7 gives
            // 3, and a p1 of -5 gives -2, where a right shift would give -3.
            const uint64_t increment = static_cast<uint64_t>(static_cast<int64_t>(v.state.step1) / 2) * scale;
            const uint64_t offset = static_cast<uint64_t>(p1 / 2) * scale;
            if (s.left != nullptr) {
                const int32_t i = readIndex(s, posSub);
                const uint32_t x = static_cast<uint32_t>(posSub);
                const float left = readChannel(s.left, i, x, s.limit, plan.shaping1, shapeGain1);
                outLeft = static_cast<float>(outLeft + static_cast<double>(left) * g * v.state.amp1 * plan.subLevel);
                // Over a wave table the sub-oscillator adds to the left channel only; with sample
                // data it adds to both.
                if (stereo && !s.table) {
                    const float right =
                        s.right != nullptr ? readChannel(s.right, i, x, s.limit, plan.shaping1, shapeGain1) : 0.0f;
                    outRight =
                        static_cast<float>(outRight + static_cast<double>(right) * g * v.state.amp1 * plan.subLevel);
                }
            }
            // The sub-oscillator has its own position and direction but shares oscillator 1's
            // active flag.
            advance(posSub, increment, offset, s, v.state.reverseSub, osc1Active);
        });
    }

    // The shaper runs on the sum of all oscillators and before the filter; it is not linear, so
    // shaping each part separately would sound different.
    if (plan.shaping) outLeft = shape(outLeft, plan.shaperAmount);
    if (plan.filtering) {
        // Stored once per sample, ahead of both channels: the right channel's twoPole call below
        // relies on it too.
        storeFilterCoefficients(v, mods.filterF, mods.filterQ);
        outLeft = twoPole(v, v.state.filterLeft1, v.state.filterLeft2, outLeft);
    }
    outLeft *= plan.outputGain;
    v.state.voiceLeft = outLeft;

    if (stereo) {
        if (plan.shaping) outRight = shape(outRight, plan.shaperAmount);
        if (plan.filtering) outRight = twoPole(v, v.state.filterRight1, v.state.filterRight2, outRight);
        outRight *= plan.outputGain;
        // Added, not assigned: renderPerSample passes a variable set to 0 for each frame to get
        // this voice's right output alone.
        rightAccumulator += outRight;
    }
    // Stays 0 for a voice that is not stereo, whose rightAccumulator is left unchanged.
    v.state.voiceRight = outRight;

    // Stepped after the output, so this sample used the earlier levels. On the step where a
    // release ends, the sample is still delivered, and the cleared flag and step take effect from
    // the next one.
    voicedetail::ampEnvelopes(v, osc1Active, osc2Active);
    voicedetail::modEnvelopes(v, tables);
    return outLeft;
}

}  // namespace qolv
