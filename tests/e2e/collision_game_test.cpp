// A packed game run headless by the real program: a block slides at half a
// pixel per frame into a solid wall, looks ahead with place_meeting, probes with
// collision_line, and bounces off in its collision event. The frames at which
// each line appears follow from the geometry below, and differ between the
// float boxes and the whole-pixel (compatibility) boxes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/options_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int kCompatOptionBit = 27;

// Block (object 0) starts at x 70 with hspeed 0.5; wall (object 1, solid) at
// x 100; both 16 x 16. Step n (counted from 1) sees x = 70 + 0.5 (n - 1); the
// motion after it leaves x = 70 + 0.5 n for the collision pass.
constexpr const char kSource[] = R"(
.code vdk_Object_obj_block_Create_0
    push.d 0.5
    conv.d.v
    pop.v.v self.hspeed
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    exit
.code vdk_Object_obj_block_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.i 1
    conv.i.v
    push.v self.y
    push.v self.x
    push.v self.hspeed
    add.v.v
    call place_meeting 3
    conv.v.b
    bf no_ahead
    push.s "ahead "
    conv.s.v
    push.v global.vdk_frame
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
no_ahead:
    push.i 1
    conv.i.v
    push.i 0
    conv.i.v
    push.i 1
    conv.i.v
    push.v self.y
    push.i 8
    conv.i.v
    add.v.v
    push.v self.x
    push.i 20
    conv.i.v
    add.v.v
    push.v self.y
    push.i 8
    conv.i.v
    add.v.v
    push.v self.x
    push.i 8
    conv.i.v
    add.v.v
    call collision_line 7
    push.i -4
    conv.i.v
    set.v.v ne
    bf no_line
    push.s "line "
    conv.s.v
    push.v global.vdk_frame
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
no_line:
    push.v global.vdk_frame
    push.i 40
    conv.i.v
    set.v.v ge
    bf keep_going
    push.s "x "
    conv.s.v
    push.v self.x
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
.code vdk_Object_obj_block_Collision_1
    push.s "hit "
    conv.s.v
    push.v global.vdk_frame
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.v self.hspeed
    neg.v
    pop.v.v self.hspeed
    exit
)";

std::vector<uint8_t> BuildGame(bool compat, std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_collisions";
  packer::OptionsDesc options;
  if (compat) options.flags = uint64_t(1) << kCompatOptionBit;
  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc item;
  item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 16;
  pages->items.push_back(item);
  packer::SpriteDesc block;
  block.name = "spr_block";
  block.width = block.height = 16;
  block.bboxRight = block.bboxBottom = 15;
  block.bboxMode = 2;
  block.collisionKind = 0;  // rectangle
  block.frames = {0};
  packer::ObjectDesc mover;
  mover.name = "obj_block";
  mover.sprite = 0;
  mover.visible = false;
  mover.events = {{0, 0, 0, false}, {3, 0, 1, false}, {4, 1, 2, false}};
  packer::ObjectDesc wall;
  wall.name = "obj_wall";
  wall.sprite = 0;
  wall.visible = false;
  wall.solid = true;
  game.objects = {mover, wall};
  game.room.name = "rm_walls";
  game.room.caption = "rm_walls";
  game.room.speed = 60;
  game.instances.clear();
  for (auto [object, x] : {std::pair{0, 70.0f}, std::pair{1, 100.0f}}) {
    packer::RoomInstanceDesc& instance = game.instances.emplace_back();
    instance.x = x;
    instance.y = 50;
    instance.object = object;
  }
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddOptions(file, options) && packer::Chunk_AddSprites(file, {block}, pages) &&
           packer::Chunk_AddSpritePageItems(file, pages);
  };
  return OneInstanceGame_Pack(kSource, game, error);
}

class CollisionGame : public ::testing::TestWithParam<bool> {
 protected:
  static std::vector<std::string> Run(bool compat) {
    std::string error;
    const std::vector<uint8_t> image = BuildGame(compat, &error);
    EXPECT_FALSE(image.empty()) << error;
    const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds);
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    return PackedGame_LinesWith(run, {"ahead ", "line ", "hit ", "x "});
  }
};

// Float boxes: after motion n the block spans [70 + n/2, 86 + n/2]; it overlaps
// the wall's [100, 116] by a whole-pixel column first at 84.5 (n = 29). The
// look-ahead at step 29 tests that same spot. collision_line from x + 8 to
// x + 20 reaches the wall's left edge once x >= 80 (step 21) and leaves it once
// the bounced block is back below 80 (step 38 sees 79.5). Put back to 84 at the
// hit, the block walks left for frames 30 to 39: x 79 at step 40.
// Whole-pixel boxes: 84.5 rounds to 84 (ties to even), [84, 99] misses; the hit
// comes at 85 (n = 30). Put back to 84.5, the event's new hspeed is taken again
// at once (84, clear of the wall): x 79.5 at step 40.
std::vector<std::string> Expected(bool compat) {
  std::vector<std::string> lines;
  const int hit = compat ? 30 : 29;
  const int lastLine = compat ? 39 : 38;
  for (int n = 21; n <= lastLine; n++) {
    if (n == hit) lines.push_back("ahead " + std::to_string(n));
    lines.push_back("line " + std::to_string(n));
    if (n == hit) lines.push_back("hit " + std::to_string(n));
  }
  lines.push_back(compat ? "x 79.50" : "x 79");
  return lines;
}

TEST_P(CollisionGame, HitsAndBouncesComeAtTheFramesTheGeometryGives) {
  const bool compat = GetParam();
  EXPECT_EQ(Run(compat), Expected(compat));
}

INSTANTIATE_TEST_SUITE_P(BoxModes, CollisionGame, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Compatibility") : std::string("Floats"); });

}  // namespace
