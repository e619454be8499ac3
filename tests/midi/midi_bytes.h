// Standard MIDI files built byte by byte for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Splits the value into 7-bit groups, lowest first, then writes them in reverse. Every byte but
// the last written has its top bit set: 200 becomes 81 48 hex. Five bytes are enough for 32 bits.
inline void appendVarlen(Bytes& out, uint32_t v) {
    uint8_t b[5];
    int n = 0;
    b[n++] = v & 0x7F;
    while ((v >>= 7) != 0) b[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(b[--n]);
}

// Highest byte first; bits beyond the given width are dropped.
inline void appendBe(Bytes& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length 6 covers the three 2-byte fields. The track count is written as given, so it must
// match the chunks the caller appends.
inline Bytes header(uint32_t format, uint32_t tracks, uint32_t division) {
    Bytes b = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    appendBe(b, format, 2);
    appendBe(b, tracks, 2);
    appendBe(b, division, 2);
    return b;
}

// The length is taken from events, which must therefore be complete, end marker included.
inline Bytes trackChunk(const Bytes& events) {
    Bytes b = {'M', 'T', 'r', 'k'};
    appendBe(b, static_cast<uint32_t>(events.size()), 4);
    b.insert(b.end(), events.begin(), events.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Track events with delta times.
struct TrackEvents {
    Bytes bytes;
    // The delta counts from the previous event; returning *this allows chaining.
    TrackEvents& at(uint32_t delta, std::initializer_list<uint8_t> event) {
        appendVarlen(bytes, delta);
        bytes.insert(bytes.end(), event);
        return *this;
    }
    // Channels count from 0, so 9 is channel 10.
    TrackEvents& on(uint32_t delta, int channel, int key, int velocity) {
        return at(delta, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)});
    }
    TrackEvents& off(uint32_t delta, int channel, int key) {
        return at(delta, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0x40});
    }
    // Microseconds per quarter note in three bytes: 500000 becomes 07 A1 20 hex.
    TrackEvents& tempo(uint32_t delta, uint32_t microseconds) {
        return at(delta, {0xFF, 0x51, 0x03, static_cast<uint8_t>(microseconds >> 16),
                          static_cast<uint8_t>(microseconds >> 8), static_cast<uint8_t>(microseconds)});
    }
    // Call it once, last: it adds the end marker to bytes and returns a copy.
    Bytes end(uint32_t delta = 0) {
        at(delta, {0xFF, 0x2F, 0x00});
        return bytes;
    }
};
