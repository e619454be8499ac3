// A song file for the player: a QOLV image as it is, or a song source compiled in memory, and
// the files whose change means the song changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qolv {

// True when the bytes are a song source (text that begins with "qolv-song").
bool isSongSource(const std::vector<uint8_t>& bytes);

// Reads the song at path: its image in `image` (a source compiled in memory, as qolv-compile
// compiles it, with the sample files beside it), and in `watched` the file itself and, for a
// source, the resolved paths of the sample files the compiler read, each once. watched is set
// on failure too: after a source that does not compile it lists the sample files the compiler
// came to, the one it could not read included, so that its appearance can be noticed. On
// failure `error` is one line that names the file: the read failure, the compiler's first
// "path:line:column: message", or "path: cannot load song: why" for an image the loader
// refuses (with a hint when the file is text but no song source); its control bytes escaped
// (printable), since it quotes the file.
// A source may name sample files in its own folder and below, and in allowedFolders
// (SampleFiles).
bool readSongFile(const std::string& path, std::vector<uint8_t>& image, std::vector<std::string>& watched,
                  std::string& error, const std::vector<std::string>& allowedFolders = {});

}  // namespace qolv
