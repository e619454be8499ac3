#include "song/samples.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "song/gsm.h"
#include "song/image_model.h"

namespace qolv {

std::unique_ptr<int16_t[]> readSampleBlock(const SampleBlockDesc& block, uint32_t count, uint8_t sampleFormat) {
    auto result = std::make_unique<int16_t[]>(count);  // zeroed
    if (!block.compressed) {
        const size_t n = std::min<size_t>(count, block.raw.size());
        if (n != 0) std::memcpy(result.get(), block.raw.data(), n * sizeof(int16_t));
    } else if (sampleFormat == 0 && block.gsm.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        decodeGsmBlock(block.gsm.data(), result.get(), static_cast<int32_t>(block.gsm.size()), count);
    }
    return result;
}

std::unique_ptr<int16_t[]> upsample2x(const int16_t* input, uint32_t n, int8_t loopMode, int32_t loopStart) {
    const size_t slots = 2 * static_cast<size_t>(n) + 1;
    auto out = std::make_unique<int16_t[]>(slots);
    for (uint32_t k = 0; k < n; ++k) {
        int32_t a = input[k];
        int32_t b;
        if (k + 1 < n) {
            b = input[k + 1];
        } else if (loopMode != 0 && loopStart >= 0 && static_cast<size_t>(loopStart) < 2 * static_cast<size_t>(k)) {
            b = out[loopStart];  // already written: the loop start lies before this pair
        } else {
            // One-shot, or a loop start that does not name a sample written yet (the parser
            // rejects those): repeat the sample.
            b = a;
        }
        out[2 * static_cast<size_t>(k)] = static_cast<int16_t>(a);
        // The difference is a 32-bit integer halved toward zero, so the midpoint lies between a and b.
        out[2 * static_cast<size_t>(k) + 1] = static_cast<int16_t>(a + (b - a) / 2);
    }
    out[slots - 1] = 0;
    return out;
}

}  // namespace qolv
