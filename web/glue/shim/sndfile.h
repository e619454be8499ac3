/* The part of libsndfile's interface the song compiler uses, for the browser build, where
 * libsndfile is not available: sound files in memory through virtual I/O, read as 16-bit
 * samples, and 16-bit WAV written. The reader takes RIFF WAVE files holding integer PCM of 8, 16,
 * 24 or 32 bits (plain or WAVE_FORMAT_EXTENSIBLE) and converts them as libsndfile does (8 bits
 * offset and shifted up, wider samples keep their top 16 bits); anything else (float WAV, FLAC,
 * AIFF, ...) is refused with a reason. */
#ifndef QOLV_WEB_SNDFILE_H
#define QOLV_WEB_SNDFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t sf_count_t;
typedef struct SNDFILE_tag SNDFILE;

typedef struct SF_INFO {
    sf_count_t frames;
    int samplerate;
    int channels;
    int format;
    int sections;
    int seekable;
} SF_INFO;

typedef sf_count_t (*sf_vio_get_filelen)(void* user_data);
typedef sf_count_t (*sf_vio_seek)(sf_count_t offset, int whence, void* user_data);
typedef sf_count_t (*sf_vio_read)(void* ptr, sf_count_t count, void* user_data);
typedef sf_count_t (*sf_vio_write)(const void* ptr, sf_count_t count, void* user_data);
typedef sf_count_t (*sf_vio_tell)(void* user_data);

typedef struct SF_VIRTUAL_IO {
    sf_vio_get_filelen get_filelen;
    sf_vio_seek seek;
    sf_vio_read read;
    sf_vio_write write;
    sf_vio_tell tell;
} SF_VIRTUAL_IO;

enum {
    SFM_READ = 0x10,
    SFM_WRITE = 0x20,
    SF_FORMAT_WAV = 0x010000,
    SF_FORMAT_PCM_16 = 0x0002
};

SNDFILE* sf_open_virtual(SF_VIRTUAL_IO* sfvirtual, int mode, SF_INFO* sfinfo, void* user_data);
const char* sf_strerror(SNDFILE* sndfile);
sf_count_t sf_readf_short(SNDFILE* sndfile, short* ptr, sf_count_t frames);
sf_count_t sf_write_short(SNDFILE* sndfile, const short* ptr, sf_count_t items);
int sf_close(SNDFILE* sndfile);

#ifdef __cplusplus
}
#endif

#endif
