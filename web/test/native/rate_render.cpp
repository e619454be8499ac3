// Writes a song's first frames at an output rate set with qolv_set_sample_rate, as raw
// interleaved 16-bit little-endian samples on standard output.
//   rate_render IMAGE RATE FRAMES
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "qolv/qolv.h"

// The whole image is loaded and the whole output rendered in memory before anything is written, so
// standard output carries only samples and messages go to standard error.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rate_render IMAGE RATE FRAMES\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "rate_render: cannot open %s\n", argv[1]);
        return 1;
    }
    const std::vector<char> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    qolv_error err{};
    qolv_song* song = qolv_open_memory(image.data(), image.size(), &err);
    if (!song) {
        std::fprintf(stderr, "rate_render: %s\n", err.message);
        return 1;
    }
    // Set before the first render so that every frame comes out at this rate; atoi turns text
    // without a leading number into 0.
    if (qolv_set_sample_rate(song, std::atoi(argv[2])) != QOLV_OK) {
        std::fprintf(stderr, "rate_render: rate %s refused\n", argv[2]);
        qolv_close(song);
        return 1;
    }
    const size_t frames = std::strtoull(argv[3], nullptr, 10);
    std::vector<int16_t> out(2 * frames);
    size_t done = 0;
    while (done < frames) {
        // A call may return fewer frames than asked; with 100 done, the next starts at sample 200,
        // two per frame.
        const size_t n = qolv_render_s16(song, out.data() + 2 * done, frames - done);
        if (n == 0) break;
        done += n;
    }
    qolv_close(song);
    std::fwrite(out.data(), sizeof(int16_t), 2 * done, stdout);
    // A short render is still written, but exits with 1.
    return done == frames ? 0 : 1;
}
