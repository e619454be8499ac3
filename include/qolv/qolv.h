/*
 * qolv.h: the qolv engine as a library. Plain C99, usable from C++.
 *
 * A song is opened from a QOLV song image (in memory or in a file) and then rendered, frame by
 * frame, exactly as the qolv player plays it from the start of playback: 16-bit stereo at
 * 44100 frames per second, left sample first. The frames of qolv_render_s16 are the frames
 * qolv-render writes, bit for bit, whatever the sizes of the render calls.
 *
 * Ownership
 *   qolv_open_memory copies the image: the caller's buffer may be freed as soon as it returns.
 *   The song belongs to the caller until qolv_close. Every buffer passed to a function belongs
 *   to the caller; the library keeps no pointer to it after the call. Strings returned by
 *   qolv_version and qolv_strerror are static and must not be freed.
 *
 * Threads
 *   The library has no global mutable state. Any number of songs may be open at once, and
 *   different songs may be used from different threads at the same time. One song must be used
 *   by one thread at a time: calls on the same song need the caller's own synchronisation.
 *   qolv_version, qolv_version_number and qolv_strerror may be called from any thread at any
 *   time.
 *
 * Errors
 *   Functions that return int return QOLV_OK (0) or one of the negative QOLV_ERROR_ codes
 *   (or, where documented, a count that is never negative). The render functions return a frame
 *   count; when they return 0, qolv_last_error tells an error from the end of playback. The
 *   open functions fill an optional qolv_error with the code and a message (for a rejected
 *   image: the field and its byte offset). The library never aborts, prints or exits, and a
 *   call that fails changes nothing but what qolv_last_error reports.
 */
#ifndef QOLV_QOLV_H
#define QOLV_QOLV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QOLV_API __attribute__((visibility("default")))
#else
#define QOLV_API
#endif

/* The version of this header. qolv_version_number() gives the library's at run time; the major
   version is the shared library's SONAME (libqolv.so.MAJOR). */
#define QOLV_VERSION_MAJOR 0
#define QOLV_VERSION_MINOR 1
#define QOLV_VERSION_PATCH 0
#define QOLV_VERSION_STRING "0.1.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH, as qolv_version_number() returns it. */
#define QOLV_VERSION_NUMBER (QOLV_VERSION_MAJOR * 10000 + QOLV_VERSION_MINOR * 100 + QOLV_VERSION_PATCH)

#define QOLV_SAMPLE_RATE 44100 /* frames per second */
#define QOLV_CHANNELS 2        /* interleaved, left first */
#define QOLV_MAX_TRACKS 16

/* Result codes. */
enum {
    QOLV_OK = 0,
    QOLV_ERROR_NULL = -1,     /* a required pointer is null */
    QOLV_ERROR_RANGE = -2,    /* a value outside its range: a track, an order position, a gain */
    QOLV_ERROR_OVERFLOW = -3, /* a frame count whose size in bytes does not fit in a size_t */
    QOLV_ERROR_IMAGE = -4,    /* the data is not a valid song image; the message says why */
    QOLV_ERROR_FILE = -5,     /* the file could not be read; the message names it and why */
    QOLV_ERROR_MEMORY = -6,   /* not enough memory */
    QOLV_ERROR_INTERNAL = -7  /* an unexpected failure inside the library */
};

/* What the open functions report. code is QOLV_OK and message empty on success. */
#define QOLV_ERROR_MESSAGE_SIZE 256
typedef struct qolv_error {
    int code;
    char message[QOLV_ERROR_MESSAGE_SIZE]; /* NUL-terminated; cut short if longer */
} qolv_error;

/* An open song and its engine (several megabytes). Opaque. */
typedef struct qolv_song qolv_song;

/* ---- Version ---- */

/* The library's version as "MAJOR.MINOR.PATCH". */
QOLV_API const char* qolv_version(void);
/* The library's version as MAJOR * 10000 + MINOR * 100 + PATCH. */
QOLV_API int qolv_version_number(void);
/* A short English description of a result code (an unknown code has one too). */
QOLV_API const char* qolv_strerror(int code);

/* ---- Opening and closing ---- */

/* Opens a song from the image of `size` bytes at `data` (copied; see Ownership) and starts its
   playback at order position 0. Returns the song, or NULL with `err` filled: QOLV_ERROR_NULL
   (data is NULL), QOLV_ERROR_IMAGE (rejected image; the message names the field and its byte
   offset), QOLV_ERROR_MEMORY. `err` may be NULL. */
QOLV_API qolv_song* qolv_open_memory(const void* data, size_t size, qolv_error* err);
/* The same for the image in the file at `path`; QOLV_ERROR_FILE when it cannot be read. */
QOLV_API qolv_song* qolv_open_file(const char* path, qolv_error* err);
/* Releases the song and everything it holds. NULL is accepted and does nothing. */
QOLV_API void qolv_close(qolv_song* song);

/* ---- Rendering ---- */

/* Renders up to `frames` frames of interleaved 16-bit stereo (2 * frames samples) into
   `interleaved` and returns the number rendered. That is `frames`, unless a number of passes is
   set (qolv_set_passes) and fewer remain: then the rest, and 0 once playback has ended.
   The frames continue where the previous render call ended, whichever variant made it.
   On a bad argument it returns 0 and renders nothing: QOLV_ERROR_NULL (song, or interleaved
   with frames > 0, is NULL), QOLV_ERROR_OVERFLOW (2 * frames samples do not fit in a size_t);
   qolv_last_error(song) says which. */
QOLV_API size_t qolv_render_s16(qolv_song* song, int16_t* interleaved, size_t frames);

/* The same frames as floats: the master bus output before the clip and the 16-bit conversion,
   interleaved as qolv_render_s16 gives them, with the same return values and errors. Full scale
   is 1.0 and nothing is clipped: where the 16-bit form clips, the floats pass -1..1 (a gain may
   take them further; a song whose arithmetic overflows may even give infinities or NaN).
   The bus computes each value v in double precision; the float is v rounded to single precision,
   and the 16-bit sample is v clipped to -1..1, times 32767, truncated toward zero (0 for NaN).
   So trunc(clip(f) * 32767) of a float f is its 16-bit sample, except where f lies within half a
   float step of a 16-bit step (k / 32767): there the sample may be the neighbouring one. Exactly:
   the sample lies between the conversions of the two ends of the interval of doubles that round
   to f (half-way to each neighbouring float). A render of either form continues the other. */
QOLV_API size_t qolv_render_float(qolv_song* song, float* interleaved, size_t frames);

/* The result of the last call made on this song that can fail (QOLV_OK after a success), so
   that a render that returned 0 can be told from the end of playback. QOLV_ERROR_NULL for a
   NULL song. */
QOLV_API int qolv_last_error(const qolv_song* song);

/* ---- Information ---- */

typedef struct qolv_info {
    int tracks;           /* 0..16; a song without tracks plays silence */
    int patterns;
    int orders;           /* length of the order list */
    int instruments;
    int tempo;            /* beats per minute */
    int rows_per_beat;
    int samples_per_row;  /* a row lasts samples_per_row + 1 frames */
    int samples_per_tick;
    uint64_t pass_frames; /* frames of one pass of the order list */
    int sample_rate;      /* QOLV_SAMPLE_RATE */
} qolv_info;

/* Fills `info`. QOLV_ERROR_NULL when song or info is NULL. */
QOLV_API int qolv_get_info(const qolv_song* song, qolv_info* info);

typedef struct qolv_position {
    int order;       /* order-list index, from 0 */
    int pattern;     /* the pattern the order list names there */
    int row;         /* from 0 */
    uint64_t frame;  /* frames rendered since the song was opened */
} qolv_position;

/* The position of the frame rendered last (before any frame: the start, order 0 row 0, with
   frame 0). QOLV_ERROR_NULL when song or position is NULL. */
QOLV_API int qolv_get_position(const qolv_song* song, qolv_position* position);

/* The number of voices sounding now (0..256), or QOLV_ERROR_NULL. */
QOLV_API int qolv_sounding_voices(const qolv_song* song);

typedef struct qolv_peaks {
    /* The largest |left| or |right| of each track as it enters the mix, before the master
       volume; 1.0 is 16-bit full scale. A muted track's meter still shows what it plays;
       0 for tracks the song does not have. */
    float track[QOLV_MAX_TRACKS];
    /* The largest |sample| of the output before the clip; 1.0 is full scale. */
    float master;
    /* Output samples beyond full scale, which the 16-bit conversion clipped. */
    uint64_t clipped;
} qolv_peaks;

/* The meters since the previous call (or since the song was opened), then cleared. `peaks` may
   be NULL to clear them only. QOLV_ERROR_NULL for a NULL song. */
QOLV_API int qolv_take_peaks(qolv_song* song, qolv_peaks* peaks);

/* ---- Control ---- */

/* Ends playback after `passes` passes of the order list, counted in frames from the opening of
   the song (passes * pass_frames frames, as qolv-render --loops renders; jumps do not change
   it). 0, the default, plays for ever, the song looping as in the player. A count already
   passed ends playback at once. QOLV_ERROR_NULL for a NULL song. */
QOLV_API int qolv_set_passes(qolv_song* song, uint32_t passes);

/* When the row being played ends, playback goes on at row 0 of order position `order`, and every
   sounding voice is released as a note-off releases it (what the player's position keys do).
   QOLV_ERROR_RANGE, changing nothing, when order is outside 0..orders-1. */
QOLV_API int qolv_jump(qolv_song* song, int order);

/* Mutes (muted != 0) or unmutes a track: its sound leaves the mix and the effect sends from the
   next frame on, while the track runs on unheard. QOLV_ERROR_RANGE when track is outside
   0..tracks-1. */
QOLV_API int qolv_set_track_muted(qolv_song* song, int track, int muted);
/* 1 when the track is muted, 0 when not, or QOLV_ERROR_NULL / QOLV_ERROR_RANGE. */
QOLV_API int qolv_track_muted(const qolv_song* song, int track);

/* A gain on the master bus output before the clip and the 16-bit conversion, in dB, from -96
   to +24. 0, the default, is no gain at all: the output the song alone makes.
   QOLV_ERROR_RANGE for a value outside -96..24 or not a number. */
QOLV_API int qolv_set_gain_db(qolv_song* song, double db);
/* The gain in dB (0 for a NULL song). */
QOLV_API double qolv_gain_db(const qolv_song* song);

/* The number of threads that render this song: 1, the default, renders on the calling thread
   only; N > 1 renders each block's tracks on the calling thread and N - 1 workers of the song's
   own (started here, parked between renders, ended by qolv_close or another call); 0 lets the
   library choose (the cores this process may run on, at most what the song can use). The output
   is the same for every value. Call it between renders. QOLV_ERROR_RANGE outside 0..64;
   QOLV_ERROR_MEMORY when no worker could be started (the song then renders on the calling
   thread). */
QOLV_API int qolv_set_threads(qolv_song* song, int threads);
/* The thread setting (0 for a NULL song). */
QOLV_API int qolv_threads(const qolv_song* song);

#ifdef __cplusplus
}
#endif

#endif /* QOLV_QOLV_H */
