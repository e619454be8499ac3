// Playback lifecycle: start, fade-out stop and the restart reset, with the flags and gains
// shared between the main thread and the feeder thread.
#pragma once

#include <atomic>
#include <cstdint>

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
    // Set by startPlayback, cleared once the FillCallback has rendered a frame after it: until
    // then a fill that ends at level 0 ends no fade-out.
    std::atomic<int32_t> startPending{0};
};

// Arms the fades, runs the restart reset and starts the sequencer. The caller keeps the
// renderer out meanwhile (loadAndStart holds the render lock across the load and the start).
void startPlayback(Engine& engine);
// Fades out and waits until the FillCallback's reset has halted the sequencer (or the output
// is not feeding, or its device has failed), then releases the pattern memory.
void stopPlayback(Engine& engine);
// Clears the running sound state and halts the sequencer; does nothing while resetDone is set.
void restartReset(Engine& engine);
int32_t audibleOrderIndex(const Engine& engine);
int32_t audibleRow(const Engine& engine);
