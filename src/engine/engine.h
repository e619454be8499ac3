// The one Engine record (types only): every table and value the system keeps for the life of
// the process, gathered from the parts that own them.
// Everything starts at zero, as at process start. It is several megabytes: create it with makeEngine(), never on the stack.
#pragma once

#include <memory>

#include "engine/lifecycle.h"
#include "mix/mix.h"
#include "sequencer/sequencer.h"
#include "song/song.h"
#include "voice/voice.h"

namespace qolv {

struct Engine {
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

    // The records each core part works on, as its functions take them: the engine hands them
    // over (an Engine converts to each), the parts never see the Engine itself.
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

inline std::unique_ptr<Engine> makeEngine() { return std::make_unique<Engine>(); }

}  // namespace qolv
