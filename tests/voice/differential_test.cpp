// The voice engine against the literal model of the voice: random patches, zones and note
// events rendered through both, comparing the bits of every output and every state field.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "reference_voice.h"
#include "voice/voice_block.h"
#include "voice_fixture.h"

using namespace qolv;

using namespace voicetest;

namespace {

// splitmix64: small, fast and the same on every platform.
struct Random {
    // The whole generator is this counter, so the seed fixes the sequence. One draw added or
    // removed anywhere in a test shifts every value drawn after it.
    uint64_t state;
    uint64_t next() {
        // The addition wraps modulo 2^64, which unsigned arithmetic defines. The lines below only
        // scramble the copy in z; state itself just counts on.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The result lies in 0..n-1. n must not be 0, since the remainder would divide by zero;
    // callers whose bound may be empty add 1 first.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    // below(100) gives 0..99, so chance(0) is never true and chance(100) always is. One draw is
    // used whichever way it falls.
    bool chance(uint32_t percent) { return below(100) < percent; }
    float uniform(float lo, float hi) {
        // Dropping 11 bits leaves 53, as many as a double holds exactly, and dividing by 2^53
        // gives a value in [0, 1). The sum is formed in double and then rounded to float, so hi
        // itself can come out.
        return static_cast<float>(lo + (hi - lo) * (static_cast<double>(next() >> 11) / 9007199254740992.0));
    }
    // The values that break arithmetic: zeros of both signs, non-finite values, extremes.
    float special() {
        // Next to the zeros, NaNs and infinities stand 1e-40, a subnormal float, and 1.0000001f,
        // the first float above 1, which catches a limit tested with the wrong comparison.
        const float values[] = {0.0f,
                                -0.0f,
                                std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(),
                                1e30f,
                                -1e30f,
                                1e-40f,
                                -1e-40f,
                                1.0f,
                                1.0000001f,
                                -1.0f,
                                65536.0f};
        // The count comes from the array, so a value can be added without touching this line.
        return values[below(sizeof values / sizeof values[0])];
    }
    // The tests are made in turn: 15% special values, then 5% of the remaining 85% (4.25%) as raw
    // bit patterns, and the rest between -2 and 2.
    float anyFloat() {
        if (chance(15)) return special();
        // Any 32 bits are a valid pattern here, which brings in NaNs with odd payloads and
        // exponents that uniform never produces.
        if (chance(5)) return std::bit_cast<float>(static_cast<uint32_t>(next()));
        return uniform(-2.0f, 2.0f);
    }
};

// Envelope parameters mostly short enough to see every stage within a run.
void randomEnvelope(Random& r, TestPatch& p, int offset) {
    // Writes four floats in a row starting at offset. The third has a range of its own around 0 to
    // 1; the other three share the short range.
    for (int k = 0; k < 4; ++k) {
        float v;
        if (r.chance(8)) {
            v = r.special();
        } else if (k == 2) {
            // One time in five the range reaches outside 0..1, so both engines must agree on
            // values below 0 and above 1 too.
            v = r.chance(20) ? r.uniform(-1.5f, 2.5f) : r.uniform(0.0f, 1.0f);
        } else {
            // Overall 25% exact zeros, 45% between -0.01 and 0.08 and 30% up to 2. The slightly
            // negative values check that both sides treat a length below zero alike.
            v = r.chance(25) ? 0.0f : (r.chance(60) ? r.uniform(-0.01f, 0.08f) : r.uniform(0.0f, 2.0f));
        }
        p.setFloat(offset + 4 * k, v);
    }
}

uint8_t randomWave(Random& r) {
    // WaveSample is listed twice to double its share to 2 in 9. The plain numbers go through
    // whatever path the engines have for other codes.
    const uint8_t waves[] = {WaveSine, WaveSaw, WaveOff, WaveSample, WaveSample, 2, 3, 6, 255};
    if (r.chance(5)) return static_cast<uint8_t>(r.next());
    // sizeof equals the number of entries only because each entry is one byte; a wider element
    // type would index past the end.
    return waves[r.below(sizeof waves)];
}

TestPatch randomPatch(Random& r) {
    TestPatch p;
    for (uint8_t& b : p.bytes) b = static_cast<uint8_t>(r.next());  // also fills the unread fields
    p.bytes[PatchWave1] = randomWave(r);
    p.bytes[PatchWave2] = randomWave(r);
    // The fields written from here on replace the random bytes of the fill above, so each gets a
    // chosen mix of plain, neutral and extreme values.
    for (int offset : {PatchShape1, PatchShape2}) p.setFloat(offset, r.chance(40) ? 0.0f : r.anyFloat());
    for (int offset : {PatchDetuneA, PatchDetuneB}) {
        p.setFloat(offset, r.chance(30) ? 0.0f : (r.chance(10) ? r.special() : r.uniform(-0.05f, 0.05f)));
    }
    p.setFloat(PatchFilterCutoff, r.chance(10) ? r.special() : r.uniform(-0.2f, 1.2f));
    p.setFloat(PatchFilterResonance, r.chance(10) ? r.special() : r.uniform(-0.2f, 1.2f));
    const int8_t modes[] = {0, 1, 2, 3, -1, -128, 127};
    // A negative mode is stored as its byte, -1 as 255 and -128 as 128, so reading the field as
    // signed or unsigned makes a visible difference.
    p.bytes[PatchFilterMode] = static_cast<uint8_t>(modes[r.below(sizeof modes)]);
    for (int env : {PatchEnv1, PatchEnv2, PatchModEnv1, PatchModEnv2}) randomEnvelope(r, p, env);
    for (int offset : {PatchLfo1Rate, PatchLfo2Rate}) {
        const int32_t rates[] = {0, -1, -5, 1, 3, 10, 100, std::numeric_limits<int32_t>::max(),
                                 std::numeric_limits<int32_t>::min()};
        // 70% are small rates from 0 to 11; the rest come from the table with its negative values
        // and both int32 limits. The 9 is the table's length and must change with it.
        p.setInt32(offset, r.chance(70) ? static_cast<int32_t>(r.below(12)) : rates[r.below(9)]);
    }
    // Many cells exactly 0, as in real patches; a few of -0.
    for (int row = 0; row < 4; ++row) {
        // A cell stays 0 unless one of the draws below hits: 5% become -0, and 35% of the
        // remainder, about a third of all cells, get a value.
        for (int column = 0; column < 8; ++column) {
            float v = 0.0f;
            if (r.chance(5)) {
                // -0.0f compares equal to 0 but has other bits, so code that treats a zero cell
                // specially must still give the result that the full sum gives.
                v = -0.0f;
            } else if (r.chance(35)) {
                // The pitch columns get a narrow range of 0.05 either way, while other columns may
                // hold anything anyFloat yields. The next line can still replace either with an
                // extreme.
                v = column == ModToPitch1 || column == ModToPitch2 ? r.uniform(-0.05f, 0.05f) : r.anyFloat();
                if (r.chance(5)) v = r.special();
            }
            // Overrides the cell drawn above. Without it about two thirds of these level cells
            // would be zero, and many voices would give the comparison little signal to work on.
            if ((column == ModToLevel1 || column == ModToLevel2) && row >= ModRowEnv1 && r.chance(70)) v = 1.0f;
            p.setCell(row, column, v);
        }
    }
    p.setFloat(PatchSubLevel, r.chance(10) ? r.special() : r.uniform(0.0f, 1.0f));
    // Enabled is any byte from 1 to 255, not just 1, so an engine that compares with 1 rather than
    // testing for nonzero would differ.
    p.bytes[PatchSubEnabled] = r.chance(50) ? 0 : static_cast<uint8_t>(1 + r.below(255));
    const int64_t glides[] = {0, 0, 0, int64_t{1} << 22, int64_t{1} << 28, -(int64_t{1} << 24), 1,
                              std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    // Three of the nine entries are 0, so a third of the patches have no glide step. The rest
    // cover both signs, the smallest step and the int64 limits. The 9 is the table's length.
    p.setInt64(PatchGlideStep, glides[r.below(9)]);
    p.setFloat(PatchOutputGain, r.chance(10) ? r.special() : r.uniform(-1.0f, 2.0f));
    // Exactly 1 is drawn in 40% of patches, and the rest range from -1 to 5 with some extremes.
    p.setFloat(PatchShaperAmount, r.chance(40) ? 1.0f : (r.chance(10) ? r.special() : r.uniform(-1.0f, 5.0f)));
    return p;
}

// Owns the sample data. Slots and voice sources keep raw pointers into these vectors, so a zone
// must outlive them and must not be resized once a pointer is taken.
struct Zone {
    std::vector<int16_t> left, right;
    bool hasLeft = true, hasRight = true;
};

// Both channels always have the same length, at least 1. hasLeft and hasRight do not drop the
// data; they only make randomSlot pass a null pointer for that channel.
Zone randomZone(Random& r) {
    Zone z;
    // A fifth of the zones have 1 to 8 entries, so few that the four neighbours of an interpolated
    // read often reach outside the data. The others have 8 to 3007.
    const int n = r.chance(20) ? static_cast<int>(1 + r.below(8)) : static_cast<int>(8 + r.below(3000));
    z.left.resize(n);
    z.right.resize(n);
    for (int k = 0; k < n; ++k) {
        z.left[k] = static_cast<int16_t>(r.next());
        z.right[k] = r.chance(10) ? int16_t{0} : static_cast<int16_t>(r.next());
    }
    z.hasLeft = !r.chance(10);
    z.hasRight = !r.chance(10);
    return z;
}

// Zone playing parameters as the track mixer passes them, sometimes inconsistent on purpose.
void randomSlot(Random& r, Slot& s, const Zone& z) {
    // Only the zone parameters are written here. Positions, target step, oscillator flags and the
    // right accumulator keep their values, so a caller can use this on a slot that is already
    // playing.
    const int32_t n = static_cast<int32_t>(z.left.size());
    s.sampleLeft = z.hasLeft ? z.left.data() : nullptr;
    s.sampleRight = z.hasRight ? z.right.data() : nullptr;
    const uint8_t channelChoices[] = {1, 2, 2, 0, 3};
    // Drawn without regard to the pointers above, so two channels with a null right pointer does
    // occur.
    s.channels = channelChoices[r.below(5)];
    const int8_t modes[] = {0, 1, 2, 1, 2, 3, -1};
    s.loopMode = modes[r.below(sizeof modes)];
    // Stays within 0..n whatever the wild draws below do to end and loopLength.
    s.playLimit = r.chance(10) ? static_cast<int32_t>(r.below(static_cast<uint32_t>(n) + 1)) : n;
    if (s.loopMode == 0) {
        // For very short zones this drops to zero or below: n = 2 gives 0 and n = 1 gives -1.
        s.end = n - 2;
        s.loopLength = 0;
    } else {
        // Drawing the end first and the start within 0..loopEnd keeps the loop inside the data.
        // With n = 100, an end of 80 and a start of 30 give end = 80 and loopLength = 50. Start
        // and end may coincide, which gives a loop of length 0.
        const int32_t loopEnd = static_cast<int32_t>(r.below(static_cast<uint32_t>(n) + 1));
        const int32_t loopStart = static_cast<int32_t>(r.below(static_cast<uint32_t>(loopEnd) + 1));
        s.end = loopEnd;
        s.loopLength = loopEnd - loopStart;
    }
    // Now and then a raw 32-bit value replaces the consistent one, negative or far past the data,
    // independently for end and length.
    if (r.chance(5)) s.end = static_cast<int32_t>(r.next());
    if (r.chance(5)) s.loopLength = static_cast<int32_t>(r.next());
    s.gain = r.chance(10) ? r.special() : r.uniform(0.0f, 1.0f);
}

uint64_t randomTargetStep(Random& r) {
    if (r.chance(5)) return r.next();
    if (r.chance(5)) return 0;
    // Steps use the fixed point of the positions, with 2^32 for one whole sample index: a factor
    // of 0.5 gives 2^31. The factor runs from 0.05 to 4, so slow and fast playback both occur.
    return static_cast<uint64_t>(static_cast<double>(uint64_t{1} << 32) * r.uniform(0.05f, 4.0f));
}

uint64_t randomPosition(Random& r, const Zone& z) {
    if (r.chance(5)) return r.next();
    // The sample index sits in the upper 32 bits and the fraction in the lower 32. The index may
    // exceed the last entry by up to 100, so starting past the end is covered.
    return (static_cast<uint64_t>(r.below(static_cast<uint32_t>(z.left.size()) + 100)) << 32) |
           static_cast<uint32_t>(r.next());
}

// The bit pattern of a float, with every NaN counted as one. Where two NaN operands meet, the
// compiler may order the operands either way (x·y and y·x are the same operation to it), which
// picks the sign and payload of the result; nothing in the engine reads them: a NaN compares
// false, converts to INT_MIN and becomes a silent output sample whatever its bits are.
uint32_t bits(float v) { return std::isnan(v) ? 0x7FC00000u : std::bit_cast<uint32_t>(v); }

// Every state field, by bits; the message names the first field that differs.
std::string firstDifference(const Voice& a, const Voice& b) {
    std::string out;
    auto f = [&](const char* name, float x, float y) {
        if (out.empty() && bits(x) != bits(y)) out = std::string(name) + ": " + std::to_string(x) + " vs " + std::to_string(y);
    };
    auto i = [&](const char* name, uint64_t x, uint64_t y) {
        if (out.empty() && x != y) out = std::string(name) + ": " + std::to_string(x) + " vs " + std::to_string(y);
    };
    if (std::memcmp(a.patch, b.patch, sizeof a.patch) != 0) out = "patch bytes";
    const Envelope* ea[] = {&a.state.env1, &a.state.env2, &a.state.modEnv1, &a.state.modEnv2};
    const Envelope* eb[] = {&b.state.env1, &b.state.env2, &b.state.modEnv1, &b.state.modEnv2};
    for (int k = 0; k < 4; ++k) {
        const Envelope& x = *ea[k];
        const Envelope& y = *eb[k];
        const uint64_t envelope = static_cast<uint64_t>(k) + 1;
        i("envelope number (1 env1 .. 4 modEnv2), stage", x.stage != y.stage ? envelope : 0, 0);
        f("envelope level", x.level, y.level);
        f("envelope counter", x.counter, y.counter);
        f("envelope attackLength", x.attackLength, y.attackLength);
        f("envelope decayLength", x.decayLength, y.decayLength);
        f("envelope releaseLength", x.releaseLength, y.releaseLength);
        f("envelope attackStep", x.attackStep, y.attackStep);
        f("envelope decayStep", x.decayStep, y.decayStep);
        f("envelope releaseStep", x.releaseStep, y.releaseStep);
        if (!out.empty() && out.rfind("envelope", 0) == 0) return "envelope " + std::to_string(k + 1) + ": " + out;
    }
    i("reverse1", a.state.reverse1, b.state.reverse1);
    i("reverse2", a.state.reverse2, b.state.reverse2);
    i("reverseSub", a.state.reverseSub, b.state.reverseSub);
    f("filterF", a.state.filterF, b.state.filterF);
    f("filterQ", a.state.filterQ, b.state.filterQ);
    f("filterK", a.state.filterK, b.state.filterK);
    f("filterFeedback", a.state.filterFeedback, b.state.filterFeedback);
    f("amp1", a.state.amp1, b.state.amp1);
    f("amp2", a.state.amp2, b.state.amp2);
    i("step1", a.state.step1, b.state.step1);
    i("step2", a.state.step2, b.state.step2);
    i("lfo1Index", static_cast<uint32_t>(a.state.lfo1Index), static_cast<uint32_t>(b.state.lfo1Index));
    i("lfo2Index", static_cast<uint32_t>(a.state.lfo2Index), static_cast<uint32_t>(b.state.lfo2Index));
    i("lfo1Counter", static_cast<uint32_t>(a.state.lfo1Counter), static_cast<uint32_t>(b.state.lfo1Counter));
    i("lfo2Counter", static_cast<uint32_t>(a.state.lfo2Counter), static_cast<uint32_t>(b.state.lfo2Counter));
    f("mod1", a.state.mod1, b.state.mod1);
    f("mod2", a.state.mod2, b.state.mod2);
    f("level1", a.state.level1, b.state.level1);
    f("level2", a.state.level2, b.state.level2);
    f("noLfo1", a.state.noLfo1, b.state.noLfo1);
    f("noLfo2", a.state.noLfo2, b.state.noLfo2);
    f("filterLeft1", a.state.filterLeft1, b.state.filterLeft1);
    f("filterLeft2", a.state.filterLeft2, b.state.filterLeft2);
    f("filterRight1", a.state.filterRight1, b.state.filterRight1);
    f("filterRight2", a.state.filterRight2, b.state.filterRight2);
    f("voiceLeft", a.state.voiceLeft, b.state.voiceLeft);
    f("voiceRight", a.state.voiceRight, b.state.voiceRight);
    return out;
}

// Compares only what rendering changes. The zone parameters and the gain are left out, since the
// tests set them equally in both slots and a render only reads them.
std::string firstDifference(const Slot& a, const Slot& b) {
    auto text = [](const char* name, auto x, auto y) {
        return std::string(name) + " " + std::to_string(x) + " vs " + std::to_string(y);
    };
    if (a.osc1Active != b.osc1Active) return text("osc1Active", a.osc1Active, b.osc1Active);
    if (a.osc2Active != b.osc2Active) return text("osc2Active", a.osc2Active, b.osc2Active);
    if (a.pos1 != b.pos1) return text("pos1", a.pos1, b.pos1);
    if (a.pos2 != b.pos2) return text("pos2", a.pos2, b.pos2);
    if (a.posSub != b.posSub) return text("posSub", a.posSub, b.posSub);
    // Compared through bits, so two NaN accumulators count as equal.
    if (bits(a.rightAccumulator) != bits(b.rightAccumulator))
        return text("rightAccumulator", a.rightAccumulator, b.rightAccumulator);
    return {};
}

// One voice driven through both engines side by side.
struct Pair {
    // Each engine has its own voice and its own slot, so neither can see what the other wrote. The
    // slots start equal only if the caller copies one into the other; both then point at the same
    // zone data.
    Voice live, ref;
    Slot liveSlot, refSlot;

    void both(void (*liveOp)(Voice&), void (*refOp)(Voice&)) {
        liveOp(live);
        refOp(ref);
    }
    void loadAndStart(const TestPatch& p) {
        // The patch goes in before startNote, so the note starts from the new parameters.
        loadPatch(live, p.bytes);
        reference::loadPatch(ref, p.bytes);
        both(startNote, reference::startNote);
        // The oscillator flags live in the slot, which startNote is not given, so they are set
        // here for both copies.
        liveSlot.osc1Active = liveSlot.osc2Active = refSlot.osc1Active = refSlot.osc2Active = 3;
    }
    // What the note-on does for a sample instrument: the wave codes are switched off in the
    // copy without a new patch, and the envelopes run on.
    void switchWavesOff() {
        // The codes are written straight into each voice's own patch bytes with no planVoice
        // afterwards, so the live engine has to notice the change without a new plan to stay
        // equal.
        for (Voice* v : {&live, &ref}) v->patch[PatchWave1] = v->patch[PatchWave2] = WaveOff;
    }
    ::testing::AssertionResult render(const WaveTables& t) {
        // The parameters are read through this const reference, while the accumulator, flags and
        // positions are passed from liveSlot itself because the call updates them.
        const Slot& s = liveSlot;
        const float a = renderSample(live, t, s.sampleLeft, s.sampleRight, s.channels, s.loopMode, s.end,
                                     s.loopLength, liveSlot.rightAccumulator, s.playLimit, s.gain,
                                     liveSlot.osc1Active, liveSlot.osc2Active, liveSlot.pos1, liveSlot.pos2,
                                     liveSlot.posSub, s.targetStep);
        const Slot& r = refSlot;
        const float b = reference::renderSample(ref, t, r.sampleLeft, r.sampleRight, r.channels, r.loopMode, r.end,
                                                r.loopLength, refSlot.rightAccumulator, r.playLimit, r.gain,
                                                refSlot.osc1Active, refSlot.osc2Active, refSlot.pos1, refSlot.pos2,
                                                refSlot.posSub, r.targetStep);
        // The output is compared first and the state after it. A wrong state is thus reported at
        // the sample where it arises, not later when it becomes audible.
        if (bits(a) != bits(b)) return ::testing::AssertionFailure() << "output " << a << " vs " << b;
        return same();
    }
    ::testing::AssertionResult same() const {
        std::string d = firstDifference(live, ref);
        if (d.empty()) d = firstDifference(liveSlot, refSlot);
        if (d.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << d;
    }
};

// Lowering this can take the differential test below the million rendered samples it demands at
// its end.
constexpr int Cases = 600;

}  // namespace

TEST(VoiceDifferential, RandomPatchesAndNoteEventsMatchTheReferenceBitForBit) {
    const WaveTables& t = tables();
    Random r{20240611};
    long rendered = 0, sounding = 0;
    for (int c = 0; c < Cases; ++c) {
        auto pair = std::make_unique<Pair>();
        Pair& p = *pair;
        const Zone zone = randomZone(r);
        randomSlot(r, p.liveSlot, zone);
        p.liveSlot.targetStep = randomTargetStep(r);
        p.liveSlot.pos1 = randomPosition(r, zone);
        p.liveSlot.pos2 = randomPosition(r, zone);
        p.liveSlot.posSub = randomPosition(r, zone);
        p.refSlot = p.liveSlot;
        if (r.chance(30)) {
            // A voice that was never started, or was only cleared, with patch bytes in place.
            p.both(clear, reference::clear);
        }
        p.loadAndStart(randomPatch(r));
        ASSERT_TRUE(p.same()) << "case " << c << " after startNote";

        const int events = 3 + static_cast<int>(r.below(6));
        for (int e = 0; e < events; ++e) {
            const int samples = r.chance(70) ? static_cast<int>(1 + r.below(400)) : static_cast<int>(r.below(3000));
            for (int n = 0; n < samples; ++n) {
                ASSERT_TRUE(p.render(t)) << "case " << c << " event " << e << " sample " << n;
                ++rendered;
                if (p.live.state.env1.stage != StageIdle || p.live.state.env2.stage != StageIdle) ++sounding;
            }
            switch (r.below(10)) {
                case 0:
                case 1:
                case 2:
                    p.both(release, reference::release);
                    break;
                case 3:  // restart, usually with a new patch, at any stage
                    p.loadAndStart(r.chance(70) ? randomPatch(r) : TestPatch{});
                    break;
                case 4:  // a legato note: new pitch, same envelopes
                    p.liveSlot.targetStep = p.refSlot.targetStep = randomTargetStep(r);
                    break;
                case 5:
                    if (r.chance(50)) p.switchWavesOff();
                    else p.both(clear, reference::clear);
                    break;
                case 6: {
                    const uint64_t pos = randomPosition(r, zone);
                    p.liveSlot.pos1 = p.refSlot.pos1 = pos;
                    p.liveSlot.posSub = p.refSlot.posSub = pos;
                    p.liveSlot.osc1Active = p.refSlot.osc1Active = 3;
                    p.liveSlot.osc2Active = p.refSlot.osc2Active = 3;
                    break;
                }
                case 7: {  // the zone changes under a sounding voice
                    randomSlot(r, p.liveSlot, zone);
                    const uint64_t step = p.refSlot.targetStep;
                    p.refSlot = p.liveSlot;
                    p.refSlot.targetStep = p.liveSlot.targetStep = step;
                    p.liveSlot.rightAccumulator = p.refSlot.rightAccumulator = 0.0f;
                    break;
                }
                default:
                    break;
            }
            ASSERT_TRUE(p.same()) << "case " << c << " after event " << e;
        }
    }
    EXPECT_GT(rendered, 1000000);
    EXPECT_GT(sounding, rendered / 2);
}

// The voice keeps the matrix values of its last sample and reuses them while the sources and
// levels are unchanged; a patch or a matrix cell changed under a sounding voice, with the
// sources as they were, must still be heard from the next sample on.
TEST(VoiceDifferential, AMatrixChangedUnderASoundingVoiceTakesEffectAtOnce) {
    const WaveTables& t = tables();
    Random r{4711};
    for (int c = 0; c < 300; ++c) {
        auto pair = std::make_unique<Pair>();
        Pair& p = *pair;
        const Zone zone = randomZone(r);
        randomSlot(r, p.liveSlot, zone);
        p.refSlot = p.liveSlot;
        p.loadAndStart(randomPatch(r));
        for (int change = 0; change < 4; ++change) {
            // At least one sample is rendered before each change, so the voice holds kept matrix
            // values that the change could leave stale.
            const int samples = 1 + static_cast<int>(r.below(300));
            for (int n = 0; n < samples; ++n) ASSERT_TRUE(p.render(t)) << "case " << c << " sample " << n;
            if (r.chance(50)) {
                // A new patch over the running note: no startNote, so the sources stay.
                const TestPatch next = randomPatch(r);
                // The oscillator flags and positions are not reset either, unlike in loadAndStart,
                // so the patch is the only thing that changes.
                loadPatch(p.live, next.bytes);
                reference::loadPatch(p.ref, next.bytes);
            } else {
                // One matrix cell rewritten in place, then the plan derived again.
                const int offset = modCellOffset(static_cast<int>(r.below(4)), static_cast<int>(r.below(8)));
                const float value = r.anyFloat();
                // The patch is a byte array, so memcpy writes the float without needing alignment,
                // and the same bytes land in both voices.
                std::memcpy(p.live.patch + offset, &value, sizeof value);
                std::memcpy(p.ref.patch + offset, &value, sizeof value);
                // Needed only for the live voice, which works from values derived from the patch.
                // Without this call it would play on with the old cell.
                planVoice(p.live);
            }
            // The very first sample after the change is the one that counts; a kept value that was
            // wrongly reused would appear here.
            ASSERT_TRUE(p.render(t)) << "case " << c << " first sample after change " << change;
        }
    }
}

// The interior functions take no limit and so rely on their caller for the range. This test draws
// only places where all four neighbours exist and demands the result of the general interpolator.
TEST(VoiceDifferential, InteriorReadsMatchTheReferenceInterpolator) {
    Random r{99};
    const int16_t extremes[] = {-32768, -32767, -1, 0, 1, 32766, 32767};
    std::vector<int16_t> left(64), right(64);
    auto expected = [](const int16_t* d, int32_t index, uint32_t fraction, int32_t limit) {
        // The reference gets the neighbours as values, from one before index to two after it, so
        // index must be at least 1 and index + 2 inside the data.
        return bits(reference::interpolate4(d[index - 1], d[index], d[index + 1], d[index + 2], fraction, index, limit));
    };
    for (int k = 0; k < 200000; ++k) {
        for (std::vector<int16_t>* data : {&left, &right})
            for (int16_t& x : *data)
                x = r.chance(20) ? extremes[r.below(7)] : static_cast<int16_t>(static_cast<uint16_t>(r.next()));
        const int32_t limit = 4 + static_cast<int32_t>(r.below(60));
        // Gives 1..limit-3, so the last read, index + 2, is at most limit - 1. A limit of 4 allows
        // only index 1, which reads entries 0 to 3; the largest limit, 63, stays within the 64
        // entries.
        const int32_t index = 1 + static_cast<int32_t>(r.below(static_cast<uint32_t>(limit - 3)));
        // One draw in ten takes an end of the range, either exactly on a sample or as close to the
        // next one as 32 bits allow.
        const uint32_t fraction = r.chance(10) ? (r.chance(50) ? 0u : 0xFFFFFFFFu) : static_cast<uint32_t>(r.next());
        const int16_t* l = left.data();
        const int16_t* rr = right.data();
        ASSERT_EQ(bits(interpolateInterior(l, index, fraction)), expected(l, index, fraction, limit))
            << index << " " << limit << " " << fraction;
        float pairLeft = 0.0f, pairRight = 0.0f;
        // The pair version must give the same bits as two single reads, so left and right are each
        // held against the reference.
        interpolateInteriorPair(l, rr, index, fraction, pairLeft, pairRight);
        ASSERT_EQ(bits(pairLeft), expected(l, index, fraction, limit)) << index << " " << fraction;
        ASSERT_EQ(bits(pairRight), expected(rr, index, fraction, limit)) << index << " " << fraction;
    }
}

// Tests the building blocks on their own, so a failure here points at one function where the full
// render would only show a wrong sample.
TEST(VoiceDifferential, UnitsMatchTheReference) {
    Random r{77};
    for (int k = 0; k < 200000; ++k) {
        // The factor takes ordinary values up to 60000, beyond the 16-bit range, and turns the
        // largest finite ones into infinities.
        const float y[4] = {r.anyFloat() * 30000.0f, r.anyFloat() * 30000.0f, r.anyFloat() * 30000.0f,
                            r.anyFloat() * 30000.0f};
        const uint32_t fraction = static_cast<uint32_t>(r.next());
        // Index and limit are drawn separately from -2..5, so the index falls before the data,
        // inside it, at the limit and past it.
        const int32_t index = static_cast<int32_t>(r.below(8)) - 2;
        const int32_t limit = static_cast<int32_t>(r.below(8)) - 2;
        ASSERT_EQ(bits(interpolate4(y[0], y[1], y[2], y[3], fraction, index, limit)),
                  bits(reference::interpolate4(y[0], y[1], y[2], y[3], fraction, index, limit)));
        const float v = r.chance(50) ? r.anyFloat() * 40000.0f : r.anyFloat();
        const float a = r.anyFloat();
        ASSERT_EQ(bits(shape(v, a)), bits(reference::shape(v, a))) << v << " " << a;
    }
    // The filter units, driven as the track mixer would between renders.
    for (int c = 0; c < 300; ++c) {
        // No zone is attached and renderSample is not called; the filter and envelope functions
        // work on the voice and the flags alone.
        Pair p;
        p.loadAndStart(randomPatch(r));
        for (int n = 0; n < 200; ++n) {
            updateFilterCoefficients(p.live);
            reference::updateFilterCoefficients(p.ref);
            const float x = r.anyFloat() * 20000.0f;
            // Left gets x and right gets -x, so a filter that used the other channel's state would
            // give itself away.
            ASSERT_EQ(bits(filterSampleLeft(p.live, x)), bits(reference::filterSampleLeft(p.ref, x)));
            ASSERT_EQ(bits(filterSampleRight(p.live, -x)), bits(reference::filterSampleRight(p.ref, -x)));
            updateAmpEnvelopes(p.live, p.liveSlot.osc1Active, p.liveSlot.osc2Active);
            reference::updateAmpEnvelopes(p.ref, p.refSlot.osc1Active, p.refSlot.osc2Active);
            updateModEnvelopes(p.live, tables());
            reference::updateModEnvelopes(p.ref, tables());
            ASSERT_TRUE(p.same()) << c << " " << n;
        }
    }
}

// ---- Blocks: renderVoiceBlocks at every dispatch level against renderSample frame by frame.


namespace {

// The result depends on the processor the test runs on, so a level this machine does not offer is
// not covered by the run.
std::vector<VoiceDispatch> availableLevels() {
    std::vector<VoiceDispatch> levels;
    for (int k = 0; k < VoiceDispatchCount; ++k)
        if (voiceDispatchAvailable(static_cast<VoiceDispatch>(k))) levels.push_back(static_cast<VoiceDispatch>(k));
    return levels;
}

// What renderVoiceBlocks is defined to do for one job, written out with renderSample.
void renderJobPerSample(Voice& v, const VoiceSource& s, OscState& o, const float* gain, float* outLeft,
                        float* outRight, int frames, int& rendered) {
    int n = 0;
    for (; n < frames; ++n) {
        if (v.state.env1.stage == StageIdle && v.state.env2.stage == StageIdle) break;
        float right = 0.0f;
        outLeft[n] = renderSample(v, tables(), s.sampleLeft, s.sampleRight, s.channels, s.loopMode, s.end,
                                  s.loopLength, right, s.playLimit, gain[n], o.osc1Active, o.osc2Active, o.pos1,
                                  o.pos2, o.posSub, s.targetStep);
        outRight[n] = right;
    }
    rendered = n;
}

std::string firstDifference(const OscState& a, const OscState& b) {
    auto text = [](const char* name, auto x, auto y) {
        return std::string(name) + " " + std::to_string(x) + " vs " + std::to_string(y);
    };
    if (a.osc1Active != b.osc1Active) return text("osc1Active", a.osc1Active, b.osc1Active);
    if (a.osc2Active != b.osc2Active) return text("osc2Active", a.osc2Active, b.osc2Active);
    if (a.pos1 != b.pos1) return text("pos1", a.pos1, b.pos1);
    if (a.pos2 != b.pos2) return text("pos2", a.pos2, b.pos2);
    if (a.posSub != b.posSub) return text("posSub", a.posSub, b.posSub);
    return {};
}

// A set of voices with their sources and oscillator state, one copy per renderer.
struct VoiceSet {
    // The three vectors run in parallel: index k is the same voice in each of them and in every
    // set. The pointers keep a Voice at its address while the vector grows.
    std::vector<std::unique_ptr<Voice>> voices;
    std::vector<VoiceSource> sources;
    std::vector<OscState> osc;
};

// Output buffers are filled with this before rendering, so any write to a frame that should have
// been left alone is visible.
constexpr float Untouched = 12345.678f;

// Renders one block of the voices in `order` through the per-sample definition (set 0) and
// renderVoiceBlocks at each level (sets 1..), and compares everything each leaves behind.
::testing::AssertionResult renderAndCompare(std::vector<VoiceSet>& sets, const std::vector<VoiceDispatch>& levels,
                                            const std::vector<int>& order, const std::vector<std::vector<float>>& gains,
                                            int frames) {
    const size_t count = order.size();
    // Eight spare entries follow each voice's frames to catch writes past the block. They also
    // keep the rows valid to point at when frames is 0.
    const size_t stride = static_cast<size_t>(frames) + 8;
    std::vector<float> refLeft(count * stride, Untouched), refRight(count * stride, Untouched);
    std::vector<int> refRendered(count);
    // Set 0 belongs to the per-sample renderer and set l + 1 to levels[l], so there must be one
    // more set than there are levels.
    VoiceSet& ref = sets[0];
    for (size_t j = 0; j < count; ++j) {
        const int k = order[j];
        // Runs once per block and moves the voices of set 0 forward. Every level is then compared
        // with this one result.
        renderJobPerSample(*ref.voices[k], ref.sources[k], ref.osc[k], gains[k].data(), &refLeft[j * stride],
                           &refRight[j * stride], frames, refRendered[j]);
    }
    for (size_t l = 0; l < levels.size(); ++l) {
        VoiceSet& set = sets[l + 1];
        std::vector<float> left(count * stride, Untouched), right(count * stride, Untouched);
        std::vector<VoiceBlockJob> jobs(count);
        for (size_t j = 0; j < count; ++j) {
            const int k = order[j];
            jobs[j].voice = set.voices[k].get();
            jobs[j].source = set.sources[k];
            // The oscillator state goes into the job by value, so the set sees nothing of the
            // render until it is copied back below.
            jobs[j].osc = set.osc[k];
            jobs[j].gain = gains[k].data();
            jobs[j].outLeft = &left[j * stride];
            jobs[j].outRight = &right[j * stride];
            // No renderer can validly report -1, so a level that leaves the count unset fails the
            // comparison.
            jobs[j].rendered = -1;
        }
        renderVoiceBlocksWith(levels[l], jobs.data(), static_cast<int>(count), tables(), frames);
        const char* name = voiceDispatchName(levels[l]);
        for (size_t j = 0; j < count; ++j) {
            const int k = order[j];
            // Without this copy the next block would start again from the old positions while the
            // voice had moved on.
            set.osc[k] = jobs[j].osc;
            if (jobs[j].rendered != refRendered[j])
                return ::testing::AssertionFailure() << name << " voice " << k << " rendered " << jobs[j].rendered
                                                     << " frames, per sample " << refRendered[j];
            // Runs over the whole stride, not just the rendered frames. For a voice that stops at
            // frame 10 of 100, frames 10 to 107 must still hold the fill value on both sides.
            for (size_t n = 0; n < stride; ++n) {
                const size_t at = j * stride + n;
                if (bits(left[at]) != bits(refLeft[at]) || bits(right[at]) != bits(refRight[at]))
                    return ::testing::AssertionFailure()
                           << name << " voice " << k << " frame " << n << " of " << refRendered[j] << ": left "
                           << left[at] << " vs " << refLeft[at] << ", right " << right[at] << " vs " << refRight[at];
            }
            // Equal output is not enough: state that differs now would only be heard in a later
            // block, so it is compared after each one.
            std::string d = firstDifference(*set.voices[k], *ref.voices[k]);
            if (d.empty()) d = firstDifference(set.osc[k], ref.osc[k]);
            if (!d.empty()) return ::testing::AssertionFailure() << name << " voice " << k << ": " << d;
        }
    }
    return ::testing::AssertionSuccess();
}

// Per-frame gains of one block: mostly a level ramp as the track mixer moves it, some steps
// and some values that break arithmetic.
std::vector<float> randomGains(Random& r, int frames) {
    // The eight extra gains sit past the last frame, as the spare output entries do.
    std::vector<float> g(static_cast<size_t>(frames) + 8);
    float level = r.uniform(0.0f, 1.0f);
    // The ramp is not clamped. From 0.5 with a slope of -0.004 it reaches zero after about 125
    // frames and goes on below it.
    const float slope = r.chance(50) ? 0.0f : r.uniform(-0.004f, 0.004f);
    for (float& x : g) {
        level += slope;
        x = level;
        // Only this frame's gain is replaced; level carries on, so the ramp resumes as if nothing
        // had happened.
        if (r.chance(1)) x = r.anyFloat();
    }
    // special() is evaluated once, so the whole block gets the same extreme value.
    if (r.chance(5)) std::fill(g.begin(), g.end(), r.special());
    return g;
}

// A position a few entries around the start, the loop points or the end of the zone, or far
// past it.
uint64_t edgePosition(Random& r, const VoiceSource& s) {
    const int32_t points[] = {0, s.end - s.loopLength, s.end - 2, s.end, s.playLimit, s.playLimit + 1000};
    // Shifts the chosen point by -4 to +4 in 64 bits, so the result may be negative.
    const int64_t whole = static_cast<int64_t>(points[r.below(6)]) + static_cast<int64_t>(r.below(9)) - 4;
    // A negative index wraps into the upper half: -3 becomes 0xFFFFFFFD there, a position far past
    // any zone. Converting to unsigned before the shift keeps this well defined.
    return (static_cast<uint64_t>(whole) << 32) | static_cast<uint32_t>(r.next());
}

}  // namespace

TEST(VoiceBlocks, EveryDispatchLevelMatchesRenderSampleFrameByFrame) {
    const std::vector<VoiceDispatch> levels = availableLevels();
    ASSERT_GE(levels.size(), 2u);
    for (VoiceDispatch level : levels) std::printf("dispatch level tested: %s\n", voiceDispatchName(level));
    Random r{8675309};
    long voiceFrames = 0, sounding = 0;
    for (int c = 0; c < 160; ++c) {
        std::vector<Zone> zones;
        for (int z = 0; z < 3; ++z) zones.push_back(randomZone(r));
        const int voiceCount = r.chance(30) ? static_cast<int>(1 + r.below(4)) : static_cast<int>(4 + r.below(22));
        std::vector<VoiceSet> sets(levels.size() + 1);
        // Patches are often shared, as the voices of one instrument share theirs.
        std::vector<TestPatch> patches;
        for (int p = 0; p < 1 + static_cast<int>(r.below(4)); ++p) patches.push_back(randomPatch(r));
        auto startVoice = [&](int k, bool fresh) {
            const Zone& zone = zones[r.below(3)];
            Slot slot;
            randomSlot(r, slot, zone);
            VoiceSource src{slot.sampleLeft, slot.sampleRight, slot.channels, slot.loopMode,
                            slot.end,        slot.loopLength,  slot.playLimit, randomTargetStep(r)};
            OscState osc{3, 3, randomPosition(r, zone), randomPosition(r, zone), randomPosition(r, zone)};
            const TestPatch& patch = r.chance(80) ? patches[r.below(static_cast<uint32_t>(patches.size()))]
                                                   : randomPatch(r);
            const bool clearFirst = fresh && r.chance(30);
            for (VoiceSet& set : sets) {
                if (fresh) {
                    set.voices.push_back(std::make_unique<Voice>());
                    set.sources.push_back(src);
                    set.osc.push_back(osc);
                } else {
                    set.sources[k] = src;
                    set.osc[k] = osc;
                }
                Voice& v = *set.voices[k];
                if (clearFirst) clear(v);
                loadPatch(v, patch.bytes);
                startNote(v);
            }
        };
        for (int k = 0; k < voiceCount; ++k) startVoice(k, true);

        const int blocks = 4 + static_cast<int>(r.below(8));
        for (int b = 0; b < blocks; ++b) {
            const int frames = r.chance(10) ? static_cast<int>(r.below(3))
                                            : (r.chance(80) ? static_cast<int>(1 + r.below(400))
                                                            : static_cast<int>(400 + r.below(2000)));
            std::vector<std::vector<float>> gains;
            for (int k = 0; k < voiceCount; ++k) gains.push_back(randomGains(r, frames));
            // The sounding voices in voice order, as the track mixer passes them; sometimes
            // every voice, idle ones included.
            std::vector<int> order;
            const bool all = r.chance(20);
            for (int k = 0; k < voiceCount; ++k) {
                const Voice& v = *sets[0].voices[k];
                if (all || v.state.env1.stage != StageIdle || v.state.env2.stage != StageIdle) order.push_back(k);
            }
            ASSERT_TRUE(renderAndCompare(sets, levels, order, gains, frames)) << "case " << c << " block " << b;
            for (int k = 0; k < voiceCount; ++k) {
                voiceFrames += frames;
                const Voice& v = *sets[0].voices[k];
                if (v.state.env1.stage != StageIdle || v.state.env2.stage != StageIdle) sounding += frames;
            }
            // Note events between blocks, the same for every copy.
            for (int k = 0; k < voiceCount; ++k) {
                switch (r.below(24)) {
                    case 0:
                    case 1:
                    case 2:
                        for (VoiceSet& set : sets) release(*set.voices[k]);
                        break;
                    case 3:
                        startVoice(k, false);
                        break;
                    case 4: {
                        const uint64_t step = randomTargetStep(r);
                        for (VoiceSet& set : sets) set.sources[k].targetStep = step;
                        break;
                    }
                    case 5: {
                        const bool off = r.chance(50);
                        for (VoiceSet& set : sets) {
                            Voice& v = *set.voices[k];
                            if (off) v.patch[PatchWave1] = v.patch[PatchWave2] = WaveOff;
                            else clear(v);
                        }
                        break;
                    }
                    case 6:
                    case 7: {
                        // Positions at the edges of the data and past them, for a sounding voice.
                        const uint64_t pos = edgePosition(r, sets[0].sources[k]);
                        const uint64_t pos2 = r.chance(50) ? edgePosition(r, sets[0].sources[k]) : sets[0].osc[k].pos2;
                        for (VoiceSet& set : sets) set.osc[k] = {3, 3, pos, pos2, pos};
                        break;
                    }
                    default:
                        break;
                }
            }
        }
    }
    EXPECT_GT(voiceFrames, 2000000);
    EXPECT_GT(sounding, voiceFrames / 3);
}

// ---- Held segments: the block renderers take a voice's matrix values unchanged while its four
// envelopes hold and no LFO move changes a modulation value. Voices built to hold, each with
// its own change points (LFO moves, the sign of a zero modulation value flipping, a release, a
// one-shot zone running out mid-segment), at every level against renderSample.

namespace {

// A patch that reaches its sustains within a few frames and then holds, with the hold's inputs
// set to `special` where the case asks for it.
TestPatch holdingPatch(Random& r, uint8_t wave1, uint8_t wave2, float sustain, float modSustain, int32_t rate1,
                       int32_t rate2) {
    TestPatch p = randomPatch(r);
    p.bytes[PatchWave1] = wave1;
    p.bytes[PatchWave2] = wave2;
    // Attack and decay of 0 to 3 frames (lengths are 1024 frames a unit).
    auto shortEnv = [&](int offset, float s) {
        p.setEnvelope(offset, static_cast<float>(r.below(4)) / 1024.0f, static_cast<float>(r.below(4)) / 1024.0f, s,
                      static_cast<float>(r.below(200)) / 1024.0f);
    };
    shortEnv(PatchEnv1, sustain);
    shortEnv(PatchEnv2, r.chance(50) ? sustain : r.uniform(0.2f, 1.0f));
    shortEnv(PatchModEnv1, modSustain);
    shortEnv(PatchModEnv2, r.chance(50) ? modSustain : r.uniform(-1.0f, 1.0f));
    p.setInt32(PatchLfo1Rate, rate1);
    p.setInt32(PatchLfo2Rate, rate2);
    // Cells that read the LFOs, so that every move or flip of a modulation value shows.
    p.setCell(ModRowMod1, ModToShape1, r.chance(50) ? 1.0f : -0.0f);
    p.setCell(ModRowMod2, ModToShape2, r.chance(70) ? 0.5f : std::numeric_limits<float>::infinity());
    p.setCell(ModRowMod1, ModToCutoff, r.uniform(-0.3f, 0.3f));
    p.setCell(ModRowMod2, ModToLevel1, r.chance(80) ? r.uniform(-0.5f, 0.5f) : 0.0f);
    p.setCell(ModRowMod1, ModToPitch1, r.chance(80) ? r.uniform(-0.02f, 0.02f) : 0.0f);
    return p;
}

bool envelopesHold(const Voice& v) {
    auto holds = [](const Envelope& e, float sustain) {
        return e.stage == StageIdle || (e.stage == StageSustain && bits(e.level) == bits(sustain));
    };
    return holds(v.state.env1, patchFloat(v.patch, PatchEnv1 + EnvSustain)) &&
           holds(v.state.env2, patchFloat(v.patch, PatchEnv2 + EnvSustain)) &&
           holds(v.state.modEnv1, patchFloat(v.patch, PatchModEnv1 + EnvSustain)) &&
           holds(v.state.modEnv2, patchFloat(v.patch, PatchModEnv2 + EnvSustain)) &&
           (v.state.env1.stage != StageIdle || v.state.env2.stage != StageIdle);
}

}  // namespace

TEST(VoiceBlocks, HeldSegmentsSplitAtEachVoicesOwnChangePoints) {
    const std::vector<VoiceDispatch> levels = availableLevels();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    constexpr int32_t Never = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* name;
        uint8_t wave1, wave2;
        float sustain, modSustain;  // the amplitude envelopes' and the modulation envelopes' sustains
        int32_t rate1, rate2;
        int32_t counter1, counter2;  // LFO counters set after the note starts
        int8_t zoneMode;             // one-shot (runs out within the blocks), forward or ping-pong
        int32_t loopStart, loopEnd;  // of the looping zones
        bool legato;                 // new pitches between blocks, which a slow glide follows
    };
    constexpr int8_t OneShot = LoopModeOff, Forward = LoopModeForward, PingPong = LoopModePingPong;
    const Case cases[] = {
        {"LFOs that never move", WaveSaw, WaveSine, 0.7f, 0.8f, Never, Never, 0, 0, Forward, 100, 580, false},
        {"LFO counters that wrap", WaveSine, WaveSaw, 0.7f, 0.8f, Never, Never, Never - 40, Never - 3, Forward, 100, 580,
         false},
        {"LFO moves at different rates", WaveSaw, WaveSaw, 0.6f, 0.5f, 37, 300, 0, 0, Forward, 100, 580, false},
        {"LFO moving every frame", WaveSine, WaveSine, 0.6f, 0.9f, 0, -5, 0, 0, Forward, 100, 580, false},
        {"zero modulation flipping sign", WaveSaw, WaveSine, 0.8f, 0.0f, 0, 2, 0, 0, Forward, 100, 580, false},
        {"negative zero sustains", WaveSaw, WaveSine, -0.0f, -0.0f, 5, Never, 0, 0, Forward, 100, 580, false},
        {"NaN sustains", WaveSine, WaveSaw, nan, nan, 3, 11, 0, 0, Forward, 100, 580, false},
        {"infinite modulation", WaveSaw, WaveOff, 0.5f, inf, 20, 1, 0, 0, Forward, 100, 580, false},
        {"denormal sustains", WaveSine, WaveSine, 1e-40f, -1e-40f, 9, Never, 0, 0, Forward, 100, 580, false},
        {"one-shot zone ending mid-segment", WaveSample, WaveSample, 0.9f, 0.4f, Never, 50, 0, 0, OneShot, 100, 580,
         false},
        {"one-shot zone under the sub", WaveSample, WaveSaw, 0.9f, 0.4f, 100, Never, 0, 0, OneShot, 100, 580, false},
        // Loop ends met many times within a block, at every offset within the vectors of frames.
        {"short forward loop", WaveSample, WaveSample, 0.8f, 0.6f, 6, Never, 0, 0, Forward, 300, 311, false},
        {"ping-pong reversals", WaveSample, WaveSaw, 0.8f, 0.6f, Never, 4, 0, 0, PingPong, 200, 213, false},
        {"ping-pong under the sub", WaveSample, WaveOff, 0.8f, 0.6f, 2, Never, 0, 0, PingPong, 500, 507, false},
        // The step moves toward a new pitch for many frames of every block.
        {"glide still moving", WaveSaw, WaveSample, 0.7f, 0.5f, 13, Never, 0, 0, Forward, 100, 580, true},
        {"glide on tables with a sub", WaveSine, WaveSaw, 0.7f, 0.5f, Never, 9, 0, 0, Forward, 100, 580, true},
    };
    Random r{20270102};
    long held = 0, total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int voiceCount = 13;  // more than one lane group, with a remainder
        std::vector<VoiceSet> sets(levels.size() + 1);
        Zone zone = randomZone(r);
        zone.left.resize(600);
        zone.right.resize(600);
        zone.hasLeft = zone.hasRight = true;
        for (int k = 0; k < voiceCount; ++k) {
            // Most voices share the case's patch; a few start in their attack or hold nothing.
            TestPatch patch =
                k % 5 == 4 ? randomPatch(r) : holdingPatch(r, c.wave1, c.wave2, c.sustain, c.modSustain, c.rate1, c.rate2);
            const bool oneShot = c.zoneMode == OneShot;
            if (c.legato) patch.setInt64(PatchGlideStep, k % 2 == 0 ? int64_t{1} << 20 : int64_t{3} << 18);
            if ((oneShot || c.zoneMode == PingPong || c.legato) && k % 2 == 0) {
                // The sub reads oscillator 1's flag after oscillator 1's step of the same frame,
                // which clears it where the zone runs out.
                patch.bytes[PatchSubEnabled] = 1;
                patch.setFloat(PatchSubLevel, 0.5f);
            }
            Slot slot;
            slot.setZone(zone.left, c.zoneMode, c.loopStart, c.loopEnd);
            slot.sampleRight = zone.right.data();
            slot.channels = k % 3 == 0 ? 2 : 1;
            VoiceSource src{slot.sampleLeft, slot.sampleRight, slot.channels, slot.loopMode,
                            slot.end,        slot.loopLength,  slot.playLimit, randomTargetStep(r)};
            // One-shot voices start at different distances from the end of the data.
            const uint64_t start = oneShot ? whole(static_cast<uint64_t>(50 + 37 * k)) : randomPosition(r, zone);
            OscState osc{3, 3, start, randomPosition(r, zone), start};
            for (VoiceSet& set : sets) {
                set.voices.push_back(std::make_unique<Voice>());
                set.sources.push_back(src);
                set.osc.push_back(osc);
                Voice& v = *set.voices.back();
                loadPatch(v, patch.bytes);
                startNote(v);
                v.state.lfo1Counter = c.counter1;
                v.state.lfo2Counter = c.counter2;
            }
        }
        int ranOut = 0, reversed = 0, gliding = 0;
        // Blocks of odd lengths, so that segments run across block ends; releases between them.
        const int blockFrames[] = {1, 7, 300, 64, 2, 513, 129, 40};
        for (int b = 0; b < static_cast<int>(std::size(blockFrames)); ++b) {
            const int frames = blockFrames[b];
            std::vector<std::vector<float>> gains;
            for (int k = 0; k < voiceCount; ++k) gains.push_back(randomGains(r, frames));
            std::vector<int> order;
            for (int k = 0; k < voiceCount; ++k) {
                const Voice& v = *sets[0].voices[k];
                if (v.state.env1.stage != StageIdle || v.state.env2.stage != StageIdle) order.push_back(k);
                if (envelopesHold(v)) held += frames;
                total += frames;
            }
            ASSERT_TRUE(renderAndCompare(sets, levels, order, gains, frames)) << "block " << b;
            for (int k = 0; k < voiceCount; ++k) {
                if (b == 5 && k % 4 == 1)
                    for (VoiceSet& set : sets) release(*set.voices[k]);
                if (c.legato) {
                    // A legato note: the envelopes hold on, the step glides to the new target.
                    const uint64_t step = (uint64_t{1} << 31) + (uint64_t{1} << 28) * r.below(24);
                    for (VoiceSet& set : sets) set.sources[k].targetStep = step;
                }
            }
        }
        for (int k = 0; k < voiceCount; ++k) {
            const Voice& v = *sets[0].voices[k];
            if (sets[0].osc[k].osc1Active == 0 && voiceSounding(v)) ++ranOut;
            if (v.state.reverse1 != 0 || v.state.reverseSub != 0) ++reversed;
            if (v.state.step1 != sets[0].sources[k].targetStep && v.state.step1 != 0) ++gliding;
        }
        // What each case is for happened: oscillator 1 stopped while its voice sounds on, a
        // ping-pong oscillator was left moving backwards, a step was still on its way.
        if (c.zoneMode == OneShot) {
            EXPECT_GT(ranOut, 0);
        }
        if (c.zoneMode == PingPong) {
            EXPECT_GT(reversed, 0);
        }
        if (c.legato) {
            EXPECT_GT(gliding, 0);
        }
    }
    // The fixture does what it is for: most voice-frames start their block holding.
    EXPECT_GT(held, total / 2);
}

// A held voice whose only moving input is the sign of a zero: the first LFO moves every frame
// under a modulation envelope at 0, so its value turns from +0 to -0 where the degree sine
// turns negative, and that sign reaches the output through the shape gain (every other term of
// the shape sum is -0) and the interpolator. Each voice crosses 180 degrees at its own frame.
TEST(VoiceBlocks, HeldSegmentsEndWhereAZeroModulationValueChangesSign) {
    const std::vector<VoiceDispatch> levels = availableLevels();
    TestPatch patch = steadyPatch(WaveSine, WaveOff);
    patch.setFloat(PatchShape1, 1.0f);
    patch.setCell(ModRowMod1, ModToShape1, 1.0f);
    for (int row : {ModRowMod2, ModRowEnv1, ModRowEnv2}) patch.setCell(row, ModToShape1, -0.0f);
    patch.setEnvelope(PatchModEnv1, 0.0f, 0.0f, 0.0f, 1.0f);
    patch.setInt32(PatchLfo1Rate, 0);
    constexpr int Voices = 11;
    std::vector<VoiceSet> sets(levels.size() + 1);
    for (int k = 0; k < Voices; ++k) {
        // Steps that keep the table's fraction away from the middle, where the sign would not show.
        const VoiceSource src{nullptr, nullptr, 1, 1, 0, 0, 0, (uint64_t{1} << 32) / 7 + 12345u * k};
        const OscState osc{3, 3, whole(static_cast<uint64_t>(100 + 977 * k)) | 0x10000000u, 0, 0};
        for (VoiceSet& set : sets) {
            set.voices.push_back(std::make_unique<Voice>());
            set.sources.push_back(src);
            set.osc.push_back(osc);
            Voice& v = *set.voices.back();
            loadPatch(v, patch.bytes);
            startNote(v);
            v.state.lfo1Index = 150 + 5 * k;
        }
    }
    std::vector<int> order(Voices);
    for (int k = 0; k < Voices; ++k) order[k] = k;
    long negativeZeros = 0;
    for (int b = 0; b < 4; ++b) {
        const int frames = 90;
        std::vector<std::vector<float>> gains(Voices, std::vector<float>(frames + 8, 0.5f));
        ASSERT_TRUE(renderAndCompare(sets, levels, order, gains, frames)) << "block " << b;
        // What the comparison saw: outputs of -0 (per sample), which a held +0 would have made +0.
        for (int k = 0; k < Voices; ++k) {
            Voice& v = *sets[0].voices[k];
            if (std::signbit(v.state.voiceLeft) && v.state.voiceLeft == 0.0f) ++negativeZeros;
        }
    }
    EXPECT_GT(negativeZeros, 0);
}
