// Sample blocks of an image: raw or GSM 6.10, and the 2× upsampling of half-rate zones.
#pragma once

#include <cstdint>
#include <memory>

namespace qolv {

struct SampleBlockDesc;

// The count samples of one parsed SampleBlock in a new buffer. A raw block (blockSize −1) is
// copied; a compressed block is decoded when sampleFormat is 0 and otherwise left at 0.
// Samples beyond what the block holds are 0.
std::unique_ptr<int16_t[]> readSampleBlock(const SampleBlockDesc& block, uint32_t count, uint8_t sampleFormat);

// Builds the 2n + 1 slots of an upsampled zone from n input samples: each sample followed by
// its integer midpoint with the next one; the last pair bends toward out[loopStart] when
// loopMode is non-zero; the extra slot is 0.
std::unique_ptr<int16_t[]> upsample2x(const int16_t* input, uint32_t n, int8_t loopMode, int32_t loopStart);

}  // namespace qolv
