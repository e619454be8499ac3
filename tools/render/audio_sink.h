// Where qolv-render's frames go: a WAV or FLAC file through libsndfile, a WAV stream with a
// header written up front, or headerless little-endian PCM. Output appears whole or not at all
// (see OutputFile).
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "source/file_io.h"
#include "qolv/qolv.h"

using namespace qolv;

enum class AudioFormat { Wav, Flac, Raw };

constexpr int OutputRate = QOLV_SAMPLE_RATE;
constexpr int OutputChannels = QOLV_CHANNELS;
constexpr int FrameBytes = OutputChannels * 2;  // one 16-bit stereo frame, little-endian, left first

// Largest frame count a WAV file can hold (its RIFF sizes are 32-bit).
constexpr uint64_t MaxWavFrames = (0xFFFFFFFFull - 36) / FrameBytes;

// The 44-byte header of a 16-bit stereo 44100 Hz PCM WAV holding `frames` frames.
std::vector<uint8_t> wavHeader(uint64_t frames);

class AudioSink {
public:
    AudioSink() = default;
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    // Opens the output for exactly `frames` frames.
    bool open(const std::string& path, AudioFormat format, uint64_t frames, std::string& error);
    // Writes frames as little-endian interleaved 16-bit bytes (4 per frame).
    bool write(const uint8_t* frameBytes, size_t frames, std::string& error);
    // Completes the output and puts it in place.
    bool finish(std::string& error);

private:
    OutputFile out_;
    AudioFormat format_ = AudioFormat::Wav;
    uint64_t frames_ = 0;
    SNDFILE* sound_ = nullptr;
    std::vector<int16_t> samples_;
};
