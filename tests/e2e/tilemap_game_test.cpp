// A packed game with a tilemap layer run headless by the real program: its
// flagged and animated tiles are drawn into the dumped frames exactly as an
// image composed here from the tile sheet's pixels, and a block falling one
// pixel a step onto the tilemap stops where place_meeting against the
// tilemap says, at the step the geometry gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gfx/image_decode.h"
#include "gfx/png_writer.h"
#include "packer/background_chunk.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int kRoomW = 64, kRoomH = 32;
constexpr int kTile = 4, kBorder = 1, kPitch = kTile + 2 * kBorder, kSheet = 2 * kPitch;
constexpr int kCols = kRoomW / kTile, kRows = kRoomH / kTile;
constexpr int kGroundRow = 6;
constexpr uint32_t kMirror = 0x10000000u, kFlip = 0x20000000u, kRotate = 0x40000000u;
// Room speed 50 and 80 000 microseconds a tile frame: a quarter frame a step,
// exactly.
constexpr int kSpeed = 50;
constexpr int64_t kFrameLength = 80000;
constexpr int kSteps = 40;

// RGBA colours of the sheet; the border takes a colour no tile uses.
constexpr uint8_t kPalette[6][3] = {{255, 0, 0},     {0, 255, 0},   {0, 0, 255},
                                    {255, 255, 255}, {255, 255, 0}, {0, 128, 128}};
constexpr uint8_t kBorderRgb[3] = {90, 60, 30};

const uint8_t* TileRgb(uint32_t image, int i, int j) { return kPalette[(uint32_t(i + 2 * j) + image) % 6]; }

// Tile t shows image frames[t][f] at frame f: tile 3 alternates images 3 and 1.
constexpr uint32_t kFrames[4][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}};

// The cells: a ground row of every flag combination over tiles 1 to 3, and one
// animated, mirrored and turned tile 3 in the air.
std::vector<uint32_t> Cells() {
  std::vector<uint32_t> cells(kCols * kRows, 0);
  for (int c = 0; c < kCols; ++c) cells[kGroundRow * kCols + c] = uint32_t(1 + c % 3) | uint32_t(c % 8) << 28;
  cells[2 * kCols + 9] = 3 | kMirror | kRotate;
  cells[1 * kCols + 2] = kMirror | kFlip;  // index 0: empty whatever the flags
  return cells;
}

// A 32 x 16 page: the tile sheet at (0, 0), a white 4 x 4 block at (16, 0).
std::vector<uint8_t> PagePng() {
  std::vector<uint8_t> px(32 * 16 * 4, 0);
  auto put = [&px](int x, int y, const uint8_t* rgb) {
    uint8_t* p = &px[size_t(y * 32 + x) * 4];
    p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
  };
  for (int y = 0; y < kSheet; ++y)
    for (int x = 0; x < kSheet; ++x) put(x, y, kBorderRgb);
  for (uint32_t n = 0; n < 4; ++n)
    for (int j = 0; j < kTile; ++j)
      for (int i = 0; i < kTile; ++i)
        put(int(n % 2) * kPitch + kBorder + i, int(n / 2) * kPitch + kBorder + j, TileRgb(n, i, j));
  const uint8_t white[3] = {255, 255, 255};
  for (int y = 0; y < 4; ++y)
    for (int x = 16; x < 20; ++x) put(x, y, white);
  std::vector<uint8_t> png;
  Png_Encode(px.data(), 32, 16, &png);
  return png;
}

std::string Print(const std::string& label, const std::string& value) {
  return "    push.s \"" + label + " \"\n    conv.s.v\n    push.v global.vdk_step\n    call string 1\n    add.v.v\n"
         "    push.s \" \"\n    conv.s.v\n    add.v.v\n" + value + "    call string 1\n    add.v.v\n"
         "    call show_debug_message 1\n    popz.v\n";
}

// The block (object 0) counts steps, prints the tilemap's animation frame,
// and falls a pixel a step until place_meeting one pixel down meets the
// tilemap; it prints that step and its y once, and ends the game after
// kSteps steps.
std::string Source() {
  std::string s = R"(
.code vdk_Object_obj_block_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_step
    push.i 0
    conv.i.v
    pop.v.v global.vdk_landed
    exit
.code vdk_Object_obj_block_Step_0
    push.v global.vdk_step
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_step
    push.s "Tiles"
    conv.s.v
    call layer_tilemap_get_id 1
    pop.v.v self.vdk_map
)";
  s += Print("anim", "    push.v self.vdk_map\n    call tilemap_get_frame 1\n");
  s += R"(    push.v self.vdk_map
    push.v self.y
    push.i 1
    conv.i.v
    add.v.v
    push.v self.x
    call place_meeting 3
    conv.v.b
    bt meets
    push.v self.y
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v self.y
    b after
meets:
    push.v global.vdk_landed
    push.i 0
    conv.i.v
    set.v.v eq
    bf after
    push.i 1
    conv.i.v
    pop.v.v global.vdk_landed
)";
  s += Print("landed", "    push.v self.y\n");
  s += "after:\n    push.v global.vdk_step\n    push.i " + std::to_string(kSteps) +
       "\n    conv.i.v\n    set.v.v lt\n    bt done\n";
  s += Print("y", "    push.v self.y\n");
  s += "    push.i 0\n    conv.i.v\n    call game_end 1\n    popz.v\ndone:\n    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_tilemaps";
  game.header.windowWidth = kRoomW;
  game.header.windowHeight = kRoomH;
  game.header.gameSpeed = float(kSpeed);

  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc sheetItem;
  sheetItem.width = sheetItem.height = sheetItem.targetWidth = sheetItem.targetHeight = kSheet;
  sheetItem.boundWidth = sheetItem.boundHeight = kSheet;
  packer::TexturePageItemDesc blockItem;
  blockItem.x = 16;
  blockItem.width = blockItem.height = blockItem.targetWidth = blockItem.targetHeight = 4;
  blockItem.boundWidth = blockItem.boundHeight = 4;
  pages->items = {sheetItem, blockItem};
  packer::TexturePageDesc page;
  page.width = 32;
  page.height = 16;
  page.image = PagePng();

  // Sprite 0: the block; sprite 1: the tile set's collision sheet (the tile
  // sheet itself, by rectangles).
  packer::SpriteDesc block;
  block.name = "spr_block";
  block.width = block.height = 4;
  block.bboxRight = block.bboxBottom = 3;
  block.bboxMode = 2;
  block.collisionKind = 0;
  block.frames = {1};
  packer::SpriteDesc sheet = block;
  sheet.name = "spr_tiles_mask";
  sheet.width = sheet.height = kSheet;
  sheet.bboxRight = sheet.bboxBottom = kSheet - 1;
  sheet.frames = {0};

  packer::BackgroundDesc tiles;
  tiles.name = "ts_ground";
  tiles.pageItem = 0;
  tiles.tileWidth = tiles.tileHeight = kTile;
  tiles.borderX = tiles.borderY = kBorder;
  tiles.separationX = tiles.separationY = 2 * kBorder;
  tiles.columns = 2, tiles.framesPerTile = 2, tiles.tileCount = 4;
  tiles.maskSprite = 1;
  tiles.frameLength = kFrameLength;
  for (const auto& f : kFrames) tiles.frames.insert(tiles.frames.end(), f, f + 2);

  packer::ObjectDesc mover;
  mover.name = "obj_block";
  mover.sprite = 0;
  mover.visible = false;
  mover.events = {{0, 0, 0, false}, {3, 0, 1, false}};
  game.room.name = "rm_tiles";
  game.room.caption = "rm_tiles";
  game.room.width = kRoomW, game.room.height = kRoomH;
  game.room.speed = kSpeed;
  game.instances[0].x = 20;
  game.instances[0].y = 0;
  packer::RoomLayerDesc map;
  map.name = "Tiles";
  map.id = 2;
  map.type = 4;
  map.depth = 100;
  map.tileSet = 0;
  map.tilesWide = kCols, map.tilesHigh = kRows;
  map.cells = Cells();
  game.room.layers = {map};
  game.objects = {mover};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {block, sheet}, pages) &&
           packer::Chunk_AddBackgrounds(file, {tiles}, pages) &&
           packer::Chunk_AddSpritePageItems(file, pages) &&
           packer::Chunk_AddTexturePages(file, {page});
  };
  return OneInstanceGame_Pack(Source(), game, error);
}

// The room as it must look with the tiles at animation frame f: each tile
// pixel taken from the sheet with the word's mirror, flip and quarter turn
// (clockwise, after the other two); -1 where the background shows.
std::vector<int> ExpectedRgb(int f) {
  std::vector<int> want(kRoomW * kRoomH, -1);
  const std::vector<uint32_t> cells = Cells();
  for (int k = 0; k < kCols * kRows; ++k) {
    const uint32_t word = cells[size_t(k)];
    const uint32_t image = kFrames[word & 0x7FFFF][f];
    if ((word & 0x7FFFF) == 0 || image == 0) continue;
    for (int sy = 0; sy < kTile; ++sy)
      for (int sx = 0; sx < kTile; ++sx) {
        int i = sx, j = sy;
        if ((word & kRotate) != 0) i = sy, j = kTile - 1 - sx;
        if ((word & kMirror) != 0) i = kTile - 1 - i;
        if ((word & kFlip) != 0) j = kTile - 1 - j;
        const uint8_t* rgb = TileRgb(image, i, j);
        want[size_t((k / kCols * kTile + sy) * kRoomW + k % kCols * kTile + sx)] = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
      }
  }
  return want;
}

class TilemapGame : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vdk_tilemap_frames_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    frames = pattern;
  }
  void TearDown() override {
    if (std::getenv("VDK_KEEP_FRAMES") == nullptr) fs::remove_all(frames);
  }
  std::string frames;
};

TEST_F(TilemapGame, TilesDrawAsComposedAndTheBlockLandsWherePlaceMeetingSays) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"VDK_FRAME_DIR", frames}});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;

  // The block spans [y, y + 4); the ground row's top is 24. One pixel down
  // from y 20 the box [21, 25) covers a whole pixel of it, from 19 it does
  // not: the block falls at steps 1 to 20 and meets at step 21.
  std::vector<std::string> want;
  for (int step = 1; step <= kSteps; ++step) {
    // The layer step runs before the Step event: a quarter frame each.
    const double anim = std::fmod(0.25 * step, 2.0);
    char line[64];
    if (anim == std::floor(anim)) std::snprintf(line, sizeof line, "anim %d %d", step, int(anim));
    else std::snprintf(line, sizeof line, "anim %d %.2f", step, anim);
    want.push_back(line);
    if (step == 21) want.push_back("landed 21 20");
  }
  want.push_back("y 40 20");
  EXPECT_EQ(PackedGame_LinesWith(run, {"anim ", "landed ", "y "}), want);

  // Frames: present p (counted from 1) shows the room after step p; the last
  // step ends the game, so its present is left out.
  int checked = 0;
  for (int p = 1; p < kSteps; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.png", p);
    std::ifstream in(frames + name, std::ios::binary);
    if (!in) {
      ADD_FAILURE() << "no " << name;
      continue;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int w = 0, h = 0;
    uint8_t* px = Image_DecodePNGOwned(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), &w, &h,
                                      false);
    ASSERT_NE(px, nullptr) << name;
    ASSERT_EQ(w, kRoomW) << name;
    ASSERT_EQ(h, kRoomH) << name;
    const int f = int(std::fmod(0.25 * p, 2.0));
    const std::vector<int> expect = ExpectedRgb(f);
    auto rgbAt = [&](int at) { return px[at * 4] << 16 | px[at * 4 + 1] << 8 | px[at * 4 + 2]; };
    const int background = rgbAt(kRoomW - 1);  // the top-right cell is empty
    int wrong = 0;
    for (int at = 0; at < kRoomW * kRoomH && wrong < 5; ++at) {
      const int wantRgb = expect[size_t(at)] < 0 ? background : expect[size_t(at)];
      if (rgbAt(at) != wantRgb) {
        ADD_FAILURE() << name << " pixel (" << at % kRoomW << ", " << at / kRoomW << "): " << std::hex << rgbAt(at)
                      << " want " << wantRgb;
        ++wrong;
      }
    }
    Image_FreePixels(px);
    ++checked;
  }
  EXPECT_EQ(checked, kSteps - 1);
}

}  // namespace
