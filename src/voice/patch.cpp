// The Voice record's plain operations: clear and loadPatch.
#include <cstring>
#include <initializer_list>

#include "voice/voice.h"

void clear(Voice& voice) {
    for (Envelope* e : {&voice.env1, &voice.env2, &voice.modEnv1, &voice.modEnv2}) {
        e->stage = StageIdle;
        e->level = 0.0f;
        e->counter = 0.0f;
    }
    voice.mod1 = 0.0f;
    voice.mod2 = 0.0f;
    voice.step1 = 0;
    voice.step2 = 0;
    voice.env1.attackStep = 0.0f;
    voice.env2.attackStep = 0.0f;
    voice.filterLeft1 = voice.filterLeft2 = 0.0f;
    voice.filterRight1 = voice.filterRight2 = 0.0f;
}

void loadPatch(Voice& voice, const uint8_t* patchBytes) { std::memcpy(voice.patch, patchBytes, sizeof voice.patch); }
