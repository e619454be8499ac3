// GSM 6.10 in its WAV form: 65-byte blocks, each two frames of 160 samples (320 in all).
#pragma once

#include <cstdint>

namespace qolv {

// Decodes the whole 65-byte blocks of sourceBytes bytes of source, in order and with one decoder
// state across them, and writes exactly count samples to destination: samples beyond what the
// blocks yield (a partial trailing block included) are 0, decoded samples beyond count are dropped.
void decodeGsmBlock(const uint8_t* source, int16_t* destination, int32_t sourceBytes, uint32_t count);

}  // namespace qolv
