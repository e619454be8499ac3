// Sound files held in memory, read and written through libsndfile's virtual I/O: sample files
// are read once into bytes (so the compiler never opens a file itself) and WAV files are built
// in memory before they are written whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qolv {

// Decodes a WAV, FLAC or any other file libsndfile reads into one vector of 16-bit samples per
// channel. Fails (error says why) for an unreadable file or one with more than two channels.
bool decodeSoundBytes(std::vector<uint8_t> bytes, std::vector<std::vector<int16_t>>& channels, std::string& error);

// Encodes mono 16-bit samples as a WAV file at the given rate.
bool encodeWavBytes(const std::vector<int16_t>& samples, int rate, std::vector<uint8_t>& out, std::string& error);

}  // namespace qolv
