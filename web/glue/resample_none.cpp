// The browser build's stand-in for the library's resampling (src/api/resample.cpp, over
// libsoxr, which has no WebAssembly build here): the songs play at 44100 Hz, and the page
// resamples to the audio context's rate itself (web/src/resampler.mjs). Another rate is
// refused with QOLV_ERROR_RANGE.
#include "api/song_handle.h"

namespace qolv_api {

struct Resampler {};

void ResamplerRelease::operator()(Resampler* r) const { delete r; }

int setResampleRate(qolv_song& song, int hz) {
    if (hz != QOLV_SAMPLE_RATE) return QOLV_ERROR_RANGE;
    song.resampler.reset();
    song.sampleRate = hz;
    return QOLV_OK;
}

void restartResampler(qolv_song&) {}

// Never reached: a song here has no resampler.
size_t renderResampledS16(qolv_song&, int16_t*, size_t) { return 0; }
size_t renderResampledFloat(qolv_song&, float*, size_t) { return 0; }

}  // namespace qolv_api

using namespace qolv_api;

extern "C" {

int qolv_set_sample_rate(qolv_song* song, int hz) {
    if (!song) return QOLV_ERROR_NULL;
    if (hz != QOLV_SAMPLE_RATE) return fail(song, QOLV_ERROR_RANGE);
    return succeed(song);
}

int qolv_sample_rate(const qolv_song* song) { return song ? song->sampleRate : 0; }

}  // extern "C"
