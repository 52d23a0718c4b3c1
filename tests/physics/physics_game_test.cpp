// A packed game with a physics room run headless by the real program: a box
// whose object has physics settings falls onto a static floor in a room with
// gravity (0, 10), logs its collision events with the floor, and after four
// seconds logs where it rests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr float kFloorTop = 192.0f;  // floor centre 200, half height 8
constexpr float kBoxHalf = 8.0f;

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

packer::ObjectPhysicsDesc Body(float halfWidth, float halfHeight, float density) {
  packer::ObjectPhysicsDesc p;
  p.usesPhysics = true;
  p.shape = 1;  // box
  p.density = density;
  p.restitution = 0.0f;
  p.linearDamping = 0.0f;
  p.angularDamping = 0.0f;
  p.points = {{-halfWidth, -halfHeight}, {halfWidth, -halfHeight}, {halfWidth, halfHeight}, {-halfWidth, halfHeight}};
  return p;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  packer::DataFile file;
  const VmAsmResult assembled = VmAsm_Assemble(kSource, file);
  if (!assembled.ok) {
    *error = assembled.error;
    return {};
  }
  file.Header().roomOrder = {0};
  file.Header().lastInstanceId = 100002;
  file.Header().gameName = "vdk_falling_box";
  file.Header().displayName = "vdk_falling_box";
  file.Header().gameSpeed = 60.0f;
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
  box.name = "obj_box";
  box.sprite = 0;
  box.visible = false;
  box.events = {{0, 0, 0, false}, {3, 0, 1, false}, {4, 1, 2, false}};
  box.physics = Body(kBoxHalf, kBoxHalf, 0.5f);
  packer::ObjectDesc floor;
  floor.name = "obj_floor";
  floor.sprite = 0;
  floor.visible = false;
  floor.physics = Body(100.0f, 8.0f, 0.0f);
  packer::RoomDesc room;
  room.name = "rm_fall";
  room.caption = "rm_fall";
  room.speed = 60;
  room.physics = true;
  room.gravityX = 0;
  room.gravityY = 10;
  room.pixelsToMetres = 0.1f;
  packer::RoomLayerDesc layer;
  layer.name = "Instances";
  layer.id = 1;
  layer.type = 2;
  for (auto [object, y, id] : {std::tuple{0, 50.0f, 100001}, std::tuple{1, 200.0f, 100002}}) {
    packer::RoomInstanceDesc instance;
    instance.x = 100;
    instance.y = y;
    instance.object = object;
    instance.id = id;
    room.instances.push_back(instance);
    room.creationOrder.push_back(id);
    layer.instanceIds.push_back(id);
  }
  room.layers = {layer};
  if (!packer::Chunk_AddSprites(file, {block}, pages) || !packer::Chunk_AddSpritePageItems(file, pages) ||
      !packer::Chunk_AddObjects(file, {box, floor}) || !packer::Chunk_AddRooms(file, {room})) {
    *error = "the packer refused a chunk";
    return {};
  }
  packer::PackResult packed = file.Build();
  *error = packed.error;
  return packed.Ok() ? packed.image : std::vector<uint8_t>{};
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
  float rest = -1.0f;
  for (const std::string& line : run.stdoutLines) {
    Logged l{};
    if (std::sscanf(line.c_str(), "hit %d %f", &l.frame, &l.y) == 2) hits.push_back(l);
    std::sscanf(line.c_str(), "rest %f", &rest);
  }
  // Free fall over 13.4 metres at 10 m/s^2 in steps of 1/60 s touches the
  // floor in step 98; from then on the pair is solved, and raises its event,
  // every frame until the resting box falls asleep.
  ASSERT_FALSE(hits.empty());
  EXPECT_GE(hits.front().frame, 96);
  EXPECT_LE(hits.front().frame, 100);
  EXPECT_NEAR(hits.front().y, kFloorTop - kBoxHalf, 2.0f);
  EXPECT_GE(hits.size(), 10u);
  for (size_t k = 1; k < hits.size(); ++k) EXPECT_EQ(hits[k].frame, hits[k - 1].frame + 1) << k;
  EXPECT_NEAR(rest, kFloorTop - kBoxHalf, 1.0f);
}

}  // namespace
