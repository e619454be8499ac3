// The player's render threads: a fixed count attaches its workers at the start, the automatic
// one only once the feeder has spent more than half of the time rendering; both detach at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/render_threads.h"
#include "audio_out/manual_device.h"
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
    threads.loaded(output);
    EXPECT_EQ(threads.threads(), 3);
    EXPECT_NE(engine->stretchRunner.start, nullptr);
    threads.release(output);
    EXPECT_EQ(threads.threads(), 1);
    EXPECT_EQ(engine->stretchRunner.start, nullptr);
}

TEST(RenderThreads, TheChosenCountSpreadsTheTracksOnlyOnceOneThreadFallsBehind) {
    for (bool busy : {false, true}) {
        auto engine = sixteenTracks();
        Output output(*engine);
        RenderThreads threads(0);
        threads.loaded(output);
        threads.primed(output);
        threads.check(output);
        EXPECT_EQ(threads.threads(), 1) << "nothing measured yet";
        // The feeder's rendering time as it would add up: 2 s of it in a measured second, or none.
        if (busy) output.renderNanos.fetch_add(2'000'000'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        threads.check(output);
        if (busy && defaultRenderThreads(16) > 1) {
            EXPECT_GT(threads.threads(), 1);
            EXPECT_NE(engine->stretchRunner.start, nullptr);
        } else {
            EXPECT_EQ(threads.threads(), 1);
            EXPECT_EQ(engine->stretchRunner.start, nullptr);
        }
        threads.release(output);
        EXPECT_EQ(engine->stretchRunner.start, nullptr);
    }
}

// The choice is made before the device plays, from the prime: the time one thread took to
// render the song's first ring against the ring's own time.
TEST(RenderThreads, ThePrimeThatTookMoreThanHalfOfTheRingsTimeSpreadsTheTracksBeforeTheStart) {
    if (defaultRenderThreads(16) <= 1) GTEST_SKIP() << "one core: nothing to spread over";
    struct Case {
        int64_t primeNanos;
        bool spread;
    };
    // The ring of 20 ms holds 120 ms.
    for (Case c : {Case{10'000'000, false}, Case{59'000'000, false}, Case{61'000'000, true}, Case{500'000'000, true}}) {
        SCOPED_TRACE(c.primeNanos);
        auto engine = sixteenTracks();
        Output output(*engine);
        output.bufferBytes = ringBytesForLatency(20);
        output.primeNanos = c.primeNanos;
        RenderThreads threads(0);
        threads.loaded(output);
        EXPECT_EQ(threads.threads(), 1) << "nothing measured before the prime";
        threads.primed(output);
        EXPECT_EQ(threads.threads() > 1, c.spread);
        threads.release(output);
    }
}

// A device period found unfilled spreads the tracks at the next check, whatever the share.
TEST(RenderThreads, APeriodTheDeviceFoundUnfilledSpreadsTheTracksAtOnce) {
    if (defaultRenderThreads(16) <= 1) GTEST_SKIP() << "one core: nothing to spread over";
    auto engine = sixteenTracks();
    Output output(*engine);
    ManualClockDevice device;
    ASSERT_TRUE(device.open(nullptr));
    ASSERT_TRUE(device.createBuffer(21168, nullptr));
    output.device = &device;
    output.bufferBytes = 21168;
    RenderThreads threads(0);
    threads.loaded(output);
    threads.primed(output);
    threads.check(output);
    EXPECT_EQ(threads.threads(), 1);
    device.setFilledThrough(21168);
    device.play();
    device.advance(21168 + 4096);  // one period past what was filled
    ASSERT_EQ(device.latePeriods(), 1);
    threads.check(output);
    EXPECT_GT(threads.threads(), 1);
    threads.release(output);
    output.device = nullptr;
}
