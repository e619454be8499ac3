// The per-frame path allocates nothing: every operator new in this test program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "mix/mix.h"

using namespace qolv;

#include "counting_allocator.inc"

namespace {

// Sets up an engine by hand with 16 tracks of 16 playing voices each, with LFO, chorus, delay
// sends and reverb on and a mix of filter types, then renders 4410 frames and requires the
// allocation count to stand still. The engine and the sample buffer are allocated before the count
// is first read, so only the rendering falls between the two readings. A deliberate allocation at
// the end shows that the count does move.
TEST(PerFramePath, RenderFrameAllocatesNothing) {
    std::unique_ptr<Engine> owner = makeEngine();
    Engine& e = *owner;
    buildWaveTables(e.waves);
    std::unique_ptr<int16_t[]> data(new int16_t[4096]);
    for (int i = 0; i < 4096; ++i) data[i] = static_cast<int16_t>(i * 7);
    SongSettings& s = e.song.settings;
    s.trackCount = 16;
    s.masterVolume = 1.0f;
    s.reverbEnabled = 1;
    s.reverbTapCount = 10;
    for (int i = 0; i < 10; ++i) {
        s.reverbTapDelay[i] = 1000 + 37 * i;
        s.reverbTapGain[i] = 0.1f;
    }
    s.reverbSize = 20;
    s.reverbDamping = 0.4f;
    s.reverbDiffusion = 0.5f;
    const int32_t types[] = {
        FilterLowpassCascade, FilterLowpass, FilterPeaking, FilterDrive, FilterDriveResonant, FilterHighpass, 3, 9};
    for (int t = 0; t < 16; ++t) {
        TrackSettings& ts = e.song.tracks[t];
        e.song.playMatrix[0][t] = 1;
        ts.voiceCount = 16;
        ts.filterType = types[t % 8];
        ts.cutoff = 60.0f;
        ts.resonance = 50;
        ts.lfoEnabled = 1;
        ts.lfoRate = 1.0f;
        ts.lfoDepth = 5.0f;
        ts.chorusEnabled = 1;
        ts.chorusInputGain = 0.5f;
        ts.chorusRate = 0.0003f;
        ts.chorusDepth = 0.2f;
        ts.chorusDelay = 500;
        ts.reverbSend = 0.2f;
        ts.delaySendGain = 0.3f;
        ts.pan = 0.3f;
        updatePanGains(e.song.tracks[t]);
        for (int v = 0; v < 16; ++v) {
            VoiceSlot& slot = e.slots[t * 16 + v];
            slot.sampleState = SampleStatePlaying;
            slot.sampleLeft = data.get();
            slot.sampleRight = data.get();
            slot.channels = static_cast<uint8_t>(1 + (v & 1));
            slot.length = 4096;
            slot.loopMode = LoopModePingPong;
            slot.loopStart = 100;
            slot.loopEnd = 4000;
            // 2^32 is a step of one sample a frame. Each voice adds a little to it, up to 15000000
            // / 2^32, about 0.35 percent, for the last, so the voices of a track drift apart and
            // reach their loop ends on different frames.
            slot.targetStep = (uint64_t{1} << 32) + v * 1000000;
            slot.zoneLevel = 1.0f;
            slot.targetLevel = 1.0f;
        }
    }
    // Has to come after the reverb settings, because the comb and allpass read positions are
    // worked out from the tap delays and the size.
    resetReverb(e);
    e.life.masterLevelTarget.store(1.0f);
    e.life.fadeInTarget.store(1.0f);

    const long before = allocations.load();
    for (int n = 0; n < 4410; ++n) renderFrame(e);
    EXPECT_EQ(allocations.load() - before, 0);
    // The counter works: an allocation is seen.
    auto probe = std::make_unique<int>(1);
    EXPECT_GT(allocations.load() - before, 0);
}

}  // namespace
