// qolv-compile: turns a song source (.qsong) into a song image.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"
#include "song_source.h"

namespace {

const char* const Usage =
    "usage: qolv-compile SONG -o IMAGE\n"
    "Compiles the song source SONG (.qsong, see docs/song-format.md) and the sample files it names\n"
    "into a song image. IMAGE '-' writes the image to standard output.\n"
    "\n"
    "  -o IMAGE    where to write the image (written whole or not at all)\n"
    "  --help      show this help\n"
    "  --version   show the version\n";

int failWith(const std::string& message) {
    std::fprintf(stderr, "qolv-compile: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string song, output;
    bool haveOutput = false;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        if (a == "--help" || a == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("qolv-compile %s\n", QOLV_VERSION);
            return 0;
        }
        if (a == "-o") {
            if (k + 1 >= argc) return failWith("-o needs a file name (try --help)");
            if (haveOutput) return failWith("-o given twice");
            output = argv[++k];
            haveOutput = true;
        } else if (a.size() > 2 && a.compare(0, 2, "-o") == 0) {
            if (haveOutput) return failWith("-o given twice");
            output = a.substr(2);
            haveOutput = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return failWith("unknown option " + a + " (try --help)");
        } else {
            if (!song.empty()) return failWith("more than one song source given (try --help)");
            song = a;
        }
    }
    if (song.empty()) return failWith("no song source given (try --help)");
    if (!haveOutput || output.empty()) return failWith("no output given; use -o IMAGE (try --help)");

    CompiledSong compiled = compileSongFile(song);
    for (const SourceMessage& w : compiled.warnings) std::fprintf(stderr, "%s\n", w.text().c_str());
    if (!compiled.ok) {
        for (const SourceMessage& e : compiled.errors) failWith(e.text());
        return 1;
    }
    const std::vector<uint8_t>& image = compiled.image;
    std::string error;
    if (!writeFileAtomic(output, image.data(), image.size(), error)) return failWith(error);
    return 0;
}
