#include "song/gsm.h"

#include <gsm.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "song/image_limits.h"

namespace qolv {

namespace {
struct GsmDeleter {
    void operator()(gsm_state* g) const { gsm_destroy(g); }
};
}  // namespace

void decodeGsmBlock(const uint8_t* source, int16_t* destination, int32_t sourceBytes, uint32_t count) {
    std::fill(destination, destination + count, int16_t{0});
    if (sourceBytes < GsmBlockBytes || count == 0) return;
    std::unique_ptr<gsm_state, GsmDeleter> g(gsm_create());
    if (!g) return;
    int one = 1;
    gsm_option(g.get(), GSM_OPT_WAV49, &one);

    // In WAV49 framing a block holds a 33-byte frame followed by a 32-byte one; libgsm keeps
    // track of which half it is decoding, so the two calls per block must stay in step.
    const int32_t blocks = sourceBytes / GsmBlockBytes;
    uint32_t written = 0;
    gsm_signal frame[160];
    for (int32_t b = 0; b < blocks && written < count; ++b) {
        const uint8_t* block = source + static_cast<size_t>(b) * GsmBlockBytes;
        for (int half = 0; half < 2 && written < count; ++half) {
            // gsm_decode takes a non-const pointer but does not write through it.
            gsm_byte* bytes = const_cast<gsm_byte*>(block + (half == 0 ? 0 : 33));
            if (gsm_decode(g.get(), bytes, frame) != 0) std::fill(std::begin(frame), std::end(frame), gsm_signal{0});
            uint32_t take = std::min<uint32_t>(160, count - written);
            std::memcpy(destination + written, frame, take * sizeof(int16_t));
            written += take;
        }
    }
}

}  // namespace qolv
