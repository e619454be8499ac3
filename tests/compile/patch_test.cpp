// The patch block: the record a block starts from, each field at its place in the 260 bytes,
// and the two glide companions.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "compile_support.h"
#include "source/song_source.h"

using namespace qolv;

namespace {

// Wraps the given lines in the smallest song that holds a patch block and returns the compiled
// bytes of instrument 0. The lines are pasted directly before " end", so a non-empty argument has
// to finish with a newline. If compilation fails, the failure is recorded and an all-zero array
// comes back, so the caller carries on without indexing instruments that may not be there.
std::array<uint8_t, PatchBytes> compilePatch(const std::string& lines) {
    std::string text = "qolv-song 1\ntrack 0\nend\norder 0\npattern 0 rows 1\nend\ninstrument 0\n patch\n" + lines +
                       " end\nend\n";
    CompiledSong song = compileSongSource(text, "patch.qsong", SampleFiles{});
    EXPECT_TRUE(song.ok) << (song.errors.empty() ? "" : song.errors[0].text());
    if (!song.ok) return {};
    // The text has no kind line: the patch block alone makes the instrument kind 1.
    EXPECT_EQ(song.desc.instruments[0].kind, 1);
    return song.desc.instruments[0].patch;
}

// Goes through memcpy because the record is packed: fields start at offsets such as 27 and 43,
// which are not aligned for a float.
float floatAt(const std::array<uint8_t, PatchBytes>& p, size_t offset) {
    uint32_t bits;
    std::memcpy(&bits, p.data() + offset, 4);
    return std::bit_cast<float>(bits);
}

void putFloat(std::array<uint8_t, PatchBytes>& p, size_t offset, float v) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    std::memcpy(p.data() + offset, &bits, 4);
}

TEST(PatchBlock, AnEmptyBlockIsAPlainUnfilteredUnshapedSineVoice) {
    // Written out from the record's layout: every other byte is 0.
    std::array<uint8_t, PatchBytes> expected{};
    expected[0] = 0;  // wave1 sine
    expected[1] = 4;  // wave2 off
    putFloat(expected, 18, 0.9f);   // filterCutoff
    putFloat(expected, 22, 0.05f);  // filterResonance
    expected[26] = 2;               // filterMode: no voice filter
    // Each envelope is four floats, 16 bytes, with sustain third. For env1 that puts it at 27 + 8
    // = 35.
    for (size_t env : {27u, 43u, 228u, 244u}) putFloat(expected, env + 8, 1.0f);  // sustain 1
    // The matrix starts at 75 with eight floats, 32 bytes, to a row. Row 2, column 4 is at 75 + 64
    // + 16 = 155; four rows end at 203, where subLevel begins.
    for (size_t row : {2u, 3u})
        for (size_t column : {4u, 5u}) putFloat(expected, 75 + 32 * row + 4 * column, 1.0f);  // env → level
    putFloat(expected, 220, 1.0f);  // outputGain
    putFloat(expected, 224, 1.0f);  // shaperAmount
    EXPECT_EQ(compilePatch(""), expected);
}

TEST(PatchBlock, EachFieldLandsAtItsOffset) {
    // The float values are small integers or binary fractions such as 0.125, which a float holds
    // exactly, so the checks below can use EXPECT_EQ without a tolerance.
    std::array<uint8_t, PatchBytes> p = compilePatch(
        "  wave1 saw\n  wave2 sample\n  shape1 0.25\n  shape2 -1\n  detuneA 2\n  detuneB 3\n  filterCutoff 0.5\n"
        "  filterResonance 0.75\n  filterMode -1\n  env1 1 2 0.5 4\n  env2 5 6 0.25 8\n  modEnv1 9 10 0.125 12\n"
        "  modEnv2 13 14 0 16\n  lfo1Speed 7\n  lfo1Rate -20\n  lfo2Speed 8\n  lfo2Rate 30\n  mod env2 toCutoff 0.5\n"
        "  modRow mod1 1 2 3 4 5 6 7 8\n  subLevel 0.5\n  subEnabled on\n  outputGain 2\n  shaperAmount 3\n");
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 5);
    EXPECT_EQ(floatAt(p, 2), 0.25f);
    EXPECT_EQ(floatAt(p, 6), -1.0f);
    EXPECT_EQ(floatAt(p, 10), 2.0f);
    EXPECT_EQ(floatAt(p, 14), 3.0f);
    EXPECT_EQ(floatAt(p, 18), 0.5f);
    EXPECT_EQ(floatAt(p, 22), 0.75f);
    // filterMode takes a single byte, so -1 is stored as 0xFF.
    EXPECT_EQ(p[26], 0xFF);
    const float envs[4][4] = {{1, 2, 0.5f, 4}, {5, 6, 0.25f, 8}, {9, 10, 0.125f, 12}, {13, 14, 0, 16}};
    // The envelopes are not contiguous: the first two fill 27 to 58, the other two fill 228 to 259
    // and so close the 260-byte record.
    const size_t envAt[4] = {27, 43, 228, 244};
    for (size_t e = 0; e < 4; ++e)
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(floatAt(p, envAt[e] + 4 * k), envs[e][k]) << e << " " << k;
    EXPECT_EQ(floatAt(p, 59), 7.0f);
    int32_t rate;
    // The LFO rates are signed 32-bit integers among float fields, so reading them with floatAt
    // would give a meaningless value.
    std::memcpy(&rate, p.data() + 63, 4);
    EXPECT_EQ(rate, -20);
    EXPECT_EQ(floatAt(p, 67), 8.0f);
    std::memcpy(&rate, p.data() + 71, 4);
    EXPECT_EQ(rate, 30);
    for (size_t c = 0; c < 8; ++c) EXPECT_EQ(floatAt(p, 75 + 4 * c), float(c + 1));  // row mod1
    EXPECT_EQ(floatAt(p, 75 + 32 * 3 + 4 * 6), 0.5f);                               // env2 toCutoff
    EXPECT_EQ(floatAt(p, 203), 0.5f);
    EXPECT_EQ(p[207], 1);
    EXPECT_EQ(floatAt(p, 220), 2.0f);
    EXPECT_EQ(floatAt(p, 224), 3.0f);
}

// The speed is a float at 208 and the step a 64-bit integer at 212, in units of 2^-32. Giving one
// fills in the other: step 4294967296 is speed 1, and speed 0.5 is step 2^31.
TEST(PatchBlock, GlideStepAndGlideSpeedFollowEachOther) {
    auto step = [](const std::array<uint8_t, PatchBytes>& p) {
        int64_t v;
        std::memcpy(&v, p.data() + 212, 8);
        return v;
    };
    std::array<uint8_t, PatchBytes> fromStep = compilePatch("  glideStep 4294967296\n");
    EXPECT_EQ(step(fromStep), int64_t(1) << 32);
    EXPECT_EQ(floatAt(fromStep, 208), 1.0f);
    std::array<uint8_t, PatchBytes> fromSpeed = compilePatch("  glideSpeed 0.5\n");
    EXPECT_EQ(step(fromSpeed), int64_t(1) << 31);
    // When both are written, neither is recomputed from the other: speed 3 would mean a step of 3
    // × 2^32, yet the 7 stays.
    std::array<uint8_t, PatchBytes> both = compilePatch("  glideSpeed 3\n  glideStep 7\n");
    EXPECT_EQ(step(both), 7);
    EXPECT_EQ(floatAt(both, 208), 3.0f);
}

}  // namespace
