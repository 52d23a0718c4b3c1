// Frame bitmaps and the sprite loaders that do not decode image files: frames
// read back from a packer-built sprite's texture page (trimmed and enlarged
// entries placed in the full frame), duplicating a data-file sprite into
// frames of its own, copies of sprites that live only in their textures,
// merging sprites and adding frames from plain images, one-frame sprites from
// plain images, and compressed images (DDS of every header layout, BC3 and BC7
// blocks, ASTC) with headers that lie about their sizes refused.
#include <gtest/gtest.h>

#include <astcenc.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drawing/draw_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/compressed_image.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/image_fixtures.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "packer/texture_chunk.h"
#include "runner/texture_pages.h"
#include "sprite_fixture.h"
#include "support/capture_console.h"
#include "support/dds_file.h"
#include "support/test_values.h"
#include "support/headless_gpu.h"

namespace {

using Pixels = std::vector<uint8_t>;
using testdds::DdsFile;
using testdds::FourCC;

// The page: 8 x 4, every pixel a colour of its own, all opaque.
constexpr int kPageW = 8, kPageH = 4;
uint32_t PagePixel(int x, int y) { return 0xFF000000u | uint32_t(40 + x * 25) | uint32_t(30 + y * 50) << 8 | 0x770000u; }

Pixels Rgba(uint32_t c) { return {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)}; }

// w x h RGBA pixels from a colour function (0xAABBGGRR words).
template <class F>
Pixels Image(int w, int h, F colour) {
  Pixels px;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      Pixels c = Rgba(colour(x, y));
      px.insert(px.end(), c.begin(), c.end());
    }
  return px;
}

uint32_t At(const uint8_t* px, int w, int x, int y) {
  const uint8_t* p = px + (size_t(y) * size_t(w) + size_t(x)) * 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t At(const CBitmap32& b, int x, int y) { return At(b.Pixels(), b.Width(), x, y); }

// The whole of texture `index` read back.
Pixels TexturePixels(int index, int* w, int* h) {
  GPUTexture* t = GR_Texture_GetGPU(index);
  if (!t) return {};
  *w = t->width, *h = t->height;
  auto block = GR_D3D_GetTexturePixels(t, 0, 0, t->width, t->height);
  if (!block) return {};
  return Pixels(block.get(), block.get() + size_t(t->width) * size_t(t->height) * 4);
}

int32_t AddPage(const TexturePage& page) { return Texture_AddPage(page.blob, page.blobSize); }

class SpriteLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, 32, 32));
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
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

  // Packs the page and its items with the sprites and reads them in.
  void LoadPacked(const std::vector<packer::SpriteDesc>& sprites,
                  const std::vector<packer::TexturePageItemDesc>& items) {
    packer::DataFile file;
    ASSERT_TRUE(file.AddChunk("STRG"));
    auto pages = std::make_shared<packer::SpritePageItems>();
    pages->items = items;
    ASSERT_TRUE(packer::Chunk_AddSprites(file, sprites, pages));
    ASSERT_TRUE(packer::Chunk_AddSpritePageItems(file, pages));
    std::vector<std::vector<uint8_t>> rows(kPageH);
    for (int y = 0; y < kPageH; y++)
      for (int x = 0; x < kPageW; x++) {
        Pixels c = Rgba(PagePixel(x, y));
        rows[size_t(y)].insert(rows[size_t(y)].end(), c.begin(), c.end());
      }
    packer::TexturePageDesc page;
    page.image = fixture::Png(kPageW, kPageH, rows, fixture::PngOptions{});
    page.width = kPageW, page.height = kPageH;
    ASSERT_TRUE(packer::Chunk_AddTexturePages(file, {page}));
    packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    image = packed.image;
    TexturePages_SetTextureHook(AddPage);
    ASSERT_TRUE(TPAG_Load(sprite_fixture::View(image, "TPAG")));
    ASSERT_TRUE(TXTR_Load(sprite_fixture::View(image, "TXTR")));
    ASSERT_TRUE(Sprite_Load(sprite_fixture::View(image, "SPRT")));
  }

  // "vdk_spr_pair": 4 x 4, frame 0 the page's left square as is, frame 1 the
  // 2 x 3 area at page (4, 0) trimmed into the frame at (1, 1).
  // "vdk_spr_small": 2 x 2 stored, drawn doubled into a 4 x 4 frame.
  void LoadPair() {
    packer::SpriteDesc pair = sprite_fixture::Bitmap("vdk_spr_pair", 4, 4, 2);
    packer::SpriteDesc small = sprite_fixture::Bitmap("vdk_spr_small", 4, 4, 0);
    small.frames = {2};
    packer::TexturePageItemDesc whole{0, 0, 4, 4, 0, 0, 4, 4, 4, 4, 0};
    packer::TexturePageItemDesc trimmed{4, 0, 2, 3, 1, 1, 2, 3, 4, 4, 0};
    packer::TexturePageItemDesc doubled{6, 0, 2, 2, 0, 0, 4, 4, 2, 2, 0};
    LoadPacked({pair, small}, {whole, trimmed, doubled});
  }

  // A run-time sprite from a strip of `frames` frames, each w x h.
  CSprite* RunTime(int w, int h, int frames, uint32_t (*colour)(int, int)) {
    Pixels px = Image(w * frames, h, colour);
    CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
    s->LoadFromPixels(px.data(), w * frames, h, frames, COLLISION_PRECISE, false, false, 0, 0, true);
    return s;
  }

  std::vector<uint8_t> image;
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

// ---------------------------------------------------------------------------
// Frames read back from the pages
// ---------------------------------------------------------------------------

TEST_F(SpriteLoadTest, ReadBackFramesEqualThePackedPixelsAtTheirTargetOffsets) {
  LoadPair();
  CSprite* pair = Sprite_Get(Sprite_Find("vdk_spr_pair"));
  ASSERT_NE(pair, nullptr);
  ASSERT_TRUE(pair->GenerateBitmaps());
  ASSERT_EQ(pair->m_bitmaps.size(), 2u);
  const CBitmap32& f0 = *pair->m_bitmaps[0];
  const CBitmap32& f1 = *pair->m_bitmaps[1];
  ASSERT_EQ(f0.Width(), 4);
  ASSERT_EQ(f1.Width(), 4);
  ASSERT_EQ(f1.Height(), 4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      EXPECT_EQ(At(f0, x, y), PagePixel(x, y)) << x << "," << y;
      // Outside the trimmed area the frame is clear.
      bool inside = x >= 1 && x < 3 && y >= 1 && y < 4;
      EXPECT_EQ(At(f1, x, y), inside ? PagePixel(4 + x - 1, y - 1) : 0u) << x << "," << y;
    }
  // A copy of a frame bitmap for saving; none out of range.
  auto copy = pair->GetFrameBitmapCopy(1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->width, 4);
  EXPECT_EQ(At(copy->pixels.data(), 4, 1, 1), PagePixel(4, 0));
  EXPECT_EQ(pair->GetFrameBitmapCopy(2), nullptr);
  EXPECT_EQ(pair->GetFrameBitmapCopy(-1), nullptr);

  // An entry stored at half size is enlarged to its target by the nearest pixel.
  CSprite* small = Sprite_Get(Sprite_Find("vdk_spr_small"));
  ASSERT_TRUE(small->GenerateBitmaps());
  const CBitmap32& s0 = *small->m_bitmaps[0];
  ASSERT_EQ(s0.Width(), 4);
  ASSERT_EQ(s0.Height(), 4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(At(s0, x, y), PagePixel(6 + x / 2, y / 2)) << x << "," << y;
}

TEST_F(SpriteLoadTest, FramesThatCannotBeReadBackStopTheGeneration) {
  LoadPair();
  CSprite* pair = Sprite_Get(Sprite_Find("vdk_spr_pair"));
  // An entry reaching past its page, and one with no size, read nothing.
  TPE outside = *pair->m_tpes[0];
  outside.x = kPageW - 1;
  TPE empty = *pair->m_tpes[0];
  empty.w = 0;
  std::vector<TPE*> saved = pair->m_tpes;
  pair->m_tpes = {saved[0], &outside};
  EXPECT_FALSE(pair->GenerateBitmaps());
  ASSERT_EQ(pair->m_bitmaps.size(), 2u);
  EXPECT_NE(pair->m_bitmaps[0], nullptr);  // the frames read so far stay
  EXPECT_EQ(pair->m_bitmaps[1], nullptr);
  pair->m_tpes = {&empty, saved[1]};
  EXPECT_EQ(GenerateBitmapDataForFrame(pair, 0), nullptr);
  EXPECT_EQ(GenerateBitmapDataForFrame(pair, 2), nullptr);
  EXPECT_EQ(GenerateBitmapDataForFrame(pair, -1), nullptr);
  pair->m_tpes = saved;
  pair->m_bitmaps.clear();

  // A page in another format than RGBA8 is an error.
  const uint8_t px[8] = {};
  int other = GR_Texture_CreateFromPixels(2, 2, px, sizeof px, 11, 0);
  TPE entry{0, 0, 2, 2, 0, 0, 2, 2, 2, 2, int16_t(other)};
  pair->m_tpes = {&entry, &entry};
  testvalues::RaisedCapture raised;
  EXPECT_EQ(GenerateBitmapDataForFrame(pair, 0), nullptr);
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_NE(raised.messages[0].find("GenerateBitmapDataForFrame() - can't use texture with format"), std::string::npos);
  EXPECT_NE(raised.messages[0].find("must be surface_rgba8unorm"), std::string::npos);
  pair->m_tpes = saved;
}

TEST_F(SpriteLoadTest, DuplicateOfADataFileSpriteHasItsOwnBitmapsAndTextures) {
  LoadPair();
  const int32_t original = Sprite_Find("vdk_spr_pair");
  const int32_t copyIndex = Sprite_Duplicate(original);
  ASSERT_GE(copyIndex, 0);
  CSprite* copy = Sprite_Get(copyIndex);
  Sprite_DuplicateOwnFrames(copy);
  CSprite* source = Sprite_Get(original);
  ASSERT_EQ(copy->m_bitmaps.size(), 2u);
  ASSERT_TRUE(copy->m_ownsTpes);
  ASSERT_EQ(copy->m_textures.size(), 2u);
  for (int f = 0; f < 2; f++) {
    TPE* mine = copy->m_tpes[size_t(f)];
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, source->m_tpes[size_t(f)]);
    EXPECT_EQ(mine->tp, copy->m_textures[size_t(f)]);
    EXPECT_NE(mine->tp, source->m_tpes[size_t(f)]->tp);
    // Full-frame entries over the frame's own texture.
    EXPECT_EQ(mine->CropWidth, 4);
    EXPECT_EQ(mine->ow, 4);
    int w = 0, h = 0;
    Pixels px = TexturePixels(copy->m_textures[size_t(f)], &w, &h);
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 4);
    EXPECT_EQ(At(px.data(), w, 1, 1), f == 0 ? PagePixel(1, 1) : PagePixel(4, 0));
    EXPECT_EQ(At(px.data(), w, 0, 0), f == 0 ? PagePixel(0, 0) : 0u);
  }
  // Precise collision: the copy's masks are its own, over its box.
  EXPECT_TRUE(copy->m_masksOwned);
  // The copy's textures die with it; the original still draws from its page.
  const int copyTexture = copy->m_textures[0];
  ASSERT_TRUE(Sprite_Delete(copyIndex));
  EXPECT_EQ(GR_Texture_Exists(copyTexture), nullptr);
  EXPECT_NE(GR_Texture_GetGPU(source->m_tpes[0]->tp), nullptr);

  // A frame stored at half size keeps drawing at its target size.
  CSprite* small = Sprite_Get(Sprite_Duplicate(Sprite_Find("vdk_spr_small")));
  Sprite_DuplicateOwnFrames(small);
  ASSERT_TRUE(small->m_ownsTpes);
  EXPECT_EQ(small->m_tpes[0]->w, 4);
  EXPECT_EQ(small->m_tpes[0]->CropWidth, 8);
  EXPECT_EQ(small->m_tpes[0]->ow, 8);
}

TEST_F(SpriteLoadTest, BoxesAndMasksOfSpritesWithoutBitmapsReadTheFramesBack) {
  // 4 x 2, visible at x 1..2 only.
  Pixels px = Image(4, 2, [](int x, int) { return x == 1 || x == 2 ? 0xFF0000FFu : 0u; });
  CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
  ASSERT_TRUE(s->LoadFromPixels(px.data(), 4, 2, 1, COLLISION_PRECISE, true, false, 0, 0, true));
  s->m_bitmaps.clear();  // as a sprite that lives in its textures
  s->m_bbox = {};
  s->ComputeBoundingBox();
  EXPECT_FLOAT_EQ(s->m_bbox.left, 1.0f);
  EXPECT_FLOAT_EQ(s->m_bbox.right, 2.0f);
  EXPECT_FLOAT_EQ(s->m_bbox.bottom, 1.0f);
  EXPECT_TRUE(s->m_bitmaps.empty());  // made for the moment only
  s->GenerateMasks(true, BBOX_AUTOMATIC, 0, 0, 0, 0, MASK_PRECISE, 0);
  EXPECT_TRUE(s->m_bitmaps.empty());
  const uint8_t* mask = s->GetCollisionMask(0);
  ASSERT_NE(mask, nullptr);
  // Two solid pixels a row (the bits past the box's right edge are never read).
  EXPECT_EQ(mask[0] & 0xC0, 0xC0);
  EXPECT_EQ(mask[1] & 0xC0, 0xC0);
  // Entries of frames read back for the moment are not cut.
  EXPECT_EQ(s->m_tpes[0]->w, 4);
}

TEST_F(SpriteLoadTest, AutomaticMasksCutOwnEntriesToTheVisiblePixels) {
  // Frame 0 visible at x 1..2, y 1; frame 1 empty.
  Pixels px = Image(8, 2, [](int x, int y) { return (x == 1 || x == 2) && y == 1 ? 0xFF00FF00u : 0u; });
  CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
  ASSERT_TRUE(s->LoadFromPixels(px.data(), 8, 2, 2, COLLISION_PRECISE, true, false, 0, 0, true));
  for (int run = 0; run < 2; run++) {
    s->GenerateMasks(true, BBOX_AUTOMATIC, 0, 0, 0, 0, MASK_PRECISE, 0);
    const TPE& a = *s->m_tpes[0];
    EXPECT_EQ(a.x, 1) << run;
    EXPECT_EQ(a.y, 1) << run;
    EXPECT_EQ(a.w, 2) << run;
    EXPECT_EQ(a.h, 1) << run;
    EXPECT_EQ(a.xoffset, 1) << run;
    EXPECT_EQ(a.yoffset, 1) << run;
    EXPECT_EQ(a.CropWidth, 2) << run;
    EXPECT_EQ(a.ow, 4) << run;
    const TPE& b = *s->m_tpes[1];
    EXPECT_EQ(b.xoffset, 0) << run;
    EXPECT_EQ(b.CropWidth, 1) << run;
    EXPECT_EQ(b.CropHeight, 1) << run;
  }
  // The cut frame still reads back as the whole frame.
  auto frame = GenerateBitmapDataForFrame(s, 0);
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(frame->Width(), 4);
  EXPECT_EQ(At(*frame, 2, 1), 0xFF00FF00u);
  EXPECT_EQ(At(*frame, 0, 0), 0u);
}

// ---------------------------------------------------------------------------
// Copies, merges and added frames
// ---------------------------------------------------------------------------

uint32_t Stripes(int x, int) { return x < 2 ? 0xFF0000FFu : 0xFF00FF00u; }
uint32_t Blue(int, int) { return 0xFFFF0000u; }

TEST_F(SpriteLoadTest, CopyOfASpriteLivingInItsTexturesDuplicatesThem) {
  CSprite* source = RunTime(4, 2, 1, Stripes);
  // Only textures and owned entries, as an asynchronous load leaves a sprite.
  source->m_bitmaps.clear();
  CSprite* copy = Sprite_Get(Sprite_CreateNew(nullptr));
  copy->Assign(*source);
  ASSERT_EQ(copy->m_numFrames, 1);
  ASSERT_EQ(copy->m_textures.size(), 1u);
  EXPECT_NE(copy->m_textures[0], source->m_textures[0]);
  ASSERT_NE(copy->m_tpes[0], nullptr);
  EXPECT_EQ(copy->m_tpes[0]->tp, copy->m_textures[0]);
  int w = 0, h = 0;
  Pixels px = TexturePixels(copy->m_textures[0], &w, &h);
  ASSERT_EQ(w, 4);
  EXPECT_EQ(At(px.data(), w, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(At(px.data(), w, 3, 1), 0xFF00FF00u);
  // An entry whose texture is not the source's own is logged and points nowhere.
  source->m_ownedTpes[0].tp = 999;
  copy->Assign(*source);
  EXPECT_TRUE(debug.Has("CSprite::Assign() Error duplicating TPE data for sprite "));
  EXPECT_EQ(copy->m_tpes[0]->tp, -1);
}

TEST_F(SpriteLoadTest, MergeScalesTheAddedFramesToTheDestination) {
  LoadPair();  // the data file's sprites come first in the table
  CSprite* dest = RunTime(4, 2, 1, Stripes);
  CSprite* source = RunTime(2, 1, 2, Blue);
  dest->AddFromSprite(*source);
  ASSERT_EQ(dest->m_numFrames, 3);
  ASSERT_EQ(dest->m_bitmaps.size(), 3u);
  ASSERT_EQ(dest->m_textures.size(), 3u);
  ASSERT_EQ(dest->m_tpes.size(), 3u);
  for (int f = 1; f < 3; f++) {
    const CBitmap32& b = *dest->m_bitmaps[size_t(f)];
    ASSERT_EQ(b.Width(), 4);
    ASSERT_EQ(b.Height(), 2);
    EXPECT_EQ(At(b, 3, 1), 0xFFFF0000u);
    EXPECT_EQ(dest->m_tpes[size_t(f)]->tp, dest->m_textures[size_t(f)]);
  }
  EXPECT_EQ(At(*dest->m_bitmaps[0], 0, 0), 0xFF0000FFu);
  // A sprite merged into itself doubles its frames.
  dest->AddFromSprite(*dest);
  EXPECT_EQ(dest->m_numFrames, 6);
  EXPECT_EQ(At(*dest->m_bitmaps[3], 0, 0), 0xFF0000FFu);

  // A data-file destination is refused and left as it was.
  CSprite* packed = Sprite_Get(Sprite_Find("vdk_spr_pair"));
  testvalues::RaisedCapture raised;
  packed->AddFromSprite(*source);
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0],
            "sprite_merge() requires the destination sprite to have been either duplicated or loaded dynamically");
  EXPECT_EQ(packed->m_numFrames, 2);
}

TEST_F(SpriteLoadTest, MergeIntoASpriteWithoutBitmapsCopiesEntriesAndTextures) {
  LoadPair();
  // A copy that still shares the data file's entries has no bitmaps.
  CSprite* dest = Sprite_Get(Sprite_CreateNew(nullptr));
  dest->Assign(*Sprite_Get(Sprite_Find("vdk_spr_pair")));
  ASSERT_TRUE(dest->m_bitmaps.empty());
  CSprite* source = RunTime(2, 2, 1, Blue);  // half the destination's size
  dest->AddFromSprite(*source);
  ASSERT_EQ(dest->m_numFrames, 3);
  ASSERT_TRUE(dest->m_ownsTpes);
  ASSERT_EQ(dest->m_tpes.size(), 3u);
  // The destination's own entries were copied; the page is still theirs.
  EXPECT_EQ(dest->m_tpes[1]->xoffset, 1);
  EXPECT_EQ(dest->m_tpes[0]->tp, Sprite_Get(Sprite_Find("vdk_spr_pair"))->m_tpes[0]->tp);
  // The added frame: target scaled by 2, over a duplicate of the source's texture.
  const TPE* added = dest->m_tpes[2];
  EXPECT_EQ(added->CropWidth, 4);
  EXPECT_EQ(added->CropHeight, 4);
  EXPECT_NE(added->tp, source->m_textures[0]);
  int w = 0, h = 0;
  Pixels px = TexturePixels(added->tp, &w, &h);
  ASSERT_EQ(w, 2);
  EXPECT_EQ(At(px.data(), w, 1, 1), 0xFFFF0000u);
  // The box grew to the source's scaled box.
  EXPECT_FLOAT_EQ(dest->m_bbox.right, 3.0f);
  // Frames read back from the merged sprite show the source's pixels enlarged.
  auto frame = GenerateBitmapDataForFrame(dest, 2);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->Width(), 4);
  EXPECT_EQ(At(*frame, 3, 3), 0xFFFF0000u);
}

TEST_F(SpriteLoadTest, FramesAddedFromPlainImagesAreScaledToTheSprite) {
  CSprite* s = RunTime(4, 2, 1, Stripes);
  s->m_transparent = true;
  TBitmap image;
  image.width = 2, image.height = 1;
  // Left pixel transparent, right one blue.
  image.pixels = {0, 0, 0, 0, 0, 0, 255, 255};
  s->AddFromSurface(image, false, false, true);
  ASSERT_EQ(s->m_numFrames, 2);
  ASSERT_EQ(s->m_bitmaps.size(), 2u);
  const CBitmap32& added = *s->m_bitmaps[1];
  ASSERT_EQ(added.Width(), 4);
  ASSERT_EQ(added.Height(), 2);
  EXPECT_EQ(At(added, 0, 1), 0u);
  EXPECT_EQ(At(added, 2, 0), 0xFFFF0000u);
  ASSERT_EQ(s->m_tpes.size(), 2u);
  EXPECT_EQ(s->m_tpes[1]->tp, s->m_textures[1]);
  int w = 0, h = 0;
  Pixels px = TexturePixels(s->m_textures[1], &w, &h);
  EXPECT_EQ(At(px.data(), w, 3, 1), 0xFFFF0000u);
  // Without keeping alpha the image is taken opaque.
  s->AddFromSurface(image, false, false, false);
  EXPECT_EQ(s->m_bitmaps[2]->Alpha(0, 0), 255);
  // An empty sprite takes the image's size.
  CSprite* empty = Sprite_Get(Sprite_CreateNew(nullptr));
  empty->AddFromSurface(image, false, false, true);
  EXPECT_EQ(empty->m_width, 2);
  EXPECT_EQ(empty->m_numFrames, 1);
  EXPECT_FLOAT_EQ(empty->m_bbox.right, 1.0f);
}

TEST_F(SpriteLoadTest, AStripCutsNoMoreFramesThanItHasColumns) {
  Pixels px = Image(3, 1, Blue);
  CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
  s->LoadFromPixels(px.data(), 3, 1, 2000000000, COLLISION_PRECISE, false, false, 0, 0, true);
  EXPECT_EQ(s->m_numFrames, 3);
  EXPECT_EQ(s->m_width, 1);
  ASSERT_EQ(s->m_bitmaps.size(), 3u);
  EXPECT_EQ(At(*s->m_bitmaps[2], 0, 0), 0xFFFF0000u);
}

TEST_F(SpriteLoadTest, OneFrameFromAPlainImageKeepsNameAndIndex) {
  const int32_t index = Sprite_CreateNew("vdk_spr_capture");
  CSprite* s = Sprite_Get(index);
  TBitmap image;
  image.width = 3, image.height = 2;
  // A green square on a red background (the bottom-left pixel is red).
  image.pixels = Image(3, 2, [](int x, int y) { return x == 1 && y == 0 ? 0xFF00FF00u : 0xFF0000FFu; });
  ASSERT_TRUE(s->LoadFromBitmap(image, COLLISION_PRECISE, true, false, false, 1, 1, false));
  EXPECT_EQ(s->m_index, index);
  EXPECT_STREQ(s->m_name, "vdk_spr_capture");
  EXPECT_EQ(s->m_numFrames, 1);
  EXPECT_EQ(s->m_width, 3);
  EXPECT_EQ(s->m_xorigin, 1);
  EXPECT_FALSE(s->m_preload);
  // The background went, so the box and the mask hold the green pixel only.
  EXPECT_EQ(s->m_bitmaps[0]->Alpha(0, 1), 0);
  EXPECT_FLOAT_EQ(s->m_bbox.left, 1.0f);
  EXPECT_FLOAT_EQ(s->m_bbox.right, 1.0f);
  EXPECT_FLOAT_EQ(s->m_bbox.bottom, 0.0f);
  ASSERT_TRUE(s->m_masksOwned);
  EXPECT_EQ(s->m_masks[0][0], 0x80);
  ASSERT_NE(s->m_tpes[0], nullptr);
  EXPECT_GE(s->m_textures[0], 0);
  TBitmap none;
  EXPECT_FALSE(s->LoadFromBitmap(none, COLLISION_PRECISE, true, false, false, 0, 0, false));
  EXPECT_EQ(s->m_numFrames, 0);
}

// ---------------------------------------------------------------------------
// Compressed images
// ---------------------------------------------------------------------------

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}



// Two BC3 blocks (an 8 x 4 image). Block 0: colours red / blue, rows use
// colour indices 0, 1, 2, 3; alpha end points 200 and 100, texel 15 takes
// index 1 and texel 14 index 2 (six sevenths of 200). Block 1: all red,
// alpha 255.
std::vector<uint8_t> Bc3Blocks() {
  std::vector<uint8_t> b = {200, 100, 0, 0, 0, 0, 0, 0x28,  // texels 14 and 15: bits 42..47
                            0x00, 0xF8, 0x1F, 0x00,          // c0 red 565, c1 blue 565
                            0x00, 0x55, 0xAA, 0xFF};         // rows: 0, 1, 2, 3
  std::vector<uint8_t> red = {255, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0};
  b.insert(b.end(), red.begin(), red.end());
  return b;
}

TEST(CompressedImageTest, DdsHeaderLayoutsAndTheirPixelData) {
  const std::vector<uint8_t> blocks = Bc3Blocks();
  struct Case {
    const char* what;
    uint32_t code;
    int dxgi;
    int format;
    size_t offset;
  };
  const Case cases[] = {
      {"DXT5", FourCC("DXT5"), -1, kTexFormatDXT5, 128},
      {"DX10 BC7", FourCC("DX10"), 98, kTexFormatBC7, 148},
      {"DX10 other", FourCC("DX10"), 28, kTexFormatUnknown, 148},
      {"all bits set", 0xFFFFFFFFu, -1, kTexFormatASTC, 128},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = DdsFile(8, 4, c.code, c.dxgi, blocks);
    DDSHeader h;
    ASSERT_TRUE(DDS_ReadHeader(file.data(), file.size(), &h)) << c.what;
    EXPECT_EQ(h.width, 8) << c.what;
    EXPECT_EQ(h.height, 4) << c.what;
    EXPECT_EQ(h.format, c.format) << c.what;
    EXPECT_EQ(h.dataOffset, c.offset) << c.what;
    EXPECT_EQ(DDS_CopyPixelData(file.data(), file.size()), blocks) << c.what;
  }
}

TEST(CompressedImageTest, DdsHeadersThatLieAreRefused) {
  const std::vector<uint8_t> blocks = Bc3Blocks();
  const std::vector<uint8_t> good = DdsFile(8, 4, FourCC("DXT5"), -1, blocks);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  const Case cases[] = {
      {"header size", 4, 100},     {"pixel format size", 76, 24}, {"no code flag", 80, 0x40},
      {"zero width", 16, 0},       {"huge height", 12, 0x40000},  {"more blocks than data", 16, 12},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f = good;
    Put32(f, c.at, c.value);
    DDSHeader h;
    EXPECT_FALSE(DDS_ReadHeader(f.data(), f.size(), &h)) << c.what;
    EXPECT_TRUE(DDS_CopyPixelData(f.data(), f.size()).empty()) << c.what;
  }
  // Cut short: inside the header, before the extended header, before the blocks.
  EXPECT_FALSE(DDS_ReadHeader(good.data(), 127, nullptr));
  std::vector<uint8_t> ext = DdsFile(8, 4, FourCC("DX10"), 98, {});
  DDSHeader h;
  EXPECT_FALSE(DDS_ReadHeader(ext.data(), 140, &h));
  EXPECT_FALSE(DDS_ReadHeader(ext.data(), ext.size(), &h));  // BC7 with no blocks
  EXPECT_FALSE(DDS_ReadHeader(good.data(), good.size() - 1, &h));
}

TEST_F(SpriteLoadTest, DxtFiveSpriteIsOneFrameExpandedForDrawing) {
  std::vector<uint8_t> file = DdsFile(8, 4, FourCC("DXT5"), -1, Bc3Blocks());
  const int32_t index = Sprite_CreateNew("vdk_spr_dds");
  CSprite* s = Sprite_Get(index);
  ASSERT_TRUE(s->LoadFromImageData(file.data(), int32_t(file.size()), 1, COLLISION_RECTANGLE, false, false, 3, 2,
                                   false));
  EXPECT_STREQ(s->m_name, "vdk_spr_dds");
  EXPECT_EQ(s->m_numFrames, 1);
  EXPECT_EQ(s->m_compressedFormat, kTexFormatDXT5);
  EXPECT_EQ(s->m_width, 8);
  EXPECT_EQ(s->m_height, 4);
  EXPECT_EQ(s->m_xorigin, 3);
  EXPECT_EQ(s->m_collisionKind, uint32_t(COLLISION_RECTANGLE));
  ASSERT_EQ(s->m_bitmaps.size(), 1u);
  EXPECT_TRUE(s->m_bitmaps[0]->IsCompressed());
  EXPECT_FALSE(s->m_bitmaps[0]->IsValid());
  ASSERT_NE(s->m_tpes[0], nullptr);
  EXPECT_EQ(s->m_tpes[0]->CropWidth, 8);
  int w = 0, h = 0;
  Pixels px = TexturePixels(s->m_textures[0], &w, &h);
  ASSERT_EQ(w, 8);
  ASSERT_EQ(h, 4);
  EXPECT_EQ(At(px.data(), w, 0, 0), 0xC80000FFu);  // red, alpha 200
  EXPECT_EQ(At(px.data(), w, 2, 1), 0xC8FF0000u);  // blue
  EXPECT_EQ(At(px.data(), w, 1, 2), 0xC85500AAu);  // two thirds red
  EXPECT_EQ(At(px.data(), w, 0, 3), 0xC8AA0055u);  // two thirds blue
  EXPECT_EQ(At(px.data(), w, 3, 3), 0x64AA0055u);  // alpha 100
  EXPECT_EQ(At(px.data(), w, 2, 3), 0xB9AA0055u);  // alpha 185
  EXPECT_EQ(At(px.data(), w, 7, 3), 0xFF0000FFu);
  // A readable copy of the frame comes from its texture.
  auto frame = GenerateBitmapDataForFrame(s, 0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(At(*frame, 5, 1), 0xFF0000FFu);
  // Duplicates keep the compressed frame and make their own texture.
  CSprite* copy = Sprite_Get(Sprite_Duplicate(index));
  ASSERT_GE(copy->m_textures[0], 0);
  EXPECT_NE(copy->m_textures[0], s->m_textures[0]);

  // A lying header leaves the sprite as it was.
  Put32(file, 16, 4000);
  EXPECT_FALSE(s->LoadFromImageData(file.data(), int32_t(file.size()), 1, COLLISION_PRECISE, false, false, 0, 0,
                                    false));
  EXPECT_EQ(s->m_width, 8);
  EXPECT_EQ(s->m_collisionKind, uint32_t(COLLISION_RECTANGLE));
}

TEST_F(SpriteLoadTest, CompressedFormatsThisDeviceCannotExpandLoadWithoutATexture) {
  // A DX10 header naming a format with no block decoder here: the data is
  // kept, but not drawn.
  std::vector<uint8_t> file = DdsFile(4, 4, FourCC("DX10"), 28, std::vector<uint8_t>(64, 0x5A));
  CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
  ASSERT_TRUE(s->LoadFromDDS(file.data(), int32_t(file.size()), COLLISION_PRECISE, 0, 0));
  EXPECT_EQ(s->m_compressedFormat, kTexFormatUnknown);
  EXPECT_EQ(s->m_numFrames, 1);
  EXPECT_EQ(s->m_textures[0], -1);
  EXPECT_TRUE(debug.Has("compressed texture format 0 can't be expanded for drawing"));
}

// Writes `bits` bits of `v` into a block from bit `at` on, lowest bit first.
void PutBits(uint8_t* block, int at, uint32_t v, int bits) {
  for (int i = 0; i < bits; i++)
    if (v >> i & 1) block[(at + i) / 8] |= uint8_t(1 << ((at + i) % 8));
}

TEST_F(SpriteLoadTest, Bc7SpriteIsOneFrameExpandedForDrawing) {
  // A 6 x 4 image of two BC7 blocks, the second cut after two columns.
  // Block 0, mode 6: red end points 0x7F with p-bit 1 (255) and 0; alpha
  // 0x7F at both ends (255 and 254); texel t takes index t. Block 1: the
  // reserved mode, transparent black.
  std::vector<uint8_t> blocks(32, 0);
  uint8_t* b = blocks.data();
  PutBits(b, 0, 0x40, 7);
  PutBits(b, 7, 0x7F, 7);   // red, first end
  PutBits(b, 49, 0x7F, 7);  // alpha, first end
  PutBits(b, 56, 0x7F, 7);  // alpha, second end
  PutBits(b, 63, 1, 1);     // p-bit of the first end
  for (int t = 1; t < 16; t++) PutBits(b, 65 + 4 * t - 1, uint32_t(t), 4);  // texel 0 stores 3 bits
  std::vector<uint8_t> file = DdsFile(6, 4, FourCC("DX10"), 98, blocks);
  CSprite* s = Sprite_Get(Sprite_CreateNew("vdk_spr_bc7"));
  ASSERT_TRUE(s->LoadFromImageData(file.data(), int32_t(file.size()), 1, COLLISION_PRECISE, false, false, 0, 0,
                                   false));
  EXPECT_EQ(s->m_compressedFormat, kTexFormatBC7);
  EXPECT_EQ(s->m_width, 6);
  EXPECT_EQ(s->m_height, 4);
  int w = 0, h = 0;
  Pixels px = TexturePixels(s->m_textures[0], &w, &h);
  ASSERT_EQ(w, 6);
  ASSERT_EQ(h, 4);
  EXPECT_EQ(At(px.data(), w, 0, 0), 0xFF0101FFu);  // the first end, p-bit in every channel
  EXPECT_EQ(At(px.data(), w, 1, 2), 0xFE000068u);  // index 9: 38/64 towards the second end
  EXPECT_EQ(At(px.data(), w, 3, 3), 0xFE000000u);  // index 15: the second end
  EXPECT_EQ(At(px.data(), w, 4, 0), 0u);
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(Texture_DecodeCompressed(kTexFormatBC7, 6, 4, blocks.data(), blocks.size(), &decoded));
  EXPECT_EQ(px, decoded);
  // A readable copy of the frame comes from its texture.
  auto frame = GenerateBitmapDataForFrame(s, 0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(At(*frame, 1, 2), 0xFE000068u);
}

// An ASTC file of w x h pixels made by the codec library from `rgba`.
std::vector<uint8_t> Astc(int w, int h, Pixels rgba) {
  astcenc_config config;
  EXPECT_EQ(astcenc_config_init(ASTCENC_PRF_LDR, 4, 4, 1, ASTCENC_PRE_FASTEST, 0, &config), ASTCENC_SUCCESS);
  astcenc_context* context = nullptr;
  EXPECT_EQ(astcenc_context_alloc(&config, 1, &context), ASTCENC_SUCCESS);
  void* slice = rgba.data();
  astcenc_image image{unsigned(w), unsigned(h), 1, ASTCENC_TYPE_U8, &slice};
  const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
  std::vector<uint8_t> blocks(size_t((w + 3) / 4) * size_t((h + 3) / 4) * 16);
  EXPECT_EQ(astcenc_compress_image(context, &image, &swizzle, blocks.data(), blocks.size(), 0), ASTCENC_SUCCESS);
  astcenc_context_free(context);
  std::vector<uint8_t> f = {0x13, 0xAB, 0xA1, 0x5C, 4, 4, 1,
                            uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16),
                            1, 0, 0};
  f.insert(f.end(), blocks.begin(), blocks.end());
  return f;
}

TEST_F(SpriteLoadTest, AstcSpriteIsOneFrameExpandedForDrawing) {
  // Left block opaque red, right block clear.
  std::vector<uint8_t> file = Astc(8, 4, Image(8, 4, [](int x, int) { return x < 4 ? 0xFF0000FFu : 0u; }));
  CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
  ASSERT_TRUE(s->LoadFromImageData(file.data(), int32_t(file.size()), 1, COLLISION_PRECISE, false, false, 0, 0,
                                   false));
  EXPECT_EQ(s->m_compressedFormat, kTexFormatASTC);
  EXPECT_EQ(s->m_width, 8);
  EXPECT_EQ(s->m_height, 4);
  int w = 0, h = 0;
  Pixels px = TexturePixels(s->m_textures[0], &w, &h);
  ASSERT_EQ(w, 8);
  EXPECT_EQ(At(px.data(), w, 1, 1), 0xFF0000FFu);
  EXPECT_EQ(At(px.data(), w, 6, 2) >> 24, 0u);

  // Headers that lie: an image larger than its blocks, a block size ASTC
  // does not have, a 3D image.
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {{"wider than its blocks", 7, 12}, {"block 7 x 4", 4, 7}, {"depth 2", 13, 2}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = file;
    bad[c.at] = c.value;
    CSprite* t = Sprite_Get(Sprite_CreateNew(nullptr));
    EXPECT_FALSE(t->LoadFromImageData(bad.data(), int32_t(bad.size()), 1, COLLISION_PRECISE, false, false, 0, 0,
                                      false))
        << c.what;
    EXPECT_EQ(t->m_numFrames, 0) << c.what;
  }
  EXPECT_FALSE(s->LoadFromImageData(file.data(), 15, 1, COLLISION_PRECISE, false, false, 0, 0, false));
}

}  // namespace

TEST_F(SpriteLoadTest, PlaceholderIsACircleOfTheDrawColour) {
  GR_Draw_InitCircleTable();
  GR_Draw_Set_Colour(0x0000FF);  // red (0xBBGGRR)
  const int32_t index = Sprite_CreateNew(nullptr);
  EXPECT_EQ(Sprite_MakePlaceholder(index), index);
  CSprite* s = Sprite_Get(index);
  ASSERT_EQ(s->m_numFrames, 1);
  ASSERT_EQ(s->m_bitmaps.size(), 1u);
  EXPECT_EQ(s->m_width, 64);
  EXPECT_EQ(s->m_height, 64);
  EXPECT_EQ(s->m_collisionKind, uint32_t(COLLISION_PRECISE));
  EXPECT_EQ(At(*s->m_bitmaps[0], 32, 32), 0xFF0000FFu);
  EXPECT_EQ(At(*s->m_bitmaps[0], 1, 1) >> 24, 0u);  // outside the circle
  // The index of no live sprite still draws, and loads nothing.
  EXPECT_EQ(Sprite_MakePlaceholder(9999), 9999);
}
