// The player's render threads: a fixed count attaches its workers at the start, the automatic
// one only once the feeder has spent more than half of the time rendering; both detach at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/render_threads.h"
#include "audio_out/output.h"
#include "engine/engine.h"
#include "images.h"
#include "engine/feed.h"

using namespace qolv;

namespace {

std::unique_ptr<Engine> sixteenTracks() {
    auto engine = makeEngine();
    const std::vector<uint8_t> image = writeImage(images::empty(16, 16));
    OfflineFeed feed;
    prepareOffline(*engine, feed, 20);
    std::string reason;
    EXPECT_EQ(loadAndStart(*engine, feed, image.data(), image.size(), &reason), 1) << reason;
    return engine;
}

}  // namespace

TEST(RenderThreads, AFixedCountAttachesItsWorkersAtTheStartAndDetachesThemAtTheEnd) {
    auto engine = sixteenTracks();
    Output output(*engine);
    RenderThreads threads(3);
    threads.started(output);
    EXPECT_EQ(threads.threads(), 3);
    EXPECT_NE(engine->frame.trackRunner.start, nullptr);
    threads.release(output);
    EXPECT_EQ(threads.threads(), 1);
    EXPECT_EQ(engine->frame.trackRunner.start, nullptr);
}

TEST(RenderThreads, TheChosenCountSpreadsTheTracksOnlyOnceOneThreadFallsBehind) {
    for (bool busy : {false, true}) {
        auto engine = sixteenTracks();
        Output output(*engine);
        RenderThreads threads(0);
        threads.started(output);
        threads.check(output);
        EXPECT_EQ(threads.threads(), 1) << "nothing measured yet";
        // The feeder's rendering time as it would add up: 2 s of it in a measured second, or none.
        if (busy) output.renderNanos.fetch_add(2'000'000'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        threads.check(output);
        if (busy && defaultRenderThreads(16) > 1) {
            EXPECT_GT(threads.threads(), 1);
            EXPECT_NE(engine->frame.trackRunner.start, nullptr);
        } else {
            EXPECT_EQ(threads.threads(), 1);
            EXPECT_EQ(engine->frame.trackRunner.start, nullptr);
        }
        threads.release(output);
        EXPECT_EQ(engine->frame.trackRunner.start, nullptr);
    }
}
