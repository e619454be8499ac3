/* The page's bindings over libqolv (<qolv/qolv.h>), plain C, every name prefixed qolv_web_.
 * The page uses the library's own functions for everything else: the swap at the next row
 * (qolv_swap_memory), the place in the pass (qolv_position's pass_frame), the order positions'
 * starts (qolv_order_frame), seeking, meters and controls. */
#ifndef QOLV_WEB_H
#define QOLV_WEB_H

#include <stddef.h>
#include <stdint.h>

#include "qolv/qolv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Renders up to `frames` frames with qolv_render_s16 (so a pending swap is taken at its row)
   and writes them as floats, each sample / 32767; NULL `interleaved` discards them. Returns the
   frames rendered (fewer once the passes set are over), 0 for a NULL song. */
size_t qolv_web_render_float(qolv_song* song, float* interleaved, size_t frames);

#ifdef __cplusplus
}
#endif

#endif
