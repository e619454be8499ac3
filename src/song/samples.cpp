#include "song/samples.h"

#include <cstring>

#include "song/gsm.h"
#include "song/image_reader.h"

std::unique_ptr<int16_t[]> readSampleBlock(ImageReader& reader, uint32_t count, uint8_t sampleFormat) {
    auto result = std::make_unique<int16_t[]>(count);  // zeroed
    int32_t blockSize = reader.get<int32_t>();
    if (blockSize == -1) {
        reader.read(result.get(), static_cast<size_t>(count) * sizeof(int16_t));
        return result;
    }
    if (blockSize < 0) {
        reader.overrun = true;
        return result;
    }
    size_t bytes = static_cast<size_t>(blockSize);
    if (bytes > reader.size - reader.position) {
        reader.skip(bytes);
        return result;
    }
    // The compressed bytes are decoded straight from the image; nothing needs to be copied.
    if (sampleFormat == 0) decodeGsmBlock(reader.image + reader.position, result.get(), blockSize, count);
    reader.skip(bytes);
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
