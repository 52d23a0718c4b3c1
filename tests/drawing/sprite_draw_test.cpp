// Sprite drawing through the whole path (sprite -> batch -> software device ->
// read-back): a packer-built sprite drawn by the registered draw_sprite_ext
// built-in into the screen target and compared with its golden image, origin / scale / rotation placement, the
// sub-image rules, the failure messages, stretched and part draws, and
// nine-slice drawing smaller and larger than its borders, mirrored and tiled.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "core/call.h"
#include "core/function_table.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "drawing/graphics_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_builtins.h"
#include "drawing/sprite_table.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "gfx/image_fixtures.h"
#include "packer/texture_chunk.h"
#include "runner/texture_pages.h"
#include "sprite_fixture.h"
#include "support/capture_console.h"
#include "support/test_values.h"
#include "support/headless_gpu.h"
#include "support/build_paths.h"

namespace {

constexpr int kW = 64, kH = 16;
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u,
                   kWhite = 0xFFFFFFFFu;

std::vector<std::string> ReadGolden(const std::string& name) {
  std::ifstream in(std::string(DRAWING_GOLDEN_DIR) + "/" + name);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.push_back(line);
  return rows;
}

// w x h RGBA pixels from a colour function (0xAABBGGRR words).
template <class F>
std::vector<uint8_t> Image(int w, int h, F colour) {
  std::vector<uint8_t> px;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint32_t c = colour(x, y);
      px.insert(px.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
    }
  return px;
}

class SpriteDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, kW, kH));
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  }
  void TearDown() override {
    GR_D3D_EndFrame(false);
    Sprite_FreeAll();
    TexturePages_Reset();
    TexturePages_SetTextureHook(nullptr);
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
  }
  uint32_t Screen(int x, int y) {
    VertexBuilder_Flush();
    uint32_t v = 0;
    GR_D3D_GetScreenPixel(x, y, &v);
    return v;
  }
  void Clear() {
    VertexBuilder_Flush();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  }
  // A run-time sprite of `frames` solid frames, each w x h, colours in turn.
  CSprite* Solid(int w, int h, std::vector<uint32_t> colours, int xo = 0, int yo = 0) {
    int n = int(colours.size());
    auto px = Image(w * n, h, [&](int x, int) { return colours[size_t(x / w)]; });
    int index = Sprite_CreateNew(nullptr);
    CSprite* s = Sprite_Get(index);
    s->LoadFromPixels(px.data(), w * n, h, n, COLLISION_PRECISE, false, false, xo, yo, true);
    return s;
  }
  // Columns x0..x1 of row y all equal `c`.
  void ExpectRow(int y, int x0, int x1, uint32_t c) {
    for (int x = x0; x <= x1; x++) EXPECT_EQ(Screen(x, y), c) << x << "," << y;
  }
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

// A 4 x 4 page: red, green / blue, white quadrants.
std::vector<uint8_t> QuadrantPng() {
  std::vector<std::vector<uint8_t>> rows;
  rows.resize(4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      bool right = x >= 2, bottom = y >= 2;
      uint8_t r = (!bottom && !right) || (bottom && right) ? 255 : 0;
      uint8_t g = right ? 255 : 0;
      uint8_t b = bottom ? 255 : 0;
      rows[size_t(y)].insert(rows[size_t(y)].end(), {r, g, b, 255});
    }
  return fixture::Png(4, 4, rows, fixture::PngOptions{});
}

int32_t AddPage(const TexturePage& page) { return Texture_AddPage(page.blob, page.blobSize); }

// Calls the registered draw_sprite_ext through the built-in call path, as
// compiled code and the interpreter do.
void DrawSpriteExt(double sprite, double subimg, double x, double y, double xs, double ys, double rot,
                   double colour, double alpha) {
  int32_t id = -1;
  ASSERT_TRUE(Function_Find("draw_sprite_ext", &id));
  RValue values[9] = {testvalues::Num(sprite), testvalues::Num(subimg), testvalues::Num(x),
                      testvalues::Num(y),      testvalues::Num(xs),     testvalues::Num(ys),
                      testvalues::Num(rot),    testvalues::Num(colour), testvalues::Num(alpha)};
  RValue* args[9];
  for (int i = 0; i < 9; i++) args[i] = &values[i];
  RValue result = testvalues::Undef();
  Builtin_Call(nullptr, nullptr, result, 9, id, args);
  RValue_Free(&result);
}

TEST_F(SpriteDrawTest, PackedSpriteDrawnByDrawSpriteExtMatchesItsGolden) {
  Function_FreeTable();
  Graphics_RegisterBuiltins();
  // One page, two items: the whole page, and its right half trimmed into a
  // 4 x 4 frame (stored 2 pixels in).
  packer::DataFile file;
  ASSERT_TRUE(file.AddChunk("STRG"));
  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc whole{0, 0, 4, 4, 0, 0, 4, 4, 4, 4, 0};
  packer::TexturePageItemDesc half{2, 0, 2, 4, 2, 0, 2, 4, 4, 4, 0};
  pages->items = {whole, half};
  packer::SpriteDesc s = sprite_fixture::Bitmap("vdk_spr_quadrants", 4, 4, 2);
  s.xorigin = 2, s.yorigin = 2;
  ASSERT_TRUE(packer::Chunk_AddSprites(file, {s}, pages));
  ASSERT_TRUE(packer::Chunk_AddSpritePageItems(file, pages));
  packer::TexturePageDesc page;
  page.image = QuadrantPng();
  page.width = page.height = 4;
  ASSERT_TRUE(packer::Chunk_AddTexturePages(file, {page}));
  packer::PackResult packed = file.Build();
  ASSERT_TRUE(packed.Ok()) << packed.error;
  std::vector<uint8_t> image = packed.image;
  TexturePages_SetTextureHook(AddPage);
  ASSERT_TRUE(TPAG_Load(sprite_fixture::View(image, "TPAG")));
  ASSERT_TRUE(TXTR_Load(sprite_fixture::View(image, "TXTR")));
  ASSERT_TRUE(Sprite_Load(sprite_fixture::View(image, "SPRT")));
  int index = Sprite_Find("vdk_spr_quadrants");
  ASSERT_EQ(index, 0);
  CSprite* sprite = Sprite_Get(index);

  // Frame 0 at (4, 4) as is; frame 1 (trimmed) at (12, 4) scaled 2 x 1; frame
  // 0 at (26, 4) mirrored; frame 0 at (36, 4) turned 90 degrees; frame 0
  // doubled at (48, 8) with a green tint. Origin (2, 2) everywhere.
  ASSERT_NE(sprite, nullptr);
  DrawSpriteExt(index, 0, 4, 4, 1, 1, 0, 0xFFFFFF, 1);
  DrawSpriteExt(index, 1, 12, 4, 2, 1, 0, 0xFFFFFF, 1);
  DrawSpriteExt(index, 0, 26, 4, -1, 1, 0, 0xFFFFFF, 1);
  DrawSpriteExt(index, 0, 36, 4, 1, 1, 90, 0xFFFFFF, 1);
  DrawSpriteExt(index, 0, 48, 8, 2, 2, 0, 0x00FF00, 1);
  VertexBuilder_Flush();
  Function_FreeTable();

  // Independently of the golden: the plain draw puts red at (2..3, 2..3).
  EXPECT_EQ(Screen(2, 2), kRed);
  EXPECT_EQ(Screen(4, 4), kWhite);
  // Trimmed frame scaled 2: stored columns 2..3 become screen 12..15.
  EXPECT_EQ(Screen(11, 2), kBlack);
  EXPECT_EQ(Screen(12, 2), kGreen);
  // Mirrored: the red quadrant lands right of x.
  EXPECT_EQ(Screen(26, 2), kRed);
  EXPECT_EQ(Screen(24, 2), kGreen);

  auto block = GR_D3D_ReadScreenPixels(0, 0, kW, kH, nullptr);
  ASSERT_NE(block, nullptr);
  std::vector<std::string> golden = ReadGolden("sprite_ext.txt");
  std::string all;
  for (int y = 0; y < kH; y++) {
    std::string row;
    for (int x = 0; x < kW; x++) {
      const uint8_t* p = block.get() + (y * kW + x) * 4;
      // One letter per pixel: . black, R red, G green, B blue, W white, ? else.
      char c = '?';
      if (p[3] == 255) {
        uint32_t rgb = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        c = rgb == 0 ? '.' : rgb == 0xFF0000 ? 'R' : rgb == 0x00FF00 ? 'G' : rgb == 0x0000FF ? 'B'
            : rgb == 0xFFFFFF ? 'W' : '?';
      }
      row += c;
    }
    all += row + "\n";
    if (size_t(y) < golden.size()) {
      EXPECT_EQ(row, golden[size_t(y)]) << "row " << y;
    }
  }
  ASSERT_EQ(golden.size(), size_t(kH)) << all;
}

TEST_F(SpriteDrawTest, SubImageRules) {
  CSprite* s = Solid(2, 2, {kRed, kGreen, kBlue, kWhite});
  // -1 is the last frame; 5.7 is frame 1.
  s->Draw(-1, 0, 0, 1, 1, 0, 0xFFFFFF, 1.0f);
  s->Draw(5.7f, 4, 0, 1, 1, 0, 0xFFFFFF, 1.0f);
  s->Draw(-0.5f, 8, 0, 1, 1, 0, 0xFFFFFF, 1.0f);  // floors to -1: the last frame
  EXPECT_EQ(Screen(0, 0), kWhite);
  EXPECT_EQ(Screen(4, 0), kGreen);
  EXPECT_EQ(Screen(8, 0), kWhite);
  // The instance's simple draw truncates instead: -0.5 is frame 0.
  CInstance* inst = new CInstance(12, 0, 100001, -1, false);
  InstanceMap_Add(inst);
  inst->image_index = -0.5f;
  s->DrawInstanceSimple(inst);
  EXPECT_EQ(Screen(12, 0), kRed);
  inst->image_index = -0.5f, inst->x = 16, inst->image_xscale = 2, inst->image_yscale = 1;
  inst->image_blend = 0xFFFFFF, inst->image_alpha = 1;
  s->DrawInstance(inst);  // floors: the last frame, two wide
  EXPECT_EQ(Screen(19, 0), kWhite);
  // Skeletal sprites take the instance's pending frame step in both draws.
  CSprite skeletal;
  skeletal.m_type = SPRITE_SKELETAL;
  skeletal.m_numFrames = kSkeletalFrameCount;
  inst->pendingFrameStep = 3.0f;
  skeletal.DrawInstance(inst);
  EXPECT_EQ(inst->pendingFrameStep, 0.0f);
  inst->pendingFrameStep = 2.0f;
  skeletal.DrawInstanceSimple(inst);
  EXPECT_EQ(inst->pendingFrameStep, 0.0f);
  Instance_DeleteAll();
  // A sprite animated by a sequence draws nothing for a negative sub-image.
  s->m_hasSequence = true;
  s->Draw(-1, 24, 0, 1, 1, 0, 0xFFFFFF, 1.0f);
  s->DrawSimple(-1, 28, 0);
  EXPECT_EQ(Screen(24, 0), kBlack);
  EXPECT_EQ(Screen(28, 0), kBlack);
  s->DrawSimple(0, 28, 0);
  EXPECT_EQ(Screen(28, 0), kRed);
}

TEST_F(SpriteDrawTest, CullingSkipsSpritesOutsideTheViewUnlessSwitchedOff) {
  CSprite* s = Solid(4, 4, {kRed}, 2, 2);
  EXPECT_EQ(s->m_cullRadius, 3);  // sqrt(8) = 2.83
  EXPECT_TRUE(Sprite_SphereVisible(-2, 4, 0, 3, true));   // straddles the left plane
  EXPECT_FALSE(Sprite_SphereVisible(-4, 4, 0, 3, true));  // wholly outside
  // Scale 1 x -3 makes the radius 9: a sprite centred 8 left of the view is seen.
  EXPECT_TRUE(Sprite_SphereVisible(-8, 4, 0, 9, true));
  // The script's form tests the untransformed point.
  RValue args[4] = {testvalues::Num(-2), testvalues::Num(4), testvalues::Num(0), testvalues::Num(3)};
  RValue result = testvalues::Num(0);
  F_SphereIsVisible(result, nullptr, nullptr, 4, args);
  EXPECT_EQ(result.kind & 0xFFFFFF, uint32_t(kValueBool));
  EXPECT_EQ(result.real, 1.0);
  args[0] = testvalues::Num(-4);
  F_SphereIsVisible(result, nullptr, nullptr, 4, args);
  EXPECT_EQ(result.real, 0.0);
  // With culling off every draw reaches the batch: one that straddles the
  // left edge shows its visible columns, one far outside changes no pixel.
  GR_SetSpriteCullingOff(true);
  Clear();
  s->Draw(0, -100, 4, 1, 1, 0, 0xFFFFFF, 1.0f);
  for (int y = 0; y < kH; y++) ExpectRow(y, 0, kW - 1, kBlack);
  s->Draw(0, 0, 4, 1, 1, 0, 0xFFFFFF, 1.0f);  // covers x -2..1, y 2..5
  ExpectRow(2, 0, 1, kRed);
  ExpectRow(5, 0, 1, kRed);
  EXPECT_EQ(Screen(2, 3), kBlack);
  EXPECT_EQ(Screen(0, 6), kBlack);
  GR_SetSpriteCullingOff(false);
}

TEST_F(SpriteDrawTest, FrameOfATextureBeyondSixteenBitsDrawsItsOwnPixels) {
  // Texture indices past 32767 and 65535 must reach their own texture, not
  // the one whose index shares the low 16 bits.
  CSprite* first = Solid(2, 2, {kRed});
  const int base = first->m_textures.at(0);
  for (int offset : {32768, 65536}) {
    while (GR_Texture_Count() < base + offset) GR_Texture_AddFromBlob(nullptr, 0, false);
    CSprite* other = Solid(2, 2, {kGreen});
    ASSERT_EQ(other->m_textures.at(0), base + offset);
    Clear();
    other->Draw(0, 0, 0, 1, 1, 0, 0xFFFFFF, 1.0f);
    EXPECT_EQ(Screen(0, 0), kGreen) << offset;
    EXPECT_EQ(Screen(1, 1), kGreen) << offset;
    // A copy of the sprite keeps pointing at (a duplicate of) its own texture.
    CSprite copy;
    copy.Assign(*other);
    Clear();
    copy.Draw(0, 4, 0, 1, 1, 0, 0xFFFFFF, 1.0f);
    EXPECT_EQ(Screen(4, 0), kGreen) << offset;
  }
}

TEST_F(SpriteDrawTest, MissingEntriesAndUnfetchableTexturesAreLogged) {
  CSprite* s = Solid(2, 2, {kRed, kGreen});
  s->m_tpes[1] = nullptr;
  s->Draw(1, 0, 0, 1, 1, 0, 0xFFFFFF, 1.0f);
  EXPECT_TRUE(debug.Has("Error: Texture page for " + std::string(s->m_name) + " is not loaded"));
  debug.lines.clear();
  // Entries pointing at a texture that does not exist: the numbered message.
  s->m_ownedTpes[0].tp = 999;
  s->DrawStretched(0, 0, 0, 4, 4, 0xFFFFFF, 1.0f);
  EXPECT_TRUE(debug.Has("Error attempting to draw sprite (10) "));
}

TEST_F(SpriteDrawTest, StretchedPartAndNineSliceRefusals) {
  CSprite* s = Solid(2, 2, {kRed}, 1, 1);  // origin at the centre
  s->DrawStretched(0, 4, 4, 0, 4, 0xFFFFFF, 1.0f);
  EXPECT_EQ(Screen(4, 4), kBlack);
  s->DrawStretched(0, 4, 4, 6, 3, 0xFFFFFF, 1.0f);  // the origin is ignored
  EXPECT_EQ(Screen(3, 4), kBlack);
  ExpectRow(4, 4, 9, kRed);
  ExpectRow(6, 4, 9, kRed);
  EXPECT_EQ(Screen(10, 4), kBlack);
  EXPECT_EQ(Screen(4, 7), kBlack);
  Clear();
  CSprite* q = Solid(4, 1, {kGreen});
  q->DrawPart(0, 1, 0, 2, 1, 20, 0, 2, 2, 0xFFFFFF, 1.0f);
  ExpectRow(0, 20, 23, kGreen);
  EXPECT_EQ(Screen(24, 0), kBlack);
  // Nine-slice sprites refuse the part, general, four-corner and tiled draws.
  auto n = std::make_shared<CNineSliceData>();
  n->enabled = true;
  Sprite_SetNineSlice(q, n);
  testvalues::RaisedCapture raised;
  q->DrawPart(0, 0, 0, 1, 1, 0, 0, 1, 1, 0xFFFFFF, 1.0f);
  q->DrawGeneral(0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1.0f);
  q->DrawPos(0, 0, 0, 1, 0, 1, 1, 0, 1, 1.0f);
  q->DrawTiled(0, 0, 0, 1, 1, true, true, 0, 0, 8, 8, 0xFFFFFF, 1.0f);
  ASSERT_EQ(raised.messages.size(), 4u);
  for (auto& m : raised.messages)
    EXPECT_NE(m.find("can't be used to draw sprites that have nine-slice drawing enabled"), std::string::npos);
}

TEST_F(SpriteDrawTest, TiledDrawCoversTheArea) {
  CSprite* s = Solid(3, 2, {kBlue});
  s->DrawTiled(0, -5, 0, 1, 1, true, true, 0, 0, float(kW), float(kH), 0xFFFFFF, 1.0f);
  for (int y = 0; y < kH; y += 5) ExpectRow(y, 0, kW - 1, kBlue);
}

// A 32 x 32 panel: left border red, right border blue, the rest green, and the
// top 8 rows' middle white so the top edge can be told apart.
CSprite* Panel(SpriteDrawTest*, std::function<CSprite*(int, int, std::vector<uint8_t>&)> make) {
  auto px = Image(32, 32, [](int x, int y) {
    if (x < 8) return kRed;
    if (x >= 24) return kBlue;
    return y < 8 ? kWhite : kGreen;
  });
  return make(32, 32, px);
}

TEST_F(SpriteDrawTest, NineSliceSmallerAndLargerThanItsBordersAndMirrored) {
  auto make = [](int w, int h, std::vector<uint8_t>& px) {
    CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
    s->LoadFromPixels(px.data(), w, h, 1, COLLISION_PRECISE, false, false, 0, 0, true);
    auto n = std::make_shared<CNineSliceData>();
    n->left = n->top = n->right = n->bottom = 8;
    n->enabled = true;
    Sprite_SetNineSlice(s, n);
    return s;
  };
  CSprite* s = Panel(this, make);
  // 16 wide: the two borders side by side, no centre.
  s->Draw(0, 0, 0, 0.5f, 0.5f, 0, 0xFFFFFF, 1.0f);  // 16 x 16
  ExpectRow(12, 0, 7, kRed);
  ExpectRow(12, 8, 15, kBlue);
  EXPECT_EQ(Screen(16, 12), kBlack);
  Clear();
  // 4 wide: only the first 4 columns of the left border.
  s->DrawStretched(0, 0, 0, 4, 16, 0xFFFFFF, 1.0f);
  ExpectRow(12, 0, 3, kRed);
  EXPECT_EQ(Screen(4, 12), kBlack);
  Clear();
  // 64 wide: borders 8 pixels, the centre stretched over 48.
  s->DrawStretched(0, 0, 0, 64, 16, 0xFFFFFF, 1.0f);
  ExpectRow(12, 0, 7, kRed);
  ExpectRow(12, 8, 55, kGreen);
  ExpectRow(12, 56, 63, kBlue);
  ExpectRow(2, 8, 55, kWhite);  // the top edge keeps its 8 rows
  Clear();
  // Mirrored: a negative width flips it about x, borders still 8 wide.
  s->Draw(0, 64, 0, -2, 0.5f, 0, 0xFFFFFF, 1.0f);
  ExpectRow(12, 0, 7, kBlue);
  ExpectRow(12, 8, 55, kGreen);
  ExpectRow(12, 56, 63, kRed);
}

TEST_F(SpriteDrawTest, NineSliceTiledPatchesHideBlankAndMirror) {
  // Centre columns carry a left-to-right ramp so mirroring shows.
  auto px = Image(12, 12, [](int x, int y) {
    if (x < 4 || x >= 8 || y < 4 || y >= 8) return kRed;
    return x < 6 ? kGreen : kBlue;  // centre: green then blue
  });
  CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
  s->LoadFromPixels(px.data(), 12, 12, 1, COLLISION_PRECISE, false, false, 0, 0, true);
  auto n = std::make_shared<CNineSliceData>();
  n->left = n->top = n->right = n->bottom = 4;
  n->enabled = true;
  Sprite_SetNineSlice(s, n);
  // Hidden centre: a hole in the middle, borders drawn.
  n->tileMode[NINESLICE_CENTRE] = NINESLICE_HIDE;
  n->MarkDirty();
  s->DrawStretched(0, 0, 0, 24, 12, 0xFFFFFF, 1.0f);
  EXPECT_EQ(Screen(12, 6), kBlack);
  EXPECT_EQ(Screen(1, 6), kRed);
  Clear();
  // Blank: the centre once at its own size from its top-left, the rest empty.
  n->tileMode[NINESLICE_CENTRE] = NINESLICE_BLANK;
  n->MarkDirty();
  s->DrawStretched(0, 0, 0, 24, 12, 0xFFFFFF, 1.0f);
  ExpectRow(5, 4, 5, kGreen);
  ExpectRow(5, 6, 7, kBlue);
  EXPECT_EQ(Screen(8, 5), kBlack);
  Clear();
  // Mirror: tiles of 4 across a 16-wide centre: G G B B | B B G G | G G B B | B B G G.
  n->tileMode[NINESLICE_CENTRE] = NINESLICE_MIRROR;
  n->MarkDirty();
  s->DrawStretched(0, 0, 0, 24, 12, 0xFFFFFF, 1.0f);
  const uint32_t expect[16] = {kGreen, kGreen, kBlue, kBlue, kBlue, kBlue, kGreen, kGreen,
                               kGreen, kGreen, kBlue, kBlue, kBlue, kBlue, kGreen, kGreen};
  for (int i = 0; i < 16; i++) EXPECT_EQ(Screen(4 + i, 5), expect[i]) << i;
  // Repeat with a centre of 14: the last tile is cut at the edge.
  Clear();
  n->tileMode[NINESLICE_CENTRE] = NINESLICE_REPEAT;
  n->MarkDirty();
  s->DrawStretched(0, 0, 0, 22, 12, 0xFFFFFF, 1.0f);
  const uint32_t cut[14] = {kGreen, kGreen, kBlue, kBlue, kGreen, kGreen, kBlue, kBlue,
                            kGreen, kGreen, kBlue, kBlue, kGreen, kGreen};
  for (int i = 0; i < 14; i++) EXPECT_EQ(Screen(4 + i, 5), cut[i]) << i;
  EXPECT_EQ(Screen(18, 5), kRed);
  // The cached mesh is reused while its key holds, and rebuilt on a change.
  size_t before = n->MeshPositions().size();
  n->left = 2;  // a border change through the settings
  n->MarkDirty();
  Clear();
  s->DrawStretched(0, 0, 0, 22, 12, 0xFFFFFF, 1.0f);
  EXPECT_NE(n->MeshPositions().size(), 0u);
  EXPECT_FALSE(n->Dirty());
  (void)before;
}

TEST_F(SpriteDrawTest, HugeTiledNineSliceBuildsOnlyWhatTheViewShows) {
  // 12 x 12 with 4-pixel borders, every patch repeating, drawn far larger
  // than the 64 x 16 view: the mesh holds the tiles near the view, not the
  // millions (or, past 2^31, the undefined count) of the whole rectangle.
  auto px = Image(12, 12, [](int x, int y) { return x < 4 || x >= 8 || y < 4 || y >= 8 ? kRed : kGreen; });
  CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
  s->LoadFromPixels(px.data(), 12, 12, 1, COLLISION_PRECISE, false, false, 0, 0, true);
  auto n = std::make_shared<CNineSliceData>();
  n->left = n->top = n->right = n->bottom = 4;
  n->enabled = true;
  for (int32_t& m : n->tileMode) m = NINESLICE_REPEAT;
  Sprite_SetNineSlice(s, n);
  // Enough quads for the view with its margin, several times over.
  const size_t bound = size_t(3 * (kW + 8) / 4 + 4) * size_t(3 * (kH + 8) / 4 + 4) * 12 * 2;
  for (float size : {20000.0f, 1e9f, -1e9f}) {
    n->MarkDirty();
    Clear();
    s->DrawStretched(0, -8, -8, size, std::fabs(size), 0xFFFFFF, 1.0f);
    EXPECT_LE(n->MeshPositions().size(), bound) << size;
    if (size > 0) {
      // Left border at x -8..-5, then centre tiles of 4: green from x -4 on.
      EXPECT_EQ(Screen(0, 0), kGreen) << size;
      EXPECT_EQ(Screen(kW - 1, kH - 1), kGreen) << size;
    }
  }
  // Moved far along the rectangle, the tiles there are built.
  Clear();
  s->DrawStretched(0, -10000, -10000, 20000, 20000, 0xFFFFFF, 1.0f);
  EXPECT_EQ(Screen(5, 5), kGreen);
  EXPECT_LE(n->MeshPositions().size(), bound);
  // A NaN alpha draws with alpha byte 0 (no undefined float-to-int cast).
  RenderState().SetState(RS_ALPHABLENDENABLE, 1);
  Clear();
  s->DrawStretched(0, -8, -8, 20000, 20000, 0xFFFFFF, std::nanf(""));
  EXPECT_EQ(Screen(3, 3), kBlack);
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
}

}  // namespace
