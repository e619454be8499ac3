// Ready-made image descriptions for tests: build one, adjust it, then writeImage it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "song/format.h"
#include "song/image_model.h"

using namespace qolv;

namespace images {

using Cell = std::array<uint8_t, PatternCellBytes>;

// A cell with every note column empty (121, 255), no volume, no pan, no effects.
Cell emptyCell();
// A pattern of `rows` empty rows for `tracks` tracks.
PatternDesc emptyPattern(int rows, int tracks);

// One track, one pattern of `rows` empty rows, order {0}, the track enabled, no instruments,
// tempo 125 at 4 rows per beat. Valid as it stands.
ImageDesc minimal(int rows = 4);
// The same with `tracks` tracks and `patterns` patterns (order 0, 1, ..., every track enabled).
ImageDesc empty(int tracks, int rows, int patterns = 1);

// Cell access by pattern, row and track.
Cell& cell(ImageDesc& d, int pattern, int row, int track);
void setNote(ImageDesc& d, int pattern, int row, int track, int column, uint8_t note, uint8_t instrument);
void setVolume(ImageDesc& d, int pattern, int row, int track, uint8_t volume);
void setPan(ImageDesc& d, int pattern, int row, int track, uint8_t pan);
// slot 1 or 2
void setEffect(ImageDesc& d, int pattern, int row, int track, int slot, uint8_t effect, uint8_t param);

// Patch fields, read and written with memcpy.
void setPatchFloat(std::array<uint8_t, PatchBytes>& patchBytes, int offset, float value);
float patchFloat(const std::array<uint8_t, PatchBytes>& patchBytes, int offset);
void setPatchInt32(std::array<uint8_t, PatchBytes>& patchBytes, int offset, int32_t value);
void setEnvelope(std::array<uint8_t, PatchBytes>& patchBytes, int offset, float attack, float decay, float sustain,
                 float release);
// Oscillator 1 on `wave`, oscillator 2 off, no sub, no filter, no shaping, output gain 1,
// short envelopes (attack 1, decay 4, sustain 0.5, release 2 units of 1024 samples) and the
// level factors of env1 and env2 at 1.
std::array<uint8_t, PatchBytes> simplePatch(uint8_t wave);

// A kind-1 instrument playing simplePatch(wave), with no zones.
InstrumentDesc patchInstrument(uint8_t wave);

// A present mono zone holding `stored` as its raw block. For sampleFormat 3 the zone's length
// is stored.size(); otherwise the samples are upsampled on load and length is 2 × stored.size().
ZoneDesc rawZone(const std::vector<int16_t>& stored, uint8_t sampleFormat, int8_t rootKey = 48);
// The same with two channels of equal size.
ZoneDesc stereoZone(const std::vector<int16_t>& left, const std::vector<int16_t>& right, uint8_t sampleFormat,
                    int8_t rootKey = 48);
// Makes a zone loop from loopStart to loopEnd (mode 1 forward, 2 ping-pong).
void setLoop(ZoneDesc& zone, int8_t mode, int32_t loopStart, int32_t loopEnd);

// n samples of a sine of the given period and amplitude.
std::vector<int16_t> sine(int n, double period, double amplitude = 16000.0);

// minimal(16) with instrument 0 = patchInstrument(wave) and notes 48, 52, 55 (instrument 0)
// on rows 0, 4 and 8 of track 0, a note-off on row 12.
ImageDesc patchSong(uint8_t wave = WaveSine);

// minimal(16) with instrument 0 of kind 0, sampleFormat 0: zone 0 a raw mono zone (rootKey 0,
// 200 stored samples, upsampled) and zone 1 a raw stereo zone (rootKey 60, 100 stored samples per
// channel, looping forward over 20..180); notes 48 on row 0 and 72 on row 8 of track 0.
ImageDesc sampleSong();

}  // namespace images
