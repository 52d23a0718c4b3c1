// A packed game run headless by the real program: its UILR chunk holds a
// GUI-space layer (padding 20) with a row of three panels that grow 1, 2 and
// 1 with a gap of 10, each showing a 16 x 16 red sprite stretched to its box.
// In the 800 x 480 window the row's content width is 800 - 40 = 760; each
// panel's basis is its sprite's width (16), so the free width is
// 760 - 20 - 3 x 16 = 692, shared 173, 346, 173: boxes 189, 362 and 189 wide
// at x = 20, 219 and 591, from y = 20 to 459 (stretched across the row). A
// probe prints the middle panel's layout position; the frames show the red
// boxes where the layout put them and the background in the gaps. An
// instance element on the layer prints its id from its creation code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/image_decode.h"
#include "gfx/png_writer.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"
#include "packer/uilayer_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;

constexpr const char kSource[] = R"(
.code vdk_Object_obj_probe_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    exit
.code vdk_Object_obj_probe_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.v global.vdk_frame
    push.i 3
    conv.i.v
    set.v.v eq
    bf later
    push.s "uipos "
    conv.s.v
    push.i 0
    conv.i.v
    push.i 1
    conv.i.v
    push.s "hud"
    conv.s.v
    call layer_get_flexpanel_node 1
    call flexpanel_node_get_child 2
    call flexpanel_node_layout_get_position 2
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
later:
    push.v global.vdk_frame
    push.i 12
    conv.i.v
    set.v.v ge
    bf keep_going
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
.code vdk_UI_badge_create
    push.s "badge "
    conv.s.v
    push.v self.id
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    exit
)";

// The code index of the badge's creation code: the third unit above.
constexpr int32_t kBadgeCreateCode = 2;

std::vector<uint8_t> RedPng() {
  std::vector<uint8_t> px(16 * 16 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 255;
    px[i + 1] = px[i + 2] = 0;
    px[i + 3] = 255;
  }
  std::vector<uint8_t> png;
  Png_Encode(px.data(), 16, 16, &png);
  return png;
}

// The row of three growing panels the first run shows.
packer::UILayerDesc ThreePanelHud() {
  packer::UILayerDesc hud;
  hud.name = "hud";
  hud.space = 1;
  hud.style.flexDirection = 2;  // row
  hud.style.columnGap = 10;
  for (packer::UIValueDesc& p : hud.style.padding) p = {20, 1};
  for (float grow : {1.0f, 2.0f, 1.0f}) {
    packer::UINodeDesc sprite;
    sprite.type = 5;
    sprite.index = 0;
    sprite.flex.stretchWidth = sprite.flex.stretchHeight = true;
    packer::UINodeDesc panel;
    panel.type = 1;
    panel.grow = grow;
    panel.children = {sprite};
    hud.children.push_back(panel);
  }

  // An instance element on the layer itself, with its own id and creation code.
  packer::UINodeDesc instance;
  instance.type = 3;
  instance.index = 1;  // obj_badge
  instance.instanceId = 200000;
  instance.createCode = kBadgeCreateCode;
  hud.children.push_back(instance);
  return hud;
}

std::vector<uint8_t> BuildGame(const packer::UILayerDesc& hud, std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_uilayers";
  game.header.windowWidth = 800;
  game.header.windowHeight = 480;

  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc item;
  item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 16;
  pages->items = {item};
  packer::SpriteDesc block;
  block.name = "spr_red";
  block.width = block.height = 16;
  block.bboxRight = block.bboxBottom = 15;
  block.frames = {0};
  packer::TexturePageDesc page;
  page.width = page.height = 16;
  page.image = RedPng();

  packer::ObjectDesc probe;
  probe.name = "obj_probe";
  probe.sprite = -1;
  probe.visible = false;
  probe.events = {{0, 0, 0, false}, {3, 0, 1, false}};
  packer::ObjectDesc badge;
  badge.name = "obj_badge";
  badge.sprite = -1;
  badge.visible = false;
  game.room.name = "rm_ui";
  game.room.caption = "rm_ui";
  game.room.width = 800;
  game.room.height = 480;
  game.room.speed = 60;
  game.objects = {probe, badge};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {block}, pages) &&
           packer::Chunk_AddSpritePageItems(file, pages) &&
           packer::Chunk_AddTexturePages(file, {page}) &&
           packer::Chunk_AddUILayers(file, {hud});
  };
  return OneInstanceGame_Pack(kSource, game, error);
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  bool Red(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return p[0] > 200 && p[1] < 60 && p[2] < 60;
  }
};

bool LoadPng(const std::string& path, Picture* out) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  uint8_t* pixels = Image_DecodePNGOwned(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         static_cast<int32_t>(bytes.size()), &out->width, &out->height, false);
  if (pixels == nullptr) return false;
  out->rgba.assign(pixels, pixels + static_cast<size_t>(out->width) * out->height * 4);
  Image_FreePixels(pixels);
  return true;
}

TEST(UILayersGameRun, ThePanelsShowTheirSpritesInTheBoxesTheLayoutGives) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(ThreePanelHud(), &error);
  ASSERT_FALSE(image.empty()) << error;
  char pattern[] = "/tmp/vdk_ui_frames_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string frames = pattern;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"VDK_FRAME_DIR", frames}});
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;

  // The UI layer's instance is made at room start with its own id and runs
  // its creation code once.
  EXPECT_EQ(PackedGame_LinesWith(run, {"badge "}), (std::vector<std::string>{"badge ref instance 200000"})) << run.stderrText;

  const std::vector<std::string> lines = PackedGame_LinesWith(run, {"uipos "});
  ASSERT_EQ(lines.size(), 1u) << run.stderrText;
  for (const char* part : {"left : 219", "top : 20", "width : 362", "height : 440", "right : 581", "bottom : 460"}) {
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  }

  Picture pic;
  ASSERT_TRUE(LoadPng(frames + "/frame_000005.png", &pic)) << "no frame 5 in " << frames;
  std::filesystem::remove_all(frames);
  ASSERT_EQ(pic.width, 800);
  ASSERT_EQ(pic.height, 480);
  // Inside each box, just within its edges, the sprite; outside it, the background.
  struct Box {
    int left, right;
  };
  for (const Box& b : {Box{20, 208}, Box{219, 580}, Box{591, 779}}) {
    for (int y : {21, 240, 458}) {
      EXPECT_TRUE(pic.Red(b.left + 1, y)) << b.left << "," << y;
      EXPECT_TRUE(pic.Red(b.right - 1, y)) << b.right << "," << y;
    }
    EXPECT_FALSE(pic.Red(b.left - 2, 240)) << b.left;
    EXPECT_FALSE(pic.Red(b.right + 2, 240)) << b.right;
    EXPECT_FALSE(pic.Red(b.left + 5, 18)) << b.left;
    EXPECT_FALSE(pic.Red(b.left + 5, 462)) << b.left;
  }
}

// A clipping panel 100 x 100 at (0, 0) holding a sprite scaled to 160 x 160,
// and 100 px further right a panel 200 x 16 whose sprite repeats across it:
// the big sprite shows only inside its panel, and the repeats fill their
// panel up to its right edge (the last one, at 392, is cut at 399).
TEST(UILayersGameRun, ClippingPanelsCutTheirSpritesAndTiledSpritesFillTheirBoxes) {
  packer::UILayerDesc hud;
  hud.name = "hud";
  hud.space = 1;
  hud.style.flexDirection = 2;  // row
  hud.style.alignItems = 1;     // flex-start: panels keep their own heights
  hud.style.columnGap = 100;
  packer::UINodeDesc big;
  big.type = 5;
  big.index = 0;
  big.scaleX = big.scaleY = 10;
  packer::UINodeDesc clipper;
  clipper.width = {100, 1};
  clipper.height = {100, 1};
  clipper.clip = true;
  clipper.children = {big};
  packer::UINodeDesc strip;
  strip.type = 5;
  strip.index = 0;
  strip.flex.tileHorizontal = true;
  packer::UINodeDesc tiles;
  tiles.width = {200, 1};
  tiles.height = {16, 1};
  tiles.children = {strip};
  hud.children = {clipper, tiles};

  std::string error;
  const std::vector<uint8_t> image = BuildGame(hud, &error);
  ASSERT_FALSE(image.empty()) << error;
  char pattern[] = "/tmp/vdk_ui_frames_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string frames = pattern;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"VDK_FRAME_DIR", frames}});
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  Picture pic;
  ASSERT_TRUE(LoadPng(frames + "/frame_000005.png", &pic)) << "no frame 5 in " << frames;
  std::filesystem::remove_all(frames);
  ASSERT_EQ(pic.width, 800);
  struct Probe {
    int x, y;
    bool red;
  } probes[] = {
      {50, 50, true},    {98, 98, true},    // the big sprite inside its panel
      {102, 50, false},  {50, 102, false},  {150, 150, false},  // and nowhere outside it
      {205, 8, true},    {300, 8, true},    {397, 8, true},     // repeats across the strip's box
      {402, 8, false},   {300, 20, false},                      // cut at its right edge, one row high
  };
  for (const Probe& p : probes) EXPECT_EQ(pic.Red(p.x, p.y), p.red) << p.x << "," << p.y;
}

}  // namespace
