// The sample player: a voice slot's sample data read with four-point interpolation, under
// the level ramp, through its loops.
#include "mix/sample_player.h"

#include "voice/arith.h"
#include "voice/voice_block.h"

namespace qolv::trackmix {

namespace {

inline float sampleAt(const int16_t* data, int64_t i, int64_t length) {
    return (i >= 0 && i < length) ? static_cast<float>(data[i]) : 0.0f;
}

// Whether the four entries around whole index p lie inside the data, where interpolate4 reads
// them as they are.
inline bool interior(int32_t p, uint32_t length) {
    const int64_t i = p;
    return i >= 1 && i + 3 <= static_cast<int64_t>(length);
}

// Four-point read around whole index p; entries outside 0..length-1 are 0 and are not read.
inline float readSample(const int16_t* data, int32_t p, uint32_t fraction, uint32_t length) {
    if (interior(p, length)) return interpolateInterior(data, p, fraction);
    const int64_t i = p;
    const int64_t n = length;
    float ym1, y0, y1, y2;
    if (i >= 1 && i + 2 < n) {
        ym1 = data[i - 1];
        y0 = data[i];
        y1 = data[i + 1];
        y2 = data[i + 2];
    } else {
        ym1 = sampleAt(data, i - 1, n);
        y0 = sampleAt(data, i, n);
        y1 = sampleAt(data, i + 1, n);
        y2 = sampleAt(data, i + 2, n);
    }
    return interpolate4(ym1, y0, y1, y2, fraction, p, static_cast<int32_t>(length));
}

}  // namespace

int renderSamplePath(VoiceSlot& s, int frames, float* outLeft, float* outRight, float* levels) {
    const int16_t* const dataLeft = s.sampleLeft;
    const int16_t* const dataRight = s.sampleRight;
    const bool stereo = s.channels == 2;
    const uint32_t length = s.length;
    const double zoneLevel = s.zoneLevel;
    const uint64_t step = s.targetStep;
    const int8_t loopMode = s.loopMode;
    const uint32_t endIndex = s.endIndex;
    const uint32_t loopEnd = static_cast<uint32_t>(s.loopEnd);
    const uint32_t loopStart = static_cast<uint32_t>(s.loopStart);
    int32_t state = s.sampleState;
    float target = s.targetLevel;
    float level = s.currentLevel;
    uint64_t position = s.samplePosition;
    uint8_t direction = s.direction;

    int n = 0;
    for (; n < frames; ++n) {
        if (state != SampleStatePlaying && state != SampleStateReleasing) break;
        if (state == SampleStateReleasing) {
            target = 0.0f;
            if (level < 0.01f) state = SampleStateIdle;  // still rendered in this frame
        }
        level = movedLevel(level, target);
        levels[n] = level;

        const int32_t p = static_cast<int32_t>(static_cast<uint32_t>(position >> 32));
        const uint32_t fraction = static_cast<uint32_t>(position);
        float left = 0.0f;
        float right = 0.0f;
        if (dataLeft && stereo && dataRight && interior(p, length)) {
            // Both channels of an interior position are read together.
            float l, r;
            interpolateInteriorPair(dataLeft, dataRight, p, fraction, l, r);
            left = static_cast<float>(static_cast<double>(l) * zoneLevel * level);
            right = static_cast<float>(static_cast<double>(r) * zoneLevel * level);
        } else {
            if (dataLeft) {
                const float v = readSample(dataLeft, p, fraction, length);
                left = static_cast<float>(static_cast<double>(v) * zoneLevel * level);
            }
            if (stereo && dataRight) {
                const float v = readSample(dataRight, p, fraction, length);
                right = static_cast<float>(static_cast<double>(v) * zoneLevel * level);
            }
        }
        outLeft[n] = left;
        outRight[n] = right;

        if (direction == 1) {
            if (p > 0) position -= step;
        } else {
            position += step;
        }

        uint32_t whole = static_cast<uint32_t>(position >> 32);
        const uint32_t before = whole;
        switch (loopMode) {
            case LoopModeOff:
                if (whole >= endIndex) {
                    whole = endIndex;
                    state = SampleStateIdle;
                }
                break;
            case LoopModeForward:
                if (whole >= loopEnd) whole = loopStart;
                break;
            case LoopModePingPong:
                if (direction == 0) {
                    if (whole >= loopEnd) {
                        whole = loopEnd;
                        direction = 1;
                    }
                } else if (static_cast<int32_t>(whole) <= static_cast<int32_t>(loopStart)) {
                    direction = 0;
                    whole = loopStart;
                }
                break;
            default:
                break;
        }
        if (whole != before) position = (static_cast<uint64_t>(whole) << 32) | static_cast<uint32_t>(position);
    }
    s.sampleState = state;
    s.targetLevel = target;
    s.currentLevel = level;
    s.samplePosition = position;
    s.direction = direction;
    return n;
}

}  // namespace qolv::trackmix
