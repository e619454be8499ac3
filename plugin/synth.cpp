// The engine as an instrument. The sequencer is never started, so no row is read; each note
// goes through the sequencer's own note path (releaseVoice, allocateVoice, noteOn), and the
// mixer and master bus render the voices as they render a song's.
#include "synth.h"

#include <algorithm>
#include <cmath>

#include "engine/engine.h"
#include "engine/frame_loop.h"
#include "engine/load.h"

extern const uint8_t qolvEmbeddedSong[];
extern const size_t qolvEmbeddedSongSize;

namespace qolv::plugin {

struct Synth {
    std::unique_ptr<Engine> engine;
    int program[SynthTracks] = {};
    // The voice a held key sounds on (-1: none), and the key each voice sounds for (-1: none).
    int16_t keyVoice[SynthTracks][SynthKeys];
    int16_t voiceKey[MaxVoices];
    // The sustain pedal of each track, and the held keys whose note-off waits for it.
    bool sustain[SynthTracks] = {};
    bool waiting[SynthTracks][SynthKeys] = {};
    // When each voice last started a note, to take the oldest one when none is free.
    uint64_t voiceStarted[MaxVoices] = {};
    uint64_t notes = 0;
    int16_t scratch[2 * SynthChunk];
    float master[2 * SynthChunk];
};

namespace {

constexpr float LevelFactor = 1.0f / 127.0f;

bool validTrack(const Synth& s, int track) { return track >= 0 && track < s.engine->song.settings.trackCount; }

int voicesOf(const Synth& s, int track) {
    return std::clamp<int>(s.engine->song.tracks[track].voiceCount, 1, VoicesPerTrack);
}

// The first instrument the song names on a track, in play order; 0 when it names none.
int firstInstrument(const Engine& engine, int track) {
    const SongTables& song = engine.song;
    const int columns = std::clamp<int>(song.tracks[track].noteColumns, 1, MaxNoteColumns);
    for (int k = 0; k < song.settings.orderLength; ++k) {
        const int pattern = song.orderList[k];
        for (int row = 0; row < song.settings.rowsPerPattern[pattern]; ++row) {
            const uint8_t* cell = song.patternStore.get() + patternCellOffset(pattern, track, row);
            for (int c = 0; c < columns; ++c)
                if (cell[2 * c] < NoteOff && cell[2 * c + 1] < song.settings.instrumentCount) return cell[2 * c + 1];
        }
    }
    return 0;
}

void forgetKey(Synth& s, int track, int key) {
    s.waiting[track][key] = false;
    const int v = s.keyVoice[track][key];
    if (v < 0) return;
    s.voiceKey[track * VoicesPerTrack + v] = -1;
    s.keyVoice[track][key] = -1;
}

}  // namespace

SynthPtr makeSynth(const uint8_t* image, size_t size, std::string& reason) {
    SynthPtr synth(new Synth, destroySynth);
    synth->engine = makeEngine();
    Engine& engine = *synth->engine;
    buildWaveTables(engine.waves);
    if (!loadSong(engine, image, size, 0, &reason)) return SynthPtr(nullptr, destroySynth);
    // The sound state of a started song, with the sequencer left halted: no row is ever read.
    restartReset(engine);
    engine.life.resetDone.store(0);
    engine.life.sequencerRunning.store(0);
    // No fade: notes are heard from their first frame.
    engine.life.fadeInLevel.store(1.0f);
    engine.life.fadeInTarget.store(1.0f);
    engine.life.masterLevel.store(1.0f);
    engine.life.masterLevelTarget.store(1.0f);
    // Every track plays: the clock stays at its start position, and notes of a track that the
    // play matrix disables there would not start.
    const int trackCount = engine.song.settings.trackCount;
    for (int t = 0; t < trackCount; ++t) {
        engine.song.playMatrix[engine.clock.playOrderIndex][t] = 1;
        synth->program[t] = firstInstrument(engine, t);
    }
    for (auto& keys : synth->keyVoice) std::fill(std::begin(keys), std::end(keys), int16_t{-1});
    std::fill(std::begin(synth->voiceKey), std::end(synth->voiceKey), int16_t{-1});
    return synth;
}

void destroySynth(Synth* synth) { delete synth; }

int synthTracks(const Synth& s) { return s.engine->song.settings.trackCount; }
int synthInstruments(const Synth& s) { return s.engine->song.settings.instrumentCount; }
int synthProgram(const Synth& s, int track) { return track >= 0 && track < SynthTracks ? s.program[track] : -1; }

void synthNoteOn(Synth& s, int track, int key, int velocity) {
    if (!validTrack(s, track) || key < 0 || key >= SynthKeys || key + KeyToNote >= NoteOff) return;
    if (velocity <= 0) {
        synthNoteOff(s, track, key);
        return;
    }
    Engine& engine = *s.engine;
    // A held key is released first, as a column's next note releases its last one.
    if (s.keyVoice[track][key] >= 0) {
        releaseVoice(engine, track, s.keyVoice[track][key]);
        forgetKey(s, track, key);
    }
    const int count = voicesOf(s, track);
    int v = allocateVoice(engine, track, count);
    if (v < 0) {
        // No voice is free or releasing: the one that started longest ago is taken.
        v = 0;
        for (int k = 1; k < count; ++k)
            if (s.voiceStarted[track * VoicesPerTrack + k] < s.voiceStarted[track * VoicesPerTrack + v]) v = k;
    }
    const int index = track * VoicesPerTrack + v;
    if (s.voiceKey[index] >= 0) s.keyVoice[track][s.voiceKey[index]] = -1;
    s.voiceKey[index] = static_cast<int16_t>(key);
    s.keyVoice[track][key] = static_cast<int16_t>(v);
    s.voiceStarted[index] = ++s.notes;

    const int instrument = s.program[track];
    // The level a row naming the instrument gives (its default level), scaled by the velocity.
    const float level = static_cast<float>(static_cast<double>(engine.song.instruments[instrument].defaultLevel) *
                                           static_cast<double>(static_cast<float>(std::min(velocity, 127)) * LevelFactor));
    noteOn(engine, track, v, key + KeyToNote, instrument, level, 0, 0);
}

namespace {

void releaseKey(Synth& s, int track, int key) {
    const int v = s.keyVoice[track][key];
    if (v < 0) return;
    releaseVoice(*s.engine, track, v);
    forgetKey(s, track, key);
}

}  // namespace

void synthNoteOff(Synth& s, int track, int key) {
    if (!validTrack(s, track) || key < 0 || key >= SynthKeys || s.keyVoice[track][key] < 0) return;
    if (s.sustain[track]) {
        s.waiting[track][key] = true;
        return;
    }
    releaseKey(s, track, key);
}

void synthSustain(Synth& s, int track, bool down) {
    if (!validTrack(s, track)) return;
    s.sustain[track] = down;
    if (down) return;
    for (int key = 0; key < SynthKeys; ++key)
        if (s.waiting[track][key]) releaseKey(s, track, key);
}

void synthProgramChange(Synth& s, int track, int program) {
    if (!validTrack(s, track) || program < 0 || program >= synthInstruments(s)) return;
    s.program[track] = program;
}

void synthReleaseAll(Synth& s, int track) {
    for (int t = 0; t < synthTracks(s); ++t) {
        if (track >= 0 && t != track) continue;
        for (int key = 0; key < SynthKeys; ++key) releaseKey(s, t, key);
    }
}

void synthSetMasterVolume(Synth& s, float volume) {
    if (std::isfinite(volume)) s.engine->song.settings.masterVolume = volume;
}

void synthSetCutoff(Synth& s, int track, float cutoff) {
    if (validTrack(s, track) && std::isfinite(cutoff)) s.engine->song.tracks[track].cutoff = std::clamp(cutoff, 0.0f, 127.0f);
}

void synthSetResonance(Synth& s, int track, float resonance) {
    if (validTrack(s, track) && std::isfinite(resonance))
        s.engine->song.tracks[track].resonance = static_cast<int32_t>(std::clamp(resonance, 0.0f, 127.0f));
}

void synthSetPan(Synth& s, int track, float pan) {
    if (!validTrack(s, track) || !std::isfinite(pan)) return;
    TrackSettings& t = s.engine->song.tracks[track];
    t.pan = std::clamp(pan, 0.0f, 1.0f);
    updatePanGains(t);
}

void synthSetReverbSend(Synth& s, int track, float send) {
    if (validTrack(s, track) && std::isfinite(send)) s.engine->song.tracks[track].reverbSend = std::clamp(send, 0.0f, 1.0f);
}

void synthSetDelaySend(Synth& s, int track, float send) {
    if (!validTrack(s, track) || !std::isfinite(send)) return;
    TrackSettings& t = s.engine->song.tracks[track];
    t.delaySend = static_cast<int32_t>(std::clamp(send, 0.0f, 127.0f));
    // As the loader derives it.
    t.delaySendGain = static_cast<float>(t.delaySend) * 0.007874016f;
}

void synthRender(Synth& s, float* left, float* right, uint32_t frames) {
    while (frames > 0) {
        const uint32_t n = std::min<uint32_t>(frames, SynthChunk);
        renderFrames(*s.engine, s.scratch, static_cast<int>(n), s.master);
        for (uint32_t i = 0; i < n; ++i) {
            left[i] = s.master[2 * i];
            right[i] = s.master[2 * i + 1];
        }
        left += n;
        right += n;
        frames -= n;
    }
}

const uint8_t* builtInSongImage() { return qolvEmbeddedSong; }
size_t builtInSongSize() { return qolvEmbeddedSongSize; }

}  // namespace qolv::plugin
