// The C interface over the engine: one Engine per song, fed as qolv-render feeds it.
#include "qolv/qolv.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/control.h"
#include "engine/feed.h"
#if defined(QOLV_TRACK_POOL)
#include "parallel/track_pool.h"
#endif

using namespace qolv;

static_assert(std::endian::native == std::endian::little,
              "the engine writes little-endian frames straight into the caller's int16_t buffer");

namespace {

constexpr int MaxThreads = 64;
constexpr double MinGainDb = -96.0;
constexpr double MaxGainDb = 24.0;
// Files beyond this are refused before reading: far more than the largest valid image.
constexpr long MaxFileBytes = 1L << 30;

void report(qolv_error* err, int code, const std::string& message) {
    if (!err) return;
    err->code = code;
    std::snprintf(err->message, sizeof err->message, "%s", message.c_str());
}

std::string errnoText(int code) {
    char buffer[256];
    // The GNU strerror_r: thread-safe, returns the text (not always in buffer).
    return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

struct qolv_song {
    std::unique_ptr<Engine> engine;
    OfflineFeed feed;
    uint32_t visitFrame = 0;  // frames of the current visit rendered so far
    uint64_t rendered = 0;
    uint64_t endFrame = std::numeric_limits<uint64_t>::max();
    int32_t lastOrder = 0;
    int32_t lastRow = 0;
    double gainDb = 0.0;
    int threads = 1;
    mutable int lastError = QOLV_OK;
#if defined(QOLV_TRACK_POOL)
    // Declared after the engine, so that it is released (detached) before the engine is.
    TrackPoolHandle pool;
#endif
};

namespace {

int fail(const qolv_song* song, int code) {
    if (song) song->lastError = code;
    return code;
}

int succeed(const qolv_song* song) {
    song->lastError = QOLV_OK;
    return QOLV_OK;
}

// Renders frames in visits of 441, splitting a visit over calls where the caller asks for
// another size. The checks that end a fill belong to whole visits: the heard position may
// start to follow only as a visit completes. The level check also runs after a part-visit;
// it acts only at a master level of 0 after a fade-out, which nothing here starts.
// fill(frameOffset, frames, ringDelivered) renders one piece, 16-bit or float.
template <typename Fill>
void renderVisits(qolv_song& song, size_t frames, size_t& offset, Fill fill) {
    while (frames > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(frames, VisitFrames - song.visitFrame));
        const bool completes = song.visitFrame + piece == VisitFrames;
        fill(offset, piece, completes && song.feed.delivered > song.feed.ringBytes);
        if (completes) {
            song.feed.delivered += static_cast<int64_t>(VisitFrames) * FrameBytes;
            song.visitFrame = 0;
        } else {
            song.visitFrame += piece;
        }
        offset += piece;
        frames -= piece;
    }
}

// Renders min(frames, what remains) frames through fill; frames > 0.
template <typename Fill>
size_t renderFrames(qolv_song& song, size_t frames, Fill fill) {
    const uint64_t remaining = song.endFrame > song.rendered ? song.endFrame - song.rendered : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, remaining));
    if (n == 0) return 0;
    size_t offset = 0;
    renderVisits(song, n - 1, offset, fill);
    // The position the last frame is rendered at: once it has ended a row, the clock has
    // moved on.
    song.lastOrder = song.engine->clock.playOrderIndex;
    song.lastRow = song.engine->clock.playRow;
    renderVisits(song, 1, offset, fill);
    song.rendered += n;
    return n;
}

size_t renderS16(qolv_song& song, int16_t* out, size_t frames) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
    return renderFrames(song, frames, [&](size_t offset, uint32_t piece, bool ringDelivered) {
        renderFill(*song.engine, bytes + offset * FrameBytes, piece * FrameBytes, ringDelivered);
    });
}

size_t renderFloat(qolv_song& song, float* out, size_t frames) {
    return renderFrames(song, frames, [&](size_t offset, uint32_t piece, bool ringDelivered) {
        renderFill(*song.engine, nullptr, piece * FrameBytes, ringDelivered, out + offset * QOLV_CHANNELS);
    });
}

qolv_song* openImage(const uint8_t* data, size_t size, const std::string& name, qolv_error* err) {
    try {
        auto song = std::make_unique<qolv_song>();
        song->engine = makeEngine();
        prepareOffline(*song->engine, song->feed, PlayerLatencyMs);
        std::string reason;
        if (!loadAndStart(*song->engine, song->feed, data, size, &reason)) {
            if (reason.empty()) reason = "not a valid song image";
            report(err, QOLV_ERROR_IMAGE, name.empty() ? reason : name + ": " + reason);
            return nullptr;
        }
        report(err, QOLV_OK, "");
        return song.release();
    } catch (const std::bad_alloc&) {
        report(err, QOLV_ERROR_MEMORY, "not enough memory for the song");
    } catch (...) {
        report(err, QOLV_ERROR_INTERNAL, "internal error while loading the song");
    }
    return nullptr;
}

}  // namespace

extern "C" {

const char* qolv_version(void) { return QOLV_VERSION_STRING; }

int qolv_version_number(void) { return QOLV_VERSION_NUMBER; }

const char* qolv_strerror(int code) {
    switch (code) {
    case QOLV_OK: return "success";
    case QOLV_ERROR_NULL: return "a required pointer is null";
    case QOLV_ERROR_RANGE: return "a value is outside its range";
    case QOLV_ERROR_OVERFLOW: return "the frame count is too large for a buffer";
    case QOLV_ERROR_IMAGE: return "not a valid song image";
    case QOLV_ERROR_FILE: return "the file could not be read";
    case QOLV_ERROR_MEMORY: return "not enough memory";
    case QOLV_ERROR_INTERNAL: return "internal error";
    default: return "unknown error code";
    }
}

qolv_song* qolv_open_memory(const void* data, size_t size, qolv_error* err) {
    if (!data) {
        report(err, QOLV_ERROR_NULL, "no image data (null pointer)");
        return nullptr;
    }
    return openImage(static_cast<const uint8_t*>(data), size, "", err);
}

qolv_song* qolv_open_file(const char* path, qolv_error* err) {
    if (!path) {
        report(err, QOLV_ERROR_NULL, "no file name (null pointer)");
        return nullptr;
    }
    try {
        const std::string name = path;
        std::FILE* file = std::fopen(path, "rb");
        if (!file) {
            report(err, QOLV_ERROR_FILE, name + ": cannot open: " + errnoText(errno));
            return nullptr;
        }
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
        std::vector<uint8_t> bytes;
        uint8_t buffer[65536];
        for (;;) {
            const size_t got = std::fread(buffer, 1, sizeof buffer, file);
            if (got > 0) {
                if (bytes.size() + got > static_cast<size_t>(MaxFileBytes)) {
                    report(err, QOLV_ERROR_FILE, name + ": larger than " + std::to_string(MaxFileBytes) +
                                                     " bytes, too large for a song image");
                    return nullptr;
                }
                bytes.insert(bytes.end(), buffer, buffer + got);
            }
            if (got < sizeof buffer) break;
        }
        if (std::ferror(file)) {
            report(err, QOLV_ERROR_FILE, name + ": cannot read: " + errnoText(errno));
            return nullptr;
        }
        if (bytes.empty()) {
            report(err, QOLV_ERROR_IMAGE, name + ": the file is empty");
            return nullptr;
        }
        return openImage(bytes.data(), bytes.size(), name, err);
    } catch (const std::bad_alloc&) {
        report(err, QOLV_ERROR_MEMORY, "not enough memory to read the file");
    } catch (...) {
        report(err, QOLV_ERROR_INTERNAL, "internal error while reading the file");
    }
    return nullptr;
}

void qolv_close(qolv_song* song) { delete song; }

size_t qolv_render_s16(qolv_song* song, int16_t* interleaved, size_t frames) {
    if (!song) return 0;
    if (frames > std::numeric_limits<size_t>::max() / (QOLV_CHANNELS * sizeof(int16_t))) {
        fail(song, QOLV_ERROR_OVERFLOW);
        return 0;
    }
    if (frames > 0 && !interleaved) {
        fail(song, QOLV_ERROR_NULL);
        return 0;
    }
    succeed(song);
    if (frames == 0) return 0;
    return renderS16(*song, interleaved, frames);
}

size_t qolv_render_float(qolv_song* song, float* interleaved, size_t frames) {
    if (!song) return 0;
    if (frames > std::numeric_limits<size_t>::max() / (QOLV_CHANNELS * sizeof(float))) {
        fail(song, QOLV_ERROR_OVERFLOW);
        return 0;
    }
    if (frames > 0 && !interleaved) {
        fail(song, QOLV_ERROR_NULL);
        return 0;
    }
    succeed(song);
    if (frames == 0) return 0;
    return renderFloat(*song, interleaved, frames);
}

int qolv_last_error(const qolv_song* song) { return song ? song->lastError : QOLV_ERROR_NULL; }

int qolv_get_info(const qolv_song* song, qolv_info* info) {
    if (!song) return QOLV_ERROR_NULL;
    if (!info) return fail(song, QOLV_ERROR_NULL);
    const SongSettings& s = song->engine->song.settings;
    info->tracks = s.trackCount;
    info->patterns = s.patternCount;
    info->orders = s.orderLength;
    info->instruments = s.instrumentCount;
    info->tempo = s.tempo;
    info->rows_per_beat = s.rowsPerBeat;
    info->samples_per_row = s.samplesPerRow;
    info->samples_per_tick = s.samplesPerTick;
    info->pass_frames = static_cast<uint64_t>(passFrames(*song->engine));
    info->sample_rate = QOLV_SAMPLE_RATE;
    return succeed(song);
}

int qolv_get_position(const qolv_song* song, qolv_position* position) {
    if (!song) return QOLV_ERROR_NULL;
    if (!position) return fail(song, QOLV_ERROR_NULL);
    position->order = song->lastOrder;
    position->pattern = song->engine->song.orderList[song->lastOrder];
    position->row = song->lastRow;
    position->frame = song->rendered;
    return succeed(song);
}

int qolv_sounding_voices(const qolv_song* song) {
    if (!song) return QOLV_ERROR_NULL;
    succeed(song);
    return soundingVoices(*song->engine);
}

int qolv_take_peaks(qolv_song* song, qolv_peaks* peaks) {
    if (!song) return QOLV_ERROR_NULL;
    const Peaks p = takePeaks(*song->engine);
    if (peaks) {
        // Track meters are in the mix's units, where 32767 is full scale.
        for (int t = 0; t < QOLV_MAX_TRACKS; ++t) peaks->track[t] = static_cast<float>(p.track[t] / 32767.0);
        peaks->master = static_cast<float>(p.master);
        peaks->clipped = static_cast<uint64_t>(p.clippedSamples);
    }
    return succeed(song);
}

int qolv_set_passes(qolv_song* song, uint32_t passes) {
    if (!song) return QOLV_ERROR_NULL;
    const uint64_t pass = static_cast<uint64_t>(passFrames(*song->engine));
    if (passes == 0) {
        song->endFrame = std::numeric_limits<uint64_t>::max();
    } else if (pass > std::numeric_limits<uint64_t>::max() / passes) {
        song->endFrame = std::numeric_limits<uint64_t>::max();
    } else {
        song->endFrame = pass * passes;
    }
    return succeed(song);
}

int qolv_jump(qolv_song* song, int order) {
    if (!song) return QOLV_ERROR_NULL;
    if (!requestJump(*song->engine, order)) return fail(song, QOLV_ERROR_RANGE);
    return succeed(song);
}

int qolv_set_track_muted(qolv_song* song, int track, int muted) {
    if (!song) return QOLV_ERROR_NULL;
    if (track < 0 || track >= song->engine->song.settings.trackCount) return fail(song, QOLV_ERROR_RANGE);
    setTrackMuted(*song->engine, track, muted != 0);
    return succeed(song);
}

int qolv_track_muted(const qolv_song* song, int track) {
    if (!song) return QOLV_ERROR_NULL;
    if (track < 0 || track >= song->engine->song.settings.trackCount) return fail(song, QOLV_ERROR_RANGE);
    succeed(song);
    return trackMuted(*song->engine, track) ? 1 : 0;
}

int qolv_set_gain_db(qolv_song* song, double db) {
    if (!song) return QOLV_ERROR_NULL;
    if (!(db >= MinGainDb && db <= MaxGainDb)) return fail(song, QOLV_ERROR_RANGE);
    setOutputGainDb(*song->engine, db);
    song->gainDb = db;
    return succeed(song);
}

double qolv_gain_db(const qolv_song* song) { return song ? song->gainDb : 0.0; }

int qolv_set_threads(qolv_song* song, int threads) {
    if (!song) return QOLV_ERROR_NULL;
    if (threads < 0 || threads > MaxThreads) return fail(song, QOLV_ERROR_RANGE);
#if defined(QOLV_TRACK_POOL)
    const int count = threads == 0 ? defaultRenderThreads(song->engine->song.settings.trackCount) : threads;
    try {
        song->pool.reset();  // detached before a new one attaches
        if (count > 1) song->pool = attachTrackPool(*song->engine, count);
    } catch (...) {
        // No thread could be started: the song renders on the calling thread.
        song->pool.reset();
        song->threads = 1;
        return fail(song, QOLV_ERROR_MEMORY);
    }
#endif
    song->threads = threads;
    return succeed(song);
}

int qolv_threads(const qolv_song* song) { return song ? song->threads : 0; }

}  // extern "C"
