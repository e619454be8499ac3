// A song file played live: saved again and again while it plays, on the manual-clock device
// (run under ThreadSanitizer with the other threaded tests).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/live_reload.h"
#include "app/player.h"
#include "app/song_file.h"
#include "audio_out/manual_device.h"
#include "audio_out/output.h"
#include "engine/engine.h"
#include "engine/load.h"
#include "engine/frame_loop.h"
#include "images.h"
#include "engine/live_song.h"
#include "source/song_source.h"

using namespace qolv;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A directory of its own for one test. mkdtemp fills in the X's of `name` in place; if it fails,
// `path` stays empty, which each test asserts against before writing anything.
struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/qolv-live-XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through its argument, where the other
        // one would throw out of a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Moves the device's clock on five times faster than real time.
struct FastClock {
    ManualClockDevice& device;
    std::atomic<bool> quit{false};
    std::thread thread{[this] {
        while (!quit) {
            device.advance(1764);
            std::this_thread::sleep_for(2ms);
        }
    }};
    ~FastClock() {
        quit = true;
        thread.join();
    }
};

// Reads the tempo under the render lock, which the feeder thread also takes, so that the read
// cannot race with a song being swapped in.
int32_t playingTempo(Output& output) {
    std::lock_guard<std::mutex> hold(output.renderLock);
    return output.engine.song.settings.tempo;
}

// Polls until `done` or 10 s have passed.
template <class Done>
bool pollUntil(LiveReload& live, Output& output, Done done) {
    // Each round polls before it asks `done`, so a true result always follows at least one poll.
    // The steady clock keeps the limit right if the system time is changed.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        live.poll(output);
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

// The first half waits for each save to be heard and mixes in broken ones; the second half saves
// faster than it waits, then checks that the last save wins and that no old song stays in memory.
TEST(LiveReload, ASourceSavedManyTimesWhilePlayingIsSwappedInEachTimeAndTheOldSongsAreReleased) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ImageDesc desc = images::sampleSong();
    desc.tempo = 100;
    std::string error;
    ASSERT_TRUE(writeSongSource(desc, dir.path.string(), error)) << error;
    const std::string path = (dir.path / "song.qsong").string();
    std::vector<uint8_t> image;
    std::vector<std::string> watched;
    ASSERT_TRUE(readSongFile(path, image, watched, error)) << error;
    EXPECT_EQ(watched.size(), 4u) << "the source and its three sample files";

    auto engine = makeEngine();
    // Output keeps a reference to the engine, so the engine is declared first and destroyed last.
    Output output(*engine);
    ManualClockDevice device;
    FastClock clock{device};
    ASSERT_EQ(openOutput(output, device, 20), 1);
    ASSERT_EQ(loadAndStart(output, image.data(), image.size(), &error), 1) << error;
    LiveReload live(path, watched, 0ms);

    constexpr int Saves = 30;
    for (int i = 1; i <= Saves; ++i) {
        SCOPED_TRACE("save " + std::to_string(i));
        // The tempo tells which save is playing: 101 to 130 here and 201 to 230 in the second
        // loop, so no value comes twice and a match can only be the newest song.
        desc.tempo = 100 + i;
        // Notes and samples change too, so that voices of several songs sound at once.
        images::setNote(desc, 0, 4, 0, 0, static_cast<uint8_t>(48 + i % 12), 0);
        desc.instruments[0].zones[1].left.raw[10] = static_cast<int16_t>(i * 100);
        ASSERT_TRUE(writeSongSource(desc, dir.path.string(), error)) << error;
        ASSERT_TRUE(pollUntil(live, output, [&] { return playingTempo(output) == desc.tempo; }))
            << "the new song was not swapped in; failure: " << live.failure();
        EXPECT_EQ(live.failure(), "");
        // True for saves 5, 15 and 25. The broken text leaves desc.tempo alone, so it still names
        // the song that should be playing.
        if (i % 10 == 5) {
            // A save that does not compile leaves the song playing and says where it is wrong.
            std::ofstream(path) << "qolv-song 1\nsong\n  tempo fast\n";
            ASSERT_TRUE(pollUntil(live, output, [&] { return !live.failure().empty(); }));
            // rfind with start 0 can only match at the beginning, so this asks whether the message
            // starts with the path and line.
            EXPECT_EQ(live.failure().rfind(path + ":3:", 0), 0u) << live.failure();
            // Leaves the running clock and the feeder time to bring in a wrong song, if one had
            // been handed over.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(playingTempo(output), desc.tempo) << "the old song plays on";
        }
    }
    // Only songs that were taken count: the three broken saves add nothing to the 30.
    EXPECT_EQ(live.reloads(), Saves);

    // Saves in quick succession, without waiting for the swaps: a new song is handed over while
    // the one before is being swapped in, or has been, or not yet.
    for (int i = 1; i <= Saves; ++i) {
        desc.tempo = 200 + i;
        desc.instruments[0].zones[1].left.raw[20] = static_cast<int16_t>(-i * 100);
        ASSERT_TRUE(writeSongSource(desc, dir.path.string(), error)) << error;
        for (int k = 0; k < 3; ++k) {
            live.poll(output);
            // The pause runs from 0 to 6 ms with i (save 7 does not sleep, save 13 sleeps 6 ms
            // each time), so the next save meets the swap at different stages.
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        }
    }
    // Only the last tempo, 230, is waited for. A save in between may be overtaken before it is
    // heard, so the number of reloads is not checked again.
    ASSERT_TRUE(pollUntil(live, output, [&] { return playingTempo(output) == desc.tempo; })) << live.failure();
    // Every voice of an old song ends within a pass (each note column's next note releases it).
    EXPECT_TRUE(pollUntil(live, output, [&] { return live.retainedSongs() == 0; })) << live.retainedSongs();
    // Playback stops first, then closing the output ends the feeder thread, and only then does
    // `live` finish, with no thread left rendering from its songs.
    stopPlayback(output);
    closeOutput(output);
    live.finish(output);
}

// A failed reload must keep watching the file it could not find, or the copy made later would go
// unnoticed.
TEST(LiveReload, ASampleFileASavedSourceNamesBeforeItExistsIsTakenWhenItArrives) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ImageDesc desc = images::sampleSong();
    desc.tempo = 100;
    std::string error;
    ASSERT_TRUE(writeSongSource(desc, dir.path.string(), error)) << error;
    const std::string path = (dir.path / "song.qsong").string();
    std::vector<uint8_t> image;
    std::vector<std::string> watched;
    ASSERT_TRUE(readSongFile(path, image, watched, error)) << error;
    ASSERT_EQ(watched.size(), 4u);

    auto engine = makeEngine();
    Output output(*engine);
    ManualClockDevice device;
    FastClock clock{device};
    ASSERT_EQ(openOutput(output, device, 20), 1);
    ASSERT_EQ(loadAndStart(output, image.data(), image.size(), &error), 1) << error;
    LiveReload live(path, watched, 0ms);

    // The save names a copy of a sample file that is written only afterwards.
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const fs::path sample = watched[1];
    // The quotes make the search match the whole file name as the source writes it, not a part of
    // a longer one.
    const std::string quoted = "\"" + sample.filename().string() + "\"";
    const size_t at = text.find(quoted);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, quoted.size(), "\"copy.wav\"");
    const size_t tempo = text.find("tempo 100");
    ASSERT_NE(tempo, std::string::npos);
    // 9 is the length of "tempo 100". The new tempo shows later that the edited source itself was
    // taken.
    text.replace(tempo, 9, "tempo 140");
    std::ofstream(path) << text;
    ASSERT_TRUE(pollUntil(live, output, [&] { return !live.failure().empty(); }));
    EXPECT_NE(live.failure().find("copy.wav"), std::string::npos) << live.failure();
    EXPECT_EQ(playingTempo(output), 100);

    // The source is not saved again: the sample file's arrival alone brings the new song in.
    fs::copy_file(sample, dir.path / "copy.wav");
    ASSERT_TRUE(pollUntil(live, output, [&] { return playingTempo(output) == 140; })) << live.failure();
    EXPECT_EQ(live.failure(), "");
    // The attempt that failed for want of the file is not counted, so the one swap makes 1.
    EXPECT_EQ(live.reloads(), 1);
    stopPlayback(output);
    closeOutput(output);
    live.finish(output);
}

TEST(LiveSong, ASwapKeepsThePositionWhereTheNewSongHasIt) {
    struct Case {
        int newRows, newPatterns;
        int32_t order, row;
        int32_t expectOrder, expectRow;
    };
    // The old song has 3 orders of 16 rows. With 4 rows, order 1 remains but row 5 does not exist,
    // so the row becomes 0; with one pattern, order 2 is gone and both go to 0.
    for (Case c : {Case{16, 3, 1, 5, 1, 5}, Case{4, 3, 1, 5, 1, 0}, Case{16, 1, 2, 5, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.newRows) + " rows, " + std::to_string(c.newPatterns) + " patterns");
        auto engine = makeEngine();
        auto image = writeImage(images::empty(1, 16, 3));
        ASSERT_EQ(loadSong(*engine, image.data(), image.size(), 0), 1);
        engine->clock.playOrderIndex = c.order;
        engine->clock.playRow = c.row;
        engine->life.audibleOrderIndex = c.order;
        engine->life.audibleRow = c.row;
        // Puts the engine on a row boundary, where framesToRowBoundary gives 0 and the swap may
        // take place.
        engine->clock.rowFrame = 0;

        auto scratch = makeEngine();
        ImageDesc next = images::empty(1, c.newRows, c.newPatterns);
        next.tempo = 90;
        auto nextImage = writeImage(next);
        ASSERT_EQ(loadSong(*scratch, nextImage.data(), nextImage.size(), 0), 1);
        auto incoming = std::make_unique<SongTables>();
        // The new song is loaded in a second engine and its tables are then exchanged out, so the
        // playing engine never sees a half-loaded song.
        exchangeSongTables(*incoming, scratch->song);
        // Taken before the swap to show afterwards that the pattern memory itself moved over and
        // was not copied.
        const uint8_t* newPatterns = incoming->patternStore.get();

        EXPECT_EQ(framesToRowBoundary(*engine), 0);
        swapSong(*engine, *incoming);
        EXPECT_EQ(engine->song.settings.tempo, 90);
        EXPECT_EQ(engine->song.patternStore.get(), newPatterns);
        EXPECT_EQ(incoming->settings.tempo, 125) << "the old song comes back";
        EXPECT_EQ(engine->clock.playOrderIndex, c.expectOrder);
        EXPECT_EQ(engine->clock.playRow, c.expectRow);
        EXPECT_EQ(engine->life.audibleOrderIndex.load(), c.expectOrder);
        EXPECT_EQ(engine->life.audibleRow.load(), c.expectRow);
    }
}

TEST(LiveSong, OldTablesAreInUseWhileASoundingVoiceReadsTheirSamples) {
    auto engine = makeEngine();
    buildWaveTables(engine->waves);
    auto image = writeImage(images::sampleSong());
    ASSERT_EQ(loadSong(*engine, image.data(), image.size(), 0), 1);
    startPlayback(*engine);
    // Set after startPlayback, which puts the level to 0 for its fade-in.
    engine->life.masterLevel = 1.0f;
    // Row 8 starts the looping sample note.
    while (engine->clock.playRow <= 8) renderFrame(*engine);
    // Keeps the highest slot that is sounding; -1 means that none was.
    int voice = -1;
    for (int v = 0; v < MaxVoices; ++v)
        if (engine->slots[v].sampleState != 0) voice = v;
    ASSERT_GE(voice, 0);

    auto scratch = makeEngine();
    auto silent = writeImage(images::minimal(16));
    ASSERT_EQ(loadSong(*scratch, silent.data(), silent.size(), 0), 1);
    auto tables = std::make_unique<SongTables>();
    exchangeSongTables(*tables, scratch->song);
    while (framesToRowBoundary(*engine) > 0) renderFrame(*engine);
    swapSong(*engine, *tables);  // `tables` holds the sample song now
    EXPECT_TRUE(songInUse(*engine, *tables)) << "the note still sounds";
    // Ended by hand. This touches only the state, so the pointer is checked after songInUse has
    // run.
    engine->slots[voice].sampleState = 0;  // the voice has ended
    EXPECT_FALSE(songInUse(*engine, *tables));
    EXPECT_EQ(engine->slots[voice].sampleLeft, nullptr) << "an ended voice keeps no pointer into released memory";
}

TEST(LiveReload, AWatchedSourceTakesSampleFilesFromAFolderOnlyWhenItIsAllowed) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    namespace fs = std::filesystem;
    fs::create_directories(dir.path / "song");
    fs::create_directories(dir.path / "kit");
    std::ofstream(dir.path / "kit" / "one.gsm", std::ios::binary) << std::string(3 * 65, '\x22');
    const std::string path = (dir.path / "song" / "song.qsong").string();
    // Writes the same small song with another tempo. Its sample path climbs out of the song folder
    // into the sibling `kit`, which needs permission.
    const auto save = [&](int tempo) {
        std::ofstream(path) << "qolv-song 1\nsong\n  tempo " << tempo
                            << "\nend\ntrack 0\nend\norder 0\npattern 0 rows 4\n00 | C-4 00\nend\n"
                               "instrument 0\n zone 0\n  left gsm-file \"../kit/one.gsm\"\n end\nend\n";
    };
    save(120);
    const std::vector<std::string> kit = {(dir.path / "kit").string()};
    std::vector<uint8_t> image;
    std::vector<std::string> watched;
    std::string error;
    ASSERT_TRUE(readSongFile(path, image, watched, error, kit)) << error;

    auto engine = makeEngine();
    Output output(*engine);
    ManualClockDevice device;
    FastClock clock{device};
    ASSERT_EQ(openOutput(output, device, 20), 1);
    ASSERT_EQ(loadAndStart(output, image.data(), image.size(), &error), 1) << error;
    // The folders given to readSongFile above do not carry over: `live` has none until
    // allowFolders.
    LiveReload live(path, watched, 0ms);
    // Not allowed: the save fails at the sample line and the song before plays on.
    save(130);
    ASSERT_TRUE(pollUntil(live, output, [&] { return !live.failure().empty(); }));
    EXPECT_NE(live.failure().find("sample file ../kit/one.gsm leaves the source's folder"), std::string::npos)
        << live.failure();
    EXPECT_EQ(playingTempo(output), 120) << "the song before plays on";
    // Allowed: the next save is swapped in.
    live.allowFolders(kit);
    save(140);
    ASSERT_TRUE(pollUntil(live, output, [&] { return playingTempo(output) == 140; })) << live.failure();
    EXPECT_EQ(live.failure(), "");
    stopPlayback(output);
    closeOutput(output);
    live.finish(output);
}
