/* render_wav: renders one pass of a QOLV song image to a 16-bit stereo WAV file.
   Build: cc render_wav.c $(pkg-config --cflags --libs qolv) -o render_wav */
#include <qolv/qolv.h>
#include <stdio.h>
#include <string.h>

/* Stores the low bytes of v, lowest first, whatever the machine's byte order: 0x1234 in 2 bytes
   becomes 34 12. */
static void put(unsigned char* p, unsigned long v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

int main(int argc, char** argv) {
    if (argc != 3) { fprintf(stderr, "usage: render_wav IMAGE OUT.wav\n"); return 2; }
    qolv_error err;
    qolv_song* song = qolv_open_file(argv[1], &err);
    if (!song) { fprintf(stderr, "render_wav: %s\n", err.message); return 1; }
    qolv_info info;
    QOLV_INIT_SIZE(info);
    qolv_get_info(song, &info);
    qolv_set_passes(song, 1);
    /* WAV sizes are 32-bit and the RIFF size is 36 + bytes, so at 4 bytes a frame the limit is
       1073741814 frames. Checking before the multiplication also keeps bytes from wrapping where
       unsigned long has 32 bits. */
    if (info.pass_frames > (0xFFFFFFFFu - 36) / 4) { fprintf(stderr, "render_wav: too long for WAV\n"); return 1; }
    unsigned long bytes = (unsigned long)info.pass_frames * 4;

    unsigned char header[44];
    /* The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data. */
    memcpy(header, "RIFF", 4), put(header + 4, 36 + bytes, 4), memcpy(header + 8, "WAVEfmt ", 8);
    put(header + 16, 16, 4), put(header + 20, 1, 2), put(header + 22, QOLV_CHANNELS, 2);
    put(header + 24, QOLV_SAMPLE_RATE, 4), put(header + 28, QOLV_SAMPLE_RATE * 4, 4);
    put(header + 32, 4, 2), put(header + 34, 16, 2), memcpy(header + 36, "data", 4), put(header + 40, bytes, 4);
    FILE* out = fopen(argv[2], "wb");
    if (!out || fwrite(header, 1, 44, out) != 44) { perror(argv[2]); return 1; }

    int16_t frames[4096 * 2];
    unsigned char little[sizeof frames];
    size_t n;
    while ((n = qolv_render_s16(song, frames, 4096)) > 0) {
        /* A frame is two samples, so n frames fill 4 * n bytes of little. */
        for (size_t i = 0; i < 2 * n; ++i) put(little + 2 * i, (unsigned long)(uint16_t)frames[i], 2);
        if (fwrite(little, 4, n, out) != n) { perror(argv[2]); return 1; }
    }
    qolv_close(song);
    /* Closing flushes what stdio still buffers, so a write error may first show here. */
    if (fclose(out) != 0) { perror(argv[2]); return 1; }
    return 0;
}
