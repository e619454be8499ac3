// Filter and shaper units against literal double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "mix/mix.h"

using namespace qolv;

namespace {

// Literal form of the resonant two-pole step: double intermediates, float state.
struct RefTwoPole {
    // Both stages stay in float between calls, so each sample's result is rounded once before it
    // feeds the next. The bit-for-bit comparison depends on that rounding.
    float s1 = 0.0f, s2 = 0.0f;
    float step(float x, float c, double q) {
        double f = c / 128.0;
        // c has to stay below 128, since f = 1 would divide by zero. At c = 64, f is 0.5 and the
        // feedback is q × 3.
        double fb = q * (1 + 1 / (1 - f));
        // s1 is computed from the previous sample's s1 and s2, then s2 follows the new s1;
        // swapping the two lines gives a different filter.
        s1 = static_cast<float>((1 - f) * s1 + f * (x + fb * (static_cast<double>(s1) - s2)));
        s2 = static_cast<float>((1 - f) * s2 + f * s1);
        return s2;
    }
};

// Literal bell filter, recomputing its coefficients on every call.
struct RefPeaking {
    float w1 = 0.0f, w2 = 0.0f;
    float step(float x, float c, float r, float g) {
        double rr = r * static_cast<double>(0.007874f);
        // The floor is the float 0.01f widened to double, which differs slightly from the double
        // 0.01.
        if (rr < 0.01f) rr = 0.01f;
        double fc = c * static_cast<double>(127.65625f) + 320;
        // The cap takes effect only above c ≈ 170.6; c = 126 gives 16404.6875, so the cutoffs used
        // in these tests stay under it.
        if (fc > 22100) fc = 22100;
        double gg = g * static_cast<double>(0.15151516f);
        double T = 1 / (fc * static_cast<double>(6.2831855f));
        double K = T / std::tan(T * static_cast<double>(1.1337868e-05f));
        double u = K * T;
        // P and Q differ only through gg. At g = −6, gg is about −0.90909, so the factors are
        // 2.0909 and 3.9091; at g = 0 they are equal.
        double S = u * u, P = (3 + gg) * u * rr, Q = (3 - gg) * u * rr, D = 1 + Q + S;
        double a1 = 2 * (1 - S) / D, a2 = (1 - Q + S) / D, b0 = (1 + P + S) / D, b2 = (1 - P + S) / D;
        double w = (x + 1.0) - a1 * w1 - a2 * w2;
        // a1 serves as the middle coefficient on both sides. The output uses w at full double
        // precision, while the state below keeps it rounded to float.
        double y = b0 * w + a1 * w1 + b2 * w2;
        w2 = w1;
        w1 = static_cast<float>(w);
        return static_cast<float>(y);
    }
};

// Comparing bytes tells 0.0 from −0.0 and accepts a NaN with identical bits, neither of which ==
// does.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A deterministic test signal on the 16-bit scale.
float signal(int n) { return static_cast<float>(12000.0 * std::sin(n * 0.37) + 3000.0 * std::sin(n * 2.1) - 500.0); }

class FilterUnits : public ::testing::Test {
protected:
    // The engine must be declared before f, because members are initialised in declaration order
    // and f refers into it.
    std::unique_ptr<Engine> engine = makeEngine();
    FilterTables& f = engine->filters;
};

using TwoPoleUnit = float (*)(FilterTables&, int, float, float, float);

// tableB says which of the two state arrays the unit should step, and scaled whether it divides
// the resonance by 128 itself.
struct TwoPoleCase {
    const char* name;
    TwoPoleUnit unit;
    bool tableB;
    bool highpass;
    bool scaled;
};

const TwoPoleCase twoPoleCases[] = {
    {"lowpassA", lowpassA, false, false, true},      {"highpassA", highpassA, false, true, true},
    {"lowpassB", lowpassB, true, false, true},       {"highpassB", highpassB, true, true, true},
    {"lowpassAUnscaled", lowpassAUnscaled, false, false, false},
};

TEST_F(FilterUnits, TwoPoleUnitsMatchTheLiteralFormulaBitForBit) {
    for (const TwoPoleCase& tc : twoPoleCases) {
        for (float c : {1.0f, 37.5f, 100.0f, 126.0f}) {
            // 0.56 is a resonance in the unscaled unit's own range. At the other extreme, its r =
            // 127 with c = 126 makes the feedback 127 × 65 = 8255, so the state grows very fast.
            for (float r : {0.0f, 64.0f, 127.0f, 0.56f}) {
                SCOPED_TRACE(std::string(tc.name) + " c=" + std::to_string(c) + " r=" + std::to_string(r));
                clearTrackFilterState(*engine, 5);
                RefTwoPole ref;
                for (int n = 0; n < 300; ++n) {
                    float x = signal(n);
                    float got = tc.unit(f, 5, x, c, r);
                    float s2 = ref.step(x, c, tc.scaled ? r / 128.0 : static_cast<double>(r));
                    // The highpass has no recursion of its own: it is the input minus the lowpass
                    // result, subtracted in float.
                    float want = tc.highpass ? x - s2 : s2;
                    ASSERT_TRUE(sameBits(got, want)) << "sample " << n << ": " << got << " vs " << want;
                }
                const TwoPoleState& used = tc.tableB ? f.filterStateB[5] : f.filterStateA[5];
                const TwoPoleState& other = tc.tableB ? f.filterStateA[5] : f.filterStateB[5];
                EXPECT_TRUE(sameBits(used.s2, ref.s2));
                EXPECT_EQ(other.s1, 0.0f);
                EXPECT_EQ(f.filterStateA[4].s1, 0.0f);  // other tracks untouched
            }
        }
    }
}

// With steady input both stages meet at x, where the feedback term s1 − s2 vanishes, so the
// lowpass gives x and the highpass 0. The two units use different state arrays, so neither run
// disturbs the other.
TEST_F(FilterUnits, ConstantInputSettles) {
    for (float c : {4.0f, 64.0f, 126.0f}) {
        clearTrackFilterState(*engine, 0);
        float low = 0.0f, high = 0.0f;
        for (int n = 0; n < 20000; ++n) low = lowpassA(f, 0, 1234.0f, c, 0.0f);
        for (int n = 0; n < 20000; ++n) high = highpassB(f, 0, 1234.0f, c, 0.0f);
        EXPECT_NEAR(low, 1234.0f, 0.01f) << c;
        EXPECT_NEAR(high, 0.0f, 0.01f) << c;
    }
}

// Each unit advances the common state once, so the reference also has to step twice per sample, in
// the same order.
TEST_F(FilterUnits, LowpassAAndHighpassAShareTheirState) {
    RefTwoPole ref;
    for (int n = 0; n < 50; ++n) {
        float x = signal(n);
        float low = lowpassA(f, 3, x, 80.0f, 90.0f);
        float high = highpassA(f, 3, x, 80.0f, 90.0f);
        ASSERT_TRUE(sameBits(low, ref.step(x, 80.0f, 90.0 / 128)));
        ASSERT_TRUE(sameBits(high, x - ref.step(x, 80.0f, 90.0 / 128)));
    }
    EXPECT_EQ(f.filterStateB[3].s1, 0.0f);
}

TEST_F(FilterUnits, PeakingFilterMatchesTheLiteralFormula) {
    // Cutoffs that change every call and repeat, so a stale coefficient set would show.
    RefPeaking ref;
    for (int n = 0; n < 400; ++n) {
        float x = signal(n);
        // The cutoff holds for three samples (n = 0 to 2 give 1, n = 3 gives 2) while the
        // resonance moves on each, so coefficients reused on an unchanged cutoff alone would fail
        // too.
        float c = 1.0f + static_cast<float>((n / 3) % 126);
        float r = static_cast<float>((n * 7) % 128);
        float got = peakingFilter(f, 9, x, c, r, -6.0f);
        float want = ref.step(x, c, r, -6.0f);
        ASSERT_TRUE(sameBits(got, want)) << "sample " << n;
    }
    EXPECT_TRUE(sameBits(f.peakingState[9].w1, ref.w1));
    EXPECT_TRUE(sameBits(f.peakingState[9].w, ref.w1));
    EXPECT_TRUE(sameBits(f.peakingState[9].w2, ref.w2));
}

// With zero gain P equals Q, so b0 is 1 and b2 equals a2. The output then cancels the recursion
// and leaves the input plus the 1.0 added on entry.
TEST_F(FilterUnits, PeakingFilterWithZeroGainReturnsExactlyXPlusOne) {
    for (float c : {1.0f, 50.0f, 126.0f}) {
        for (float r : {0.0f, 30.0f, 127.0f}) {
            clearTrackFilterState(*engine, 2);
            for (int n = 0; n < 200; ++n) {
                float x = signal(n);
                ASSERT_EQ(peakingFilter(f, 2, x, c, r, 0.0f), x + 1.0f) << c << " " << r << " " << n;
            }
        }
    }
}

TEST_F(FilterUnits, PeakingFilterResonanceFloorIs001) {
    // r = 0 and r = 1 (0.007874) both sit below the floor; r = 2 (0.015748) does not.
    std::unique_ptr<Engine> second = makeEngine();
    // The r = 2 run needs its own engine so that it starts from clear state on the same track
    // number as the r = 0 run.
    FilterTables& g = second->filters;
    float diff = 0.0f;
    for (int n = 0; n < 200; ++n) {
        float x = signal(n);
        float a = peakingFilter(f, 0, x, 60.0f, 0.0f, -6.0f);
        float b = peakingFilter(f, 1, x, 60.0f, 1.0f, -6.0f);
        float c = peakingFilter(g, 0, x, 60.0f, 2.0f, -6.0f);
        ASSERT_EQ(a, b) << n;
        diff = std::max(diff, std::fabs(a - c));
    }
    EXPECT_GT(diff, 1.0f);
}

TEST_F(FilterUnits, PeakingFilterDipsAtItsCentre) {
    // Centre at (44100/pi)·atan(pi·fc/44100) Hz; depth (3 − 0.90909)/(3 + 0.90909) at g = −6.
    for (float c : {1.0f, 100.0f}) {
        clearTrackFilterState(*engine, 0);
        double fc = c * 127.65625 + 320;
        // For c = 1, fc is 447.66 and the centre about 447.5 Hz; for c = 100, fc is 13085.6 and
        // the centre about 10533 Hz.
        double centre = 44100 / M_PI * std::atan(M_PI * fc / 44100);
        double peak = 0;
        for (int n = 0; n < 44100; ++n) {
            float x = static_cast<float>(10000 * std::sin(2 * M_PI * centre * n / 44100));
            // The 1.0 added to the input is a constant, which the filter passes at unity gain, so
            // it comes off again here. The peak is taken from the second half only, after the
            // start-up transient.
            float y = peakingFilter(f, 0, x, c, 10.0f, -6.0f) - 1.0f;
            if (n > 22050) peak = std::max(peak, std::fabs(static_cast<double>(y)));
        }
        EXPECT_NEAR(peak / 10000, 2.0909091 / 3.9090909, 0.01) << c;
    }
}

TEST_F(FilterUnits, DriveShaper) {
    std::unique_ptr<Engine> second = makeEngine();
    for (int n = 0; n < 300; ++n) {
        float x = signal(n);
        // The second engine runs the same lowpass on the same input, which exposes the value the
        // shaper works on.
        float y = lowpassAUnscaled(second->filters, 0, x, 70.0f, 0.56f);
        float flat = driveShaper(f, 0, x, 70.0f, 0.0f, 0.56f);
        ASSERT_EQ(flat, std::fabs(y)) << n;  // d = 0: e = 1
    }
    clearTrackFilterState(*engine, 0);
    clearTrackFilterState(*second, 0);
    for (int n = 0; n < 300; ++n) {
        float x = signal(n);
        float y = lowpassAUnscaled(second->filters, 0, x, 126.0f, 0.96f);
        float hard = driveShaper(f, 0, x, 126.0f, 127.0f, 0.96f);
        ASSERT_GE(hard, 0.0f);
        double m = std::fabs(y) * (1.0 / 32767);
        // Full drive raises the normalised magnitude to the power 1/11: 0.5 becomes about 0.939,
        // or 30766 on the 16-bit scale.
        EXPECT_NEAR(hard, 32767 * std::pow(m, 1.0 / 11), 32767 * 1e-4) << n;
    }
}

TEST_F(FilterUnits, DriveShaperIsNeverNegative) {
    for (float d : {0.0f, 10.0f, 64.0f, 127.0f}) {
        clearTrackFilterState(*engine, 1);
        for (int n = 0; n < 500; ++n) ASSERT_GE(driveShaper(f, 1, -30000.0f + 120.0f * n, 90.0f, d, 0.96f), 0.0f);
    }
}

TEST_F(FilterUnits, ChorusLowpassesSettleAtTheirInputWithSeparateStates) {
    float left = 0.0f, right = 0.0f;
    for (int n = 0; n < 2000; ++n) {
        // The calls alternate between two targets, so a shared state would be pulled both ways and
        // settle at neither.
        left = chorusLowpassLeft(f, 100.0f);
        right = chorusLowpassRight(f, -40.0f);
    }
    EXPECT_NEAR(left, 100.0f, 1e-3f);
    EXPECT_NEAR(right, -40.0f, 1e-3f);
    // The first step, by hand: s1 = 0.1 × x, s2 = 0.1 × s1.
    std::unique_ptr<Engine> fresh = makeEngine();
    EXPECT_EQ(chorusLowpassLeft(fresh->filters, 100.0f),
              static_cast<float>(0.1f * static_cast<double>(static_cast<float>(0.1f * 100.0))));
}

TEST_F(FilterUnits, ClearTrackFilterStateClearsOneTrack) {
    for (int t : {0, 1}) {
        lowpassA(f, t, 500.0f, 60.0f, 20.0f);
        lowpassB(f, t, 500.0f, 60.0f, 20.0f);
        peakingFilter(f, t, 500.0f, 60.0f, 20.0f, -6.0f);
    }
    chorusLowpassLeft(f, 100.0f);
    clearTrackFilterState(*engine, 1);
    EXPECT_EQ(f.filterStateA[1].s1, 0.0f);
    EXPECT_EQ(f.filterStateB[1].s2, 0.0f);
    EXPECT_EQ(f.peakingState[1].w1, 0.0f);
    // Track 0 had the same calls as track 1 and keeps its state. The chorus state belongs to no
    // single track, so it survives as well.
    EXPECT_NE(f.filterStateA[0].s1, 0.0f);
    EXPECT_NE(f.peakingState[0].w1, 0.0f);
    EXPECT_NE(f.chorusLeft.s1, 0.0f);
}

}  // namespace
