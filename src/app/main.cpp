// Process entry of the qolv player.
#include "app/player.h"

extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

int runPlayer(int argc, char** argv) { return runPlayerWith(argc, argv, qolvEmbeddedSong, qolvEmbeddedSongSize); }

int main(int argc, char** argv) { return runPlayer(argc, argv); }
