// A packed game run headless by the real program, its frames written as PNG:
// a striped background layer scrolling one pixel a frame, an asset layer with
// an animated sprite element and one its Create event makes, and a wrapping
// text item much larger than its frame. Each checked frame is compared with
// what the layer step and the framed-text clip give, worked out here: the
// stripes shifted by the frame number, the sprite frame a quarter frame per
// step, and no text pixel outside the text's frame.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "gfx/png_writer.h"
#include "packer/data_file.h"
#include "packer/font_chunk.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"
#include "support/one_instance_game.h"
#include "support/frame_pictures.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int kRoomWidth = 128, kRoomHeight = 96;
constexpr int kLastFrame = 18;

// The text item's frame: at (20, 70), 30 x 14; the stencil mask covers one
// pixel more each way.
constexpr int kTextX = 20, kTextY = 70, kFrameW = 30, kFrameH = 14;

using Rgb = FrameRgb;
constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
constexpr Rgb kAnim[4] = {{0, 255, 0}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};

std::string Print(const std::string& label, const std::string& expression) {
  return "    push.s \"" + label + " \"\n    conv.s.v\n" + expression +
         "    call string 1\n    add.v.v\n    call show_debug_message 1\n    popz.v\n";
}
std::string Text(const std::string& s) { return "    push.s \"" + s + "\"\n    conv.s.v\n"; }
std::string Int(int i) { return "    push.i " + std::to_string(i) + "\n    conv.i.v\n"; }

// obj_ctrl's Create makes a sprite element showing frame 2 without animation
// and prints what the getters say; its Step counts frames and ends the game.
std::string Source() {
  std::string s = ".code vdk_Object_obj_ctrl_Create_0\n";
  // layer_sprite_create("Sprites", 60, 20, spr_anim): arguments go last first.
  s += Int(1) + Int(20) + Int(60) + Text("Sprites") + "    call layer_sprite_create 4\n    pop.v.v global.vdk_el\n";
  s += Int(2) + "    push.v global.vdk_el\n    call layer_sprite_index 2\n    popz.v\n";
  s += Int(0) + "    push.v global.vdk_el\n    call layer_sprite_speed 2\n    popz.v\n";
  s += Print("made", "    push.v global.vdk_el\n    call layer_sprite_get_index 1\n");
  s += Print("speed", "    push.v global.vdk_el\n    call layer_sprite_get_speed 1\n");
  s += Print("hspeed", Text("Back") + "    call layer_get_hspeed 1\n");
  s += Text("txt_label") + Text("Text") + "    call layer_text_get_id 2\n    pop.v.v global.vdk_text\n";
  s += Print("framew", "    push.v global.vdk_text\n    call layer_text_get_framew 1\n");
  s += Print("wrap", "    push.v global.vdk_text\n    call layer_text_get_wrap 1\n");
  s += Print("text", "    push.v global.vdk_text\n    call layer_text_get_text 1\n");
  s += Int(0) + "    pop.v.v global.vdk_frame\n    exit\n";
  s += ".code vdk_Object_obj_ctrl_Step_0\n";
  s += "    push.v global.vdk_frame\n" + Int(1) + "    add.v.v\n    pop.v.v global.vdk_frame\n";
  s += "    push.v global.vdk_frame\n" + Int(kLastFrame) + "    set.v.v ge\n    bf keep_going\n";
  s += Int(0) + "    call game_end 1\n    popz.v\nkeep_going:\n    exit\n";
  return s;
}

// One 64 x 16 page: a white block for the font's glyph (0..15), the 16 x 16
// stripe sprite (16..31: eight red columns, eight blue) and the four 8 x 8
// animation frames (32..63, top half).
std::vector<uint8_t> PagePng() {
  std::vector<uint8_t> px(64 * 16 * 4, 0);
  auto put = [&](int x, int y, Rgb c) {
    uint8_t* p = &px[size_t(y * 64 + x) * 4];
    p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
  };
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      put(x, y, kWhite);
      put(16 + x, y, x < 8 ? kRed : kBlue);
    }
  for (int f = 0; f < 4; f++)
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) put(32 + 8 * f + x, y, kAnim[f]);
  std::vector<uint8_t> png;
  Png_Encode(px.data(), 64, 16, &png);
  return png;
}

packer::TexturePageItemDesc Item(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  packer::TexturePageItemDesc item;
  item.x = x, item.y = y, item.width = w, item.height = h;
  item.targetWidth = item.boundWidth = w;
  item.targetHeight = item.boundHeight = h;
  return item;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_layers";
  // A window the room's size: one frame pixel per room pixel.
  game.header.windowWidth = kRoomWidth;
  game.header.windowHeight = kRoomHeight;

  auto pages = std::make_shared<packer::SpritePageItems>();
  pages->items = {Item(0, 0, 16, 16), Item(16, 0, 16, 16)};
  for (uint16_t f = 0; f < 4; f++) pages->items.push_back(Item(uint16_t(32 + 8 * f), 0, 8, 8));

  packer::SpriteDesc stripe;
  stripe.name = "spr_stripe";
  stripe.width = stripe.height = 16;
  stripe.bboxRight = stripe.bboxBottom = 15;
  stripe.frames = {1};
  packer::SpriteDesc anim;
  anim.name = "spr_anim";
  anim.width = anim.height = 8;
  anim.bboxRight = anim.bboxBottom = 7;
  anim.playbackSpeed = 0.25f;  // frames per game frame
  anim.playbackSpeedType = 1;
  anim.frames = {2, 3, 4, 5};

  // Every glyph an opaque 8 x 12 block advancing 10; the space is empty.
  packer::FontDesc font;
  font.name = "fnt_blocks";
  font.pageItem = 0;
  for (uint16_t c : {uint16_t(' '), uint16_t('X')}) {
    packer::FontGlyphDesc g;
    g.ch = c;
    g.x = 2, g.y = 2;
    g.w = c == ' ' ? 0 : 8;
    g.h = c == ' ' ? 0 : 12;
    g.shift = 10;
    font.glyphs.push_back(g);
  }

  packer::TexturePageDesc page;
  page.width = 64;
  page.height = 16;
  page.image = PagePng();

  packer::ObjectDesc ctrl;
  ctrl.name = "obj_ctrl";
  ctrl.sprite = -1;
  ctrl.visible = false;
  ctrl.events = {{0, 0, 0, false}, {3, 0, 1, false}};

  game.room.name = "rm_layers";
  game.room.caption = "rm_layers";
  game.room.width = kRoomWidth;
  game.room.height = kRoomHeight;
  game.room.speed = 60;
  packer::RoomLayerDesc text;
  text.name = "Text";
  text.id = 2;
  text.type = 3;
  text.depth = 100;
  packer::RoomTextDesc label;
  label.name = "txt_label";
  label.x = kTextX;
  label.y = kTextY;
  label.font = 0;
  label.text = "XXXX XXXX XXXX";
  label.frameWidth = kFrameW;
  label.frameHeight = kFrameH;
  label.wrap = true;
  text.texts = {label};

  packer::RoomLayerDesc sprites;
  sprites.name = "Sprites";
  sprites.id = 3;
  sprites.type = 3;
  sprites.depth = 200;
  packer::RoomSpriteDesc walker;
  walker.name = "spr_walker";
  walker.index = 1;
  walker.x = 100;
  walker.y = 20;
  sprites.sprites = {walker};

  packer::RoomLayerDesc back;
  back.name = "Back";
  back.id = 4;
  back.type = 1;
  back.depth = 300;
  back.hspeed = 1;
  back.bgSprite = 0;
  back.bgHtiled = back.bgVtiled = true;

  game.room.layers = {text, sprites, back};
  game.objects = {ctrl};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {stripe, anim}, pages) &&
           packer::Chunk_AddFonts(file, {font}, pages) &&
           packer::Chunk_AddSpritePageItems(file, pages) &&
           packer::Chunk_AddTexturePages(file, {page});
  };
  return OneInstanceGame_Pack(Source(), game, error);
}

TEST(LayerGameRun, BackgroundScrollsSpritesAnimateAndTextStaysInItsFrame) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  // The child inherits the frame folder through the environment.
  FrameFolder frames;
  ASSERT_FALSE(frames.Path().empty());
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"VDK_FRAME_DIR", frames.Path()}});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  EXPECT_EQ(PackedGame_LinesWith(run, {"made ", "speed ", "hspeed ", "framew ", "wrap ", "text "}),
            (std::vector<std::string>{"made 2", "speed 0", "hspeed 1", "framew 30", "wrap 1",
                                      "text XXXX XXXX XXXX"}));

  int textPixels = 0;
  for (int k = 1; k <= 16; k++) {
    Picture got;
    ASSERT_TRUE(LoadPng(frames.Frame(k), &got)) << frames.Frame(k);
    ASSERT_EQ(got.width, kRoomWidth);
    ASSERT_EQ(got.height, kRoomHeight);
    // The layer step runs before the frame is drawn: frame k shows the
    // background k pixels to the right, wrapped by the tiling.
    for (int x = 0; x < kRoomWidth; x++) {
      const Rgb want = ((x - k) % 16 + 16) % 16 < 8 ? kRed : kBlue;
      ASSERT_EQ(FrameRgb_Name(got.At(x, 50)), FrameRgb_Name(want)) << "frame " << k << " x " << x;
    }
    // The room's sprite element: 0.25 k frames, wrapping at 4.
    EXPECT_EQ(FrameRgb_Name(got.At(103, 23)), FrameRgb_Name(kAnim[(k / 4) % 4])) << "frame " << k;
    // The element the Create event made stays at frame 2.
    EXPECT_EQ(FrameRgb_Name(got.At(63, 23)), FrameRgb_Name(kAnim[2])) << "frame " << k;
    // Text pixels are white; only the frame's mask (one pixel wider and
    // taller than the frame) may hold them.
    for (int y = 0; y < kRoomHeight; y++)
      for (int x = 0; x < kRoomWidth; x++) {
        if (got.At(x, y) != kWhite) continue;
        const bool inFrame = x >= kTextX && x <= kTextX + kFrameW && y >= kTextY && y <= kTextY + kFrameH;
        ASSERT_TRUE(inFrame) << "text pixel at " << x << "," << y << " in frame " << k;
        textPixels++;
      }
  }
  // Unclipped, the three 12-pixel lines would reach y 105; the first line's
  // first word (four 8 x 12 blocks, cut at the frame's right edge) shows.
  EXPECT_GT(textPixels, 16 * 3 * 8 * 12);
}

}  // namespace
