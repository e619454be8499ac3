// The instrument the plugin plays: one song's engine, driven by notes instead of rows. This
// file and synth.cpp are the plugin's only use of the engine's records; the LV2 glue sees
// nothing but the functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qolv::plugin {

struct Synth;

constexpr int SynthTracks = 16;
constexpr int SynthKeys = 128;
// The most frames one render call of the engine takes; longer stretches are split.
constexpr int SynthChunk = 512;

// Loads an image into a new synth: allocates, so never on the audio thread. Returns null with
// the reason when the image is refused.
std::unique_ptr<Synth, void (*)(Synth*)> makeSynth(const uint8_t* image, size_t size, std::string& reason);
void destroySynth(Synth* synth);
using SynthPtr = std::unique_ptr<Synth, void (*)(Synth*)>;

// The song's counts, for the glue's range checks.
int synthTracks(const Synth& synth);
int synthInstruments(const Synth& synth);
// The instrument a channel plays now (program change, or the track's first instrument).
int synthProgram(const Synth& synth, int track);

// MIDI key k plays engine note k + 12: engine note 48 sounds about 65 Hz, as MIDI key 36 does.
constexpr int KeyToNote = 12;

// Notes, as the sequencer starts and releases a row's notes. Channels without a track, keys
// above 107 (no engine note above 119) and programs the song does not have are ignored.
// Velocity 1..127 scales the instrument's default level; a note-on of a held key restarts it.
void synthNoteOn(Synth& synth, int track, int key, int velocity);
void synthNoteOff(Synth& synth, int track, int key);
void synthProgramChange(Synth& synth, int track, int program);
// The sustain pedal: while it is down a note-off waits, and lifting it releases what waited.
void synthSustain(Synth& synth, int track, bool down);
// Every held note of a track released (all notes off), or of every track with track -1.
void synthReleaseAll(Synth& synth, int track);

// Live controls in the format's units; each sets the value until the song changes.
void synthSetMasterVolume(Synth& synth, float volume);
void synthSetCutoff(Synth& synth, int track, float cutoff);        // 0..127
void synthSetResonance(Synth& synth, int track, float resonance);  // 0..127, taken as an integer
void synthSetPan(Synth& synth, int track, float pan);              // 0..1
void synthSetReverbSend(Synth& synth, int track, float send);      // 0..1
void synthSetDelaySend(Synth& synth, int track, float send);       // 0..127, taken as an integer

// Renders `frames` frames of the master bus before the 16-bit conversion (full scale 1.0) into
// two channel buffers. Allocates nothing, locks nothing.
void synthRender(Synth& synth, float* left, float* right, uint32_t frames);

// The built-in song's image.
const uint8_t* builtInSongImage();
size_t builtInSongSize();

}  // namespace qolv::plugin
