// A song image for the player's tests: one track, one pattern of four empty rows.
#pragma once

#include <cstdint>
#include <vector>

#include "images.h"
#include "song/image_model.h"

inline std::vector<uint8_t> silentSongImage() { return writeImage(images::minimal(4)); }
