// GSM 6.10 in its WAV form (65-byte blocks of 320 samples, two frames packed per block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qolv {

inline constexpr std::size_t GsmWavBlockBytes = 65;
inline constexpr std::size_t GsmWavBlockSamples = 320;

// Encodes the samples into whole blocks; the last block is padded with silence.
// No samples give no blocks.
std::vector<uint8_t> encodeGsm(const std::vector<int16_t>& samples);

// Decodes whole blocks (a trailing partial block is ignored) into 320 samples per block.
std::vector<int16_t> decodeGsm(const std::vector<uint8_t>& blocks);

}  // namespace qolv
