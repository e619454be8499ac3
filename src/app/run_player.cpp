// The player's session: arguments, console, output, load, the position line and the stop.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/lifecycle.h"
#include "app/player.h"
#include "audio_out/output.h"
#include "audio_out/sdl_device.h"
#include "engine.h"

#ifndef QOLV_VERSION
#define QOLV_VERSION "0.1.0"
#endif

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
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = path + ": " + (errno ? std::strerror(errno) : "cannot open");
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        reason = path + ": " + (errno ? std::strerror(errno) : "read error");
        return false;
    }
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
    SdlSoundDevice device;
    std::string reason;
    if (!openOutput(*engine, device, LatencyMs, &reason)) {
        closeOutput(*engine);
        fail(console, "cannot open audio output: " + reason);
        return 1;
    }
    if (!loadAndStart(*engine, image, imageSize, &reason)) {
        closeOutput(*engine);
        fail(console, "cannot load song: " + reason);
        return 1;
    }
    while (!console.stopRequested()) {
        if (outputFailed(*engine, &reason)) {
            stopFeed(*engine);
            stopPlayback(*engine);
            closeOutput(*engine);
            fail(console, "audio output failed: " + reason);
            return 1;
        }
        showPosition(*engine);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopPlayback(*engine);
    bool lost = outputFailed(*engine, &reason);
    closeOutput(*engine);
    if (lost) {
        fail(console, "audio output failed: " + reason);
        return 1;
    }
    console.restore();
    return 0;
}

}  // namespace

int runPlayerWith(int argc, char** argv, const uint8_t* embedded, size_t embeddedSize) {
    try {
        return play(argc, argv, embedded, embeddedSize);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qolv: %s\n", e.what());
        return 1;
    }
}
