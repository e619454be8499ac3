// The track mixer's tail of a track's block, after its voices: the note-on crossfade, the
// cutoff drive and filter unit, pan and the track's own chorus; and the running of a block's
// tracks (on the track runner, or here two at a time). Values stored as float (the track
// outputs, the state fields) are rounded once per formula; everything in between is double.
#include <algorithm>
#include <cstdint>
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
#include "mix/wide_lanes.h"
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
__attribute__((always_inline)) inline void runTrackFilter(TrackFilter& f, int32_t filterType, float resonance, double driveExponent, float y,
                           bool stereo, float& left, float& right) {
    using namespace filterunit;
    // The two-pole units of a frame share one cutoff, so one set of coefficients.
    switch (filterType) {
        case FilterLowpassCascade: {
            const TwoPoleCoefficients k = twoPoleCoefficients(y, resonanceAmount(resonance));
            left = twoPole(f.b, twoPole(f.a, left + 1.0f, k) + 1.0f, k);
            if (stereo) right = twoPole(f.b, twoPole(f.a, right + 1.0f, k) + 1.0f, k);
            break;
        }
        case FilterLowpass: {
            const TwoPoleCoefficients k = twoPoleCoefficients(y, resonanceAmount(resonance));
            left = twoPole(f.a, left + 1.0f, k);
            if (stereo) right = twoPole(f.b, right + 1.0f, k);
            break;
        }
        case FilterPeaking:
            left = peaking(f.peaking, f.coefficients, left, y, resonance, -6.0f);
            if (stereo) right = peaking(f.peaking, f.coefficients, right, y, resonance, -6.0f);
            break;
        case FilterDrive:
        case FilterDriveResonant: {
            const float q = filterType == FilterDrive ? 0.56f : 0.96f;
            const TwoPoleCoefficients k = twoPoleCoefficients(y, q);
            left = drive(f.a, left, k, driveExponent);
            if (stereo) right = drive(f.a, right, k, driveExponent);
            break;
        }
        case FilterHighpass: {
            const TwoPoleCoefficients k = twoPoleCoefficients(y, resonanceAmount(resonance));
            left = highpass(f.a, left + 1.0f, k);
            if (stereo) right = highpass(f.b, right + 1.0f, k);
            break;
        }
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

// p[i] = p[i] × gain in float, for i below n.
inline void scaleInPlace(float* p, float gain, int n) {
    int i = 0;
#if defined(__SSE2__)
    const __m128 g = _mm_set1_ps(gain);
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(p + i, _mm_mul_ps(_mm_loadu_ps(p + i), g));
#endif
    for (; i < n; ++i) p[i] = p[i] * gain;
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
__attribute__((always_inline)) inline void runChorus(const ChorusSettings& c, ChorusHeads& h, float* lineLeft,
                                                     float* lineRight, float left, float right, float speedLeft,
                                                     float speedRight) {
    const int32_t w = h.write;
    lineLeft[w] = static_cast<float>(static_cast<double>(left) * c.inputGain + static_cast<double>(h.lastLeft) * c.feedback);
    lineRight[w] =
        static_cast<float>(static_cast<double>(right) * c.inputGain + static_cast<double>(h.lastRight) * c.feedback);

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

// The read-head speeds of the chorus's next `frames` frames, from the phase that runChorus
// steps: 2^(sin(phase) × depth) on the left, with the phase offset on the right.
void chorusSpeeds(const ChorusSettings& c, float phase, int frames, float* left, float* right) {
    double argumentLeft[BlockFrames];
    double argumentRight[BlockFrames];
    for (int i = 0; i < frames; ++i) {
        argumentLeft[i] = phase;
        argumentRight[i] = static_cast<double>(phase) + c.phaseOffset;
        phase = phase + c.rate;
        if (phase >= TwoPi) phase = phase - TwoPi;
    }
    if (c.depth == 0.0f) {
        for (int i = 0; i < frames; ++i) {
            left[i] = chorusSpeed(argumentLeft[i], c.depth);
            right[i] = chorusSpeed(argumentRight[i], c.depth);
        }
        return;
    }
    const bool wide = widelanes::wideLanes();
    const bool widest = widelanes::widestLanes();
    chorusspeed::speeds(argumentLeft, frames, c.depth, left, wide, widest);
    chorusspeed::speeds(argumentRight, frames, c.depth, right, wide, widest);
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
    const float* chorusSpeedLeft;
    const float* chorusSpeedRight;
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
    x.chorusSpeedLeft = st.block.chorusSpeedLeft;
    x.chorusSpeedRight = st.block.chorusSpeedRight;
    if (ts.chorusEnabled != 0)
        chorusSpeeds(x.chorusSettings, x.heads.phase, frames, st.block.chorusSpeedLeft, st.block.chorusSpeedRight);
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
        runChorus(x.chorusSettings, x.heads, x.lineLeft, x.lineRight, left, right, x.chorusSpeedLeft[i],
                  x.chorusSpeedRight[i]);
        b.chorusLeft[i] = x.heads.lastLeft;
        b.chorusRight[i] = x.heads.lastRight;
    }
    b.left[i] = left;
    b.right[i] = right;
}

// Whether D to G of the block need the frame loop: the chorus runs on every frame, the cutoff
// drive and filter on every active frame unless nothing there can change. Where the filter type
// drives no filter (below FilterNone), the running cutoff alone moves; when a frame's step
// leaves its bits as they are (within 1 of the target, or a slide of 0), every frame's step
// does, as nothing else changes it in the block.
bool tailNeedsFrames(const Tail& x) {
    if (x.chorus) return true;
    if (x.span.activeEnd == 0 || x.filterType == FilterNone) return false;
    if (x.filterType > FilterNone) return true;
    const double d = static_cast<double>(x.cutoff) - x.runningCutoff;
    if (!(d < -1 || d > 1)) return false;
    const float next = static_cast<float>(x.runningCutoff + d * x.cutoffSlide);
    return floatBits(next) != floatBits(x.runningCutoff);
}

// D and F for a block that needs no frame loop, stage by stage: the crossfade on the frames it
// runs (and the held values of the last frame after it), then pan on the active frames.
void tailWithoutFrames(Tail& x, int frames) {
    TrackBlockOutput& b = *x.out;
    int i = 0;
    if (x.declicks) {
        for (; i < frames && x.declickActive != 0; ++i) {
            x.declickCount += 1;
            const double w = x.declickWeight;
            b.left[i] = static_cast<float>((1 - w) * b.left[i] + w * x.heldLeft);
            b.right[i] = static_cast<float>((1 - w) * b.right[i] + w * x.heldRight);
            x.declickWeight = static_cast<float>(w - DeclickStep);
            if (x.declickCount >= 128) x.declickActive = 0;
        }
    }
    if (i < frames) {
        x.heldLeft = b.left[frames - 1];
        x.heldRight = b.right[frames - 1];
    }
    const int active = x.span.activeEnd;
    const int stereo = std::min(x.span.stereoEnd, active);
    if (stereo < active) std::copy(b.left + stereo, b.left + active, b.right + stereo);
    scaleInPlace(b.left, x.panGainLeft, active);
    scaleInPlace(b.right, x.panGainRight, active);
}

// The shared chorus low-passes of the block before, run on one thread beside the frame loops of
// this block's tails: its mix comes next and would run them as one chain of dependent steps;
// here the processor works on them while the tails' chains wait.
struct LowpassAhead {
    TwoPoleState left, right;
    TrackBlockOutput* outputs[MaxTracks];  // the chorus tracks of the block before, in track order
    int count = 0;
    int frames = 0;  // its frames
    int done = 0;    // the frames run so far
    __attribute__((always_inline)) void frame(int i) {
        for (int k = 0; k < count; ++k) {
            TrackBlockOutput& o = *outputs[k];
            o.chorusLowLeft[i] = filterunit::twoPoleFixed(left, o.chorusLeft[i]);
            o.chorusLowRight[i] = filterunit::twoPoleFixed(right, o.chorusRight[i]);
        }
    }
    void rest() {
        for (; done < frames; ++done) frame(done);
    }
};

// The tails' frame loop for one track or two interleaved, with the low-passes ahead beside it.
void tailFrames(Tail& a, Tail* c, int frames, LowpassAhead& ahead) {
    const int with = ahead.done == 0 ? std::min(frames, ahead.frames) : 0;
    int i = 0;
    if (c != nullptr) {
        for (; i < with; ++i) {
            tailFrame(a, i);
            tailFrame(*c, i);
            ahead.frame(i);
        }
        for (; i < frames; ++i) {
            tailFrame(a, i);
            tailFrame(*c, i);
        }
    } else {
        for (; i < with; ++i) {
            tailFrame(a, i);
            ahead.frame(i);
        }
        for (; i < frames; ++i) tailFrame(a, i);
    }
    if (with > 0) ahead.done = with;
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
    if (tailNeedsFrames(x)) {
        for (int i = 0; i < frames; ++i) tailFrame(x, i);
    } else {
        tailWithoutFrames(x, frames);
    }
    endTail(engine, t, x);
}

void renderBlockTracks(MixParts& engine, int frames, int slot) {
    const int trackCount = clampCount(engine.song.settings.trackCount);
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

    // The block before, if its mix is still to run, has its chorus low-passes run beside the
    // frame loops below.
    FrameMix& mix = engine.frame;
    const int before = (slot & 1) ^ 1;
    LowpassAhead ahead;
    if (mix.unmixedFrames[before] > 0) {
        ahead.frames = mix.unmixedFrames[before];
        for (int t = 0; t < trackCount; ++t) {
            TrackBlockOutput& o = engine.trackState[t].block.output[before];
            if (o.chorus) ahead.outputs[ahead.count++] = &o;
        }
        if (ahead.count == 0) ahead.frames = 0;
        ahead.left = engine.filters.chorusLeft;
        ahead.right = engine.filters.chorusRight;
    }

    // The tracks whose tails need the frame loop, two at a time; the others stage by stage.
    int waiting = -1;
    Tail held;
    for (int t = 0; t < trackCount; ++t) {
        Tail x = beginTail(engine, t, frames, slot);
        if (!tailNeedsFrames(x)) {
            tailWithoutFrames(x, frames);
            endTail(engine, t, x);
            continue;
        }
        if (waiting < 0) {
            held = x;
            waiting = t;
            continue;
        }
        tailFrames(held, &x, frames, ahead);
        endTail(engine, waiting, held);
        endTail(engine, t, x);
        waiting = -1;
    }
    if (waiting >= 0) {
        tailFrames(held, nullptr, frames, ahead);
        endTail(engine, waiting, held);
    }
    if (ahead.frames > 0) {
        ahead.rest();
        engine.filters.chorusLeft = ahead.left;
        engine.filters.chorusRight = ahead.right;
        mix.lowpassedFrames[before] = ahead.frames;
    }
    mix.unmixedFrames[slot & 1] = frames;
}

}  // namespace qolv
