// The chorus read-head speed float(2^(sin(a) × depth)), as libm's sin and pow give it, without
// calling them in all but a few cases.
//
// For |a| <= 32 and |depth| <= 1/16 (the depths that keep a read head near one sample per
// frame) the fast path evaluates sin and 2^y with short Taylor polynomials in double, whose
// errors have simple bounds: after reducing a by the nearest multiple of pi/2, the sine series
// to r^11 or the cosine series to r^10 is within 1.2e-10 of the true value for |r| <= pi/4,
// and the reduction and the arithmetic add less than 1e-14; the exponential series to x^5 is
// within |x|^6 / 680 (relative) of e^x for |x| < 0.05. libm's chain (sin, the product, pow,
// each within 1 ulp) lies within 2^-50 of the true values. So the fast value p lies within
//   p × (ln 2 × |depth| × 1.3e-10 + |x|^6 / 600 + 2^-48)
// of libm's value. When both ends of that interval round to the same float, libm's value,
// which lies inside it, rounds to that float too; otherwise (near a midpoint between two
// floats, rarely) the speed is computed with libm.
#pragma once

#include <cmath>

namespace qolv {

namespace chorusspeed {

// libm's chain, the definition.
inline float exact(double argument, float depth) {
    return static_cast<float>(std::pow(2.0, std::sin(argument) * depth));
}

// sin(x) for |x| <= 32, within 1.3e-10.
inline double fastSin(double x) {
    constexpr double TwoOverPi = 0.63661977236758134308;
    constexpr double HalfPi = 1.57079632679489661923;
    const double t = x * TwoOverPi;
    const int quadrant = static_cast<int>(t + (t >= 0.0 ? 0.5 : -0.5));
    const double r = x - quadrant * HalfPi;
    const double z = r * r;
    const double z2 = z * z;
    double v;
    if ((quadrant & 1) == 0) {
        // r - r^3/3! + r^5/5! - ... - r^11/11!, the terms paired to shorten the chain.
        const double a = -1.0 / 6 + z * (1.0 / 120);
        const double b = -1.0 / 5040 + z * (1.0 / 362880);
        const double c = -1.0 / 39916800;
        v = r + r * z * (a + z2 * (b + z2 * c));
    } else {
        // 1 - r^2/2! + r^4/4! - ... + r^10/10!
        const double a = -0.5 + z * (1.0 / 24);
        const double b = -1.0 / 720 + z * (1.0 / 40320);
        const double c = -1.0 / 3628800;
        v = 1.0 + z * (a + z2 * (b + z2 * c));
    }
    return (quadrant & 2) != 0 ? -v : v;
}

// Counts of the two paths, for tests.
struct Count {
    long fast = 0;
    long fallback = 0;
};

inline float speed(double argument, float depth, Count* count = nullptr) {
    // Outside these ranges (and for NaN and infinities) libm's chain is used as it stands.
    if (!(argument >= -32.0 && argument <= 32.0 && depth >= -0.0625f && depth <= 0.0625f))
        return exact(argument, depth);
    constexpr double Ln2 = 0.69314718055994530942;
    const double x = fastSin(argument) * depth * Ln2;
    const double x2 = x * x;
    // e^x to x^5.
    const double p = 1.0 + x * (1.0 + x * 0.5) + x2 * x * ((1.0 / 6 + x * (1.0 / 24)) + x2 * (1.0 / 120));
    const double margin = p * (Ln2 * 1.3e-10 * std::fabs(static_cast<double>(depth)) + x2 * x2 * x2 * (1.0 / 600) + 0x1p-48);
    if (static_cast<float>(p - margin) == static_cast<float>(p + margin)) {
        if (count) ++count->fast;
        return static_cast<float>(p);
    }
    if (count) ++count->fallback;
    return exact(argument, depth);
}

}  // namespace chorusspeed

}  // namespace qolv
