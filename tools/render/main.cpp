// qolv-render: renders a song image offline, exactly as the player plays it, to WAV, FLAC or
// raw 16-bit PCM. The song is opened, measured and rendered through the library (qolv/qolv.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio_sink.h"
#include "source/file_io.h"
#include "options.h"
#include "progress.h"
#include "qolv/qolv.h"

using namespace qolv;

extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

namespace {

const char* const Tool = "qolv-render";

// Frames rendered and written at a time: 64 of the player's 10 ms visits. The library gives the
// same frames whatever the size of its render calls.
constexpr size_t ChunkFrames = 64 * 441;

static_assert(std::endian::native == std::endian::little,
              "the library's int16_t frames are written as they lie in memory: little-endian PCM");

struct SongCloser {
    void operator()(qolv_song* song) const { qolv_close(song); }
};
using SongPtr = std::unique_ptr<qolv_song, SongCloser>;

int fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", Tool, message.c_str());
    return 1;
}

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (text.size() <= n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
    return true;
}

// The format of the output: raw with --raw or for a .raw name, FLAC for .flac, WAV for .wav and
// for a stream (standard output, a device or a pipe). Any other name is refused rather than
// written in a format it does not announce; a directory is left for the open to refuse.
bool outputFormat(const std::string& path, bool raw, AudioFormat& format, std::string& error) {
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (raw || endsWith(path, ".raw")) {
        format = AudioFormat::Raw;
    } else if (endsWith(path, ".flac")) {
        format = AudioFormat::Flac;
    } else if (endsWith(path, ".wav") || path == "-" ||
               (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode)))) {
        format = AudioFormat::Wav;
    } else {
        error = path + ": unknown output format; name it .wav, .flac or .raw (or give --raw)";
        return false;
    }
    return true;
}

// A symbolic link as the output names its target, which is then written (through every link
// in a chain); the link itself stays. Other paths are returned as they are.
bool followLinks(const std::string& path, std::string& target, std::string& error) {
    namespace fs = std::filesystem;
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) {
            target = p.string();
            return true;
        }
        fs::path next = fs::read_symlink(p, ec);
        if (ec) {
            error = "cannot read the link " + p.string() + ": " + ec.message();
            return false;
        }
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    error = "cannot write " + path + ": too many levels of symbolic links";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    RenderOptions o;
    int status = parseRenderOptions(argc, argv, o);
    if (status >= 0) return status;

    if (o.output == "-" && ::isatty(1)) return fail("standard output is a terminal; redirect it or give -o FILE");
    std::string output, error;
    AudioFormat format = AudioFormat::Wav;
    if (!followLinks(o.output, output, error) || !outputFormat(output, o.raw, format, error)) return fail(error);

    std::vector<uint8_t> file;
    const uint8_t* image = qolvEmbeddedSong;
    size_t imageSize = qolvEmbeddedSongSize;
    std::string imageName = "the built-in song";
    if (!o.image.empty()) {
        if (!readFile(o.image, file, error, MaxImageFileBytes, "an image")) return fail(error);
        imageName = o.image == "-" ? std::string("standard input") : o.image;
        if (file.empty()) return fail(imageName + ": the file is empty");
        image = file.data();
        imageSize = file.size();
    } else if (imageSize == 0) {
        return fail("this build has no built-in song; give an IMAGE");
    }

    qolv_error err{};
    SongPtr song(qolv_open_memory(image, imageSize, &err));
    if (!song) {
        std::string message = imageName + ": " + err.message;
        static const char sourceMagic[] = "qolv-song";
        if (err.code == QOLV_ERROR_IMAGE && imageSize >= sizeof sourceMagic - 1 &&
            std::memcmp(image, sourceMagic, sizeof sourceMagic - 1) == 0)
            message += " (it is a song source: compile it with qolv-compile first, or play it with qolv)";
        return fail(message);
    }
    if (qolv_set_threads(song.get(), o.threads) != QOLV_OK)
        return fail("--threads " + std::to_string(o.threads) + ": " + qolv_strerror(qolv_last_error(song.get())));

    uint64_t total = 0;
    switch (o.length) {
    case RenderOptions::Length::Default:
    case RenderOptions::Length::Loops: {
        qolv_info info{};
        QOLV_INIT_SIZE(info);
        if (qolv_get_info(song.get(), &info) != QOLV_OK) return fail(qolv_strerror(qolv_last_error(song.get())));
        const uint64_t pass = info.pass_frames;
        if (pass != 0 && o.loops > MaxRenderFrames / pass) return fail("that many loops is too long to render");
        total = pass * o.loops;
        break;
    }
    case RenderOptions::Length::Seconds:
        total = static_cast<uint64_t>(o.seconds * OutputRate);
        break;
    case RenderOptions::Length::Frames:
        total = o.frames;
        break;
    }

    AudioSink sink;
    if (!sink.open(output, format, total, error)) return fail(error);

    // --fade-out: the gain of frame i of the last `fadeFrames` falls from 1 toward 0, (total - i) / fadeFrames.
    const uint64_t fadeFrames = std::min<uint64_t>(total, static_cast<uint64_t>(std::llround(o.fadeOutSeconds * OutputRate)));
    const uint64_t fadeFrom = total - fadeFrames;

    Progress progress(total, OutputRate);
    std::vector<int16_t> chunk(static_cast<size_t>(ChunkFrames) * QOLV_CHANNELS);
    uint64_t done = 0;
    while (done < total) {
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(ChunkFrames, total - done));
        const size_t got = qolv_render_s16(song.get(), chunk.data(), ask);
        if (got != ask) {
            progress.abandon();
            return fail("the render stopped after " + std::to_string(done + got) + " frames: " +
                        qolv_strerror(qolv_last_error(song.get())));
        }
        for (uint64_t i = std::max(done, fadeFrom); i < done + got; ++i) {
            const double gain = static_cast<double>(total - i) / static_cast<double>(fadeFrames);
            for (int c = 0; c < QOLV_CHANNELS; ++c) {
                int16_t& v = chunk[static_cast<size_t>(i - done) * QOLV_CHANNELS + static_cast<size_t>(c)];
                v = static_cast<int16_t>(std::lround(v * gain));
            }
        }
        if (!sink.write(reinterpret_cast<const uint8_t*>(chunk.data()), got, error)) {
            progress.abandon();
            return fail(error);
        }
        done += got;
        progress.update(done);
    }
    if (!sink.finish(error)) {
        progress.abandon();
        return fail(error);
    }
    progress.finish();
    qolv_peaks peaks{};
    QOLV_INIT_SIZE(peaks);
    qolv_take_peaks(song.get(), &peaks);
    if (peaks.clipped > 0)
        std::fprintf(stderr, "%s: %llu sample%s clipped; peak %+.1f dBFS before the clip\n", Tool,
                     static_cast<unsigned long long>(peaks.clipped), peaks.clipped == 1 ? "" : "s",
                     20.0 * std::log10(static_cast<double>(peaks.master)));
    return 0;
}
