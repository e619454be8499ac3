// Track filter units (resonant two-pole low/high-pass, bell filter, drive shaper) and the two
// fixed low-passes on the chorus read. Locals are double; only the stored state and the
// results are rounded to float.
#include <cmath>

#include "engine.h"
#include "mix/mix.h"

namespace {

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

}  // namespace

void clearTrackFilterState(Engine& engine, int track) {
    if (track < 0 || track >= MaxTracks) return;
    FilterTables& f = engine.filters;
    f.filterStateA[track] = TwoPoleState{};
    f.filterStateB[track] = TwoPoleState{};
    f.peakingState[track] = PeakingState{};
    f.peakingCache[track] = PeakingCoefficients{};
}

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
    const float y = lowpassAUnscaled(f, track, x, c, q);
    const double m = std::fabs(static_cast<double>(y)) * static_cast<double>(3.0518509e-05f);
    const double e = 1 - d * static_cast<double>(0.0787401f) * static_cast<double>(0.09090909f);
    return static_cast<float>(std::pow(m, e) * 32767);
}

float chorusLowpassLeft(FilterTables& f, float x) { return twoPoleFixed(f.chorusLeft, x); }

float chorusLowpassRight(FilterTables& f, float x) { return twoPoleFixed(f.chorusRight, x); }
