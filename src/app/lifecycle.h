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
};

void startPlayback(Engine& engine);
void stopPlayback(Engine& engine);
void restartReset(Engine& engine);
int32_t audibleOrderIndex(const Engine& engine);
int32_t audibleRow(const Engine& engine);
