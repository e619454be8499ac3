// The player's session on the manual-clock device: stop, a failing device, a refused device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/player.h"
#include "audio_out/manual_device.h"
#include "audio_out/output.h"
#include "engine/engine.h"
#include "song_image.h"

using namespace qolv;

namespace {

using namespace std::chrono_literals;

// Moves the device's clock on in real time, as a sound card would: by the time that has passed,
// in whole periods of 1764 bytes (10 ms), so that a sleep which overruns on a busy machine does
// not slow the clock down.
struct Clock {
    ManualClockDevice& device;
    std::atomic<bool> quit{false};
    std::thread thread{[this] {
        const auto start = std::chrono::steady_clock::now();
        int64_t periods = 0;
        while (!quit) {
            const int64_t due = (std::chrono::steady_clock::now() - start) / 10ms;
            for (; periods < due && !quit; ++periods) device.advance(1764);
            std::this_thread::sleep_for(10ms);
        }
    }};
    ~Clock() {
        // The flag must be set before the join, or the loop would never end and join would wait
        // for ever. Without the join, destroying a thread that is still joinable would call
        // std::terminate.
        quit = true;
        thread.join();
    }
};

}  // namespace

TEST(Session, PlaysUntilStopThenFadesAndCloses) {
    auto engine = makeEngine();
    Output output(*engine);
    ManualClockDevice device;
    Clock clock{device};
    auto image = silentSongImage();
    std::atomic<int> passes{0};
    std::string failure;
    // The first lambda is the stop question, the second runs once per pass. After the fifth pass
    // the count is 5 and the question answers true. The exact count checked below shows that no
    // further pass is reported while the sound fades out.
    int status = playImage(
        output, device, image.data(), image.size(), [&] { return passes.load() >= 5; },
        [&](const Engine&) { passes.fetch_add(1); }, &failure);
    EXPECT_EQ(status, 0) << failure;
    EXPECT_EQ(passes.load(), 5);
    EXPECT_EQ(engine->life.resetDone.load(), 1) << "the fade-out ended in the feeder's reset";
    EXPECT_EQ(engine->life.sequencerRunning.load(), 0);
    EXPECT_EQ(engine->song.patternStore, nullptr);
    EXPECT_FALSE(device.isOpen());
}

TEST(Session, AStopAlreadyAskedForShowsNoLine) {
    auto engine = makeEngine();
    Output output(*engine);
    ManualClockDevice device;
    Clock clock{device};
    auto image = silentSongImage();
    int passes = 0;
    std::string failure;
    // The stop question is true from its first call, so it has to be asked before the first pass
    // is reported. Such a stop still counts as success, with status 0.
    EXPECT_EQ(playImage(output, device, image.data(), image.size(), [] { return true; },
                        [&](const Engine&) { ++passes; }, &failure),
              0)
        << failure;
    EXPECT_EQ(passes, 0);
}

TEST(Session, AFailingDeviceEndsItWithTheReason) {
    auto engine = makeEngine();
    Output output(*engine);
    ManualClockDevice device;  // its clock stands still: a fade could never finish
    auto image = silentSongImage();
    std::atomic<int> passes{0};
    std::string failure;
    int status = playImage(
        output, device, image.data(), image.size(), [] { return false; },
        [&](const Engine&) {
            // fetch_add returns the count before the addition, so this is true once, in the fourth
            // pass: the device fails in the middle of playing. The stop question is always false
            // here, so only the failure can end playImage.
            if (passes.fetch_add(1) == 3) device.fail("the device was unplugged");
        },
        &failure);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(failure, "audio output failed: the device was unplugged");
    EXPECT_EQ(engine->song.patternStore, nullptr);
    EXPECT_EQ(engine->life.sequencerRunning.load(), 0);
    EXPECT_FALSE(device.isOpen());
    EXPECT_FALSE(output.feeder.joinable());
}

TEST(Session, ARefusedDeviceOrABadImageSaysWhy) {
    {
        auto engine = makeEngine();
        Output output(*engine);
        ManualClockDevice device;
        device.refuseOpen("no audio hardware");
        auto image = silentSongImage();
        std::string failure;
        EXPECT_EQ(playImage(output, device, image.data(), image.size(), [] { return false; },
                            [](const Engine&) {}, &failure),
                  1);
        EXPECT_EQ(failure, "cannot open audio output: no audio hardware");
    }
    {
        auto engine = makeEngine();
        Output output(*engine);
        ManualClockDevice device;
        const uint8_t junk[] = {'N', 'O', 'P', 'E', 0, 0, 0, 0};
        std::string failure;
        EXPECT_EQ(playImage(output, device, junk, sizeof junk, [] { return false; }, [](const Engine&) {},
                            &failure),
                  1);
        // rfind with position 0 can match only at the very start, which makes this a test for the
        // prefix. The reason after it is left open.
        EXPECT_EQ(failure.rfind("cannot load song: ", 0), 0u) << failure;
        EXPECT_FALSE(device.isOpen());
    }
}

TEST(Session, AnErrorThrownWhilePlayingClosesTheOutputFirst) {
    auto engine = makeEngine();
    Output output(*engine);
    ManualClockDevice device;
    Clock clock{device};
    auto image = silentSongImage();
    std::string failure;
    // The callback throws in the first pass. The exception must reach the caller with its type
    // kept, but only after the feeder is joined and the device closed.
    EXPECT_THROW(playImage(
                     output, device, image.data(), image.size(), [] { return false; },
                     [](const Engine&) { throw std::runtime_error("out of memory"); }, &failure),
                 std::runtime_error);
    EXPECT_FALSE(output.feeder.joinable()) << "a running feeder would end the process";
    EXPECT_FALSE(device.isOpen());
}

TEST(Session, TheFadeIsHeardToTheEndBeforeTheOutputCloses) {
    auto engine = makeEngine();
    Output output(*engine);
    ManualClockDevice device;
    device.recordPlayed();
    device.setPeriodBytes(1764);
    Clock clock{device};
    auto image = soundingSongImage();
    std::atomic<int> passes{0};
    std::string failure;
    // About half a second of sound, then the stop.
    int status = playImage(
        output, device, image.data(), image.size(), [&] { return passes.load() >= 50; },
        [&](const Engine&) { passes.fetch_add(1); }, &failure);
    ASSERT_EQ(status, 0) << failure;
    // A feeder held up by a busy machine leaves periods unfilled, and the device plays silence
    // for them: a cut, but one the player counted and reports, not one of its stop.
    if (underruns(output) > 0) GTEST_SKIP() << "the machine was too busy: " << underruns(output) << " underruns";
    const std::vector<uint8_t> heard = device.played();
    EXPECT_EQ(checkFadeToSilence(heard), "");
}
