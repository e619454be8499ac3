// Whole-path fuzz target: any input goes to the loader; an accepted image is started and one
// second of it is rendered through the same visits the player's feeder makes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/feed.h"
#include "engine/engine.h"

using namespace qolv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh engine for every input keeps each finding reproducible on its own.
    auto engine = makeEngine();
    OfflineFeed feed;
    prepareOffline(*engine, feed, 20);
    if (!loadAndStart(*engine, feed, data, size, nullptr)) return 0;
    static uint8_t region[441 * 4];
    for (int visit = 0; visit < 100; ++visit) renderVisit(*engine, feed, region, sizeof region);
    return 0;
}
