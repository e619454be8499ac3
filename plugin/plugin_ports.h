// The plugin's ports and parameter, shared by the plugin and the program that writes its TTL.
#pragma once

#define QOLV_PLUGIN_URI "urn:qolv:lv2:instrument"
#define QOLV_SONG_PARAMETER_URI "urn:qolv:lv2:instrument#song"

namespace qolv::plugin {

enum Port : unsigned {
    PortControl = 0,  // atom input: MIDI events and patch messages
    PortNotify = 1,   // atom output: the song parameter's value, when it changes or is asked for
    PortOutLeft = 2,
    PortOutRight = 3,
    PortFirstControl = 4,  // the master volume, then each track's controls
};

enum TrackControl : int { TrackCutoff, TrackResonance, TrackPan, TrackReverbSend, TrackDelaySend, TrackControls };

constexpr int ControlTracks = 16;
constexpr int ControlPorts = 1 + ControlTracks * TrackControls;
constexpr unsigned PortCount = PortFirstControl + ControlPorts;

struct ControlRange {
    const char* symbol;
    const char* name;
    float minimum, maximum, fallback;
    bool integer;
};

// The master volume and the track fields with the ranges the song format gives them; each
// default is the format's default for the field.
constexpr ControlRange MasterVolumeRange{"master_volume", "Master volume", 0.0f, 2.0f, 1.0f, false};
constexpr ControlRange TrackRanges[TrackControls] = {
    {"cutoff", "Cutoff", 0.0f, 127.0f, 127.0f, false},
    {"resonance", "Resonance", 0.0f, 127.0f, 0.0f, true},
    {"pan", "Pan", 0.0f, 1.0f, 0.5f, false},
    {"reverb_send", "Reverb send", 0.0f, 1.0f, 0.0f, false},
    {"delay_send", "Delay send", 0.0f, 127.0f, 0.0f, true},
};

// Control c (0 = master volume, then track × TrackControls + field + 1).
constexpr const ControlRange& controlRange(int c) {
    return c == 0 ? MasterVolumeRange : TrackRanges[(c - 1) % TrackControls];
}
constexpr float controlDefault(int c) { return controlRange(c).fallback; }

}  // namespace qolv::plugin
