// The lifecycle of playback: the fades, the sequencer's run flag, the restart reset's flag and
// the heard position, as atomics other threads read; and the functions that alone change them
// from outside the frame loop.
#pragma once

#include <atomic>
#include <cstdint>

namespace qolv {

struct Engine;

struct Lifecycle {
    std::atomic<int32_t> resetDone{0};
    std::atomic<int32_t> sequencerRunning{0};
    std::atomic<int32_t> audibleAdvance{0};
    std::atomic<float> masterLevel{0.0f};
    std::atomic<float> masterLevelTarget{0.0f};
    std::atomic<float> fadeInLevel{0.0f};
    std::atomic<float> fadeInTarget{0.0f};
    std::atomic<int32_t> audibleOrderIndex{0};
    std::atomic<int32_t> audibleRow{0};
    // Set by startPlayback, cleared once a fill has rendered a frame after it: until then a
    // fill that ends at level 0 ends no fade-out.
    std::atomic<int32_t> startPending{0};
};

// Arms the fades, runs the restart reset and starts the sequencer. The caller keeps the
// renderer out meanwhile.
void startPlayback(Engine& engine);
// Starts the fade-out: the master level falls to 0 over the next frames, and the end of the
// fill that reaches 0 runs the restart reset (once armed).
void beginFadeOut(Engine& engine);
// Silence at once: the master level and its target both 0 (a stop with no frame to render
// the fade).
void cutToSilence(Engine& engine);
// Arms the restart reset for the end of the next fade-out.
void armRestartReset(Engine& engine);
// Halts the sequencer: no later frame reads the pattern memory.
void haltSequencer(Engine& engine);
int32_t audibleOrderIndex(const Engine& engine);
int32_t audibleRow(const Engine& engine);

}  // namespace qolv
