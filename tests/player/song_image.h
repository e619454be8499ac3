// A song image for the player's tests, built by hand field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A one-pattern, one-track song of empty rows, written field by field.
inline std::vector<uint8_t> silentSongImage() {
    std::vector<uint8_t> b;
    auto u8 = [&](int v) { b.push_back(static_cast<uint8_t>(v)); };
    auto i32 = [&](int32_t v) {
        for (int k = 0; k < 4; ++k) u8((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF);
    };
    auto f32 = [&](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        i32(static_cast<int32_t>(u));
    };
    const int rows = 4;
    for (char c : std::string("QOLV")) u8(c);
    u8(1), u8(1), u8(1), u8(0);  // patternCount, trackCount, orderLength, reserved
    u8(0);                       // order list
    u8(rows);                    // rowsPerPattern
    u8(1);                       // noteColumns
    for (int byte = 0; byte < 38; ++byte)
        for (int r = 0; r < rows; ++r) u8(byte < 32 ? (byte % 2 == 0 ? 121 : 255) : byte < 34 ? 255 : 0);
    i32(0);  // instrumentCount
    u8(0);   // reverbEnabled
    f32(127.0f), f32(0.0f), f32(0.5f), i32(0), i32(0), i32(0), i32(0), i32(0), u8(1);  // track record
    i32(0), i32(125), i32(4), f32(1.0f), u8(0), f32(0.0f);                             // song settings
    i32(0), i32(0), f32(0.0f), f32(0.0f), i32(0);
    u8(1);                      // play matrix
    u8(0);                      // LFO
    u8(0);                      // chorus
    u8(0);                      // track trailer
    u8(0), f32(0.5f);           // instrumentExtras, reverbDamping
    u8(0), u8(0);               // trailer
    return b;
}

