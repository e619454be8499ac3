// The library's song record behind the opaque qolv_song, and what the files of src/api share.
// Internal: nothing outside src/api includes it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/control.h"
#include "engine/engine.h"
#include "engine/feed.h"
#include "engine/live_song.h"
#include "qolv/qolv.h"
#if defined(QOLV_TRACK_POOL)
#include "parallel/track_pool.h"
#endif

using namespace qolv;  // NOLINT(google-build-using-namespace): internal header of src/api

namespace qolv_api {

constexpr int ApiMaxTracks = QOLV_MAX_TRACKS;

struct Resampler;  // resample.cpp
struct ResamplerRelease {
    void operator()(Resampler* r) const;
};

// A song swapped in at the next row boundary, and the songs swapped out that sounding voices
// may still read.
struct SwapState {
    std::unique_ptr<Engine> scratch;  // loads an image before its tables are handed over
    std::unique_ptr<SongTables> pending;
    std::vector<uint8_t> pendingImage;
    std::vector<std::unique_ptr<SongTables>> retired;
    uint64_t framesSinceCheck = 0;
};

// The controls the caller sets, which a restart carries over to the fresh engine.
struct SongControls {
    bool muted[ApiMaxTracks] = {};
    bool solo[ApiMaxTracks] = {};
    double trackGainDb[ApiMaxTracks] = {};
    double gainDb = 0.0;
    uint32_t passes = 0;
};

}  // namespace qolv_api

struct qolv_song {
    std::unique_ptr<Engine> engine;
    OfflineFeed feed;
    std::vector<uint8_t> image;  // the image now playing, for a restart
    uint32_t visitFrame = 0;     // frames of the current visit rendered so far
    uint64_t rendered = 0;       // engine frames rendered since the start of playback
    uint64_t endFrame = std::numeric_limits<uint64_t>::max();
    int32_t lastOrder = 0;
    int32_t lastRow = 0;
    qolv_api::SongControls controls;
    // True while the engine's state is that of a fresh song with the present controls that
    // rendered `rendered` frames: no jump, swap or control change since the start. A seek
    // forward may then render on from here instead of from a restart.
    bool freshHistory = true;
    int threadSetting = 1;
    int threadsInUse = 1;
    int sampleRate = QOLV_SAMPLE_RATE;
    uint64_t outputFrames = 0;  // frames returned at the output rate since the start
    mutable int lastError = QOLV_OK;
    qolv_api::SwapState swap;
    std::unique_ptr<qolv_api::Resampler, qolv_api::ResamplerRelease> resampler;
#if defined(QOLV_TRACK_POOL)
    // Declared after the engine, so that it is released (detached) before the engine is.
    TrackPoolHandle pool;
#endif
};

namespace qolv_api {

void report(qolv_error* err, int code, const std::string& message);
int fail(const qolv_song* song, int code);
int succeed(const qolv_song* song);

// Renders engine frames (at 44100) into `out` (16-bit, or floats when `floats`; nullptr
// discards them), up to what the passes leave; returns the count. Takes a pending swap at its
// row boundary.
size_t renderEngineS16(qolv_song& song, int16_t* out, size_t frames);
size_t renderEngineFloat(qolv_song& song, float* out, size_t frames);
size_t discardEngineFrames(qolv_song& song, uint64_t frames);

// A fresh engine for `image`, started; the feed counts from 0. Throws std::bad_alloc; returns
// nullptr with the reason for a rejected image.
std::unique_ptr<Engine> startEngine(const uint8_t* image, size_t size, OfflineFeed& feed, std::string* reason);
// The song's controls applied to its engine (after an open or a restart).
void applyControls(qolv_song& song);
// The worker threads for the song's thread setting, attached to its engine. Returns QOLV_OK
// or QOLV_ERROR_MEMORY (the song then renders on the calling thread).
int attachThreads(qolv_song& song);
// The state of a fresh open of the song's image, the controls kept. QOLV_ERROR_MEMORY leaves
// the song as it was.
int restartSong(qolv_song& song);

// Resampling to the song's output rate (resample.cpp).
int setResampleRate(qolv_song& song, int hz);
size_t renderResampledS16(qolv_song& song, int16_t* out, size_t frames);
size_t renderResampledFloat(qolv_song& song, float* out, size_t frames);
void restartResampler(qolv_song& song);
// Whether the resampler has been given the end of the engine's frames (and flushed its last ones).
bool resamplerTookTheEnd(const qolv_song& song);

// The frames of the engine before the position of the frame rendered last within the pass.
uint64_t passFrame(const qolv_song& song);

// Copies a filled struct to a caller's sized one: the first min(size, sizeof) bytes, the
// caller's bytes beyond ours set to 0, its size field left as it was.
template <typename T>
int copySized(const T& full, T* out) {
    const uint32_t size = out->size;
    if (size < sizeof(uint32_t)) return QOLV_ERROR_RANGE;
    unsigned char* dst = reinterpret_cast<unsigned char*>(out);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(&full);
    const size_t ours = sizeof(T);
    for (size_t i = sizeof(uint32_t); i < size; ++i) dst[i] = i < ours ? src[i] : 0;
    return QOLV_OK;
}

}  // namespace qolv_api
