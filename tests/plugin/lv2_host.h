// A small LV2 host over lilv for the plugin's tests: it loads the bundle from the build tree,
// maps URIs, runs the worker when asked (on the test's thread, so a test decides when a song
// loads), and renders blocks with MIDI and patch events at given frames.
#pragma once

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/atom/forge.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct HostEvent {
    uint32_t frame = 0;
    std::vector<uint8_t> midi;  // a MIDI message, or
    std::string songPath;       // a patch:Set of the song parameter (when midi is empty)
    bool getSong = false;       // a patch:Get
};

HostEvent noteOn(uint32_t frame, int channel, int key, int velocity);
HostEvent noteOff(uint32_t frame, int channel, int key);
HostEvent programChange(uint32_t frame, int channel, int program);
HostEvent setSong(uint32_t frame, const std::string& path);

// One plugin world, shared by the instances of a test program.
class Lv2World {
public:
    static Lv2World& get();
    const LilvPlugin* plugin() const { return plugin_; }
    LilvWorld* world() const { return world_; }
    LV2_URID map(const std::string& uri);
    std::string unmap(LV2_URID urid) const;
    LV2_URID_Map* uridMap() { return &map_; }
    LV2_URID_Unmap* uridUnmap() { return &unmap_; }

private:
    Lv2World();
    LilvWorld* world_ = nullptr;
    const LilvPlugin* plugin_ = nullptr;
    std::map<std::string, LV2_URID> ids_;
    std::vector<std::string> names_;
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
};

class Lv2Instance {
public:
    Lv2Instance();
    ~Lv2Instance();
    Lv2Instance(const Lv2Instance&) = delete;
    Lv2Instance& operator=(const Lv2Instance&) = delete;
    bool ok() const { return instance_ != nullptr; }

    // Renders one block with the events (sorted by frame) and appends it to left/right.
    void run(uint32_t frames, const std::vector<HostEvent>& events = {});
    // Runs every scheduled work item, then hands the answers to the plugin as a host's worker
    // does before the next block. Returns the items run.
    int runWorker();
    // From now on work runs on a thread of its own as it is scheduled; deliverAnswers (on the
    // thread that calls run) hands what it has answered so far to the plugin.
    void startWorkerThread();
    int deliverAnswers();
    void setControl(const std::string& symbol, float value);
    // Saves this instance's state as a host does and restores it into another; returns an
    // empty string, or what failed.
    std::string saveAndRestoreInto(Lv2Instance& other);
    // How many times the plugin announced its song path on the notify port, and the last path.
    int announcements() const { return announcements_; }
    std::string lastAnnounced() const { return std::string(lastAnnounced_.data()); }

    std::vector<float> left, right;

private:
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);

    // Fixed message slots, so that scheduling from the plugin's run() allocates nothing here.
    struct Message {
        uint32_t size = 0;
        std::array<uint8_t, 4096> bytes{};
    };
    struct Queue {
        std::array<Message, 16> items;
        int count = 0;
        bool push(uint32_t size, const void* data);
    };

    LilvInstance* instance_ = nullptr;
    const void* workerInterface_ = nullptr;
    LV2_Worker_Schedule scheduleFeature_{};
    LV2_Feature features_[3]{};
    const LV2_Feature* featureList_[4]{};
    Queue work_, answers_;
    std::mutex mutex_;  // the queues, while a worker thread runs
    std::condition_variable wake_;
    std::thread worker_;
    bool threaded_ = false, stopping_ = false;
    void workerLoop();
    std::vector<float> controls_;
    std::vector<uint8_t> controlBuffer_, notifyBuffer_;
    std::vector<float> blockLeft_, blockRight_;
    int announcements_ = 0;
    std::array<char, 4096> lastAnnounced_{};  // fixed, so that recording one allocates nothing
    // Mapped once, so that run() itself allocates nothing.
    LV2_Atom_Forge forge_{};
    LV2_URID midiEvent_ = 0, patchGet_ = 0, patchSet_ = 0, patchProperty_ = 0, patchValue_ = 0;
    LV2_URID songParameter_ = 0, atomPath_ = 0, atomObject_ = 0, atomSequence_ = 0;
};
