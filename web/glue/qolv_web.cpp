// The browser build's additions to libqolv: the song swap at the next row for the live editor
// (the core's live song change, as the player's --watch uses it) and the place in the pass.
//
// They need the engine inside a qolv_song, which the library keeps opaque, so this file
// compiles the library's own source (src/api/qolv.cpp, unchanged) as part of itself: the
// browser build has libqolv with these few functions beside it, and no second copy of it.
#include <cstddef>
#include <cstring>
#include <string.h>

#include "api/qolv.cpp"  // NOLINT(bugprone-suspicious-include): the library, with its internals

#include "engine/live_song.h"
#include "qolv_web_live.h"

using namespace qolv;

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

struct qolv_web_live {
    qolv_song* song = nullptr;
    std::unique_ptr<Engine> scratch;        // loads a song before its tables are handed over
    std::unique_ptr<SongTables> pending;    // to be swapped in at the next row boundary
    std::vector<std::unique_ptr<SongTables>> retired;  // swapped out, read by sounding voices
    uint64_t framesSinceCheck = 0;

    ~qolv_web_live() {
        // The engine goes first: no voice reads the retired tables after that.
        qolv_close(song);
    }
};

namespace {

// How often (in frames rendered) the retired songs are looked at: a tenth of a second. The
// check walks every voice and sorts the old song's sample buffers, too much for every quantum.
constexpr uint64_t RetireCheckFrames = 4410;

void releaseUnread(qolv_web_live& live) {
    Engine& engine = *live.song->engine;
    for (size_t i = 0; i < live.retired.size();) {
        if (songInUse(engine, *live.retired[i]))
            ++i;
        else
            live.retired.erase(live.retired.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace

extern "C" {

qolv_web_live* qolv_web_live_open(qolv_song* song) {
    if (!song) return nullptr;
    auto* live = new (std::nothrow) qolv_web_live;
    if (live) live->song = song;
    return live;
}

void qolv_web_live_close(qolv_web_live* live) { delete live; }

int qolv_web_swap_memory(qolv_web_live* live, const void* data, size_t size, qolv_error* err) {
    if (!live || !data) {
        report(err, QOLV_ERROR_NULL, !live ? "no song (null pointer)" : "no image data (null pointer)");
        return QOLV_ERROR_NULL;
    }
    try {
        if (!live->scratch) live->scratch = makeEngine();
        std::string reason;
        if (!loadSong(*live->scratch, static_cast<const uint8_t*>(data), size, 0, &reason)) {
            report(err, QOLV_ERROR_IMAGE, reason.empty() ? std::string("not a valid song image") : reason);
            return QOLV_ERROR_IMAGE;
        }
        auto tables = std::make_unique<SongTables>();
        exchangeSongTables(*tables, live->scratch->song);
        live->pending = std::move(tables);
    } catch (const std::bad_alloc&) {
        report(err, QOLV_ERROR_MEMORY, "not enough memory for the song");
        return QOLV_ERROR_MEMORY;
    }
    report(err, QOLV_OK, "");
    return QOLV_OK;
}

int qolv_web_swap_pending(const qolv_web_live* live) { return live && live->pending ? 1 : 0; }

int qolv_web_retained_songs(const qolv_web_live* live) {
    return live ? static_cast<int>(live->retired.size()) : 0;
}

namespace {

// The song's 16-bit frames in the float form the worklet plays (s / 32767): exactly the
// engine's own samples, whatever the library's float render (the bus before the conversion)
// would give.
size_t renderSamplesAsFloat(qolv_song* song, float* out, size_t frames) {
    constexpr size_t Chunk = 512;
    int16_t samples[QOLV_CHANNELS * Chunk];
    size_t done = 0;
    while (done < frames) {
        const size_t n = qolv_render_s16(song, samples, std::min(Chunk, frames - done));
        if (out != nullptr)
            for (size_t i = 0; i < QOLV_CHANNELS * n; ++i)
                out[QOLV_CHANNELS * done + i] = static_cast<float>(static_cast<double>(samples[i]) / 32767.0);
        done += n;
        if (n == 0) break;
    }
    return done;
}

}  // namespace

size_t qolv_web_render_float(qolv_web_live* live, float* interleaved, size_t frames) {
    if (!live) return 0;
    qolv_song* song = live->song;
    Engine& engine = *song->engine;
    size_t done = 0;
    do {
        size_t piece = frames - done;
        if (live->pending) {
            const int64_t toBoundary = framesToRowBoundary(engine);
            if (toBoundary == 0) {
                swapSong(engine, *live->pending);
                live->retired.push_back(std::move(live->pending));
            } else {
                piece = std::min<size_t>(piece, static_cast<size_t>(toBoundary));
            }
        }
        const size_t n = renderSamplesAsFloat(song, interleaved ? interleaved + QOLV_CHANNELS * done : nullptr, piece);
        done += n;
        if (n < piece) break;
    } while (done < frames);
    live->framesSinceCheck += done;
    if (!live->retired.empty() && live->framesSinceCheck >= RetireCheckFrames) {
        live->framesSinceCheck = 0;
        releaseUnread(*live);
    }
    return done;
}

uint64_t qolv_web_pass_frame(const qolv_web_live* live) {
    if (!live || live->song->rendered == 0) return 0;
    const qolv_song& song = *live->song;
    const Engine& engine = *song.engine;
    const int64_t rowFrames = static_cast<int64_t>(engine.song.settings.samplesPerRow) + 1;
    // The frames the clock has counted in the row under way; 0 once the last frame ended its row.
    const int64_t inRow = engine.clock.rowFrame == 0 ? rowFrames - 1 : engine.clock.rowFrame - 1;
    return static_cast<uint64_t>(framesBefore(engine, song.lastOrder, song.lastRow) + inRow);
}

uint64_t qolv_web_order_frame(const qolv_web_live* live, int order) {
    if (!live) return 0;
    const Engine& engine = *live->song->engine;
    if (order < 0 || order >= engine.song.settings.orderLength) return 0;
    return static_cast<uint64_t>(framesBefore(engine, order, 0));
}

}  // extern "C"
