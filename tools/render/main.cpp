// qolv-render: renders a song image offline, exactly as the player plays it, to WAV, FLAC or
// raw 16-bit PCM.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_sink.h"
#include "engine.h"
#include "file_io.h"
#include "options.h"
#include "playback/control.h"
#include "playback/playback.h"
#include "progress.h"

extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

namespace {

const char* const Tool = "qolv-render";

// The feeder's visit: 10 ms of frames per FillCallback call, as the player's output makes them.
constexpr uint32_t VisitFrames = 441;
// The player's output latency argument, which fixes the ring size the end-of-fill checks use.
constexpr int PlayerLatencyMs = 20;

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
        if (!readFile(o.image, file, error)) return fail(error);
        imageName = o.image == "-" ? std::string("standard input") : o.image;
        if (file.empty()) return fail(imageName + ": the file is empty");
        image = file.data();
        imageSize = file.size();
    } else if (imageSize == 0) {
        return fail("this build has no built-in song; give an IMAGE");
    }

    auto engine = makeEngine();
    OfflineFeed feed;
    prepareOffline(*engine, feed, PlayerLatencyMs);
    std::string reason;
    if (!loadAndStart(*engine, feed, image, imageSize, &reason)) {
        std::string message = imageName + ": " + (reason.empty() ? std::string("not a valid song image") : reason);
        static const char sourceMagic[] = "qolv-song";
        if (imageSize >= sizeof sourceMagic - 1 && std::memcmp(image, sourceMagic, sizeof sourceMagic - 1) == 0)
            message += " (it is a song source: compile it with qolv-compile first, or play it with qolv)";
        return fail(message);
    }

    uint64_t total = 0;
    switch (o.length) {
    case RenderOptions::Length::Default:
    case RenderOptions::Length::Loops: {
        const uint64_t pass = static_cast<uint64_t>(passFrames(*engine));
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

    Progress progress(total, OutputRate);
    constexpr uint32_t VisitsPerWrite = 64;
    std::vector<uint8_t> chunk(static_cast<size_t>(VisitFrames) * VisitsPerWrite * FrameBytes);
    uint64_t done = 0;
    Peaks peaks;
    while (done < total) {
        size_t framesInChunk = 0;
        for (uint32_t v = 0; v < VisitsPerWrite && done + framesInChunk < total; ++v) {
            uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(VisitFrames, total - done - framesInChunk));
            renderVisit(*engine, feed, chunk.data() + framesInChunk * FrameBytes, frames * FrameBytes);
            framesInChunk += frames;
        }
        const Peaks taken = takePeaks(*engine);
        peaks.master = std::max(peaks.master, taken.master);
        peaks.clippedSamples += taken.clippedSamples;
        if (!sink.write(chunk.data(), framesInChunk, error)) {
            progress.abandon();
            return fail(error);
        }
        done += framesInChunk;
        progress.update(done);
    }
    if (!sink.finish(error)) {
        progress.abandon();
        return fail(error);
    }
    progress.finish();
    if (peaks.clippedSamples > 0)
        std::fprintf(stderr, "%s: %lld sample%s clipped; peak %+.1f dBFS before the clip\n", Tool,
                     static_cast<long long>(peaks.clippedSamples), peaks.clippedSamples == 1 ? "" : "s",
                     20.0 * std::log10(peaks.master));
    return 0;
}
