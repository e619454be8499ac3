/*
 * Turns control calls into plain fields of the Engine, which rendering picks up later, and reads
 * positions, voices and meters back out. Nothing here locks, so calls belong between renders.
 * Setters drop a bad track index or a NaN silently; only requestJump reports a refusal.
 */
#include "engine/control.h"

#include <algorithm>
#include <cmath>

#include "engine/engine.h"

namespace qolv {

void setTrackMuted(Engine& engine, int track, bool muted) {
    if (track < 0 || track >= MaxTracks) return;
    engine.controls.muted[track] = muted;
    engine.controls.muteLevel[track] = muted ? 0.0f : 1.0f;
}

void fadeTrackMuted(Engine& engine, int track, bool muted) {
    if (track < 0 || track >= MaxTracks) return;
    // muteLevel stays where it was, which leaves the ramp a distance to cover; setTrackMuted moves
    // both at once.
    engine.controls.muted[track] = muted;
}

bool trackMuted(const Engine& engine, int track) {
    return track >= 0 && track < MaxTracks && engine.controls.muted[track];
}

void setTrackGainDb(Engine& engine, int track, double db) {
    // NaN has to go here, since clamp would let it through.
    if (track < 0 || track >= MaxTracks || std::isnan(db)) return;
    db = std::clamp(db, -96.0, 24.0);
    // 0 dB is exactly 1, so that the mix skips the stage.
    engine.controls.trackGain[track] = db == 0.0 ? 1.0f : static_cast<float>(std::pow(10.0, db / 20.0));
}

void setOutputGainDb(Engine& engine, double db) {
    if (std::isnan(db)) return;
    if (db < -96.0) db = -96.0;
    if (db > 24.0) db = 24.0;
    // 0 dB is exactly 1, so that the bus skips the stage.
    engine.controls.outputGain = db == 0.0 ? 1.0 : std::pow(10.0, db / 20.0);
}

double outputGainDb(const Engine& engine) {
    const double g = engine.controls.outputGain;
    // The setter's floor of -96 dB is a gain of about 0.000016, not 0, so the logarithm stays
    // finite.
    return g == 1.0 ? 0.0 : 20.0 * std::log10(g);
}

bool requestJump(Engine& engine, int order) {
    if (order < 0 || order >= engine.song.settings.orderLength || order >= MaxOrderLength) return false;
    // A second request before the jump is taken replaces the first.
    engine.clock.pendingJump = order;
    return true;
}

int64_t framesBefore(const Engine& engine, int order, int row) {
    const SongSettings& s = engine.song.settings;
    // With patterns of 64 and 32 rows, order 2, row 3 gives 3 + 64 + 32 = 99 rows. `row` is not
    // checked against its pattern.
    int64_t rows = row;
    for (int k = 0; k < order && k < s.orderLength && k < MaxOrderLength; ++k) {
        const int pattern = engine.song.orderList[k];
        if (pattern >= 0 && pattern < MaxPatterns) rows += s.rowsPerPattern[pattern];
    }
    return rows * rowFrames(s);
}

int64_t passFrames(const Engine& engine) { return framesBefore(engine, engine.song.settings.orderLength, 0); }

int soundingVoices(const Engine& engine) {
    int n = 0;
    for (int v = 0; v < MaxVoices; ++v) {
        const VoiceSlot& s = engine.slots[v];
        const Voice& voice = engine.voices[v];
        // A slot meeting both conditions still counts once.
        if (s.sampleState != SampleStateIdle || voiceSounding(voice)) ++n;
    }
    return n;
}

Peaks takePeaks(Engine& engine) {
    MixControls& c = engine.controls;
    Peaks p;
    for (int t = 0; t < MaxTracks; ++t) {
        p.track[t] = c.trackPeak[t];
        c.trackPeak[t] = 0.0f;
    }
    p.master = c.masterPeak;
    p.clippedSamples = c.clippedSamples;
    c.masterPeak = 0.0;
    c.clippedSamples = 0;
    return p;
}

}  // namespace qolv
