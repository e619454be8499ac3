// The LV2 plugin as a host sees it: loaded by lilv from the build tree's bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "counting_allocator.inc"
#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "engine/lifecycle.h"
#include "engine/load.h"
#include "lv2_host.h"
#include "plugin_ports.h"
#include "paths.h"
#include "source/song_source.h"
#include "tool_runner.h"

using namespace qolv;

namespace {

// Two alike tracks: a held sine (sustain 1, release of 4 × 1024 frames) first on track 0, a saw
// first on track 1; nothing on the bus.
const char* const HeldSine = R"(qolv-song 1
song
  tempo 120
  masterVolume 1
end
track 0
  voiceCount 2
end
track 1
  voiceCount 2
end
instrument 0
  defaultLevel 1
  patch
    wave1 sine
    env1 0.1 0 1 4
    outputGain 0.5
  end
end
instrument 1
  defaultLevel 1
  patch
    wave1 saw
    env1 0 0 1 1
    outputGain 0.25
  end
end
order 0
pattern 0 rows 1
00 | C-4 00 | C-4 01
end
)";

double peak(const std::vector<float>& v, size_t from, size_t to) {
    double p = 0.0;
    for (size_t i = from; i < to && i < v.size(); ++i) p = std::max(p, std::fabs(static_cast<double>(v[i])));
    return p;
}

double rms(const std::vector<float>& v, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Renders `frames` frames in blocks of `block`, the events of each block given by frame.
void render(Lv2Instance& p, uint32_t frames, uint32_t block = 512) {
    for (uint32_t done = 0; done < frames; done += block) p.run(std::min(block, frames - done));
}

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Lv2World::get().plugin(), nullptr) << "the bundle in " << QOLV_LV2_BUNDLE << " did not load";
    }
    // A song source in a temporary folder, loaded into the instance through the worker.
    void loadSong(Lv2Instance& p, const std::string& text) {
        const std::string path = dir.file("song.qsong");
        writeWhole(path, text);
        p.run(64, {setSong(0, path)});
        ASSERT_EQ(p.runWorker(), 2);  // the load, then the old synth freed
        p.run(64);
        ASSERT_GT(p.announcements(), 0);
        ASSERT_EQ(p.lastAnnounced(), path);
        p.left.clear();
        p.right.clear();
    }
    TempDir dir;
};

TEST_F(PluginTest, NoteSoundsWhileHeldAndFallsQuietAfterRelease) {
    Lv2Instance p;
    ASSERT_TRUE(p.ok());
    loadSong(p, HeldSine);
    render(p, 4096);
    EXPECT_EQ(peak(p.left, 0, 4096), 0.0) << "silence before any note";

    p.run(512, {noteOn(0, 0, 60, 127)});
    render(p, 44100 - 512);  // held one second
    const size_t on = 4096;
    // Every tenth of a second while held carries the tone, at a steady level.
    const double first = rms(p.left, on + 4410, on + 8820);
    EXPECT_GT(first, 0.05);
    for (size_t k = 2; k < 10; ++k) {
        const double level = rms(p.left, on + k * 4410, on + (k + 1) * 4410);
        EXPECT_NEAR(level, first, first * 0.02) << "tenth " << k;
    }
    EXPECT_NEAR(rms(p.right, on + 4410, on + 8820), first, first * 1e-3) << "a centred track";

    p.run(512, {noteOff(0, 0, 60)});
    const size_t off = p.left.size() - 512;
    render(p, 44100);
    EXPECT_GT(peak(p.left, off, off + 256), 0.05) << "the release begins where the note was";
    EXPECT_LT(peak(p.left, off + 22050, p.left.size()), 1e-6) << "quiet half a second after the release";
    EXPECT_LT(peak(p.right, off + 22050, p.right.size()), 1e-6);
}

TEST_F(PluginTest, ChannelsPlayTheirTracksAndProgramChangePicksTheInstrument) {
    Lv2Instance sine, saw, changed;
    for (Lv2Instance* p : {&sine, &saw, &changed}) loadSong(*p, HeldSine);
    // Channel 1 plays track 0 (the sine, its first instrument), channel 2 track 1 (the saw).
    sine.run(4096, {noteOn(0, 0, 60, 127)});
    saw.run(4096, {noteOn(0, 1, 60, 127)});
    changed.run(4096, {programChange(0, 0, 1), noteOn(0, 0, 60, 127)});
    EXPECT_GT(rms(sine.left, 1024, 4096), 0.01);
    EXPECT_GT(rms(saw.left, 1024, 4096), 0.01);
    EXPECT_NE(sine.left, saw.left);
    // The saw through track 0 sounds as the saw through track 1: the two tracks are alike.
    EXPECT_EQ(changed.left, saw.left);
    // A channel beyond the song's tracks plays nothing.
    Lv2Instance none;
    loadSong(none, HeldSine);
    none.run(4096, {noteOn(0, 5, 60, 127)});
    EXPECT_EQ(peak(none.left, 0, 4096), 0.0);
}

TEST_F(PluginTest, TwoFreshInstancesGiveTheSameSamples) {
    // The built-in song: several tracks, overlapping notes, a program change.
    const std::vector<std::vector<HostEvent>> blocks = {
        {noteOn(0, 0, 48, 100), noteOn(17, 5, 36, 110), noteOn(300, 6, 60, 90), noteOn(301, 6, 64, 90)},
        {noteOn(5, 8, 72, 127), noteOff(400, 0, 48)},
        {programChange(0, 7, 10), noteOn(1, 7, 67, 80), noteOff(200, 6, 60)},
        {},
        {noteOff(0, 6, 64), noteOff(100, 8, 72), noteOn(511, 1, 50, 127)},
    };
    Lv2Instance a, b;
    for (int round = 0; round < 8; ++round)
        for (const auto& events : blocks) {
            a.run(512, events);
            b.run(512, events);
        }
    EXPECT_GT(peak(a.left, 0, a.left.size()), 0.01);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

TEST_F(PluginTest, NoteAtFrameKOfABlockStartsAtFrameK) {
    for (uint32_t k : {1u, 200u, 511u}) {
        Lv2Instance atK, split, quiet;
        for (Lv2Instance* p : {&atK, &split, &quiet}) loadSong(*p, HeldSine);
        // The note starts at frame k of one block and is released at frame k of the next.
        atK.run(512, {noteOn(k, 0, 60, 127)});
        atK.run(512, {noteOff(k, 0, 60)});
        atK.run(512);
        // The same note and release at the starts of blocks that begin at frame k.
        split.run(k);
        split.run(512, {noteOn(0, 0, 60, 127)});
        split.run(512, {noteOff(0, 0, 60)});
        split.run(512 - k);
        quiet.run(1536);
        EXPECT_EQ(atK.left, split.left) << "k = " << k;
        for (uint32_t i = 0; i < k; ++i) ASSERT_EQ(atK.left[i], quiet.left[i]) << "frame " << i << ", k = " << k;
        EXPECT_GT(peak(atK.left, k, k + 64), 0.0) << "the note sounds from frame k = " << k;
        // A release one frame later than k sounds different from there on, not before.
        Lv2Instance late;
        loadSong(late, HeldSine);
        late.run(512, {noteOn(k, 0, 60, 127)});
        late.run(512, {noteOff(k == 511 ? k : k + 1, 0, 60)});
        late.run(512);
        if (k < 511) {
            for (uint32_t i = 0; i < 512 + k + 1; ++i) ASSERT_EQ(late.left[i], atK.left[i]) << "frame " << i;
            EXPECT_NE(late.left, atK.left) << "the release acts at its frame, k = " << k;
        }
    }
}

TEST_F(PluginTest, ControlsMoveTheTrackAndLeaveItAtTheirDefaults) {
    Lv2Instance plain, panned;
    for (Lv2Instance* p : {&plain, &panned}) loadSong(*p, HeldSine);
    panned.setControl("track1_pan", 0.0f);
    plain.run(4096, {noteOn(0, 0, 60, 127)});
    panned.run(4096, {noteOn(0, 0, 60, 127)});
    // Centred: equal in both; hard left: silence on the right and sqrt(2) more on the left.
    EXPECT_NEAR(rms(plain.left, 1024, 4096), rms(plain.right, 1024, 4096), 1e-6);
    EXPECT_EQ(peak(panned.right, 0, 4096), 0.0);
    EXPECT_NEAR(rms(panned.left, 1024, 4096), std::sqrt(2.0) * rms(plain.left, 1024, 4096), 1e-3);

    Lv2Instance quieter;
    loadSong(quieter, HeldSine);
    quieter.setControl("master_volume", 0.5f);
    quieter.run(4096, {noteOn(0, 0, 60, 127)});
    EXPECT_NEAR(rms(quieter.left, 1024, 4096), 0.5 * rms(plain.left, 1024, 4096), 1e-4);
}

TEST_F(PluginTest, ABrokenSongLeavesTheSongThatPlays) {
    Lv2Instance p;
    loadSong(p, HeldSine);
    const std::string broken = dir.file("broken.qsong");
    writeWhole(broken, std::string("qolv-song 1\ntrack 0\n  voiceCount 0\nend\n"));
    const int before = p.announcements();
    p.run(64, {setSong(0, broken), setSong(1, dir.file("missing.qolv"))});
    EXPECT_EQ(p.runWorker(), 2);
    p.run(4096, {noteOn(0, 0, 60, 127)});
    EXPECT_EQ(p.announcements(), before);
    EXPECT_EQ(p.lastAnnounced(), dir.file("song.qsong"));
    EXPECT_GT(rms(p.left, 64 + 1024, 64 + 4096), 0.05) << "the held sine still plays";
}

TEST_F(PluginTest, RunAllocatesNothingWhileNotesAndSongsChange) {
    Lv2Instance p;
    loadSong(p, HeldSine);
    const std::string path = dir.file("song.qsong");
    std::vector<std::vector<HostEvent>> blocks;
    for (int b = 0; b < 20; ++b)
        blocks.push_back({noteOn(3, 0, 40 + b, 100), noteOn(100, 1, 50 + b, 100), noteOff(400, 0, 40 + b),
                          programChange(450, 1, b % 2)});
    const std::vector<HostEvent> swap = {setSong(10, path)};
    p.left.reserve(1 << 20);
    p.right.reserve(1 << 20);
    // The load itself (the worker's work) allocates; the run() calls and the hand-over do not.
    const long start = allocations.load();
    long worked = 0;
    for (const auto& events : blocks) p.run(512, events);
    p.run(512, swap);
    const long beforeWork = allocations.load();
    p.runWorker();
    worked = allocations.load() - beforeWork;
    for (const auto& events : blocks) p.run(512, events);
    EXPECT_GT(worked, 0) << "the count sees the plugin's allocations";
    EXPECT_EQ(allocations.load() - start - worked, 0);
}

TEST(PluginBundle, TtlPassesLv2Validate) {
    const std::string bundle = QOLV_LV2_BUNDLE;
    const RunResult r = runProgram("/bin/sh", {"-c", "lv2_validate " + bundle + "/manifest.ttl " + bundle + "/qolv.ttl"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Found 0 errors"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("warning"), std::string::npos) << r.out << r.err;
}

}  // namespace

namespace {

TEST_F(PluginTest, AnImageAndItsSourcePlayAlike) {
    const CompiledSong song = compileSongSource(HeldSine, "held.qsong", SampleFiles{});
    ASSERT_TRUE(song.ok);
    writeWhole(dir.file("held.qolv"), song.image);
    Lv2Instance fromSource, fromImage;
    loadSong(fromSource, HeldSine);
    fromImage.run(64, {setSong(0, dir.file("held.qolv"))});
    ASSERT_EQ(fromImage.runWorker(), 2);
    fromImage.run(64);
    EXPECT_EQ(fromImage.lastAnnounced(), dir.file("held.qolv"));
    fromImage.left.clear();
    fromSource.run(2048, {noteOn(0, 0, 55, 127)});
    fromImage.run(2048, {noteOn(0, 0, 55, 127)});
    EXPECT_GT(peak(fromImage.left, 0, 2048), 0.01);
    EXPECT_EQ(fromImage.left, fromSource.left);
}

TEST_F(PluginTest, TheSongPathIsSavedAndRestoredWithTheHostsState) {
    Lv2Instance saved, restored, builtIn;
    loadSong(saved, HeldSine);
    ASSERT_EQ(saved.saveAndRestoreInto(restored), "");
    EXPECT_EQ(restored.lastAnnounced(), "");  // announced on the next run
    restored.run(64);
    EXPECT_EQ(restored.lastAnnounced(), dir.file("song.qsong"));
    restored.left.clear();
    saved.run(2048, {noteOn(0, 0, 60, 127)});
    restored.run(2048, {noteOn(0, 0, 60, 127)});
    builtIn.run(2048, {noteOn(0, 0, 60, 127)});
    EXPECT_EQ(restored.left, saved.left);
    EXPECT_NE(restored.left, builtIn.left);

    // The state of an instance that plays the built-in song brings the built-in song back.
    Lv2Instance fresh;
    ASSERT_EQ(fresh.saveAndRestoreInto(restored), "");
    restored.left.clear();
    builtIn.left.clear();
    restored.run(2048, {noteOn(0, 0, 60, 127)});
    Lv2Instance builtInAgain;
    builtInAgain.run(2048, {noteOn(0, 0, 60, 127)});
    EXPECT_EQ(restored.left, builtInAgain.left);
}

}  // namespace

namespace {

// The host's worker on a thread of its own, loading songs while the audio thread plays notes:
// the hand-over is the worker's answer, delivered between blocks.
TEST_F(PluginTest, SongsLoadOnTheWorkerThreadWhileTheAudioThreadPlays) {
    const std::string sine = dir.file("sine.qsong");
    writeWhole(sine, std::string(HeldSine));
    Lv2Instance p;
    ASSERT_TRUE(p.ok());
    p.startWorkerThread();
    int delivered = 0;
    std::thread audio([&] {
        for (int block = 0; block < 400; ++block) {
            std::vector<HostEvent> events = {noteOn(block % 64, block % 3, 40 + block % 30, 100),
                                             noteOff(100, (block + 1) % 3, 40 + (block + 29) % 30)};
            if (block % 50 == 10) events.push_back(setSong(200, block % 100 == 10 ? sine : dir.file("missing.qolv")));
            p.run(256, events);
            delivered += p.deliverAnswers();
        }
        // The last load's answer, however late the worker was.
        for (int wait = 0; wait < 2000 && delivered < 4; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            delivered += p.deliverAnswers();
            p.run(256);
        }
    });
    audio.join();
    EXPECT_EQ(delivered, 4);  // the four loads of sine.qsong; the missing file gives no answer
    EXPECT_EQ(p.lastAnnounced(), sine);
    EXPECT_GT(peak(p.left, 0, p.left.size()), 0.01);
}

}  // namespace

namespace {

// The engine playing the song's own first row, as the player plays it but without its fade-in.
std::vector<float> rowNotesAsTheSequencerPlaysThem(const std::vector<uint8_t>& image, int frames) {
    auto engine = makeEngine();
    buildWaveTables(engine->waves);
    EXPECT_EQ(loadSong(*engine, image.data(), image.size(), 0), 1);
    startPlayback(*engine);
    engine->life.fadeInLevel.store(1.0f);
    engine->life.masterLevel.store(1.0f);
    std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
    std::vector<float> master(2 * static_cast<size_t>(frames));
    renderFrames(*engine, samples.data(), frames, master.data());
    std::vector<float> left(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) left[i] = master[2 * i];
    return left;
}

TEST_F(PluginTest, ANoteSoundsAsTheSameNoteOfARow) {
    // Row 0 plays C-4 (engine note 48, MIDI key 36) on both tracks with their first instruments,
    // each at its default level: the same as key 36 at full velocity on channels 1 and 2.
    const CompiledSong song = compileSongSource(HeldSine, "held.qsong", SampleFiles{});
    ASSERT_TRUE(song.ok);
    const int rowFrames = 2646000 / (120 * 4);  // the row's first frames, before it repeats
    const std::vector<float> row = rowNotesAsTheSequencerPlaysThem(song.image, rowFrames);
    Lv2Instance p;
    loadSong(p, HeldSine);
    p.run(512, {noteOn(0, 0, 36, 127), noteOn(0, 1, 36, 127)});
    render(p, rowFrames - 512);
    ASSERT_EQ(p.left.size(), row.size());
    EXPECT_GT(peak(row, 0, row.size()), 0.01);
    for (size_t i = 0; i < row.size(); ++i) ASSERT_EQ(p.left[i], row[i]) << "frame " << i;
}

}  // namespace

namespace {

std::string cmakeCommand() {
    std::ifstream cache(buildPath("CMakeCache.txt"));
    std::string line;
    const std::string key = "CMAKE_COMMAND:INTERNAL=";
    while (std::getline(cache, line))
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "/usr/bin/cmake";
}

// `cmake --install` puts the bundle in PREFIX/lib/lv2/qolv.lv2, where a host finds and runs it.
TEST(PluginInstall, TheBundleGoesToLibLv2AndLoadsFromThere) {
    TempDir prefix;
    const RunResult r = runProgram(cmakeCommand(), {"--install", buildPath(""), "--prefix", prefix.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string bundle = prefix.path() + "/lib/lv2/qolv.lv2";
    for (const char* file : {"qolv.so", "manifest.ttl", "qolv.ttl"}) EXPECT_TRUE(fileExists(bundle + "/" + file)) << file;
    EXPECT_TRUE(fileExists(prefix.path() + "/bin/qolv-import"));
    EXPECT_FALSE(fileExists(prefix.path() + "/bin/qolv-lv2-ttl")) << "the TTL writer is a build helper";

    LilvWorld* world = lilv_world_new();
    LilvNode* uri = lilv_new_file_uri(world, nullptr, (bundle + "/").c_str());
    lilv_world_load_bundle(world, uri);
    lilv_node_free(uri);
    LilvNode* pluginUri = lilv_new_uri(world, QOLV_PLUGIN_URI);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri);
    lilv_node_free(pluginUri);
    ASSERT_NE(plugin, nullptr);
    const char* binary = lilv_node_as_uri(lilv_plugin_get_library_uri(plugin));
    char* path = lilv_file_uri_parse(binary, nullptr);
    EXPECT_EQ(std::string(path), bundle + "/qolv.so");
    lilv_free(path);
    LilvNode* type = lilv_new_uri(world, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    LilvNode* instrument = lilv_new_uri(world, LV2_CORE__InstrumentPlugin);
    EXPECT_TRUE(lilv_world_ask(world, lilv_plugin_get_uri(plugin), type, instrument));
    lilv_node_free(instrument);
    lilv_node_free(type);
    EXPECT_EQ(lilv_plugin_get_num_ports(plugin), qolv::plugin::PortCount);
    lilv_world_free(world);
}

}  // namespace

namespace {

HostEvent sustain(uint32_t frame, int channel, bool down) {
    return {frame, {static_cast<uint8_t>(0xB0 | channel), 64, static_cast<uint8_t>(down ? 127 : 0)}, "", false};
}

TEST_F(PluginTest, TheSustainPedalHoldsReleasedNotesUntilItIsLifted) {
    Lv2Instance pedal, plain;
    for (Lv2Instance* p : {&pedal, &plain}) loadSong(*p, HeldSine);
    pedal.run(512, {sustain(0, 0, true), noteOn(10, 0, 60, 127)});
    plain.run(512, {noteOn(10, 0, 60, 127)});
    pedal.run(512, {noteOff(0, 0, 60)});
    plain.run(512, {noteOff(0, 0, 60)});
    render(pedal, 22050);
    render(plain, 22050);
    const size_t late = pedal.left.size() - 4410;
    EXPECT_LT(peak(plain.left, late, plain.left.size()), 1e-6) << "released without the pedal";
    EXPECT_GT(rms(pedal.left, late, pedal.left.size()), 0.05) << "held by the pedal";
    pedal.run(512, {sustain(0, 0, false)});
    render(pedal, 22050);
    EXPECT_LT(peak(pedal.left, pedal.left.size() - 4410, pedal.left.size()), 1e-6) << "released when the pedal lifts";
}

}  // namespace
