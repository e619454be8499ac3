// The one Engine record (types only): every table and value the system keeps for the life of
// the process, gathered from the parts that own them.
// Everything starts at zero, as at process start. It is about 9 MB of address space, most of it
// effect lines that a small song never writes: create it with makeEngine(), never elsewhere. Its
// storage comes as zero pages, which take memory only once written, and neither the
// construction nor the resets write a line that is zero already (see clearUnlessZero). A
// small song (the tests' minimal image, opened through the library) costs about 1.1 MB
// resident, opened and after 10 s of play; each effect a song uses adds its lines as it writes
// them: a track's chorus 131 kB, the two delay lines 350 kB, the reverb 4.1 MB (the stress image:
// 8.4 MB after 10 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/lifecycle.h"
#include "mix/mix.h"
#include "sequencer/sequencer.h"
#include "song/song.h"
#include "voice/voice.h"

namespace qolv {

// The most blocks the frame loop hands a track pool at once: a stretch, the frames from one of
// the sequencer's events up to the next (or the end of the call), in blocks of BlockFrames.
constexpr int StretchBlocks = BlockOutputs;

// Runs the tracks of a stretch on other threads; set by a track pool (src/parallel), unset the
// frame loop renders each block's tracks itself. The sequencer steps only count inside a
// stretch, so each track may render its blocks back to back, whatever the other tracks do.
// Changed only while nothing renders (before the output starts, or under the render lock).
struct StretchRunner {
    void* context = nullptr;
    // Begins every track's blocks of a stretch of `count` blocks (1..StretchBlocks) of frames[k]
    // frames: block k (the call's block `first` + k) goes into block output slot
    // (first + k) % BlockOutputs, and is rendered only once the call's block
    // first + k - BlockOutputs has been mixed. `first` counts the blocks of one renderFrames
    // call from 0. Returns at once; the stretch before must have been waited for to its end.
    void (*start)(void* context, MixParts& mix, const int* frames, int count, uint32_t first) = nullptr;
    // Returns once every track has rendered block k of the stretch.
    void (*wait)(void* context, int block) = nullptr;
    // The call's block `sequence` has been through the shared mix: its slot may be rendered again.
    void (*mixed)(void* context, uint32_t sequence) = nullptr;
    // Called when renderFrames returns: no stretch follows until the next call. May be unset.
    void (*rest)(void* context) = nullptr;
};

struct Engine {
    // Zeroed, page-aligned storage whose pages are backed only once written; freed by delete.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    static void* operator new(std::size_t, void* at) noexcept { return at; }

    // The members without an initialiser (the effect lines, the block scratch) are left as the
    // storage gives them: zero from operator new (placed elsewhere, the caller zeroes it first).
    // No value-initialisation, which would write every page.
    Engine() noexcept {}

    SongTables song;
    SequencerClock clock;
    VoiceSlot slots[MaxVoices];
    Voice voices[MaxVoices];
    TrackState trackState[MaxTracks];
    FilterTables filters;
    DelayLine delayLineLeft;
    DelayLine delayLineRight;
    Reverb reverb;
    FrameMix frame;
    MixControls controls;
    WaveTables waves;
    Lifecycle life;
    StretchRunner stretchRunner;

    // The records each core part works on, as its functions take them: the engine layer hands
    // them over by name (mixParts, sequencerParts); the parts never see the Engine itself. An
    // Engine also converts to each, for the tests and benchmarks that drive one part.
    MixParts mixParts{song,
                      clock.playOrderIndex,
                      slots,
                      voices,
                      trackState,
                      filters,
                      delayLineLeft,
                      delayLineRight,
                      reverb,
                      frame,
                      controls,
                      waves,
                      {life.fadeInLevel, life.fadeInTarget, life.masterLevel, life.masterLevelTarget}};
    SequencerParts sequencerParts{
        song, clock, slots, voices, trackState,
        {life.sequencerRunning, life.audibleAdvance, life.audibleOrderIndex, life.audibleRow}};

    operator MixParts&() { return mixParts; }
    operator const MixParts&() const { return mixParts; }
    operator SequencerParts&() { return sequencerParts; }
    operator const SequencerParts&() const { return sequencerParts; }
};

std::unique_ptr<Engine> makeEngine();

}  // namespace qolv
