// A packed game with a PATH and a TMLN chunk run headless by the real program.
// A walker follows a 40-pixel path at 10 pixels a step and turns back at each
// end; its time line prints two moments; a second instance plans a route
// through a 3 x 3 grid whose middle cell is blocked and then follows it one
// cell a step. Every printed line follows from the geometry below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/path_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;

// Code 0-1: the walker's Create and Step; 2-3: the planner's; 4-5: the moments.
constexpr const char kSource[] = R"(
.code vdk_Object_obj_walker_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    push.i 1
    conv.i.v
    push.i 3
    conv.i.v
    push.i 10
    conv.i.v
    push.i 0
    conv.i.v
    call path_start 4
    popz.v
    push.i 0
    conv.i.v
    pop.v.v self.timeline_index
    push.i 1
    conv.i.v
    pop.v.v self.timeline_running
    exit
.code vdk_Object_obj_walker_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.s "walk "
    conv.s.v
    push.v self.x
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.v global.vdk_frame
    push.i 10
    conv.i.v
    set.v.v ge
    bf walking
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
walking:
    exit
.code vdk_Object_obj_planner_Create_0
    push.i 32
    conv.i.v
    push.i 32
    conv.i.v
    push.i 3
    conv.i.v
    push.i 3
    conv.i.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    call mp_grid_create 6
    pop.v.v self.vdk_grid
    push.i 1
    conv.i.v
    push.i 1
    conv.i.v
    push.v self.vdk_grid
    call mp_grid_add_cell 3
    popz.v
    push.i 1
    conv.i.v
    push.i 80
    conv.i.v
    push.i 80
    conv.i.v
    push.i 16
    conv.i.v
    push.i 16
    conv.i.v
    push.i 1
    conv.i.v
    push.v self.vdk_grid
    call mp_grid_path 7
    conv.v.b
    bf no_route
    push.i 1
    conv.i.v
    push.i 0
    conv.i.v
    push.i 32
    conv.i.v
    push.i 1
    conv.i.v
    call path_start 4
    popz.v
    exit
no_route:
    push.s "no route"
    conv.s.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Object_obj_planner_Step_0
    push.v global.vdk_frame
    push.i 6
    conv.i.v
    set.v.v le
    bf quiet
    push.s "grid "
    conv.s.v
    push.v self.x
    call string 1
    add.v.v
    push.s " "
    conv.s.v
    add.v.v
    push.v self.y
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
quiet:
    exit
.code vdk_Timeline_tl_talk_0
    push.s "moment A "
    conv.s.v
    push.v global.vdk_frame
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Timeline_tl_talk_1
    push.s "moment B "
    conv.s.v
    push.v global.vdk_frame
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    exit
)";

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_motion";
  packer::ObjectDesc walker;
  walker.name = "obj_walker";
  walker.events = {{0, 0, 0, false}, {3, 0, 1, false}};
  packer::ObjectDesc planner;
  planner.name = "obj_planner";
  planner.events = {{0, 0, 2, false}, {3, 0, 3, false}};
  game.objects = {walker, planner};
  game.room.name = "rm_motion";
  game.room.caption = "rm_motion";
  game.room.speed = 60;
  game.instances.resize(2);
  game.instances[1].object = 1;
  // Path 0: the walker's; path 1: where the planner writes its route.
  packer::PathDesc line{"pth_line", 0, false, 4, {{100, 100, 100}, {140, 100, 100}}};
  packer::PathDesc route{"pth_route", 0, false, 4, {}};
  // Moments at steps 2 and 5 run in the time-line pass of frames 3 and 6,
  // before that frame's Step counts the frame.
  packer::TimeLineDesc talk{"tl_talk", {{2, 4, false}, {5, 5, false}}};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddPaths(file, {line, route}) && packer::Chunk_AddTimeLines(file, {talk});
  };
  return OneInstanceGame_Pack(kSource, game, error);
}

TEST(MotionGame, PathTimeLineAndGridRouteRunAsTheGeometryGives) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds);
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  const std::vector<std::string> lines = PackedGame_LinesWith(run, {"walk ", "grid ", "moment ", "no route"});

  // The walker prints where the last motion left it: a quarter of the path a
  // step, back from the far end (140) and again from the start (100). The
  // planner's route is (16,16) (16,48) (16,80) (48,80) (80,80), 32 pixels a
  // leg, taken one leg a step from its start.
  const std::vector<std::string> walk = {"100", "110", "120", "130", "140", "130", "120", "110", "100", "110"};
  const std::vector<std::string> grid = {"16 16", "16 48", "16 80", "48 80", "80 80", "80 80"};
  std::vector<std::string> expected;
  for (size_t frame = 1; frame <= walk.size(); ++frame) {
    if (frame == 3) expected.push_back("moment A 2");
    if (frame == 6) expected.push_back("moment B 5");
    expected.push_back("walk " + walk[frame - 1]);
    if (frame <= grid.size()) expected.push_back("grid " + grid[frame - 1]);
  }
  EXPECT_EQ(lines, expected);
}

}  // namespace
