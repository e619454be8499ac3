// The player's session: arguments, console, output, load, the position line and the stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/player.h"
#include "audio_out/output.h"
#include "audio_out/sdl_device.h"
#include "engine.h"
#include "playback/playback.h"

namespace {

constexpr int32_t LatencyMs = 20;

const char* const Usage =
    "usage: qolv [IMAGE]\n"
    "Plays the song built into qolv, or the QOLV song image IMAGE, until Escape is pressed\n"
    "(or SIGINT, SIGTERM or SIGHUP arrives). The line shows the order position and row heard.\n"
    "  --help     show this help\n"
    "  --version  show the version\n";

void fail(Console& console, const std::string& what) {
    console.restore();
    std::fprintf(stderr, "qolv: %s\n", what.c_str());
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& reason) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        reason = path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : std::strerror(errno));
        ::close(fd);
        return false;
    }
    bytes.clear();
    uint8_t chunk[65536];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return true;
}

void showPosition(const Engine& engine) {
    char line[32];
    Console::write("   :   ");
    Console::write("\r");
    std::snprintf(line, sizeof line, "%.2d:%.2d", audibleOrderIndex(engine), audibleRow(engine));
    Console::write(line);
    Console::write("\r");
}

int play(int argc, char** argv, const uint8_t* embedded, size_t embeddedSize) {
    std::string imagePath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("qolv %s\n", QOLV_VERSION);
            return 0;
        }
        if ((a.size() > 1 && a[0] == '-' && a != "--") || !imagePath.empty()) {
            std::fprintf(stderr, "qolv: unexpected argument '%s' (try --help)\n", a.c_str());
            return 1;
        }
        if (a != "--") imagePath = a;
    }

    ensureStandardDescriptors();
    Console console;
    console.begin();

    std::vector<uint8_t> file;
    const uint8_t* image = embedded;
    size_t imageSize = embeddedSize;
    if (!imagePath.empty()) {
        std::string reason;
        if (!readFile(imagePath, file, reason)) {
            fail(console, "cannot load song: " + reason);
            return 1;
        }
        image = file.data();
        imageSize = file.size();
    } else if (imageSize == 0) {
        fail(console, "cannot load song: no song is built into this qolv");
        return 1;
    }

    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    auto engine = makeEngine();
    Output output(*engine);
    SdlSoundDevice device;
    std::string failure;
    int status = playImage(output, device, image, imageSize, [&] { return console.stopRequested(); },
                           showPosition, &failure);
    if (status != 0) {
        fail(console, failure);
        return status;
    }
    console.restore();
    return 0;
}

}  // namespace

int playImage(Output& output, SoundDevice& device, const uint8_t* image, size_t imageSize,
              const std::function<bool()>& stopRequested, const std::function<void(const Engine&)>& show,
              std::string* failure) {
    const Engine& engine = output.engine;
    std::string reason;
    if (!openOutput(output, device, LatencyMs, &reason)) {
        closeOutput(output);
        if (failure) *failure = "cannot open audio output: " + reason;
        return 1;
    }
    bool lost = false;
    try {
        if (!loadAndStart(output, image, imageSize, &reason)) {
            closeOutput(output);
            if (failure) *failure = "cannot load song: " + reason;
            return 1;
        }
        // The stop is tested before the first pass: a stop already asked for shows no line.
        while (!stopRequested()) {
            if (outputFailed(output, &reason)) break;
            show(engine);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (outputFailed(output, &reason)) stopFeed(output);  // no fade on a lost device
        stopPlayback(output);
        lost = outputFailed(output, &reason);
    } catch (...) {
        // The feeder must be gone before the device and the engine are: an error on the way
        // (an allocation failing during the load, say) ends the session, not the process.
        closeOutput(output);
        throw;
    }
    closeOutput(output);
    if (lost) {
        if (failure) *failure = "audio output failed: " + reason;
        return 1;
    }
    return 0;
}

int runPlayerWith(int argc, char** argv, const uint8_t* embedded, size_t embeddedSize) {
    try {
        return play(argc, argv, embedded, embeddedSize);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qolv: %s\n", e.what());
        return 1;
    }
}
