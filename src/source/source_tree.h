// An image as song source in a directory that appears whole or not at all (qolv-dump --source).
#pragma once

#include <string>

#include "song/image_model.h"

namespace qolv {

// Writes DIR/song.qsong and its sample files. DIR must not exist yet, or be an empty
// directory; the tree is built in a temporary directory beside it and renamed into place, so a
// failure leaves nothing behind.
bool writeSourceTree(const ImageDesc& desc, const std::string& dir, std::string& error);

}  // namespace qolv
