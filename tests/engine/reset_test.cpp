// Which running state each reset puts back and which it leaves: the restart reset and the
// load's reset touch different fields of the same records.
#include <gtest/gtest.h>

#include <functional>

#include "engine/engine.h"
#include "engine/load.h"

using namespace qolv;

namespace {

struct FieldCase {
    const char* name;
    // The value must also fail isStart: if dirty wrote the start value, a field that a reset
    // leaves alone would look as if it had been put back.
    std::function<void(Engine&)> dirty;          // gives the field a value no reset leaves
    std::function<bool(const Engine&)> isStart;  // the field holds its reset value
    // False is checked as strictly as true: the field must then still differ from its start value
    // after the reset.
    bool restart;                                // restartReset puts it back
    bool load;                                   // resetEngine puts it back
};

// Indexes above 0 also catch a reset that handles only the first record.
constexpr int T = 3;   // a track
constexpr int V = 52;  // a voice of track 3
// Only the non-null address matters, as a pointer that a reset should return to null; no test here
// renders from it.
const int16_t SomeSamples[4] = {1, 2, 3, 4};

// The flags fall into four groups. Most filter and line contents are put back by both resets; the
// declick fields and heldRight only by the restart; sample position, loop mode and level only by
// the load; lfoPhase, chorusWrite, chorusPhase and slideRate by neither. For the chorus and delay
// lines the last element is probed, so clearing just the front of a buffer fails. The start value
// is not zero by definition: lastInstrument goes back to InstrumentNone. A new field in the engine
// needs a row here to have its behaviour pinned.
const FieldCase Cases[] = {
    {"runningCutoff", [](Engine& e) { e.trackState[T].runningCutoff = 5; },
     [](const Engine& e) { return e.trackState[T].runningCutoff == 0; }, true, true},
    {"filterEnvelope", [](Engine& e) { e.trackState[T].filterEnvelope = 5; },
     [](const Engine& e) { return e.trackState[T].filterEnvelope == 0; }, true, true},
    {"trackFilterDecay", [](Engine& e) { e.trackState[T].trackFilterDecay = 5; },
     [](const Engine& e) { return e.trackState[T].trackFilterDecay == 0; }, false, true},
    {"lfoPhase", [](Engine& e) { e.trackState[T].lfoPhase = 5; },
     [](const Engine& e) { return e.trackState[T].lfoPhase == 0; }, false, false},
    {"declickActive", [](Engine& e) { e.trackState[T].declickActive = 1; },
     [](const Engine& e) { return e.trackState[T].declickActive == 0; }, true, false},
    {"declickCount", [](Engine& e) { e.trackState[T].declickCount = 7; },
     [](const Engine& e) { return e.trackState[T].declickCount == 0; }, true, false},
    {"declickWeight", [](Engine& e) { e.trackState[T].declickWeight = 0.5f; },
     [](const Engine& e) { return e.trackState[T].declickWeight == 0; }, true, false},
    {"heldRight", [](Engine& e) { e.trackState[T].heldRight = 9; },
     [](const Engine& e) { return e.trackState[T].heldRight == 0; }, true, false},
    {"chorusWrite", [](Engine& e) { e.trackState[T].chorusWrite = 9; },
     [](const Engine& e) { return e.trackState[T].chorusWrite == 0; }, false, false},
    {"chorusReadLeft", [](Engine& e) { e.trackState[T].chorusReadLeft = 9; },
     [](const Engine& e) { return e.trackState[T].chorusReadLeft == 0; }, true, true},
    {"chorusPhase", [](Engine& e) { e.trackState[T].chorusPhase = 9; },
     [](const Engine& e) { return e.trackState[T].chorusPhase == 0; }, false, false},
    {"chorusLastRight", [](Engine& e) { e.trackState[T].chorusLastRight = 9; },
     [](const Engine& e) { return e.trackState[T].chorusLastRight == 0; }, false, true},
    {"chorusRight line", [](Engine& e) { e.trackState[T].chorusRight[ChorusBufferSize - 1] = 9; },
     [](const Engine& e) { return e.trackState[T].chorusRight[ChorusBufferSize - 1] == 0; }, true, true},
    {"peakingState", [](Engine& e) { e.filters.peakingState[T].w1 = 9; },
     [](const Engine& e) { return e.filters.peakingState[T].w1 == 0; }, true, true},
    {"shared chorus low-pass", [](Engine& e) { e.filters.chorusRight.s2 = 9; },
     [](const Engine& e) { return e.filters.chorusRight.s2 == 0; }, true, true},
    {"delay line", [](Engine& e) { e.delayLineRight.buffer[DelayBufferSize - 1] = 9; },
     [](const Engine& e) { return e.delayLineRight.buffer[DelayBufferSize - 1] == 0; }, true, true},
    {"sampleState", [](Engine& e) { e.slots[V].sampleState = SampleStateReleasing; },
     [](const Engine& e) { return e.slots[V].sampleState == SampleStateIdle; }, true, true},
    {"osc2Active", [](Engine& e) { e.slots[V].osc2Active = 3; },
     [](const Engine& e) { return e.slots[V].osc2Active == 0; }, true, true},
    {"lastInstrument", [](Engine& e) { e.slots[V].lastInstrument = 7; },
     [](const Engine& e) { return e.slots[V].lastInstrument == InstrumentNone; }, true, true},
    {"samplePosition", [](Engine& e) { e.slots[V].samplePosition = 1234; },
     [](const Engine& e) { return e.slots[V].samplePosition == 0; }, false, true},
    {"posSub", [](Engine& e) { e.slots[V].posSub = 1234; }, [](const Engine& e) { return e.slots[V].posSub == 0; },
     false, true},
    {"loopMode", [](Engine& e) { e.slots[V].loopMode = LoopModePingPong; },
     [](const Engine& e) { return e.slots[V].loopMode == LoopModeOff; }, false, true},
    {"currentLevel", [](Engine& e) { e.slots[V].currentLevel = 0.5f; },
     [](const Engine& e) { return e.slots[V].currentLevel == 0; }, false, true},
    {"sampleRight", [](Engine& e) { e.slots[V].sampleRight = SomeSamples; },
     [](const Engine& e) { return e.slots[V].sampleRight == nullptr; }, false, true},
    {"slideRate", [](Engine& e) { e.slots[V].slideRate = 0.5f; },
     [](const Engine& e) { return e.slots[V].slideRate == 0; }, false, false},
};

}  // namespace

TEST(Resets, EachPutsBackItsOwnFieldsAndLeavesTheRest) {
    for (const FieldCase& c : Cases) {
        // Adds the field's name to a failure, which would otherwise show only two booleans.
        SCOPED_TRACE(c.name);
        // No song is loaded, so the track count is still 0, and the resets must reach track 3
        // regardless of it.
        auto restarted = makeEngine();
        c.dirty(*restarted);
        restartReset(*restarted);
        // For trackFilterDecay the value 5 survives restartReset, isStart gives false, and that
        // equals the row's restart flag, so the check passes.
        EXPECT_EQ(c.isStart(*restarted), c.restart) << "restartReset";

        // A second engine is needed because the first has already been through restartReset, which
        // would hide what resetEngine does by itself.
        auto loaded = makeEngine();
        c.dirty(*loaded);
        resetEngine(*loaded);
        EXPECT_EQ(c.isStart(*loaded), c.load) << "resetEngine";
    }
}

// The read position is DelayRingStart minus the length in 32-bit wraparound. Signed overflow is
// undefined in C++, so the subtraction cannot be done in plain int32_t for the extreme lengths
// here.
TEST(Resets, DelayLinesStartAtTheRingStartWithTheReadBehindInWraparound) {
    // With the ring start at 44100, a length of 100 reads at 44000. The lowest int32_t, written as
    // -2147483647 - 1 because its magnitude does not fit an int literal, gives 44100 + 2147483648,
    // which wraps to -2147439548. The last row gives 2147483647, the largest result that needs no
    // wrap. The fourth row's literal holds only for a ring start of 44100 and must be recomputed
    // if that constant changes; the other rows follow it.
    const struct {
        int32_t length, read;
    } cases[] = {{0, DelayRingStart},
                 {100, DelayRingStart - 100},
                 {DelayRingStart, 0},
                 {-2147483647 - 1, -2147439548},
                 {DelayRingStart - 2147483647, 2147483647}};
    for (const auto& c : cases) {
        auto e = makeEngine();
        startDelayLine(e->delayLineLeft, c.length);
        // The write position does not depend on the length, even when the read position wraps.
        EXPECT_EQ(e->delayLineLeft.writePosition, DelayRingStart) << c.length;
        EXPECT_EQ(e->delayLineLeft.readPosition, c.read) << c.length;
    }
}
