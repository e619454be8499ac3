// The track mixer's tail of a track's block, after its voices: the note-on crossfade, the
// cutoff drive and filter unit, pan and the track's own chorus; and the running of a block's
// tracks (on the track runner, or here two at a time). Values stored as float (the track
// outputs, the state fields) are rounded once per formula; everything in between is double.
#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mix/block.h"
#include "mix/chorus_speed.h"
#include "mix/filter_units.h"
#include "mix/mix.h"
#include "mix/track_parts.h"
#include "mix/track_voices.h"
#include "voice/arith.h"

namespace qolv {

using namespace trackmix;

namespace {

constexpr float DeclickStep = 0.007874016f;
constexpr float TwoPi = 6.283185f;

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
    if (position >= static_cast<float>(ChorusRingLength)) position = 0.0f;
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

    h.write = w + 1 > ChorusRingLength - 1 ? 0 : w + 1;
    h.phase = h.phase + c.rate;
    if (h.phase >= TwoPi) {
        h.phase = h.phase - TwoPi;
        const int32_t back = static_cast<int32_t>(static_cast<uint32_t>(h.write) - static_cast<uint32_t>(c.delay));
        h.readLeft = static_cast<float>(back);
        h.readRight = static_cast<float>(back);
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
    TrackBlockOutput& b = st.block.output[slot];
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

}  // namespace qolv
