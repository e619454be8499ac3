// Test helpers shared by the test programs: a file's bytes, and an engine started on an image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

// The whole file at `path` (a test failure, and no bytes, when it cannot be read).
std::vector<uint8_t> readFile(const std::string& path);

// An engine with the image loaded and started as the library starts it (an offline feed of
// 20 ms); a test failure when the image does not load.
std::unique_ptr<qolv::Engine> startedEngine(const std::vector<uint8_t>& image);
