/*
 * Gives tests a file's bytes or an engine started on an image, reporting trouble through EXPECT,
 * which marks the test failed but still lets the function return.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/feed.h"

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<qolv::Engine> startedEngine(const std::vector<uint8_t>& image) {
    std::unique_ptr<qolv::Engine> e = qolv::makeEngine();
    qolv::OfflineFeed feed;
    qolv::prepareOffline(*e, feed, 20);
    // The text matters only when the result is not 1.
    std::string reason;
    EXPECT_EQ(qolv::loadAndStart(*e, feed, image.data(), image.size(), &reason), 1) << reason;
    return e;
}
