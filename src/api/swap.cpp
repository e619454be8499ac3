// The song swapped while it plays: loaded into a scratch engine, its tables handed to the
// playing engine at the next row boundary (the render takes it, see qolv.cpp), the old tables
// kept while a sounding voice may read their samples.
#include <memory>
#include <new>
#include <string>

#include "api/song_handle.h"

namespace qolv_api {
namespace {

// Releases the swapped-out songs that no sounding voice reads any more.
void releaseUnread(qolv_song& song) {
    auto& retired = song.swap.retired;
    for (size_t i = 0; i < retired.size();) {
        if (songInUse(*song.engine, *retired[i])) ++i;
        else retired.erase(retired.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace
}  // namespace qolv_api

using namespace qolv_api;

extern "C" {

int qolv_swap_memory(qolv_song* song, const void* data, size_t size, qolv_error* err) {
    if (!song || !data) {
        report(err, QOLV_ERROR_NULL, !song ? "no song (null pointer)" : "no image data (null pointer)");
        return song ? fail(song, QOLV_ERROR_NULL) : QOLV_ERROR_NULL;
    }
    SwapState& swap = song->swap;
    try {
        releaseUnread(*song);
        const auto* bytes = static_cast<const uint8_t*>(data);
        std::vector<uint8_t> image(bytes, bytes + size);
        if (!swap.scratch) swap.scratch = makeEngine();
        std::string reason;
        if (!loadSong(*swap.scratch, image.data(), image.size(), 0, &reason)) {
            report(err, QOLV_ERROR_IMAGE, reason.empty() ? std::string("not a valid song image") : reason);
            return fail(song, QOLV_ERROR_IMAGE);
        }
        auto tables = std::make_unique<SongTables>();
        // The render that takes the swap appends to retired without allocating.
        swap.retired.reserve(swap.retired.size() + 1);
        exchangeSongTables(*tables, swap.scratch->song);
        swap.pending = std::move(tables);
        swap.pendingImage = std::move(image);
        song->freshHistory = false;
    } catch (const std::bad_alloc&) {
        report(err, QOLV_ERROR_MEMORY, "not enough memory for the song");
        return fail(song, QOLV_ERROR_MEMORY);
    }
    report(err, QOLV_OK, "");
    return succeed(song);
}

int qolv_swap_pending(const qolv_song* song) {
    if (!song) return QOLV_ERROR_NULL;
    succeed(song);
    return song->swap.pending ? 1 : 0;
}

int qolv_swap_retained(qolv_song* song) {
    if (!song) return QOLV_ERROR_NULL;
    try {
        releaseUnread(*song);
    } catch (const std::bad_alloc&) {
        // The count is still right; the release waits for another call.
    }
    succeed(song);
    return static_cast<int>(song->swap.retired.size());
}

}  // extern "C"
