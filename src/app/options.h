// The player's command line.
#pragma once

#include <string>
#include <vector>

namespace qolv {

struct PlayerOptions {
    std::vector<std::string> songs;  // song images or sources, played in turn; none: the built-in song
    int loops = 0;     // passes of the order list to play, then stop; 0: for ever
    bool ui = false;     // the status display instead of the position line
    bool quiet = false;  // no console line at all
    bool watch = false;  // reload the song whenever its file changes
    int threads = 0;     // threads that render: 0 chooses (one, more once one cannot keep up)
    int period = 1024;   // frames the sound device takes at once: 512, 1024 or 2048
    std::vector<std::string> allowDirs;  // folders besides a source's own whose sample files it may name
};

// Parses argv. Returns -1 to go on and play; otherwise the exit status: 0 after --help or
// --version (printed on stdout), 2 for a bad command line (one line on stderr).
int parsePlayerOptions(int argc, char** argv, PlayerOptions& options);

}  // namespace qolv
