/*
 * Builds song descriptions in memory from the bottom up: blank cells fill patterns, empty()
 * gathers patterns, order and play matrix, and the setters then edit one cell at a time through
 * cell(). Patches are built apart from that, as byte arrays written by offset, and sample zones
 * from vectors of stored samples. The two songs at the end combine these pieces, and notes refer
 * to instruments by their index in d.instruments.
 */
#include "images.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "song/song.h"

using namespace qolv;

namespace images {

Cell emptyCell() {
    Cell c{};
    // Zero would not mean blank, since 0 is a usable instrument index; column k takes bytes 2k and
    // 2k + 1.
    for (int k = 0; k < 16; ++k) {
        c[2 * k] = NoteEmpty;
        c[2 * k + 1] = InstrumentNone;
    }
    c[CellVolume] = 255;
    c[CellPan] = 255;
    return c;
}

PatternDesc emptyPattern(int rows, int tracks) {
    PatternDesc p;
    // Keep rows within 0..255: the count is narrowed to a byte, while the cells are sized from the
    // full int.
    p.rows = static_cast<uint8_t>(rows);
    p.cells.assign(static_cast<size_t>(rows) * tracks, emptyCell());
    return p;
}

ImageDesc empty(int tracks, int rows, int patterns) {
    ImageDesc d;
    d.trackCount = static_cast<int8_t>(tracks);
    d.tracks.assign(tracks, TrackDesc{});
    for (int p = 0; p < patterns; ++p) {
        d.patterns.push_back(emptyPattern(rows, tracks));
        d.order.push_back(static_cast<uint8_t>(p));
        std::array<uint8_t, 16> enabled{};
        // Flags past the track count stay 0, and the bound of 16 keeps the write inside the array.
        for (int t = 0; t < tracks && t < 16; ++t) enabled[t] = 1;
        d.playMatrix.push_back(enabled);
    }
    return d;
}

ImageDesc minimal(int rows) { return empty(1, rows, 1); }

Cell& cell(ImageDesc& d, int pattern, int row, int track) {
    PatternDesc& p = d.patterns.at(pattern);
    // The flat index alone would accept a wrong track: with 2 tracks, row 0 track 2 gives index 2,
    // which is row 1 track 0.
    if (row < 0 || row >= p.rows || track < 0 || track >= d.trackCount) throw std::out_of_range("no such cell");
    return p.cells.at(static_cast<size_t>(row) * d.trackCount + track);
}

void setNote(ImageDesc& d, int pattern, int row, int track, int column, uint8_t note, uint8_t instrument) {
    Cell& c = cell(d, pattern, row, track);
    // Columns run 0..15; at() checks only against the whole cell.
    c.at(2 * column) = note;
    c.at(2 * column + 1) = instrument;
}

void setVolume(ImageDesc& d, int pattern, int row, int track, uint8_t volume) {
    cell(d, pattern, row, track)[CellVolume] = volume;
}

void setPan(ImageDesc& d, int pattern, int row, int track, uint8_t pan) { cell(d, pattern, row, track)[CellPan] = pan; }

void setEffect(ImageDesc& d, int pattern, int row, int track, int slot, uint8_t effect, uint8_t param) {
    Cell& c = cell(d, pattern, row, track);
    // Any slot other than 2 writes the first effect.
    int at = slot == 2 ? CellEffect2 : CellEffect1;
    c[at] = effect;
    c[at + 1] = param;
}

void setPatchFloat(std::array<uint8_t, PatchBytes>& bytes, int offset, float value) {
    // The copy needs no alignment, but offset + 4 must not exceed PatchBytes.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

float patchFloat(const std::array<uint8_t, PatchBytes>& bytes, int offset) {
    float value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

void setPatchInt32(std::array<uint8_t, PatchBytes>& bytes, int offset, int32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

void setEnvelope(std::array<uint8_t, PatchBytes>& bytes, int offset, float attack, float decay, float sustain,
                 float release) {
    setPatchFloat(bytes, offset, attack);
    setPatchFloat(bytes, offset + 4, decay);
    setPatchFloat(bytes, offset + 8, sustain);
    setPatchFloat(bytes, offset + 12, release);
}

std::array<uint8_t, PatchBytes> simplePatch(uint8_t wave) {
    std::array<uint8_t, PatchBytes> b{};
    b[PatchWave1] = wave;
    b[PatchWave2] = WaveOff;
    b[PatchFilterMode] = 2;
    setEnvelope(b, PatchEnv1, 1.0f, 4.0f, 0.5f, 2.0f);
    setEnvelope(b, PatchEnv2, 1.0f, 4.0f, 0.5f, 2.0f);
    setEnvelope(b, PatchModEnv1, 1.0f, 4.0f, 0.5f, 2.0f);
    setEnvelope(b, PatchModEnv2, 1.0f, 4.0f, 0.5f, 2.0f);
    // level1 = env1 level × M[env1][toLevel1] × M[env2][toLevel1]; the same for oscillator 2.
    for (int column : {ModToLevel1, ModToLevel2}) {
        // The two factors multiply, so a zero left in either row would silence the oscillator.
        setPatchFloat(b, modCellOffset(ModRowEnv1, column), 1.0f);
        setPatchFloat(b, modCellOffset(ModRowEnv2, column), 1.0f);
    }
    setPatchFloat(b, PatchOutputGain, 1.0f);
    setPatchFloat(b, PatchShaperAmount, 1.0f);
    return b;
}

InstrumentDesc patchInstrument(uint8_t wave) {
    InstrumentDesc inst;
    inst.kind = InstrumentKindPatch;
    inst.patch = simplePatch(wave);
    return inst;
}

ZoneDesc rawZone(const std::vector<int16_t>& stored, uint8_t sampleFormat, int8_t rootKey) {
    ZoneDesc z;
    z.present = true;
    z.rootKey = rootKey;
    // 100 stored samples give length 100 in the full format and 200 in any other.
    z.length = static_cast<uint32_t>(sampleFormat == SampleFormatFull ? stored.size() : 2 * stored.size());
    z.level = 1.0f;
    z.channels = 1;
    z.left.raw = stored;
    return z;
}

ZoneDesc stereoZone(const std::vector<int16_t>& left, const std::vector<int16_t>& right, uint8_t sampleFormat,
                    int8_t rootKey) {
    // The length comes from the left channel alone, so the right must match it.
    if (left.size() != right.size()) throw std::invalid_argument("stereo channels differ in size");
    ZoneDesc z = rawZone(left, sampleFormat, rootKey);
    z.channels = 2;
    z.right.raw = right;
    return z;
}

void setLoop(ZoneDesc& zone, int8_t mode, int32_t loopStart, int32_t loopEnd) {
    zone.loopMode = mode;
    zone.loopStart = loopStart;
    zone.loopEnd = loopEnd;
}

std::vector<int16_t> sine(int n, double period, double amplitude) {
    std::vector<int16_t> out(n);
    // The period counts samples: n = 200 with period 50 holds four cycles. The amplitude must fit
    // 16 bits.
    for (int k = 0; k < n; ++k)
        out[k] = static_cast<int16_t>(std::lround(amplitude * std::sin(6.283185307179586 * k / period)));
    return out;
}

ImageDesc patchSong(uint8_t wave) {
    ImageDesc d = minimal(16);
    d.instruments.push_back(patchInstrument(wave));
    setNote(d, 0, 0, 0, 0, 48, 0);
    setNote(d, 0, 4, 0, 0, 52, 0);
    setNote(d, 0, 8, 0, 0, 55, 0);
    setNote(d, 0, 12, 0, 0, NoteOff, InstrumentNone);
    return d;
}

ImageDesc sampleSong() {
    ImageDesc d = minimal(16);
    InstrumentDesc inst;
    inst.kind = InstrumentKindSample;
    inst.sampleFormat = 0;
    inst.zones[0] = rawZone(sine(200, 50.0), 0, 0);
    inst.zones[1] = stereoZone(sine(100, 25.0), sine(100, 20.0, 8000.0), 0, 60);
    // Loop points count upsampled positions: 100 stored samples give length 200, so 180 is inside.
    setLoop(inst.zones[1], 1, 20, 180);
    d.instruments.push_back(inst);
    setNote(d, 0, 0, 0, 0, 48, 0);
    setNote(d, 0, 8, 0, 0, 72, 0);
    return d;
}

}  // namespace images
