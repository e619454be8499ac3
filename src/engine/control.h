// Live control of a playing engine, beyond what a song defines: muting tracks, an output gain,
// a jump to another order position, and what meters and position displays read. With none of
// them used, the output is exactly what the song alone makes. Call them between renders (the
// player holds its render lock).
#pragma once

#include <cstdint>

namespace qolv {

struct Engine;

// A muted track's sound leaves the mix and the sends at once; the track runs on unheard.
// Tracks outside 0..15 are ignored.
void setTrackMuted(Engine& engine, int track, bool muted);
// The same over a ramp of 334 frames (the stop's fade), so that the change does not click.
void fadeTrackMuted(Engine& engine, int track, bool muted);
bool trackMuted(const Engine& engine, int track);
// A gain on a track's sound as it enters the mix and the sends (after its meter), in dB (0:
// none, the track as the song makes it). Values are clamped to -96..+24 dB.
void setTrackGainDb(Engine& engine, int track, double db);

// The gain applied to the master bus output before the 16-bit conversion, in dB (0: none,
// the output as the song makes it). Values are clamped to -96..+24 dB.
void setOutputGainDb(Engine& engine, double db);
double outputGainDb(const Engine& engine);

// When the current row ends, playback goes on at row 0 of order position `order`; every
// sounding voice is released as a note-off releases it. Returns false, and changes nothing,
// for a position outside the order list.
bool requestJump(Engine& engine, int order);

// Frames from the start of the order list to the start of row `row` of order position `order`
// (each row lasts rowFrames frames; positions past the order list count as its end).
int64_t framesBefore(const Engine& engine, int order, int row);
// Frames of one pass through the order list.
int64_t passFrames(const Engine& engine);

// Voices sounding now: patch voices with an amplitude envelope running, or sample voices playing.
int soundingVoices(const Engine& engine);

// The meters since the last take, then cleared: the largest |left| or |right| of each track
// as it enters the mix (in the mix's units, where 32767 is full scale before the master
// volume), and of the output before the clip (full scale 1.0); and the count of samples that
// the conversion clipped.
struct Peaks {
    float track[16] = {};
    double master = 0.0;
    int64_t clippedSamples = 0;
};
Peaks takePeaks(Engine& engine);

}  // namespace qolv
