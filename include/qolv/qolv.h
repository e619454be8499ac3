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
 *   qolv_version, qolv_version_number, qolv_strerror and qolv_probe may be called from any
 *   thread at any time.
 *
 * Real time
 *   Once a song is open and its threads are set (qolv_set_threads), qolv_render_s16 and
 *   qolv_render_float at 44100 frames per second allocate no memory, take no lock and make no
 *   system call: they may run on an audio callback. With worker threads, the rendering thread
 *   hands each block to the workers through atomic flags and waits for them (spinning, then
 *   sleeping on the workers' side only). A render that takes a swapped song (qolv_swap_memory)
 *   at its row boundary allocates nothing; the swapped-out song is released by a later call
 *   that is not a render (qolv_swap_memory, qolv_swap_retained, qolv_restart, qolv_close).
 *   At another output rate (qolv_set_sample_rate) the frames pass through libsoxr, whose
 *   processing this library does not promise to be free of allocation. Everything else (open,
 *   seek, restart, swap, rate, threads) may allocate and is not meant for an audio callback.
 *
 * Memory
 *   An open song's engine reserves about 10 MiB, but only the parts the song uses become
 *   resident: about 1 MiB for a small song, 2 MiB for the built-in song once opened and 5 MiB
 *   after 10 s of its play (its reverb, delays and choruses), 8.5 MiB for a song that uses every
 *   effect line. Add its image (kept for qolv_restart), its decoded samples and, after a
 *   qolv_swap_memory, a second engine of the same kind that loads swapped images. Each worker thread has the
 *   system's default stack. qolv_probe builds no engine: it costs about the image's decoded
 *   size.
 *
 * Structs that grow
 *   qolv_info, qolv_position and qolv_peaks begin with a `size` field: set it to sizeof the
 *   struct before the call (QOLV_INIT_SIZE does so). The library fills the first `size` bytes
 *   it knows of and sets the caller's bytes beyond the ones it knows to 0, so that a program
 *   built against an older or newer header works with this library. A size below 4 is
 *   QOLV_ERROR_RANGE.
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
#define QOLV_VERSION_MAJOR 1
#define QOLV_VERSION_MINOR 0
#define QOLV_VERSION_PATCH 0
#define QOLV_VERSION_STRING "1.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH, as qolv_version_number() returns it. */
#define QOLV_VERSION_NUMBER (QOLV_VERSION_MAJOR * 10000 + QOLV_VERSION_MINOR * 100 + QOLV_VERSION_PATCH)

#define QOLV_SAMPLE_RATE 44100 /* the engine's frames per second, the default output rate */
#define QOLV_MIN_SAMPLE_RATE 8000
#define QOLV_MAX_SAMPLE_RATE 192000
#define QOLV_CHANNELS 2        /* interleaved, left first */
#define QOLV_MAX_TRACKS 16     /* of a song image today; qolv_peaks does not depend on it */
#define QOLV_MAX_THREADS 32    /* more threads than this cannot help a song (see qolv_set_threads) */
/* Files larger than this are refused by qolv_open_file before they are read. */
#define QOLV_MAX_FILE_BYTES (1u << 30)

/* Sets the size field of a growable struct: qolv_info info; QOLV_INIT_SIZE(info); */
#define QOLV_INIT_SIZE(s) ((s).size = (uint32_t)sizeof(s))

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
/* The same for the image in the file at `path`; QOLV_ERROR_FILE when it cannot be read. The
   file is looked at (stat, then fstat once open) before it is read: anything but a regular
   file (a directory, a device, a FIFO, a socket) and a file larger than QOLV_MAX_FILE_BYTES are
   refused at once with QOLV_ERROR_FILE, and the file is opened without blocking (O_NONBLOCK),
   so that a FIFO with no writer does not hold the call. */
QOLV_API qolv_song* qolv_open_file(const char* path, qolv_error* err);

/* The loader's warnings: values the image holds that it accepted as they are but that look
   unintended (for instance a compressed sample block shorter than its zone). `offset` is the
   byte offset of the field in the image. The message is valid for the call only. */
typedef void (*qolv_warning_fn)(void* user, const char* message, size_t offset);

/* Options of qolv_open_memory_ex and qolv_open_file_ex. Set size to sizeof(qolv_open_options)
   and every field you do not use to 0 (memset, or = {sizeof(qolv_open_options)}); fields added
   later are then 0 too, which keeps their default. */
typedef struct qolv_open_options {
    uint32_t size;
    qolv_warning_fn warning; /* called once per warning during the open, on the calling thread; may be NULL */
    void* warning_user;      /* passed to warning */
    int sample_rate;         /* output rate as for qolv_set_sample_rate; 0 means 44100 */
} qolv_open_options;

/* qolv_open_memory and qolv_open_file with options (NULL: none). A size below 4, or an option
   out of its range, is QOLV_ERROR_RANGE. A rejected image reports its warnings before it
   fails. */
QOLV_API qolv_song* qolv_open_memory_ex(const void* data, size_t size, const qolv_open_options* options,
                                        qolv_error* err);
QOLV_API qolv_song* qolv_open_file_ex(const char* path, const qolv_open_options* options, qolv_error* err);

/* Whether the image would open: QOLV_OK, or the code and message qolv_open_memory gives for it,
   without building an engine (it parses the image and checks it as the open does, in far less
   memory and time). err may be NULL. */
QOLV_API int qolv_probe(const void* data, size_t size, qolv_error* err);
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
    uint32_t size;        /* sizeof(qolv_info), set by the caller */
    int tracks;           /* 0..16; a song without tracks plays silence */
    int patterns;
    int orders;           /* length of the order list */
    int instruments;
    int tempo;            /* beats per minute */
    int rows_per_beat;
    int samples_per_row;  /* a row lasts samples_per_row + 1 frames */
    int samples_per_tick;
    uint64_t pass_frames; /* frames of one pass of the order list, at 44100 */
    int sample_rate;      /* the output rate (qolv_set_sample_rate) */
} qolv_info;

/* Fills `info`. QOLV_ERROR_NULL when song or info is NULL. */
QOLV_API int qolv_get_info(const qolv_song* song, qolv_info* info);

typedef struct qolv_position {
    uint32_t size;       /* sizeof(qolv_position), set by the caller */
    int order;           /* order-list index, from 0 */
    int pattern;         /* the pattern the order list names there */
    int row;             /* from 0 */
    uint64_t frame;      /* frames returned since the start of playback, at the output rate
                            (qolv_tell) */
    uint64_t pass_frame; /* where the engine frame rendered last lies in one pass of the order
                            list, in 44100 Hz frames from the start of order position 0: the rows
                            before its row, and its row's frames up to it (0 before any frame) */
} qolv_position;

/* The position of the frame rendered last (before any frame: the start, order 0 row 0, with
   frame 0). At another output rate, the engine's position runs ahead of the output by the
   resampler's delay. QOLV_ERROR_NULL when song or position is NULL. */
QOLV_API int qolv_get_position(const qolv_song* song, qolv_position* position);

/* The frames of one pass of the order list (at 44100) before the start of order position
   `order`: where the song reaches row 0 of that position when played from its start without
   jumps. 0 for a NULL song or a position outside the order list. */
QOLV_API uint64_t qolv_order_frame(const qolv_song* song, int order);

/* The number of voices sounding now (0..256), or QOLV_ERROR_NULL. */
QOLV_API int qolv_sounding_voices(const qolv_song* song);

typedef struct qolv_peaks {
    uint32_t size;      /* sizeof(qolv_peaks), set by the caller */
    /* In: the number of floats at `track` (0 with track NULL: no track meters). Out: the
       song's track count; the meters of min(in, out) tracks are written. */
    int track_count;
    /* The caller's array: the largest |left| or |right| of each track as it enters the mix,
       before the track's gain and the master volume; 1.0 is 16-bit full scale. A muted track's
       meter still shows what it plays. */
    float* track;
    /* The largest |sample| of the output before the clip; 1.0 is full scale. */
    float master;
    /* Output samples beyond full scale, which the 16-bit conversion clipped. */
    uint64_t clipped;
} qolv_peaks;

/* The meters since the previous call (or since the song was opened), then cleared. `peaks` may
   be NULL to clear them only. QOLV_ERROR_NULL for a NULL song, QOLV_ERROR_RANGE for a negative
   track_count or a size below 4. */
QOLV_API int qolv_take_peaks(qolv_song* song, qolv_peaks* peaks);

/* ---- Seeking and time ---- */

/* Puts the song where a song opened afresh (with the same controls set: mutes, solos, gains,
   passes, output rate) is after rendering and discarding `frame` frames: the frames rendered
   next are that song's, bit for bit. The frames are counted at the output rate from the start
   of playback, as qolv_tell counts them. It renders the frames in between on the song's threads
   without converting them, going on from the present frame when the song has only rendered
   since its start (no jump, swap or control change), else from a restart; a seek beyond the
   passes set ends playback (qolv_tell then gives the end). A pending swap is taken first (see
   qolv_restart). It takes the time of rendering the frames in between (for the built-in song
   about a hundredth of their duration on one core), so a far seek takes long. Seeking to 0 is
   qolv_restart. QOLV_ERROR_MEMORY when a restart could not allocate (the song is then as it
   was). */
QOLV_API int qolv_seek(qolv_song* song, uint64_t frame);
/* qolv_seek to `seconds` * rate rounded to the nearest frame. QOLV_ERROR_RANGE for a negative
   value, one that is not a number, or one beyond 2^53 frames. */
QOLV_API int qolv_seek_seconds(qolv_song* song, double seconds);
/* The frame about to be rendered, counted at the output rate from the start of playback: the
   frames returned since the open or the last restart; `frame` after qolv_seek(frame). 0 for a
   NULL song. */
QOLV_API uint64_t qolv_tell(const qolv_song* song);
/* The same state as a fresh open of the song's image (the one swapped in last, a pending swap
   taken), keeping the controls set: mutes, solos, gains, passes, threads, output rate. Swapped
   out songs are released. QOLV_ERROR_MEMORY leaves the song as it was. */
QOLV_API int qolv_restart(qolv_song* song);

/* ---- Swapping the song while it plays ---- */

/* Loads the image of `size` bytes at `data` (copied) to take the playing song's place when the
   row being played ends: the new song's tables take over at the same order position and row
   (order position 0 or row 0 where the new song is shorter), the voices sounding go on and a
   pending jump lands in the new song. If the sequencer is between rows (the last frame ended a
   row, or nothing has been rendered yet), the swap is taken before the next frame. A swap asked
   for before the last took place replaces it. A rejected image changes nothing:
   QOLV_ERROR_IMAGE with the loader's reason in err. The song's info, qolv_restart and a seek
   that restarts use the new image from then on. */
QOLV_API int qolv_swap_memory(qolv_song* song, const void* data, size_t size, qolv_error* err);
/* 1 while a swap asked for has not taken place, 0 when none waits, or QOLV_ERROR_NULL. */
QOLV_API int qolv_swap_pending(const qolv_song* song);
/* Songs swapped out and still kept because a sounding voice may read their samples (they are
   released by qolv_swap_memory, qolv_restart and qolv_close once no voice does), or
   QOLV_ERROR_NULL. */
QOLV_API int qolv_swap_retained(qolv_song* song);

/* ---- Output rate ---- */

/* The rate of the frames the render functions return, QOLV_MIN_SAMPLE_RATE..QOLV_MAX_SAMPLE_RATE
   (else QOLV_ERROR_RANGE, changing nothing). At 44100, the default, the frames are the engine's
   own, bit for bit. At any other rate they are the engine's float output converted by libsoxr
   at its very high quality (see the library's documentation for the measured passband and
   stopband), then clipped and converted to 16 bits as at 44100. The output starts again from
   the start of playback at the new rate: it restarts the song (QOLV_ERROR_MEMORY leaves the
   song as it was). Setting the rate in effect does nothing. */
QOLV_API int qolv_set_sample_rate(qolv_song* song, int hz);
/* The output rate (0 for a NULL song). */
QOLV_API int qolv_sample_rate(const qolv_song* song);

/* ---- Control ---- */

/* Ends playback after `passes` passes of the order list, counted in frames from the opening of
   the song (passes * pass_frames frames, as qolv-render --loops renders; jumps do not change
   it). 0, the default, plays for ever, the song looping as in the player. A count already
   passed ends playback at once. QOLV_ERROR_NULL for a NULL song. */
QOLV_API int qolv_set_passes(qolv_song* song, uint32_t passes);

/* When the row being played ends, playback goes on at row 0 of order position `order`, and every
   sounding voice is released as a note-off releases it (what the player's position keys do).
   Exactly: the jump takes the place of the row that follows the row of the next frame to be
   rendered. When the last render ended inside a row, that is the rest of that row; when it ended
   on a row boundary (the last frame was its row's last), the row after it has begun for the
   sequencer: it still plays whole and the jump follows it. A second jump before the
   first took place replaces it. QOLV_ERROR_RANGE, changing nothing, when order is outside
   0..orders-1. */
QOLV_API int qolv_jump(qolv_song* song, int order);

/* Mutes (muted != 0) or unmutes a track: its sound leaves the mix and the effect sends from the
   next frame on, while the track runs on unheard. QOLV_ERROR_RANGE when track is outside
   0..tracks-1. */
QOLV_API int qolv_set_track_muted(qolv_song* song, int track, int muted);
/* 1 when the track is muted, 0 when not, or QOLV_ERROR_NULL / QOLV_ERROR_RANGE. */
QOLV_API int qolv_track_muted(const qolv_song* song, int track);

/* Solos (solo != 0) or unsolos a track: while any track is soloed, every track that is not is
   left out of the mix and the sends as a muted track is (a muted track stays muted when
   soloed). QOLV_ERROR_RANGE when track is outside 0..tracks-1. */
QOLV_API int qolv_set_track_solo(qolv_song* song, int track, int solo);
/* 1 when the track is soloed, 0 when not, or QOLV_ERROR_NULL / QOLV_ERROR_RANGE. */
QOLV_API int qolv_track_solo(const qolv_song* song, int track);

/* A gain on one track as it enters the mix and the sends, in dB from -96 to +24; 0, the
   default, leaves the track exactly as the song makes it. QOLV_ERROR_RANGE for a track outside
   0..tracks-1, or a value outside -96..24 or not a number. */
QOLV_API int qolv_set_track_gain_db(qolv_song* song, int track, double db);
/* The track's gain in dB (0 for a NULL song or a track out of range). */
QOLV_API double qolv_track_gain_db(const qolv_song* song, int track);

/* A gain on the master bus output before the clip and the 16-bit conversion, in dB, from -96
   to +24. 0, the default, is no gain at all: the output the song alone makes.
   QOLV_ERROR_RANGE for a value outside -96..24 or not a number. */
QOLV_API int qolv_set_gain_db(qolv_song* song, double db);
/* The gain in dB (0 for a NULL song). */
QOLV_API double qolv_gain_db(const qolv_song* song);

/* The number of threads that render this song: 1, the default, renders on the calling thread
   only; N > 1 renders each block's tracks on the calling thread and N - 1 workers of the song's
   own (started here, parked between renders, ended by qolv_close or another call); 0 lets the
   library choose (the cores this process may run on, at most what the song can use: 2 per
   track). The output is the same for every value. A block has at most QOLV_MAX_THREADS tasks,
   so a request above that uses QOLV_MAX_THREADS threads. Call it between renders.
   QOLV_ERROR_RANGE outside 0..64; QOLV_ERROR_MEMORY when no worker could be started (the song
   then renders on the calling thread). */
QOLV_API int qolv_set_threads(qolv_song* song, int threads);
/* The number of threads rendering the song now, the calling one included: 1 by default, the
   count the library chose after qolv_set_threads(song, 0), at most QOLV_MAX_THREADS (0 for a
   NULL song). */
QOLV_API int qolv_threads(const qolv_song* song);

#ifdef __cplusplus
}
#endif

#endif /* QOLV_QOLV_H */
