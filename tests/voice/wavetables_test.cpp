/*
 * Checks the wave tables and the four-point interpolator against fixed landmarks and against each
 * other's edge rules. The table tests read the one shared instance from tables(), built on first
 * use, and must leave it unchanged. The interpolator tests pass samples directly and use the index
 * and limit only to decide which neighbours count as zero.
 */
#include <gtest/gtest.h>

#include "voice_fixture.h"

using namespace qolv;

using voicetest::tables;

TEST(WaveTables, LengthAndLandmarkEntries) {
    const WaveTables& t = tables();
    EXPECT_EQ(t.waveTableLength, 88273);
    EXPECT_EQ(t.sineTable[0], 0);
    EXPECT_EQ(t.sineTable[11025], 32766);
    EXPECT_EQ(t.sawTable[0], 0);
    // The ramp wraps from +32767 to -32767 twice.
    EXPECT_EQ(t.sawTable[22048], 32767);
    EXPECT_EQ(t.sawTable[22049], -32767);
    EXPECT_GT(t.sawTable[66200], 32000);
    EXPECT_LT(t.sawTable[66201], -32000);
    // The unused tail up to the capacity must be silent. ASSERT stops at the first bad entry
    // instead of reporting thousands.
    for (int n = t.waveTableLength; n < WaveTableCapacity; ++n) {
        ASSERT_EQ(t.sineTable[n], 0) << n;
        ASSERT_EQ(t.sawTable[n], 0) << n;
    }
}

TEST(WaveTables, DegreeSineUsesTheSinglePrecisionDegree) {
    const WaveTables& t = tables();
    EXPECT_EQ(t.degreeSine[0], 0.0f);
    EXPECT_EQ(t.degreeSine[90], 1.0f);
    // 0.0174532 is a little short of pi/180, so 180 degrees is not quite a zero crossing.
    EXPECT_NE(t.degreeSine[180], 0.0f);
    EXPECT_NEAR(t.degreeSine[180], 1.68e-05f, 0.01e-05f);
    EXPECT_LT(t.degreeSine[270], -0.99f);
}

TEST(Interpolate4, ZeroPhaseOfConstantDataIsTheSingleCoefficientSum) {
    // The fraction is half of 2^32 and index 5 of 100 keeps all four points inside, so the weights
    // pair up: 2 * 0.45868 + 2 * 0.04131 = 0.99998, not quite 1.
    const float r = interpolate4(1.0f, 1.0f, 1.0f, 1.0f, 0x80000000u, 5, 100);
    EXPECT_EQ(r, static_cast<float>(2.0 * static_cast<double>(0.45868f) + 2.0 * static_cast<double>(0.04131f)));
    EXPECT_NEAR(r, 0.99998f, 1e-6f);
}

TEST(Interpolate4, EntriesOutsideTheDataCountAsZero) {
    struct Case {
        const char* name;
        int32_t index, limit;
        bool ym1Zero, y1Zero, y2Zero;
    };
    // With limit 100, index 98 has its next entry at 99, inside, and the one after at 100,
    // outside. The previous entry is dropped only at index 0, even when the index lies beyond the
    // limit. In the last row index + 1 does not fit in int32_t.
    const Case cases[] = {
        {"inside", 5, 100, false, false, false},
        {"index 0", 0, 100, true, false, false},
        {"limit - 2", 98, 100, false, false, true},
        {"limit - 1", 99, 100, false, true, true},
        {"beyond the limit", 150, 100, false, true, true},
        {"near INT32_MAX", 2147483647, 2147483647, false, true, true},
    };
    const float ym1 = 300.0f, y0 = -1000.0f, y1 = 7000.0f, y2 = -20000.0f;
    for (const Case& c : cases) {
        for (uint32_t fraction : {0u, 0x40000000u, 0xFFFFFFFFu}) {
            // The expected value zeroes the neighbours by hand and uses an index well inside the
            // data, so no edge rule takes part in it.
            const float expected = interpolate4(c.ym1Zero ? 0.0f : ym1, y0, c.y1Zero ? 0.0f : y1,
                                                c.y2Zero ? 0.0f : y2, fraction, 5, 100);
            EXPECT_EQ(interpolate4(ym1, y0, y1, y2, fraction, c.index, c.limit), expected) << c.name;
        }
    }
    // The cases above would all agree if nothing were zeroed: make sure the inputs matter.
    EXPECT_NE(interpolate4(ym1, y0, y1, y2, 0, 0, 100), interpolate4(ym1, y0, y1, y2, 0, 5, 100));
    EXPECT_NE(interpolate4(ym1, y0, y1, y2, 0, 99, 100), interpolate4(ym1, y0, y1, y2, 0, 98, 100));
}

TEST(Interpolate4, PassesThroughTheDataAtBothEndsOfTheFraction) {
    // Not exact (the interpolator is made for oversampled data) but close on a smooth ramp.
    const float a = interpolate4(-100.0f, 0.0f, 100.0f, 200.0f, 0, 5, 100);
    // The largest fraction is one step short of the next entry, so the result should be near 100.
    const float b = interpolate4(-100.0f, 0.0f, 100.0f, 200.0f, 0xFFFFFFFFu, 5, 100);
    EXPECT_NEAR(a, 0.0f, 1.0f);
    EXPECT_NEAR(b, 100.0f, 1.0f);
}
