// A packed game run headless by the real program that asks the resource
// built-ins about its own assets: lookups by name, types, tags, sprite
// queries and the convex hull of a frame read back from its texture page.
// Asset references print by name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gfx/png_writer.h"
#include "packer/data_file.h"
#include "packer/lang_tags_chunk.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

// Assembly that prints `label` followed by the text of the value the
// expression lines leave on the stack.
std::string Print(const std::string& label, const std::string& expression) {
  return "    push.s \"" + label + " \"\n    conv.s.v\n" + expression +
         "    call string 1\n    add.v.v\n    call show_debug_message 1\n    popz.v\n";
}
std::string Text(const std::string& s) { return "    push.s \"" + s + "\"\n    conv.s.v\n"; }
std::string Int(int i) { return "    push.i " + std::to_string(i) + "\n    conv.i.v\n"; }
std::string Index(const std::string& name) { return Text(name) + "    call asset_get_index 1\n"; }

std::string Source() {
  std::string s = ".code vdk_Object_obj_probe_Create_0\n";
  s += Print("index", Index("spr_wall"));
  s += Print("missing", Index("spr_nothing"));
  s += Print("type", Text("obj_probe") + "    call asset_get_type 1\n");
  s += Print("tagged", Int(1) + Text("enemy") + "    call tag_get_asset_ids 2\n");
  s += Print("has", Text("wall") + Index("spr_wall") + "    call asset_has_tags 2\n");
  s += Print("frames", Index("spr_hero") + "    call sprite_get_number 1\n");
  s += Print("name", Index("spr_hero") + "    call sprite_get_name 1\n");
  s += Print("right", Index("spr_wall") + "    call sprite_get_bbox_right 1\n");
  s += Print("hull", Index("spr_wall") + "    call sprite_get_convex_hull 1\n");
  s += Print("object", Index("obj_probe") + "    call object_get_name 1\n");
  s += Int(0) + "    call game_end 1\n    popz.v\n    exit\n";
  return s;
}

// One 32 x 16 page: the wall's frame on the left is opaque from (4, 4) to
// (11, 11); the hero's two frames share the right half, fully opaque.
std::vector<uint8_t> PagePng() {
  std::vector<uint8_t> px(32 * 16 * 4, 0);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 32; x++) {
      const bool opaque = x >= 16 || (x >= 4 && x <= 11 && y >= 4 && y <= 11);
      uint8_t* p = &px[size_t(y * 32 + x) * 4];
      p[0] = p[1] = p[2] = 200;
      p[3] = opaque ? 255 : 0;
    }
  std::vector<uint8_t> png;
  Png_Encode(px.data(), 32, 16, &png);
  return png;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_resources";

  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc wallItem;
  wallItem.width = wallItem.height = wallItem.targetWidth = wallItem.targetHeight = 16;
  wallItem.boundWidth = wallItem.boundHeight = 16;
  packer::TexturePageItemDesc heroItem = wallItem;
  heroItem.x = 16;
  pages->items = {wallItem, heroItem};
  packer::SpriteDesc wall;
  wall.name = "spr_wall";
  wall.width = wall.height = 16;
  wall.bboxLeft = wall.bboxTop = 4;
  wall.bboxRight = wall.bboxBottom = 11;
  wall.bboxMode = 2;
  wall.collisionKind = 1;
  wall.frames = {0};
  packer::SpriteDesc hero = wall;
  hero.name = "spr_hero";
  hero.bboxLeft = hero.bboxTop = 0;
  hero.bboxRight = hero.bboxBottom = 15;
  hero.frames = {1, 1};
  packer::TexturePageDesc page;
  page.width = 32;
  page.height = 16;
  page.image = PagePng();

  packer::ObjectDesc probe;
  probe.name = "obj_probe";
  probe.sprite = -1;
  probe.visible = false;
  probe.events = {{0, 0, 0, false}};
  game.room.name = "rm_probe";
  game.room.caption = "rm_probe";
  game.room.speed = 60;

  packer::TagsDesc tags;
  tags.tags = {"enemy", "wall"};
  tags.assets = {{1, 1, {"enemy"}}, {1, 0, {"wall"}}};  // spr_hero, spr_wall
  game.objects = {probe};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {wall, hero}, pages) &&
           packer::Chunk_AddSpritePageItems(file, pages) &&
           packer::Chunk_AddTexturePages(file, {page}) &&
           packer::Chunk_AddTags(file, tags);
  };
  return OneInstanceGame_Pack(Source(), game, error);
}

TEST(ResourceGame, AssetsAnswerForThemselvesByName) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const PackedGameRun run = PackedGame_Run(image);
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  const std::vector<std::string> expected = {
      "index ref sprite spr_wall",
      "missing -1",
      "type 0",  // asset_object
      "tagged [ ref sprite spr_hero ]",
      "has 1",
      "frames 2",
      "name spr_hero",
      "right 11",
      // The opaque square's four corners, from the bottom-right one, up the
      // right edge first.
      "hull [ 11,11,11,4,4,4,4,11 ]",
      "object obj_probe",
  };
  EXPECT_EQ(PackedGame_LinesWith(run, {"index ", "missing ", "type ", "tagged ", "has ", "frames ", "name ", "right ",
                                       "hull ", "object "}),
            expected);
}

}  // namespace
