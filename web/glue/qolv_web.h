/* The browser build's additions to libqolv (<qolv/qolv.h>): what the live editor and the
 * page need that the library does not give. Plain C, every name prefixed qolv_web_.
 *
 * A qolv_web_live takes over a song opened with qolv_open_memory: the song is used through the
 * library's functions as before (position, meters, mutes, jumps, passes), but rendered through
 * qolv_web_render_float, which takes a song swapped in at the next row. Closing the live
 * handle closes the song. One thread at a time, as for the song itself. */
#ifndef QOLV_WEB_LIVE_H
#define QOLV_WEB_LIVE_H

#include <stddef.h>
#include <stdint.h>

#include "qolv/qolv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qolv_web_live qolv_web_live;

/* Takes over `song` (NULL on a NULL song or without memory; the song is then still the
   caller's). */
qolv_web_live* qolv_web_live_open(qolv_song* song);
/* Closes the song and everything held for it. NULL does nothing. */
void qolv_web_live_close(qolv_web_live* live);

/* Loads the image of `size` bytes at `data` (copied) to take the playing song's place when the
   row being played ends: the new song's tables take over at the same order position and row
   (order position 0 or row 0 where the new song is shorter), the voices sounding go on, a jump
   asked for lands in the new song. A swap asked for before the last took place replaces it.
   A rejected image changes nothing: QOLV_ERROR_IMAGE with the loader's reason in `err`. */
int qolv_web_swap_memory(qolv_web_live* live, const void* data, size_t size, qolv_error* err);
/* 1 while a swap asked for has not taken place yet, 0 when none is waiting. */
int qolv_web_swap_pending(const qolv_web_live* live);
/* Songs swapped out and still kept because a sounding voice reads their samples. */
int qolv_web_retained_songs(const qolv_web_live* live);

/* The song's 16-bit frames as floats (each sample / 32767), with the swap: the frames up to the
   row boundary, the swap, the rest. */
size_t qolv_web_render_float(qolv_web_live* live, float* interleaved, size_t frames);

/* Where the frame rendered last lies in one pass of the order list, in frames from the start
   of order position 0 (the position's rows before it, and the frames of its row up to it). */
uint64_t qolv_web_pass_frame(const qolv_web_live* live);

/* The frames of one pass before the start of order position `order` (0 for a position outside
   the order list): where the seek bar marks the positions. */
uint64_t qolv_web_order_frame(const qolv_web_live* live, int order);

#ifdef __cplusplus
}
#endif

#endif
