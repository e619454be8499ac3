// The page's bindings over libqolv (<qolv/qolv.h>): only what the worklet needs in a form the
// library does not give, built on the library's public functions alone.
#include "qolv_web.h"

#include <algorithm>
#include <cstddef>

// The layouts the page's JavaScript reads out of the module's memory (web/src/engine.mjs).
static_assert(offsetof(qolv_error, message) == 4);
static_assert(offsetof(qolv_info, tracks) == 4 && offsetof(qolv_info, pass_frames) == 40 &&
              offsetof(qolv_info, sample_rate) == 48 && sizeof(qolv_info) == 56);
static_assert(offsetof(qolv_position, order) == 4 && offsetof(qolv_position, frame) == 16 &&
              offsetof(qolv_position, pass_frame) == 24 && sizeof(qolv_position) == 32);
#if defined(__wasm32__)  // 4-byte pointers (the native test build has its own)
static_assert(offsetof(qolv_peaks, track_count) == 4 && offsetof(qolv_peaks, track) == 8 &&
              offsetof(qolv_peaks, master) == 12 && offsetof(qolv_peaks, clipped) == 16 && sizeof(qolv_peaks) == 24);
#endif

extern "C" {

// The 16-bit frames converted here rather than the library's float render, which gives the
// bus before the conversion: the worklet plays exactly the samples qolv-render writes.
size_t qolv_web_render_float(qolv_song* song, float* interleaved, size_t frames) {
    if (!song) return 0;
    constexpr size_t Chunk = 512;
    int16_t samples[QOLV_CHANNELS * Chunk];
    size_t done = 0;
    while (done < frames) {
        const size_t n = qolv_render_s16(song, samples, std::min(Chunk, frames - done));
        if (interleaved != nullptr)
            for (size_t i = 0; i < QOLV_CHANNELS * n; ++i)
                interleaved[QOLV_CHANNELS * done + i] = static_cast<float>(static_cast<double>(samples[i]) / 32767.0);
        done += n;
        if (n == 0) break;
    }
    return done;
}

}  // extern "C"
