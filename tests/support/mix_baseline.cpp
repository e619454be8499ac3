// The track mixer, filter units and master bus exactly as they were before block rendering:
// one frame at a time, every voice slot of every track visited. Kept as the benchmarks'
// baseline so that a speed-up is a ratio measured in one run, and as the tests' reference that
// the engine's blocks give the same frames (tests/mix/baseline_test.cpp). Voices, the sequencer and the
// wave tables are the engine's own.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "mix/mix.h"
#include "voice/arith.h"
#include "mix_baseline.h"

using namespace qolv;

namespace baseline {
// Track filter units (resonant two-pole low/high-pass, bell filter, drive shaper) and the two
// fixed low-passes on the chorus read. Locals are double; only the stored state and the
// results are rounded to float.


namespace filters_detail {

// One resonant two-pole step on (s1, s2); returns the new s2.
inline float twoPole(TwoPoleState& s, float x, float c, double q) {
    const double f = static_cast<double>(c) / 128;
    const double g = 1 - f;
    const double fb = q * (1 + 1 / g);
    s.s1 = static_cast<float>(g * s.s1 + f * (x + fb * (static_cast<double>(s.s1) - s.s2)));
    s.s2 = static_cast<float>(g * s.s2 + f * s.s1);
    return s.s2;
}

inline float twoPoleFixed(TwoPoleState& s, float x) {
    s.s1 = static_cast<float>(0.9f * static_cast<double>(s.s1) +
                              0.1f * (x + 0.84444445f * (static_cast<double>(s.s1) - s.s2)));
    s.s2 = static_cast<float>(0.9f * static_cast<double>(s.s2) + 0.1f * static_cast<double>(s.s1));
    return s.s2;
}

inline int trackIndex(int track) { return track & 15; }

}  // namespace filters_detail
using namespace filters_detail;


float lowpassA(FilterTables& f, int track, float x, float c, float r) {
    return twoPole(f.filterStateA[trackIndex(track)], x, c, static_cast<double>(r) / 128);
}

float highpassA(FilterTables& f, int track, float x, float c, float r) {
    const float s2 = twoPole(f.filterStateA[trackIndex(track)], x, c, static_cast<double>(r) / 128);
    return x - s2;
}

float lowpassB(FilterTables& f, int track, float x, float c, float r) {
    return twoPole(f.filterStateB[trackIndex(track)], x, c, static_cast<double>(r) / 128);
}

float highpassB(FilterTables& f, int track, float x, float c, float r) {
    const float s2 = twoPole(f.filterStateB[trackIndex(track)], x, c, static_cast<double>(r) / 128);
    return x - s2;
}

float lowpassAUnscaled(FilterTables& f, int track, float x, float c, float q) {
    return twoPole(f.filterStateA[trackIndex(track)], x, c, q);
}

float peakingFilter(FilterTables& f, int track, float x, float c, float r, float g) {
    const int t = trackIndex(track);
    PeakingCoefficients& k = f.peakingCache[t];
    // The coefficients depend only on (c, r, g); a stereo track asks twice per frame with the
    // same values, and a settled cutoff asks with the same values every frame.
    if (!k.valid || k.c != c || k.r != r || k.g != g) {
        double rr = r * static_cast<double>(0.007874f);
        if (rr < 0.01f) rr = 0.01f;
        double fc = c * static_cast<double>(127.65625f) + 320;
        if (fc > 22100) fc = 22100;
        const double gg = g * static_cast<double>(0.15151516f);
        const double T = 1 / (fc * static_cast<double>(6.2831855f));
        const double K = T / std::tan(T * static_cast<double>(1.1337868e-05f));
        const double u = K * T;
        const double S = u * u;
        const double P = (3 + gg) * u * rr;
        const double Q = (3 - gg) * u * rr;
        const double D = 1 + Q + S;
        k.a1 = 2 * (1 - S) / D;
        k.a2 = (1 - Q + S) / D;
        k.b0 = (1 + P + S) / D;
        k.b2 = (1 - P + S) / D;
        k.c = c;
        k.r = r;
        k.g = g;
        k.valid = true;
    }
    PeakingState& s = f.peakingState[t];
    const double x1 = x + 1.0;
    const double w = x1 - k.a1 * s.w1 - k.a2 * s.w2;
    const double y = k.b0 * w + k.a1 * s.w1 + k.b2 * s.w2;
    s.w = static_cast<float>(w);
    s.w2 = s.w1;
    s.w1 = s.w;
    return static_cast<float>(y);
}

float driveShaper(FilterTables& f, int track, float x, float c, float d, float q) {
    const float y = baseline::lowpassAUnscaled(f, track, x, c, q);
    const double m = std::fabs(static_cast<double>(y)) * static_cast<double>(3.0518509e-05f);
    const double e = 1 - d * static_cast<double>(0.0787401f) * static_cast<double>(0.09090909f);
    return static_cast<float>(std::pow(m, e) * 32767);
}

float chorusLowpassLeft(FilterTables& f, float x) { return twoPoleFixed(f.chorusLeft, x); }

float chorusLowpassRight(FilterTables& f, float x) { return twoPoleFixed(f.chorusRight, x); }

// Track mixer: per frame, every track's voices, the note-on crossfade, the cutoff drive and
// filter unit, pan, chorus, and the dry mix and sends. Values stored as float (the accumulators,
// the track and voice outputs, the state fields) are rounded once per formula; everything in
// between is double.


namespace tracks_detail {

constexpr float LevelStep = 0.004f;
constexpr float DeclickStep = 0.007874016f;
constexpr float TwoPi = 6.283185f;
constexpr float SendFloor = 0.008f;

// The per-frame level move of a voice; a level equal to its target still rises.
inline void moveLevel(VoiceSlot& s) {
    float level = s.currentLevel > s.targetLevel ? s.currentLevel - LevelStep : s.currentLevel + LevelStep;
    if (level > 1.0f) level = 1.0f;
    if (level < 0.0f) level = 0.0f;
    s.currentLevel = level;
}

inline float sampleAt(const int16_t* data, int64_t i, int64_t length) {
    return (i >= 0 && i < length) ? static_cast<float>(data[i]) : 0.0f;
}

// Whether the four entries around whole index p lie inside the data, where interpolate4 reads
// them as they are.
inline bool interior(int32_t p, uint32_t length) {
    const int64_t i = p;
    return i >= 1 && i + 3 <= static_cast<int64_t>(length);
}

// Four-point read around whole index p; entries outside 0..length-1 are 0 and are not read.
inline float readSample(const int16_t* data, int32_t p, uint32_t fraction, uint32_t length) {
    if (interior(p, length)) return interpolateInterior(data, p, fraction);
    const int64_t i = p;
    const int64_t n = length;
    float ym1, y0, y1, y2;
    if (i >= 1 && i + 2 < n) {
        ym1 = data[i - 1];
        y0 = data[i];
        y1 = data[i + 1];
        y2 = data[i + 2];
    } else {
        ym1 = sampleAt(data, i - 1, n);
        y0 = sampleAt(data, i, n);
        y1 = sampleAt(data, i + 1, n);
        y2 = sampleAt(data, i + 2, n);
    }
    return interpolate4(ym1, y0, y1, y2, fraction, p, static_cast<int32_t>(length));
}

inline bool playsSampleAsWave(const Voice& v) {
    return v.patch[PatchWave1] == WaveSample || v.patch[PatchWave2] == WaveSample;
}

// The plain sample player of a voice (4-point interpolation, level ramp, loop handling).
inline void renderSamplePath(VoiceSlot& s, float& outLeft, float& outRight, bool& stereo) {
    if (s.sampleState == 2) {
        s.targetLevel = 0.0f;
        if (s.currentLevel < 0.01f) s.sampleState = 0;  // still rendered in this frame
    }
    moveLevel(s);

    const int32_t p = static_cast<int32_t>(static_cast<uint32_t>(s.samplePosition >> 32));
    const uint32_t fraction = static_cast<uint32_t>(s.samplePosition);
    if (s.sampleLeft && s.channels == 2 && s.sampleRight && interior(p, s.length)) {
        // Both channels of an interior position are read together.
        stereo = true;
        float left, right;
        interpolateInteriorPair(s.sampleLeft, s.sampleRight, p, fraction, left, right);
        outLeft = static_cast<float>(static_cast<double>(left) * s.zoneLevel * s.currentLevel);
        outRight = static_cast<float>(static_cast<double>(right) * s.zoneLevel * s.currentLevel);
    } else {
        if (s.sampleLeft) {
            const float v = readSample(s.sampleLeft, p, fraction, s.length);
            outLeft = static_cast<float>(static_cast<double>(v) * s.zoneLevel * s.currentLevel);
        }
        if (s.channels == 2) {
            stereo = true;
            if (s.sampleRight) {
                const float v = readSample(s.sampleRight, p, fraction, s.length);
                outRight = static_cast<float>(static_cast<double>(v) * s.zoneLevel * s.currentLevel);
            }
        }
    }

    if (s.direction == 1) {
        if (p > 0) s.samplePosition -= s.targetStep;
    } else {
        s.samplePosition += s.targetStep;
    }

    uint32_t whole = static_cast<uint32_t>(s.samplePosition >> 32);
    const uint32_t before = whole;
    switch (s.loopMode) {
        case 0:
            if (whole >= s.endIndex) {
                whole = s.endIndex;
                s.sampleState = 0;
            }
            break;
        case 1:
            if (whole >= static_cast<uint32_t>(s.loopEnd)) whole = static_cast<uint32_t>(s.loopStart);
            break;
        case 2:
            if (s.direction == 0) {
                if (whole >= static_cast<uint32_t>(s.loopEnd)) {
                    whole = static_cast<uint32_t>(s.loopEnd);
                    s.direction = 1;
                }
            } else if (static_cast<int32_t>(whole) <= s.loopStart) {
                s.direction = 0;
                whole = static_cast<uint32_t>(s.loopStart);
            }
            break;
        default:
            break;
    }
    if (whole != before) s.samplePosition = (static_cast<uint64_t>(whole) << 32) | static_cast<uint32_t>(s.samplePosition);
}

// Runs the filter unit of `filterType` on the track's channels at cutoff y.
inline void runTrackFilter(FilterTables& f, int t, int32_t filterType, float resonance, float y, bool stereo,
                           float& left, float& right) {
    switch (filterType) {
        case 6:
            left = baseline::lowpassB(f, t, baseline::lowpassA(f, t, left + 1.0f, y, resonance) + 1.0f, y, resonance);
            if (stereo) right = baseline::lowpassB(f, t, baseline::lowpassA(f, t, right + 1.0f, y, resonance) + 1.0f, y, resonance);
            break;
        case 7:
            left = baseline::lowpassA(f, t, left + 1.0f, y, resonance);
            if (stereo) right = baseline::lowpassB(f, t, right + 1.0f, y, resonance);
            break;
        case 13:
            left = baseline::peakingFilter(f, t, left, y, resonance, -6.0f);
            if (stereo) right = baseline::peakingFilter(f, t, right, y, resonance, -6.0f);
            break;
        case 18:
        case 20: {
            const float q = filterType == 18 ? 0.56f : 0.96f;
            left = baseline::driveShaper(f, t, left, y, resonance, q);
            if (stereo) right = baseline::driveShaper(f, t, right, y, resonance, q);
            break;
        }
        case 22:
            left = baseline::highpassA(f, t, left + 1.0f, y, resonance);
            if (stereo) right = baseline::highpassB(f, t, right + 1.0f, y, resonance);
            break;
        default:
            break;
    }
}

// Read-head speed 2^(sin(argument) × depth). Chorus tracks that share rate, depth and phase
// offset keep identical phases for ever, so one frame asks the same speeds several times; the
// last few are remembered for the frame (a hit returns the same value the formula gives).
struct ChorusSpeeds {
    static constexpr int Size = 4;
    double argument[Size] = {};
    float depth[Size] = {};
    float speed[Size] = {};
    int count = 0;
    int next = 0;

    float get(double phase, float depthValue) {
        // Exactly one sample per frame, unless the phase has run off to infinity, where the
        // formula gives NaN.
        if (depthValue == 0.0f && std::isfinite(phase)) return 1.0f;
        for (int i = 0; i < count; ++i) {
            if (argument[i] == phase && depth[i] == depthValue) return speed[i];
        }
        const float v = static_cast<float>(std::pow(2.0, std::sin(phase) * depthValue));
        argument[next] = phase;
        depth[next] = depthValue;
        speed[next] = v;
        next = (next + 1) % Size;
        if (count < Size) ++count;
        return v;
    }
};

inline float wrapChorusRead(float position) {
    if (position >= static_cast<float>(ChorusRingLength)) position = 0.0f;
    if (!(position >= 0.0f)) position = 0.0f;  // also a NaN position
    return position;
}

inline void runChorus(Engine& engine, ChorusSpeeds& speeds, const TrackSettings& ts, TrackState& st, float& left,
                      float& right) {
    const int32_t w = st.chorusWrite;
    st.chorusLeft[w] = static_cast<float>(static_cast<double>(left) * ts.chorusInputGain +
                                          static_cast<double>(st.chorusLastLeft) * ts.chorusFeedback);
    st.chorusRight[w] = static_cast<float>(static_cast<double>(right) * ts.chorusInputGain +
                                           static_cast<double>(st.chorusLastRight) * ts.chorusFeedback);

    const double phase = st.chorusPhase;
    const float speedLeft = speeds.get(phase, ts.chorusDepth);
    const float speedRight = speeds.get(phase + ts.chorusPhaseOffset, ts.chorusDepth);
    st.chorusReadLeft = wrapChorusRead(st.chorusReadLeft + speedLeft);
    st.chorusReadRight = wrapChorusRead(st.chorusReadRight + speedRight);

    st.chorusLastLeft = st.chorusLeft[static_cast<int32_t>(st.chorusReadLeft)];
    st.chorusLastRight = st.chorusRight[static_cast<int32_t>(st.chorusReadRight)];
    left = left + baseline::chorusLowpassLeft(engine.filters, st.chorusLastLeft);
    right = right + baseline::chorusLowpassRight(engine.filters, st.chorusLastRight);

    st.chorusWrite = w + 1 > ChorusRingLength - 1 ? 0 : w + 1;
    st.chorusPhase = st.chorusPhase + ts.chorusRate;
    if (st.chorusPhase >= TwoPi) {
        st.chorusPhase = st.chorusPhase - TwoPi;
        const int32_t back =
            static_cast<int32_t>(static_cast<uint32_t>(st.chorusWrite) - static_cast<uint32_t>(ts.chorusDelay));
        st.chorusReadLeft = static_cast<float>(back);
        st.chorusReadRight = static_cast<float>(back);
    }
}

inline int clampCount(int n) { return n < 0 ? 0 : (n > 16 ? 16 : n); }

}  // namespace tracks_detail
using namespace tracks_detail;


float applyCutoffLfo(Engine& engine, float value, int track) {
    const TrackSettings& ts = engine.song.tracks[track];
    TrackState& st = engine.trackState[track];
    double r = value;
    if (ts.lfoEnabled == 1) {
        const int32_t index = trunc32(st.lfoPhase);
        // A phase outside the table (a rate outside 0..360 in the song) reads nothing.
        const double sine = (index >= 0 && index < 360) ? engine.waves.degreeSine[index] : 0.0;
        r = value + sine * ts.lfoDepth;
        st.lfoPhase = st.lfoPhase + ts.lfoRate;
        if (st.lfoPhase >= 360.0f) st.lfoPhase = st.lfoPhase - 360.0f;
    }
    if (r < 1) r = 1;
    if (r > 126) r = 126;
    return static_cast<float>(r);
}

void renderTracks(Engine& engine) {
    FrameMix& mix = engine.frame;
    mix.mixLeft = 0.0f;
    mix.mixRight = 0.0f;
    mix.reverbInLeft = 1.0f;
    mix.reverbInRight = 1.0f;

    advanceSequencer(engine);

    const int trackCount = clampCount(engine.song.settings.trackCount);
    const int32_t order = engine.clock.playOrderIndex;
    ChorusSpeeds speeds;
    for (int t = 0; t < trackCount; ++t) {
        const TrackSettings& ts = engine.song.tracks[t];
        TrackState& st = engine.trackState[t];
        const int voiceCount = clampCount(ts.voiceCount);

        // A. Start.
        bool stereo = false;
        bool active = false;
        float left = 0.0f;
        float right = 0.0f;

        // B. Voices.
        for (int v = 0; v < voiceCount; ++v) {
            const int index = t * VoicesPerTrack + v;
            VoiceSlot& s = engine.slots[index];
            Voice& voice = engine.voices[index];
            bool levelMoved = false;  // the slot's levelMoved flag, a local since blocks
            float voiceLeft = 0.0f;
            float voiceRight = 0.0f;

            if ((s.sampleState == 1 || s.sampleState == 2) && !(s.instrumentKind != 0 && playsSampleAsWave(voice))) {
                renderSamplePath(s, voiceLeft, voiceRight, stereo);
                levelMoved = true;
                active = true;
            }
            if (voiceSounding(voice)) {
                if (!levelMoved) moveLevel(s);
                const bool looped = s.loopMode > 0;
                const int32_t end = looped ? s.loopEnd : static_cast<int32_t>(s.endIndex);
                const int32_t loopLength = looped ? s.loopLength : 0;
                const float gain = static_cast<float>(static_cast<double>(s.zoneLevel) * s.currentLevel);
                voiceLeft = voiceLeft + renderSample(voice, engine.waves, s.sampleLeft, s.sampleRight, s.channels,
                                                     s.loopMode, end, loopLength, voiceRight,
                                                     static_cast<int32_t>(s.length), gain, s.osc1Active,
                                                     s.osc2Active, s.pos1, s.pos2, s.posSub, s.targetStep);
                if (s.channels == 2 && playsSampleAsWave(voice)) stereo = true;
                active = true;
            }
            left = left + voiceLeft;
            right = right + voiceRight;
        }

        // C. A track switched off at this order position releases its voices on every frame.
        const bool enabled = order >= 0 && order < MaxOrderLength && engine.song.playMatrix[order][t] != 0;
        if (!enabled) {
            for (int v = 0; v < voiceCount; ++v) releaseVoice(engine, t, v);
        }

        // D. Note-on crossfade (one-voice tracks only).
        if (st.declickActive != 0 && voiceCount == 1) {
            st.declickCount += 1;
            const double w = st.declickWeight;
            left = static_cast<float>((1 - w) * left + w * st.heldLeft);
            right = static_cast<float>((1 - w) * right + w * st.heldRight);
            st.declickWeight = static_cast<float>(w - DeclickStep);
            if (st.declickCount >= 128) st.declickActive = 0;
        } else {
            st.heldLeft = left;
            st.heldRight = right;
        }

        // E. Cutoff and filter.
        if (active && ts.filterType != 4) {
            const double d = static_cast<double>(ts.cutoff) - st.runningCutoff;
            if (d < -1 || d > 1) st.runningCutoff = static_cast<float>(st.runningCutoff + d * ts.cutoffSlide);
            if (ts.filterType > 4) {
                const float y = baseline::applyCutoffLfo(engine, st.runningCutoff - st.filterEnvelope, t);
                st.filterEnvelope = static_cast<float>(st.filterEnvelope + static_cast<double>(y) *
                                                                               st.trackFilterDecay * 0.015625f);
                runTrackFilter(engine.filters, t, ts.filterType, static_cast<float>(ts.resonance), y, stereo, left,
                               right);
            }
        }

        // F. Stereo and pan.
        if (active) {
            if (!stereo) right = left;
            left = left * ts.panGainLeft;
            right = right * ts.panGainRight;
        }

        // G. Chorus, active or not, so its tail rings out.
        if (ts.chorusEnabled != 0) runChorus(engine, speeds, ts, st, left, right);

        // H. Sums and sends, after pan and chorus.
        mix.mixLeft = mix.mixLeft + left;
        mix.mixRight = mix.mixRight + right;
        if (ts.reverbSend > SendFloor) {
            mix.reverbInLeft = static_cast<float>(mix.reverbInLeft + static_cast<double>(left) * ts.reverbSend);
            mix.reverbInRight = static_cast<float>(mix.reverbInRight + static_cast<double>(right) * ts.reverbSend);
        }
        if (ts.delaySendGain > SendFloor) {
            mix.delayInLeft = static_cast<float>(mix.delayInLeft + static_cast<double>(left) * ts.delaySendGain);
            mix.delayInRight = static_cast<float>(mix.delayInRight + static_cast<double>(right) * ts.delaySendGain);
        }
    }
}

// Master bus: the cross-fed delay lines, the comb-and-allpass reverb, master volume, the two
// fades, clipping and the 16-bit conversion.


namespace bus_detail {

constexpr int32_t DelayRingStart = 44100;
constexpr int32_t DelayRingEnd = 88200;
constexpr float FadeStep = 0.003f;
constexpr float OneOver32767 = 3.0518509e-05f;

inline int32_t advanceDelay(int32_t position) { return position + 1 > DelayRingEnd ? DelayRingStart : position + 1; }

// A read position that a delay length outside 0..44100 put outside the buffer reads silence.
inline float delayRead(const DelayLine& line) {
    const int32_t p = line.readPosition;
    return (p >= 0 && p < DelayBufferSize) ? line.buffer[p] : 0.0f;
}

inline void runDelayLine(DelayLine& line, float input, float feedback) {
    line.buffer[line.writePosition] =
        static_cast<float>(static_cast<double>(feedback) * delayRead(line) + input);
    line.readPosition = advanceDelay(line.readPosition);
}

// The ramp of a fade level toward its target; a level equal to its target steps down.
inline float stepFade(std::atomic<float>& level, const std::atomic<float>& target) {
    float l = level.load(std::memory_order_relaxed);
    if (l >= target.load(std::memory_order_relaxed)) {
        l = l - FadeStep;
        if (l < 0.0f) l = 0.0f;
    } else {
        l = l + FadeStep;
        if (l > 1.0f) l = 1.0f;
    }
    level.store(l, std::memory_order_relaxed);
    return l;
}

inline int combCount(const SongSettings& song) {
    const int n = song.reverbTapCount;
    return n < 0 ? 0 : (n > CombCount ? CombCount : n);
}

inline void runReverb(Engine& engine) {
    Reverb& rv = engine.reverb;
    FrameMix& mix = engine.frame;
    const SongSettings& song = engine.song.settings;

    const int count = combCount(song);
    const int32_t write = rv.combWrite;
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        float* comb = rv.comb[i];
        const int32_t read = rv.combRead[i];
        const double v = comb[read];
        comb[write] = static_cast<float>(song.reverbTapGain[i] * ((mix.reverbInRight + v) + mix.reverbInLeft));
        sum += comb[read];
        rv.combRead[i] = read + 1 > CombCapacity - 1 ? 0 : read + 1;
    }
    rv.combWrite = write + 1 > CombCapacity - 1 ? 0 : write + 1;

    const double d = song.reverbDamping;
    const double keep = static_cast<float>(1 - d);
    rv.lowpassFirst = static_cast<float>(d * sum + keep * rv.lowpassFirst);
    rv.lowpassSecond = static_cast<float>(keep * rv.lowpassSecond + d * rv.lowpassFirst);

    const double r = song.reverbDiffusion;
    const int32_t apWrite = rv.allpassWrite;
    double x = rv.lowpassSecond;
    for (int k = 0; k < AllpassCount; ++k) {
        float* stage = rv.allpass[k];
        const int32_t read = rv.allpassRead[k];
        const double u = stage[read] - r * x;
        stage[apWrite] = static_cast<float>(x + r * u);
        x = u;
        if (k == 4) mix.mixRight = static_cast<float>(mix.mixRight + x);
        rv.allpassRead[k] = read + 1 > AllpassSize - 1 ? 0 : read + 1;
    }
    mix.mixLeft = static_cast<float>(mix.mixLeft + x);
    rv.allpassWrite = apWrite + 1 > AllpassSize - 1 ? 0 : apWrite + 1;
}

inline int16_t toSample(double v) {
    if (std::isnan(v)) return 0;
    if (v > 1.0) v = 1.0;
    if (v < -1.0) v = -1.0;
    return static_cast<int16_t>(trunc32(v * 32767));
}

}  // namespace bus_detail
using namespace bus_detail;

void renderFrame(Engine& engine) {
    FrameMix& mix = engine.frame;
    const SongSettings& song = engine.song.settings;
    mix.delayInLeft = 0.0f;
    mix.delayInRight = 0.0f;

    baseline::renderTracks(engine);

    DelayLine& dl = engine.delayLineLeft;
    DelayLine& dr = engine.delayLineRight;
    dl.writePosition = advanceDelay(dl.writePosition);
    dr.writePosition = advanceDelay(dr.writePosition);
    runDelayLine(dl, mix.delayInLeft, song.delayFeedbackLeft);
    runDelayLine(dr, mix.delayInRight, song.delayFeedbackRight);
    mix.mixLeft = mix.mixLeft + delayRead(dr);
    mix.mixRight = mix.mixRight + delayRead(dl);

    if (song.reverbEnabled != 0) runReverb(engine);

    double left = static_cast<double>(mix.mixLeft) * OneOver32767 * song.masterVolume;
    double right = static_cast<double>(mix.mixRight) * OneOver32767 * song.masterVolume;
    const double fadeIn = stepFade(engine.life.fadeInLevel, engine.life.fadeInTarget);
    left *= fadeIn;
    right *= fadeIn;
    const double master = stepFade(engine.life.masterLevel, engine.life.masterLevelTarget);
    left *= master;
    right *= master;
    mix.outLeft = toSample(left);
    mix.outRight = toSample(right);
}


}  // namespace baseline
