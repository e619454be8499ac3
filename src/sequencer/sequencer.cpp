// Placeholder: the sequencer lands with the sequencer work.
#include "sequencer/sequencer.h"

#include "engine.h"

void advanceSequencer(Engine&) {}
void processRow(Engine&) {}
void processTick(Engine&) {}
void releaseVoice(Engine&, int, int) {}
int allocateVoice(Engine&, int, int) { return -1; }
void noteOn(Engine&, int, int, int, int, float, int, int) {}
