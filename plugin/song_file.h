// Songs for the plugin from files: an image, or a song source compiled on the spot.
#pragma once

#include <string>

#include "synth.h"

namespace qolv::plugin {

// Reads the file at path (an image when it starts with the magic "QOLV", otherwise a song source,
// whose sample files are taken from its folder) and makes a synth of it. Allocates and reads
// files: the worker's side only. Null with the reason on failure.
SynthPtr loadSynthFile(const std::string& path, std::string& reason);

}  // namespace qolv::plugin
