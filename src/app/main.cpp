// Process entry of the qolv player.
#include <cstdio>

int main() {
    std::fprintf(stderr, "qolv: the player is not built yet\n");
    return 1;
}
