/*
 * Hosts the LV2 plugin for the tests through lilv: one shared world loads the bundle and numbers
 * the URIs, and each instance connects the ports, runs blocks, and gathers the sound and the song
 * paths the plugin announces. Jobs that the plugin schedules wait in one fixed queue and the
 * worker's answers in a second. Without a worker thread, runWorker() does the jobs and delivers
 * the answers on the calling thread. After startWorkerThread() the jobs run on that thread, and
 * the test calls deliverAnswers() to pass the answers on. run() itself does neither, so a test
 * decides between which blocks a job's result arrives.
 */
#include "lv2_host.h"

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "plugin_ports.h"

namespace {

constexpr size_t AtomBufferBytes = 65536;
// The sound buffers are allocated once at this length and stay connected, so run() refuses a
// longer block.
constexpr uint32_t MaxBlock = 8192;

LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri) { return static_cast<Lv2World*>(handle)->map(uri); }
// The returned pointer must outlive the call, so the name is kept in a string per thread. It holds
// until the next call on the same thread.
const char* unmapUri(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    static thread_local std::string name;
    name = static_cast<Lv2World*>(handle)->unmap(urid);
    return name.c_str();
}

}  // namespace

// The status byte carries the channel in its low four bits, so the channel must be 0 to 15:
// channel 2 gives 0x92.
HostEvent noteOn(uint32_t frame, int channel, int key, int velocity) {
    return {frame, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)}, "", false};
}
HostEvent noteOff(uint32_t frame, int channel, int key) {
    return {frame, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0}, "", false};
}
HostEvent programChange(uint32_t frame, int channel, int program) {
    return {frame, {static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(program)}, "", false};
}
// Without MIDI bytes and with getSong false, run() writes this event as a patch:Set of the song
// path.
HostEvent setSong(uint32_t frame, const std::string& path) { return {frame, {}, path, false}; }

Lv2World& Lv2World::get() {
    static Lv2World world;
    return world;
}

Lv2World::Lv2World() {
    map_ = {this, mapUri};
    unmap_ = {this, unmapUri};
    names_.push_back("");  // URID 0 is no URI
    world_ = lilv_world_new();
    // A bundle's URI has to end in a slash, which is why one is joined to the path.
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, QOLV_LV2_BUNDLE "/");
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
    LilvNode* uri = lilv_new_uri(world_, QOLV_PLUGIN_URI);
    // Null if the bundle holds no such plugin; Lv2Instance then stays without an instance. The
    // plugin belongs to the world, so only the node used for the search is freed.
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    // Enough for every URI the plugin maps, so that no mapping during run() allocates.
    names_.reserve(256);
}

// A URID is the index of its name in names_. The empty name fills index 0, so the first URI gets
// 1, and a URI seen before gets its old number.
LV2_URID Lv2World::map(const std::string& uri) {
    auto it = ids_.find(uri);
    if (it != ids_.end()) return it->second;
    names_.push_back(uri);
    const LV2_URID id = static_cast<LV2_URID>(names_.size() - 1);
    ids_.emplace(uri, id);
    return id;
}

std::string Lv2World::unmap(LV2_URID urid) const { return urid < names_.size() ? names_[urid] : std::string(); }

// Copies the message into the next slot, or refuses it when all slots are taken or it is larger
// than one. In threaded mode the caller must hold the mutex.
bool Lv2Instance::Queue::push(uint32_t size, const void* data) {
    if (count == static_cast<int>(items.size()) || size > items[0].bytes.size()) return false;
    items[count].size = size;
    std::memcpy(items[count].bytes.data(), data, size);
    ++count;
    return true;
}

// The plugin calls this to hand over a job. The lock is taken only when a worker thread shares the
// queue. A full queue is reported to the plugin as a lack of space, and the job is not kept.
LV2_Worker_Status Lv2Instance::schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    auto* self = static_cast<Lv2Instance*>(handle);
    std::unique_lock<std::mutex> lock(self->mutex_, std::defer_lock);
    if (self->threaded_) lock.lock();
    const bool ok = self->work_.push(size, data);
    if (self->threaded_) self->wake_.notify_one();
    return ok ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

// Called from within the plugin's work(), so on the worker thread in threaded mode. The answer
// only waits here until deliverAnswers() or runWorker() passes it on.
LV2_Worker_Status Lv2Instance::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* self = static_cast<Lv2Instance*>(handle);
    std::unique_lock<std::mutex> lock(self->mutex_, std::defer_lock);
    if (self->threaded_) lock.lock();
    return self->answers_.push(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Lv2Instance::startWorkerThread() {
    // Set before the thread exists, so that schedule() and respond() lock from its first job on.
    threaded_ = true;
    worker_ = std::thread([this] { workerLoop(); });
}

void Lv2Instance::workerLoop() {
    const auto* iface = static_cast<const LV2_Worker_Interface*>(workerInterface_);
    LV2_Handle handle = lilv_instance_get_handle(instance_);
    auto item = std::make_unique<Message>();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || work_.count > 0; });
            // After the wait, an empty queue can only mean that stopping was asked for. Jobs still
            // queued at that moment are done first.
            if (work_.count == 0) return;
            *item = work_.items[0];
            // The rest move down one slot to keep their order: of three jobs, the second and third
            // end up in slots 0 and 1.
            for (int i = 1; i < work_.count; ++i) work_.items[i - 1] = work_.items[i];
            --work_.count;
        }
        // Called without the lock, because work() may call respond(), which takes the same mutex
        // and would deadlock.
        iface->work(handle, respond, this, item->size, item->bytes.data());
    }
}

// Call it on the thread that calls run(): LV2 expects work_response() in the same context as
// run(). Returns how many answers were delivered.
int Lv2Instance::deliverAnswers() {
    const auto* iface = static_cast<const LV2_Worker_Interface*>(workerInterface_);
    LV2_Handle handle = lilv_instance_get_handle(instance_);
    static thread_local Queue taken;
    {
        // The answers are copied out under the lock and delivered after it, since work_response()
        // may schedule another job and so lock the mutex again.
        std::lock_guard<std::mutex> lock(mutex_);
        taken = answers_;
        answers_.count = 0;
    }
    for (int i = 0; i < taken.count; ++i) iface->work_response(handle, taken.items[i].size, taken.items[i].bytes.data());
    return taken.count;
}

Lv2Instance::Lv2Instance() {
    Lv2World& w = Lv2World::get();
    if (w.plugin() == nullptr) return;
    midiEvent_ = w.map(LV2_MIDI__MidiEvent);
    patchGet_ = w.map(LV2_PATCH__Get);
    patchSet_ = w.map(LV2_PATCH__Set);
    patchProperty_ = w.map(LV2_PATCH__property);
    patchValue_ = w.map(LV2_PATCH__value);
    songParameter_ = w.map(QOLV_SONG_PARAMETER_URI);
    atomPath_ = w.map(LV2_ATOM__Path);
    atomObject_ = w.map(LV2_ATOM__Object);
    atomSequence_ = w.map(LV2_ATOM__Sequence);
    lv2_atom_forge_init(&forge_, w.uridMap());
    // The features hold pointers to this object and its members, so it must stay at one address
    // while the plugin lives.
    scheduleFeature_ = {this, schedule};
    features_[0] = {LV2_URID__map, w.uridMap()};
    features_[1] = {LV2_URID__unmap, w.uridUnmap()};
    features_[2] = {LV2_WORKER__schedule, &scheduleFeature_};
    for (int i = 0; i < 3; ++i) featureList_[i] = &features_[i];
    featureList_[3] = nullptr;
    instance_ = lilv_plugin_instantiate(w.plugin(), 44100.0, featureList_);
    if (instance_ == nullptr) return;
    workerInterface_ = lilv_instance_get_extension_data(instance_, LV2_WORKER__interface);

    const uint32_t ports = lilv_plugin_get_num_ports(w.plugin());
    // Sized before any port is connected: the plugin keeps the addresses of these floats, and a
    // later resize could move them.
    controls_.assign(ports, 0.0f);
    std::vector<float> defaults(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(w.plugin(), nullptr, nullptr, defaults.data());
    controlBuffer_.assign(AtomBufferBytes, 0);
    notifyBuffer_.assign(AtomBufferBytes, 0);
    blockLeft_.assign(MaxBlock, 0.0f);
    blockRight_.assign(MaxBlock, 0.0f);
    for (uint32_t p = 0; p < ports; ++p) {
        if (p >= qolv::plugin::PortFirstControl) {
            controls_[p] = defaults[p];
            lilv_instance_connect_port(instance_, p, &controls_[p]);
        }
    }
    lilv_instance_connect_port(instance_, qolv::plugin::PortControl, controlBuffer_.data());
    lilv_instance_connect_port(instance_, qolv::plugin::PortNotify, notifyBuffer_.data());
    lilv_instance_connect_port(instance_, qolv::plugin::PortOutLeft, blockLeft_.data());
    lilv_instance_connect_port(instance_, qolv::plugin::PortOutRight, blockRight_.data());
    lilv_instance_activate(instance_);
}

Lv2Instance::~Lv2Instance() {
    if (instance_ == nullptr) return;
    lilv_instance_deactivate(instance_);
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Changed under the lock, so that the worker cannot miss it between testing its
            // condition and going to sleep.
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
        threaded_ = false;
        // These answers may make the plugin schedule more jobs. The thread is gone by now, so
        // runWorker() below does them.
        deliverAnswers();
    }
    // Whatever the plugin handed to its worker last (a synth to free) is done first.
    runWorker();
    lilv_instance_free(instance_);
}

void Lv2Instance::setControl(const std::string& symbol, float value) {
    Lv2World& w = Lv2World::get();
    LilvNode* sym = lilv_new_string(w.world(), symbol.c_str());
    const LilvPort* port = lilv_plugin_get_port_by_symbol(w.plugin(), sym);
    lilv_node_free(sym);
    if (port == nullptr) throw std::runtime_error("no port " + symbol);
    // The port is connected to this float, so the plugin sees the value at the next run().
    controls_[lilv_port_get_index(w.plugin(), port)] = value;
}

void Lv2Instance::run(uint32_t frames, const std::vector<HostEvent>& events) {
    if (frames > MaxBlock) throw std::runtime_error("block too long for the test host");
    LV2_Atom_Forge& forge = forge_;
    lv2_atom_forge_set_buffer(&forge, controlBuffer_.data(), controlBuffer_.size());
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&forge, &sequence, 0);
    // Events are written in the order given, not sorted, and a sequence has to run forward in
    // time. The caller must list them by rising frame.
    for (const HostEvent& e : events) {
        lv2_atom_forge_frame_time(&forge, e.frame);
        if (!e.midi.empty()) {
            lv2_atom_forge_atom(&forge, static_cast<uint32_t>(e.midi.size()), midiEvent_);
            // The write also pads to 8 bytes, so a three-byte note leaves the next event aligned.
            lv2_atom_forge_write(&forge, e.midi.data(), static_cast<uint32_t>(e.midi.size()));
            continue;
        }
        LV2_Atom_Forge_Frame object;
        if (e.getSong) {
            lv2_atom_forge_object(&forge, &object, 0, patchGet_);
        } else {
            lv2_atom_forge_object(&forge, &object, 0, patchSet_);
            lv2_atom_forge_key(&forge, patchProperty_);
            lv2_atom_forge_urid(&forge, songParameter_);
            lv2_atom_forge_key(&forge, patchValue_);
            lv2_atom_forge_path(&forge, e.songPath.c_str(), static_cast<uint32_t>(e.songPath.size() + 1));
        }
        // What is written counts towards each open frame. Closing the object here keeps the next
        // event out of its size.
        lv2_atom_forge_pop(&forge, &object);
    }
    lv2_atom_forge_pop(&forge, &sequence);

    // The notify port: an empty sequence with the buffer's capacity as its size.
    auto* notify = reinterpret_cast<LV2_Atom_Sequence*>(notifyBuffer_.data());
    // Set again for each block, because the plugin puts its own sequence header over it.
    notify->atom.type = atomSequence_;
    notify->atom.size = static_cast<uint32_t>(notifyBuffer_.size() - sizeof(LV2_Atom));

    lilv_instance_run(instance_, frames);
    left.insert(left.end(), blockLeft_.begin(), blockLeft_.begin() + frames);
    right.insert(right.end(), blockRight_.begin(), blockRight_.begin() + frames);

    LV2_ATOM_SEQUENCE_FOREACH(notify, ev) {
        if (ev->body.type != atomObject_) continue;
        const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
        if (obj->body.otype != patchSet_) continue;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get(obj, patchValue_, &value, 0);
        if (value == nullptr || value->type != atomPath_) continue;
        // The length is bounded twice: by the atom, in case the path has no terminator, and by the
        // destination less one byte for the zero added below. A longer path is cut.
        const size_t n = strnlen(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)),
                                 std::min<size_t>(value->size, lastAnnounced_.size() - 1));
        std::memcpy(lastAnnounced_.data(), LV2_ATOM_BODY_CONST(value), n);
        lastAnnounced_[n] = '\0';
        ++announcements_;
    }
}

int Lv2Instance::runWorker() {
    const auto* iface = static_cast<const LV2_Worker_Interface*>(workerInterface_);
    if (iface == nullptr) return 0;
    LV2_Handle handle = lilv_instance_get_handle(instance_);
    int ran = 0;
    // Repeats because an answer can make the plugin schedule further jobs. It uses the queues
    // without a lock, so no worker thread may be running.
    while (work_.count > 0) {
        Queue pending = work_;
        // Emptied before the copied jobs run, so that jobs scheduled meanwhile are kept for the
        // next round.
        work_.count = 0;
        for (int i = 0; i < pending.count; ++i, ++ran)
            iface->work(handle, respond, this, pending.items[i].size, pending.items[i].bytes.data());
        for (int i = 0; i < answers_.count; ++i)
            iface->work_response(handle, answers_.items[i].size, answers_.items[i].bytes.data());
        answers_.count = 0;
    }
    return ran;
}

std::string Lv2Instance::saveAndRestoreInto(Lv2Instance& other) {
    Lv2World& w = Lv2World::get();
    // No function for reading port values is passed, so the state holds what the plugin itself
    // saves and not the control values.
    LilvState* state = lilv_state_new_from_instance(w.plugin(), instance_, w.uridMap(), nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, LV2_STATE_IS_POD, featureList_);
    if (state == nullptr) return "no state saved";
    // The other instance gets its own feature list, so a job scheduled while restoring lands in
    // its queue. Both share one URID map, so the numbers in the state mean the same to each.
    lilv_state_restore(state, other.instance_, nullptr, nullptr, LV2_STATE_IS_POD, other.featureList_);
    lilv_state_free(state);
    return "";
}
