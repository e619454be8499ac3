// A song file for the player: a QOLV image as it is, or a song source compiled in memory, and
// the files whose change means the song changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when the bytes are a song source (text that begins with "qolv-song").
bool isSongSource(const std::vector<uint8_t>& bytes);

// Reads the song at path: its image in `image`, and in `watched` the file itself and, for a
// source, the sample files it names. On failure `error` is one line that names the file: the
// read failure, the compiler's "path:line:column: message", or "path: cannot load song: why"
// for an image the loader refuses (with a hint when the file is text but no song source).
bool readSongFile(const std::string& path, std::vector<uint8_t>& image, std::vector<std::string>& watched,
                  std::string& error);

// Compiles a song source into an image, as qolv-compile does, without writing anything.
bool compileSongSource(const std::string& path, std::vector<uint8_t>& image, std::string& error);

// The files a source names in double quotes (relative to its folder), those that exist.
std::vector<std::string> namedFiles(const std::string& sourcePath, const std::vector<uint8_t>& source);
