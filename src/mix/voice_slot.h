// The sample player's state of each voice, kept beside each Voice (index track × 16 + voice),
// and the release of a voice that both the sequencer and the track mixer run.
#pragma once

#include <cstdint>

#include "song/format.h"
#include "voice/voice.h"

namespace qolv {

// Per-voice playback state kept beside each Voice (index track × 16 + voice).
struct VoiceSlot {
    int32_t sampleState = 0;  // SampleState*: the sample path idle, playing, releasing
    int32_t osc1Active = 0;
    int32_t osc2Active = 0;
    uint64_t samplePosition = 0;  // 32.32
    uint64_t targetStep = 0;      // 32.32
    uint64_t pos1 = 0, pos2 = 0, posSub = 0;
    uint8_t lastInstrument = 0;
    uint8_t instrumentKind = 0;
    int32_t loopStart = 0;
    int32_t loopEnd = 0;
    uint32_t endIndex = 0;
    int32_t loopLength = 0;
    uint32_t length = 0;
    int8_t loopMode = 0;
    uint8_t direction = 0;
    uint8_t channels = 0;
    float zoneLevel = 0.0f;
    float targetLevel = 0.0f;
    float currentLevel = 0.0f;
    const int16_t* sampleLeft = nullptr;
    const int16_t* sampleRight = nullptr;
    uint8_t slideDirection = 0;
    float slideRate = 0.0f;
};

// What the restart reset puts back: nothing sounds and no instrument was played last; the zone
// data stays until the next note replaces it.
inline void stopVoiceSlot(VoiceSlot& slot) {
    slot.sampleState = SampleStateIdle;
    slot.osc1Active = 0;
    slot.osc2Active = 0;
    slot.lastInstrument = InstrumentNone;
}
// What a load puts back: stopVoiceSlot, and the positions, steps and zone data cleared, so that
// no slot points into the samples the load releases. The slide runs on (finishLoad clears it).
inline void loadResetVoiceSlot(VoiceSlot& slot) {
    stopVoiceSlot(slot);
    slot.samplePosition = slot.targetStep = 0;
    slot.pos1 = slot.pos2 = slot.posSub = 0;
    slot.instrumentKind = InstrumentKindSample;
    slot.loopMode = LoopModeOff;
    slot.direction = 0;
    slot.channels = 0;
    slot.loopStart = slot.loopEnd = slot.loopLength = 0;
    slot.endIndex = slot.length = 0;
    slot.zoneLevel = slot.targetLevel = slot.currentLevel = 0.0f;
    slot.sampleLeft = slot.sampleRight = nullptr;
}

// A note-off: the sample path, if playing, goes to its release, and the synth voice releases.
inline void releaseVoiceSlot(VoiceSlot& slot, Voice& voice) {
    if (slot.sampleState == SampleStatePlaying) slot.sampleState = SampleStateReleasing;
    release(voice);
}

}  // namespace qolv
