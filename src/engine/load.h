// Loading a song into the engine, and the engine's two resets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qolv {

struct Engine;

// Parses a QOLV image into the engine. The image is validated as a whole before anything is
// touched; a rejected image leaves the engine as it was and, when `reason` is given, says why
// (naming the field and its byte offset). Returns 1 when loaded, 0 when rejected.
// The caller keeps the renderer away from the engine meanwhile (see the render lock).
int loadSong(Engine& engine, const uint8_t* image, size_t imageSize, int32_t startOrder,
             std::string* reason = nullptr);

// The post-load initialisation; run as the last step of loadSong.
void finishLoad(Engine& engine);

// The load reset: puts the running state back to its start state and releases the previous
// load's samples.
void resetEngine(Engine& engine);
// The restart reset: clears the running sound state and halts the sequencer; does nothing
// while resetDone is set.
void restartReset(Engine& engine);

// Releases the PatternStore (the player's stop does this once the sequencer is halted).
void releasePatternStore(Engine& engine);

}  // namespace qolv
