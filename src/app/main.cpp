// Process entry of the qolv player.
#include "app/player.h"

extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

namespace qolv {

int runPlayer(int argc, char** argv) { return runPlayerWith(argc, argv, qolvEmbeddedSong, qolvEmbeddedSongSize); }

}  // namespace qolv

int main(int argc, char** argv) { return qolv::runPlayer(argc, argv); }
