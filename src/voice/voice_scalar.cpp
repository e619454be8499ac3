// The scalar block renderer: one voice over a block, renderSample's steps with the voice's
// running state in locals, in passes of up to PassFrames frames: the control over the pass's
// frames first (split into segments at the voice's own change points), then each oscillator
// over the pass, then the shaper, the filter and the output gain.
#include "voice/voice_scalar.h"

#include <cstdint>

#include "voice/osc_detail.h"
#include "voice/voice_scalar_frames.h"

namespace qolv {

using namespace voicedetail;

namespace {

// How an oscillator reads, fixed for a block: not at all, a wave table, or the zone's data.
enum class Kind { Off, Table, Sample };

Kind kindOf(uint8_t wave) {
    if (wave == WaveOff) return Kind::Off;
    return wave == WaveSample ? Kind::Sample : Kind::Table;
}

// Every field of VoiceState, in its order. The renderer copies the record into its locals and
// back field by field: a whole-record copy leaves the local copy in memory, where field by field
// each field can live in a register (built-in song, scalar: 1.7 % more instructions with the
// whole-record copy, bench/README.md).
// clang-format off
#define VOICE_STATE_FIELDS(X) \
    X(env1) X(env2) X(modEnv1) X(modEnv2) X(reverse1) X(reverse2) X(reverseSub) X(filterF) \
    X(filterQ) X(filterK) X(filterFeedback) X(amp1) X(amp2) X(step1) X(step2) X(lfo1Index) \
    X(lfo2Index) X(lfo1Counter) X(lfo2Counter) X(mod1) X(mod2) X(level1) X(level2) X(noLfo1) \
    X(noLfo2) X(filterLeft1) X(filterLeft2) X(filterRight1) X(filterRight2) X(voiceLeft) \
    X(voiceRight)
// clang-format on

// Does not compile when VoiceState gains or loses a field: the list above must follow it.
[[maybe_unused]] inline void voiceStateFieldCount(const VoiceState& s) {
    [[maybe_unused]] const auto& [f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19,
                                  f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31] = s;
}

// The values the modulation matrix gives a frame: functions of the plan and of the frame's
// sources and levels alone (mod1, mod2, the amplitude envelopes' levels, level1, level2, noLfo1
// and noLfo2), so a frame whose inputs are those of the frame before takes them unchanged.
struct SegmentMods {
    int64_t pitch1 = 0, pitch2 = 0;
    double shapeGain1 = 0.0, shapeGain2 = 0.0;
    float amp1 = 0.0f, amp2 = 0.0f;
    float filterF = 0.0f, filterQ = 0.0f;  // the clamped coefficients
};

// The matrix sums, term by term in the order of the model (see sum4 for the columns that are
// all 0).
__attribute__((always_inline)) inline int64_t pitchOffsetOf(const ModColumn& c, const Sources& s, bool finite) {
    if (c.empty && finite) return 0;
    return trunc64((c.cells[ModRowMod1] * s.value[ModRowMod1] + c.cells[ModRowEnv1] * s.value[ModRowEnv1] +
                    c.cells[ModRowEnv2] * s.value[ModRowEnv2]) *
                   FixedOne);
}

__attribute__((always_inline)) inline float amplitudeOf(const ModColumn& c, const Sources& s, bool finite,
                                                        float noLfo, float level) {
    const double sum = c.empty && finite ? 0.0
                                         : c.cells[ModRowMod1] * s.value[ModRowMod1] +
                                               c.cells[ModRowMod2] * s.value[ModRowMod2];
    return static_cast<float>((sum + static_cast<double>(noLfo)) * static_cast<double>(level));
}

__attribute__((always_inline)) inline double filterSumOf(const ModColumn& c, const Sources& s, bool finite,
                                                         double base) {
    if (c.empty && finite) return base;
    return base + c.cells[0] * s.value[0] + c.cells[1] * s.value[1] + c.cells[2] * s.value[2] + c.cells[3] * s.value[3];
}


// A frame's step after the amplitude envelopes: the levels and noLfo values, then
// updateModEnvelopes (the counters, the modulation envelopes and the LFOs).
__attribute__((always_inline)) inline void stepLevelsAndModulation(VoiceState& h, const VoicePlan& plan,
                                                                   const WaveTables& tables) {
    h.level1 = h.env1.level * plan.level1Env1 * plan.level1Env2;
    h.level2 = h.env2.level * plan.level2Env1 * plan.level2Env2;
    h.noLfo1 = plan.noLfo1;
    h.noLfo2 = plan.noLfo2;
    h.lfo1Counter = static_cast<int32_t>(static_cast<uint32_t>(h.lfo1Counter) + 1u);
    h.lfo2Counter = static_cast<int32_t>(static_cast<uint32_t>(h.lfo2Counter) + 1u);
    stepEnvelope(h.modEnv1, plan.modSustain1);
    stepLfo(h.lfo1Index, h.lfo1Counter, plan.lfo1Rate);
    h.mod1 = tables.degreeSine[h.lfo1Index] * h.modEnv1.level;
    stepEnvelope(h.modEnv2, plan.modSustain2);
    stepLfo(h.lfo2Index, h.lfo2Counter, plan.lfo2Rate);
    h.mod2 = tables.degreeSine[h.lfo2Index] * h.modEnv2.level;
}

__attribute__((always_inline)) inline SegmentMods segmentMods(const VoiceState& h, const VoicePlan& plan) {
    const Sources s = {{static_cast<double>(h.mod1), static_cast<double>(h.mod2), static_cast<double>(h.env1.level),
                        static_cast<double>(h.env2.level)}};
    const bool finite =
        ((h.mod1 - h.mod1) + (h.mod2 - h.mod2)) + ((h.env1.level - h.env1.level) + (h.env2.level - h.env2.level)) == 0.0f;
    SegmentMods m;
    m.pitch1 = pitchOffsetOf(plan.columns[ModToPitch1], s, finite);
    m.pitch2 = pitchOffsetOf(plan.columns[ModToPitch2], s, finite);
    if (plan.shaping1) m.shapeGain1 = 2.0 * (sum4(plan.columns[ModToShape1], s) * plan.shape1);
    if (plan.shaping2) m.shapeGain2 = 2.0 * (sum4(plan.columns[ModToShape2], s) * plan.shape2);
    m.amp1 = amplitudeOf(plan.columns[ModToLevel1], s, finite, h.noLfo1, h.level1);
    m.amp2 = amplitudeOf(plan.columns[ModToLevel2], s, finite, h.noLfo2, h.level2);
    if (plan.filtering) {
        m.filterF = clampCutoff(filterSumOf(plan.columns[ModToCutoff], s, finite, plan.filterCutoff));
        m.filterQ = clampResonance(filterSumOf(plan.columns[ModToResonance], s, finite, plan.filterResonance));
    }
    return m;
}

// One oscillator's pass over frames [a, b) of a pass, two frames at a time: each frame's index
// and fraction, the position moved on by the frame's step (the loop end handling of advance as
// ever), then the two frames' reads together where both read inside the data, and each frame's
// term into the outputs. The frame's step, shape gain and amplitude come from the pass's
// arrays. Mode Assign writes the frame's first term (oscillator 1), Add adds to what is there
// (oscillator 2), AddSub adds the sub's term, scaled by the sub level. Returns the end of the
// frames read: b, or the frame after the one whose move ran out a one-shot zone.
enum class Mode { Assign, Add, AddSub };

constexpr int PassFrames = 32;

template <Kind K, Mode M, bool Stereo>
__attribute__((always_inline)) inline int oscPass(const Source& src, uint64_t& pos, const uint64_t* steps,
                                                  uint8_t& reverse, int32_t& active, bool shaping,
                                                  const double* shapeGains, const float* amps, double level,
                                                  const float* gains, float* outL, float* outR, int a, int b) {
    // Stereo: a table gives its one channel to both sides; the sub of a table oscillator
    // sounds on the left alone.
    constexpr bool Right = Stereo && !(K == Kind::Table && M == Mode::AddSub);
    const bool readsRight = Right && K != Kind::Table && src.right != nullptr;
    // Index i reads inside the data (readInterior) when i - 1, as unsigned, is below this.
    const uint32_t interior = src.limit >= 4 ? static_cast<uint32_t>(src.limit - 3) : 0u;
    auto term = [&](int k, float l, float r) {
        const double g = gains[k];
        const double amp = amps[k];
        if constexpr (K == Kind::Table) r = l;
        if constexpr (M == Mode::Assign) {
            outL[k] = static_cast<float>(static_cast<double>(l) * g * amp);
            outR[k] = Right ? static_cast<float>(static_cast<double>(r) * g * amp) : 0.0f;
        } else if constexpr (M == Mode::Add) {
            outL[k] = static_cast<float>(outL[k] + static_cast<double>(l) * g * amp);
            if constexpr (Right) outR[k] = static_cast<float>(outR[k] + static_cast<double>(r) * g * amp);
        } else {
            outL[k] = static_cast<float>(outL[k] + static_cast<double>(l) * g * amp * level);
            if constexpr (Right) outR[k] = static_cast<float>(outR[k] + static_cast<double>(r) * g * amp * level);
        }
    };
    int k = a;
    while (k < b) {
        const int32_t i0 = readIndex(src, pos);
        const uint32_t f0 = static_cast<uint32_t>(pos);
        const double gain0 = shaping ? shapeGains[k] : 0.0;
        advance(pos, steps[k], 0, src, reverse, active);
        if (active != 0 && k + 1 < b) {
            const int32_t i1 = readIndex(src, pos);
            const uint32_t f1 = static_cast<uint32_t>(pos);
            const double gain1 = shaping ? shapeGains[k + 1] : 0.0;
            advance(pos, steps[k + 1], 0, src, reverse, active);
            float l0, l1, r0 = 0.0f, r1 = 0.0f;
            const uint32_t u0 = static_cast<uint32_t>(i0) - 1u, u1 = static_cast<uint32_t>(i1) - 1u;
            if ((u0 > u1 ? u0 : u1) < interior) {
                readInteriorFrames(src.left, i0, i1, f0, f1, shaping, gain0, gain1, l0, l1);
                if (readsRight) readInteriorFrames(src.right, i0, i1, f0, f1, shaping, gain0, gain1, r0, r1);
            } else {
                l0 = readChannel(src.left, i0, f0, src.limit, shaping, gain0);
                l1 = readChannel(src.left, i1, f1, src.limit, shaping, gain1);
                if (readsRight) {
                    r0 = readChannel(src.right, i0, f0, src.limit, shaping, gain0);
                    r1 = readChannel(src.right, i1, f1, src.limit, shaping, gain1);
                }
            }
            term(k, l0, r0);
            term(k + 1, l1, r1);
            k += 2;
        } else {
            const float l0 = readChannel(src.left, i0, f0, src.limit, shaping, gain0);
            const float r0 = readsRight ? readChannel(src.right, i0, f0, src.limit, shaping, gain0) : 0.0f;
            term(k, l0, r0);
            k += 1;
        }
        if (active == 0) return k;
    }
    return b;
}

// The step advance takes: increment plus offset, never less than 16/2^32.
inline uint64_t passStep(uint64_t increment, uint64_t offset) {
    const uint64_t step = increment + offset;
    return static_cast<int64_t>(step) < 16 ? 16 : step;
}

// One voice over the block, renderSample's steps with the state in locals. K1 and K2 are the
// oscillators' kinds; the rest of the plan is tested per frame on values fixed for the block.
template <Kind K1, Kind K2, bool Stereo>
void renderBlockScalar(VoiceBlockJob& job, const WaveTables& tables, int frames) {
    Voice& v = *job.voice;
    const VoicePlan& plan = v.plan;
    const VoiceSource& vs = job.source;
    const Source sample = {vs.sampleLeft, vs.sampleRight, vs.end, vs.loopLength, vs.playLimit, vs.loopMode, false};
    const int32_t tableLength = tables.waveTableLength;
    const int16_t* table1 = plan.wave1 == WaveSine ? tables.sineTable : tables.sawTable;
    const int16_t* table2 = plan.wave2 == WaveSine ? tables.sineTable : tables.sawTable;
    const Source src1 = K1 == Kind::Table ? Source{table1, table1, tableLength, tableLength, tableLength, 1, true} : sample;
    const Source src2 = K2 == Kind::Table ? Source{table2, table2, tableLength, tableLength, tableLength, 1, true} : sample;
    constexpr uint64_t scale1 = K1 == Kind::Table ? TableScale : 1;
    constexpr uint64_t scale2 = K2 == Kind::Table ? TableScale : 1;
    const bool has1 = K1 != Kind::Off && src1.left != nullptr;
    const bool has2 = K2 != Kind::Off && src2.left != nullptr;
    constexpr bool stereo = Stereo;
    const bool sub = plan.sub;
    const bool shaping1 = plan.shaping1, shaping2 = plan.shaping2;
    const uint64_t target1 = vs.targetStep;
    const uint64_t target2 = vs.targetStep + plan.detune;
    // Whether the sub's move can stop oscillator 1 (and oscillator 1's move the sub) within a
    // pass: a one-shot zone. Such a voice renders frame by frame, where each reads the other's
    // flag in order.
    const bool coupled = K1 == Kind::Sample && sub && src1.loopMode == LoopModeOff;
    int32_t osc1Active = job.osc.osc1Active, osc2Active = job.osc.osc2Active;
    uint64_t pos1 = job.osc.pos1, pos2 = job.osc.pos2, posSub = job.osc.posSub;
    const float* gains = job.gain;
    float* outL = job.outLeft;
    float* outR = job.outRight;
    VoiceState h;  // the running state, in locals for the block
#define COPY_IN(f) h.f = v.state.f;
    VOICE_STATE_FIELDS(COPY_IN)
#undef COPY_IN

    // A pass over up to PassFrames frames runs the envelopes, the modulation and the oscillators
    // and leaves each frame's oscillator sum in the outputs and its filter coefficients here; its
    // second step runs the shaper, the filter and the output gain. The filter's state is the one
    // chain from frame to frame, and the oscillators of later frames need not wait for it
    // (bench/README.md has the figures). The coefficients of the pass being rendered and of the
    // one before, whose second step runs meanwhile (see below):
    float coefficients[2][3][PassFrames];
    // Each frame's oscillator steps (and the glided steps), shape gains and amplitudes (see below).
    uint64_t step1s[PassFrames], step2s[PassFrames], stepSubs[PassFrames], glided1[PassFrames], glided2[PassFrames];
    double shapeGain1s[PassFrames], shapeGain2s[PassFrames];
    float amp1s[PassFrames], amp2s[PassFrames];
    // The second step of a pass, frame by frame: the shaper, the filter and the output gain. The
    // filter's state is the one chain from frame to frame, whose latency the work of the next pass
    // hides: each frame of the next pass's control runs one frame of this step, and the frames
    // left over run before the next pass's own step begins. (The oscillators of later frames
    // need not wait for the filter; bench/README.md has the figures.)
    int pendingFirst = 0, pendingNext = 0, pendingEnd = 0;  // frames [pendingNext, pendingEnd) wait
    const float* pendingK = nullptr;
    const float* pendingF = nullptr;
    const float* pendingFeedback = nullptr;
    auto finishFrame = [&]() __attribute__((always_inline)) {
        const int k = pendingNext++;
        const int j = k - pendingFirst;
        float outLeft = outL[k];
        float outRight = outR[k];
        if (plan.shaping) outLeft = shapeValue(outLeft, plan.shaperAmount);
        if (plan.filtering)
            outLeft = twoPole(pendingK[j], pendingF[j], pendingFeedback[j], plan.lowPass, h.filterLeft1, h.filterLeft2,
                              outLeft);
        outLeft *= plan.outputGain;
        outL[k] = outLeft;
        h.voiceLeft = outLeft;
        if (stereo) {
            if (plan.shaping) outRight = shapeValue(outRight, plan.shaperAmount);
            if (plan.filtering)
                outRight = twoPole(pendingK[j], pendingF[j], pendingFeedback[j], plan.lowPass, h.filterRight1,
                                   h.filterRight2, outRight);
            outRight *= plan.outputGain;
            outR[k] = 0.0f + outRight;
        } else {
            outR[k] = 0.0f;
        }
        h.voiceRight = outRight;
    };
    int buffer = 0;
    int n = 0;
    bool silent = false;
    SegmentMods mods;
    bool holding = false;  // whether the current segment's matrix inputs hold (mods are its values)
    bool moved = false;    // an LFO's move changed a modulation value: the next frame starts a segment
    while (n < frames && !silent) {
    const int first = n;
    const int passEnd = frames - n < PassFrames ? frames : n + PassFrames;
    float* passK = coefficients[buffer][0];
    float* passF = coefficients[buffer][1];
    float* passFeedback = coefficients[buffer][2];
    if (!coupled) {
        // The pass in two steps. First the control over its frames, the per-sample order of
        // everything that does not read the data: the envelopes (or, while they hold, the LFOs
        // alone), the matrix values where their inputs change, the glides, and each frame's
        // steps, shape gains, amplitudes and filter coefficients into the arrays. The pass
        // ends early after a frame where a release ends (that stops an oscillator). Then each
        // oscillator renders the pass in one loop over the arrays, oscillator 1 writing each
        // frame's first term, oscillator 2 and the sub adding theirs, as the frame adds them.
        const int start = n - first;
        const bool runs1 = K1 != Kind::Off && h.env1.stage != StageIdle && osc1Active != 0;
        const bool runs2 = K2 != Kind::Off && h.env2.stage != StageIdle && osc2Active != 0;
        const bool osc1 = K1 != Kind::Off && h.env1.stage != StageIdle;
        const bool reads1 = osc1Active != 0 && (osc1 || sub);
        const bool subs = K1 != Kind::Off && sub && osc1Active != 0;
        bool ended1 = false, ended2 = false;  // a release ended: the oscillator stops after the pass
        int end = start;
        while (first + end < passEnd) {
            if (pendingNext < pendingEnd) finishFrame();
            if (h.env1.stage == StageIdle && h.env2.stage == StageIdle) {
                silent = true;
                break;
            }
            if (!holding || moved) {
                mods = segmentMods(h, plan);
                if (plan.filtering) storeFilterCoefficients(h, mods.filterF, mods.filterQ);
                if (!holding) holding = holds(h, plan, tables);
                moved = false;
            }
            if constexpr (K1 != Kind::Off) {
                const int64_t p1 = reads1 ? mods.pitch1 : 0;
                if (osc1) h.amp1 = mods.amp1;
                if (runs1) {
                    h.step1 = glideTo(h.step1, target1, plan.glide);
                    glided1[end] = h.step1;
                    step1s[end] = passStep(h.step1 * scale1, static_cast<uint64_t>(p1) * scale1);
                }
                if (subs)
                    stepSubs[end] = passStep(static_cast<uint64_t>(static_cast<int64_t>(h.step1) / 2) * scale1,
                                             static_cast<uint64_t>(p1 / 2) * scale1);
                if (shaping1) shapeGain1s[end] = reads1 ? mods.shapeGain1 : 0.0;
                amp1s[end] = h.amp1;
            }
            if constexpr (K2 != Kind::Off) {
                if (runs2) {
                    h.step2 = glideTo(h.step2, target2, plan.glide);
                    glided2[end] = h.step2;
                    step2s[end] = passStep(h.step2 * scale2, static_cast<uint64_t>(mods.pitch2) * scale2);
                    if (shaping2) shapeGain2s[end] = mods.shapeGain2;
                    amp2s[end] = mods.amp2;
                }
            }
            if (plan.filtering) {
                passK[end] = h.filterK;
                passF[end] = h.filterF;
                passFeedback[end] = h.filterFeedback;
            }
            ++end;
            if (holding) {
                // The step of a held frame: the envelopes, levels and noLfo values stay as
                // they are and the LFOs move on. A move that changes a modulation value starts
                // a new segment, which holds as well: the value stored is the one the step
                // stores.
                const bool moved1 =
                    stepHeldLfo(h.lfo1Index, h.lfo1Counter, plan.lfo1Rate, h.mod1, h.modEnv1.level, tables);
                const bool moved2 =
                    stepHeldLfo(h.lfo2Index, h.lfo2Counter, plan.lfo2Rate, h.mod2, h.modEnv2.level, tables);
                moved = moved1 || moved2;
                continue;
            }
            // updateAmpEnvelopes, then updateModEnvelopes.
            ended1 = stepEnvelope(h.env1, plan.sustain1);
            ended2 = stepEnvelope(h.env2, plan.sustain2);
            stepLevelsAndModulation(h, plan, tables);
            if (ended1 || ended2) break;
        }
        const float* g = gains + first;
        float* left = outL + first;
        float* right = outR + first;
        int written = start;  // frames [start, written) hold oscillator 1's term
        if constexpr (K1 != Kind::Off) {
            if (runs1 && has1 && end > start) {
                written = oscPass<K1, Mode::Assign, stereo>(src1, pos1, step1s, h.reverse1, osc1Active, shaping1,
                                                            shapeGain1s, amp1s, 0.0, g, left, right, start, end);
                // A one-shot zone that ran out stops the glide with the reads.
                if (written < end) h.step1 = glided1[written - 1];
            }
        }
        for (int k = written; k < end; ++k) left[k] = right[k] = 0.0f;
        if constexpr (K2 != Kind::Off) {
            if (runs2 && has2 && end > start) {
                const int done = oscPass<K2, Mode::Add, stereo>(src2, pos2, step2s, h.reverse2, osc2Active, shaping2,
                                                                shapeGain2s, amp2s, 0.0, g, left, right, start, end);
                h.amp2 = amp2s[done - 1];
                if (done < end) h.step2 = glided2[done - 1];
            }
        }
        if constexpr (K1 != Kind::Off) {
            if (subs) {
                if (has1) {
                    oscPass<K1, Mode::AddSub, stereo>(src1, posSub, stepSubs, h.reverseSub, osc1Active, shaping1,
                                                      shapeGain1s, amp1s, plan.subLevel, g, left, right, start, end);
                } else {
                    for (int k = start; k < end; ++k) advance(posSub, stepSubs[k], 0, src1, h.reverseSub, osc1Active);
                }
            }
        }
        if (ended1) {
            h.step1 = 0;
            osc1Active = 0;
        }
        if (ended2) {
            h.step2 = 0;
            osc2Active = 0;
        }
        n = first + end;
    } else
    while (n < passEnd) {
        if (h.env1.stage == StageIdle && h.env2.stage == StageIdle) {
            silent = true;
            break;
        }
        if (!holding || moved) {
            // A new segment: the matrix values and the filter coefficients of this frame, and
            // whether the frames after it may take them unchanged (a segment that an LFO's move
            // began holds as the one before it did). The values are computed whole, without a
            // branch per value, even for a segment of one frame (see bench/README.md).
            mods = segmentMods(h, plan);
            if (plan.filtering) storeFilterCoefficients(h, mods.filterF, mods.filterQ);
            if (!holding) holding = holds(h, plan, tables);
            moved = false;
        }
        const bool osc1 = K1 != Kind::Off && h.env1.stage != StageIdle;
        const double g = gains[n];
        float outLeft = 0.0f;
        float outRight = 0.0f;

        const bool reads1 = osc1Active != 0 && (osc1 || sub);
        int64_t p1 = 0;
        double shapeGain1 = 0.0;
        if (reads1) {
            p1 = mods.pitch1;
            shapeGain1 = mods.shapeGain1;
        }
        if constexpr (K1 != Kind::Off) {
            if (osc1) {
                h.amp1 = mods.amp1;
                if (osc1Active != 0) {
                    h.step1 = glideTo(h.step1, target1, plan.glide);
                    if (has1) {
                        const int32_t i = readIndex(src1, pos1);
                        const uint32_t x = static_cast<uint32_t>(pos1);
                        const float left = readChannel(src1.left, i, x, src1.limit, shaping1, shapeGain1);
                        outLeft = static_cast<float>(static_cast<double>(left) * g * h.amp1);
                        if (stereo) {
                            const float right =
                                K1 == Kind::Table      ? left
                                : src1.right != nullptr ? readChannel(src1.right, i, x, src1.limit, shaping1, shapeGain1)
                                                        : 0.0f;
                            outRight = static_cast<float>(static_cast<double>(right) * g * h.amp1);
                        }
                        advance(pos1, h.step1 * scale1, static_cast<uint64_t>(p1) * scale1, src1, h.reverse1,
                                osc1Active);
                    }
                }
            }
        }

        if constexpr (K2 != Kind::Off) {
            if (h.env2.stage != StageIdle && osc2Active != 0) {
                h.step2 = glideTo(h.step2, target2, plan.glide);
                if (has2) {
                    const int64_t p2 = mods.pitch2;
                    h.amp2 = mods.amp2;
                    const double shapeGain2 = mods.shapeGain2;
                    const int32_t i = readIndex(src2, pos2);
                    const uint32_t x = static_cast<uint32_t>(pos2);
                    const float left = readChannel(src2.left, i, x, src2.limit, shaping2, shapeGain2);
                    outLeft = static_cast<float>(outLeft + static_cast<double>(left) * g * h.amp2);
                    if (stereo) {
                        const float right =
                            K2 == Kind::Table      ? left
                            : src2.right != nullptr ? readChannel(src2.right, i, x, src2.limit, shaping2, shapeGain2)
                                                    : 0.0f;
                        outRight = static_cast<float>(outRight + static_cast<double>(right) * g * h.amp2);
                    }
                    advance(pos2, h.step2 * scale2, static_cast<uint64_t>(p2) * scale2, src2, h.reverse2, osc2Active);
                }
            }
        }

        if constexpr (K1 != Kind::Off) {
            if (sub && osc1Active != 0) {
                const uint64_t increment = static_cast<uint64_t>(static_cast<int64_t>(h.step1) / 2) * scale1;
                const uint64_t offset = static_cast<uint64_t>(p1 / 2) * scale1;
                if (has1) {
                    const int32_t i = readIndex(src1, posSub);
                    const uint32_t x = static_cast<uint32_t>(posSub);
                    const float left = readChannel(src1.left, i, x, src1.limit, shaping1, shapeGain1);
                    outLeft = static_cast<float>(outLeft + static_cast<double>(left) * g * h.amp1 * plan.subLevel);
                    if (K1 != Kind::Table && stereo) {
                        const float right =
                            src1.right != nullptr ? readChannel(src1.right, i, x, src1.limit, shaping1, shapeGain1)
                                                  : 0.0f;
                        outRight = static_cast<float>(outRight + static_cast<double>(right) * g * h.amp1 * plan.subLevel);
                    }
                }
                advance(posSub, increment, offset, src1, h.reverseSub, osc1Active);
            }
        }

        if (plan.filtering) {
            passK[n - first] = h.filterK;
            passF[n - first] = h.filterF;
            passFeedback[n - first] = h.filterFeedback;
        }
        outL[n] = outLeft;
        outR[n] = outRight;

        if (holding) {
            // The step of a held frame: the envelopes, levels and noLfo values stay as they
            // are and the LFOs move on. A move that changes a modulation value starts a new
            // segment, which holds as well: the value stored is the one the step stores.
            const bool moved1 = stepHeldLfo(h.lfo1Index, h.lfo1Counter, plan.lfo1Rate, h.mod1, h.modEnv1.level, tables);
            const bool moved2 = stepHeldLfo(h.lfo2Index, h.lfo2Counter, plan.lfo2Rate, h.mod2, h.modEnv2.level, tables);
            if (moved1 || moved2) moved = true;
            ++n;
            continue;
        }
        // updateAmpEnvelopes, then updateModEnvelopes.
        if (stepEnvelope(h.env1, plan.sustain1)) {
            h.step1 = 0;
            osc1Active = 0;
        }
        if (stepEnvelope(h.env2, plan.sustain2)) {
            h.step2 = 0;
            osc2Active = 0;
        }
        stepLevelsAndModulation(h, plan, tables);
        ++n;
    }
    // The pass before finishes; this one's second step waits for the next pass.
    while (pendingNext < pendingEnd) finishFrame();
    pendingFirst = pendingNext = first;
    pendingEnd = n;
    pendingK = passK;
    pendingF = passF;
    pendingFeedback = passFeedback;
    buffer ^= 1;
    }
    while (pendingNext < pendingEnd) finishFrame();
#define COPY_OUT(f) v.state.f = h.f;
    VOICE_STATE_FIELDS(COPY_OUT)
#undef COPY_OUT
    job.osc = {osc1Active, osc2Active, pos1, pos2, posSub};
    job.rendered = n;
}

using BlockRenderer = void (*)(VoiceBlockJob&, const WaveTables&, int);

template <bool Stereo>
constexpr BlockRenderer renderers[3][3] = {
    {renderBlockScalar<Kind::Off, Kind::Off, Stereo>, renderBlockScalar<Kind::Off, Kind::Table, Stereo>,
     renderBlockScalar<Kind::Off, Kind::Sample, Stereo>},
    {renderBlockScalar<Kind::Table, Kind::Off, Stereo>, renderBlockScalar<Kind::Table, Kind::Table, Stereo>,
     renderBlockScalar<Kind::Table, Kind::Sample, Stereo>},
    {renderBlockScalar<Kind::Sample, Kind::Off, Stereo>, renderBlockScalar<Kind::Sample, Kind::Table, Stereo>,
     renderBlockScalar<Kind::Sample, Kind::Sample, Stereo>},
};

BlockRenderer scalarRendererFor(const VoicePlan& plan, bool stereo) {
    const int k1 = static_cast<int>(kindOf(plan.wave1)), k2 = static_cast<int>(kindOf(plan.wave2));
    return stereo ? renderers<true>[k1][k2] : renderers<false>[k1][k2];
}

#undef VOICE_STATE_FIELDS

}  // namespace

void renderVoiceBlockScalar(VoiceBlockJob& job, const WaveTables& tables, int frames) {
    ensurePlan(*job.voice);
    scalarRendererFor(job.voice->plan, job.source.channels == 2)(job, tables, frames);
}

}  // namespace qolv
