// Mixing and effects: the track mixer, the filter and shaper units, and the master bus.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <atomic>

#include "mix/voice_slot.h"
#include "song/format.h"
#include "song/image_limits.h"
#include "song/song.h"
#include "voice/voice_block.h"

namespace qolv {

struct MixParts;

// The chorus ring is ChorusRingLength long and the combs CombCapacity (song/image_limits.h,
// where the loader checks an image's lengths against them); a chorus line has a few floats of
// room past its ring, which no read head reaches.
constexpr int ChorusBufferSize = ChorusRingLength + 16;
constexpr int DelayBufferSize = 131072;
constexpr int CombCount = 10;
constexpr int AllpassCount = 6;
constexpr int AllpassSize = 5760;
// The most frames the mixer renders as one block (between two events of the sequencer); 256
// against 128 took 3.5 % fewer instructions over the built-in song (bench/README.md).
constexpr int BlockFrames = 256;
constexpr int BlockVoices = 16;
// A track's voices are rendered in this many groups (of 8), which may run at the same time
// (the figure that chose two is in bench/README.md).
constexpr int VoiceGroups = 2;

// The effect lines (the chorus, delay, comb and all-pass lines) and a track's block scratch are
// megabytes in all, most of which a small song never writes. They carry no initialiser: they
// are zero as the engine's storage comes (makeEngine maps zero pages, which take no memory until
// written), and nothing else creates them. The clears below keep them so: they write only the
// pages that hold something other than +0, so that a page no song has written stays unbacked.
void clearUnlessZero(float* line, size_t count);

// What a track's block leaves for the shared part of the mix: its output after pan and its
// own part of the chorus, the samples its chorus lines gave (the input of the shared chorus
// low-passes), and its send settings of the block. A track keeps BlockOutputs of them (slots
// 0 .. BlockOutputs-1), so that the shared part of earlier blocks can run while the tracks
// render the next ones: on one thread two are used, a track pool runs up to all of them ahead.
constexpr int BlockOutputs = 8;
struct TrackBlockOutput {
    float left[BlockFrames];
    float right[BlockFrames];
    float chorusLeft[BlockFrames];
    float chorusRight[BlockFrames];
    // Written by the shared part of the mix: the shared chorus low-passes' outputs of those
    // samples (run ahead by the tracks of the next block on one thread, see
    // FrameMix::lowpassedFrames), and the track's sound as it enters the sums where the chorus,
    // a mute or a gain changes it.
    float chorusLowLeft[BlockFrames];
    float chorusLowRight[BlockFrames];
    float mixedLeft[BlockFrames];
    float mixedRight[BlockFrames];
    bool chorus;
    float reverbSend;
    float delaySendGain;
};

// A track's scratch for the block being rendered; not state: nothing in it outlives the block
// but the outputs, until the shared part of the mix has read them.
struct TrackBlock {
    // Each voice's outputs of the block, by voice number (only sounding voices are rendered):
    // its sample path's, its patch path's, its level after each frame's move and the gain
    // that level gives.
    float sampleLeft[BlockVoices][BlockFrames];
    float sampleRight[BlockVoices][BlockFrames];
    float patchLeft[BlockVoices][BlockFrames];
    float patchRight[BlockVoices][BlockFrames];
    float level[BlockVoices][BlockFrames];
    float gain[BlockVoices][BlockFrames];
    bool sounding[BlockVoices];      // the voice took the sample or the patch path
    int32_t sampleEnd[BlockVoices];  // frames the voice's sample path rendered
    int32_t patchEnd[BlockVoices];   // frames its patch path rendered
    // The chorus read heads' speeds of each frame (they follow the chorus phase alone).
    float chorusSpeedLeft[BlockFrames];
    float chorusSpeedRight[BlockFrames];
    TrackBlockOutput output[BlockOutputs];
};

// Running state of one track's mix (cutoff drive, crossfade, chorus).
struct TrackState {
    float runningCutoff = 0.0f;
    float filterEnvelope = 0.0f;
    float trackFilterDecay = 0.0f;
    float lfoPhase = 0.0f;
    int32_t declickActive = 0;
    int32_t declickCount = 0;
    float declickWeight = 0.0f;
    float heldLeft = 0.0f, heldRight = 0.0f;
    int32_t chorusWrite = 0;
    float chorusReadLeft = 0.0f, chorusReadRight = 0.0f;
    float chorusPhase = 0.0f;
    float chorusLastLeft = 0.0f, chorusLastRight = 0.0f;
    float chorusLeft[ChorusBufferSize];  // zero at the start (see clearUnlessZero)
    float chorusRight[ChorusBufferSize];
    TrackBlock block;
};

// The parts of a track's running state that the resets put back; each reset takes the parts
// it needs (the LFO phase, the chorus write head and phase are never reset).
inline void clearCutoffDrive(TrackState& ts) {
    ts.runningCutoff = 0.0f;
    ts.filterEnvelope = 0.0f;
}
inline void clearDeclick(TrackState& ts) {
    ts.declickActive = 0;
    ts.declickCount = 0;
    ts.declickWeight = 0.0f;
    ts.heldLeft = 0.0f;
    ts.heldRight = 0.0f;
}
// The chorus lines and their read heads.
inline void clearChorusLines(TrackState& ts) {
    clearUnlessZero(ts.chorusLeft, std::size(ts.chorusLeft));
    clearUnlessZero(ts.chorusRight, std::size(ts.chorusRight));
    ts.chorusReadLeft = 0.0f;
    ts.chorusReadRight = 0.0f;
}
// What the restart reset puts back: the cutoff drive, the crossfade and the chorus lines.
inline void restartTrackState(TrackState& ts) {
    clearCutoffDrive(ts);
    clearDeclick(ts);
    clearChorusLines(ts);
}
// What a load puts back: the cutoff drive with the zone's filter decay, the chorus lines and
// the chorus's last outputs. The crossfade runs on from the song before.
inline void loadResetTrackState(TrackState& ts) {
    ts.trackFilterDecay = 0.0f;
    clearCutoffDrive(ts);
    clearChorusLines(ts);
    ts.chorusLastLeft = 0.0f;
    ts.chorusLastRight = 0.0f;
}

// Two-pole filter state (stage 1, stage 2).
struct TwoPoleState {
    float s1 = 0.0f, s2 = 0.0f;
};

struct PeakingState {
    float w = 0.0f, w1 = 0.0f, w2 = 0.0f;
};

// The bell filter's coefficients for the last (cutoff, resonance, gain) it was called with.
// Not state of the filter: recomputing them gives the same values.
struct PeakingCoefficients {
    bool valid = false;
    float c = 0.0f, r = 0.0f, g = 0.0f;
    double a1 = 0.0, a2 = 0.0, b0 = 0.0, b2 = 0.0;
};

struct FilterTables {
    TwoPoleState filterStateA[16];
    TwoPoleState filterStateB[16];
    PeakingState peakingState[16];
    PeakingCoefficients peakingCache[16];
    TwoPoleState chorusLeft;   // shared by every chorus track
    TwoPoleState chorusRight;
};

// The state of the two shared chorus low-passes back to 0 (both resets).
inline void clearChorusFilters(FilterTables& f) {
    f.chorusLeft = TwoPoleState{};
    f.chorusRight = TwoPoleState{};
}

struct DelayLine {
    float buffer[DelayBufferSize];  // zero at the start (see clearUnlessZero)
    int32_t writePosition = 0;
    int32_t readPosition = 0;
};

// The write position at the ring start and the read position `length` behind it, in 32-bit
// wraparound: any length an image carries gives a position (one outside the buffer reads silence).
inline void startDelayLine(DelayLine& d, int32_t length) {
    d.writePosition = DelayRingStart;
    d.readPosition = static_cast<int32_t>(static_cast<uint32_t>(DelayRingStart) - static_cast<uint32_t>(length));
}
inline void clearDelayLine(DelayLine& d) { clearUnlessZero(d.buffer, std::size(d.buffer)); }

struct Reverb {
    float comb[CombCount][CombCapacity];  // the lines zero at the start (see clearUnlessZero)
    int32_t combRead[CombCount] = {};
    int32_t combWrite = 0;
    float lowpassFirst = 0.0f, lowpassSecond = 0.0f;
    float allpass[AllpassCount][AllpassSize];
    int32_t allpassRead[AllpassCount] = {};
    int32_t allpassWrite = 0;
};

struct SongSettings;
// The reverb's start state for the song's tap delays and size: low-passes, read and write
// heads, and the comb and all-pass lines cleared.
void startReverb(Reverb& reverb, const SongSettings& song);

// The patch voices of a block, gathered from one track or from many, for one renderVoiceBlocks
// call: the more voices a call has, the fuller the vector lanes it renders them in.
template <int Capacity>
struct VoiceJobs {
    VoiceBlockJob jobs[Capacity];
    int16_t track[Capacity];
    int16_t voice[Capacity];
    int count = 0;
};

// The six frame accumulators and the frame's output; and how a block's tracks are run.
struct FrameMix {
    float mixLeft = 0.0f, mixRight = 0.0f;
    float delayInLeft = 0.0f, delayInRight = 0.0f;
    float reverbInLeft = 0.0f, reverbInRight = 0.0f;
    int16_t outLeft = 0, outRight = 0;
    // After renderFrame, the frame's output before the conversion: full scale 1.0, not clipped.
    float masterLeft = 0.0f, masterRight = 0.0f;
    // On one thread, every track's patch voices of a block (scratch, not state).
    VoiceJobs<MaxVoices> blockJobs;
    // On one thread, by block output slot: the frames of a block whose tracks are rendered and
    // whose shared mix has not run yet; and the frames of it whose shared chorus low-passes the
    // next block's tracks ran ahead (their outputs in chorusLowLeft / Right, their state moved
    // on), which its mix then takes as they are.
    int unmixedFrames[BlockOutputs] = {};
    int lowpassedFrames[BlockOutputs] = {};
};

// Live controls that are no part of a song: muted tracks, an output gain, and the meters.
// Their initial values leave the output exactly as the song alone makes it.
struct MixControls {
    bool muted[16] = {};       // a muted track's sound leaves the mix and the sends; it runs on
    // The level of each track's sound into the mix: 1 unmuted, 0 muted; between them while a
    // mute or an unmute ramps (MuteStep a frame, toward 0 while muted, toward 1 while not).
    float muteLevel[16] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                           1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    double outputGain = 1.0;   // on the master bus output before the conversion; exactly 1: none
    float trackGain[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};  // after the meter; exactly 1: none
    float trackPeak[16] = {};  // largest |left| or |right| of each track as it enters the mix
    double masterPeak = 0.0;   // largest |output| before the clip, full scale 1.0
    int64_t clippedSamples = 0;  // samples beyond full scale (clipped by the conversion)
};

// A ramped mute's step a frame: the master fade's, so that it takes as long (334 frames).
constexpr float MuteStep = 0.003f;

// The four fade levels of the master bus (the engine's lifecycle holds them, as atomics that
// other threads may read and set).
struct MasterFades {
    std::atomic<float>& fadeInLevel;
    std::atomic<float>& fadeInTarget;
    std::atomic<float>& masterLevel;
    std::atomic<float>& masterLevelTarget;
};

// The records the mixer works on, handed over by the engine layer: the mixer's own, the song,
// the voices and their sample players, and the order position that switches tracks on and off.
struct MixParts {
    SongTables& song;
    const int32_t& playOrderIndex;
    VoiceSlot (&slots)[MaxVoices];
    Voice (&voices)[MaxVoices];
    TrackState (&trackState)[MaxTracks];
    FilterTables& filters;
    DelayLine& delayLineLeft;
    DelayLine& delayLineRight;
    Reverb& reverb;
    FrameMix& frame;
    MixControls& controls;
    const WaveTables& waves;
    MasterFades life;
};

// Track mixer.
// One track's part of a block of `frames` frames (1..BlockFrames) after the sequencer's step
// for the block: its voices, crossfade, filter, pan and its own chorus, into its block output
// `slot` (0 .. BlockOutputs-1). It reads and writes only that track's state, so the tracks of
// a block may run in any order and at the same time.
void renderTrackBlock(MixParts& engine, int track, int frames, int slot);
// renderTrackBlock in parts: voice group `group` (0 .. VoiceGroups-1) of the track's voices,
// the groups of a track in any order and at the same time; then, once all are done, the
// track's sum of its voices and the rest of its block.
void renderTrackVoices(MixParts& engine, int track, int group, int frames);
void renderTrackTail(MixParts& engine, int track, int frames, int slot);
// The shared part of the mix of `frames` frames of block output `slot`: the accumulators of
// every frame, as mixBlockFrame leaves them frame after frame (with the delay inputs from 0);
// the frame accumulators are left as the last frame leaves them.
struct BlockMix {
    float mixLeft[BlockFrames], mixRight[BlockFrames];
    float reverbInLeft[BlockFrames], reverbInRight[BlockFrames];
    float delayInLeft[BlockFrames], delayInRight[BlockFrames];
};
void mixBlock(MixParts& engine, int frames, int slot, BlockMix& out);
float applyCutoffLfo(MixParts& engine, float value, int track);

// Filter and shaper units.
void clearTrackFilterState(MixParts& engine, int track);
float lowpassA(FilterTables& f, int track, float x, float c, float r);
float highpassA(FilterTables& f, int track, float x, float c, float r);
float lowpassB(FilterTables& f, int track, float x, float c, float r);
float highpassB(FilterTables& f, int track, float x, float c, float r);
float lowpassAUnscaled(FilterTables& f, int track, float x, float c, float q);
float peakingFilter(FilterTables& f, int track, float x, float c, float r, float g);
float driveShaper(FilterTables& f, int track, float x, float c, float d, float q);
float chorusLowpassLeft(FilterTables& f, float x);
float chorusLowpassRight(FilterTables& f, float x);

// Master bus.
void resetReverb(MixParts& engine);  // startReverb for the engine's song

}  // namespace qolv
