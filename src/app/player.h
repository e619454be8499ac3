// The player: process entry, and the pieces of it that offline rendering shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Engine;

// Process entry. argc/argv: optional image path, --help, --version. Returns the exit status.
int runPlayer(int argc, char** argv);
// runPlayer with the built-in song given: runPlayer (in the qolv program, which alone links
// the embedded song) passes it on.
int runPlayerWith(int argc, char** argv, const uint8_t* embedded, size_t embeddedSize);

// Loads an image (startOrder 0) and starts playback with the render lock held across both, so
// that no frame is rendered between the load and the start. Returns 1, or 0 with the reason.
int loadAndStart(Engine& engine, const uint8_t* image, size_t imageSize, std::string* reason);

// Sets the engine up as opening the output would (wave tables, ring size for latencyMs),
// without a device, for offline rendering.
void prepareOffline(Engine& engine, int latencyMs);

// One feeder visit without a device: the FillCallback over `bytes` bytes under the render
// lock, then the bytes are counted as delivered.
void renderVisit(Engine& engine, uint8_t* region, uint32_t bytes);
