// Track mixer: in blocks of frames between two events of the sequencer, every track's
// sounding voices, the note-on crossfade, the cutoff drive and filter unit, pan and chorus;
// then the shared chorus low-passes, frame by frame in track order, and the dry mix and the
// sends, track by track over the block (each frame's sums still in track order). Values stored as float (the accumulators, the track and voice outputs, the state
// fields) are rounded once per formula; everything in between is double.
#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mix/block.h"
#include "mix/chorus_speed.h"
#include "mix/filter_units.h"
#include "mix/mix.h"
#include "voice/arith.h"
#include "voice/voice_block.h"

namespace qolv {

namespace {

constexpr float LevelStep = 0.004f;
constexpr float DeclickStep = 0.007874016f;
constexpr float TwoPi = 6.283185f;
constexpr float SendFloor = 0.008f;

// The per-frame level move of a voice; a level equal to its target still rises.
inline float movedLevel(float current, float target) {
    float level = current > target ? current - LevelStep : current + LevelStep;
    if (level > 1.0f) level = 1.0f;
    if (level < 0.0f) level = 0.0f;
    return level;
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

inline bool takesSamplePath(const VoiceSlot& s, const Voice& v) {
    return (s.sampleState == SampleStatePlaying || s.sampleState == SampleStateReleasing) &&
           !(s.instrumentKind != InstrumentKindSample && playsSampleAsWave(v));
}

inline bool takesPatchPath(const Voice& v) { return voiceSounding(v); }

// The plain sample player of a voice (4-point interpolation, level ramp, loop handling) over
// up to `frames` frames: frame after frame while the voice stays in the sample path. Writes
// each frame's outputs and level (after the frame's move); returns the frames rendered.
int renderSamplePath(VoiceSlot& s, int frames, float* outLeft, float* outRight, float* levels) {
    const int16_t* const dataLeft = s.sampleLeft;
    const int16_t* const dataRight = s.sampleRight;
    const bool stereo = s.channels == 2;
    const uint32_t length = s.length;
    const double zoneLevel = s.zoneLevel;
    const uint64_t step = s.targetStep;
    const int8_t loopMode = s.loopMode;
    const uint32_t endIndex = s.endIndex;
    const uint32_t loopEnd = static_cast<uint32_t>(s.loopEnd);
    const uint32_t loopStart = static_cast<uint32_t>(s.loopStart);
    int32_t state = s.sampleState;
    float target = s.targetLevel;
    float level = s.currentLevel;
    uint64_t position = s.samplePosition;
    uint8_t direction = s.direction;

    int n = 0;
    for (; n < frames; ++n) {
        if (state != SampleStatePlaying && state != SampleStateReleasing) break;
        if (state == SampleStateReleasing) {
            target = 0.0f;
            if (level < 0.01f) state = SampleStateIdle;  // still rendered in this frame
        }
        level = movedLevel(level, target);
        levels[n] = level;

        const int32_t p = static_cast<int32_t>(static_cast<uint32_t>(position >> 32));
        const uint32_t fraction = static_cast<uint32_t>(position);
        float left = 0.0f;
        float right = 0.0f;
        if (dataLeft && stereo && dataRight && interior(p, length)) {
            // Both channels of an interior position are read together.
            float l, r;
            interpolateInteriorPair(dataLeft, dataRight, p, fraction, l, r);
            left = static_cast<float>(static_cast<double>(l) * zoneLevel * level);
            right = static_cast<float>(static_cast<double>(r) * zoneLevel * level);
        } else {
            if (dataLeft) {
                const float v = readSample(dataLeft, p, fraction, length);
                left = static_cast<float>(static_cast<double>(v) * zoneLevel * level);
            }
            if (stereo && dataRight) {
                const float v = readSample(dataRight, p, fraction, length);
                right = static_cast<float>(static_cast<double>(v) * zoneLevel * level);
            }
        }
        outLeft[n] = left;
        outRight[n] = right;

        if (direction == 1) {
            if (p > 0) position -= step;
        } else {
            position += step;
        }

        uint32_t whole = static_cast<uint32_t>(position >> 32);
        const uint32_t before = whole;
        switch (loopMode) {
            case LoopModeOff:
                if (whole >= endIndex) {
                    whole = endIndex;
                    state = SampleStateIdle;
                }
                break;
            case LoopModeForward:
                if (whole >= loopEnd) whole = loopStart;
                break;
            case LoopModePingPong:
                if (direction == 0) {
                    if (whole >= loopEnd) {
                        whole = loopEnd;
                        direction = 1;
                    }
                } else if (static_cast<int32_t>(whole) <= static_cast<int32_t>(loopStart)) {
                    direction = 0;
                    whole = loopStart;
                }
                break;
            default:
                break;
        }
        if (whole != before) position = (static_cast<uint64_t>(whole) << 32) | static_cast<uint32_t>(position);
    }
    s.sampleState = state;
    s.targetLevel = target;
    s.currentLevel = level;
    s.samplePosition = position;
    s.direction = direction;
    return n;
}

// A track's filter state, held in locals over a block.
struct TrackFilter {
    TwoPoleState a, b;
    PeakingState peaking;
    PeakingCoefficients coefficients;
};

// Runs the filter unit of `filterType` on the track's channels at cutoff y.
inline void runTrackFilter(TrackFilter& f, int32_t filterType, float resonance, double driveExponent, float y,
                           bool stereo, float& left, float& right) {
    using namespace filterunit;
    switch (filterType) {
        case FilterLowpassCascade:
            left = lowpass(f.b, lowpass(f.a, left + 1.0f, y, resonance) + 1.0f, y, resonance);
            if (stereo) right = lowpass(f.b, lowpass(f.a, right + 1.0f, y, resonance) + 1.0f, y, resonance);
            break;
        case FilterLowpass:
            left = lowpass(f.a, left + 1.0f, y, resonance);
            if (stereo) right = lowpass(f.b, right + 1.0f, y, resonance);
            break;
        case FilterPeaking:
            left = peaking(f.peaking, f.coefficients, left, y, resonance, -6.0f);
            if (stereo) right = peaking(f.peaking, f.coefficients, right, y, resonance, -6.0f);
            break;
        case FilterDrive:
        case FilterDriveResonant: {
            const float q = filterType == FilterDrive ? 0.56f : 0.96f;
            left = drive(f.a, left, y, driveExponent, q);
            if (stereo) right = drive(f.a, right, y, driveExponent, q);
            break;
        }
        case FilterHighpass:
            left = highpass(f.a, left + 1.0f, y, resonance);
            if (stereo) right = highpass(f.b, right + 1.0f, y, resonance);
            break;
        default:
            break;
    }
}

// Read-head speed 2^(sin(argument) × depth).
inline float chorusSpeed(double argument, float depth) {
    // Exactly one sample per frame, unless the phase has run off to infinity, where the
    // formula gives NaN.
    if (depth == 0.0f && std::isfinite(argument)) return 1.0f;
    return chorusspeed::speed(argument, depth);
}

inline float wrapChorusRead(float position) {
    if (position >= static_cast<float>(ChorusRing)) position = 0.0f;
    if (!(position >= 0.0f)) position = 0.0f;  // also a NaN position
    return position;
}

// A track's chorus settings and read heads, held in locals over a block.
struct ChorusSettings {
    float inputGain, feedback, rate, depth, phaseOffset;
    int32_t delay;
};
struct ChorusHeads {
    int32_t write;
    float readLeft, readRight, phase, lastLeft, lastRight;
};

inline ChorusSettings chorusSettingsOf(const TrackSettings& ts) {
    return {ts.chorusInputGain, ts.chorusFeedback, ts.chorusRate, ts.chorusDepth, ts.chorusPhaseOffset, ts.chorusDelay};
}
inline ChorusHeads chorusHeads(const TrackState& st) {
    return {st.chorusWrite, st.chorusReadLeft, st.chorusReadRight, st.chorusPhase, st.chorusLastLeft, st.chorusLastRight};
}
inline void storeChorusHeads(TrackState& st, const ChorusHeads& h) {
    st.chorusWrite = h.write;
    st.chorusReadLeft = h.readLeft;
    st.chorusReadRight = h.readRight;
    st.chorusPhase = h.phase;
    st.chorusLastLeft = h.lastLeft;
    st.chorusLastRight = h.lastRight;
}

// The track's own part of the chorus for one frame: the lines, the read heads and the
// phase. Leaves the samples read in lastLeft / lastRight.
__attribute__((always_inline)) inline void runChorus(const ChorusSettings& c, ChorusHeads& h, float* lineLeft, float* lineRight, float left,
                      float right) {
    const int32_t w = h.write;
    lineLeft[w] = static_cast<float>(static_cast<double>(left) * c.inputGain + static_cast<double>(h.lastLeft) * c.feedback);
    lineRight[w] =
        static_cast<float>(static_cast<double>(right) * c.inputGain + static_cast<double>(h.lastRight) * c.feedback);

    const double phase = h.phase;
    const float speedLeft = chorusSpeed(phase, c.depth);
    const float speedRight = chorusSpeed(phase + c.phaseOffset, c.depth);
    h.readLeft = wrapChorusRead(h.readLeft + speedLeft);
    h.readRight = wrapChorusRead(h.readRight + speedRight);

    h.lastLeft = lineLeft[static_cast<int32_t>(h.readLeft)];
    h.lastRight = lineRight[static_cast<int32_t>(h.readRight)];

    h.write = w + 1 > ChorusRing - 1 ? 0 : w + 1;
    h.phase = h.phase + c.rate;
    if (h.phase >= TwoPi) {
        h.phase = h.phase - TwoPi;
        const int32_t back = static_cast<int32_t>(static_cast<uint32_t>(h.write) - static_cast<uint32_t>(c.delay));
        h.readLeft = static_cast<float>(back);
        h.readRight = static_cast<float>(back);
    }
}

inline int clampCount(int n) { return n < 0 ? 0 : (n > 16 ? 16 : n); }

inline bool trackEnabled(const MixParts& engine, int t) {
    const int32_t order = engine.playOrderIndex;
    return order >= 0 && order < MaxOrderLength && engine.song.playMatrix[order][t] != 0;
}

// Where the voices of a track sounded in a stretch of a block: frames [0, activeEnd) had a
// voice rendered, frames [0, stereoEnd) a stereo one. A voice that stops sounding does not
// start again inside a block (only a note-on starts it), so each is a prefix of the stretch.
struct VoiceSpan {
    int activeEnd = 0;
    int stereoEnd = 0;
};

// Voices [begin, end) of track t over `frames` frames: each sounding voice's sample path, and
// the patch voices among them added to `pending`. Each voice's outputs and where its sample path
// stopped are left in the track's scratch under the voice's number.
template <int Capacity>
void prepareVoiceGroup(MixParts& engine, int t, int begin, int end, int frames, VoiceJobs<Capacity>& pending) {
    TrackBlock& b = engine.trackState[t].block;
    for (int v = begin; v < end; ++v) {
        const int index = t * VoicesPerTrack + v;
        VoiceSlot& s = engine.slots[index];
        Voice& voice = engine.voices[index];
        const bool samplePath = takesSamplePath(s, voice);
        const bool patchPath = takesPatchPath(voice);
        b.sounding[v] = samplePath || patchPath;
        b.sampleEnd[v] = samplePath ? renderSamplePath(s, frames, b.sampleLeft[v], b.sampleRight[v], b.level[v]) : 0;
        b.patchEnd[v] = 0;
        if (!patchPath) continue;

        // The level moves on every frame the patch path renders; where the sample path ran,
        // it has moved it already.
        float* level = b.level[v];
        float* gain = b.gain[v];
        float current = s.currentLevel;
        for (int i = b.sampleEnd[v]; i < frames; ++i) {
            current = movedLevel(current, s.targetLevel);
            level[i] = current;
        }
        const double zoneLevel = s.zoneLevel;
        int i = 0;
#if defined(__SSE2__)
        // In SSE2 lanes: each frame's double product rounded to float, as below.
        const __m128d zone = _mm_set1_pd(zoneLevel);
        for (; i + 4 <= frames; i += 4) {
            const __m128 l = _mm_loadu_ps(level + i);
            const __m128d low = _mm_mul_pd(zone, _mm_cvtps_pd(l));
            const __m128d high = _mm_mul_pd(zone, _mm_cvtps_pd(_mm_movehl_ps(l, l)));
            _mm_storeu_ps(gain + i, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
        }
#endif
        for (; i < frames; ++i) gain[i] = static_cast<float>(zoneLevel * level[i]);

        pending.track[pending.count] = static_cast<int16_t>(t);
        pending.voice[pending.count] = static_cast<int16_t>(v);
        VoiceBlockJob& job = pending.jobs[pending.count++];
        job.voice = &voice;
        const bool looped = s.loopMode > LoopModeOff;
        job.source.sampleLeft = s.sampleLeft;
        job.source.sampleRight = s.sampleRight;
        job.source.channels = s.channels;
        job.source.loopMode = s.loopMode;
        job.source.end = looped ? s.loopEnd : static_cast<int32_t>(s.endIndex);
        job.source.loopLength = looped ? s.loopLength : 0;
        job.source.playLimit = static_cast<int32_t>(s.length);
        job.source.targetStep = s.targetStep;
        job.osc.osc1Active = s.osc1Active;
        job.osc.osc2Active = s.osc2Active;
        job.osc.pos1 = s.pos1;
        job.osc.pos2 = s.pos2;
        job.osc.posSub = s.posSub;
        job.gain = gain;
        job.outLeft = b.patchLeft[v];
        job.outRight = b.patchRight[v];
        job.rendered = 0;
    }
}

// Renders the gathered patch voices and puts their oscillators and where they stopped back.
template <int Capacity>
void renderVoiceJobs(MixParts& engine, VoiceJobs<Capacity>& pending, int frames) {
    if (pending.count == 0) return;
    renderVoiceBlocks(pending.jobs, pending.count, engine.waves, frames);
    for (int j = 0; j < pending.count; ++j) {
        const int t = pending.track[j];
        const int v = pending.voice[j];
        const VoiceBlockJob& job = pending.jobs[j];
        TrackBlock& b = engine.trackState[t].block;
        VoiceSlot& s = engine.slots[t * VoicesPerTrack + v];
        s.osc1Active = job.osc.osc1Active;
        s.osc2Active = job.osc.osc2Active;
        s.pos1 = job.osc.pos1;
        s.pos2 = job.osc.pos2;
        s.posSub = job.osc.posSub;
        b.patchEnd[v] = job.rendered;
        if (job.rendered > b.sampleEnd[v]) s.currentLevel = b.level[v][job.rendered - 1];
    }
    pending.count = 0;
}

// Voices [begin, end) of track t over `frames` frames, sample and patch paths.
void renderVoiceGroup(MixParts& engine, int t, int begin, int end, int frames) {
    VoiceJobs<BlockVoices> pending;
    prepareVoiceGroup(engine, t, begin, end, frames, pending);
    renderVoiceJobs(engine, pending, frames);
}

// The voices that renderVoiceGroup left, summed in voice order into frames [first, first +
// frames) of the track's block output.
VoiceSpan sumVoices(MixParts& engine, int t, int first, TrackBlockOutput& out) {
    const TrackBlock& b = engine.trackState[t].block;
    const int voiceCount = clampCount(engine.song.tracks[t].voiceCount);
    float* const left = out.left + first;
    float* const right = out.right + first;
    VoiceSpan span;
    for (int v = 0; v < voiceCount; ++v) {
        if (!b.sounding[v]) continue;
        const int index = t * VoicesPerTrack + v;
        const VoiceSlot& s = engine.slots[index];
        const int sEnd = b.sampleEnd[v];
        const int pEnd = b.patchEnd[v];
        if (s.channels == 2) span.stereoEnd = std::max(span.stereoEnd, sEnd);
        if (s.channels == 2 && playsSampleAsWave(engine.voices[index])) span.stereoEnd = std::max(span.stereoEnd, pEnd);
        span.activeEnd = std::max({span.activeEnd, sEnd, pEnd});
        // A voice's outputs are its sample path's plus its patch path's; the track sum, which
        // starts at +0 and so is never -0, adds them unchanged whatever the sign of a zero.
        const float* sl = b.sampleLeft[v];
        const float* sr = b.sampleRight[v];
        const float* pl = b.patchLeft[v];
        const float* pr = b.patchRight[v];
        const int both = std::min(sEnd, pEnd);
        for (int i = 0; i < both; ++i) {
            left[i] = left[i] + (sl[i] + pl[i]);
            right[i] = right[i] + (sr[i] + pr[i]);
        }
        for (int i = both; i < sEnd; ++i) {
            left[i] = left[i] + sl[i];
            right[i] = right[i] + sr[i];
        }
        for (int i = both; i < pEnd; ++i) {
            left[i] = left[i] + pl[i];
            right[i] = right[i] + pr[i];
        }
    }
    return span;
}

// The sounding voices of track t over frames [first, first + frames) of the block.
VoiceSpan renderVoices(MixParts& engine, int t, int first, int frames, TrackBlockOutput& out) {
    renderVoiceGroup(engine, t, 0, clampCount(engine.song.tracks[t].voiceCount), frames);
    return sumVoices(engine, t, first, out);
}

// A track switched off at this order position releases its voices on every frame; after the
// first, a release finds them released already and changes nothing.
void releaseTrack(MixParts& engine, int t) {
    const int voiceCount = clampCount(engine.song.tracks[t].voiceCount);
    for (int v = 0; v < voiceCount; ++v) {
        const int index = t * VoicesPerTrack + v;
        releaseVoiceSlot(engine.slots[index], engine.voices[index]);
    }
}

}  // namespace

float applyCutoffLfo(MixParts& engine, float value, int track) {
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

void renderTrackVoices(MixParts& engine, int t, int group, int frames) {
    if (!trackEnabled(engine, t)) return;  // rendered by renderTrackTail, around its releases
    const int voiceCount = clampCount(engine.song.tracks[t].voiceCount);
    const int per = BlockVoices / VoiceGroups;
    renderVoiceGroup(engine, t, std::min(group * per, voiceCount), std::min((group + 1) * per, voiceCount), frames);
}

void renderTrackBlock(MixParts& engine, int t, int frames, int slot) {
    for (int g = 0; g < VoiceGroups; ++g) renderTrackVoices(engine, t, g, frames);
    renderTrackTail(engine, t, frames, slot);
}

namespace {

// A track's part of the mix after its voices, D to G, with its settings and state in locals
// over a block (stored state read back every frame made a chain through memory).
struct Tail {
    TrackBlockOutput* out;
    TrackState* state;
    float* lineLeft;
    float* lineRight;
    const float* degreeSine;
    VoiceSpan span;
    TrackFilter filter;
    ChorusSettings chorusSettings;
    ChorusHeads heads;
    bool declicks, lfo, chorus;
    int32_t filterType;
    float resonance;
    double driveExponent;
    float cutoff, cutoffSlide, lfoRate, lfoDepth, trackFilterDecay, panGainLeft, panGainRight;
    int32_t declickActive, declickCount;
    float declickWeight, heldLeft, heldRight, runningCutoff, filterEnvelope, lfoPhase;
};

// A to C of track t's block: its voices summed (a disabled track's rendered around its
// releases), and the rest of the block made ready.
Tail beginTail(MixParts& engine, int t, int frames, int slot) {
    const TrackSettings& ts = engine.song.tracks[t];
    TrackState& st = engine.trackState[t];
    TrackBlockOutput& b = st.block.output[slot & 1];
    b.chorus = ts.chorusEnabled != 0;
    b.reverbSend = ts.reverbSend;
    b.delaySendGain = ts.delaySendGain;

    // A. Start.
    std::fill(b.left, b.left + frames, 0.0f);
    std::fill(b.right, b.right + frames, 0.0f);

    // B. Voices; C. a disabled track releases them after each frame, so its first frame is
    // rendered before the release that changes the rest.
    VoiceSpan span;
    if (trackEnabled(engine, t)) {
        span = sumVoices(engine, t, 0, b);
    } else {
        span = renderVoices(engine, t, 0, 1, b);
        releaseTrack(engine, t);
        if (frames > 1) {
            const VoiceSpan rest = renderVoices(engine, t, 1, frames - 1, b);
            if (rest.activeEnd > 0) span.activeEnd = 1 + rest.activeEnd;
            if (rest.stereoEnd > 0) span.stereoEnd = 1 + rest.stereoEnd;
            releaseTrack(engine, t);
        }
    }

    const FilterTables& tables = engine.filters;
    Tail x;
    x.out = &b;
    x.state = &st;
    x.lineLeft = st.chorusLeft;
    x.lineRight = st.chorusRight;
    x.degreeSine = engine.waves.degreeSine;
    x.span = span;
    x.filter = TrackFilter{tables.filterStateA[t], tables.filterStateB[t], tables.peakingState[t], tables.peakingCache[t]};
    x.chorusSettings = chorusSettingsOf(ts);
    x.heads = chorusHeads(st);
    x.declicks = clampCount(ts.voiceCount) == 1;
    x.lfo = ts.lfoEnabled == 1;
    x.chorus = ts.chorusEnabled != 0;
    x.filterType = ts.filterType;
    x.resonance = static_cast<float>(ts.resonance);
    x.driveExponent = filterunit::driveExponent(x.resonance);
    x.cutoff = ts.cutoff;
    x.cutoffSlide = ts.cutoffSlide;
    x.lfoRate = ts.lfoRate;
    x.lfoDepth = ts.lfoDepth;
    x.trackFilterDecay = st.trackFilterDecay;
    x.panGainLeft = ts.panGainLeft;
    x.panGainRight = ts.panGainRight;
    x.declickActive = st.declickActive;
    x.declickCount = st.declickCount;
    x.declickWeight = st.declickWeight;
    x.heldLeft = st.heldLeft;
    x.heldRight = st.heldRight;
    x.runningCutoff = st.runningCutoff;
    x.filterEnvelope = st.filterEnvelope;
    x.lfoPhase = st.lfoPhase;
    return x;
}

// D to G for frame i.
__attribute__((always_inline)) inline void tailFrame(Tail& x, int i) {
    TrackBlockOutput& b = *x.out;
    float left = b.left[i];
    float right = b.right[i];
    const bool active = i < x.span.activeEnd;
    const bool stereo = i < x.span.stereoEnd;

    // D. Note-on crossfade (one-voice tracks only).
    if (x.declickActive != 0 && x.declicks) {
        x.declickCount += 1;
        const double w = x.declickWeight;
        left = static_cast<float>((1 - w) * left + w * x.heldLeft);
        right = static_cast<float>((1 - w) * right + w * x.heldRight);
        x.declickWeight = static_cast<float>(w - DeclickStep);
        if (x.declickCount >= 128) x.declickActive = 0;
    } else {
        x.heldLeft = left;
        x.heldRight = right;
    }

    // E. Cutoff and filter.
    if (active && x.filterType != FilterNone) {
        const double d = static_cast<double>(x.cutoff) - x.runningCutoff;
        if (d < -1 || d > 1) x.runningCutoff = static_cast<float>(x.runningCutoff + d * x.cutoffSlide);
        if (x.filterType > FilterNone) {
            // applyCutoffLfo on the locals.
            const float value = x.runningCutoff - x.filterEnvelope;
            double r = value;
            if (x.lfo) {
                const int32_t index = trunc32(x.lfoPhase);
                const double sine = (index >= 0 && index < 360) ? x.degreeSine[index] : 0.0;
                r = value + sine * x.lfoDepth;
                x.lfoPhase = x.lfoPhase + x.lfoRate;
                if (x.lfoPhase >= 360.0f) x.lfoPhase = x.lfoPhase - 360.0f;
            }
            if (r < 1) r = 1;
            if (r > 126) r = 126;
            const float y = static_cast<float>(r);
            x.filterEnvelope =
                static_cast<float>(x.filterEnvelope + static_cast<double>(y) * x.trackFilterDecay * 0.015625f);
            runTrackFilter(x.filter, x.filterType, x.resonance, x.driveExponent, y, stereo, left, right);
        }
    }

    // F. Stereo and pan.
    if (active) {
        if (!stereo) right = left;
        left = left * x.panGainLeft;
        right = right * x.panGainRight;
    }

    // G. The track's own part of the chorus, active or not, so its tail rings out.
    if (x.chorus) {
        runChorus(x.chorusSettings, x.heads, x.lineLeft, x.lineRight, left, right);
        b.chorusLeft[i] = x.heads.lastLeft;
        b.chorusRight[i] = x.heads.lastRight;
    }
    b.left[i] = left;
    b.right[i] = right;
}

void endTail(MixParts& engine, int t, const Tail& x) {
    TrackState& st = *x.state;
    st.declickActive = x.declickActive;
    st.declickCount = x.declickCount;
    st.declickWeight = x.declickWeight;
    st.heldLeft = x.heldLeft;
    st.heldRight = x.heldRight;
    st.runningCutoff = x.runningCutoff;
    st.filterEnvelope = x.filterEnvelope;
    st.lfoPhase = x.lfoPhase;
    storeChorusHeads(st, x.heads);
    FilterTables& tables = engine.filters;
    tables.filterStateA[t] = x.filter.a;
    tables.filterStateB[t] = x.filter.b;
    tables.peakingState[t] = x.filter.peaking;
    tables.peakingCache[t] = x.filter.coefficients;
}

}  // namespace

void renderTrackTail(MixParts& engine, int t, int frames, int slot) {
    Tail x = beginTail(engine, t, frames, slot);
    for (int i = 0; i < frames; ++i) tailFrame(x, i);
    endTail(engine, t, x);
}

void startTrackBlocks(MixParts& engine, int frames, int slot) {
    const int trackCount = clampCount(engine.song.settings.trackCount);
    const TrackRunner& runner = engine.frame.trackRunner;
    if (runner.start != nullptr) {
        runner.start(runner.context, engine, trackCount, frames, slot);
        return;
    }
    // On one thread, two tracks at a time: each track's frames form one long chain of
    // dependent operations (the cutoff drive, the filter, the chorus phase), and the two
    // chains interleaved keep the processor busy while each waits for its last result.
    // The patch voices of every track go into one call, so that the lanes fill even where each
    // track sounds only a few voices.
    VoiceJobs<MaxVoices>& pending = engine.frame.blockJobs;
    pending.count = 0;
    for (int t = 0; t < trackCount; ++t) {
        if (!trackEnabled(engine, t)) continue;  // rendered by its tail, around its releases
        prepareVoiceGroup(engine, t, 0, clampCount(engine.song.tracks[t].voiceCount), frames, pending);
    }
    renderVoiceJobs(engine, pending, frames);
    int t = 0;
    for (; t + 1 < trackCount; t += 2) {
        Tail a = beginTail(engine, t, frames, slot);
        Tail c = beginTail(engine, t + 1, frames, slot);
        for (int i = 0; i < frames; ++i) {
            tailFrame(a, i);
            tailFrame(c, i);
        }
        endTail(engine, t, a);
        endTail(engine, t + 1, c);
    }
    if (t < trackCount) renderTrackTail(engine, t, frames, slot);
}

void finishTrackBlocks(MixParts& engine) {
    const TrackRunner& runner = engine.frame.trackRunner;
    if (runner.start != nullptr) runner.finish(runner.context);
}

void mixBlockFrame(MixParts& engine, int i, int slot) {
    FrameMix& mix = engine.frame;
    MixControls& controls = engine.controls;
    mix.mixLeft = 0.0f;
    mix.mixRight = 0.0f;
    mix.reverbInLeft = 1.0f;
    mix.reverbInRight = 1.0f;
    const int trackCount = clampCount(engine.song.settings.trackCount);
    for (int t = 0; t < trackCount; ++t) {
        const TrackBlockOutput& b = engine.trackState[t].block.output[slot & 1];
        float left = b.left[i];
        float right = b.right[i];
        // G. The chorus low-passes keep one state for the whole mix, run in track order.
        if (b.chorus) {
            left = left + chorusLowpassLeft(engine.filters, b.chorusLeft[i]);
            right = right + chorusLowpassRight(engine.filters, b.chorusRight[i]);
        }
        // H. Sums and sends, after pan and chorus, with the block's send settings. The meters
        // see every track; a muted one goes no further.
        const float peak = std::max(std::fabs(left), std::fabs(right));
        if (peak > controls.trackPeak[t]) controls.trackPeak[t] = peak;
        if (controls.muted[t]) continue;
        if (controls.trackGain[t] != 1.0f) {
            left = left * controls.trackGain[t];
            right = right * controls.trackGain[t];
        }
        mix.mixLeft = mix.mixLeft + left;
        mix.mixRight = mix.mixRight + right;
        if (b.reverbSend > SendFloor) {
            mix.reverbInLeft = static_cast<float>(mix.reverbInLeft + static_cast<double>(left) * b.reverbSend);
            mix.reverbInRight = static_cast<float>(mix.reverbInRight + static_cast<double>(right) * b.reverbSend);
        }
        if (b.delaySendGain > SendFloor) {
            mix.delayInLeft = static_cast<float>(mix.delayInLeft + static_cast<double>(left) * b.delaySendGain);
            mix.delayInRight = static_cast<float>(mix.delayInRight + static_cast<double>(right) * b.delaySendGain);
        }
    }
}

namespace {

// The loops of the block mix in SSE2 lanes (the compiler leaves them scalar at -O2); each lane
// is the scalar formula's operations on its frame.

// The meter: the largest max(|left|, |right|) above `peak` (a NaN frame never counts).
inline float peakOf(const float* left, const float* right, int frames, float peak) {
    int i = 0;
#if defined(__SSE2__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 best = _mm_set1_ps(peak);
    for (; i + 4 <= frames; i += 4) {
        const __m128 l = _mm_and_ps(_mm_loadu_ps(left + i), magnitude);
        const __m128 r = _mm_and_ps(_mm_loadu_ps(right + i), magnitude);
        // std::max(l, r): r where l < r, else l.
        const __m128 lower = _mm_cmplt_ps(l, r);
        const __m128 m = _mm_or_ps(_mm_and_ps(lower, r), _mm_andnot_ps(lower, l));
        // m where m > best, else best (a NaN m leaves best).
        const __m128 above = _mm_cmpgt_ps(m, best);
        best = _mm_or_ps(_mm_and_ps(above, m), _mm_andnot_ps(above, best));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, best);
    for (const float lane : lanes)
        if (lane > peak) peak = lane;
#endif
    for (; i < frames; ++i) {
        const float m = std::max(std::fabs(left[i]), std::fabs(right[i]));
        if (m > peak) peak = m;
    }
    return peak;
}

// sum[i] = sum[i] + x[i] in float.
inline void addInto(float* sum, const float* x, int frames) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= frames; i += 4) _mm_storeu_ps(sum + i, _mm_add_ps(_mm_loadu_ps(sum + i), _mm_loadu_ps(x + i)));
#endif
    for (; i < frames; ++i) sum[i] = sum[i] + x[i];
}

// sum[i] = float(sum[i] + double(x[i]) × send), the product and sum in double.
inline void sendInto(float* sum, const float* x, float send, int frames) {
    int i = 0;
    const double gain = send;
#if defined(__SSE2__)
    const __m128d g = _mm_set1_pd(gain);
    for (; i + 4 <= frames; i += 4) {
        const __m128 xs = _mm_loadu_ps(x + i);
        const __m128 ss = _mm_loadu_ps(sum + i);
        const __m128d low = _mm_add_pd(_mm_cvtps_pd(ss), _mm_mul_pd(_mm_cvtps_pd(xs), g));
        const __m128d high =
            _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(ss, ss)), _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(xs, xs)), g));
        _mm_storeu_ps(sum + i, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
#endif
    for (; i < frames; ++i) sum[i] = static_cast<float>(sum[i] + static_cast<double>(x[i]) * gain);
}

}  // namespace

void mixBlock(MixParts& engine, int frames, int slot, BlockMix& out) {
    FrameMix& mix = engine.frame;
    MixControls& controls = engine.controls;
    const int trackCount = clampCount(engine.song.settings.trackCount);
    std::fill(out.mixLeft, out.mixLeft + frames, 0.0f);
    std::fill(out.mixRight, out.mixRight + frames, 0.0f);
    std::fill(out.reverbInLeft, out.reverbInLeft + frames, 1.0f);
    std::fill(out.reverbInRight, out.reverbInRight + frames, 1.0f);
    std::fill(out.delayInLeft, out.delayInLeft + frames, 0.0f);
    std::fill(out.delayInRight, out.delayInRight + frames, 0.0f);

    // G. The chorus low-passes keep one state for the whole mix, run frame by frame in track
    // order; their outputs are kept per track for the sums below.
    float chorusLeft[16][BlockFrames];
    float chorusRight[16][BlockFrames];
    int chorusTracks[16];
    int chorusCount = 0;
    for (int t = 0; t < trackCount; ++t)
        if (engine.trackState[t].block.output[slot & 1].chorus) chorusTracks[chorusCount++] = t;
    if (chorusCount > 0) {
        TwoPoleState lowLeft = engine.filters.chorusLeft;
        TwoPoleState lowRight = engine.filters.chorusRight;
        for (int i = 0; i < frames; ++i) {
            for (int k = 0; k < chorusCount; ++k) {
                const int t = chorusTracks[k];
                const TrackBlockOutput& b = engine.trackState[t].block.output[slot & 1];
                chorusLeft[t][i] = filterunit::twoPoleFixed(lowLeft, b.chorusLeft[i]);
                chorusRight[t][i] = filterunit::twoPoleFixed(lowRight, b.chorusRight[i]);
            }
        }
        engine.filters.chorusLeft = lowLeft;
        engine.filters.chorusRight = lowRight;
    }

    // H. Sums and sends, track after track: each frame's accumulators still take the tracks in
    // track order. The meters see every track; a muted one goes no further.
    for (int t = 0; t < trackCount; ++t) {
        const TrackBlockOutput& b = engine.trackState[t].block.output[slot & 1];
        float left[BlockFrames];
        float right[BlockFrames];
        std::copy(b.left, b.left + frames, left);
        std::copy(b.right, b.right + frames, right);
        if (b.chorus) {
            addInto(left, chorusLeft[t], frames);
            addInto(right, chorusRight[t], frames);
        }
        controls.trackPeak[t] = peakOf(left, right, frames, controls.trackPeak[t]);
        if (controls.muted[t]) continue;
        if (controls.trackGain[t] != 1.0f)
            for (int i = 0; i < frames; ++i) {
                left[i] = left[i] * controls.trackGain[t];
                right[i] = right[i] * controls.trackGain[t];
            }
        addInto(out.mixLeft, left, frames);
        addInto(out.mixRight, right, frames);
        if (b.reverbSend > SendFloor) {
            sendInto(out.reverbInLeft, left, b.reverbSend, frames);
            sendInto(out.reverbInRight, right, b.reverbSend, frames);
        }
        if (b.delaySendGain > SendFloor) {
            sendInto(out.delayInLeft, left, b.delaySendGain, frames);
            sendInto(out.delayInRight, right, b.delaySendGain, frames);
        }
    }
    mix.mixLeft = out.mixLeft[frames - 1];
    mix.mixRight = out.mixRight[frames - 1];
    mix.reverbInLeft = out.reverbInLeft[frames - 1];
    mix.reverbInRight = out.reverbInRight[frames - 1];
    mix.delayInLeft = out.delayInLeft[frames - 1];
    mix.delayInRight = out.delayInRight[frames - 1];
}

}  // namespace qolv
