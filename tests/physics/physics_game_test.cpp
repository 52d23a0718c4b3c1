// Packed games with a physics room run headless by the real program. In the
// first, a box whose object has physics settings falls onto a static floor in
// a room with gravity (0, 10), logs its collision events with the floor, and
// after four seconds logs where it rests. In the second, the create events
// build a floor and two boxes through the fixture built-ins and pour a group
// of fluid particles; the boxes log where they are every step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

// Limit for one run of the packed game, well above the four or five seconds of game time that
// either game needs.
constexpr int kRunTimeoutSeconds = 60;
constexpr float kFloorTop = 192.0f;  // floor centre 200, half height 8
constexpr float kBoxHalf = 8.0f;

// The order of the code units matters: BuildGame's event lists refer to them by index, 0 for
// create, 1 for step and 2 for collision. The step adds to the counter before testing it, so the
// first step is frame 1, and frame 240 at 60 steps a second is the four-second mark. The words
// "hit" and "rest" are what the test scans for.
constexpr const char kSource[] = R"(
.code vdk_Object_obj_box_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    exit
.code vdk_Object_obj_box_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.v global.vdk_frame
    push.i 240
    conv.i.v
    set.v.v ge
    bf keep_going
    push.s "rest "
    conv.s.v
    push.v self.y
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
.code vdk_Object_obj_box_Collision_1
    push.s "hit "
    conv.s.v
    push.v global.vdk_frame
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
    exit
)";

// Sizes are half extents in pixels around the instance's position. Density also picks the kind of
// body: the floor passes 0 and stays static, the box passes 0.5 and falls.
packer::ObjectPhysicsDesc Body(float halfWidth, float halfHeight, float density) {
  packer::ObjectPhysicsDesc p;
  p.usesPhysics = true;
  p.shape = 1;  // box
  p.density = density;
  // Without bounce the box stays in contact after landing, which the check for hits on consecutive
  // frames depends on.
  p.restitution = 0.0f;
  p.linearDamping = 0.0f;
  p.angularDamping = 0.0f;
  // Clockwise on screen, with y down.
  p.points = {{-halfWidth, -halfHeight}, {halfWidth, -halfHeight}, {halfWidth, halfHeight}, {-halfWidth, halfHeight}};
  return p;
}

// A 60-steps-a-second physics room: 10 m/s² down, 10 pixels a metre.
void PhysicsRoom(packer::RoomDesc* room, const char* name) {
  room->name = name;
  room->caption = name;
  room->speed = 60;
  room->physics = true;
  room->gravityX = 0;
  room->gravityY = 10;
  // The value is metres per pixel: 0.1 makes the 16-pixel box 1.6 metres wide.
  room->pixelsToMetres = 0.1f;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_falling_box";
  game.header.gameSpeed = 60.0f;
  // Shared, because the sprites and the page item chunk must be written from the same list; the
  // sprite's frame 0 refers to the item added below.
  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc item;
  item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 16;
  pages->items.push_back(item);
  packer::SpriteDesc block;
  block.name = "spr_block";
  block.width = block.height = 16;
  // The origin is the middle of the 16-pixel picture, so the y an instance logs is its centre.
  block.xorigin = block.yorigin = 8;
  block.bboxRight = block.bboxBottom = 15;
  block.bboxMode = 2;
  block.collisionKind = 0;
  block.frames = {0};
  packer::ObjectDesc box;
  box.name = "obj_box";
  box.sprite = 0;
  box.visible = false;
  // In each entry the third number is the index of a code unit in kSource. For the collision event
  // {4, 1, 2} the second number is the object hit, 1, which is the floor.
  box.events = {{0, 0, 0, false}, {3, 0, 1, false}, {4, 1, 2, false}};
  box.physics = Body(kBoxHalf, kBoxHalf, 0.5f);
  packer::ObjectDesc floor;
  floor.name = "obj_floor";
  floor.sprite = 0;
  floor.visible = false;
  floor.physics = Body(100.0f, 8.0f, 0.0f);
  PhysicsRoom(&game.room, "rm_fall");
  game.instances.clear();
  // Pairs of object index and y. The box's centre starts at 50 and rests at 192 - 8 = 184, so it
  // falls 134 pixels, or 13.4 metres.
  for (auto [object, y] : {std::tuple{0, 50.0f}, std::tuple{1, 200.0f}}) {
    packer::RoomInstanceDesc& instance = game.instances.emplace_back();
    instance.x = 100;
    instance.y = y;
    instance.object = object;
  }
  // The position in this list is the object's index, which the collision event and the instances
  // above rely on.
  game.objects = {box, floor};
  // Captures block and pages by reference, so packing has to happen before this function returns.
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {block}, pages) && packer::Chunk_AddSpritePageItems(file, pages);
  };
  return OneInstanceGame_Pack(kSource, game, error);
}

struct Logged {
  int frame;
  float y;
};

TEST(PhysicsGame, BoxFallsHitsTheFloorAndRestsOnIt) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  std::vector<Logged> hits;
  // No box can rest at -1, so a missing "rest" line fails the last check instead of passing
  // unnoticed.
  float rest = -1.0f;
  for (const std::string& line : run.stdoutLines) {
    Logged l{};
    // Both numbers must be read before the entry counts; other output is skipped.
    if (std::sscanf(line.c_str(), "hit %d %f", &l.frame, &l.y) == 2) hits.push_back(l);
    std::sscanf(line.c_str(), "rest %f", &rest);
  }
  // Free fall over 13.4 metres at 10 m/s^2 in steps of 1/60 s touches the
  // floor in step 98; from then on the pair is solved, and raises its event,
  // every frame until the resting box falls asleep.
  ASSERT_FALSE(hits.empty());
  // The library adds gravity to the speed before moving, so n steps fall 5 * n * (n + 1) / 3600
  // metres. For 13.4 metres n * (n + 1) must reach 9648, which 98 is the first to do (97 * 98 =
  // 9506, 98 * 99 = 9702). The range leaves two frames either way.
  EXPECT_GE(hits.front().frame, 96);
  EXPECT_LE(hits.front().frame, 100);
  // At impact the box moves about 16.3 / 60 = 0.27 metres, or 2.7 pixels, a step, so the first
  // contact needs a wider tolerance than the resting place.
  EXPECT_NEAR(hits.front().y, kFloorTop - kBoxHalf, 2.0f);
  EXPECT_GE(hits.size(), 10u);
  // Once the box sleeps the events stop for good, so the frames must form one run without gaps.
  for (size_t k = 1; k < hits.size(); ++k) EXPECT_EQ(hits[k].frame, hits[k - 1].frame + 1) << k;
  EXPECT_NEAR(rest, kFloorTop - kBoxHalf, 1.0f);
}

// ---------------------------------------------------------------------------
// Bodies and fluid from the built-ins
// ---------------------------------------------------------------------------

constexpr float kScriptFloorTop = 292.0f;  // floor centre 300, half height 8
// Must match the frame at which obj_pour's step in kScriptSource ends the game.
constexpr int kLastFrame = 300;

// Code units in order: box create and step, floor create, pour create and
// step, box collision with the floor.
constexpr const char kScriptSource[] = R"(
.code vdk_Object_obj_sbox_Create_0
    call physics_fixture_create 0
    pop.v.v self.vdk_fix
    push.i 8
    conv.i.v
    push.i 8
    conv.i.v
    push.v self.vdk_fix
    call physics_fixture_set_box_shape 3
    popz.v
    push.d 0.5
    conv.d.v
    push.v self.vdk_fix
    call physics_fixture_set_density 2
    popz.v
    push.i -1
    conv.i.v
    push.v self.vdk_fix
    call physics_fixture_bind 2
    popz.v
    exit
.code vdk_Object_obj_sbox_Step_0
    push.s "y "
    conv.s.v
    push.v self.id
    call string 1
    add.v.v
    push.s " "
    conv.s.v
    add.v.v
    push.i 6
    conv.i.v
    push.i 0
    conv.i.v
    push.v self.y
    call string_format 3
    add.v.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Object_obj_sfloor_Create_0
    call physics_fixture_create 0
    pop.v.v self.vdk_fix
    push.i 8
    conv.i.v
    push.i 1000
    conv.i.v
    push.v self.vdk_fix
    call physics_fixture_set_box_shape 3
    popz.v
    push.i 0
    conv.i.v
    push.v self.vdk_fix
    call physics_fixture_set_density 2
    popz.v
    push.i -1
    conv.i.v
    push.v self.vdk_fix
    call physics_fixture_bind 2
    popz.v
    exit
.code vdk_Object_obj_pour_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    push.i 4
    conv.i.v
    call physics_particle_set_radius 1
    popz.v
    push.i 1
    conv.i.v
    push.i 1
    conv.i.v
    push.i 1
    conv.i.v
    push.i 16711680
    conv.i.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    push.i 150
    conv.i.v
    push.i 450
    conv.i.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    call physics_particle_group_begin 12
    popz.v
    push.i 20
    conv.i.v
    push.i 40
    conv.i.v
    call physics_particle_group_box 2
    popz.v
    call physics_particle_group_end 0
    pop.v.v self.vdk_group
    push.s "poured "
    conv.s.v
    push.v self.vdk_group
    call physics_particle_group_count 1
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Object_obj_pour_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.v global.vdk_frame
    push.i 290
    conv.i.v
    set.v.v eq
    bf not_yet
    push.s "count "
    conv.s.v
    call physics_particle_count 0
    call string 1
    add.v.v
    push.s " centre "
    conv.s.v
    add.v.v
    push.v self.vdk_group
    call physics_particle_group_get_centre_y 1
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.i 5000
    conv.i.v
    push.i 5000
    conv.i.v
    push.i 5292
    conv.i.v
    push.i 320
    conv.i.v
    call physics_particle_delete_region_box 4
    popz.v
not_yet:
    push.v global.vdk_frame
    push.i 300
    conv.i.v
    set.v.v ge
    bf keep_going
    push.s "after "
    conv.s.v
    call physics_particle_count 0
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
.code vdk_Object_obj_sbox_Collision_1
    exit
)";

// Same sprite set-up as BuildGame, but no object has physics settings: the bodies come from the
// create events in kScriptSource. Event entries refer to its code units by index, 0 to 5.
std::vector<uint8_t> BuildScriptGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_script_bodies";
  game.header.gameSpeed = 60.0f;
  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc item;
  item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 16;
  pages->items.push_back(item);
  packer::SpriteDesc block;
  block.name = "spr_block";
  block.width = block.height = 16;
  block.xorigin = block.yorigin = 8;
  block.bboxRight = block.bboxBottom = 15;
  block.bboxMode = 2;
  block.collisionKind = 0;
  block.frames = {0};
  packer::ObjectDesc box;
  box.name = "obj_sbox";
  box.sprite = 0;
  box.visible = false;
  // Bodies collide with the objects their object has collision events with.
  box.events = {{0, 0, 0, false}, {3, 0, 1, false}, {4, 1, 5, false}};
  packer::ObjectDesc floor;
  floor.name = "obj_sfloor";
  floor.sprite = 0;
  floor.visible = false;
  floor.events = {{0, 0, 2, false}};
  // Needs no sprite or body. It pours the fluid, keeps the frame counter, logs the particle counts
  // and ends the game.
  packer::ObjectDesc pour;
  pour.name = "obj_pour";
  pour.visible = false;
  pour.events = {{0, 0, 3, false}, {3, 0, 4, false}};
  PhysicsRoom(&game.room, "rm_script");
  game.instances.clear();
  // Each tuple is object, x, y. The order of the entries matters: the test takes id 100002 for the
  // box that starts at y 50, the second entry, and any other box for the one at 100.
  for (auto [object, x, y] : {std::tuple{1, 320.0f, 300.0f}, std::tuple{0, 100.0f, 50.0f},
                              std::tuple{0, 160.0f, 100.0f}, std::tuple{2, 0.0f, 0.0f}}) {
    packer::RoomInstanceDesc& instance = game.instances.emplace_back();
    instance.x = x;
    instance.y = y;
    instance.object = object;
  }
  // Index 0 is the box, 1 the floor and 2 the pour, as used by the tuples above and by the box's
  // collision event.
  game.objects = {box, floor, pour};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {block}, pages) && packer::Chunk_AddSpritePageItems(file, pages);
  };
  return OneInstanceGame_Pack(kScriptSource, game, error);
}

// Each box logs its height every step, and the heights are compared with the exact parabola until
// shortly before landing. The fluid is judged by three counts: after pouring, at frame 290, and at
// frame 300, after everything below the floor's top has been deleted.
TEST(PhysicsGame, ScriptBuiltBoxesFallAtTheIntegratorsRateAndRestWhileFluidStaysOnTheFloor) {
  std::string error;
  const std::vector<uint8_t> image = BuildScriptGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  std::map<int, std::vector<float>> ys;
  // -1 marks a line that was not printed.
  int poured = -1, before = -1, after = -1;
  float centre = 0;
  for (const std::string& line : run.stdoutLines) {
    int id = 0;
    float y = 0;
    // An instance id turns into text as "ref instance" and its number. The script prints y with
    // six decimals, which the tolerance of 0.01 below needs.
    if (std::sscanf(line.c_str(), "y ref instance %d %f", &id, &y) == 2) ys[id].push_back(y);
    std::sscanf(line.c_str(), "poured %d", &poured);
    std::sscanf(line.c_str(), "count %d centre %f", &before, &centre);
    std::sscanf(line.c_str(), "after %d", &after);
  }
  std::string tail;  // what the game said last, should it say too little
  const size_t lines = run.stdoutLines.size();
  // The comparison comes before the subtraction because size_t would wrap round with fewer than 30
  // lines.
  for (size_t k = lines > 30 ? lines - 30 : 0; k < lines; ++k) tail += run.stdoutLines[k] + "\n";
  ASSERT_EQ(ys.size(), 2u) << tail << run.stderrText;
  // g / s in pixels per second squared, one library step per frame.
  const double g = 10.0 / 0.1, dt = 1.0 / 60.0;
  for (auto& [id, list] : ys) {
    SCOPED_TRACE(id);
    // One entry may be missing: the pour ends the game from its own step event, which may run
    // before or after a box's.
    ASSERT_GE(list.size(), size_t(kLastFrame - 1));
    const double y0 = id == 100002 ? 50.0 : 100.0;
    // The first step event sees the box before its first library step or after it.
    const int offset = std::fabs(list[0] - y0) < 0.01 ? 0 : 1;
    // A first library step moves a box 100 / 3600 = 0.028 pixels, more than the 0.01 allowed
    // above, so offset tells whether entry n comes after n steps or n + 1.
    for (size_t n = 0; n < list.size(); ++n) {
      const double t = double(n + size_t(offset)) * dt;
      const double fall = 0.5 * g * t * t;
      // Adds the half height 8 to get the box's lower edge and stops a pixel above the floor,
      // since contact ends the free fall.
      if (y0 + fall + 0.5 * g * dt * t + 8 >= kScriptFloorTop - 1) break;  // near the floor
      // Stepping speed before position falls further than the parabola by 0.5 * g * dt * t. After
      // 60 steps, t = 1, the parabola gives 50 pixels and the lead is 100 / 120 = 0.83. The limits
      // below accept anything from the exact curve up to this lead.
      const double lead = list[n] - y0 - fall;
      ASSERT_GE(lead, -0.01) << n;
      ASSERT_LE(lead, 0.5 * g * dt * t + 0.01) << n;
    }
    EXPECT_NEAR(list.back(), kScriptFloorTop - 8, 1.0f);
  }
  // The pool fell onto the floor and no particle went through it.
  EXPECT_GT(poured, 20);
  EXPECT_EQ(before, poured);
  // Between the two counts the script deletes a box region centred at y 5292 and reaching 5000 up,
  // so its top is 292, the floor's top. An unchanged count means no particle had got below it.
  EXPECT_EQ(after, poured);
  // The group is poured around y 150, so a centre below 250 on screen shows that it fell, and the
  // next check that it stayed above the floor.
  EXPECT_GT(centre, 250.0f);
  EXPECT_LT(centre, kScriptFloorTop);
}

}  // namespace
