// The chorus read-head speed: the polynomial path gives libm's float wherever it is taken, and
// leaves the cases near a rounding midpoint, and the ranges it does not cover, to libm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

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

// The block form gives speed()'s value for every argument, in every lane of the SSE2, AVX2 and
// AVX-512 loops and in the ones left at the end: over a period of phases at several depths (where some arguments go to
// libm near a midpoint) and with the arguments out of range mixed in among in-range ones.
TEST(ChorusSpeed, BlockOfArgumentsGivesEachArgumentsSpeed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const float depths[] = {0.0001f, 0.003f, 0.0055f, 0.0625f, -0.02f, 0.07f, -1.0f};
    const double odd[] = {40.0, -40.0, 32.0, -32.0, 1e9, inf, -inf, nan, 0.0, -0.0};
    chorusspeed::Count count;
    for (float depth : depths) {
        std::vector<double> arguments;
        float phase = 0.0f;
        while (phase < 6.283185f) {
            arguments.push_back(static_cast<double>(phase) + (arguments.size() % 3 == 0 ? 1.5707964 : 0.0));
            if (arguments.size() % 997 == 0) arguments.push_back(odd[arguments.size() % std::size(odd)]);
            phase = phase + 0.00007f;
        }
        for (const double a : odd) arguments.push_back(a);
        for (const int n : {static_cast<int>(arguments.size()), static_cast<int>(arguments.size()) - 1,
                            static_cast<int>(arguments.size()) - 3, static_cast<int>(arguments.size()) - 5, 1}) {
          for (const int level : {0, 1, 2}) {
            const bool wide = level >= 1;
            const bool widest = level == 2;
#if defined(__x86_64__)
            if (wide && !__builtin_cpu_supports("avx2")) continue;
            if (widest && !(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vl")))
                continue;
#else
            if (wide) continue;
#endif
            SCOPED_TRACE(widest ? "AVX-512 lanes" : (wide ? "AVX2 lanes" : "SSE2 lanes"));
            std::vector<float> got(n);
            chorusspeed::speeds(arguments.data(), n, depth, got.data(), wide, widest);
            for (int i = 0; i < n; ++i) {
                const float want = chorusspeed::speed(arguments[i], depth, &count);
                ASSERT_TRUE(std::memcmp(&got[i], &want, sizeof want) == 0 || (std::isnan(got[i]) && std::isnan(want)))
                    << "argument " << arguments[i] << " depth " << depth << " at " << i << " of " << n;
            }
          }
        }
    }
    EXPECT_GT(count.fallback, 0);
}

}  // namespace
