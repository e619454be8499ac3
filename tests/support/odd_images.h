// Images that the format defines although their values are odd: each one loads, plays, and makes
// the parser report one kind of warning. Kept as files in tests/fixtures/song/regressions/ too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "song/image_model.h"

using namespace qolv;

namespace images {

// A valid song with every conditional part of the format present: sampleSong's instrument 0,
// a sine patch (1), a patch playing slot 0's zones (2), a sampleFormat 3 zone (3) with a note
// on row 4, reverb with two combs, LFO and chorus on track 0, instrument extras with rowSync
// on slot 0 over 4 rows.
ImageDesc richSong();

// tests/fixtures/song/chirp.gsm: 11 blocks (715 bytes) of GSM 6.10, 3520 samples.
std::vector<uint8_t> chirpGsm();

struct OddImage {
    std::string name;          // also the fixture's file name, without .qolv
    std::vector<uint8_t> image;
    std::string warning;       // a part of the warning the parser gives for it
};

// Every odd image, each a change of richSong whose odd value is played in its first second.
std::vector<OddImage> oddImages();

}  // namespace images
