// Drives the browser build's engine interface natively, under the sanitizers, as the worklet
// does: opens, renders in quanta, jumps, swaps, mutes, changes the gain and closes; the render
// is compared with the player's own offline path (renderVisit, what qolv-render runs).
//   glue_test IMAGE OTHER_IMAGE
// Prints one line per check and "N passed, N failed"; the sanitizers end it at any memory or
// undefined-behaviour error.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/player.h"
#include "engine.h"
#include "qolv_web.h"

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s - %s\n", ok ? "ok" : "FAIL", what.c_str());
    (ok ? passed : failed) += 1;
}

std::vector<uint8_t> readAll(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The player's offline stream: 441-frame visits of the FillCallback.
std::vector<int16_t> playerStream(const std::vector<uint8_t>& image, size_t frames) {
    auto engine = makeEngine();
    prepareOffline(*engine, 20);
    std::vector<int16_t> out(2 * frames);
    if (!loadAndStart(*engine, image.data(), image.size(), nullptr)) return {};
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min<size_t>(441, frames - done);
        renderVisit(*engine, reinterpret_cast<uint8_t*>(out.data() + 2 * done), static_cast<uint32_t>(4 * n));
        done += n;
    }
    return out;
}

std::vector<int16_t> render(qolv_song* s, size_t frames) {
    std::vector<int16_t> out(2 * frames);
    size_t done = 0;
    while (done < frames) {
        const size_t n = qolv_render_s16(s, out.data() + 2 * done, std::min<size_t>(128, frames - done));
        if (n == 0) break;
        done += n;
    }
    out.resize(2 * done);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: glue_test IMAGE OTHER_IMAGE\n");
        return 2;
    }
    const std::vector<uint8_t> image = readAll(argv[1]), other = readAll(argv[2]);
    qolv_error err{};

    check(qolv_open_memory(nullptr, 10, &err) == nullptr && err.code == QOLV_ERROR_ARGUMENT, "no bytes: an argument error");
    const uint8_t junk[] = {'Q', 'O', 'L', 'V', 1, 2, 3};
    const bool refused = qolv_open_memory(junk, sizeof junk, &err) == nullptr;
    check(refused && err.code == QOLV_ERROR_IMAGE && err.message[0] != 0,
          std::string("a cut image: an image error with a reason (") + err.message + ")");

    qolv_song* s = qolv_open_memory(image.data(), image.size(), &err);
    check(s != nullptr, "the image opens");
    if (!s) return 1;
    const size_t frames = 44100 * 3;
    check(render(s, frames) == playerStream(image, frames), "3 s in 128-frame quanta equal the player's offline stream");
    check(qolv_render_s16(s, nullptr, 5) == 0 && qolv_render_s16(nullptr, nullptr, 0) == 0, "bad render arguments render nothing");
    check(qolv_jump(s, -1) == QOLV_ERROR_ARGUMENT && qolv_jump(s, qolv_order_length(s)) == QOLV_ERROR_ARGUMENT,
          "jumps outside the order list are refused");

    // A jump, then a swap asked for before the row ends: both at the boundary.
    qolv_position p{};
    check(qolv_jump(s, 2) == QOLV_OK, "a jump is taken");
    qolv_get_position(s, &p);
    const qolv_position before = p;
    while (p.order == before.order && p.row == before.row) {
        render(s, 1);
        qolv_get_position(s, &p);
    }
    check(p.order == 2 && p.row == 0 && p.frameInRow == 0, "the jump lands at row 0 of order position 2");
    check(qolv_swap_memory(s, junk, sizeof junk, &err) == QOLV_ERROR_IMAGE, "a bad image is not swapped in");
    check(qolv_swap_memory(s, other.data(), other.size(), &err) == QOLV_OK && qolv_swap_pending(s) == 1, "a swap is pending");
    while (qolv_swap_pending(s)) render(s, 1);
    qolv_get_position(s, &p);
    check(p.order == 2 && p.row == 1 && p.frameInRow == 0,
          "the swap's first frame starts the next row, at the same place in the new song");
    // A swap with a jump: the new song from row 0 of the position jumped to.
    qolv_swap_memory(s, other.data(), other.size(), &err);
    qolv_jump(s, 2);
    while (qolv_swap_pending(s)) render(s, 1);
    {
        // The same image opened fresh and jumped to the same place gives the same frames, once the
        // old song's 334 fading frames are over (the swap's first frame is rendered already).
        qolv_song* fresh = qolv_open_memory(other.data(), other.size(), &err);
        qolv_jump(fresh, 2);
        render(fresh, 1);
        std::vector<int16_t> a = render(s, 20000), b = render(fresh, 20000);
        check(std::vector<int16_t>(a.begin() + 2 * 333, a.end()) == std::vector<int16_t>(b.begin() + 2 * 333, b.end()),
              "after the fade the swapped song plays as it plays from that place");
        check(!std::equal(a.begin(), a.begin() + 600, b.begin()), "the old song sounds under the fade");
        qolv_close(fresh);
    }
    // Two swaps in a row, the second during the first one's fade.
    qolv_swap_memory(s, image.data(), image.size(), &err);
    while (qolv_swap_pending(s)) render(s, 1);
    render(s, 100);
    qolv_swap_memory(s, other.data(), other.size(), &err);
    while (qolv_swap_pending(s)) render(s, 1);
    render(s, 1000);
    qolv_song* fresh = qolv_open_memory(other.data(), other.size(), &err);
    check(qolv_track_count(s) == qolv_track_count(fresh) && qolv_pass_frames(s) == qolv_pass_frames(fresh),
          "after a swap during a fade the second song plays");
    qolv_close(fresh);

    for (int t = 0; t < qolv_track_count(s); ++t) qolv_set_mute(s, t, 1);
    check(qolv_set_mute(s, qolv_track_count(s), 1) == QOLV_ERROR_ARGUMENT, "a track past the song cannot be muted");
    render(s, 44100 * 2);
    bool silent = true;
    for (int t = 0; t < qolv_track_count(s); ++t) silent = silent && qolv_track_peak(s, t) == 0.0f;
    check(silent, "with every track muted no voice sounds after 2 s");

    check(qolv_set_gain_db(s, std::nanf("")) == QOLV_ERROR_ARGUMENT, "a NaN gain is refused");
    qolv_set_gain_db(s, 200.0f);
    render(s, 1000);
    for (int t = 0; t < qolv_track_count(s); ++t) qolv_set_mute(s, t, 0);
    check(qolv_set_passes(s, 1) == QOLV_OK, "passes can be set");
    qolv_get_position(s, &p);
    const uint64_t left = qolv_pass_frames(s) - qolv_position_frames(s, &p) - 1;
    std::vector<int16_t> rest = render(s, qolv_pass_frames(s) * 2);
    check(rest.size() / 2 == left, "with one pass set the render ends where the order list wraps (" +
                                       std::to_string(rest.size() / 2) + " frames, " + std::to_string(left) + " left)");
    check(qolv_render_s16(s, rest.data(), 10) == 0, "after the end the render gives nothing");
    qolv_close(s);

    // Several songs at once, closed in any order.
    qolv_song* a = qolv_open_memory(image.data(), image.size(), &err);
    qolv_song* b = qolv_open_memory(other.data(), other.size(), &err);
    render(a, 1000);
    render(b, 1000);
    qolv_swap_memory(a, other.data(), other.size(), &err);  // closed with a swap pending
    qolv_close(b);
    qolv_close(a);
    qolv_close(nullptr);

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
