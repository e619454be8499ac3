// The filter and shaper units on one track's state, for the track mixer's block loops, which
// keep a track's filter state in locals for a block. The units of mix.h are these on the
// engine's tables. Locals are double; only the stored state and the results are rounded to
// float.
#pragma once

#include <cmath>

#include "mix/mix.h"
#include "song/format.h"

namespace qolv {

namespace filterunit {

// The two-pole step's coefficients for cutoff c and feedback amount q: the same for every
// channel and stage that a frame runs at that cutoff.
struct TwoPoleCoefficients {
    double f, g, fb;
};
inline TwoPoleCoefficients twoPoleCoefficients(float c, double q) {
    const double f = static_cast<double>(c) / 128;
    const double g = 1 - f;
    return {f, g, q * (1 + 1 / g)};
}

// One resonant two-pole step on (s1, s2); returns the new s2.
inline float twoPole(TwoPoleState& s, float x, const TwoPoleCoefficients& k) {
    s.s1 = static_cast<float>(k.g * s.s1 + k.f * (x + k.fb * (static_cast<double>(s.s1) - s.s2)));
    s.s2 = static_cast<float>(k.g * s.s2 + k.f * s.s1);
    return s.s2;
}
inline float twoPole(TwoPoleState& s, float x, float c, double q) { return twoPole(s, x, twoPoleCoefficients(c, q)); }

// The feedback amount of the resonant units for resonance r.
inline double resonanceAmount(float r) { return static_cast<double>(r) / 128; }

inline float highpass(TwoPoleState& s, float x, const TwoPoleCoefficients& k) { return x - twoPole(s, x, k); }

inline float twoPoleFixed(TwoPoleState& s, float x) {
    s.s1 = static_cast<float>(0.9f * static_cast<double>(s.s1) +
                              0.1f * (x + 0.84444445f * (static_cast<double>(s.s1) - s.s2)));
    s.s2 = static_cast<float>(0.9f * static_cast<double>(s.s2) + 0.1f * static_cast<double>(s.s1));
    return s.s2;
}

inline float lowpass(TwoPoleState& s, float x, float c, float r) { return twoPole(s, x, c, static_cast<double>(r) / 128); }

inline float highpass(TwoPoleState& s, float x, float c, float r) {
    const float s2 = twoPole(s, x, c, static_cast<double>(r) / 128);
    return x - s2;
}

inline float peaking(PeakingState& s, PeakingCoefficients& k, float x, float c, float r, float g) {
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
    const double x1 = x + 1.0;
    const double w = x1 - k.a1 * s.w1 - k.a2 * s.w2;
    const double y = k.b0 * w + k.a1 * s.w1 + k.b2 * s.w2;
    s.w = static_cast<float>(w);
    s.w2 = s.w1;
    s.w1 = s.w;
    return static_cast<float>(y);
}

// The drive shaper's exponent for drive d.
inline double driveExponent(float d) { return 1 - d * static_cast<double>(0.0787401f) * static_cast<double>(0.09090909f); }

// The drive shaper with its exponent e = driveExponent(d) given.
inline float drive(TwoPoleState& s, float x, const TwoPoleCoefficients& k, double e) {
    const float y = twoPole(s, x, k);
    const double m = std::fabs(static_cast<double>(y)) * static_cast<double>(OneOver32767);
    return static_cast<float>(std::pow(m, e) * 32767);
}
inline float drive(TwoPoleState& s, float x, float c, double e, float q) {
    const float y = twoPole(s, x, c, q);
    const double m = std::fabs(static_cast<double>(y)) * static_cast<double>(OneOver32767);
    return static_cast<float>(std::pow(m, e) * 32767);
}

}  // namespace filterunit

}  // namespace qolv
