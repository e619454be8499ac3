// The float spelling of the source: every bit pattern reads back to itself.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <random>

#include "source/source_float.h"

using namespace qolv;

namespace {

// Checks that a float spelled as source text parses back to the same 32 bits, and that the parser
// rounds decimals to the nearest float and refuses malformed text. The round trip goes from bits
// through float and text back to bits and compares integers, because as floats a NaN differs from
// itself and -0 equals +0. A failed parse is recorded without stopping the test, so out then
// supplies the bits that the caller compares.
uint32_t roundTripBits(uint32_t bits) {
    float in = std::bit_cast<float>(bits);
    std::string text = formatSourceFloat(in);
    float out = 0;
    EXPECT_TRUE(parseSourceFloat(text, out)) << text;
    return std::bit_cast<uint32_t>(out);
}

TEST(SourceFloat, SpecialPatternsRoundTrip) {
    const uint32_t cases[] = {
        0x00000000u, 0x80000000u,              // +0, -0
        0x3F800000u, 0xBF800000u,              // ±1
        0x3DCCCCCDu,                           // 0.1f
        0x00000001u, 0x80000001u, 0x007FFFFFu, // subnormals
        0x00800000u,                           // FLT_MIN
        0x7F7FFFFFu, 0xFF7FFFFFu,              // ±FLT_MAX
        0x7F800000u, 0xFF800000u,              // ±inf
        0x7FC00000u, 0xFFC00000u,              // quiet NaNs
        0x7FC00001u, 0x7F800001u, 0xFFFFFFFFu, // NaN payloads, signalling NaN
        0x3F7FFFFFu, 0x3F800001u,              // neighbours of 1
        0x3BDA740Eu,                           // 0.0066666
    };
    for (uint32_t bits : cases) EXPECT_EQ(roundTripBits(bits), bits) << std::hex << bits;
}

TEST(SourceFloat, RandomPatternsRoundTrip) {
    // The fixed seed gives the same patterns on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int k = 0; k < 200000; ++k) {
        uint32_t bits = rng();
        // ASSERT ends the test at the first mismatch, which keeps a broken formatter from
        // reporting thousands of failures.
        ASSERT_EQ(roundTripBits(bits), bits) << std::hex << bits << " " << formatSourceFloat(std::bit_cast<float>(bits));
    }
}

TEST(SourceFloat, SpellingIsShortAndExact) {
    EXPECT_EQ(formatSourceFloat(0.1f), "0.1");
    EXPECT_EQ(formatSourceFloat(-0.0f), "-0");
    EXPECT_EQ(formatSourceFloat(1.0f), "1");
    EXPECT_EQ(formatSourceFloat(std::bit_cast<float>(0x7FC00000u)), "nan");
    // The extra payload bit needs the bits: form, since the plain spelling nan reads back as
    // 0x7FC00000.
    EXPECT_EQ(formatSourceFloat(std::bit_cast<float>(0x7FC00001u)), "bits:0x7FC00001");
    EXPECT_EQ(formatSourceFloat(-INFINITY), "-inf");
}

// Above 2^24 neighbouring floats are 2 apart. So 16777217 lies midway between 16777216 and
// 16777218 and goes down to the even mantissa 0x4B800000, while 16777219 goes up to 16777220,
// which is 0x4B800002.
TEST(SourceFloat, DecimalsRoundToNearestFloat) {
    struct Case {
        const char* text;
        uint32_t bits;
    } cases[] = {
        {"0.1", 0x3DCCCCCDu},
        {"0.0039062", std::bit_cast<uint32_t>(0.0039062f)},
        {"16777217", 0x4B800000u},        // halfway, ties to even
        {"16777219", 0x4B800002u},        // halfway, ties to even upward
        {"1e-50", 0x00000000u},           // below every subnormal
        {"-1e-50", 0x80000000u},
        {"1.4e-45", 0x00000001u},
        {"3.4028235e38", 0x7F7FFFFFu},
        {"bits:0x3f800000", 0x3F800000u},
        {"inf", 0x7F800000u},
    };
    for (const auto& c : cases) {
        float v = 0;
        ASSERT_TRUE(parseSourceFloat(c.text, v)) << c.text;
        EXPECT_EQ(std::bit_cast<uint32_t>(v), c.bits) << c.text;
    }
}

// Overflow is an error, so 1e39 is refused, whereas underflow in the test above yields a signed
// zero.
TEST(SourceFloat, RejectsWhatIsNotAFloat) {
    for (const char* text : {"", "-", ".", "1e", "1e+", "0x10", "+1", "1.0f", "infinity", "NaN", "1e39", "-1e39",
                             "bits:", "bits:0x", "bits:0x100000000", "bits:12", "1,5", "1 "}) {
        float v = 0;
        EXPECT_FALSE(parseSourceFloat(text, v)) << '"' << text << '"';
    }
}

}  // namespace
