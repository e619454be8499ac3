// The C interface under fuzzing: the input is a song image followed by a script of calls.
//   [image bytes] [4-byte commands, n of them] [n: one byte]
// Each command is an operation byte and three argument bytes: renders of either form, jumps,
// mutes, solos, gains of the output and of a track, passes, thread counts, seeks, restarts,
// output rates, swaps and probes, in and out of range, each followed by the checks every call
// must pass (results within bounds, codes as documented, the frame count kept, the float
// frames in step with the meters, a probe saying what an open says).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qolv/qolv.h"

namespace {

constexpr size_t MaxFramesPerRender = 5000;
constexpr uint64_t MaxFramesPerInput = 100000;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t commands = data[size - 1];
    if (4 * commands > size - 1) commands = (size - 1) / 4;
    const size_t imageSize = size - 1 - 4 * commands;
    const uint8_t* script = data + imageSize;

    qolv_error err{};
    qolv_song* song = qolv_open_memory(data, imageSize, &err);
    if (!song) {
        require(err.code == QOLV_ERROR_IMAGE || err.code == QOLV_ERROR_MEMORY);
        require(std::memchr(err.message, 0, sizeof err.message) != nullptr && err.message[0] != 0);
        return 0;
    }
    require(err.code == QOLV_OK);
    qolv_info info{};
    QOLV_INIT_SIZE(info);
    require(qolv_get_info(song, &info) == QOLV_OK);
    require(info.tracks >= 0 && info.tracks <= QOLV_MAX_TRACKS && info.orders >= 1);

    static int16_t s16[MaxFramesPerRender * 2];
    static float floats[MaxFramesPerRender * 2];
    uint64_t rendered = 0;  // what qolv_tell must say
    uint64_t spent = 0;     // frames rendered, seeks included: the input's budget
    uint32_t passes = 0;
    for (size_t c = 0; c < commands && spent < MaxFramesPerInput; ++c) {
        const uint8_t* cmd = script + 4 * c;
        bool floatChecks = false;
        float floatLargest = 0.0f;
        uint64_t floatBeyond = 0, floatAtOrBeyond = 0;
        const int op = cmd[0] % 14;
        const size_t frames = (cmd[1] | (cmd[2] << 8)) % (MaxFramesPerRender + 1);
        switch (op) {
            case 0:
            case 1: {
                const size_t got =
                    op == 0 ? qolv_render_s16(song, s16, frames) : qolv_render_float(song, floats, frames);
                require(got <= frames);
                require(qolv_last_error(song) == QOLV_OK);
                // The floats are the bus values before the clip, so they may pass full scale (and a
                // gain may take them further): they are held to the meters that saw the same values.
                // At another output rate the floats are the resampler's, which the meters do not see.
                if (op == 1 && qolv_sample_rate(song) == QOLV_SAMPLE_RATE) {
                    floatLargest = 0.0f;
                    floatBeyond = floatAtOrBeyond = 0;
                    for (size_t i = 0; i < 2 * got; ++i) {
                        const float a = std::fabs(floats[i]);
                        floatLargest = std::fmax(floatLargest, a);
                        floatBeyond += a > 1.0f;
                        floatAtOrBeyond += a >= 1.0f;
                    }
                    floatChecks = true;
                }
                rendered += got;
                spent += got;
                break;
            }
            case 2: {
                const int order = static_cast<int8_t>(cmd[1]);
                const int code = qolv_jump(song, order);
                require(code == (order >= 0 && order < info.orders ? QOLV_OK : QOLV_ERROR_RANGE));
                break;
            }
            case 3: {
                const int track = static_cast<int8_t>(cmd[1]);
                const int code = qolv_set_track_muted(song, track, cmd[2] & 1);
                const bool valid = track >= 0 && track < info.tracks;
                require(code == (valid ? QOLV_OK : QOLV_ERROR_RANGE));
                if (valid) require(qolv_track_muted(song, track) == (cmd[2] & 1));
                break;
            }
            case 4: {
                const double db = cmd[3] == 0xFF ? std::nan("") : static_cast<int16_t>(cmd[1] | (cmd[2] << 8)) / 100.0;
                const double before = qolv_gain_db(song);
                const int code = qolv_set_gain_db(song, db);
                const bool valid = db >= -96.0 && db <= 24.0;
                require(code == (valid ? QOLV_OK : QOLV_ERROR_RANGE));
                require(qolv_gain_db(song) == (valid ? db : before));
                break;
            }
            case 5:
                passes = cmd[1] % 4;
                require(qolv_set_passes(song, passes) == QOLV_OK);
                break;
            case 6: {
                // Out-of-range values as they come; in range, at most 4 threads, so that an input
                // does not spend its time starting workers.
                const int raw = static_cast<int8_t>(cmd[1]);
                const int threads = raw > 4 && raw <= 64 ? raw % 4 + 1 : raw;
                require(qolv_set_threads(song, threads) ==
                        (threads >= 0 && threads <= 64 ? QOLV_OK : QOLV_ERROR_RANGE));
                const int inUse = qolv_threads(song);
                require(inUse >= 1 && inUse <= QOLV_MAX_THREADS);
                if (threads >= 1 && threads <= 4) require(inUse == threads);
                break;
            }
            case 7: {
                // A seek within the budget: the frames it renders count as rendered.
                const uint64_t target = (cmd[1] | (cmd[2] << 8) | (static_cast<uint64_t>(cmd[3] & 1) << 16));
                require(qolv_seek(song, target) == QOLV_OK);
                const uint64_t now = qolv_tell(song);
                require(passes == 0 ? now == target : now <= target);
                spent += now > rendered ? now - rendered : now;
                rendered = now;
                break;
            }
            case 8:
                require(qolv_restart(song) == QOLV_OK);
                require(qolv_tell(song) == 0);
                rendered = 0;
                break;
            case 9: {
                const int track = static_cast<int8_t>(cmd[1]);
                const bool valid = track >= 0 && track < info.tracks;
                require(qolv_set_track_solo(song, track, cmd[2] & 1) == (valid ? QOLV_OK : QOLV_ERROR_RANGE));
                if (valid) require(qolv_track_solo(song, track) == (cmd[2] & 1));
                break;
            }
            case 10: {
                const int track = static_cast<int8_t>(cmd[1]) % 20;
                const double db = cmd[3] == 0xFF ? std::nan("") : static_cast<int8_t>(cmd[2]) * 1.5;
                const bool valid = track >= 0 && track < info.tracks && db >= -96.0 && db <= 24.0;
                const double before = qolv_track_gain_db(song, track);
                require(qolv_set_track_gain_db(song, track, db) == (valid ? QOLV_OK : QOLV_ERROR_RANGE));
                require(qolv_track_gain_db(song, track) == (valid ? db : before));
                break;
            }
            case 11: {
                // Rates in and out of range; a change starts the output again.
                static const int rates[] = {44100, 48000, 22050, 8000, 7999, 192001, 96000, 44100};
                const int rate = rates[cmd[1] % 8];
                const int code = qolv_set_sample_rate(song, rate);
                const bool valid = rate >= QOLV_MIN_SAMPLE_RATE && rate <= QOLV_MAX_SAMPLE_RATE;
                require(code == (valid ? QOLV_OK : QOLV_ERROR_RANGE));
                if (valid) require(qolv_sample_rate(song) == rate);
                // A change starts again from the start; the rate in effect changes nothing.
                require(qolv_tell(song) == 0 || qolv_tell(song) == rendered);
                rendered = qolv_tell(song);
                break;
            }
            case 12: {
                // The playing image again (taken at the next row) or a prefix of it.
                const size_t length = cmd[1] == 0xFF ? imageSize : (cmd[1] | (cmd[2] << 8)) % (imageSize + 1);
                qolv_error swapErr{};
                const int code = qolv_swap_memory(song, data, length, &swapErr);
                require(code == swapErr.code);
                require(code == QOLV_OK || code == QOLV_ERROR_IMAGE || code == QOLV_ERROR_MEMORY);
                if (length == imageSize) require(code == QOLV_OK && qolv_swap_pending(song) == 1);
                if (code == QOLV_OK && length != imageSize) {
                    // Another song from now on: the script goes on against its facts. The frames
                    // up to the row boundary count against the input's budget (a long row at a
                    // low output rate is many resampler calls).
                    while (qolv_swap_pending(song) == 1 && spent < MaxFramesPerInput) {
                        const size_t got = qolv_render_s16(song, s16, 64);
                        if (got == 0) break;
                        rendered += got;
                        spent += got;
                    }
                    if (qolv_swap_pending(song) == 1) {
                        require(qolv_restart(song) == QOLV_OK);
                        rendered = 0;
                    }
                    require(qolv_get_info(song, &info) == QOLV_OK);
                }
                require(qolv_swap_retained(song) >= 0);
                break;
            }
            case 13: {
                // A probe of a prefix says what an open of it says.
                const size_t length = (cmd[1] | (cmd[2] << 8)) % (imageSize + 1);
                qolv_error probed{}, opened{};
                const int code = qolv_probe(data, length, &probed);
                qolv_song* other = qolv_open_memory(data, length, &opened);
                require(code == (other ? QOLV_OK : opened.code));
                require(probed.code == opened.code && std::strcmp(probed.message, opened.message) == 0);
                qolv_close(other);
                break;
            }
        }
        qolv_position p{};
        QOLV_INIT_SIZE(p);
        require(qolv_get_position(song, &p) == QOLV_OK);
        require(p.frame == rendered && qolv_tell(song) == rendered);
        require(info.pass_frames == 0 || p.pass_frame < info.pass_frames);
        require(p.order >= 0 && p.order < info.orders && p.row >= 0 && p.row < 128);
        const int voices = qolv_sounding_voices(song);
        require(voices >= 0 && voices <= 256);
        float trackPeaks[QOLV_MAX_TRACKS] = {};
        qolv_peaks peaks{sizeof(qolv_peaks), QOLV_MAX_TRACKS, trackPeaks, 0.0f, 0};
        require(qolv_take_peaks(song, &peaks) == QOLV_OK);
        require(peaks.track_count >= 0 && peaks.track_count <= QOLV_MAX_TRACKS);
        for (float t : trackPeaks) require(!(t < 0.0f));
        // The meters were taken after the previous command: they cover this render alone.
        if (floatChecks) {
            require(peaks.master == floatLargest);
            require(peaks.clipped >= floatBeyond && peaks.clipped <= floatAtOrBeyond);
        }
    }
    qolv_close(song);
    return 0;
}
