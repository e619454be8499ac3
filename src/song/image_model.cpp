// The image writer and the image parser. The parser is the one place where an image is checked:
// validateImage and loadSong run it before they touch anything.
#include "song/image_model.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "song/image_limits.h"
#include "song/song.h"

static_assert(std::endian::native == std::endian::little, "the image is little-endian and copied as it stands");

namespace {

// ---------------------------------------------------------------- writer

class Writer {
public:
    template <typename T>
    void put(T value) {
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out_.insert(out_.end(), bytes, bytes + sizeof(T));
    }
    void bytes(const uint8_t* data, size_t n) { out_.insert(out_.end(), data, data + n); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

[[noreturn]] void unwritable(const std::string& what) { throw std::invalid_argument("cannot write image: " + what); }

void writeBlock(Writer& w, const SampleBlockDesc& block, uint32_t count, const std::string& where) {
    if (block.compressed) {
        if (block.gsm.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            unwritable(where + " compressed block is too large");
        w.put<int32_t>(static_cast<int32_t>(block.gsm.size()));
        w.bytes(block.gsm.data(), block.gsm.size());
    } else {
        if (block.raw.size() != count)
            unwritable(where + " raw block holds " + std::to_string(block.raw.size()) + " samples, the zone needs " +
                       std::to_string(count));
        w.put<int32_t>(-1);
        for (int16_t s : block.raw) w.put<int16_t>(s);
    }
}

// ---------------------------------------------------------------- parser

struct Reject {
    std::string reason;
};

[[noreturn]] void reject(std::string reason) { throw Reject{std::move(reason)}; }

std::string at(size_t offset) { return " at offset " + std::to_string(offset); }

// Bounds-checked reads over the image; every failure names the field and where it stands.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t offset() const { return pos_; }
    const uint8_t* here() const { return data_ + pos_; }

    // The context names the record being read ("track 3 ", "instrument 2 zone 5 ").
    void context(std::string c) { context_ = std::move(c); }
    const std::string& context() const { return context_; }

    void need(size_t n, const char* field) {
        if (n > size_ - pos_)
            reject("image ends at offset " + std::to_string(size_) + " inside " + context_ + field + at(pos_) +
                   " (" + std::to_string(n) + " bytes needed, " + std::to_string(size_ - pos_) + " left)");
    }
    template <typename T>
    T get(const char* field) {
        need(sizeof(T), field);
        T value;
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    void skip(size_t n, const char* field) {
        need(n, field);
        pos_ += n;
    }

    // Range checks: `offset` is where the field began.
    void range(int64_t value, int64_t lo, int64_t hi, const char* field, size_t offset) const {
        if (value < lo || value > hi)
            reject(context_ + field + " " + std::to_string(value) + at(offset) + " is outside " + std::to_string(lo) +
                   ".." + std::to_string(hi));
    }
    void finite(float value, const char* field, size_t offset) const {
        if (!std::isfinite(value)) reject(context_ + field + at(offset) + " is not a finite number");
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    std::string context_;
};

// A note byte that starts a note and the instrument it names, remembered until instrumentCount
// is known.
struct NamedInstrument {
    int value = -1;
    size_t offset = 0;
    int pattern = 0, row = 0, track = 0, column = 0;
};

void readBlock(Cursor& c, uint32_t count, SampleBlockDesc* block) {
    size_t sizeOffset = c.offset();
    int32_t blockSize = c.get<int32_t>("blockSize");
    if (blockSize == -1) {
        size_t bytes = static_cast<size_t>(count) * 2;
        c.need(bytes, "raw samples");
        if (block) {
            block->compressed = false;
            block->raw.resize(count);
            if (bytes != 0) std::memcpy(block->raw.data(), c.here(), bytes);
        }
        c.skip(bytes, "raw samples");
        return;
    }
    if (blockSize < -1) reject(c.context() + "blockSize " + std::to_string(blockSize) + at(sizeOffset) +
                               " is neither -1 (raw) nor a byte count");
    int64_t capacity = (static_cast<int64_t>(blockSize) + GsmBlockBytes - 1) / GsmBlockBytes * GsmBlockSamples;
    if (count > capacity)
        reject(c.context() + "blockSize " + std::to_string(blockSize) + at(sizeOffset) + " holds at most " +
               std::to_string(capacity) + " samples, the zone needs " + std::to_string(count));
    c.need(static_cast<size_t>(blockSize), "compressed bytes");
    if (block) {
        block->compressed = true;
        block->gsm.assign(c.here(), c.here() + blockSize);
    }
    c.skip(static_cast<size_t>(blockSize), "compressed bytes");
}

void readZone(Cursor& c, uint8_t sampleFormat, ZoneDesc* zone) {
    ZoneDesc z;
    z.present = c.get<uint8_t>("present") != 0;
    if (!z.present) {
        if (zone) *zone = ZoneDesc{};
        return;
    }
    z.rootKey = c.get<int8_t>("rootKey");
    size_t loopStartOffset = c.offset();
    z.loopStart = c.get<int32_t>("loopStart");
    size_t loopEndOffset = c.offset();
    z.loopEnd = c.get<int32_t>("loopEnd");
    size_t loopModeOffset = c.offset();
    z.loopMode = c.get<int8_t>("loopMode");
    size_t lengthOffset = c.offset();
    z.length = c.get<uint32_t>("length");
    z.fineTune = c.get<int8_t>("fineTune");
    z.level = c.get<float>("level");
    z.filterDecay = c.get<float>("filterDecay");

    c.range(z.loopMode, 0, 2, "loopMode", loopModeOffset);
    c.range(z.length, sampleFormat == 3 ? 1 : 0, MaxZoneLength, "length", lengthOffset);
    c.range(z.loopEnd, 0, z.length, "loopEnd", loopEndOffset);
    c.range(z.loopStart, 0, z.loopEnd, "loopStart", loopStartOffset);
    if (sampleFormat != 3 && z.loopMode != 0) {
        // The last upsampled pair reads out[loopStart], which must already have been written.
        int64_t n = z.length / 2;
        if (z.loopStart >= 2 * n - 2)
            reject(c.context() + "loopStart " + std::to_string(z.loopStart) + at(loopStartOffset) +
                   " is not below " + std::to_string(2 * n - 2) + " (2n - 2 of an upsampled looping zone)");
    }

    uint32_t count = storedSampleCount(z.length, sampleFormat);
    readBlock(c, count, zone ? &z.left : nullptr);
    z.channels = c.get<uint8_t>("channels");
    if (z.channels == 2) readBlock(c, count, zone ? &z.right : nullptr);
    if (zone) *zone = std::move(z);
}

void parse(const uint8_t* image, size_t size, ImageDesc* d) {
    Cursor c(image, size);
    c.need(4, "magic");
    if (std::memcmp(image, "QOLV", 4) != 0) reject("magic at offset 0 is not \"QOLV\"");
    c.skip(4, "magic");

    size_t off = c.offset();
    int patternCount = c.get<uint8_t>("patternCount");
    c.range(patternCount, 0, MaxPatterns, "patternCount", off);
    off = c.offset();
    int trackCount = c.get<int8_t>("trackCount");
    c.range(trackCount, 1, MaxTracks, "trackCount", off);
    off = c.offset();
    int orderLength = c.get<uint8_t>("orderLength");
    c.range(orderLength, 1, MaxOrderLength, "orderLength", off);
    c.skip(1, "reserved header byte");
    if (d) {
        d->trackCount = static_cast<int8_t>(trackCount);
        d->order.assign(orderLength, 0);
        d->patterns.assign(patternCount, PatternDesc{});
        d->tracks.assign(trackCount, TrackDesc{});
        d->playMatrix.assign(orderLength, std::array<uint8_t, 16>{});
    }

    for (int k = 0; k < orderLength; ++k) {
        off = c.offset();
        int entry = c.get<uint8_t>("order entry");
        if (entry >= patternCount)
            reject("order entry " + std::to_string(k) + " value " + std::to_string(entry) + at(off) +
                   " is not below patternCount " + std::to_string(patternCount));
        if (d) d->order[k] = static_cast<uint8_t>(entry);
    }
    int rows[MaxPatterns] = {};
    for (int p = 0; p < patternCount; ++p) {
        off = c.offset();
        rows[p] = c.get<uint8_t>("rowsPerPattern");
        c.context("pattern " + std::to_string(p) + " ");
        c.range(rows[p], 1, MaxRowsPerPattern, "rowsPerPattern", off);
        c.context("");
        if (d) d->patterns[p].rows = static_cast<uint8_t>(rows[p]);
    }
    int noteColumns[MaxTracks] = {};
    for (int t = 0; t < trackCount; ++t) {
        off = c.offset();
        noteColumns[t] = c.get<uint8_t>("noteColumns");
        c.context("track " + std::to_string(t) + " ");
        c.range(noteColumns[t], 1, MaxNoteColumns, "noteColumns", off);
        c.context("");
        if (d) d->tracks[t].noteColumns = static_cast<uint8_t>(noteColumns[t]);
    }

    // Pattern data, byte plane by byte plane; rows vary fastest.
    NamedInstrument highest;
    for (int p = 0; p < patternCount; ++p) {
        c.context("pattern " + std::to_string(p) + " ");
        size_t plane = static_cast<size_t>(trackCount) * rows[p];
        size_t bytes = PatternCellBytes * plane;
        c.need(bytes, "cells");
        const uint8_t* base = c.here();
        size_t baseOffset = c.offset();
        for (int t = 0; t < trackCount; ++t) {
            for (int col = 0; col < noteColumns[t]; ++col) {
                for (int r = 0; r < rows[p]; ++r) {
                    size_t noteAt = (2 * col) * plane + static_cast<size_t>(t) * rows[p] + r;
                    size_t instrumentAt = noteAt + plane;
                    int note = base[noteAt];
                    int instrument = base[instrumentAt];
                    if (instrument == InstrumentNone) continue;
                    if (instrument >= MaxInstruments)
                        reject("pattern " + std::to_string(p) + " row " + std::to_string(r) + " track " +
                               std::to_string(t) + " column " + std::to_string(col) + " instrument " +
                               std::to_string(instrument) + at(baseOffset + instrumentAt) +
                               " is neither below 128 nor 255");
                    if (note < NoteOff && instrument > highest.value)
                        highest = {instrument, baseOffset + instrumentAt, p, r, t, col};
                }
            }
        }
        if (d) {
            PatternDesc& pd = d->patterns[p];
            pd.cells.assign(plane, std::array<uint8_t, 38>{});
            for (int b = 0; b < PatternCellBytes; ++b)
                for (int t = 0; t < trackCount; ++t)
                    for (int r = 0; r < rows[p]; ++r)
                        pd.cells[static_cast<size_t>(r) * trackCount + t][b] =
                            base[b * plane + static_cast<size_t>(t) * rows[p] + r];
        }
        c.skip(bytes, "cells");
    }
    c.context("");

    off = c.offset();
    int32_t instrumentCount = c.get<int32_t>("instrumentCount");
    c.range(instrumentCount, 0, MaxInstruments, "instrumentCount", off);
    if (highest.value >= instrumentCount)
        reject("pattern " + std::to_string(highest.pattern) + " row " + std::to_string(highest.row) + " track " +
               std::to_string(highest.track) + " column " + std::to_string(highest.column) + " starts a note of instrument " +
               std::to_string(highest.value) + at(highest.offset) + ", not below instrumentCount " +
               std::to_string(instrumentCount));
    if (d) d->instruments.assign(instrumentCount, InstrumentDesc{});
    for (int i = 0; i < instrumentCount; ++i) {
        c.context("instrument " + std::to_string(i) + " ");
        InstrumentDesc* inst = d ? &d->instruments[i] : nullptr;
        off = c.offset();
        int kind = c.get<uint8_t>("kind");
        if (kind >= 2 && kind - 2 >= instrumentCount)
            reject(c.context() + "kind " + std::to_string(kind) + at(off) + " names slot " + std::to_string(kind - 2) +
                   ", not below instrumentCount " + std::to_string(instrumentCount));
        if (inst) inst->kind = static_cast<uint8_t>(kind);
        if (kind != 0) {
            c.need(PatchBytes, "patch");
            if (inst) std::memcpy(inst->patch.data(), c.here(), PatchBytes);
            c.skip(PatchBytes, "patch");
        }
        uint8_t sampleFormat = c.get<uint8_t>("sampleFormat");
        if (inst) inst->sampleFormat = sampleFormat;
        for (int z = 0; z < ZonesPerInstrument; ++z) {
            c.context("instrument " + std::to_string(i) + " zone " + std::to_string(z) + " ");
            readZone(c, sampleFormat, inst ? &inst->zones[z] : nullptr);
        }
    }
    c.context("");

    uint8_t reverbEnabled = c.get<uint8_t>("reverbEnabled");
    if (d) d->reverbEnabled = reverbEnabled;
    for (int t = 0; t < trackCount; ++t) {
        c.context("track " + std::to_string(t) + " ");
        TrackDesc tr;
        if (d) tr = d->tracks[t];
        tr.cutoff = c.get<float>("cutoff");
        tr.cutoffSlide = c.get<float>("cutoffSlide");
        tr.pan = c.get<float>("pan");
        tr.filterType = c.get<int32_t>("filterType");
        tr.resonance = c.get<int32_t>("resonance");
        c.skip(8, "reserved");
        if (reverbEnabled) tr.reverbSend = c.get<float>("reverbSend");
        tr.delaySend = c.get<int32_t>("delaySend");
        off = c.offset();
        tr.voiceCount = c.get<int8_t>("voiceCount");
        c.range(tr.voiceCount, 1, VoicesPerTrack, "voiceCount", off);
        if (d) d->tracks[t] = tr;
    }
    c.context("");

    off = c.offset();
    int32_t reverbSize = c.get<int32_t>("reverbSize");
    c.range(reverbSize, 0, std::numeric_limits<int32_t>::max(), "reverbSize", off);
    off = c.offset();
    int32_t tempo = c.get<int32_t>("tempo");
    c.range(tempo, 1, std::numeric_limits<int32_t>::max(), "tempo", off);
    off = c.offset();
    int32_t rowsPerBeat = c.get<int32_t>("rowsPerBeat");
    c.range(rowsPerBeat, 1, std::numeric_limits<int32_t>::max(), "rowsPerBeat", off);
    if (static_cast<int64_t>(tempo) * rowsPerBeat > SamplesPerMinute)
        reject("tempo " + std::to_string(tempo) + " times rowsPerBeat " + std::to_string(rowsPerBeat) + at(off - 4) +
               " exceeds " + std::to_string(SamplesPerMinute) + ", leaving samplesPerRow below 1");
    float masterVolume = c.get<float>("masterVolume");
    c.skip(1, "reserved song byte");
    float reverbDiffusion = c.get<float>("reverbDiffusion");
    if (d) {
        d->reverbSize = reverbSize;
        d->tempo = tempo;
        d->rowsPerBeat = rowsPerBeat;
        d->masterVolume = masterVolume;
        d->reverbDiffusion = reverbDiffusion;
        d->reverbTapDelay.clear();
        d->reverbTapGain.clear();
    }
    if (reverbEnabled) {
        off = c.offset();
        int taps = c.get<int8_t>("reverbTapCount");
        c.range(taps, 0, MaxReverbTaps, "reverbTapCount", off);
        for (int k = 0; k < taps; ++k) {
            off = c.offset();
            int32_t length = c.get<int32_t>("reverbTapDelay");
            c.context("comb " + std::to_string(k) + " ");
            c.range(length, 0, MaxCombLength, "reverbTapDelay", off);
            c.context("");
            if (d) d->reverbTapDelay.push_back(length);
        }
        for (int k = 0; k < taps; ++k) {
            float gain = c.get<float>("reverbTapGain");
            if (d) d->reverbTapGain.push_back(gain);
        }
    }
    off = c.offset();
    int32_t delayLeft = c.get<int32_t>("delayLengthLeft");
    c.range(delayLeft, 0, MaxDelayLength, "delayLengthLeft", off);
    off = c.offset();
    int32_t delayRight = c.get<int32_t>("delayLengthRight");
    c.range(delayRight, 0, MaxDelayLength, "delayLengthRight", off);
    float feedbackLeft = c.get<float>("delayFeedbackLeft");
    float feedbackRight = c.get<float>("delayFeedbackRight");
    c.skip(4, "reserved song bytes");
    if (d) {
        d->delayLengthLeft = delayLeft;
        d->delayLengthRight = delayRight;
        d->delayFeedbackLeft = feedbackLeft;
        d->delayFeedbackRight = feedbackRight;
    }

    size_t matrixBytes = static_cast<size_t>(orderLength) * trackCount;
    c.need(matrixBytes, "playMatrix");
    if (d)
        for (int k = 0; k < orderLength; ++k)
            for (int t = 0; t < trackCount; ++t) d->playMatrix[k][t] = c.here()[k * trackCount + t];
    c.skip(matrixBytes, "playMatrix");

    for (int t = 0; t < trackCount; ++t) {
        c.context("track " + std::to_string(t) + " ");
        uint8_t enabled = c.get<uint8_t>("lfoEnabled");
        float rate = 0.0f, depth = 0.0f;
        if (enabled) {
            off = c.offset();
            rate = c.get<float>("lfoRate");
            depth = c.get<float>("lfoDepth");
            if (enabled == 1 && !(rate >= 0.0f && rate < MaxLfoRate))
                reject(c.context() + "lfoRate " + std::to_string(rate) + at(off) + " is outside [0, 360)");
        }
        if (d) {
            d->tracks[t].lfoEnabled = enabled;
            d->tracks[t].lfoRate = rate;
            d->tracks[t].lfoDepth = depth;
        }
    }
    for (int t = 0; t < trackCount; ++t) {
        c.context("track " + std::to_string(t) + " ");
        TrackDesc tr;
        if (d) tr = d->tracks[t];
        tr.chorusEnabled = c.get<uint8_t>("chorusEnabled");
        tr.chorusInputGain = tr.chorusPhaseOffset = tr.chorusRate = tr.chorusDepth = tr.chorusFeedback = 0.0f;
        tr.chorusDelay = 0;
        if (tr.chorusEnabled) {
            tr.chorusInputGain = c.get<float>("chorusInputGain");
            off = c.offset();
            tr.chorusPhaseOffset = c.get<float>("chorusPhaseOffset");
            c.finite(tr.chorusPhaseOffset, "chorusPhaseOffset", off);
            off = c.offset();
            tr.chorusRate = c.get<float>("chorusRate");
            c.finite(tr.chorusRate, "chorusRate", off);
            off = c.offset();
            tr.chorusDepth = c.get<float>("chorusDepth");
            c.finite(tr.chorusDepth, "chorusDepth", off);
            tr.chorusFeedback = c.get<float>("chorusFeedback");
            off = c.offset();
            tr.chorusDelay = c.get<int32_t>("chorusDelay");
            c.range(tr.chorusDelay, 0, MaxChorusDelay, "chorusDelay", off);
        }
        if (d) d->tracks[t] = tr;
    }
    c.context("");
    c.skip(static_cast<size_t>(trackCount), "track trailer");

    uint8_t extras = c.get<uint8_t>("instrumentExtras");
    if (d) {
        d->instrumentExtras = extras;
        d->rowSync.fill(0);
        d->rowSyncRows.fill(0);
        d->defaultLevel.fill(0.0f);
    }
    if (extras) {
        c.need(MaxInstruments, "rowSync");
        const uint8_t* rowSync = c.here();
        if (d) std::memcpy(d->rowSync.data(), rowSync, MaxInstruments);
        c.skip(MaxInstruments, "rowSync");
        for (int i = 0; i < MaxInstruments; ++i) {
            off = c.offset();
            int16_t rowsSynced = c.get<int16_t>("rowSyncRows");
            // The rate of a rowSync note divides by rowSyncRows × samplesPerRow.
            if (rowSync[i] != 0) {
                c.context("instrument " + std::to_string(i) + " ");
                c.range(rowsSynced, 1, std::numeric_limits<int16_t>::max(), "rowSyncRows", off);
                c.context("");
            }
            if (d) d->rowSyncRows[i] = rowsSynced;
        }
    }
    float damping = c.get<float>("reverbDamping");
    if (d) d->reverbDamping = damping;
    if (extras) {
        for (int i = 0; i < MaxInstruments; ++i) {
            float level = c.get<float>("defaultLevel");
            if (d) d->defaultLevel[i] = level;
        }
    }
    c.skip(2, "trailer");
    if (c.offset() != size)
        reject(std::to_string(size - c.offset()) + " trailing bytes after the end of the image" + at(c.offset()));
}

}  // namespace

std::vector<uint8_t> writeImage(const ImageDesc& d) {
    Writer w;
    const int trackCount = d.trackCount;
    const size_t tracks = trackCount > 0 ? static_cast<size_t>(trackCount) : 0;
    if (d.patterns.size() > 255) unwritable("more than 255 patterns");
    if (d.order.size() > 255) unwritable("more than 255 order entries");
    if (d.tracks.size() != tracks) unwritable("tracks holds " + std::to_string(d.tracks.size()) + " records for trackCount " +
                                              std::to_string(trackCount));
    if (d.playMatrix.size() != d.order.size()) unwritable("playMatrix rows differ from the order length");
    if (d.reverbEnabled && d.reverbTapDelay.size() != d.reverbTapGain.size())
        unwritable("reverbTapDelay and reverbTapGain differ in length");
    if (d.reverbEnabled && d.reverbTapDelay.size() > 127) unwritable("more than 127 reverb taps");
    if (d.instruments.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) unwritable("too many instruments");

    w.bytes(reinterpret_cast<const uint8_t*>("QOLV"), 4);
    w.put<uint8_t>(static_cast<uint8_t>(d.patterns.size()));
    w.put<int8_t>(d.trackCount);
    w.put<uint8_t>(static_cast<uint8_t>(d.order.size()));
    w.zeros(1);
    for (uint8_t entry : d.order) w.put<uint8_t>(entry);
    for (const PatternDesc& p : d.patterns) w.put<uint8_t>(p.rows);
    for (const TrackDesc& t : d.tracks) w.put<uint8_t>(t.noteColumns);
    for (size_t p = 0; p < d.patterns.size(); ++p) {
        const PatternDesc& pd = d.patterns[p];
        if (pd.cells.size() != static_cast<size_t>(pd.rows) * tracks)
            unwritable("pattern " + std::to_string(p) + " holds " + std::to_string(pd.cells.size()) + " cells, not rows × trackCount");
        for (int b = 0; b < PatternCellBytes; ++b)
            for (size_t t = 0; t < tracks; ++t)
                for (size_t r = 0; r < pd.rows; ++r) w.put<uint8_t>(pd.cells[r * tracks + t][b]);
    }
    w.put<int32_t>(static_cast<int32_t>(d.instruments.size()));
    for (size_t i = 0; i < d.instruments.size(); ++i) {
        const InstrumentDesc& inst = d.instruments[i];
        w.put<uint8_t>(inst.kind);
        if (inst.kind != 0) w.bytes(inst.patch.data(), inst.patch.size());
        w.put<uint8_t>(inst.sampleFormat);
        for (size_t z = 0; z < inst.zones.size(); ++z) {
            const ZoneDesc& zone = inst.zones[z];
            w.put<uint8_t>(zone.present ? 1 : 0);
            if (!zone.present) continue;
            w.put<int8_t>(zone.rootKey);
            w.put<int32_t>(zone.loopStart);
            w.put<int32_t>(zone.loopEnd);
            w.put<int8_t>(zone.loopMode);
            w.put<uint32_t>(zone.length);
            w.put<int8_t>(zone.fineTune);
            w.put<float>(zone.level);
            w.put<float>(zone.filterDecay);
            std::string where = "instrument " + std::to_string(i) + " zone " + std::to_string(z);
            uint32_t count = storedSampleCount(zone.length, inst.sampleFormat);
            writeBlock(w, zone.left, count, where);
            w.put<uint8_t>(zone.channels);
            if (zone.channels == 2) writeBlock(w, zone.right, count, where);
        }
    }
    w.put<uint8_t>(d.reverbEnabled);
    for (const TrackDesc& t : d.tracks) {
        w.put<float>(t.cutoff);
        w.put<float>(t.cutoffSlide);
        w.put<float>(t.pan);
        w.put<int32_t>(t.filterType);
        w.put<int32_t>(t.resonance);
        w.zeros(8);
        if (d.reverbEnabled) w.put<float>(t.reverbSend);
        w.put<int32_t>(t.delaySend);
        w.put<int8_t>(t.voiceCount);
    }
    w.put<int32_t>(d.reverbSize);
    w.put<int32_t>(d.tempo);
    w.put<int32_t>(d.rowsPerBeat);
    w.put<float>(d.masterVolume);
    w.zeros(1);
    w.put<float>(d.reverbDiffusion);
    if (d.reverbEnabled) {
        w.put<int8_t>(static_cast<int8_t>(d.reverbTapDelay.size()));
        for (int32_t length : d.reverbTapDelay) w.put<int32_t>(length);
        for (float gain : d.reverbTapGain) w.put<float>(gain);
    }
    w.put<int32_t>(d.delayLengthLeft);
    w.put<int32_t>(d.delayLengthRight);
    w.put<float>(d.delayFeedbackLeft);
    w.put<float>(d.delayFeedbackRight);
    w.zeros(4);
    for (const auto& row : d.playMatrix)
        for (size_t t = 0; t < tracks; ++t) w.put<uint8_t>(t < row.size() ? row[t] : 0);
    for (const TrackDesc& t : d.tracks) {
        w.put<uint8_t>(t.lfoEnabled);
        if (t.lfoEnabled) {
            w.put<float>(t.lfoRate);
            w.put<float>(t.lfoDepth);
        }
    }
    for (const TrackDesc& t : d.tracks) {
        w.put<uint8_t>(t.chorusEnabled);
        if (t.chorusEnabled) {
            w.put<float>(t.chorusInputGain);
            w.put<float>(t.chorusPhaseOffset);
            w.put<float>(t.chorusRate);
            w.put<float>(t.chorusDepth);
            w.put<float>(t.chorusFeedback);
            w.put<int32_t>(t.chorusDelay);
        }
    }
    w.zeros(tracks);
    w.put<uint8_t>(d.instrumentExtras);
    if (d.instrumentExtras) {
        w.bytes(d.rowSync.data(), d.rowSync.size());
        for (int16_t rows : d.rowSyncRows) w.put<int16_t>(rows);
    }
    w.put<float>(d.reverbDamping);
    if (d.instrumentExtras)
        for (float level : d.defaultLevel) w.put<float>(level);
    w.zeros(2);
    return w.take();
}

std::string parseImage(const uint8_t* image, size_t size, ImageDesc& desc) {
    if (image == nullptr && size != 0) return "no image";
    try {
        ImageDesc parsed;
        parse(image, size, &parsed);
        desc = std::move(parsed);
    } catch (const Reject& r) {
        return r.reason;
    }
    return {};
}

std::string validateImage(const uint8_t* image, size_t size) {
    if (image == nullptr && size != 0) return "no image";
    try {
        parse(image, size, nullptr);
    } catch (const Reject& r) {
        return r.reason;
    }
    return {};
}
