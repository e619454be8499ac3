/* seek_progress: seeks into a QOLV song image and renders from there to a raw 16-bit stereo
   file, showing a progress bar on stderr.
   Usage: seek_progress IMAGE SECONDS LENGTH_SECONDS OUT.raw [RATE]
   Build: cc seek_progress.c $(pkg-config --cflags --libs qolv) -o seek_progress */
#include <qolv/qolv.h>
#include <stdio.h>
#include <stdlib.h>

static void bar(double done, double total) {
    const int width = 40;
    const int filled = total > 0 ? (int)(width * done / total) : width;
    fprintf(stderr, "\r[");
    for (int i = 0; i < width; ++i) fputc(i < filled ? '#' : ' ', stderr);
    fprintf(stderr, "] %5.1f / %.1f s", done, total);
}

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: seek_progress IMAGE SECONDS LENGTH_SECONDS OUT.raw [RATE]\n");
        return 2;
    }
    qolv_error err;
    qolv_song* song = qolv_open_file(argv[1], &err);
    if (!song) { fprintf(stderr, "seek_progress: %s\n", err.message); return 1; }
    const int rate = argc == 6 ? atoi(argv[5]) : QOLV_SAMPLE_RATE;
    if (qolv_set_sample_rate(song, rate) != QOLV_OK) { fprintf(stderr, "seek_progress: bad rate\n"); return 1; }
    /* The seek renders what lies before the point, without converting it. */
    if (qolv_seek_seconds(song, atof(argv[2])) != QOLV_OK) { fprintf(stderr, "seek_progress: bad time\n"); return 1; }
    const double length = atof(argv[3]);
    const uint64_t start = qolv_tell(song);
    const uint64_t frames = (uint64_t)(length * rate);
    FILE* out = fopen(argv[4], "wb");
    if (!out) { perror(argv[4]); return 1; }
    int16_t buffer[4096 * 2];
    for (uint64_t done = 0; done < frames;) {
        const size_t ask = frames - done < 4096 ? (size_t)(frames - done) : 4096;
        const size_t n = qolv_render_s16(song, buffer, ask);
        if (n == 0) break;
        fwrite(buffer, 4, n, out); /* little-endian machines */
        done += n;
        bar((double)(qolv_tell(song) - start) / rate, length);
    }
    qolv_position pos;
    QOLV_INIT_SIZE(pos);
    qolv_get_position(song, &pos);
    fprintf(stderr, "\nended at order %d row %d, %.3f s into the pass\n", pos.order, pos.row,
            (double)pos.pass_frame / QOLV_SAMPLE_RATE);
    fclose(out);
    qolv_close(song);
    return 0;
}
