/* The browser build's engine interface: a song opened from image bytes, rendered in blocks of
 * frames, with its position, meters and controls. Plain C, every name prefixed qolv_.
 *
 * One qolv_song owns one engine; several may be open at once. A song is used by one thread at
 * a time. Nothing here prints, aborts or exits: failures come back as codes and messages. */
#ifndef QOLV_WEB_H
#define QOLV_WEB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qolv_song qolv_song;

enum {
    QOLV_OK = 0,
    QOLV_ERROR_ARGUMENT = 1, /* a null pointer, a count out of range, a position outside the order list */
    QOLV_ERROR_IMAGE = 2,    /* the bytes are not a valid song image; the message says where */
    QOLV_ERROR_MEMORY = 3    /* the engine could not be allocated */
};

typedef struct qolv_error {
    int code;
    char message[256]; /* the loader's reason (field and byte offset), NUL-terminated */
} qolv_error;

typedef struct qolv_position {
    int32_t order;   /* order-list index of the frame last rendered */
    int32_t pattern; /* the pattern that order position names */
    int32_t row;     /* row inside that pattern */
    int32_t frameInRow;
} qolv_position;

/* Opens a song from a copy of `size` bytes of image. Playback starts at order position 0, as
 * the player starts, and the render gives exactly the frames qolv-render writes. Returns null
 * with err set on failure (err may be null). The caller owns the song: qolv_close frees it. */
qolv_song* qolv_open_memory(const void* data, size_t size, qolv_error* err);
void qolv_close(qolv_song* song);

/* Renders up to `frames` interleaved stereo frames (left first) and returns how many were
 * written: fewer than asked only when the passes set by qolv_set_passes are over (0 at the end).
 * The 16-bit form is the player's output bit for bit (with the gain at 0 dB). The float form is
 * the same 16-bit samples divided by 32768 (so exactly representable), after the gain. */
size_t qolv_render_s16(qolv_song* song, int16_t* interleaved, size_t frames);
size_t qolv_render_float(qolv_song* song, float* interleaved, size_t frames);

/* Information on the open song. */
int qolv_track_count(const qolv_song* song);
int qolv_pattern_count(const qolv_song* song);
int qolv_order_length(const qolv_song* song);
int qolv_instrument_count(const qolv_song* song);
int qolv_tempo(const qolv_song* song);
int qolv_rows_per_beat(const qolv_song* song);
int qolv_pattern_rows(const qolv_song* song, int pattern);
int qolv_order_pattern(const qolv_song* song, int order);
/* Frames of one pass of the order list: every order position's rows of samplesPerRow + 1 frames. */
uint64_t qolv_pass_frames(const qolv_song* song);
/* Frames from the start of the order list to the start of (order, row) plus frameInRow. */
uint64_t qolv_position_frames(const qolv_song* song, const qolv_position* position);
int qolv_get_position(const qolv_song* song, qolv_position* out);
/* Frames rendered since the song was opened. */
uint64_t qolv_frames_rendered(const qolv_song* song);
/* Voices sounding after the frame last rendered. */
int qolv_voices_sounding(const qolv_song* song);
/* Peak of the track's voice sum (before its filter and pan) since the last query, 1 = full
 * scale; reading it starts a new measurement. 0 for a track the song does not have. */
float qolv_track_peak(qolv_song* song, int track);

/* Control. Passes: the number of passes of the order list to play before the render ends
 * (0 = for ever, the default; 1 = one pass, what qolv-render writes by default). Counting
 * starts again from the frames still to come when it is set. */
int qolv_set_passes(qolv_song* song, uint32_t passes);
/* Moves playback to row 0 of order position `order` when the row now playing ends. */
int qolv_jump(qolv_song* song, int order);
/* A muted track starts no notes and its sounding notes are released (their release tails and
 * effects ring out); unmuting lets its next notes play. */
int qolv_set_mute(qolv_song* song, int track, int muted);
int qolv_is_muted(const qolv_song* song, int track);
/* Output gain in dB applied to both forms of the render (0 = the player's output, unchanged);
 * the 16-bit form saturates. Clamped to -96..+24 dB. */
int qolv_set_gain_db(qolv_song* song, float db);
/* Replaces the song by another image when the row now playing ends, at the same order position
 * and row (row 0 of a jump asked for; clamped to the new song's order list and pattern). The
 * new song starts with the start's fade-in (334 frames) while the old one fades out under it.
 * The image is checked now: on failure the old song plays on and err says why. */
int qolv_swap_memory(qolv_song* song, const void* data, size_t size, qolv_error* err);

/* 1 while a swap asked for has not yet taken place. */
int qolv_swap_pending(const qolv_song* song);

const char* qolv_version(void);

/* Memory for the JavaScript side. */
void* qolv_web_alloc(size_t bytes);
void qolv_web_free(void* p);

#ifdef __cplusplus
}
#endif

#endif
