// qolv.lv2: the LV2 glue around the synth. MIDI channel N plays track N of the song; the song
// itself is a path parameter, loaded by the host's worker thread. run() allocates nothing,
// takes no lock and waits for nothing: a new song arrives as a ready synth, and the old one
// goes back to the worker to be freed.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "plugin_ports.h"
#include "song_file.h"
#include "synth.h"

namespace qolv::plugin {

namespace {

constexpr uint32_t MaxPathBytes = 2048;

struct Uris {
    LV2_URID atomPath, atomObject, atomSequence, atomUrid, atomEventTransfer;
    LV2_URID midiEvent;
    LV2_URID patchSet, patchGet, patchProperty, patchValue;
    LV2_URID songParameter;
};

enum WorkType : uint32_t { WorkLoad = 1, WorkFree = 2 };

// A message to the worker: a path to load (the bytes follow the header), or a synth to free.
struct WorkRequest {
    uint32_t type;
    uint32_t pathBytes;
    Synth* synth;
};

// The worker's answer: the loaded synth and the path it came from (the bytes follow).
struct WorkAnswer {
    Synth* synth;
    uint32_t pathBytes;
};

struct Instance {
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_Log_Logger logger{};
    LV2_Atom_Forge forge{};
    Uris uris{};

    const LV2_Atom_Sequence* control = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    float* outLeft = nullptr;
    float* outRight = nullptr;
    const float* controls[ControlPorts] = {};
    float applied[ControlPorts] = {};

    Synth* synth = nullptr;
    char path[MaxPathBytes + 1] = {};  // the song's file, empty for the built-in song
    bool announce = false;             // a patch:Set of the path is owed to the host
    // Synths replaced while the worker's queue was full: handed to it again on the next runs.
    Synth* toFree[8] = {};
    uint8_t request[sizeof(WorkRequest) + MaxPathBytes];
};

void mapUris(Uris& u, LV2_URID_Map* map) {
    u.atomPath = map->map(map->handle, LV2_ATOM__Path);
    u.atomObject = map->map(map->handle, LV2_ATOM__Object);
    u.atomSequence = map->map(map->handle, LV2_ATOM__Sequence);
    u.atomUrid = map->map(map->handle, LV2_ATOM__URID);
    u.atomEventTransfer = map->map(map->handle, LV2_ATOM__eventTransfer);
    u.midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    u.patchSet = map->map(map->handle, LV2_PATCH__Set);
    u.patchGet = map->map(map->handle, LV2_PATCH__Get);
    u.patchProperty = map->map(map->handle, LV2_PATCH__property);
    u.patchValue = map->map(map->handle, LV2_PATCH__value);
    u.songParameter = map->map(map->handle, QOLV_SONG_PARAMETER_URI);
}

// Every control at its default leaves the song's value; a control the host has moved sets it.
void resetApplied(Instance& self) {
    for (int p = 0; p < ControlPorts; ++p) self.applied[p] = controlDefault(p);
}

void applyControl(Synth& synth, int port, float value) {
    if (port == 0) {
        synthSetMasterVolume(synth, value);
        return;
    }
    const int track = (port - 1) / TrackControls;
    switch ((port - 1) % TrackControls) {
        case TrackCutoff: synthSetCutoff(synth, track, value); break;
        case TrackResonance: synthSetResonance(synth, track, value); break;
        case TrackPan: synthSetPan(synth, track, value); break;
        case TrackReverbSend: synthSetReverbSend(synth, track, value); break;
        case TrackDelaySend: synthSetDelaySend(synth, track, value); break;
        default: break;
    }
}

void applyControls(Instance& self) {
    for (int p = 0; p < ControlPorts; ++p) {
        if (self.controls[p] == nullptr) continue;
        const float value = *self.controls[p];
        if (value == self.applied[p]) continue;
        self.applied[p] = value;
        applyControl(*self.synth, p, value);
    }
}

void handleMidi(Synth& synth, const uint8_t* msg, uint32_t size) {
    if (size < 1) return;
    const int channel = msg[0] & 0x0F;
    switch (lv2_midi_message_type(msg)) {
        case LV2_MIDI_MSG_NOTE_ON:
            if (size >= 3) synthNoteOn(synth, channel, msg[1] & 0x7F, msg[2] & 0x7F);
            break;
        case LV2_MIDI_MSG_NOTE_OFF:
            if (size >= 3) synthNoteOff(synth, channel, msg[1] & 0x7F);
            break;
        case LV2_MIDI_MSG_PGM_CHANGE:
            if (size >= 2) synthProgramChange(synth, channel, msg[1] & 0x7F);
            break;
        case LV2_MIDI_MSG_CONTROLLER:
            if (size < 3) break;
            if (msg[1] == LV2_MIDI_CTL_ALL_NOTES_OFF || msg[1] == LV2_MIDI_CTL_ALL_SOUNDS_OFF)
                synthReleaseAll(synth, channel);
            else if (msg[1] == LV2_MIDI_CTL_SUSTAIN)
                synthSustain(synth, channel, msg[2] >= 64);
            break;
        default:
            break;
    }
}

// A patch:Set of the song parameter to a path: the path goes to the worker.
void handlePatchSet(Instance& self, const LV2_Atom_Object* obj) {
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(obj, self.uris.patchProperty, &property, self.uris.patchValue, &value, 0);
    if (property == nullptr || property->type != self.uris.atomUrid ||
        reinterpret_cast<const LV2_Atom_URID*>(property)->body != self.uris.songParameter)
        return;
    if (value == nullptr || value->type != self.uris.atomPath || value->size == 0) return;
    const char* text = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    const uint32_t bytes = static_cast<uint32_t>(strnlen(text, value->size));
    if (bytes == 0 || bytes > MaxPathBytes) {
        lv2_log_warning(&self.logger, "qolv: song path refused (empty or longer than %u bytes)\n", MaxPathBytes);
        return;
    }
    WorkRequest head{WorkLoad, bytes, nullptr};
    std::memcpy(self.request, &head, sizeof head);
    std::memcpy(self.request + sizeof head, text, bytes);
    self.schedule->schedule_work(self.schedule->handle, static_cast<uint32_t>(sizeof head + bytes), self.request);
}

// Hands a replaced synth to the worker to be freed; when its queue is full, keeps it for a later
// run. Returns false only when nothing can hold it.
bool freeLater(Instance& self, Synth* synth) {
    WorkRequest request{WorkFree, 0, synth};
    if (self.schedule->schedule_work(self.schedule->handle, sizeof request, &request) == LV2_WORKER_SUCCESS) return true;
    for (Synth*& slot : self.toFree)
        if (slot == nullptr) {
            slot = synth;
            return true;
        }
    return false;
}

void retryFrees(Instance& self) {
    for (Synth*& slot : self.toFree) {
        if (slot == nullptr) continue;
        WorkRequest request{WorkFree, 0, slot};
        if (self.schedule->schedule_work(self.schedule->handle, sizeof request, &request) != LV2_WORKER_SUCCESS) return;
        slot = nullptr;
    }
}

void writeAnnouncement(Instance& self, uint32_t frame) {
    LV2_Atom_Forge& forge = self.forge;
    lv2_atom_forge_frame_time(&forge, frame);
    LV2_Atom_Forge_Frame object;
    lv2_atom_forge_object(&forge, &object, 0, self.uris.patchSet);
    lv2_atom_forge_key(&forge, self.uris.patchProperty);
    lv2_atom_forge_urid(&forge, self.uris.songParameter);
    lv2_atom_forge_key(&forge, self.uris.patchValue);
    lv2_atom_forge_path(&forge, self.path, static_cast<uint32_t>(std::strlen(self.path)));
    lv2_atom_forge_pop(&forge, &object);
}

// ---- LV2 entry points ----

// Loads a song file into a new synth off the audio thread; a failure (running out of memory
// too) is logged with its reason and gives no synth.
SynthPtr loadSynthOrLog(Instance& self, const std::string& path) {
    std::string reason;
    SynthPtr synth(nullptr, destroySynth);
    try {
        synth = loadSynthFile(path, reason);
    } catch (...) {
        reason = path + ": not enough memory";
    }
    if (!synth) lv2_log_error(&self.logger, "qolv: %s\n", reason.c_str());
    return synth;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    Instance* self = new (std::nothrow) Instance;
    if (self == nullptr) return nullptr;
    LV2_Log_Log* log = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
            self->map = static_cast<LV2_URID_Map*>(features[i]->data);
        else if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0)
            self->schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
        else if (std::strcmp(features[i]->URI, LV2_LOG__log) == 0)
            log = static_cast<LV2_Log_Log*>(features[i]->data);
    }
    if (self->map == nullptr) {
        delete self;
        return nullptr;
    }
    lv2_log_logger_init(&self->logger, self->map, log);
    mapUris(self->uris, self->map);
    lv2_atom_forge_init(&self->forge, self->map);
    resetApplied(*self);
    if (rate != 44100.0)
        lv2_log_warning(&self->logger, "qolv: the engine runs at 44100 Hz; at %.0f Hz pitch and time scale with the rate\n", rate);
    if (self->schedule == nullptr) {
        delete self;
        return nullptr;
    }
    std::string reason;
    try {
        SynthPtr synth = makeSynth(builtInSongImage(), builtInSongSize(), reason);
        if (!synth) {
            lv2_log_error(&self->logger, "qolv: the built-in song does not load: %s\n", reason.c_str());
            delete self;
            return nullptr;
        }
        self->synth = synth.release();
    } catch (...) {
        delete self;
        return nullptr;
    }
    return self;
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    Instance& self = *static_cast<Instance*>(handle);
    switch (port) {
        case PortControl: self.control = static_cast<const LV2_Atom_Sequence*>(data); break;
        case PortNotify: self.notify = static_cast<LV2_Atom_Sequence*>(data); break;
        case PortOutLeft: self.outLeft = static_cast<float*>(data); break;
        case PortOutRight: self.outRight = static_cast<float*>(data); break;
        default:
            if (port >= PortFirstControl && port < PortFirstControl + ControlPorts)
                self.controls[port - PortFirstControl] = static_cast<const float*>(data);
            break;
    }
}

void run(LV2_Handle handle, uint32_t frames) {
    Instance& self = *static_cast<Instance*>(handle);
    if (self.outLeft == nullptr || self.outRight == nullptr) return;
    Synth& synth = *self.synth;

    if (self.notify != nullptr) {
        const uint32_t capacity = self.notify->atom.size;
        lv2_atom_forge_set_buffer(&self.forge, reinterpret_cast<uint8_t*>(self.notify), capacity);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&self.forge, &sequence, 0);
        if (self.announce) {
            writeAnnouncement(self, 0);
            self.announce = false;
        }
        lv2_atom_forge_pop(&self.forge, &sequence);
    }

    retryFrees(self);
    applyControls(self);

    // Each event takes effect at its own frame: the block is rendered up to it first.
    uint32_t done = 0;
    if (self.control != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(self.control, ev) {
            const int64_t at = std::clamp<int64_t>(ev->time.frames, done, frames);
            const uint32_t until = static_cast<uint32_t>(at);
            if (until > done) {
                synthRender(synth, self.outLeft + done, self.outRight + done, until - done);
                done = until;
            }
            if (ev->body.type == self.uris.midiEvent) {
                handleMidi(synth, reinterpret_cast<const uint8_t*>(ev + 1), ev->body.size);
            } else if (ev->body.type == self.uris.atomObject) {
                const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
                if (obj->body.otype == self.uris.patchSet) handlePatchSet(self, obj);
                else if (obj->body.otype == self.uris.patchGet) self.announce = true;
            }
        }
    }
    if (frames > done) synthRender(synth, self.outLeft + done, self.outRight + done, frames - done);
}

void cleanup(LV2_Handle handle) {
    Instance* self = static_cast<Instance*>(handle);
    for (Synth* synth : self->toFree) destroySynth(synth);
    destroySynth(self->synth);
    delete self;
}

// Worker thread: loads a song, or frees the synth a new song replaced.
LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle respondHandle,
                       uint32_t size, const void* data) {
    Instance& self = *static_cast<Instance*>(handle);
    if (size < sizeof(WorkRequest)) return LV2_WORKER_ERR_UNKNOWN;
    WorkRequest head;
    std::memcpy(&head, data, sizeof head);
    if (head.type == WorkFree) {
        destroySynth(head.synth);
        return LV2_WORKER_SUCCESS;
    }
    if (head.type != WorkLoad || head.pathBytes > MaxPathBytes || size != sizeof head + head.pathBytes)
        return LV2_WORKER_ERR_UNKNOWN;
    const std::string path(static_cast<const char*>(data) + sizeof head, head.pathBytes);
    SynthPtr synth = loadSynthOrLog(self, path);
    if (!synth) return LV2_WORKER_ERR_UNKNOWN;
    uint8_t answer[sizeof(WorkAnswer) + MaxPathBytes];
    WorkAnswer a{synth.get(), head.pathBytes};
    std::memcpy(answer, &a, sizeof a);
    std::memcpy(answer + sizeof a, path.data(), head.pathBytes);
    if (respond(respondHandle, static_cast<uint32_t>(sizeof a + head.pathBytes), answer) != LV2_WORKER_SUCCESS)
        return LV2_WORKER_ERR_NO_SPACE;  // the synth is freed here: it never reached the audio thread
    synth.release();
    return LV2_WORKER_SUCCESS;
}

// Audio thread: the loaded song takes over; the old synth goes back to the worker.
LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t size, const void* data) {
    Instance& self = *static_cast<Instance*>(handle);
    if (size < sizeof(WorkAnswer)) return LV2_WORKER_ERR_UNKNOWN;
    WorkAnswer a;
    std::memcpy(&a, data, sizeof a);
    if (a.pathBytes > MaxPathBytes || size != sizeof a + a.pathBytes) return LV2_WORKER_ERR_UNKNOWN;
    // The old synth is never freed here: if the worker cannot take it back now or later, the
    // new song is the one given back, and the old one plays on.
    if (!freeLater(self, self.synth)) {
        freeLater(self, a.synth);
        return LV2_WORKER_ERR_NO_SPACE;
    }
    self.synth = a.synth;
    std::memcpy(self.path, static_cast<const uint8_t*>(data) + sizeof a, a.pathBytes);
    self.path[a.pathBytes] = '\0';
    self.announce = true;
    resetApplied(self);
    return LV2_WORKER_SUCCESS;
}

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle stateHandle, uint32_t,
                      const LV2_Feature* const* features) {
    Instance& self = *static_cast<Instance*>(handle);
    if (self.path[0] == '\0') return LV2_STATE_SUCCESS;  // the built-in song: nothing to keep
    LV2_State_Map_Path* mapPath = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
        if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0)
            mapPath = static_cast<LV2_State_Map_Path*>(features[i]->data);
    char* abstract = mapPath != nullptr ? mapPath->abstract_path(mapPath->handle, self.path) : nullptr;
    const char* value = abstract != nullptr ? abstract : self.path;
    const LV2_State_Status status = store(stateHandle, self.uris.songParameter, value, std::strlen(value) + 1,
                                          self.uris.atomPath, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    std::free(abstract);
    return status;
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle stateHandle,
                         uint32_t, const LV2_Feature* const* features) {
    Instance& self = *static_cast<Instance*>(handle);
    size_t size = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    const void* value = retrieve(stateHandle, self.uris.songParameter, &size, &type, &flags);
    if (value == nullptr) {
        // A state without a song is the built-in song's.
        if (self.path[0] == '\0') return LV2_STATE_SUCCESS;
        std::string reason;
        SynthPtr synth(nullptr, destroySynth);
        try {
            synth = makeSynth(builtInSongImage(), builtInSongSize(), reason);
        } catch (...) {
        }
        if (!synth) return LV2_STATE_ERR_UNKNOWN;
        destroySynth(self.synth);
        self.synth = synth.release();
        self.path[0] = '\0';
        self.announce = true;
        resetApplied(self);
        return LV2_STATE_SUCCESS;
    }
    if (type != self.uris.atomPath) return LV2_STATE_ERR_BAD_TYPE;
    LV2_State_Map_Path* mapPath = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
        if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0)
            mapPath = static_cast<LV2_State_Map_Path*>(features[i]->data);
    const std::string stored(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
    char* absolute = mapPath != nullptr ? mapPath->absolute_path(mapPath->handle, stored.c_str()) : nullptr;
    const std::string path = absolute != nullptr ? absolute : stored;
    std::free(absolute);
    if (path.empty() || path.size() > MaxPathBytes) return LV2_STATE_ERR_UNKNOWN;
    // Restore runs while the host keeps run() away: the song is loaded here, at once.
    SynthPtr synth = loadSynthOrLog(self, path);
    if (!synth) return LV2_STATE_ERR_UNKNOWN;
    destroySynth(self.synth);
    self.synth = synth.release();
    std::memcpy(self.path, path.data(), path.size());
    self.path[path.size()] = '\0';
    self.announce = true;
    resetApplied(self);
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    static const LV2_State_Interface state = {save, restore};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

const LV2_Descriptor descriptor = {QOLV_PLUGIN_URI, instantiate, connectPort, nullptr, run, nullptr, cleanup,
                                   extensionData};

}  // namespace

}  // namespace qolv::plugin

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &qolv::plugin::descriptor : nullptr;
}
