#include <gtest/gtest.h>

#include "engine/engine_state.h"

TEST(EngineIds, CreatedAndScanned) {
    Engine::ResetEngineState();
    EXPECT_EQ(Engine::NextObjectId(), 220u);
    EXPECT_EQ(Engine::NextScannedObjectId(), 219u);
}
