// Drives the page's bindings and the library natively, under the sanitizers, as the worklet
// does: songs rendered in 128-frame quanta through qolv_web_render_float, swapped at the next
// row (qolv_swap_memory) (also in bursts, with sample songs whose voices read the old tables), jumped,
// and closed with swaps pending.
//   glue_test IMAGE OTHER_IMAGE SAMPLE_IMAGE
// Prints one line per check and "N passed, N failed"; the sanitizers end it at any memory or
// undefined-behaviour error.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qolv/qolv.h"
#include "qolv_web.h"

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s - %s\n", ok ? "ok" : "FAIL", what.c_str());
    (ok ? passed : failed) += 1;
}

using Bytes = std::vector<uint8_t>;

Bytes readAll(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

qolv_song* openLive(const Bytes& image) { return qolv_open_memory(image.data(), image.size(), nullptr); }

// `frames` frames through the web render in pieces of `quantum`, as the library's floats.
std::vector<float> render(qolv_song* live, size_t frames, size_t quantum = 128) {
    std::vector<float> out(2 * frames);
    size_t done = 0;
    while (done < frames) {
        const size_t n = qolv_web_render_float(live, out.data() + 2 * done, std::min(quantum, frames - done));
        if (n == 0) break;
        done += n;
    }
    out.resize(2 * done);
    return out;
}

// The same frames straight from the library, 16-bit in 441-frame calls, in the float form.
std::vector<float> libraryFloats(const Bytes& image, size_t frames) {
    qolv_song* song = qolv_open_memory(image.data(), image.size(), nullptr);
    std::vector<int16_t> s16(2 * frames);
    for (size_t done = 0; done < frames;) done += qolv_render_s16(song, s16.data() + 2 * done, std::min<size_t>(441, frames - done));
    qolv_close(song);
    std::vector<float> out(2 * frames);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(static_cast<double>(s16[i]) / 32767.0);
    return out;
}

qolv_position positionOf(qolv_song* song) {
    qolv_position p{};
    p.size = sizeof p;
    qolv_get_position(song, &p);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: glue_test IMAGE OTHER_IMAGE SAMPLE_IMAGE\n");
        return 2;
    }
    const Bytes image = readAll(argv[1]), other = readAll(argv[2]), sampled = readAll(argv[3]);
    qolv_error err{};
    const size_t frames = 44100 * 3;
    const std::vector<float> reference = libraryFloats(image, frames);

    float none[2] = {1.0f, 1.0f};
    check(qolv_web_render_float(nullptr, none, 1) == 0 && none[0] == 1.0f, "no song, no frames");
    check(qolv_swap_memory(nullptr, image.data(), image.size(), &err) == QOLV_ERROR_NULL && err.code == QOLV_ERROR_NULL,
          "a swap on no song: a null error");

    {
        qolv_song* live = openLive(image);
        check(render(live, frames) == reference, "3 s in 128-frame quanta equal the library's frames");
        qolv_close(live);
    }
    {
        // A rejected image: the reason, nothing waiting, and the song plays on as before.
        qolv_song* live = openLive(image);
        std::vector<float> a = render(live, 30000);
        const uint8_t junk[] = {'Q', 'O', 'L', 'V', 1, 2, 3};
        const int code = qolv_swap_memory(live, junk, sizeof junk, &err);
        check(code == QOLV_ERROR_IMAGE && err.code == QOLV_ERROR_IMAGE && err.message[0] != 0 && !qolv_swap_pending(live),
              std::string("a cut image is refused with the loader's reason (") + err.message + ")");
        std::vector<float> b = render(live, frames - 30000);
        a.insert(a.end(), b.begin(), b.end());
        check(a == reference, "after a refused swap the song plays on unchanged");
        qolv_close(live);
    }
    {
        // The same image swapped in: the tables change, the sound does not. (A song whose
        // patterns set a track's cutoff or reverb send is not one for this: those effects write
        // into the song's track tables, which the swap puts back to the song's own values.)
        const std::vector<float> plain = libraryFloats(sampled, frames);
        qolv_song* live = openLive(sampled);
        std::vector<float> a = render(live, 30011);
        check(qolv_swap_memory(live, sampled.data(), sampled.size(), &err) == QOLV_OK && qolv_swap_pending(live) == 1,
              "a swap is waiting");
        std::vector<float> b = render(live, frames - 30011, 97);
        a.insert(a.end(), b.begin(), b.end());
        check(!qolv_swap_pending(live), "the swap has taken place");
        size_t first = 0;
        while (first < a.size() && a[first] == plain[first]) ++first;
        check(a == plain, "a swap of the same song at the next row leaves every frame as it was (first difference at frame " +
                              std::to_string(first / 2) + " of " + std::to_string(frames) + ")");
        qolv_close(live);
    }
    {
        // Another song with a jump asked for: up to the row's end the old song, then order
        // position 1, row 0 of the new one.
        qolv_song* song = qolv_open_memory(image.data(), image.size(), nullptr);
        qolv_song* live = song;
        std::vector<float> got = render(live, 30000);
        qolv_swap_memory(live, other.data(), other.size(), &err);
        qolv_jump(song, 1);
        while (qolv_swap_pending(live)) {
            std::vector<float> one = render(live, 1);
            got.insert(got.end(), one.begin(), one.end());
        }
        const qolv_position p = positionOf(song);
        const size_t before = got.size() / 2 - 1;  // frames rendered before the swap
        qolv_info info{};
        info.size = sizeof info;
        qolv_get_info(song, &info);
        check(std::equal(got.begin(), got.begin() + 2 * before, reference.begin()),
              "up to the row boundary the old song's frames (" + std::to_string(before) + ")");
        check(p.order == 1 && p.row == 0 && info.tracks == 3,
              "the first frame after the swap: order position 1, row 0 of the new song (" + std::to_string(p.order) + ":" +
                  std::to_string(p.row) + ", " + std::to_string(info.tracks) + " tracks)");
        check(positionOf(live).pass_frame % (static_cast<uint64_t>(info.samples_per_row) + 1) == 0,
              "the pass frame is the first frame of a row");
        qolv_close(live);
    }
    {
        // The place in the pass over three passes of the sample song, without jumps: the frame
        // count modulo the pass.
        qolv_song* song = qolv_open_memory(sampled.data(), sampled.size(), nullptr);
        qolv_song* live = song;
        qolv_info info{};
        info.size = sizeof info;
        qolv_get_info(song, &info);
        bool right = positionOf(live).pass_frame == 0;
        uint64_t done = 0;
        while (done < 3 * info.pass_frames) {
            done += render(live, 4099).size() / 2;
            right = right && positionOf(live).pass_frame == (done - 1) % info.pass_frames;
        }
        check(right, "the pass frame follows the frames rendered modulo the pass (" + std::to_string(info.pass_frames) + ")");

        // A burst of swaps between sample songs and others, while voices read the old tables.
        const Bytes* songs[] = {&image, &sampled, &other, &sampled};
        int maxRetained = 0;
        for (int i = 0; i < 24; ++i) {
            qolv_swap_memory(live, songs[i % 4]->data(), songs[i % 4]->size(), &err);
            render(live, 128 * (1 + i % 5));
            if (i % 7 == 0) qolv_jump(song, 0);
            maxRetained = std::max(maxRetained, qolv_swap_retained(live));
            // Every other swap taken before the next: the old song's voices still sound then.
            if (i % 2 == 1)
                while (qolv_swap_pending(live) == 1) render(live, 128);
            maxRetained = std::max(maxRetained, qolv_swap_retained(live));
        }
        while (qolv_swap_pending(live)) render(live, 128);
        check(maxRetained > 0, "swapped-out songs are kept while voices read them (" + std::to_string(maxRetained) + " at most)");
        qolv_jump(song, 0);
        render(live, 44100 * 10);
        check(qolv_swap_retained(live) <= 1,
              "once the old voices are over the old songs are let go (" + std::to_string(qolv_swap_retained(live)) + " kept)");
        qolv_swap_memory(live, other.data(), other.size(), &err);
        qolv_close(live);  // with a swap waiting
        qolv_close(nullptr);
    }

    {
        // Where each order position starts in the pass: the frames rendered when the song,
        // played from its start, first reaches row 0 of that position; 0 outside the list.
        qolv_song* live = openLive(image);
        qolv_song* song = qolv_open_memory(image.data(), image.size(), nullptr);
        qolv_info info{};
        info.size = sizeof info;
        qolv_get_info(song, &info);
        std::vector<uint64_t> seen(static_cast<size_t>(info.orders), UINT64_MAX);
        uint64_t done = 0;
        std::vector<int16_t> frame(2);
        while (done < info.pass_frames) {
            qolv_render_s16(song, frame.data(), 1);
            const qolv_position p = positionOf(song);
            if (p.order >= 0 && p.order < info.orders && seen[static_cast<size_t>(p.order)] == UINT64_MAX)
                seen[static_cast<size_t>(p.order)] = done;
            ++done;
        }
        bool right = true;
        for (int o = 0; o < info.orders; ++o) right = right && qolv_order_frame(live, o) == seen[static_cast<size_t>(o)];
        check(right && info.orders > 1, "each order position starts where the song first reaches it (" +
                                                  std::to_string(info.orders) + " positions)");
        check(qolv_order_frame(live, -1) == 0 && qolv_order_frame(live, info.orders) == 0 &&
                  qolv_order_frame(nullptr, 0) == 0,
              "no start outside the order list");
        qolv_close(song);
        qolv_close(live);
    }

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
