/* sdl_play: plays a QOLV song image through an SDL2 audio callback, showing the position.
   Build: cc sdl_play.c $(pkg-config --cflags --libs qolv sdl2) -o sdl_play
   Usage: sdl_play IMAGE [PASSES]   (PASSES 0 plays for ever; the default is 1) */
#include <SDL.h>
#include <qolv/qolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct player {
    qolv_song* song;
    SDL_atomic_t finished;
};

/* Runs on SDL's audio thread. The song is used by one thread at a time: the main thread
   only touches it with the device locked, which keeps this callback out. */
static void fill(void* userdata, Uint8* stream, int len) {
    struct player* p = userdata;
    size_t frames = (size_t)len / 4;
    size_t got = qolv_render_s16(p->song, (int16_t*)(void*)stream, frames);
    if (got < frames) {
        memset(stream + got * 4, 0, (frames - got) * 4);
        SDL_AtomicSet(&p->finished, 1);
    }
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: sdl_play IMAGE [PASSES]\n");
        return 2;
    }
    qolv_error err;
    struct player p;
    p.song = qolv_open_file(argv[1], &err);
    if (!p.song) {
        fprintf(stderr, "sdl_play: %s\n", err.message);
        return 1;
    }
    SDL_AtomicSet(&p.finished, 0);
    qolv_set_passes(p.song, argc == 3 ? (uint32_t)strtoul(argv[2], NULL, 10) : 1);

    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        fprintf(stderr, "sdl_play: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec want, have;
    SDL_zero(want);
    want.freq = QOLV_SAMPLE_RATE;
    want.format = AUDIO_S16SYS; /* the library's int16_t, in the machine's byte order */
    want.channels = QOLV_CHANNELS;
    want.samples = 1024;
    want.callback = fill;
    want.userdata = &p;
    /* No allowed changes: SDL converts to whatever the device plays. */
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(NULL, 0, &want, &have, 0);
    if (device == 0) {
        fprintf(stderr, "sdl_play: %s\n", SDL_GetError());
        return 1;
    }
    SDL_PauseAudioDevice(device, 0);
    while (!SDL_AtomicGet(&p.finished)) {
        qolv_position pos;
        QOLV_INIT_SIZE(pos);
        SDL_LockAudioDevice(device);
        qolv_get_position(p.song, &pos);
        SDL_UnlockAudioDevice(device);
        printf("\r%02d:%02d", pos.order, pos.row);
        fflush(stdout);
        SDL_Delay(100);
    }
    printf("\n");
    SDL_CloseAudioDevice(device);
    SDL_Quit();
    qolv_close(p.song);
    return 0;
}
