// renderVoiceBlocks on the voices of real songs: every test image and the stress image are
// played through the engine, and at points along the way the sounding patch voices, as the
// track mixer holds them, are rendered for a block at every dispatch level and frame by frame
// with renderSample, from copies of the same state.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/feed.h"
#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "mix/mix.h"
#include "paths.h"
#include "song/song.h"
#include "voice/voice_block.h"
#include "files.h"

using namespace qolv;

namespace {

// Compares floats by bit pattern, which is stricter than ==: 0.0f gives 0x00000000 and -0.0f gives
// 0x80000000, so they count as different. Every NaN is folded into one pattern, so two NaNs count
// as equal whatever their payload.
uint32_t bits(float v) { return std::isnan(v) ? 0x7FC00000u : std::bit_cast<uint32_t>(v); }

// directory_iterator throws when a folder is missing and lists its entries in no fixed order, so
// the failure messages carry the path rather than an index.
std::vector<std::string> images() {
    std::vector<std::string> out;
    for (const char* dir : {"fuzz/corpus/load", "tests/fixtures/render"})
        for (const auto& entry : std::filesystem::directory_iterator(sourcePath(dir)))
            if (entry.path().extension() == ".qolv") out.push_back(entry.path().string());
    return out;
}

// The source of a voice as the track mixer passes it to renderSample.
VoiceSource sourceOf(const VoiceSlot& s) {
    // The loop bounds count only when loopMode is above 0. Otherwise the end comes from endIndex
    // and the loop length is 0. The full sample length goes along separately as the play limit in
    // both cases.
    const bool looped = s.loopMode > 0;
    return {s.sampleLeft, s.sampleRight, s.channels, s.loopMode, looped ? s.loopEnd : static_cast<int32_t>(s.endIndex),
            looped ? s.loopLength : 0, static_cast<int32_t>(s.length), s.targetStep};
}

// Oscillator activity and positions live in the slot, not in the Voice, so copying a Voice alone
// does not capture the whole state. Returned by value, they let each rendering advance its own
// copy.
OscState oscOf(const VoiceSlot& s) { return {s.osc1Active, s.osc2Active, s.pos1, s.pos2, s.posSub}; }

// Tells whether two voices would carry on identically, as far as the listed fields go. Floats go
// through bits(), so a rounding difference in the last place is already a mismatch.
bool sameState(const Voice& a, const Voice& b) {
    const Envelope* ea[] = {&a.state.env1, &a.state.env2, &a.state.modEnv1, &a.state.modEnv2};
    const Envelope* eb[] = {&b.state.env1, &b.state.env2, &b.state.modEnv1, &b.state.modEnv2};
    for (int k = 0; k < 4; ++k)
        if (ea[k]->stage != eb[k]->stage || bits(ea[k]->level) != bits(eb[k]->level) ||
            bits(ea[k]->counter) != bits(eb[k]->counter))
            return false;
    // The two arrays are matched by position, so a field added to one must be added to the other
    // in the same place; index 4, for example, is amp1 in both.
    const float fa[] = {a.state.filterF,     a.state.filterQ,     a.state.filterK,      a.state.filterFeedback,
                        a.state.amp1,        a.state.amp2,        a.state.mod1,         a.state.mod2,
                        a.state.level1,      a.state.level2,      a.state.noLfo1,       a.state.noLfo2,
                        a.state.filterLeft1, a.state.filterLeft2, a.state.filterRight1, a.state.filterRight2,
                        a.state.voiceLeft,   a.state.voiceRight};
    const float fb[] = {b.state.filterF,     b.state.filterQ,     b.state.filterK,      b.state.filterFeedback,
                        b.state.amp1,        b.state.amp2,        b.state.mod1,         b.state.mod2,
                        b.state.level1,      b.state.level2,      b.state.noLfo1,       b.state.noLfo2,
                        b.state.filterLeft1, b.state.filterLeft2, b.state.filterRight1, b.state.filterRight2,
                        b.state.voiceLeft,   b.state.voiceRight};
    for (size_t k = 0; k < std::size(fa); ++k)
        if (bits(fa[k]) != bits(fb[k])) return false;
    return a.state.step1 == b.state.step1 && a.state.step2 == b.state.step2 && a.state.reverse1 == b.state.reverse1 &&
           a.state.reverse2 == b.state.reverse2 && a.state.reverseSub == b.state.reverseSub &&
           a.state.lfo1Index == b.state.lfo1Index && a.state.lfo2Index == b.state.lfo2Index &&
           a.state.lfo1Counter == b.state.lfo1Counter && a.state.lfo2Counter == b.state.lfo2Counter;
}

}  // namespace

// The engine advances only through renderFrame. The reference and each dispatch level work on
// copies, so comparing a block does not disturb the song, and the next snapshot continues from
// where the engine stood.
TEST(VoiceBlocks, SongVoicesMatchRenderSampleAtEveryLevel) {
    std::vector<VoiceDispatch> levels;
    // Only levels reported as available are called, so the set compared can differ between
    // machines.
    for (int k = 0; k < VoiceDispatchCount; ++k)
        if (voiceDispatchAvailable(static_cast<VoiceDispatch>(k))) levels.push_back(static_cast<VoiceDispatch>(k));
    constexpr int Block = 480;
    long compared = 0;
    for (const std::string& path : images()) {
        const std::vector<uint8_t> image = readFile(path);
        std::unique_ptr<Engine> owner = makeEngine();
        Engine& e = *owner;
        OfflineFeed feed;
        prepareOffline(e, feed, 100);
        std::string reason;
        ASSERT_EQ(loadAndStart(e, feed, image.data(), image.size(), &reason), 1) << path << ": " << reason;
        for (int snapshot = 0; snapshot < 12; ++snapshot) {
            // Snapshot k is taken after 7000 * (k + 1) frames, so the last one comes 84000 frames
            // into the song.
            for (int n = 0; n < 7000; ++n) renderFrame(e);
            std::vector<int> sounding;
            // A voice counts as sounding while either amp envelope is out of StageIdle. The
            // reference loop below stops on the same condition, so each voice picked here renders
            // at least one frame.
            for (int v = 0; v < MaxVoices; ++v)
                if (e.voices[v].state.env1.stage != StageIdle || e.voices[v].state.env2.stage != StageIdle)
                    sounding.push_back(v);
            const size_t count = sounding.size();
            // A silent moment is skipped without ending the song; the total checked at the end
            // makes sure that not everything was skipped.
            if (count == 0) continue;
            // Per-frame gains as the mixer's level ramp makes them.
            std::vector<std::vector<float>> gains(count, std::vector<float>(Block));
            for (size_t j = 0; j < count; ++j) {
                const VoiceSlot& s = e.slots[sounding[j]];
                // The ramp runs on a local copy, so the slot keeps its level. From 0 it takes
                // about 250 steps of 0.004 to reach the cap of 1, so a block of 480 frames can
                // cover both the rise and the flat part.
                float level = s.currentLevel;
                for (int n = 0; n < Block; ++n) {
                    level = std::fmin(1.0f, level + 0.004f);
                    // The product is formed in double and narrowed once. Both renderings read this
                    // same array, so the gains cannot be the cause of a mismatch.
                    gains[j][n] = static_cast<float>(static_cast<double>(s.zoneLevel) * level);
                }
            }
            // Frame by frame on copies.
            std::vector<std::unique_ptr<Voice>> ref;
            std::vector<OscState> refOsc;
            std::vector<std::vector<float>> refLeft(count, std::vector<float>(Block)), refRight = refLeft;
            std::vector<int> refRendered(count);
            for (size_t j = 0; j < count; ++j) {
                ref.push_back(std::make_unique<Voice>(e.voices[sounding[j]]));
                refOsc.push_back(oscOf(e.slots[sounding[j]]));
                Voice& v = *ref[j];
                const VoiceSource s = sourceOf(e.slots[sounding[j]]);
                OscState& o = refOsc[j];
                int n = 0;
                // The stages are tested before each frame, so a voice that turns idle during its
                // 100th frame leaves n at 100. The rest of its buffers keep their initial zeros.
                for (; n < Block && (v.state.env1.stage != StageIdle || v.state.env2.stage != StageIdle); ++n) {
                    // The right channel comes back through a reference; starting from zero on each
                    // frame keeps the previous frame out of it.
                    float right = 0.0f;
                    refLeft[j][n] = renderSample(v, e.waves, s.sampleLeft, s.sampleRight, s.channels, s.loopMode,
                                                 s.end, s.loopLength, right, s.playLimit, gains[j][n], o.osc1Active,
                                                 o.osc2Active, o.pos1, o.pos2, o.posSub, s.targetStep);
                    refRight[j][n] = right;
                }
                refRendered[j] = n;
            }
            // Each level starts again from the engine's untouched voices, since rendering advances
            // the copies it is given.
            for (VoiceDispatch level : levels) {
                std::vector<std::unique_ptr<Voice>> voices;
                std::vector<VoiceBlockJob> jobs(count);
                std::vector<std::vector<float>> left(count, std::vector<float>(Block)), right = left;
                for (size_t j = 0; j < count; ++j) {
                    // The jobs keep raw pointers. Growing the vector moves only the unique_ptrs,
                    // not the Voice objects, so pointers taken in earlier rounds stay valid until
                    // the call.
                    voices.push_back(std::make_unique<Voice>(e.voices[sounding[j]]));
                    jobs[j] = {voices[j].get(), sourceOf(e.slots[sounding[j]]), oscOf(e.slots[sounding[j]]),
                               gains[j].data(), left[j].data(), right[j].data(), 0};
                }
                // All sounding voices go in as one batch, while the reference rendered them one at
                // a time, so a match also shows that voices in a batch do not affect each other.
                renderVoiceBlocksWith(level, jobs.data(), static_cast<int>(count), e.waves, Block);
                for (size_t j = 0; j < count; ++j) {
                    const std::string where = path + " snapshot " + std::to_string(snapshot) + " voice " +
                                              std::to_string(sounding[j]) + " level " + voiceDispatchName(level);
                    // The count is checked first because the frame loop runs up to the reference's
                    // count; samples after that point are not compared.
                    ASSERT_EQ(jobs[j].rendered, refRendered[j]) << where;
                    for (int n = 0; n < refRendered[j]; ++n) {
                        ASSERT_EQ(bits(left[j][n]), bits(refLeft[j][n])) << where << " frame " << n;
                        ASSERT_EQ(bits(right[j][n]), bits(refRight[j][n])) << where << " frame " << n;
                    }
                    // Equal output is not enough: a difference in state that has not yet reached
                    // the samples would surface only in a later block.
                    ASSERT_TRUE(sameState(*voices[j], *ref[j])) << where;
                    const OscState& a = jobs[j].osc;
                    const OscState& b = refOsc[j];
                    ASSERT_TRUE(a.osc1Active == b.osc1Active && a.osc2Active == b.osc2Active && a.pos1 == b.pos1 &&
                                a.pos2 == b.pos2 && a.posSub == b.posSub)
                        << where;
                    compared += refRendered[j];
                }
            }
        }
    }
    std::printf("voice-frames compared: %ld\n", compared);
    // Guards against a run that passes by comparing almost nothing. A voice that sounds for the
    // whole block adds 480 per level, so at least 417 such blocks are needed.
    EXPECT_GT(compared, 200000);
}
