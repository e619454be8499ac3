// Output at another rate than the engine's 44100: the engine's float frames through libsoxr
// (very high quality, linear phase), then the bus's own clip and 16-bit conversion.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "api/resample_quality.h"
#include "api/song_handle.h"

namespace qolv_api {

struct Resampler {
    soxr_t soxr = nullptr;
    int rate = QOLV_SAMPLE_RATE;
    // Engine frames rendered and not yet taken by the resampler.
    static constexpr size_t InputFrames = 1024;
    float input[QOLV_CHANNELS * InputFrames] = {};
    size_t inputStart = 0;
    size_t inputEnd = 0;
    bool engineEnded = false;  // the passes are over: the resampler is flushed
    bool drained = false;      // and has given its last frame
    static constexpr size_t OutputFrames = 1024;
    float output[QOLV_CHANNELS * OutputFrames] = {};

    ~Resampler() {
        if (soxr) soxr_delete(soxr);
    }
};

void ResamplerRelease::operator()(Resampler* r) const { delete r; }

namespace {

// The bus's conversion: clipped to -1..1, times 32767, truncated toward zero, 0 for NaN.
int16_t toSample(float v) {
    if (!(v == v)) return 0;
    const double clipped = std::clamp(static_cast<double>(v), -1.0, 1.0);
    return static_cast<int16_t>(clipped * 32767.0);
}

// Up to `frames` frames at the output rate as floats into out; returns the count (fewer only
// at the end of playback).
size_t resampleInto(qolv_song& song, float* out, size_t frames) {
    Resampler& r = *song.resampler;
    size_t produced = 0;
    while (produced < frames && !r.drained) {
        if (r.inputStart == r.inputEnd && !r.engineEnded) {
            const size_t got = renderEngineFloat(song, r.input, Resampler::InputFrames);
            r.inputStart = 0;
            r.inputEnd = got;
            if (got < Resampler::InputFrames) r.engineEnded = true;
        }
        size_t used = 0, made = 0;
        const bool flushing = r.inputStart == r.inputEnd && r.engineEnded;
        const float* in = flushing ? nullptr : r.input + QOLV_CHANNELS * r.inputStart;
        soxr_process(r.soxr, in, r.inputEnd - r.inputStart, &used, out + QOLV_CHANNELS * produced, frames - produced,
                     &made);
        r.inputStart += used;
        produced += made;
        if (flushing && made == 0) r.drained = true;
    }
    song.outputFrames += produced;
    return produced;
}

}  // namespace

int setResampleRate(qolv_song& song, int hz) {
    if (hz == QOLV_SAMPLE_RATE) {
        song.resampler.reset();
        song.sampleRate = hz;
        return QOLV_OK;
    }
    std::unique_ptr<Resampler, ResamplerRelease> r(new Resampler);
    r->soxr = makeResampler(QOLV_SAMPLE_RATE, hz, QOLV_CHANNELS);
    if (!r->soxr) return QOLV_ERROR_MEMORY;
    r->rate = hz;
    song.resampler = std::move(r);
    song.sampleRate = hz;
    return QOLV_OK;
}

void restartResampler(qolv_song& song) {
    if (!song.resampler) return;
    Resampler& r = *song.resampler;
    soxr_clear(r.soxr);
    r.inputStart = r.inputEnd = 0;
    r.engineEnded = false;
    r.drained = false;
}

bool resamplerTookTheEnd(const qolv_song& song) { return song.resampler && song.resampler->engineEnded; }

size_t renderResampledFloat(qolv_song& song, float* out, size_t frames) { return resampleInto(song, out, frames); }

size_t renderResampledS16(qolv_song& song, int16_t* out, size_t frames) {
    Resampler& r = *song.resampler;
    size_t done = 0;
    while (done < frames) {
        const size_t piece = std::min(frames - done, Resampler::OutputFrames);
        const size_t n = resampleInto(song, r.output, piece);
        for (size_t i = 0; i < QOLV_CHANNELS * n; ++i) out[QOLV_CHANNELS * done + i] = toSample(r.output[i]);
        done += n;
        if (n < piece) break;
    }
    return done;
}

}  // namespace qolv_api

using namespace qolv_api;

extern "C" {

int qolv_set_sample_rate(qolv_song* song, int hz) {
    if (!song) return QOLV_ERROR_NULL;
    if (hz < QOLV_MIN_SAMPLE_RATE || hz > QOLV_MAX_SAMPLE_RATE) return fail(song, QOLV_ERROR_RANGE);
    if (hz == song->sampleRate) return succeed(song);
    try {
        std::unique_ptr<Resampler, ResamplerRelease> previous = std::move(song->resampler);
        const int previousRate = song->sampleRate;
        int code = setResampleRate(*song, hz);
        if (code == QOLV_OK) code = restartSong(*song);
        if (code != QOLV_OK) {
            song->resampler = std::move(previous);
            song->sampleRate = previousRate;
            return fail(song, code);
        }
    } catch (const std::bad_alloc&) {
        return fail(song, QOLV_ERROR_MEMORY);
    }
    return succeed(song);
}

int qolv_sample_rate(const qolv_song* song) { return song ? song->sampleRate : 0; }

}  // extern "C"
