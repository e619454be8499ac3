#include "source/gsm_encode.h"

#include <gsm.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace qolv {

namespace {
struct GsmCloser {
    void operator()(gsm_state* g) const { gsm_destroy(g); }
};
using GsmHandle = std::unique_ptr<gsm_state, GsmCloser>;

GsmHandle openWav49() {
    GsmHandle g(gsm_create());
    if (!g) throw std::runtime_error("cannot create a GSM 6.10 codec");
    int one = 1;
    gsm_option(g.get(), GSM_OPT_WAV49, &one);
    return g;
}
}  // namespace

std::vector<uint8_t> encodeGsm(const std::vector<int16_t>& samples) {
    size_t blocks = (samples.size() + GsmWavBlockSamples - 1) / GsmWavBlockSamples;
    std::vector<uint8_t> out(blocks * GsmWavBlockBytes);
    if (blocks == 0) return out;
    GsmHandle g = openWav49();
    gsm_signal frame[GsmWavBlockSamples];
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t k = 0; k < GsmWavBlockSamples; ++k) {
            size_t i = b * GsmWavBlockSamples + k;
            frame[k] = i < samples.size() ? samples[i] : 0;
        }
        // In the WAV form the first frame of a block takes 32 bytes and the second 33; the
        // codec carries the shared nibble between the two calls.
        gsm_byte* dst = out.data() + b * GsmWavBlockBytes;
        gsm_encode(g.get(), frame, dst);
        gsm_encode(g.get(), frame + 160, dst + 32);
    }
    return out;
}

std::vector<int16_t> decodeGsm(const std::vector<uint8_t>& blocks) {
    size_t count = blocks.size() / GsmWavBlockBytes;
    std::vector<int16_t> out(count * GsmWavBlockSamples);
    if (count == 0) return out;
    GsmHandle g = openWav49();
    std::vector<uint8_t> block(GsmWavBlockBytes);
    for (size_t b = 0; b < count; ++b) {
        std::copy(blocks.begin() + b * GsmWavBlockBytes, blocks.begin() + (b + 1) * GsmWavBlockBytes, block.begin());
        gsm_signal* dst = out.data() + b * GsmWavBlockSamples;
        // Decoding reads 33 bytes for the first frame and the remaining 32 for the second.
        if (gsm_decode(g.get(), block.data(), dst) != 0 || gsm_decode(g.get(), block.data() + 33, dst + 160) != 0)
            std::fill(dst, dst + GsmWavBlockSamples, int16_t(0));
    }
    return out;
}

}  // namespace qolv
