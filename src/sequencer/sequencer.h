// Sequencer: the row and tick clock, row and tick events, voice allocation and note-on.
#pragma once

#include <atomic>
#include <cstdint>

#include "mix/mix.h"
#include "song/format.h"
#include "song/song.h"
#include "voice/voice.h"

namespace qolv {

// Row clock state. The play position is the feeder's; the audible position (read by the
// console) lives with the lifecycle flags.
struct SequencerClock {
    int32_t rowFrame = 0;
    uint32_t tickFrame = 0;
    int32_t tickNumber = 0;
    int32_t playOrderIndex = 0;
    int32_t playRow = 0;
    int32_t columnVoice[16][16] = {};  // voice started last by each track's note column, -1 = none
    // An order position to continue at (row 0) when the current row ends, -1 = none: a jump
    // asked for while playing. Every sounding voice is released as a note-off releases it.
    int32_t pendingJump = -1;
};

// The lifecycle flags the sequencer reads and the heard position it moves on (the engine's
// lifecycle holds them, as atomics that other threads read).
struct SequencerFlags {
    std::atomic<int32_t>& sequencerRunning;
    std::atomic<int32_t>& audibleAdvance;
    std::atomic<int32_t>& audibleOrderIndex;
    std::atomic<int32_t>& audibleRow;
};

// The records the sequencer works on, handed over by the engine layer: its clock, the song,
// the voices and their sample players, and the track state its events set.
struct SequencerParts {
    SongTables& song;
    SequencerClock& clock;
    VoiceSlot (&slots)[MaxVoices];
    Voice (&voices)[MaxVoices];
    TrackState (&trackState)[MaxTracks];
    SequencerFlags life;
};

void advanceSequencer(SequencerParts& engine);
// The frame step of advanceSequencer for the first of up to maxFrames frames (at least 1),
// then for each following frame as long as that frame's step would only count: no row or
// tick event and no row end. Returns the frames stepped. Inside them nothing the sequencer
// writes changes but its counters, so the mixer can render them as one block.
int advanceSequencerBlock(SequencerParts& engine, int maxFrames);
void processRow(SequencerParts& engine);
void processTick(SequencerParts& engine);
void releaseVoice(SequencerParts& engine, int track, int voice);
int allocateVoice(SequencerParts& engine, int track, int count);
void noteOn(SequencerParts& engine, int track, int voice, int note, int instrument, float level, int offset, int legato);

}  // namespace qolv
