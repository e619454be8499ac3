// Build helper: writes a C++ source that holds a binary file as initialised data.
// usage: qolv-embed INPUT OUTPUT.cpp
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qolv-embed INPUT OUTPUT.cpp\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "qolv-embed: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "qolv-embed: cannot write %s\n", tmp.c_str());
        return 1;
    }
    std::fprintf(out, "// Generated from %s; do not edit.\n#include <cstddef>\n#include <cstdint>\n", argv[1]);
    std::fprintf(out, "extern const uint8_t qolvEmbeddedSong[];\nextern const size_t qolvEmbeddedSongSize;\n");
    std::fprintf(out, "alignas(16) const uint8_t qolvEmbeddedSong[] = {");
    for (size_t i = 0; i < bytes.size(); ++i) std::fprintf(out, "%s%u,", i % 24 == 0 ? "\n" : "", bytes[i]);
    if (bytes.empty()) std::fprintf(out, "0");
    std::fprintf(out, "\n};\nconst size_t qolvEmbeddedSongSize = %zu;\n", bytes.size());
    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "qolv-embed: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
