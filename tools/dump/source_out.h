// qolv-dump --source: the image as song source in a directory that appears whole or not at all.
#pragma once

#include <string>

#include "song/image_model.h"

using namespace qolv;

// Writes DIR/song.qsong and its sample files. DIR must not exist yet, or be an empty
// directory; the tree is built in a temporary directory beside it and renamed into place, so a
// failure leaves nothing behind.
bool writeSourceTree(const ImageDesc& desc, const std::string& dir, std::string& error);
