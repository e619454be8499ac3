// Track mixer: per frame, every track's voices, the note-on crossfade, the cutoff drive and
// filter unit, pan, chorus, and the dry mix and sends. Values stored as float (the accumulators,
// the track and voice outputs, the state fields) are rounded once per formula; everything in
// between is double.
#include <cmath>

#include "engine.h"
#include "mix/mix.h"
#include "voice/arith.h"

namespace {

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
    return v.patch[patch::wave1] == WaveSample || v.patch[patch::wave2] == WaveSample;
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
            left = lowpassB(f, t, lowpassA(f, t, left + 1.0f, y, resonance) + 1.0f, y, resonance);
            if (stereo) right = lowpassB(f, t, lowpassA(f, t, right + 1.0f, y, resonance) + 1.0f, y, resonance);
            break;
        case 7:
            left = lowpassA(f, t, left + 1.0f, y, resonance);
            if (stereo) right = lowpassB(f, t, right + 1.0f, y, resonance);
            break;
        case 13:
            left = peakingFilter(f, t, left, y, resonance, -6.0f);
            if (stereo) right = peakingFilter(f, t, right, y, resonance, -6.0f);
            break;
        case 18:
        case 20: {
            const float q = filterType == 18 ? 0.56f : 0.96f;
            left = driveShaper(f, t, left, y, resonance, q);
            if (stereo) right = driveShaper(f, t, right, y, resonance, q);
            break;
        }
        case 22:
            left = highpassA(f, t, left + 1.0f, y, resonance);
            if (stereo) right = highpassB(f, t, right + 1.0f, y, resonance);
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
    if (position >= static_cast<float>(ChorusRing)) position = 0.0f;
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
    left = left + chorusLowpassLeft(engine.filters, st.chorusLastLeft);
    right = right + chorusLowpassRight(engine.filters, st.chorusLastRight);

    st.chorusWrite = w + 1 > ChorusRing - 1 ? 0 : w + 1;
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

}  // namespace

void updatePanGains(Engine& engine, int track) {
    if (track < 0 || track >= MaxTracks) return;
    updatePanGains(engine.song.tracks[track]);
}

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
            s.levelMoved = false;
            float voiceLeft = 0.0f;
            float voiceRight = 0.0f;

            if ((s.sampleState == 1 || s.sampleState == 2) && !(s.instrumentKind != 0 && playsSampleAsWave(voice))) {
                renderSamplePath(s, voiceLeft, voiceRight, stereo);
                s.levelMoved = true;
                active = true;
            }
            if (voice.env1.stage != StageIdle || voice.env2.stage != StageIdle) {
                if (!s.levelMoved) moveLevel(s);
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
                const float y = applyCutoffLfo(engine, st.runningCutoff - st.filterEnvelope, t);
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
