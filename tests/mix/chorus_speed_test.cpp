// The chorus read-head speed: the polynomial path gives libm's float wherever it is taken, and
// leaves the cases near a rounding midpoint, and the ranges it does not cover, to libm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "mix/chorus_speed.h"

using namespace qolv;

namespace {

TEST(ChorusSpeed, GivesLibmsFloatOverPhasesOffsetsAndDepths) {
    const float depths[] = {0.0001f, 0.003f, 0.004f, 0.0055f, 0.02f, 0.0625f, -0.003f, -0.0625f};
    const float offsets[] = {0.0f, 1.5f, 1.5707964f, 3.0f, -2.0f, 25.0f};
    chorusspeed::Count count;
    long checked = 0;
    for (float depth : depths) {
        for (float offset : offsets) {
            // The phase steps as the chorus steps it, in float, over a whole period.
            float phase = 0.0f;
            const float rate = 0.00007f + 0.00001f * static_cast<float>(checked % 7);
            while (phase < 6.283185f) {
                const double argument = static_cast<double>(phase) + offset;
                ASSERT_EQ(chorusspeed::speed(argument, depth, &count), chorusspeed::exact(argument, depth))
                    << argument << " " << depth;
                ++checked;
                phase = phase + rate;
            }
        }
    }
    EXPECT_GT(checked, 3000000);
    EXPECT_GT(count.fast, checked * 999 / 1000);
    // Arguments near a midpoint do come up, and go to libm.
    EXPECT_GT(count.fallback, 0);
}

TEST(ChorusSpeed, OutsideItsRangesIsLibmsChain) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double argument;
        float depth;
    };
    const Case cases[] = {{1.0, 0.07f}, {1.0, 2.0f}, {40.0, 0.003f}, {-40.0, 0.003f}, {1e9, 0.003f}, {inf, 0.003f},
                          {nan, 0.003f}, {1.0, -1.0f}};
    for (const Case& c : cases) {
        chorusspeed::Count count;
        const float got = chorusspeed::speed(c.argument, c.depth, &count);
        const float want = chorusspeed::exact(c.argument, c.depth);
        EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << c.argument << " " << c.depth;
        EXPECT_EQ(count.fast + count.fallback, 0) << c.argument << " " << c.depth;
    }
}

}  // namespace
