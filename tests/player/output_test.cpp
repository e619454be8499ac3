// Ring arithmetic, the feeder handshake and the playback lifecycle on the manual-clock device.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/player.h"
#include "audio_out/manual_device.h"
#include "audio_out/output.h"
#include "engine/control.h"
#include "engine/engine.h"
#include "engine/feed.h"
#include "song/format.h"
#include "song_image.h"

using namespace qolv;

namespace {

using namespace std::chrono_literals;

// Sets the output up on the device as openOutput does, but without a feeder thread, so that a
// test makes each visit itself.
void attach(Output& output, ManualClockDevice& device, int latencyMs) {
    ASSERT_TRUE(device.open(nullptr));
    output.device = &device;
    output.latencyMs = latencyMs;
    output.bufferBytes = ringBytesForLatency(latencyMs);
    ASSERT_TRUE(device.createBuffer(static_cast<uint32_t>(output.bufferBytes), nullptr));
    output.bufferCreated = true;
    device.setFilledThrough(static_cast<uint64_t>(output.bufferBytes));  // the silent ring, as startFeed has it
    device.play();
    output.feeding = 1;
}

// Waits (briefly) until the feeder thread has made a visit that saw the device's cursor.
bool waitForLocks(const ManualClockDevice& device, int atLeast) {
    // 500 tries, 2 ms apart, give the feeder at least a second before the test gives up.
    for (int i = 0; i < 500; ++i) {
        if (device.locks() >= atLeast) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Waits (briefly) until the feeder has delivered `bytes` in all.
bool waitForDelivered(const Output& output, int64_t bytes) {
    // True as soon as the count reaches or passes `bytes`. A test that needs the exact count must
    // compare bytesDelivered itself afterwards.
    for (int i = 0; i < 1000; ++i) {
        if (output.bytesDelivered.load() >= bytes) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// The range is half open: `to` itself is not looked at, so neighbouring stretches can share a
// boundary, as 0 to 1764 and 1764 to the end do. An empty range gives true.
bool allBytes(const std::vector<uint8_t>& ring, size_t from, size_t to, uint8_t value) {
    for (size_t i = from; i < to; ++i)
        if (ring[i] != value) return false;
    return true;
}

// Members are destroyed in reverse order, the device first and the engine last. TearDown therefore
// closes the output while both still exist, also when an ASSERT has left the test early.
struct OutputTest : ::testing::Test {
    std::unique_ptr<Engine> engine = makeEngine();
    Output output{*engine};
    ManualClockDevice device;
    void TearDown() override { closeOutput(output); }
};

}  // namespace

// A visit waits for whole periods, two where they fit in half of the ring, so that more than
// half of the ring is queued when it begins.
TEST(VisitBytes, WholePeriodsTwoWhereTheyFitInHalfTheRing) {
    const uint32_t ring = static_cast<uint32_t>(ringBytesForLatency(PlayerLatencyMs));  // 21168
    struct Case {
        uint32_t period, visit;
    };
    const Case cases[] = {
        {2048, 4096},    // 512 frames
        {4096, 8192},    // 1024 frames, the default
        {5292, 10584},   // two periods make exactly half
        {5296, 5296},    // two would be more than half: one
        {8192, 8192},    // 2048 frames
        {10584, 10584},  // a period of half the ring
        {16384, 10584},  // longer than half: half, as the cursor moves a period at a time anyway
        {0, 10584},      // a device that says nothing of its period
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visitBytes(c.period, ring), c.visit) << c.period;
        EXPECT_LE(visitBytes(c.period, ring), ring / 2) << c.period;
    }
}

// The device's bell rings once for each arming, when the played count reaches the armed count,
// and a ring made before a wait (after the ticket was taken) ends the wait at once.
TEST(PlayedBell, RingsOnceWhenThePlayedCountReachesTheArmedOne) {
    PlayedBell bell;
    const uint32_t t0 = bell.ticket();
    bell.played(4096);  // not armed: nobody asked
    EXPECT_EQ(bell.ticket(), t0);
    EXPECT_FALSE(bell.arm(8192)) << "not yet played";
    bell.played(4096);
    EXPECT_EQ(bell.ticket(), t0) << "below the armed count";
    bell.played(8192);
    EXPECT_EQ(bell.ticket(), t0 + 1) << "at the armed count";
    bell.played(12288);
    EXPECT_EQ(bell.ticket(), t0 + 1) << "one ring for one arming";
    EXPECT_FALSE(bell.arm(16384));
    bell.played(20480);
    EXPECT_EQ(bell.ticket(), t0 + 2) << "past the armed count";
    EXPECT_TRUE(bell.arm(20480)) << "armed for a count already played: no ring to wait for";
    bell.played(24576);
    EXPECT_EQ(bell.ticket(), t0 + 2) << "and none comes";
    bell.ring();
    EXPECT_EQ(bell.ticket(), t0 + 3) << "a ring by hand, armed or not";
    // The ring came after the ticket t0 + 2 was current: a wait on that ticket does not sleep.
    const auto start = std::chrono::steady_clock::now();
    bell.wait(t0 + 2, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A feeder asleep on the bell wakes when the device's thread plays past the armed count (a
// wake lost between the check and the sleep would leave it asleep for the whole bound).
TEST(PlayedBell, ASleeperWakesWhenAnotherThreadPlaysPastTheArmedCount) {
    for (int round = 0; round < 50; ++round) {
        PlayedBell bell;
        const uint32_t ticket = bell.ticket();
        ASSERT_FALSE(bell.arm(1024));
        std::thread device([&] {
            for (uint64_t p = 256; p <= 1024; p += 256) bell.played(p);
        });
        const auto start = std::chrono::steady_clock::now();
        bell.wait(ticket, 20s);
        device.join();
        EXPECT_EQ(bell.ticket(), ticket + 1);
        ASSERT_LT(std::chrono::steady_clock::now() - start, 10s) << "round " << round;
    }
}

// A visit waits until the device has played the visit's length since the last one: the feeder
// sleeps through a period played short of it and renders both periods at once after the next.
TEST_F(OutputTest, TheFeederVisitsOnceTheDeviceHasPlayedAVisitsLength) {
    ASSERT_EQ(openOutputStopped(output, device, 20), 1);
    device.setPeriodBytes(4096);
    output.minVisitBytes = visitBytes(4096, static_cast<uint32_t>(output.bufferBytes));
    ASSERT_EQ(output.minVisitBytes, 8192u);
    startFeed(output);
    device.advance(4096);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(device.locks(), 0) << "one period is not yet a visit's length";
    device.advance(4096);
    ASSERT_TRUE(waitForLocks(device, 1));
    EXPECT_EQ(device.lastLockOffset(), 0u);
    EXPECT_EQ(device.lastLockLength(), 8192u);
    for (int visit = 2; visit <= 4; ++visit) {
        device.advance(8192);
        ASSERT_TRUE(waitForLocks(device, visit));
        EXPECT_EQ(device.lastLockLength(), 8192u) << visit;
    }
}

// The load and the prime run at the feeder's priority where the process may take it (as root,
// nice -10), and the thread's own nice comes back afterwards.
TEST(FeederPriority, RaisesTheCallingThreadWhileItLivesAndPutsItBack) {
    int before = 0, during = 0, after = 0;
    std::thread t([&] {  // a thread of its own, so that the test's thread keeps its nice whatever happens
        const id_t self = static_cast<id_t>(syscall(SYS_gettid));
        before = getpriority(PRIO_PROCESS, self);
        {
            FeederPriority ahead;
            during = getpriority(PRIO_PROCESS, self);
        }
        after = getpriority(PRIO_PROCESS, self);
    });
    t.join();
    EXPECT_LE(during, before);
    if (geteuid() == 0) {
        EXPECT_EQ(during, std::min(before, -10));
    }
    EXPECT_EQ(after, before);
}

TEST(RingSize, ClampsLatencyAndIsSixLatenciesOfFrames) {
    struct Case {
        int32_t latencyMs;
        int32_t bytes;
    };
    // -50 and 5 are raised to 10 ms, and 300 is lowered to 250 ms. In between, 20 ms is 882
    // frames; times 4 bytes and 6 latencies that is 21168.
    for (Case c : {Case{-50, 10584}, Case{5, 10584}, Case{10, 10584}, Case{20, 21168}, Case{250, 264600},
                   Case{300, 264600}})
        EXPECT_EQ(ringBytesForLatency(c.latencyMs), c.bytes) << c.latencyMs << " ms";
    // Every latency in range gives 24 × ⌊latency × 44.1⌋ (the product must not truncate low).
    for (int32_t ms = 10; ms <= 250; ++ms) EXPECT_EQ(ringBytesForLatency(ms), 24 * (ms * 441 / 10)) << ms;
}

TEST_F(OutputTest, OpenCreatesTheClampedRingAndFeedsUntilClosed) {
    for (int32_t ms : {5, 20, 300}) {
        auto e = makeEngine();
        ManualClockDevice dev;
        Output eo(*e);
        std::string reason;
        ASSERT_EQ(openOutput(eo, dev, ms, &reason), 1) << reason;
        EXPECT_EQ(eo.bufferBytes, ringBytesForLatency(ms));
        EXPECT_EQ(dev.ring().size(), static_cast<size_t>(ringBytesForLatency(ms)));
        EXPECT_TRUE(allBytes(dev.ring(), 0, dev.ring().size(), 0)) << "the ring starts silent";
        EXPECT_TRUE(dev.playing());
        EXPECT_EQ(eo.feeding.load(), 1);
        closeOutput(eo);
        EXPECT_FALSE(dev.playing());
        EXPECT_FALSE(dev.hasBuffer());
        EXPECT_FALSE(dev.isOpen());
        // The thread must be joined by now: destroying a std::thread that is still joinable ends
        // the whole process.
        EXPECT_FALSE(eo.feeder.joinable());
    }
}

TEST_F(OutputTest, OpenReportsTheDevicesReason) {
    device.refuseOpen("no such device");
    std::string reason;
    EXPECT_EQ(openOutput(output, device, 20, &reason), 0);
    EXPECT_EQ(reason, "no such device");
    closeOutput(output);

    auto e = makeEngine();
    ManualClockDevice dev;
    Output eo(*e);
    // This failure comes one step later than the one above: the device opens but gets no ring.
    // openOutput has to give up before it starts the feeder.
    dev.refuseBuffer("out of memory");
    EXPECT_EQ(openOutput(eo, dev, 20, &reason), 0);
    EXPECT_EQ(reason, "out of memory");
    EXPECT_FALSE(eo.feeder.joinable());
    closeOutput(eo);  // returns: no feeder to wait for
}

TEST_F(OutputTest, FirstVisitFillsFromZeroToTheCursor) {
    attach(output, device, 20);
    // Painted after attach with a byte other than 0, so that the silence rendered by the visit can
    // be told from bytes it left alone.
    device.fillRing(0xAA);
    device.advance(1764);
    feederVisit(output);
    EXPECT_EQ(device.lastLockOffset(), 0u);
    EXPECT_EQ(device.lastLockLength(), 1764u);
    EXPECT_EQ(output.lastPlayCursor, 1764u);
    EXPECT_EQ(output.bytesDelivered.load(), 1764);
    auto ring = device.ring();
    EXPECT_TRUE(allBytes(ring, 0, 1764, 0));
    EXPECT_TRUE(allBytes(ring, 1764, ring.size(), 0xAA));
}

TEST_F(OutputTest, WrappedCursorFillsTheTailThenTheHead) {
    attach(output, device, 20);
    device.advance(20000);
    feederVisit(output);
    // Painted only after the first visit, so that the zeros found below are the second visit's
    // alone.
    device.fillRing(0xAA);
    device.advance(3000);  // cursor now 23000 − 21168 = 1832
    feederVisit(output);
    // The stretch starts where the last visit ended and is 3000 bytes long: 1168 up to the end of
    // the ring, then 1832 from its start.
    EXPECT_EQ(device.lastLockOffset(), 20000u);
    EXPECT_EQ(device.lastLockLength(), 1832u + 21168u - 20000u);
    EXPECT_EQ(output.lastPlayCursor, 1832u);
    EXPECT_EQ(output.bytesDelivered.load(), 23000);
    auto ring = device.ring();
    EXPECT_TRUE(allBytes(ring, 20000, 21168, 0)) << "first region: up to the end of the ring";
    EXPECT_TRUE(allBytes(ring, 0, 1832, 0)) << "second region: from offset 0";
    EXPECT_TRUE(allBytes(ring, 1832, 20000, 0xAA)) << "nothing outside the stretch";
}

TEST_F(OutputTest, VisitOfLengthZeroRendersNothingButStillChecks) {
    attach(output, device, 20);
    device.advance(400);
    feederVisit(output);
    device.fillRing(0xAA);
    engine->life.resetDone = 0;  // the level is 0: the end-of-fill check runs the reset
    // The cursor still stands at 400, where the last visit ended, so there is nothing to fill.
    feederVisit(output);
    EXPECT_EQ(device.lastLockLength(), 0u);
    EXPECT_EQ(output.bytesDelivered.load(), 400);
    EXPECT_TRUE(allBytes(device.ring(), 0, device.ring().size(), 0xAA));
    EXPECT_EQ(engine->life.resetDone.load(), 1);
}

TEST_F(OutputTest, AudibleAdvanceOnlyAfterMoreThanOneRingBeforeTheVisit) {
    attach(output, device, 20);
    for (int i = 0; i < 2; ++i) {
        device.advance(10584);
        feederVisit(output);
    }
    EXPECT_EQ(output.bytesDelivered.load(), 21168);
    EXPECT_EQ(engine->life.audibleAdvance.load(), 0) << "exactly one ring is not more than one ring";
    // One frame more. This visit brings the count to 21172, but the flag goes by the count at the
    // beginning of a visit, so it shows one visit later.
    device.advance(4);
    feederVisit(output);  // began with 21168 delivered
    EXPECT_EQ(engine->life.audibleAdvance.load(), 0);
    feederVisit(output);  // begins with 21172: even an empty visit sets it
    EXPECT_EQ(engine->life.audibleAdvance.load(), 1);
}

// A feeder held up for a ring or more cannot tell from the cursor how far the device went: the
// whole ring has been heard. The rule: the missed time is skipped (not rendered), and the visit
// refills the whole ring from the cursor; the next visits go on from there.
TEST_F(OutputTest, HoldUpOfARingOrMoreRefillsTheWholeRingFromTheCursor) {
    struct Case {
        uint64_t heldBytes;
        const char* what;
    };
    // After exactly one ring the cursor reads 1000 again, as if the device had not moved. 52920
    // bytes are two and a half rings and leave the cursor at 11584; the last case leaves it at
    // 1008.
    for (Case c : {Case{21168, "exactly one ring"}, Case{52920, "300 ms"}, Case{10 * 21168 + 8, "ten rings"}}) {
        auto e = makeEngine();
        ManualClockDevice dev;
        Output eo(*e);
        attach(eo, dev, 20);
        dev.advance(1000);
        feederVisit(eo);
        dev.advance(c.heldBytes);
        uint32_t cursor = static_cast<uint32_t>((1000 + c.heldBytes) % 21168);
        feederVisit(eo);
        EXPECT_EQ(dev.lastLockOffset(), cursor) << c.what;
        EXPECT_EQ(dev.lastLockLength(), 21168u) << c.what;
        EXPECT_EQ(eo.bytesDelivered.load(), 1000 + 21168) << c.what;
        dev.advance(1764);
        feederVisit(eo);
        // A fill of a whole ring ends where it began, so the next stretch starts at the same
        // offset.
        EXPECT_EQ(dev.lastLockOffset(), cursor) << c.what;
        EXPECT_EQ(dev.lastLockLength(), 1764u) << c.what;
        EXPECT_EQ(eo.bytesDelivered.load(), 1000 + 21168 + 1764) << c.what;
    }
}

// Every device period that reaches past what the feeder has filled is an underrun, however
// short the miss; the device plays silence for the unfilled part, never an earlier lap.
TEST_F(OutputTest, EveryPeriodPlayedPastTheFilledStretchIsAnUnderrun) {
    attach(output, device, 20);
    const uint64_t period = 4096;
    device.advance(period);
    feederVisit(output);  // filled through 4096 + 21168 = 25264
    device.fillRing(0xAA);
    device.recordPlayed();
    // Steps: visit first or not, then one period played; the underruns after it.
    struct Step {
        bool visit;
        int64_t underruns;
        const char* what;
    };
    const Step steps[] = {
        {false, 0, "8192: filled"},  {false, 0, "12288"}, {false, 0, "16384"},
        {false, 0, "20480"},         {false, 0, "24576: still filled"},
        {false, 1, "28672: 3408 bytes past the filled stretch"},
        {false, 2, "32768: wholly past it"},
        {true, 2, "a visit refills the ring from the cursor"},
        {true, 2, "and the stream goes on"},
    };
    for (const Step& s : steps) {
        if (s.visit) feederVisit(output);
        device.advance(period);
        EXPECT_EQ(device.latePeriods(), s.underruns) << s.what;
        EXPECT_EQ(underruns(output), s.underruns) << s.what;
    }
    const std::vector<uint8_t> heard = device.played();
    ASSERT_EQ(heard.size(), 9 * period);
    // What was heard from 4096 on: the painted ring up to the filled end (25264), then silence
    // for the rest of the late periods; then the refilled ring (silent: no song is loaded).
    EXPECT_TRUE(allBytes(heard, 0, 25264 - 4096, 0xAA));
    EXPECT_TRUE(allBytes(heard, 25264 - 4096, heard.size(), 0x00));
    // The count outlives the device.
    closeOutput(output);
    EXPECT_EQ(underruns(output), 2);
}

TEST_F(OutputTest, FeederHeldUpBy300MillisecondsGoesOn) {
    ASSERT_EQ(openOutput(output, device, 20), 1);
    device.advance(1764);
    ASSERT_TRUE(waitForDelivered(output, 1764));
    {
        std::lock_guard<std::mutex> hold(output.renderLock);  // the feeder waits here
        // Two and a half rings go by while the feeder cannot render, so its visit after the lock
        // is released finds the whole ring played.
        device.advance(52920);
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(waitForDelivered(output, 1764 + 21168));
    device.advance(1764);
    ASSERT_TRUE(waitForDelivered(output, 1764 + 21168 + 1764)) << "playback goes on";
    // waitForDelivered only shows that enough has come. This pause leaves time for more visits,
    // which would push the count past the sum if the lost time were made up.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(output.bytesDelivered.load(), 1764 + 21168 + 1764) << "the missed time is not made up";
}

TEST_F(OutputTest, NoFillAfterStopFeed) {
    ASSERT_EQ(openOutput(output, device, 20), 1);
    device.advance(400);
    ASSERT_TRUE(waitForLocks(device, 1));
    stopFeed(output);
    EXPECT_EQ(output.feederIdle.load(), 1);
    EXPECT_FALSE(device.playing());
    int locks = device.locks();
    int64_t delivered = output.bytesDelivered.load();
    device.play();  // even a device that plays on gets no further fill
    device.advance(4000);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(device.locks(), locks);
    EXPECT_EQ(output.bytesDelivered.load(), delivered);
}

TEST_F(OutputTest, StartFeedClearsTheDeliveredCount) {
    ASSERT_EQ(openOutput(output, device, 20), 1);
    device.advance(400);
    ASSERT_TRUE(waitForDelivered(output, 400));  // however many empty visits came first
    stopFeed(output);
    EXPECT_GT(output.bytesDelivered.load(), 0);
    startFeed(output);
    EXPECT_EQ(output.feederIdle.load(), 0) << "startFeed returns once the feeder visits";
    stopFeed(output);
    EXPECT_EQ(output.bytesDelivered.load(), 0);
}

// ---- lifecycle ----

TEST_F(OutputTest, TheHeardEventfdIsWrittenAfterEachVisitThatMovedTheHeardPosition) {
    // Non-blocking, so that reading after a visit that wrote nothing fails at once instead of
    // hanging the test.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    output.heardFd = fd;
    buildWaveTables(engine->waves);
    attach(output, device, 20);
    const std::vector<uint8_t> image = silentSongImage();
    std::string reason;
    ASSERT_EQ(loadAndStart(output, image.data(), image.size(), &reason), 1) << reason;
    // No pair of order position and row from 0 up gives -1, so the first position read counts as a
    // move.
    int64_t last = -1;
    int moves = 0, told = 0;
    // 40 visits of 441 frames: the heard position starts after the first ring, then moves row by row.
    for (int visit = 0; visit < 40; ++visit) {
        device.advance(1764);
        feederVisit(output);
        // Order position in the high 32 bits, row in the low ones, so that one comparison notices
        // a change in either.
        const int64_t heard = int64_t(audibleOrderIndex(*engine)) << 32 | audibleRow(*engine);
        uint64_t count = 0;
        // A successful read also sets the eventfd's counter back to 0, so a count of 1 below means
        // a single write since the last successful read.
        const bool written = read(fd, &count, sizeof count) == sizeof count;
        EXPECT_EQ(written, heard != last) << "visit " << visit;
        if (written) {
            EXPECT_EQ(count, 1u);
        }
        moves += heard != last;
        told += written;
        last = heard;
    }
    EXPECT_GE(moves, 3) << "the position moved over several rows";
    EXPECT_EQ(told, moves);
    close(fd);
    // TearDown still closes the output after this, and by then the old descriptor number is no
    // longer valid.
    output.heardFd = -1;
}

TEST(Lifecycle, StartArmsTheFadesResetsAndRunsTheSequencer) {
    auto engine = makeEngine();
    Engine& e = *engine;
    // Different lengths left and right, so that swapped channels would show in the read positions,
    // which trail the write position by 100 and 200.
    e.song.settings.delayLengthLeft = 100;
    e.song.settings.delayLengthRight = 200;
    e.delayLineLeft.buffer[DelayRingStart + 100] = 5.0f;
    e.trackState[3].chorusLeft[7] = 1.0f;
    e.trackState[3].declickActive = 1;
    e.slots[17].sampleState = SampleStatePlaying;
    e.slots[17].lastInstrument = 3;
    e.clock.columnVoice[2][3] = 35;
    e.clock.playRow = 9;
    e.life.audibleRow = 4;
    // The flag says that the reset is already done, yet the start must clear the old state all the
    // same and leave the flag at 0, ready for the next stop.
    e.life.resetDone = 1;
    startPlayback(e);
    EXPECT_EQ(e.life.resetDone.load(), 0);
    EXPECT_EQ(e.life.sequencerRunning.load(), 1);
    EXPECT_EQ(e.life.masterLevel.load(), 0.0f);
    EXPECT_EQ(e.life.masterLevelTarget.load(), 1.0f);
    EXPECT_EQ(e.life.fadeInLevel.load(), 0.0f);
    EXPECT_EQ(e.life.fadeInTarget.load(), 1.0f);
    EXPECT_EQ(e.delayLineLeft.writePosition, DelayRingStart);
    EXPECT_EQ(e.delayLineLeft.readPosition, DelayRingStart - 100);
    EXPECT_EQ(e.delayLineRight.readPosition, DelayRingStart - 200);
    EXPECT_EQ(e.delayLineLeft.buffer[DelayRingStart + 100], 0.0f);
    EXPECT_EQ(e.trackState[3].chorusLeft[7], 0.0f);
    EXPECT_EQ(e.trackState[3].declickActive, 0);
    EXPECT_EQ(e.slots[17].sampleState, SampleStateIdle);
    EXPECT_EQ(e.slots[17].lastInstrument, InstrumentNone);
    EXPECT_EQ(e.clock.columnVoice[2][3], -1);
    EXPECT_EQ(e.clock.columnVoice[15][15], -1);
    EXPECT_EQ(e.clock.playRow, 9) << "the sequencer was not running: the play position stays";
}

TEST(Lifecycle, ResetMovesThePlayPositionBackOnlyAtTheEndOfAFade) {
    struct Case {
        int32_t running;
        int32_t order, row;
    };
    // The audible position, 2 and 4, lies behind the play position, 5 and 9. With the sequencer
    // running, the reset goes back to what was heard; with it already halted, the play position
    // stays.
    for (Case c : {Case{0, 5, 9}, Case{1, 2, 4}}) {
        auto engine = makeEngine();
        Engine& e = *engine;
        e.clock.playOrderIndex = 5;
        e.clock.playRow = 9;
        e.life.audibleOrderIndex = 2;
        e.life.audibleRow = 4;
        e.life.sequencerRunning = c.running;
        restartReset(e);
        EXPECT_EQ(e.clock.playOrderIndex, c.order) << "running " << c.running;
        EXPECT_EQ(e.clock.playRow, c.row) << "running " << c.running;
        EXPECT_EQ(e.life.sequencerRunning.load(), 0);
        EXPECT_EQ(e.life.resetDone.load(), 1);
    }
}

TEST(Lifecycle, SecondResetChangesNothing) {
    auto engine = makeEngine();
    Engine& e = *engine;
    restartReset(e);
    // The first reset has set resetDone. Each value from here on is one that a reset would
    // overwrite, so a second pass through it would be noticed.
    e.delayLineLeft.buffer[DelayRingStart] = 1.0f;
    e.delayLineRight.writePosition = 50000;
    e.slots[0].sampleState = SampleStateReleasing;
    e.clock.columnVoice[0][0] = 4;
    e.clock.playRow = 7;
    e.life.audibleRow = 1;
    e.life.sequencerRunning = 1;
    restartReset(e);
    EXPECT_EQ(e.delayLineLeft.buffer[DelayRingStart], 1.0f);
    EXPECT_EQ(e.delayLineRight.writePosition, 50000);
    EXPECT_EQ(e.slots[0].sampleState, SampleStateReleasing);
    EXPECT_EQ(e.clock.columnVoice[0][0], 4);
    EXPECT_EQ(e.clock.playRow, 7);
    EXPECT_EQ(e.life.sequencerRunning.load(), 1);
}

TEST_F(OutputTest, AFillBeforeTheFirstFrameAfterStartDoesNotHalt) {
    attach(output, device, 20);
    // This visit brings the output level with the cursor, so the one after the start has an empty
    // stretch and renders no frame.
    device.advance(400);
    feederVisit(output);
    {
        std::lock_guard<std::mutex> hold(output.renderLock);
        startPlayback(*engine);
    }
    feederVisit(output);  // the cursor has not moved: the level is still the 0 of the start
    EXPECT_EQ(engine->life.sequencerRunning.load(), 1);
    EXPECT_EQ(engine->life.resetDone.load(), 0);
    EXPECT_EQ(engine->life.startPending.load(), 1);
    device.advance(4);
    feederVisit(output);
    EXPECT_EQ(engine->life.startPending.load(), 0) << "a rendered frame ends the start";
}

TEST_F(OutputTest, StopWithTheFeedOffReturnsAtOnce) {
    engine->song.patternStore = std::make_unique<uint8_t[]>(16);
    engine->life.sequencerRunning = 1;
    // The wait for a fade would set this target to 0, so finding it still at 1 shows that
    // stopPlayback did not wait. Without a feeder that wait would have nobody to end it.
    engine->life.masterLevelTarget = 1.0f;
    stopPlayback(output);
    EXPECT_EQ(engine->life.masterLevelTarget.load(), 1.0f) << "the wait loop never ran";
    EXPECT_EQ(engine->song.patternStore, nullptr);
    EXPECT_EQ(engine->life.sequencerRunning.load(), 0) << "no frame may read the released patterns";
}

namespace {
// Starts playback at full level on an open output, as if the fade-in were done.
void startPlaying(Output& output) {
    Engine& e = output.engine;
    std::lock_guard<std::mutex> hold(output.renderLock);
    startPlayback(e);
    // Set after startPlayback, which puts the level at 0. The lock keeps the running feeder from
    // rendering between the two.
    e.life.masterLevel = 1.0f;
    e.song.patternStore = std::make_unique<uint8_t[]>(16);
}
}  // namespace

TEST_F(OutputTest, StopWaitsForTheFeedersReset) {
    ASSERT_EQ(openOutput(output, device, 20), 1);
    startPlaying(output);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopPlayback(output);
        stopped = true;
    });
    // The cursor stands still, so the level stays above 0 and no visit ends the fade.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(engine->life.masterLevelTarget.load(), 0.0f);
    EXPECT_EQ(engine->life.resetDone.load(), 0);
    EXPECT_EQ(engine->life.sequencerRunning.load(), 1);
    {
        std::lock_guard<std::mutex> hold(output.renderLock);
        engine->life.masterLevel = 0.0f;  // the fade has reached 0
    }
    // The feeder now has frames to render. A rendered frame ends the pending start, which would
    // otherwise keep a level of 0 from counting as a finished fade.
    device.advance(400);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(engine->life.resetDone.load(), 1);
    EXPECT_EQ(engine->life.sequencerRunning.load(), 0);
    EXPECT_EQ(engine->song.patternStore, nullptr);
}

TEST_F(OutputTest, StopEndsWhenTheDeviceFails) {
    ASSERT_EQ(openOutput(output, device, 20), 1);
    startPlaying(output);
    std::thread stopper([&] { stopPlayback(output); });
    // Leaves the stopper time to begin its wait, so that the failure has to end a wait already
    // under way.
    std::this_thread::sleep_for(20ms);
    device.fail("device unplugged");
    stopper.join();
    std::string reason;
    EXPECT_TRUE(outputFailed(output, &reason));
    EXPECT_EQ(reason, "device unplugged");
    // No fade has finished here, yet stopPlayback must leave the same end state: sequencer halted
    // first, patterns released.
    EXPECT_EQ(engine->life.sequencerRunning.load(), 0);
    EXPECT_EQ(engine->song.patternStore, nullptr);
}

// The device starts once the song is loaded and the whole ring rendered: its first lap is the
// song's first frames, as the offline feed renders them, and no period of it is late.
TEST_F(OutputTest, APrimedRingPlaysTheSongsFirstFramesFromTheFirstPeriod) {
    ASSERT_EQ(openOutputStopped(output, device, 20), 1);
    EXPECT_FALSE(device.playing()) << "nothing plays before the prime";
    const std::vector<uint8_t> image = soundingSongImage();
    std::string reason;
    ASSERT_EQ(loadAndStart(output, image.data(), image.size(), &reason), 1) << reason;
    primeRing(output);
    EXPECT_EQ(output.bytesDelivered.load(), 21168);
    device.recordPlayed();
    startFeed(output);
    EXPECT_EQ(output.bytesDelivered.load(), 21168) << "the prime is the feed's first delivery";
    device.advance(4096);
    device.advance(4096);
    stopFeed(output);

    auto offline = makeEngine();
    OfflineFeed feed;
    prepareOffline(*offline, feed, 20);
    ASSERT_EQ(loadAndStart(*offline, feed, image.data(), image.size(), &reason), 1) << reason;
    std::vector<uint8_t> expected(8192);
    renderVisit(*offline, feed, expected.data(), 8192);
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](uint8_t b) { return b != 0; }), 1000)
        << "the song sounds from its start";
    EXPECT_EQ(device.played(), expected);
    EXPECT_EQ(device.latePeriods(), 0);
}

namespace {

int16_t sampleAt(const std::vector<uint8_t>& pcm, size_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
}

// The frames [from, to) of `got` are those of `want` scaled down by a gain that falls (or, with
// rising, climbs) frame by frame: never louder, never of the other sign, and the gain's
// direction shows in the ratio at the start and the end of the stretch. Empty when so.
std::string scaledRamp(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, size_t from, size_t to,
                       bool rising) {
    double early = 0, earlyRef = 0, late = 0, lateRef = 0;
    for (size_t f = from; f < to; ++f)
        for (size_t c = 0; c < 2; ++c) {
            const int g = sampleAt(got, 2 * f + c), w = sampleAt(want, 2 * f + c);
            if (std::abs(g) > std::abs(w) + 1 || (g != 0 && (g < 0) != (w < 0)))
                return "frame " + std::to_string(f) + ": " + std::to_string(g) + " is no scaled copy of " + std::to_string(w);
            const bool first = f < from + (to - from) / 4, last = f >= to - (to - from) / 4;
            if (first) early += std::abs(g), earlyRef += std::abs(w);
            if (last) late += std::abs(g), lateRef += std::abs(w);
        }
    if (earlyRef < 1000 || lateRef < 1000) return "too quiet to tell a ramp";
    const double a = early / earlyRef, b = late / lateRef;
    if (rising ? !(a < 0.3 && b > 0.7) : !(a > 0.7 && b < 0.3))
        return "the gain goes from " + std::to_string(a) + " to " + std::to_string(b);
    return "";
}

}  // namespace

// A pause fades the song's next frames out over the stop's fade (334 frames) and then writes
// silence with the engine standing; a resume goes on from the next frame, rising over as many.
TEST_F(OutputTest, PauseAndResumeRampOverTheStopsFade) {
    attach(output, device, 20);
    const std::vector<uint8_t> image = soundingSongImage();
    std::string reason;
    ASSERT_EQ(loadAndStart(output, image.data(), image.size(), &reason), 1) << reason;
    auto offline = makeEngine();
    OfflineFeed feed;
    prepareOffline(*offline, feed, 20);
    ASSERT_EQ(loadAndStart(*offline, feed, image.data(), image.size(), &reason), 1) << reason;
    buildWaveTables(engine->waves);

    // Visits of 1000 frames: the song, then a pause for two visits, then the song again.
    std::vector<uint8_t> heard, song(11000 * 4);
    renderVisit(*offline, feed, song.data(), static_cast<uint32_t>(song.size()));
    std::vector<uint8_t> region(4000);
    for (int visit = 0; visit < 8; ++visit) {
        if (visit == 3) output.paused.store(true);
        if (visit == 5) output.paused.store(false);
        fillCallback(output, region.data(), 4000);
        heard.insert(heard.end(), region.begin(), region.end());
    }
    // Frames 0-2999 are the song's; 3000-3333 fade its next frames out; then silence to 5000.
    EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + 3000 * 4, song.begin()));
    EXPECT_EQ(scaledRamp(heard, song, 3000, 3334, false), "");
    EXPECT_TRUE(std::all_of(heard.begin() + 3334 * 4, heard.begin() + 5000 * 4, [](uint8_t b) { return b == 0; }));
    // From 5000 on the song's frames from 3334 on, the first 334 rising.
    const std::vector<uint8_t> resumed(heard.begin() + 5000 * 4, heard.end());
    const std::vector<uint8_t> expected(song.begin() + 3334 * 4, song.begin() + (3334 + 3000) * 4);
    EXPECT_EQ(scaledRamp(resumed, expected, 0, 334, true), "");
    EXPECT_TRUE(std::equal(resumed.begin() + 334 * 4, resumed.end(), expected.begin() + 334 * 4)) << "then the song as it is";
}

// A player's mute (fadeTrackMuted) ramps the track out over 334 frames and an unmute ramps it
// back; the track runs on meanwhile, so after the unmute's ramp the output is the song's again.
TEST(MuteRamp, AMuteAndAnUnmuteRampAndTheTrackRunsOnUnheard) {
    const std::vector<uint8_t> image = soundingSongImage();
    std::string reason;
    auto plain = makeEngine(), muted = makeEngine();
    OfflineFeed a, b;
    prepareOffline(*plain, a, 20);
    prepareOffline(*muted, b, 20);
    ASSERT_EQ(loadAndStart(*plain, a, image.data(), image.size(), &reason), 1) << reason;
    ASSERT_EQ(loadAndStart(*muted, b, image.data(), image.size(), &reason), 1) << reason;
    std::vector<uint8_t> want(12000 * 4), got(12000 * 4);
    renderVisit(*plain, a, want.data(), static_cast<uint32_t>(want.size()));
    // Muted at frame 3000 and unmuted at 7000, in visits cut at odd places.
    renderVisit(*muted, b, got.data(), 3000 * 4);
    fadeTrackMuted(*muted, 0, true);
    EXPECT_TRUE(trackMuted(*muted, 0));
    renderVisit(*muted, b, got.data() + 3000 * 4, 123 * 4);
    renderVisit(*muted, b, got.data() + 3123 * 4, 3877 * 4);
    fadeTrackMuted(*muted, 0, false);
    renderVisit(*muted, b, got.data() + 7000 * 4, 5000 * 4);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 3000 * 4, want.begin()));
    EXPECT_EQ(scaledRamp(got, want, 3000, 3334, false), "");
    EXPECT_TRUE(std::all_of(got.begin() + 3334 * 4, got.begin() + 7000 * 4, [](uint8_t x) { return x == 0; }))
        << "muted: nothing of the track, and the song has no other";
    EXPECT_EQ(scaledRamp(got, want, 7000, 7334, true), "");
    EXPECT_TRUE(std::equal(got.begin() + 7334 * 4, got.end(), want.begin() + 7334 * 4)) << "then the song as it is";
}

// The next song of a list starts unpaused with no track muted, whatever the last one had.
TEST_F(OutputTest, LoadingTheNextSongUndoesThePauseAndTheMutes) {
    attach(output, device, 20);
    const std::vector<uint8_t> image = soundingSongImage();
    std::string reason;
    ASSERT_EQ(loadAndStart(output, image.data(), image.size(), &reason), 1) << reason;
    fadeTrackMuted(*engine, 0, true);
    fadeTrackMuted(*engine, 15, true);
    output.paused.store(true);
    output.pauseGain = 0.0f;
    ASSERT_EQ(loadAndStart(output, image.data(), image.size(), &reason), 1) << reason;
    EXPECT_FALSE(output.paused.load());
    for (int t = 0; t < 16; ++t) EXPECT_FALSE(trackMuted(*engine, t)) << t;
    // So the frames are the song's from its first, as a render of it alone.
    buildWaveTables(engine->waves);
    auto offline = makeEngine();
    OfflineFeed feed;
    prepareOffline(*offline, feed, 20);
    ASSERT_EQ(loadAndStart(*offline, feed, image.data(), image.size(), &reason), 1) << reason;
    std::vector<uint8_t> want(4000 * 4), got(4000 * 4);
    renderVisit(*offline, feed, want.data(), static_cast<uint32_t>(want.size()));
    fillCallback(output, got.data(), static_cast<uint32_t>(got.size()));
    EXPECT_EQ(got, want);
}
