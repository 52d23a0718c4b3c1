// A packed game run headless by the real program that shows vector sprites:
// an SWF sprite from the data file (a gradient, a bitmap fill and content
// inside two nested masks) drawn as an instance's own sprite, an SVG sprite
// drawn by draw_sprite, and an SWF sprite that sprite_add loads from a ".yys"
// file in the save area. Every pixel of a frame is compared with values
// worked out here from the geometry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "packer/vector_payload.h"
#include "support/one_instance_game.h"
#include "support/frame_pictures.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

using namespace packer;

constexpr int kRunTimeoutSeconds = 60;
constexpr int kRoomSide = 64;
constexpr float kTwips = 20.0f;
constexpr const char kGameName[] = "vdk_vector";
constexpr const char kYysName[] = "shape.yys";
constexpr uint32_t kYellow = 0xFF00FFFFu, kMagenta = 0xFFFF00FFu, kWhite = 0xFFFFFFFFu, kGreen = 0xFF00FF00u;

constexpr const char kSource[] = R"(
.code vdk_Object_obj_draw_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    push.i 1
    conv.i.v
    push.s "shape.yys"
    conv.s.v
    call sprite_add 6
    pop.v.v global.vdk_yys
    exit
.code vdk_Object_obj_draw_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.v global.vdk_frame
    push.i 4
    conv.i.v
    set.v.v ge
    bf keep_going
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
.code vdk_Object_obj_draw_Draw_0
    push.i 0
    conv.i.v
    push.i 32
    conv.i.v
    push.i 0
    conv.i.v
    push.i 1
    conv.i.v
    call draw_sprite 4
    popz.v
    push.i 32
    conv.i.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    push.v global.vdk_yys
    call draw_sprite 4
    popz.v
    exit
)";

VecSubshape TwipRect(float x0, float y0, float x1, float y1, int fill) {
  return Vec_Rectangle(x0 * kTwips, y0 * kTwips, x1 * kTwips, y1 * kTwips, fill, 0);
}

// The SWF sprite, 32 x 32 pixels:
// - depth 1: a linear ramp red -> blue over (0, 0)-(32, 8);
// - depth 2: a 2 x 2 bitmap (green, white / white, green) stretched over
//   (0, 8)-(8, 16), four pixels per texel, clamped;
// - depths 3 and 4: masks (10, 10)-(28, 28) and (16, 4)-(32, 20), both up to depth 10;
// - depth 5: yellow over the whole sprite, seen only inside both masks.
std::vector<uint8_t> SwfPayload() {
  SwfPayloadDesc d;
  d.version = 6;
  auto shape = [&](VecShape s) {
    SwfItemDesc item;
    item.kind = 1;
    item.id = int32_t(d.items.size()) + 1;
    item.shape = std::move(s);
    d.items.push_back(item);
    return int32_t(d.items.size()) - 1;
  };
  VecFill ramp;
  ramp.kind = 2;
  ramp.stops = {{0, 0xFF0000FFu}, {255, 0xFFFF0000u}};
  ramp.matrix = VecMatrix::ScaleTranslate(32768.0f / (32 * kTwips), 1, -16384.0f, 0);
  const int gradient = shape(Vec_Shape({ramp}, {TwipRect(0, 0, 32, 8, 0)}));
  SwfItemDesc bitmap;
  bitmap.kind = 2;
  bitmap.id = 50;
  bitmap.bitmap.kind = 7;
  bitmap.bitmap.width = bitmap.bitmap.height = 2;
  // Stored (b2, b1, b0, a) per pixel: green, white / white, green.
  bitmap.bitmap.blocks[0] = {0, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 255, 0, 255};
  d.items.push_back(bitmap);
  VecFill texels;
  texels.kind = 3;
  texels.bitmapKind = 1;
  texels.bitmapId = 50;
  // Shape twips 0..160 (x) and 160..320 (y) onto bitmap pixels 0..2.
  texels.matrix = VecMatrix::ScaleTranslate(2.0f / 160.0f, 2.0f / 160.0f, 0, -2.0f);
  const int tiles = shape(Vec_Shape({texels}, {TwipRect(0, 8, 8, 16, 0)}));
  const int maskA = shape(Vec_Shape({Vec_Solid(0xFF0000FFu)}, {TwipRect(10, 10, 28, 28, 0)}));
  const int maskB = shape(Vec_Shape({Vec_Solid(0xFF0000FFu)}, {TwipRect(16, 4, 32, 20, 0)}));
  const int fillAll = shape(Vec_Shape({Vec_Solid(kYellow)}, {TwipRect(0, 0, 32, 32, 0)}));
  SwfFrameDesc f;
  auto place = [&](int item, int depth, int clip) {
    SwfPlacement p;
    p.item = item, p.depth = depth, p.clipDepth = clip;
    f.items.push_back(p);
  };
  place(gradient, 1, 0);
  place(tiles, 2, 0);
  place(maskA, 3, 10);
  place(maskB, 4, 10);
  place(fillAll, 5, 0);
  d.frames = {f};
  d.bounds[1] = d.bounds[3] = 32 * kTwips;
  return Vector_WriteSwfPayload(d);
}

// The SVG sprite: a magenta square (4, 4)-(12, 12).
std::vector<uint8_t> SvgPayload() {
  SvgPayloadDesc d;
  d.word = 4;
  d.frames = {0};
  d.shapes = {Vec_Shape({Vec_Solid(kMagenta)}, {Vec_Rectangle(4, 4, 12, 12, 0, 0)})};
  return Vector_WriteSvgPayload(d);
}

// The ".yys" file: a white square (0, 0)-(8, 8).
std::vector<uint8_t> YysFile() {
  SwfPayloadDesc d;
  d.version = 8;
  SwfItemDesc item;
  item.kind = 1;
  item.id = 1;
  item.shape = Vec_Shape({Vec_Solid(kWhite)}, {TwipRect(0, 0, 8, 8, 0)});
  d.items.push_back(item);
  SwfFrameDesc f;
  f.items.push_back(SwfPlacement{});
  d.frames = {f};
  d.bounds[1] = d.bounds[3] = 8 * kTwips;
  return Vector_WriteSwfPayload(d);
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = kGameName;
  game.header.windowWidth = kRoomSide;
  game.header.windowHeight = kRoomSide;

  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::SpriteDesc swf;
  swf.name = "spr_swf";
  swf.type = 1;
  swf.vectorWord = 6;
  swf.width = swf.height = 32;
  swf.payload = SwfPayload();
  packer::SpriteDesc svg;
  svg.name = "spr_svg";
  svg.type = 3;
  svg.vectorWord = 4;
  svg.width = svg.height = 16;
  svg.payload = SvgPayload();

  packer::ObjectDesc shapes;
  shapes.name = "obj_shapes";
  shapes.sprite = 0;
  packer::ObjectDesc drawer;
  drawer.name = "obj_draw";
  drawer.sprite = -1;
  drawer.events = {{0, 0, 0, false}, {3, 0, 1, false}, {8, 0, 2, false}};

  game.room.name = "rm_vector";
  game.room.caption = "rm_vector";
  game.room.width = kRoomSide;
  game.room.height = kRoomSide;
  game.room.speed = 60;
  game.instances.resize(2);
  game.instances[1].object = 1;
  game.objects = {shapes, drawer};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSpritePageItems(file, pages) && packer::Chunk_AddSprites(file, {swf, svg}, pages);
  };
  return OneInstanceGame_Pack(kSource, game, error);
}

// What each pixel must show, worked out from the geometry above (0xAABBGGRR).
uint32_t Expected(int x, int y) {
  if (x < 32 && y < 32) {
    if (y < 8) {
      // Point-sampled 256-texel ramp: pixel centre x + 0.5 reads texel 8x + 4.
      const int t = 8 * x + 4, f = (t << 8) / 255;
      const uint32_t r = uint32_t((255 * (256 - f)) >> 8), b = uint32_t((255 * f) >> 8);
      return 0xFF000000u | (b << 16) | r;
    }
    if (y < 16 && x < 8) return ((x / 4) == ((y - 8) / 4)) ? kGreen : kWhite;
    if (x >= 16 && x < 28 && y >= 10 && y < 20) return kYellow;
    return 0xFF000000u;
  }
  if (x >= 36 && x < 44 && y >= 4 && y < 12) return kMagenta;
  if (x < 8 && y >= 32 && y < 40) return kWhite;
  return 0xFF000000u;
}

TEST(VectorGameRun, VectorSpritesFromTheDataFileAndTheSaveAreaDrawTheirShapes) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  FrameFolder frames;
  ASSERT_FALSE(frames.Path().empty());
  // The save area is $XDG_DATA_HOME/<game name>/; the child inherits it.
  const std::string dataHome = frames.Path() + "/data";
  std::filesystem::create_directories(dataHome + "/" + kGameName);
  const std::vector<uint8_t> yys = YysFile();
  std::ofstream(dataHome + "/" + kGameName + "/" + kYysName, std::ios::binary)
      .write(reinterpret_cast<const char*>(yys.data()), std::streamsize(yys.size()));
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds,
                                           {{"XDG_DATA_HOME", dataHome}, {"VDK_FRAME_DIR", frames.Path()}});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;

  Picture got;
  ASSERT_TRUE(LoadPng(frames.Frame(2), &got)) << frames.Frame(2);
  ASSERT_EQ(got.width, kRoomSide);
  int wrong = 0;
  for (int y = 0; y < got.height; y++)
    for (int x = 0; x < got.width; x++) {
      const uint32_t want = Expected(x, y);
      const FrameRgb c = got.At(x, y);
      const int channels[3] = {int(want & 0xFF), int((want >> 8) & 0xFF), int((want >> 16) & 0xFF)};
      for (int k = 0; k < 3; k++)
        if (std::abs(int(c[size_t(k)]) - channels[k]) > 3 && wrong++ < 8)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << int(c[size_t(k)]) << " want "
                        << channels[k];
    }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
