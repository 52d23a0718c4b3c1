// A packed game run headless by the real program with its frames written as
// PNG: a layer named for a script effect, whose constructor gives it
// "layer_begin" and "layer_end" methods that draw around the layer's own
// sprite, and a layer carrying a data-file filter (a FEDS description over a
// compiled shader this device cannot run), drawn unfiltered with one log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx/png_writer.h"
#include "packer/data_file.h"
#include "packer/feds_chunk.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/shader_chunk.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"
#include "support/one_instance_game.h"
#include "support/frame_pictures.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int kRoomWidth = 48, kRoomHeight = 16;
constexpr int kLastFrame = 6;

using Rgb = FrameRgb;
constexpr Rgb kBlue{0, 0, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0};

std::string Int(int i) { return "    push.i " + std::to_string(i) + "\n    conv.i.v\n"; }

// draw_rectangle_colour(x1, y1, x2, y2, c, c, c, c, false); arguments go last first.
std::string Rectangle(int x1, int y1, int x2, int y2, int colour) {
  return Int(0) + Int(colour) + Int(colour) + Int(colour) + Int(colour) + Int(y2) + Int(x2) + Int(y1) + Int(x1) +
         "    call draw_rectangle_colour 9\n    popz.v\n";
}

// The effect's constructor binds its two layer methods (scripts 100001 and
// 100002) to the new struct; they draw red before the layer and green after.
std::string Source() {
  std::string s = ".script _effect_marks 1 0\n.constructor\n";
  for (const char* method : {"layer_begin", "layer_end"}) {
    s += Int(std::string(method) == "layer_begin" ? 100001 : 100002);
    s += "    call @@This@@ 0\n    call method 2\n    pop.v.v self." + std::string(method) + "\n";
  }
  s += "    exit\n";
  s += ".script marks_begin 1 0\n" + Rectangle(0, 0, 15, 15, 0x0000FF) + "    exit\n";
  s += ".script marks_end 1 0\n" + Rectangle(12, 4, 27, 11, 0x00FF00) + "    exit\n";
  s += ".code vdk_Object_obj_ctrl_Create_0\n" + Int(0) + "    pop.v.v global.vdk_frame\n    exit\n";
  s += ".code vdk_Object_obj_ctrl_Step_0\n";
  s += "    push.v global.vdk_frame\n" + Int(1) + "    add.v.v\n    pop.v.v global.vdk_frame\n";
  s += "    push.v global.vdk_frame\n" + Int(kLastFrame) + "    set.v.v ge\n    bf keep_going\n";
  s += Int(0) + "    call game_end 1\n    popz.v\nkeep_going:\n    exit\n";
  return s;
}

std::vector<uint8_t> PagePng() {
  std::vector<uint8_t> px(16 * 16 * 4, 0);
  for (size_t i = 0; i < px.size(); i += 4) px[i + 2] = px[i + 3] = 255;
  std::vector<uint8_t> png;
  Png_Encode(px.data(), 16, 16, &png);
  return png;
}

packer::ShaderStage CompiledStage() {
  packer::ShaderStage s;
  s.buffers = {{"Values", 0, 16}};
  s.uniforms = {{"_amount", 0, 0, 4, 0, 1, 1, 0}};
  s.inputs = {{"POSITION", 0}, {"COLOR", 0}, {"TEXCOORD", 0}};
  s.bytecode = {0x44, 0x58, 0x42, 0x43, 1, 2, 3, 4};
  return s;
}

packer::RoomSpriteDesc Blue(int x) {
  packer::RoomSpriteDesc e;
  e.index = 0;
  e.x = x;
  return e;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_effects";
  game.header.windowWidth = kRoomWidth;
  game.header.windowHeight = kRoomHeight;

  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc item;
  item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 16;
  pages->items = {item};
  packer::SpriteDesc blue;
  blue.name = "spr_blue";
  blue.width = blue.height = 16;
  blue.bboxRight = blue.bboxBottom = 15;
  blue.frames = {0};
  packer::TexturePageDesc page;
  page.width = page.height = 16;
  page.image = PagePng();

  packer::ObjectDesc ctrl;
  ctrl.name = "obj_ctrl";
  ctrl.sprite = -1;
  ctrl.visible = false;
  ctrl.events = {{0, 0, 3, false}, {3, 0, 4, false}};

  game.room.name = "rm_effects";
  game.room.width = kRoomWidth;
  game.room.height = kRoomHeight;
  game.room.speed = 60;
  // The script effect: its layer's sprite covers x 8..23.
  packer::RoomLayerDesc marks;
  marks.name = "effect_marks";
  marks.id = 2;
  marks.type = 3;
  marks.depth = 100;
  marks.sprites = {Blue(8)};
  // The filter: its layer's sprite covers x 32..47.
  packer::RoomLayerDesc filtered;
  filtered.name = "Filtered";
  filtered.id = 3;
  filtered.type = 3;
  filtered.depth = 200;
  filtered.effectType = "fx_wave";
  filtered.effectProps = {{0, "amount", "0.5"}};
  filtered.sprites = {Blue(32)};
  game.room.layers = {marks, filtered};

  packer::ShaderEntry wave{"fx_wave_shader", 1, CompiledStage(), CompiledStage(), {}};
  const char* json =
      R"({"name":"fx_wave","type":"filter","parameters":[{"name":"amount","type":"float","elements":1,"default":1}]})";
  const std::vector<packer::EffectDescriptionEntry> effects = {{"fx_wave", json}};
  game.objects = {ctrl};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {blue}, pages) &&
           packer::Chunk_AddSpritePageItems(file, pages) &&
           packer::Chunk_AddTexturePages(file, {page}) &&
           packer::AddShaderChunk(file, {wave}) &&
           packer::AddEffectChunk(file, effects);
  };
  return OneInstanceGame_Pack(Source(), game, error);
}

TEST(EffectGameRun, ScriptEffectsDrawAroundTheirLayerAndFailedFiltersDrawUnfiltered) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  FrameFolder frames;
  ASSERT_FALSE(frames.Path().empty());
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"VDK_FRAME_DIR", frames.Path()}});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;

  int logged = 0;
  for (const std::string& line : run.stdoutLines) logged += line.find("Filter \"fx_wave\" cannot run") != std::string::npos;
  EXPECT_EQ(logged, 1);

  for (int k = 1; k <= 4; k++) {
    Picture got;
    ASSERT_TRUE(LoadPng(frames.Frame(k), &got)) << frames.Frame(k);
    ASSERT_EQ(got.width, kRoomWidth);
    // layer_begin's red shows where the sprite does not cover it; the sprite
    // covers the red; layer_end's green lies over the sprite.
    EXPECT_EQ(FrameRgb_Name(got.At(3, 8)), FrameRgb_Name(kRed)) << "frame " << k;
    EXPECT_EQ(FrameRgb_Name(got.At(10, 1)), FrameRgb_Name(kBlue)) << "frame " << k;
    EXPECT_EQ(FrameRgb_Name(got.At(14, 8)), FrameRgb_Name(kGreen)) << "frame " << k;
    EXPECT_EQ(FrameRgb_Name(got.At(25, 8)), FrameRgb_Name(kGreen)) << "frame " << k;
    // The filtered layer's sprite, as drawn without its filter.
    EXPECT_EQ(FrameRgb_Name(got.At(40, 8)), FrameRgb_Name(kBlue)) << "frame " << k;
  }
}

}  // namespace
