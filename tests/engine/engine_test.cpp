/*
 * Samples a few fields of an engine fresh from makeEngine and expects zero, idle or null before
 * any song is loaded.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"

using namespace qolv;

TEST(Engine, StartsAtZeroOnTheHeap) {
    auto engine = makeEngine();
    EXPECT_EQ(engine->song.settings.trackCount, 0);
    EXPECT_EQ(engine->slots[255].sampleState, SampleStateIdle);
    EXPECT_EQ(engine->life.masterLevel.load(), 0.0f);
    EXPECT_EQ(engine->song.patternStore, nullptr);
}
