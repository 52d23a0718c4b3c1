// The world the rollback benchmarks share must hold up under the collector
// the way a loaded game does: a benchmark that collects the young generation
// every frame keeps the room's instances alive through the root set. Run in a
// child process, since the world replaces this process's root set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../bench/rollback/bench_world.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "rooms/room.h"

namespace {

TEST(RollbackBenchWorldTest, YoungCollectionsKeepTheRoomsInstances) {
  EXPECT_EXIT(
      {
        RollbackBench_Start();
        static CRoom room;
        room.width = 640;
        room.height = 480;
        Room_Table().current = &room;
        CInstance* made = Instance_CreateDepth(0, 1.0f, 2.0f, 0.0f, nullptr, nullptr);
        const int32_t id = made != nullptr ? made->id : -1;
        for (int frame = 0; frame < 3; ++frame) GC_Update(0);
        CInstance* found = Instance_FindById(id);
        std::_Exit(made != nullptr && found == made && found->x == 1.0f ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
