// The row and tick clock, row and tick events, voice allocation and note-on.
#include "sequencer/sequencer.h"

#include <algorithm>
#include <cmath>

#include "voice/arith.h"

namespace qolv {

namespace {

// The factors are single-precision values, widened to double where they are used, with the result
// rounded to float once. Retyping the inexact ones as double would shift results in their last
// bits. A SetLevel parameter of 255 gives 255 × 0.0039062, about 0.9961, so the effect stays just
// short of 1.0.
constexpr float LevelFactor = 0.0039062f;    // SetLevel, a little below 1/256
constexpr float PanFactor = 0.0078125f;      // 1/128
constexpr float ReverbFactor = 0.003921569f; // 1/255
constexpr float FadeInRate = 0.1666667f;
constexpr float CutoffFactor = 0.5f;
constexpr float SemitoneFactor = 0.083333336f;  // 1/12 in single precision
constexpr float FineTuneFactor = 0.0078125f;    // fineTune units are 1/128 semitone

// Counts beyond the tables cannot be honoured; clamp so a stray count cannot index past them.
int columnCount(const TrackSettings& track) { return std::min<int>(track.noteColumns, MaxNoteColumns); }
// Voice loops take their bound from here, so a stray count cannot run into the next track's slots,
// which follow directly in the same array.
int voiceCount(const TrackSettings& track) { return std::clamp<int>(track.voiceCount, 0, VoicesPerTrack); }

// The guard to pass before indexing song.instruments with a number read from a cell or derived
// from an instrument's kind.
bool namesInstrument(int instrument) { return instrument >= 0 && instrument < MaxInstruments; }

// The cell holds a note byte and an instrument byte per column (2 * c and 2 * c + 1), besides its
// effect, volume and pan bytes. patternStore must not be null; processRow and processTick return
// early when it is.
const uint8_t* cellAt(const SequencerParts& engine, int track) {
    const SequencerClock& clock = engine.clock;
    const int pattern = engine.song.orderList[clock.playOrderIndex];
    return engine.song.patternStore.get() + patternCellOffset(pattern, track, clock.playRow);
}

// Sets targetLevel and leaves currentLevel alone, so the mixer moves the sounding level there
// instead of jumping.
void setTrackLevels(SequencerParts& engine, int track, int param) {
    const float level = static_cast<float>(param * static_cast<double>(LevelFactor));
    const int count = voiceCount(engine.song.tracks[track]);
    for (int v = 0; v < count; ++v) engine.slots[track * VoicesPerTrack + v].targetLevel = level;
}

// 2^(semitones / 12) as a 32.32 step: the power in double, 2^32 applied in double, truncated.
uint64_t pitchStep(double semitones) {
    // Semitones 0 give a step of 1.0, which is 2^32; 12 give about 2.0, and -12 about 0.5.
    const double ratio = std::pow(2.0, semitones * static_cast<double>(SemitoneFactor));
    return static_cast<uint64_t>(trunc64(ratio * FixedOne));
}

// Keeps the fraction bits: whole 512 on a position of 3.5 gives 512.5.
void setPositionWhole(uint64_t& position, uint32_t whole) {
    position = (static_cast<uint64_t>(whole) << 32) | (position & 0xFFFFFFFFull);
}

// An index into the order list, and a row within the pattern that entry names.
struct SongPosition {
    int32_t order;
    int32_t row;
};

// One row step of a song position; the order list loops for ever.
SongPosition nextRow(const SongTables& song, SongPosition p) {
    // The row must come in below its pattern's length, since the test is for equality. In a 64-row
    // pattern at order 2, row 63 becomes 64, which wraps to row 0 of order 3, or of order 0 if
    // orderLength is 3.
    p.row += 1;
    if (p.row == song.settings.rowsPerPattern[song.orderList[p.order]]) {
        p.row = 0;
        p.order += 1;
        if (p.order >= song.settings.orderLength) p.order = 0;
    }
    return p;
}

// Moves the clock to the next row's first frame. Both frame counters go to 0, so the next
// advanceSequencer call runs the row events and then the first tick. The normal step is taken
// first, and a pending jump then overrides it.
void endRow(SequencerParts& engine) {
    SequencerClock& clock = engine.clock;
    clock.tickFrame = 0;
    clock.rowFrame = 0;
    const SongPosition play = nextRow(engine.song, {clock.playOrderIndex, clock.playRow});
    clock.playOrderIndex = play.order;
    clock.playRow = play.row;

    SequencerFlags& life = engine.life;
    // The request is used up even when its order lies past the song's end; the normal step then
    // stands. A valid jump releases the voices of all MaxTracks tracks, not just the song's.
    if (clock.pendingJump >= 0) {
        const int32_t order = clock.pendingJump;
        clock.pendingJump = -1;
        if (order < engine.song.settings.orderLength) {
            clock.playOrderIndex = order;
            clock.playRow = 0;
            for (int t = 0; t < MaxTracks; ++t)
                for (int v = 0; v < VoicesPerTrack; ++v) releaseVoice(engine, t, v);
            // The heard position follows at once: it runs ahead of the sound by at most a ring.
            life.audibleOrderIndex.store(order, std::memory_order_relaxed);
            life.audibleRow.store(0, std::memory_order_relaxed);
            // Returning here keeps the heard position on the jump's first row; the step below
            // would move it one row on.
            return;
        }
    }
    // The heard position is stepped by the same nextRow as the play position, so both follow the
    // same pattern lengths and the same wrap.
    if (life.audibleAdvance.load(std::memory_order_relaxed) != 0) {
        const SongPosition heard = nextRow(engine.song, {life.audibleOrderIndex.load(std::memory_order_relaxed),
                                                         life.audibleRow.load(std::memory_order_relaxed)});
        life.audibleOrderIndex.store(heard.order, std::memory_order_relaxed);
        life.audibleRow.store(heard.row, std::memory_order_relaxed);
    }
}

}  // namespace

// Advances the clock by one frame, running the events due on that frame before counting it.
void advanceSequencer(SequencerParts& engine) {
    if (engine.life.sequencerRunning.load(std::memory_order_relaxed) == 0) return;
    SequencerClock& clock = engine.clock;
    const SongSettings& settings = engine.song.settings;

    // Row events come before tick events on a row's first frame, so the first tick already sees
    // the voices, levels and columnVoice entries the new notes left.
    if (clock.rowFrame == 0) {
        clock.tickNumber = 0;
        processRow(engine);
    }
    if (clock.tickFrame == 0) processTick(engine);

    // Unsigned on purpose: with samplesPerTick 0 the tick never ends inside the row.
    clock.tickFrame += 1;
    if (clock.tickFrame > static_cast<uint32_t>(settings.samplesPerTick) - 1u) {
        clock.tickNumber += 1;
        clock.tickFrame = 0;
    }

    // The row ends after rowFrames(settings) frames: rowFrame runs 0 .. samplesPerRow.
    clock.rowFrame += 1;
    // With samplesPerRow 600 and samplesPerTick 100, ticks start at frames 0, 100 and so on up to
    // 600. Frame 600 is the row's last, so processTick runs a seventh time there, with tickNumber
    // 6.
    if (clock.rowFrame > settings.samplesPerRow) endRow(engine);
}

// Advances up to maxFrames frames and returns how many, with events on the first frame only, so
// the caller can render them as one stretch. The first frame goes through advanceSequencer and the
// loop counts on over quiet frames. With the 600 and 100 above, a call at a row's start returns
// 100. A maxFrames of 0 still consumes one frame and returns 1.
int advanceSequencerBlock(SequencerParts& engine, int maxFrames) {
    advanceSequencer(engine);
    if (maxFrames <= 1) return 1;
    // A halted clock stands still: every frame is quiet.
    if (engine.life.sequencerRunning.load(std::memory_order_relaxed) == 0) return maxFrames;
    SequencerClock& clock = engine.clock;
    const SongSettings& settings = engine.song.settings;
    // The same unsigned limit as in advanceSequencer; the two must agree, or tick positions would
    // depend on how the frames are split into calls.
    const uint32_t lastTickFrame = static_cast<uint32_t>(settings.samplesPerTick) - 1u;
    int frames = 1;
    while (frames < maxFrames) {
        // A zero counter means the next frame has events, which belong to the next call.
        if (clock.rowFrame == 0 || clock.tickFrame == 0) break;
        // The frame that would end the row is left to the next call, because only advanceSequencer
        // runs endRow.
        if (static_cast<int64_t>(clock.rowFrame) + 1 > settings.samplesPerRow) break;
        clock.tickFrame += 1;
        if (clock.tickFrame > lastTickFrame) {
            clock.tickNumber += 1;
            clock.tickFrame = 0;
        }
        clock.rowFrame += 1;
        ++frames;
    }
    return frames;
}

// Handles one row, track by track: level and pan first, then three passes over the columns. Voices
// of columns with a new note are released first, so that allocateVoice can offer them again; then
// the notes start; note-offs come last, so a voice still playing until its note-off is not given
// to a note of the same row.
void processRow(SequencerParts& engine) {
    if (!engine.song.patternStore) return;
    SequencerClock& clock = engine.clock;
    const int trackCount = std::min<int>(engine.song.settings.trackCount, MaxTracks);

    for (int t = 0; t < trackCount; ++t) {
        TrackSettings& track = engine.song.tracks[t];
        const uint8_t* cell = cellAt(engine, t);
        const int columns = columnCount(track);
        const uint8_t effect1 = cell[CellEffect1], param1 = cell[CellParam1];
        const uint8_t effect2 = cell[CellEffect2], param2 = cell[CellParam2];
        const uint8_t volumeByte = cell[CellVolume], panByte = cell[CellPan];

        // A track switched off in the play matrix skips these settings. Its columns still go
        // through the passes below, and noteOn makes its own check of the matrix.
        if (engine.song.playMatrix[clock.playOrderIndex][t] != 0) {
            if (effect1 == EffectSetLevel) setTrackLevels(engine, t, param1);
            if (effect2 == EffectSetLevel) setTrackLevels(engine, t, param2);
            // 0 to 128 maps to 0.0 to 1.0, with 64 giving 0.5; a larger byte leaves the pan as it
            // is. The gains are derived from pan, so they must be updated with it.
            if (panByte <= 128) {
                track.pan = static_cast<float>(panByte * static_cast<double>(PanFactor));
                updatePanGains(track);
            }
        }

        // If both effects carry a sample offset, the second one wins; legato in either is enough.
        int offset = 0, legato = 0;
        if (effect1 == EffectSampleOffset) offset = param1;
        if (effect1 == EffectLegato) legato = 1;
        if (effect2 == EffectSampleOffset) offset = param2;
        if (effect2 == EffectLegato) legato = 1;
        // A level effect on the row takes precedence over the instrument's default level below.
        const bool rowSetsLevel = effect1 == EffectSetLevel || effect2 == EffectSetLevel;

        int32_t* columnVoice = clock.columnVoice[t];
        for (int c = 0; c < columns; ++c) {
            if (cell[2 * c] < NoteOff && columnVoice[c] != -1) releaseVoice(engine, t, columnVoice[c]);
        }

        for (int c = 0; c < columns; ++c) {
            const uint8_t note = cell[2 * c];
            if (note >= NoteOff) continue;
            const uint8_t instrument = cell[2 * c + 1];
            int v = allocateVoice(engine, t, voiceCount(track));
            // With no voice to be had, the note takes over the voice numbered like its column,
            // whatever it is playing.
            if (v == -1) v = c;
            columnVoice[c] = v;
            // Read after the level effects above, so a SetLevel on this row already applies to its
            // new notes.
            float level = engine.slots[t * VoicesPerTrack + v].targetLevel;
            if (volumeByte > 64 && !rowSetsLevel && namesInstrument(instrument))
                level = engine.song.instruments[instrument].defaultLevel;
            noteOn(engine, t, v, note, instrument, level, offset, legato);
        }

        for (int c = 0; c < columns; ++c) {
            if (cell[2 * c] == NoteOff && columnVoice[c] != -1) {
                releaseVoice(engine, t, columnVoice[c]);
                // Forgetting the voice makes a repeated note-off do nothing and keeps the column
                // from releasing a voice that another note has since been given.
                columnVoice[c] = -1;
            }
        }
    }
}

// Runs at the start of every tick, on the cell of the row being played. Slides step before the
// effects are read, so a fade begun on this tick takes its first step on the next. The play matrix
// is not consulted here.
void processTick(SequencerParts& engine) {
    if (!engine.song.patternStore) return;
    SequencerClock& clock = engine.clock;
    const int trackCount = std::min<int>(engine.song.settings.trackCount, MaxTracks);

    for (int t = 0; t < trackCount; ++t) {
        TrackSettings& track = engine.song.tracks[t];
        const uint8_t* cell = cellAt(engine, t);
        const int voices = voiceCount(track);
        VoiceSlot* slots = engine.slots + t * VoicesPerTrack;

        // An instrument number without a note resets the level of the column's voice to that
        // instrument's default, once per row, without restarting the voice.
        if (clock.tickNumber == 0 && cell[CellVolume] > 64) {
            const int columns = columnCount(track);
            for (int c = 0; c < columns; ++c) {
                const uint8_t instrument = cell[2 * c + 1];
                const int32_t v = clock.columnVoice[t][c];
                if (cell[2 * c] == NoteEmpty && namesInstrument(instrument) && v != -1)
                    slots[v].targetLevel = engine.song.instruments[instrument].defaultLevel;
            }
        }

        for (int v = 0; v < voices; ++v) {
            VoiceSlot& slot = slots[v];
            if (slot.slideDirection != 1) continue;
            slot.targetLevel = static_cast<float>(static_cast<double>(slot.targetLevel) + slot.slideRate);
            // The slide ends once the target passes full level; until then it runs on across rows.
            if (slot.targetLevel > 1.0f) {
                slot.targetLevel = 1.0f;
                slot.slideDirection = 0;
            }
        }

        for (int e = 0; e < 2; ++e) {
            const uint8_t type = cell[e == 0 ? CellEffect1 : CellEffect2];
            const uint8_t param = cell[e == 0 ? CellParam1 : CellParam2];
            switch (type) {
                case EffectSetLevel:
                    setTrackLevels(engine, t, param);
                    break;
                case EffectSetCutoff:
                    track.cutoff = static_cast<float>(param * static_cast<double>(CutoffFactor));
                    break;
                case EffectSetReverbSend:
                    track.reverbSend = static_cast<float>(param * static_cast<double>(ReverbFactor));
                    break;
                case EffectFadeIn:
                    // The fade rises from the present target level, not from zero. Parameter 2
                    // adds about 0.083 per tick, so silence to full takes about 12 ticks.
                    // Parameter 0 stops the slide where it is and also keeps the division away
                    // from zero.
                    if (param > 0) {
                        const float rate = static_cast<float>(static_cast<double>(FadeInRate) / param);
                        for (int v = 0; v < voices; ++v) {
                            slots[v].slideDirection = 1;
                            slots[v].slideRate = rate;
                        }
                    } else {
                        for (int v = 0; v < voices; ++v) slots[v].slideDirection = 0;
                    }
                    break;
                default:
                    break;
            }
        }
    }
}

void releaseVoice(SequencerParts& engine, int track, int voice) {
    const int index = track * VoicesPerTrack + voice;
    releaseVoiceSlot(engine.slots[index], engine.voices[index]);
}

// Returns the lowest-numbered voice that is wholly idle, else the lowest whose sample path is
// releasing, else -1. A voice sounding through its oscillators alone has an idle sample path, so
// it matches neither loop until both oscillators have stopped.
int allocateVoice(SequencerParts& engine, int track, int count) {
    const VoiceSlot* slots = engine.slots + track * VoicesPerTrack;
    count = std::clamp(count, 0, VoicesPerTrack);
    for (int v = 0; v < count; ++v) {
        if (slots[v].sampleState == SampleStateIdle && slots[v].osc1Active == 0 && slots[v].osc2Active == 0) return v;
    }
    for (int v = 0; v < count; ++v) {
        if (slots[v].sampleState == SampleStateReleasing) return v;
    }
    return -1;
}

// Starts a note on a given voice, or returns early and leaves most of its state alone. Order
// matters: the position resets look at the previous note's patch, so they precede loadPatch, and
// the legato test needs lastInstrument before it is overwritten.
void noteOn(SequencerParts& engine, int track, int voice, int note, int instrument, float level, int offset, int legato) {
    const int index = track * VoicesPerTrack + voice;
    VoiceSlot& slot = engine.slots[index];
    Voice& synth = engine.voices[index];
    TrackState& trackState = engine.trackState[track];

    bool hold = false;
    if (instrument == InstrumentNone) {
        // A note without instrument on a voice that has played nothing since the reset names
        // no instrument at all: it leaves the voice and the track untouched.
        if (slot.lastInstrument == InstrumentNone) return;
        // The voice's last instrument and target level carry on. With legato the note is held as
        // well: the patch is not reloaded and the oscillators keep their positions.
        instrument = slot.lastInstrument;
        level = slot.targetLevel;
        hold = legato != 0;
    }
    if (!namesInstrument(instrument)) return;

    const Instrument& source = engine.song.instruments[instrument];
    const int kind = source.kind;
    // A kind of InstrumentKindBorrow + 3 takes its zones from instrument 3 but still loads its own
    // patch. A borrowed number out of range drops the note.
    const int zoneSource = kind < InstrumentKindBorrow ? instrument : kind - InstrumentKindBorrow;
    if (!namesInstrument(zoneSource)) return;
    const Instrument& zones = engine.song.instruments[zoneSource];

    // The previous note's sample oscillators restart from the beginning.
    if (synth.patch[PatchWave1] == WaveSample) {
        slot.samplePosition = 0;
        slot.pos1 = 0;
        slot.posSub = 0;
    }
    if (synth.patch[PatchWave2] == WaveSample) {
        slot.samplePosition = 0;
        slot.pos2 = 0;
    }

    // On a switched-off track the note ends here, after the position resets above but before the
    // patch, levels or lastInstrument change.
    if (engine.song.playMatrix[engine.clock.playOrderIndex][track] == 0) return;

    // Searches downwards for the highest-numbered zone whose root is not above the note. With
    // roots 36, 48 and 60, note 50 fails on 60 and takes 48, zone 1. If none fits, zone 0 is used,
    // present or not.
    int z = 0;
    for (int k = ZonesPerInstrument - 1; k >= 0; --k) {
        if (zones.zones[k].present != 0 && zones.zones[k].rootKey <= note) {
            z = k;
            break;
        }
    }
    const SampleZone& zone = zones.zones[z];

    // Legato carries over only within one instrument; a change of instrument starts afresh.
    if (instrument != slot.lastInstrument) legato = 0;

    // In semitones: note 50 on root 48 with fineTune 64 gives 2 + 0.5 = 2.5.
    const float zonePitch =
        static_cast<float>((note - zone.rootKey) + zone.fineTune * static_cast<double>(FineTuneFactor));

    // Both waves go off first, so a plain sample instrument leaves nothing of the previous patch's
    // waves.
    if (!hold) {
        synth.patch[PatchWave1] = WaveOff;
        synth.patch[PatchWave2] = WaveOff;
        if (kind != InstrumentKindSample) {
            loadPatch(synth, source.patch);
            startNote(synth);
        }
    }

    slot.channels = 0;
    slot.targetLevel = level;
    // A legato note takes its new pitch too: the patch oscillators glide to it (or jump when
    // glideStep is 0) and the sample path plays at it at once.
    slot.targetStep = pitchStep(note - 48);
    slot.sampleState = SampleStateIdle;
    slot.osc1Active = slot.osc2Active = kind != InstrumentKindSample ? 3 : 0;
    slot.lastInstrument = static_cast<uint8_t>(instrument);

    const uint32_t offsetIndex = static_cast<uint32_t>(offset) * 256u;
    // Without a zone the patch sounds alone: a zoneLevel of 1.0 makes the gain equal the level,
    // which starts from silence. The step stays the one taken from the note, where note 48 is 1.0.
    if (zone.present == 0) {
        slot.currentLevel = 0.0f;
        slot.zoneLevel = 1.0f;
        if (legato == 0) {
            trackState.filterEnvelope = 0.0f;
            setPositionWhole(slot.samplePosition, offsetIndex);
        }
    } else {
        if (kind != InstrumentKindSample) {
            // The sample path plays the zone alongside the patch unless an oscillator's wave is
            // the sample itself.
            if (synth.patch[PatchWave1] != WaveSample && synth.patch[PatchWave2] != WaveSample)
                slot.sampleState = SampleStatePlaying;
        } else {
            slot.sampleState = SampleStatePlaying;
            slot.osc1Active = slot.osc2Active = 0;
        }
        // A start inside the sample takes its level at once instead of moving up to it.
        if (offset != 0) slot.currentLevel = level;

        if (zones.rowSync != 0) {
            // The sample spans exactly rowSyncRows rows of samplesPerRow frames.
            const double frames = static_cast<double>(zones.rowSyncRows) * engine.song.settings.samplesPerRow;
            // The note's pitch plays no part here. A zone of 48000 frames over 4 rows of 6000
            // gives 48000 / 24000, a step of 2.0.
            slot.targetStep = static_cast<uint64_t>(trunc64(static_cast<double>(zone.length) / frames * FixedOne));
        } else {
            slot.targetStep = pitchStep(zonePitch);
        }

        slot.instrumentKind = static_cast<uint8_t>(kind);
        slot.loopStart = zone.loopStart;
        slot.loopEnd = zone.loopEnd;
        slot.length = zone.length;
        slot.loopMode = zone.loopMode;
        slot.channels = zone.channels;
        slot.zoneLevel = zone.level;
        slot.endIndex = zone.length - 2u;
        // Subtracted as unsigned so that extreme loop points wrap instead of overflowing a signed
        // integer.
        slot.loopLength =
            static_cast<int32_t>(static_cast<uint32_t>(zone.loopEnd) - static_cast<uint32_t>(zone.loopStart));
        slot.direction = 0;
        trackState.trackFilterDecay = zone.filterDecay;
        // The slot borrows these pointers from the zone, so loadResetVoiceSlot must clear them
        // before the samples go. On a mono zone sampleRight keeps its old value; channels tells
        // whether it applies.
        slot.sampleLeft = zone.sampleLeft.get();
        if (zone.channels == 2) slot.sampleRight = zone.sampleRight.get();

        // A legato note plays on from the voice's present position, so a sample offset does not
        // move it.
        if (legato == 0) {
            setPositionWhole(slot.samplePosition, offsetIndex);
            trackState.filterEnvelope = 0.0f;
        }

        // A start past the end silences the voice, oscillators included: offset 4 means frame
        // 1024, which a 1000-frame sample does not have.
        const int64_t whole = static_cast<int32_t>(static_cast<uint32_t>(slot.samplePosition >> 32));
        if (whole >= static_cast<int64_t>(slot.length)) {
            slot.sampleState = SampleStateIdle;
            slot.osc1Active = slot.osc2Active = 0;
        }
    }

    // The oscillators start where the sample path does, sample offset included.
    if (!hold) slot.pos1 = slot.pos2 = slot.posSub = slot.samplePosition;

    // This state belongs to the track, so a note on any of its voices restarts it.
    trackState.declickCount = 0;
    trackState.declickActive = 1;
    trackState.declickWeight = 1.0f;
}

}  // namespace qolv
