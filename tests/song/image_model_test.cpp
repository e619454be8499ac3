/*
 * Checks writeImage and parseImage against each other: parsing a written image must give back an
 * equal description, and writing that again the same bytes.
 */
#include <gtest/gtest.h>

#include "images.h"
#include "song/image_model.h"

using namespace qolv;

TEST(ImageModel, BuiltImagesRoundTrip) {
    for (const ImageDesc& d : {images::minimal(), images::patchSong(), images::sampleSong(), images::empty(12, 64, 6)}) {
        std::vector<uint8_t> bytes = writeImage(d);
        ImageDesc back;
        ASSERT_EQ(parseImage(bytes.data(), bytes.size(), back), "");
        EXPECT_TRUE(back == d);
        EXPECT_EQ(writeImage(back), bytes);
    }
}
