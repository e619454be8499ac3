// The song source (.qsong): a readable, tracker-style text form of a song image, described in
// docs/song-format.md. Reading turns a source and the sample files it names into an image
// description; writing turns any valid description back into a source with its sample files,
// and reading that again yields the same image bytes.
#pragma once

#include <string>

#include "song/image_model.h"

// Reads the source at path (sample files are found relative to its directory). On failure sets
// error to "path:line:column: what was expected or what was wrong" (or a one-line reason when
// the failure has no place in the text, e.g. an unreadable file) and returns false.
bool readSongSource(const std::string& path, ImageDesc& desc, std::string& error);

// Writes dir/song.qsong and, beside it, one file per sample block: raw blocks as 16-bit mono WAV
// files, compressed blocks as their bytes unchanged. Creates dir when it does not exist.
bool writeSongSource(const ImageDesc& desc, const std::string& dir, std::string& error);

// Float spelling used by the source: the shortest decimal that reads back to the same bits,
// "inf", "-inf", "nan" (quiet NaN 0x7FC00000) and "bits:0xXXXXXXXX" for other NaNs.
std::string formatSourceFloat(float value);

// Reads a float in that spelling (decimals are rounded to the nearest float). False when the
// text is not a float or a decimal lies outside the float range.
bool parseSourceFloat(const std::string& text, float& value);
