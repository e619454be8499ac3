// The browser build's engine interface over the core: one Engine per song, rendered frame by
// frame through the player's FillCallback so that the stream is the player's, bit for bit.
#include "qolv_web.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "app/player.h"
#include "audio_out/output.h"
#include "audio_out/sound_device.h"
#include "engine.h"

#ifndef QOLV_VERSION
#define QOLV_VERSION "0.0.0"
#endif

namespace {

// The player's output latency argument: it sets the ring size whose end-of-fill check moves the
// audible position on, as in qolv-render.
constexpr int PlayerLatencyMs = 20;
constexpr float MinGainDb = -96.0f;
constexpr float MaxGainDb = 24.0f;
// Frames over which a swapped-out song fades out under the new one, which fades in over the
// same time (the start's fade: 0.003 a frame).
constexpr int32_t SwapFadeFrames = 334;

// A null err is accepted, so callers report without checking it first. The text goes through "%s",
// so a percent sign in a loader's reason is printed as it is, and snprintf cuts a long message to
// the 255 characters that fit before the NUL.
void setError(qolv_error* err, int code, const std::string& message) {
    if (!err) return;
    err->code = code;
    std::snprintf(err->message, sizeof err->message, "%s", message.c_str());
}

struct Position {
    int32_t order = 0;
    int32_t row = 0;
    int32_t frameInRow = 0;
};

}  // namespace

// What belongs to the listener (mutes, gain, passes, frame count) is held here and not in the
// engine, so it carries over when a swap replaces the engine. Jumps and swaps are only noted here;
// applyPending carries them out at a row boundary.
struct qolv_song {
    std::unique_ptr<Engine> engine;
    // The song's own play matrix; a muted track's column is zero in the engine's copy.
    uint8_t playMatrix[MaxOrderLength][MaxTracks] = {};
    // Kept by track index, so after a swap the same column is silenced in the new song.
    bool muted[MaxTracks] = {};
    float peak[MaxTracks] = {};
    double gain = 1.0;
    bool unityGain = true;
    uint32_t passes = 0;
    uint32_t passesDone = 0;
    bool ended = false;
    // -1 means that no jump is waiting, since 0 is a valid order position.
    int32_t pendingJump = -1;
    std::unique_ptr<Engine> next;  // the song that replaces this one at the next row
    // The song replaced by a swap, fading out under the new one's fade-in.
    std::unique_ptr<Engine> fading;
    // Frames of the fade still to render; it has a meaning only while fading holds an engine.
    int32_t fadeLeft = 0;
    uint64_t rendered = 0;
    Position last;  // the position of the frame last rendered
};

namespace {

// An order position outside the list has 0 rows, so callers can compare or add the result without
// a range check of their own.
int rowsAt(const Engine& e, int order) {
    const SongTables& s = e.song;
    if (order < 0 || order >= s.settings.orderLength) return 0;
    return s.settings.rowsPerPattern[s.orderList[order]];
}

// Must run whenever an engine with a freshly loaded song is installed. The copy is taken before
// the muted columns are cleared; the other way round, the zeros would be saved and qolv_set_mute
// could not bring the track back.
void keepPlayMatrix(qolv_song& song) {
    std::memcpy(song.playMatrix, song.engine->song.playMatrix, sizeof song.playMatrix);
    for (int t = 0; t < MaxTracks; ++t)
        if (song.muted[t])
            for (int k = 0; k < MaxOrderLength; ++k) song.engine->song.playMatrix[k][t] = 0;
}

// What a row boundary may bring: a swap of song, else a jump. Called before a frame that
// starts a row.
void applyPending(qolv_song& song) {
    Engine& e = *song.engine;
    // A swap is looked at first and takes a waiting jump with it, so both land on the same row.
    if (song.next) {
        int32_t order = e.clock.playOrderIndex;
        int32_t row = e.clock.playRow;
        if (song.pendingJump >= 0) {
            order = song.pendingJump;
            row = 0;
            song.pendingJump = -1;
        }
        Engine& n = *song.next;
        // The position comes from the old song and may not exist in the new one. From order 5, row
        // 40: a new song of 4 orders starts at order 0, row 0; one of 8 orders whose pattern there
        // has 32 rows starts at order 5, row 0.
        if (order >= n.song.settings.orderLength) order = 0, row = 0;
        if (row >= rowsAt(n, order)) row = 0;
        // The new engine is loaded and started but has rendered nothing: only its position moves.
        n.clock.playOrderIndex = order;
        n.clock.playRow = row;
        n.life.audibleOrderIndex.store(order);
        n.life.audibleRow.store(row);
        // Moving the pointers leaves the engines where they are, so the references e and n stay
        // valid. A swap made while an earlier fade is still running frees the engine that was
        // fading.
        song.fading = std::move(song.engine);
        song.fadeLeft = SwapFadeFrames;
        song.engine = std::move(song.next);
        // The peaks were measured on the old song's tracks, so the meters start afresh.
        std::fill(std::begin(song.peak), std::end(song.peak), 0.0f);
        keepPlayMatrix(song);
        return;
    }
    if (song.pendingJump >= 0) {
        const int32_t order = song.pendingJump;
        song.pendingJump = -1;
        if (order >= e.song.settings.orderLength) return;
        e.clock.playOrderIndex = order;
        e.clock.playRow = 0;
        e.life.audibleOrderIndex.store(order);
        e.life.audibleRow.store(0);
    }
}

// Renders one frame; false once the passes are over.
bool renderOne(qolv_song& song, int16_t& left, int16_t& right) {
    if (song.ended) return false;
    // rowFrame is 0 before the first frame of a row, so a request made in mid-row waits for the
    // next row, while one made before anything is rendered acts on the first frame.
    if (song.engine->clock.rowFrame == 0 && (song.next || song.pendingJump >= 0)) applyPending(song);
    Engine& e = *song.engine;  // after applyPending, which may have swapped the engine
    // Read before fillCallback, which moves the clock on: this is the position of the frame being
    // made, not of the one after it.
    const Position at{e.clock.playOrderIndex, e.clock.playRow, e.clock.rowFrame};
    uint8_t frame[FrameBytes];
    // One frame per call: the FillCallback's end-of-fill checks then run after every frame,
    // which changes nothing while the song plays (the master level stays above 0 after the
    // first frame), and the audible position moves on as in the player.
    fillCallback(e, frame, FrameBytes);
    e.output.bytesDelivered.fetch_add(FrameBytes);
    // The low byte comes first. Going through uint16_t lets the top bit become the sign: bytes
    // 0x00, 0x80 give 0x8000, which is -32768.
    left = static_cast<int16_t>(static_cast<uint16_t>(frame[0] | (frame[1] << 8)));
    right = static_cast<int16_t>(static_cast<uint16_t>(frame[2] | (frame[3] << 8)));
    if (song.fading) {
        uint8_t old[FrameBytes];
        fillCallback(*song.fading, old, FrameBytes);
        song.fading->output.bytesDelivered.fetch_add(FrameBytes);
        // The weight falls in a straight line from 334/334 = 1 on the first frame of the swap to
        // 1/334 on the last.
        const double w = static_cast<double>(song.fadeLeft) / SwapFadeFrames;
        const auto mixIn = [w](int16_t v, const uint8_t* p) {
            const int16_t o = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            // The sum of two songs can leave the 16-bit range, so it is rounded and clamped before
            // the cast: 30000 + 10000 * 0.5 = 35000 becomes 32767.
            const double x = std::clamp(std::nearbyint(v + o * w), -32768.0, 32767.0);
            return static_cast<int16_t>(x);
        };
        left = mixIn(left, old);
        right = mixIn(right, old + 2);
        // Counted down after the frame is mixed, so the old engine sounds for exactly
        // SwapFadeFrames frames and is then freed.
        if (--song.fadeLeft <= 0) song.fading.reset();
    }
    song.last = at;
    song.rendered += 1;

    const int tracks = std::clamp<int>(e.song.settings.trackCount, 0, MaxTracks);
    for (int t = 0; t < tracks; ++t) {
        const TrackState& ts = e.trackState[t];
        // The louder side counts, scaled so that 32767 reads as 1. The highest value is held until
        // qolv_track_peak reads it or a swap clears it.
        const float a = std::max(std::fabs(ts.heldLeft), std::fabs(ts.heldRight)) * (1.0f / 32767.0f);
        if (a > song.peak[t]) song.peak[t] = a;
    }

    // The pass ends with the frame that wraps the order list round to its start.
    if (e.clock.rowFrame == 0 && at.order == e.song.settings.orderLength - 1 && at.row == rowsAt(e, at.order) - 1 &&
        e.clock.playOrderIndex == 0 && e.clock.playRow == 0 && song.pendingJump < 0 && !song.next) {
        // A wrap reached with a jump or swap waiting is not counted, as playback is about to be
        // moved elsewhere.
        song.passesDone += 1;
        // The frame just made is still returned; it is the next call that gives false. With passes
        // at 2, the second wrap sets ended. With passes at 0 the render never ends by itself.
        if (song.passes != 0 && song.passesDone >= song.passes) song.ended = true;
    }
    return true;
}

// Saturates instead of wrapping: 20000 at a gain of 2 gives 40000, which is written as 32767.
int16_t applyGain(int16_t v, double gain) {
    double x = std::nearbyint(v * gain);
    if (x > 32767.0) x = 32767.0;
    if (x < -32768.0) x = -32768.0;
    return static_cast<int16_t>(x);
}

bool validTrack(const qolv_song* song, int track) {
    return song && track >= 0 && track < std::clamp<int>(song->engine->song.settings.trackCount, 0, MaxTracks);
}

}  // namespace

extern "C" {

// The unique_ptr owns the song until the final release, so each early return frees the song and
// its engine.
qolv_song* qolv_open_memory(const void* data, size_t size, qolv_error* err) {
    setError(err, QOLV_OK, "");
    if (!data || size == 0) {
        setError(err, QOLV_ERROR_ARGUMENT, "no image bytes given");
        return nullptr;
    }
    std::unique_ptr<qolv_song> song(new (std::nothrow) qolv_song);
    if (!song) {
        setError(err, QOLV_ERROR_MEMORY, "out of memory");
        return nullptr;
    }
    song->engine.reset(new (std::nothrow) Engine);
    if (!song->engine) {
        setError(err, QOLV_ERROR_MEMORY, "out of memory for the engine");
        return nullptr;
    }
    prepareOffline(*song->engine, PlayerLatencyMs);
    std::string reason;
    if (!loadAndStart(*song->engine, static_cast<const uint8_t*>(data), size, &reason)) {
        setError(err, QOLV_ERROR_IMAGE, reason.empty() ? std::string("not a valid song image") : reason);
        return nullptr;
    }
    // Only after the load does the engine hold the song's play matrix to be copied.
    keepPlayMatrix(*song);
    return song.release();
}

void qolv_close(qolv_song* song) { delete song; }

size_t qolv_render_s16(qolv_song* song, int16_t* interleaved, size_t frames) {
    // The division keeps the buffer's byte size, 4 bytes a frame, from overflowing size_t. A null
    // buffer is accepted only with 0 frames.
    if (!song || (!interleaved && frames != 0) || frames > std::numeric_limits<size_t>::max() / 4) return 0;
    size_t n = 0;
    int16_t l, r;
    // The count is tested first, so no frame is rendered that has no room in the buffer.
    while (n < frames && renderOne(*song, l, r)) {
        if (!song->unityGain) {
            l = applyGain(l, song->gain);
            r = applyGain(r, song->gain);
        }
        interleaved[2 * n] = l;
        interleaved[2 * n + 1] = r;
        ++n;
    }
    return n;
}

size_t qolv_render_float(qolv_song* song, float* interleaved, size_t frames) {
    if (!song || (!interleaved && frames != 0) || frames > std::numeric_limits<size_t>::max() / 8) return 0;
    const float g = static_cast<float>(song->gain);
    size_t n = 0;
    int16_t l, r;
    while (n < frames && renderOne(*song, l, r)) {
        // Dividing by a power of two is exact in float, and -32768 maps to -1.0.
        float fl = static_cast<float>(l) * (1.0f / 32768.0f);
        float fr = static_cast<float>(r) * (1.0f / 32768.0f);
        if (!song->unityGain) {
            // There is no clamp here, unlike applyGain, so a gain above 0 dB can take values
            // beyond 1.0.
            fl *= g;
            fr *= g;
        }
        interleaved[2 * n] = fl;
        interleaved[2 * n + 1] = fr;
        ++n;
    }
    return n;
}

// These queries read the engine now playing: while a swap is pending they still describe the old
// song, and from the frame that takes the swap on, the new one.
int qolv_track_count(const qolv_song* s) { return s ? s->engine->song.settings.trackCount : 0; }
int qolv_pattern_count(const qolv_song* s) { return s ? s->engine->song.settings.patternCount : 0; }
int qolv_order_length(const qolv_song* s) { return s ? s->engine->song.settings.orderLength : 0; }
int qolv_instrument_count(const qolv_song* s) { return s ? s->engine->song.settings.instrumentCount : 0; }
int qolv_tempo(const qolv_song* s) { return s ? s->engine->song.settings.tempo : 0; }
int qolv_rows_per_beat(const qolv_song* s) { return s ? s->engine->song.settings.rowsPerBeat : 0; }

int qolv_pattern_rows(const qolv_song* s, int pattern) {
    if (!s || pattern < 0 || pattern >= s->engine->song.settings.patternCount) return 0;
    return s->engine->song.settings.rowsPerPattern[pattern];
}

int qolv_order_pattern(const qolv_song* s, int order) {
    // Returns -1 and not 0 for a position outside the list, because 0 is a valid pattern number.
    if (!s || order < 0 || order >= s->engine->song.settings.orderLength) return -1;
    return s->engine->song.orderList[order];
}

uint64_t qolv_pass_frames(const qolv_song* s) {
    if (!s) return 0;
    const Engine& e = *s->engine;
    uint64_t rows = 0;
    for (int k = 0; k < e.song.settings.orderLength; ++k) rows += static_cast<uint64_t>(rowsAt(e, k));
    // With samplesPerRow at 99 a row lasts 100 frames, so two order positions of 64 rows give 128
    // * 100 = 12800.
    return rows * (static_cast<uint64_t>(e.song.settings.samplesPerRow) + 1);
}

uint64_t qolv_position_frames(const qolv_song* s, const qolv_position* p) {
    if (!s || !p) return 0;
    const Engine& e = *s->engine;
    uint64_t rows = 0;
    // An order past the end adds up the whole list, and negative rows or frames count as 0. With
    // samplesPerRow at 99 and 64 rows in order 0, order 1, row 2, frame 5 gives 66 * 100 + 5 =
    // 6605.
    for (int k = 0; k < p->order && k < e.song.settings.orderLength; ++k) rows += static_cast<uint64_t>(rowsAt(e, k));
    rows += static_cast<uint64_t>(std::max(p->row, 0));
    return rows * (static_cast<uint64_t>(e.song.settings.samplesPerRow) + 1) +
           static_cast<uint64_t>(std::max(p->frameInRow, 0));
}

int qolv_get_position(const qolv_song* s, qolv_position* out) {
    if (!s || !out) return QOLV_ERROR_ARGUMENT;
    out->order = s->last.order;
    out->row = s->last.row;
    out->frameInRow = s->last.frameInRow;
    // Looked up in the current engine, which is the one that rendered the last frame. Before the
    // first frame the position is order 0, row 0.
    out->pattern = qolv_order_pattern(s, s->last.order);
    return QOLV_OK;
}

uint64_t qolv_frames_rendered(const qolv_song* s) { return s ? s->rendered : 0; }

int qolv_voices_sounding(const qolv_song* s) {
    if (!s) return 0;
    const Engine& e = *s->engine;
    int n = 0;
    for (int v = 0; v < MaxVoices; ++v) {
        const VoiceSlot& slot = e.slots[v];
        const Voice& voice = e.voices[v];
        // A voice counts once, whether its sample or either envelope keeps it going.
        if (slot.sampleState == 1 || slot.sampleState == 2 || voice.env1.stage != StageIdle ||
            voice.env2.stage != StageIdle)
            ++n;
    }
    return n;
}

float qolv_track_peak(qolv_song* s, int track) {
    if (!validTrack(s, track)) return 0.0f;
    const float p = s->peak[track];
    s->peak[track] = 0.0f;
    return p;
}

// The position does not move: set in mid-pass, the rest of that pass counts as the first one.
// Clearing ended lets a finished song play on.
int qolv_set_passes(qolv_song* s, uint32_t passes) {
    if (!s) return QOLV_ERROR_ARGUMENT;
    s->passes = passes;
    s->passesDone = 0;
    s->ended = false;
    return QOLV_OK;
}

int qolv_jump(qolv_song* s, int order) {
    // Checked against the song now playing, even with a swap pending; applyPending checks the
    // order again against the new song.
    if (!s || order < 0 || order >= s->engine->song.settings.orderLength) return QOLV_ERROR_ARGUMENT;
    s->pendingJump = order;
    return QOLV_OK;
}

int qolv_set_mute(qolv_song* s, int track, int muted) {
    if (!validTrack(s, track)) return QOLV_ERROR_ARGUMENT;
    s->muted[track] = muted != 0;
    for (int k = 0; k < MaxOrderLength; ++k)
        s->engine->song.playMatrix[k][track] = s->muted[track] ? 0 : s->playMatrix[k][track];
    return QOLV_OK;
}

int qolv_is_muted(const qolv_song* s, int track) { return validTrack(s, track) && s->muted[track] ? 1 : 0; }

int qolv_set_gain_db(qolv_song* s, float db) {
    // NaN is turned away here because clamp would let it through; infinities are clamped to the
    // limits.
    if (!s || std::isnan(db)) return QOLV_ERROR_ARGUMENT;
    db = std::clamp(db, MinGainDb, MaxGainDb);
    // At exactly 0 dB the render skips the gain step, which keeps its samples untouched. Otherwise
    // the factor is 10^(dB/20), so 20 dB gives 10.
    s->unityGain = db == 0.0f;
    s->gain = s->unityGain ? 1.0 : std::pow(10.0, static_cast<double>(db) / 20.0);
    return QOLV_OK;
}

// The new engine is loaded and started here, so the render has only to exchange pointers at the
// row boundary.
int qolv_swap_memory(qolv_song* s, const void* data, size_t size, qolv_error* err) {
    setError(err, QOLV_OK, "");
    if (!s || !data || size == 0) {
        setError(err, QOLV_ERROR_ARGUMENT, "no image bytes given");
        return QOLV_ERROR_ARGUMENT;
    }
    std::unique_ptr<Engine> next(new (std::nothrow) Engine);
    if (!next) {
        setError(err, QOLV_ERROR_MEMORY, "out of memory for the engine");
        return QOLV_ERROR_MEMORY;
    }
    prepareOffline(*next, PlayerLatencyMs);
    std::string reason;
    if (!loadAndStart(*next, static_cast<const uint8_t*>(data), size, &reason)) {
        setError(err, QOLV_ERROR_IMAGE, reason.empty() ? std::string("not a valid song image") : reason);
        return QOLV_ERROR_IMAGE;
    }
    // Reached only after a good load, so a failed one leaves an earlier pending swap in place. A
    // second good swap before the boundary replaces and frees the first.
    s->next = std::move(next);
    // A song whose passes are over renders again; it stopped on a row boundary, so the next frame
    // takes the swap. passesDone is kept, not reset.
    s->ended = false;
    return QOLV_OK;
}

int qolv_swap_pending(const qolv_song* s) { return s && s->next ? 1 : 0; }

const char* qolv_version(void) { return QOLV_VERSION; }

// malloc(0) may return null, so one byte is asked for instead and null means only that memory ran
// out. Free the block with qolv_web_free.
void* qolv_web_alloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void qolv_web_free(void* p) { std::free(p); }

}  // extern "C"
