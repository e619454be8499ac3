// The voices the voice benchmarks render: the patches, a zone of data, and the set-ups of 16
// tracks of 16 voices and of the stress image's voices. Shared by qolv_bench and the
// WebAssembly benchmark (web/bench), so that both render the same voices.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "voice/voice.h"
#include "voice/voice_block.h"

namespace qolv {
namespace benchvoices {

struct BenchPatch {
    uint8_t bytes[PatchBytes] = {};
    void setFloat(int offset, float v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setInt32(int offset, int32_t v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setInt64(int offset, int64_t v) { std::memcpy(bytes + offset, &v, sizeof v); }
    void setCell(int row, int column, float v) { setFloat(modCellOffset(row, column), v); }
    void setEnvelope(int offset, float attack, float decay, float sustain, float releaseValue) {
        setFloat(offset + EnvAttack, attack);
        setFloat(offset + EnvDecay, decay);
        setFloat(offset + EnvSustain, sustain);
        setFloat(offset + EnvRelease, releaseValue);
    }
};

// A busy patch: both LFOs moving pitch, shape, level and the filter; envelopes that settle
// into a long sustain so the voice keeps sounding for the whole run.
BenchPatch busyPatch(uint8_t wave1, uint8_t wave2) {
    BenchPatch p;
    p.bytes[PatchWave1] = wave1;
    p.bytes[PatchWave2] = wave2;
    p.setFloat(PatchShape1, 0.4f);
    p.setFloat(PatchShape2, 0.3f);
    p.setFloat(PatchDetuneA, 0.01f);
    p.setFloat(PatchDetuneB, -0.003f);
    p.setFloat(PatchFilterCutoff, 0.3f);
    p.setFloat(PatchFilterResonance, 0.6f);
    p.bytes[PatchFilterMode] = 0;
    p.setEnvelope(PatchEnv1, 0.5f, 4.0f, 0.7f, 2.0f);
    p.setEnvelope(PatchEnv2, 0.8f, 3.0f, 0.6f, 2.0f);
    p.setEnvelope(PatchModEnv1, 2.0f, 1.0f, 0.8f, 1.0f);
    p.setEnvelope(PatchModEnv2, 1.0f, 2.0f, 0.5f, 1.0f);
    p.setInt32(PatchLfo1Rate, 20);
    p.setInt32(PatchLfo2Rate, 7);
    p.setCell(ModRowMod1, ModToPitch1, 0.01f);
    p.setCell(ModRowMod1, ModToPitch2, 0.012f);
    p.setCell(ModRowEnv1, ModToShape1, 1.0f);
    p.setCell(ModRowMod2, ModToShape2, 0.5f);
    p.setCell(ModRowEnv2, ModToShape2, 1.0f);
    p.setCell(ModRowEnv1, ModToLevel1, 1.0f);
    p.setCell(ModRowEnv2, ModToLevel1, 1.0f);
    p.setCell(ModRowEnv1, ModToLevel2, 1.0f);
    p.setCell(ModRowEnv2, ModToLevel2, 1.0f);
    p.setCell(ModRowMod2, ModToLevel2, 0.2f);
    p.setCell(ModRowMod2, ModToCutoff, 0.2f);
    p.setCell(ModRowEnv1, ModToCutoff, 0.3f);
    p.setCell(ModRowMod1, ModToResonance, 0.1f);
    p.setFloat(PatchSubLevel, 0.5f);
    p.bytes[PatchSubEnabled] = 1;
    p.setInt64(PatchGlideStep, int64_t{1} << 22);
    p.setFloat(PatchOutputGain, 0.8f);
    p.setFloat(PatchShaperAmount, 2.5f);
    return p;
}

// What most song patches look like: two detuned saws and the sub, a low-pass whose cutoff
// one LFO moves, the amplitude envelopes and no shaping.
BenchPatch typicalPatch() {
    BenchPatch p;
    p.bytes[PatchWave1] = WaveSaw;
    p.bytes[PatchWave2] = WaveSaw;
    p.setFloat(PatchDetuneA, 0.004f);
    p.setFloat(PatchFilterCutoff, 0.35f);
    p.setFloat(PatchFilterResonance, 0.4f);
    p.bytes[PatchFilterMode] = 0;
    p.setEnvelope(PatchEnv1, 0.05f, 4.0f, 0.7f, 2.0f);
    p.setEnvelope(PatchEnv2, 0.05f, 4.0f, 0.7f, 2.0f);
    p.setEnvelope(PatchModEnv1, 1.0f, 1.0f, 1.0f, 1.0f);
    p.setEnvelope(PatchModEnv2, 0.0f, 0.0f, 0.0f, 0.0f);
    p.setInt32(PatchLfo1Rate, 12);
    p.setInt32(PatchLfo2Rate, 0);
    p.setCell(ModRowEnv1, ModToLevel1, 1.0f);
    p.setCell(ModRowEnv2, ModToLevel1, 1.0f);
    p.setCell(ModRowEnv1, ModToLevel2, 1.0f);
    p.setCell(ModRowEnv2, ModToLevel2, 1.0f);
    p.setCell(ModRowMod1, ModToCutoff, 0.2f);
    p.setFloat(PatchSubLevel, 0.5f);
    p.bytes[PatchSubEnabled] = 1;
    p.setFloat(PatchOutputGain, 0.8f);
    p.setFloat(PatchShaperAmount, 1.0f);
    return p;
}

struct Zone {
    std::vector<int16_t> left, right;
    explicit Zone(int n) : left(n), right(n) {
        uint32_t r = 12345;
        for (int k = 0; k < n; ++k) {
            r = r * 1664525u + 1013904223u;
            left[k] = static_cast<int16_t>(r >> 16);
            right[k] = static_cast<int16_t>(r >> 8);
        }
    }
};

// 16 tracks of 16 voices of one patch, every voice sounding, at spread pitches and positions;
// `BenchBlockFrames` frames a call, one call per track (the voices' records in one array, as in
// the engine).
constexpr int BenchBlockFrames = 256;

struct TrackVoices {
    static constexpr int Tracks = 16, PerTrack = 16, Voices = Tracks * PerTrack;
    std::unique_ptr<WaveTables> tables = std::make_unique<WaveTables>();
    Zone zone{200000};
    std::unique_ptr<Voice[]> voices = std::make_unique<Voice[]>(Voices);
    std::vector<VoiceBlockJob> jobs = std::vector<VoiceBlockJob>(Voices);
    std::vector<float> gain = std::vector<float>(BenchBlockFrames, 0.9f);
    std::vector<float> out = std::vector<float>(2 * Voices * BenchBlockFrames);

    TrackVoices(const BenchPatch& p, uint8_t channels) {
        buildWaveTables(*tables);
        const int32_t loopStart = 1000, loopEnd = 190000;
        for (int k = 0; k < Voices; ++k) {
            loadPatch(voices[k], p.bytes);
            startNote(voices[k]);
            VoiceBlockJob& job = jobs[k];
            job.voice = &voices[k];
            job.source = {zone.left.data(), zone.right.data(), channels, 1, loopEnd, loopEnd - loopStart,
                          static_cast<int32_t>(zone.left.size()), 4000000000ull + 15000000ull * static_cast<uint64_t>(k)};
            job.osc = {3, 3, static_cast<uint64_t>(1000 + 7919 * k) << 32, static_cast<uint64_t>(2000 + 10472 * k) << 32,
                       static_cast<uint64_t>(3000 + 12997 * k) << 32};
            job.gain = gain.data();
            job.outLeft = &out[static_cast<size_t>(2 * k) * BenchBlockFrames];
            job.outRight = &out[static_cast<size_t>(2 * k + 1) * BenchBlockFrames];
        }
    }
    // One block of every track at `level`.
    void render(VoiceDispatch level) {
        for (int t = 0; t < Tracks; ++t)
            renderVoiceBlocksWith(level, &jobs[t * PerTrack], PerTrack, *tables, BenchBlockFrames);
    }
    bool sounding() const {
        for (int k = 0; k < Voices; ++k)
            if (voices[k].state.env1.stage == StageIdle) return false;
        return true;
    }
};

// The sounding voices of an engine (the stress image two seconds in) as jobs, a call per track:
// the jobs of track t are jobs[trackStart[t] .. trackStart[t + 1]).
struct EngineVoices {
    std::vector<VoiceBlockJob> jobs;
    std::vector<int> trackStart;
    std::vector<float> out = std::vector<float>(2 * MaxVoices * BenchBlockFrames);
    std::vector<std::vector<float>> gains;

    explicit EngineVoices(Engine& e) {
        for (int v = 0; v < MaxVoices; ++v) {
            if (v % VoicesPerTrack == 0) trackStart.push_back(static_cast<int>(jobs.size()));
            const Voice& voice = e.voices[v];
            if (!voiceSounding(voice)) continue;
            const VoiceSlot& sl = e.slots[v];
            const bool looped = sl.loopMode > 0;
            VoiceBlockJob job;
            job.voice = &e.voices[v];
            job.source = {sl.sampleLeft, sl.sampleRight, sl.channels, sl.loopMode,
                          looped ? sl.loopEnd : static_cast<int32_t>(sl.endIndex), looped ? sl.loopLength : 0,
                          static_cast<int32_t>(sl.length), sl.targetStep};
            job.osc = {sl.osc1Active, sl.osc2Active, sl.pos1, sl.pos2, sl.posSub};
            gains.emplace_back(BenchBlockFrames, static_cast<float>(static_cast<double>(sl.zoneLevel) * sl.currentLevel));
            jobs.push_back(job);
        }
        trackStart.push_back(static_cast<int>(jobs.size()));
        for (size_t j = 0; j < jobs.size(); ++j) {
            jobs[j].gain = gains[j].data();
            jobs[j].outLeft = &out[2 * j * BenchBlockFrames];
            jobs[j].outRight = &out[(2 * j + 1) * BenchBlockFrames];
        }
    }
    // One block of every track at `level`; returns the voice-samples rendered.
    int64_t render(VoiceDispatch level, const WaveTables& tables) {
        int64_t rendered = 0;
        for (size_t t = 0; t + 1 < trackStart.size(); ++t)
            renderVoiceBlocksWith(level, &jobs[trackStart[t]], trackStart[t + 1] - trackStart[t], tables,
                                  BenchBlockFrames);
        for (const VoiceBlockJob& job : jobs) rendered += job.rendered;
        return rendered;
    }
};

}  // namespace benchvoices
}  // namespace qolv
