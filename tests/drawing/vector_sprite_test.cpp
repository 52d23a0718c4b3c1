// Vector sprites: the SWF and SVG payload readers over packer-written
// payloads (format words, bitmap lookup, ramps, bitmaps, damaged payloads)
// and the renderer on the software device (covered pixels, colour
// transforms, nested stencil masks, anti-aliasing fringes).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "drawing/draw_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "drawing/vector_sprite.h"
#include "drawing/vector_sprite_cache.h"
#include "gfx/clear.h"
#include "gfx/frame.h"
#include "gfx/image_fixtures.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "packer/vector_payload.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"
#include "support/test_values.h"

using namespace packer;

namespace {

constexpr int kW = 32, kH = 32;
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u;
constexpr float kTwips = 20.0f;

// One SWF item holding `shape`, placed once in one frame, bounds from the shape.
SwfPayloadDesc OneShapeSwf(VecShape shape, int32_t version = 8) {
  SwfPayloadDesc d;
  d.version = version;
  SwfItemDesc item;
  item.kind = 1;
  item.id = 1;
  item.shape = shape;
  d.items.push_back(item);
  d.bounds[0] = shape.left, d.bounds[1] = shape.right, d.bounds[2] = shape.top, d.bounds[3] = shape.bottom;
  SwfFrameDesc f;
  f.items.push_back(SwfPlacement{});
  f.items[0].item = 0;
  d.frames.push_back(f);
  return d;
}

// A shape in twips from pixel corners; fringe offsets are in shape units
// (the renderer scales them to screen pixels).
VecSubshape TwipRect(float x0, float y0, float x1, float y1, int fill, float fringe = 0) {
  return Vec_Rectangle(x0 * kTwips, y0 * kTwips, x1 * kTwips, y1 * kTwips, fill, fringe);
}

void SetSwfAA(bool on) {
  RValue result{}, arg = testvalues::Num(on ? 1 : 0);
  F_DrawEnableSwfAa(result, nullptr, nullptr, 1, &arg);
}

class VectorSpriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, kW, kH));
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    RenderState().SetState(RS_ALPHABLENDENABLE, 0);
    VectorMeshCache_Reset();
  }
  void TearDown() override {
    VertexBuilder_SetObserver(nullptr);
    GR_D3D_EndFrame(false);
    Sprite_FreeAll();
    VectorMeshCache_Reset();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
  }
  CSprite* NewSprite() { return Sprite_Get(Sprite_CreateNew(nullptr)); }
  CSprite* Swf(const SwfPayloadDesc& d, int xo = 0, int yo = 0) {
    CSprite* s = NewSprite();
    std::vector<uint8_t> bytes = Vector_WriteSwfPayload(d);
    EXPECT_TRUE(s->ReadSwfData(bytes.data(), bytes.size(), xo, yo));
    s->m_type = SPRITE_SWF;
    return s;
  }
  CSprite* Svg(const SvgPayloadDesc& d) {
    CSprite* s = NewSprite();
    std::vector<uint8_t> bytes = Vector_WriteSvgPayload(d);
    EXPECT_TRUE(s->ReadSvgData(bytes.data(), bytes.size(), 0, 0, d.word));
    s->m_type = SPRITE_SVG;
    return s;
  }
  uint32_t Screen(int x, int y) {
    VertexBuilder_Flush();
    uint32_t v = 0;
    GR_D3D_GetScreenPixel(x, y, &v);
    return v;
  }
  // Every screen pixel equals inside(x, y) ? in : out.
  template <class F>
  void ExpectPixels(F inside, uint32_t in, uint32_t out, const char* what) {
    int wrong = 0;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++) {
        uint32_t want = inside(x, y) ? in : out, got = Screen(x, y);
        if (got != want && wrong++ < 5) ADD_FAILURE() << what << " at " << x << "," << y << ": " << std::hex << got;
      }
  }
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

TEST_F(VectorSpriteTest, FormatWordDecidesWhichFringeArraysAreRead) {
  struct Case {
    int32_t version;
    uint32_t fringeEdges, lineFringeEdges;
  } cases[] = {{4, 0, 0}, {5, 4, 0}, {6, 4, 3}, {8, 4, 3}};
  for (const Case& c : cases) {
    VecSubshape sub = TwipRect(0, 0, 4, 4, 0, 1);
    sub.line = 0;
    sub.linePoints = {0, 0, 80, 0, 80, 10};
    sub.lineTriangles = {0, 1, 2};
    sub.lineFringeEdges = {0, 1, 1, 2, 2, 0};
    sub.lineFringeOffsets = {0, -1, 0, -1, 0, 1};
    VecShape shape = Vec_Shape({Vec_Solid(kRed)}, {sub});
    shape.groups[0].lineColours = {kBlue};
    SwfPayloadDesc d = OneShapeSwf(shape, c.version);
    d.frames.push_back(d.frames[0]);  // a second frame shows the reader stayed in step
    CSprite* s = Swf(d);
    ASSERT_TRUE(s->m_vector) << c.version;
    EXPECT_EQ(s->m_numFrames, 2) << c.version;
    const VectorShape& v = *s->m_vector->items[0].shape;
    const VectorSubshape& got = v.groups[0].subshapes[0];
    EXPECT_EQ(got.FringeEdgeCount(), c.fringeEdges) << c.version;
    EXPECT_EQ(got.LineFringeEdgeCount(), c.lineFringeEdges) << c.version;
    EXPECT_EQ(v.vertexCount, 3 * 3) << c.version;  // two fill triangles, one line triangle
    EXPECT_EQ(v.vertexCountAA, 3 * (3 + 2 * int(c.fringeEdges + c.lineFringeEdges))) << c.version;
  }
}

TEST_F(VectorSpriteTest, SwfReaderSetsSizeFramesBoxAndCullRadius) {
  SwfPayloadDesc d = OneShapeSwf(Vec_Shape({Vec_Solid(kRed)}, {TwipRect(0, 0, 30, 40, 0)}));
  d.bounds[0] = 0, d.bounds[1] = 30 * kTwips, d.bounds[2] = 0, d.bounds[3] = 40 * kTwips;
  CSprite* s = Swf(d, 0, 0);
  EXPECT_EQ(s->m_width, 30);
  EXPECT_EQ(s->m_height, 40);
  EXPECT_EQ(s->m_numFrames, 1);
  EXPECT_EQ(s->m_collisionKind, uint32_t(COLLISION_RECTANGLE));
  EXPECT_FLOAT_EQ(s->m_bbox.right, 30.0f);
  EXPECT_FLOAT_EQ(s->m_bbox.bottom, 40.0f);
  EXPECT_EQ(s->m_cullRadius, 50);  // the far corner (30, 40)
}

TEST_F(VectorSpriteTest, BitmapFillFindsOnlyAnEarlierItemWithItsId) {
  VecFill bitmapFill;
  bitmapFill.kind = 3;
  bitmapFill.bitmapId = 7;
  VecShape shape = Vec_Shape({bitmapFill}, {TwipRect(0, 0, 2, 2, 0)});
  SwfPayloadDesc d = OneShapeSwf(shape, 6);
  SwfItemDesc bitmap;
  bitmap.kind = 2;
  bitmap.id = 7;
  bitmap.bitmap.kind = 6;
  bitmap.bitmap.width = bitmap.bitmap.height = 1;
  bitmap.bitmap.blocks[0] = {1, 2, 3, 4};
  d.items.push_back(bitmap);
  SwfItemDesc later;
  later.kind = 1;
  later.id = 2;
  later.shape = shape;
  d.items.push_back(later);
  CSprite* s = Swf(d);
  ASSERT_TRUE(s->m_vector);
  EXPECT_EQ(s->m_vector->items[0].shape->groups[0].fills[0]->bitmapItem, -1);
  EXPECT_EQ(s->m_vector->items[2].shape->groups[0].fills[0]->bitmapItem, 1);
  EXPECT_GE(s->m_vector->items[1].texture, 0);
  EXPECT_TRUE(s->m_vector->items[0].shape->textured);
}

TEST_F(VectorSpriteTest, SvgFrameTableAndItsAbsenceBelowWordFour) {
  VecShape a = Vec_Shape({Vec_Solid(kRed)}, {Vec_Rectangle(0, 0, 10, 5, 0, 0)});
  VecShape b = Vec_Shape({Vec_Solid(kRed)}, {Vec_Rectangle(-2, 0, 4, 12, 0, 0)});
  SvgPayloadDesc old;
  old.word = 3;
  old.shapes = {a};
  CSprite* one = Svg(old);
  EXPECT_EQ(one->m_numFrames, 1);
  SvgPayloadDesc table;
  table.word = 4;
  table.frames = {1, 0, 1};
  table.shapes = {a, b};
  CSprite* three = Svg(table);
  EXPECT_EQ(three->m_numFrames, 3);
  EXPECT_EQ(three->m_width, 10);   // the widest shape
  EXPECT_EQ(three->m_height, 12);  // the tallest
  EXPECT_EQ(three->m_cullRadius, 13);  // ceil(|(4, 12)|) = ceil(12.65)
  float bounds[4];
  three->GetFrameBounds(0, bounds);
  EXPECT_FLOAT_EQ(bounds[0], -2.0f);
  EXPECT_FLOAT_EQ(bounds[3], 12.0f);
}

TEST_F(VectorSpriteTest, GradientRampSamples) {
  VectorFillStyle g;
  g.stops = {{0, 0x00000000u}, {255, 0xFFFFFFFFu}};
  struct Case {
    int t;
    uint32_t want;
  } cases[] = {
      {0, 0x00000000u}, {255, 0xFFFFFFFFu}, {-5, 0x00000000u}, {300, 0xFFFFFFFFu},
      // f = (128 << 8) / 255 = 128; each byte (255 x 128) >> 8 = 127.
      {128, 0x7F7F7F7Fu},
  };
  for (const Case& c : cases) EXPECT_EQ(Gradient_SampleRamp(g, c.t), c.want) << c.t;
  g.stops = {{100, kRed}, {200, kBlue}};
  EXPECT_EQ(Gradient_SampleRamp(g, 50), kRed);    // before the first stop
  EXPECT_EQ(Gradient_SampleRamp(g, 220), kBlue);  // past the last
  g.stops.clear();
  EXPECT_EQ(Gradient_SampleRamp(g, 10), 0u);
}

TEST_F(VectorSpriteTest, RadialRampCornersTakeTheLastStopAndTheCentreTheFirst) {
  VecFill radial;
  radial.kind = 2;
  radial.gradientKind = 1;
  radial.stops = {{0, kRed}, {255, kGreen}};
  CSprite* s = Swf(OneShapeSwf(Vec_Shape({radial}, {TwipRect(0, 0, 2, 2, 0)}), 6));
  ASSERT_TRUE(s->m_vector);
  int ramp = s->m_vector->items[0].shape->groups[0].fills[0]->rampTexture;
  ASSERT_GE(ramp, 0);
  ASSERT_TRUE(GR_Texture_Draw(ramp, 0, 0));
  EXPECT_EQ(Screen(0, 0), kGreen);  // the ramp's corner: distance 43.8 > 31
  ASSERT_TRUE(GR_Texture_Draw(ramp, -31, -31));
  EXPECT_EQ(Screen(0, 0), kRed);  // the centre pixel: distance 0
}

TEST_F(VectorSpriteTest, SwfBitmapKindsDecodeToTheirPixels) {
  auto readBitmap = [&](SwfBitmapDesc b, std::vector<uint8_t> tables = {}) -> int {
    SwfPayloadDesc d;
    d.version = 6;
    d.jpegTables = tables;
    SwfItemDesc item;
    item.kind = 2;
    item.id = 3;
    item.bitmap = b;
    d.items.push_back(item);
    CSprite* s = Swf(d);
    return s->m_vector ? s->m_vector->items[0].texture : -2;
  };
  auto firstPixel = [&](int texture) {
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    EXPECT_TRUE(GR_Texture_Draw(texture, 0, 0));
    return Screen(0, 0);
  };
  // Raw 4-byte pixels (b0, b1, b2, b3) become (b2, b1, b0, b3).
  SwfBitmapDesc raw;
  raw.kind = 6;
  raw.width = raw.height = 1;
  raw.blocks[0] = {0xFF, 0x00, 0x00, 0xFF};
  EXPECT_EQ(firstPixel(readBitmap(raw)), kBlue);
  // Palette indices, rows padded to 4 bytes; entries (c0, c1, c2, a).
  SwfBitmapDesc pal;
  pal.kind = 5;
  pal.width = 2, pal.height = 2;
  pal.blocks[0] = {1, 0, 0, 0, 0, 1, 0, 0};
  pal.blocks[2] = {0, 0, 0, 255, 0, 255, 0, 255};
  int t = readBitmap(pal);
  ASSERT_GE(t, 0);
  GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  GR_Texture_Draw(t, 0, 0);
  EXPECT_EQ(Screen(0, 0), kGreen);
  EXPECT_EQ(Screen(1, 0), kBlack);
  EXPECT_EQ(Screen(1, 1), kGreen);
  // A JPEG whose alpha plane comes as a zlib stream.
  std::vector<uint8_t> grey(4 * 4, 200);
  SwfBitmapDesc jpeg;
  jpeg.kind = 2;
  jpeg.blocks[0] = fixture::Jpeg(4, 4, 1, JCS_GRAYSCALE, false, grey);
  std::vector<uint8_t> alpha(16, 0);
  uLongf packedSize = compressBound(16);
  jpeg.blocks[1].resize(packedSize);
  compress(jpeg.blocks[1].data(), &packedSize, alpha.data(), 16);
  jpeg.blocks[1].resize(packedSize);
  t = readBitmap(jpeg);
  ASSERT_GE(t, 0);
  RenderState().SetState(RS_ALPHABLENDENABLE, 1);
  GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  GR_Texture_Draw(t, 0, 0);
  EXPECT_EQ(Screen(0, 0) & 0xFFFFFF, 0u) << "alpha 0 leaves the background";
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  // Shared tables: the payload carries the tables, block 1 the image without them.
  std::vector<uint8_t> whole = fixture::Jpeg(4, 4, 1, JCS_GRAYSCALE, false, grey);
  std::vector<uint8_t> tables = {0xFF, 0xD8}, image = {0xFF, 0xD8};
  for (size_t i = 2; i + 4 <= whole.size();) {
    uint8_t marker = whole[i + 1];
    size_t len = size_t(whole[i + 2]) << 8 | whole[i + 3];
    std::vector<uint8_t>& to = (marker == 0xDB || marker == 0xC4) ? tables : image;
    if (marker == 0xDA) {  // scan data runs to the end
      image.insert(image.end(), whole.begin() + ptrdiff_t(i), whole.end());
      break;
    }
    to.insert(to.end(), whole.begin() + ptrdiff_t(i), whole.begin() + ptrdiff_t(i + 2 + len));
    i += 2 + len;
  }
  tables.insert(tables.end(), {0xFF, 0xD9});
  SwfBitmapDesc split;
  split.kind = 0;
  split.blocks[0] = image;
  t = readBitmap(split, tables);
  ASSERT_GE(t, 0);
  uint32_t px = firstPixel(t);
  EXPECT_NEAR(int(px & 0xFF), 200, 2);
  split.kind = 1;  // without the tables the same block is no image
  EXPECT_EQ(readBitmap(split, tables), -1);
}

// Damaged payloads: each is refused whole and leaves no vector data.
TEST_F(VectorSpriteTest, DamagedPayloadsAreRefused) {
  VecShape good = Vec_Shape({Vec_Solid(kRed)}, {TwipRect(0, 0, 4, 4, 0, 1)});
  struct Case {
    const char* what;
    void (*damage)(SwfPayloadDesc&);
  } cases[] = {
      {"triangle index past the points", [](SwfPayloadDesc& d) { d.items[0].shape.groups[0].subshapes[0].triangles[2] = 4; }},
      {"fringe edge past the offsets",
       [](SwfPayloadDesc& d) { d.items[0].shape.groups[0].subshapes[0].fringeOffsets.resize(4); }},
      {"fill index past the styles", [](SwfPayloadDesc& d) { d.items[0].shape.groups[0].subshapes[0].fill = 1; }},
      {"line index without line colours", [](SwfPayloadDesc& d) { d.items[0].shape.groups[0].subshapes[0].line = 0; }},
      {"display item past the items", [](SwfPayloadDesc& d) { d.frames[0].items[0].item = 1; }},
      {"negative display item", [](SwfPayloadDesc& d) { d.frames[0].items[0].item = -1; }},
  };
  for (const Case& c : cases) {
    SwfPayloadDesc d = OneShapeSwf(good);
    c.damage(d);
    std::vector<uint8_t> bytes = Vector_WriteSwfPayload(d);
    CSprite* s = NewSprite();
    EXPECT_FALSE(s->ReadSwfData(bytes.data(), bytes.size(), 0, 0)) << c.what;
    EXPECT_FALSE(s->m_vector) << c.what;
  }
  EXPECT_TRUE(debug.Has("damaged SWF shape data"));

  // Every word in turn set to a huge count (the sanitizer build shows a read
  // outside the payload), then every prefix of the whole payload.
  std::vector<uint8_t> bytes = Vector_WriteSwfPayload(OneShapeSwf(good));
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
    for (uint32_t huge : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000u}) {
      std::vector<uint8_t> b = bytes;
      std::memcpy(b.data() + at, &huge, 4);
      NewSprite()->ReadSwfData(b.data(), b.size(), 0, 0);
      Sprite_FreeAll();
    }
  for (size_t n = 0; n < bytes.size(); n++) {
    CSprite* s = NewSprite();
    EXPECT_FALSE(s->ReadSwfData(bytes.data(), n, 0, 0)) << n;
    Sprite_FreeAll();
  }
  std::vector<uint8_t> svg = Vector_WriteSvgPayload(SvgPayloadDesc{4, {0}, {good}, 0, 0, {}});
  for (size_t n = 0; n < svg.size(); n++) {
    CSprite* s = NewSprite();
    EXPECT_FALSE(s->ReadSvgData(svg.data(), n, 0, 0, 4)) << n;
    Sprite_FreeAll();
  }
  SvgPayloadDesc badFrame{4, {2}, {good}, 0, 0, {}};
  svg = Vector_WriteSvgPayload(badFrame);
  EXPECT_FALSE(NewSprite()->ReadSvgData(svg.data(), svg.size(), 0, 0, 4)) << "frame names a missing shape";
}

// A mask is sized by the sprite's box; runs that cannot cover it mean a
// damaged payload, not a request for gigabytes.
TEST_F(VectorSpriteTest, MasksTheirRunsCannotCoverAreDropped) {
  SwfPayloadDesc d = OneShapeSwf(Vec_Shape({Vec_Solid(kRed)}, {TwipRect(0, 0, 4, 4, 0)}));
  d.bounds[0] = 0, d.bounds[1] = 60000 * kTwips, d.bounds[2] = 0, d.bounds[3] = 60000 * kTwips;
  d.width = d.height = 60000;
  d.masks = {{0x7F, 0x7F, 0x7F, 0x7F}};
  CSprite* s = Swf(d);
  EXPECT_EQ(s->m_collisionKind, uint32_t(COLLISION_PRECISE));
  EXPECT_TRUE(s->m_masks.empty());
  EXPECT_TRUE(debug.Has("a collision mask is damaged"));

  // A mask the runs do cover is kept: 8 x 2 pixels, the second row solid.
  SwfPayloadDesc small = OneShapeSwf(Vec_Shape({Vec_Solid(kRed)}, {TwipRect(0, 0, 8, 2, 0)}));
  small.bounds[0] = 0, small.bounds[1] = 7 * kTwips, small.bounds[2] = 0, small.bounds[3] = 1 * kTwips;
  small.width = 8, small.height = 2;
  small.masks = {{0x07, 0x87}};
  CSprite* kept = Swf(small);
  ASSERT_EQ(kept->m_masks.size(), 1u);
  EXPECT_EQ(kept->m_masks[0], (std::vector<uint8_t>{0x00, 0xFF}));
}

TEST_F(VectorSpriteTest, DamagedBitmapsGetNoTexture) {
  struct Case {
    const char* what;
    SwfBitmapDesc bitmap;
  } cases[] = {
      {"palette index past the palette", {5, 1, 1, -1, {{3, 0, 0, 0}, {}, {0, 0, 0, 255}}}},
      {"palette rows shorter than padded width", {5, 5, 1, -1, {{0, 0, 0, 0, 0}, {}, {0, 0, 0, 255}}}},
      {"raw pixels short", {6, 2, 2, -1, {{1, 2, 3, 4}, {}, {}}}},
      {"side past the texture limit", {6, 16385, 1, -1, {{}, {}, {}}}},
      {"kind above 9", {10, 1, 1, -1, {{1, 2, 3, 4}, {}, {}}}},
      {"not a PNG", {3, 1, 1, -1, {{1, 2, 3, 4}, {}, {}}}},
  };
  // A JPEG whose alpha plane is one byte short of its pixels.
  std::vector<uint8_t> grey(4, 100), alpha(3, 255);
  SwfBitmapDesc shortAlpha{2, 2, 2, -1, {fixture::Jpeg(2, 2, 1, JCS_GRAYSCALE, false, grey), {}, {}}};
  uLongf packed = compressBound(3);
  shortAlpha.blocks[1].resize(packed);
  compress(shortAlpha.blocks[1].data(), &packed, alpha.data(), 3);
  shortAlpha.blocks[1].resize(packed);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"alpha plane one byte short", shortAlpha});
  for (const Case& c : all) {
    SwfPayloadDesc d;
    d.version = 6;
    SwfItemDesc item;
    item.kind = 2;
    item.bitmap = c.bitmap;
    d.items.push_back(item);
    CSprite* s = Swf(d);
    ASSERT_TRUE(s->m_vector) << c.what;
    EXPECT_EQ(s->m_vector->items[0].texture, -1) << c.what;
  }
}

// A raw bitmap's size words are checked against its bytes before the
// 1 GiB pixel buffer a 16384 x 16384 claim asks for is made.
TEST_F(VectorSpriteTest, RawBitmapClaimingAHugeSideOverFewBytesAllocatesNothingLarge) {
  for (int32_t kind : {5, 6, 8, 9}) {
    SCOPED_TRACE(kind);
    SwfPayloadDesc d;
    d.version = 6;
    SwfItemDesc item;
    item.kind = 2;
    item.bitmap = {kind, 16384, 16384, -1, {{0, 0, 0, 0}, {}, {0, 0, 0, 255}}};
    d.items.push_back(item);
    int64_t used0, free0, peak0, used1, free1, peak1;
    MemoryManager_ComputeUsage(&used0, &free0, &peak0);
    CSprite* s = Swf(d);
    MemoryManager_ComputeUsage(&used1, &free1, &peak1);
    ASSERT_TRUE(s->m_vector);
    EXPECT_EQ(s->m_vector->items[0].texture, -1);
    EXPECT_LE(peak1, std::max(peak0, used0 + (int64_t(64) << 20)));
  }
}

// A damaged JPEG is outside input like the rest of the payload (".yys" files
// come from the save area): the bitmap gets no texture and the sprite's name
// is logged, but no script error is raised while the sprite is read.
TEST_F(VectorSpriteTest, DamagedJpegBitmapsRaiseNoScriptError) {
  std::vector<uint8_t> rgb(8 * 8 * 3, 90);
  const std::vector<uint8_t> whole = fixture::Jpeg(8, 8, 3, JCS_RGB, false, rgb);
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
  const std::vector<uint8_t> junk = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0x13, 0x37, 0xFF, 0xD9};
  struct Case {
    const char* what;
    int32_t kind;
    std::vector<uint8_t> image;
    std::vector<uint8_t> tables;
  } cases[] = {
      {"cut in its scan", 1, cut, {}},
      {"a bad frame header", 1, junk, {}},
      {"with alpha, cut", 2, cut, {}},
      {"after shared tables, cut", 0, cut, {0xFF, 0xD8, 0xFF, 0xD9}},
  };
  for (const Case& c : cases) {
    SwfPayloadDesc d;
    d.version = 6;
    d.jpegTables = c.tables;
    SwfItemDesc item;
    item.kind = 2;
    item.bitmap = SwfBitmapDesc{c.kind, 8, 8, -1, {c.image, {}, {}}};
    if (c.kind == 2) {
      std::vector<uint8_t> alpha(64, 255);
      uLongf packed = compressBound(64);
      item.bitmap.blocks[1].resize(packed);
      compress(item.bitmap.blocks[1].data(), &packed, alpha.data(), 64);
      item.bitmap.blocks[1].resize(packed);
    }
    d.items.push_back(item);
    debug.lines.clear();
    const std::vector<uint8_t> bytes = Vector_WriteSwfPayload(d);
    CSprite* s = NewSprite();
    s->m_name = "vdk_shape";
    testvalues::RaisedCapture raised;
    s->ReadSwfData(bytes.data(), bytes.size(), 0, 0);
    s->m_name = nullptr;  // the table owns the names it frees
    EXPECT_TRUE(raised.messages.empty()) << c.what << ": " << raised.messages.front();
    ASSERT_TRUE(s->m_vector) << c.what;
    EXPECT_EQ(s->m_vector->items[0].texture, -1) << c.what;
    EXPECT_TRUE(debug.Has("Vector sprite vdk_shape")) << c.what;
  }
}

// Random damage to valid payloads of both kinds: whatever is accepted must
// draw without reading outside what was read.
TEST_F(VectorSpriteTest, RandomlyDamagedPayloadsReadAndDrawSafely) {
  VecFill grad;
  grad.kind = 2;
  grad.stops = {{0, kRed}, {255, kBlue}};
  VecShape shape = Vec_Shape({Vec_Solid(kRed), grad}, {TwipRect(0, 0, 4, 4, 0, 1), TwipRect(4, 4, 8, 8, 1, 1)});
  SwfPayloadDesc swf = OneShapeSwf(shape, 6);
  swf.frames[0].items[0].clipDepth = 2;
  swf.frames[0].items.push_back(swf.frames[0].items[0]);
  swf.frames[0].items[1].clipDepth = 0;
  const std::vector<uint8_t> swfBytes = Vector_WriteSwfPayload(swf);
  VecShape svgShape = Vec_Shape({Vec_Solid(kGreen)}, {Vec_Rectangle(0, 0, 5, 5, 0, 1)});
  const std::vector<uint8_t> svgBytes = Vector_WriteSvgPayload(SvgPayloadDesc{4, {0, 0}, {svgShape}, 0, 0, {}});
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; round++) {
    const bool svg = round % 2 == 1;
    std::vector<uint8_t> b = svg ? svgBytes : swfBytes;
    for (int k = 0, n = 1 + int(rng() % 4); k < n; k++) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: b[at] = 0xFF; break;
        default: b.resize(at); break;
      }
      if (b.empty()) break;
    }
    CSprite* s = NewSprite();
    bool ok = svg ? s->ReadSvgData(b.data(), b.size(), 0, 0, 4) : s->ReadSwfData(b.data(), b.size(), 0, 0);
    if (ok) {
      s->m_type = svg ? SPRITE_SVG : SPRITE_SWF;
      for (int f = 0; f < 2; f++) s->Draw(float(f), 4, 4, 1, 1, 0, 0xFFFFFF, 1);
    }
    Sprite_FreeAll();
  }
  VertexBuilder_Flush();
}

// ---------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------

TEST_F(VectorSpriteTest, SolidSquareCoversExactlyItsPixelsCachedOrNot) {
  for (int32_t limit : {0, kMeshCacheDefaultLimit}) {
    VectorMeshCache_SetLimit(limit);
    SvgPayloadDesc d;
    d.shapes = {Vec_Shape({Vec_Solid(kRed)}, {Vec_Rectangle(0, 0, 6, 4, 0, 0)})};
    d.frames = {0};
    CSprite* s = Svg(d);
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    s->Draw(0, 10, 20, 1, 1, 0, 0xFFFFFF, 1);
    ExpectPixels([](int x, int y) { return x >= 10 && x < 16 && y >= 20 && y < 24; }, kRed, kBlack,
                 limit ? "cached" : "immediate");
    EXPECT_EQ(VectorMeshCache_MeshCount(), limit ? 1 : 0);
    // Twice the scale, placed by its origin.
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    s->m_xorigin = 3, s->m_yorigin = 2;
    s->Draw(0, 10, 20, 2, 2, 0, 0xFFFFFF, 1);
    ExpectPixels([](int x, int y) { return x >= 4 && x < 16 && y >= 16 && y < 24; }, kRed, kBlack,
                 limit ? "cached x2" : "immediate x2");
    Sprite_FreeAll();
    VectorMeshCache_Reset();
  }
}

TEST_F(VectorSpriteTest, ColourTransformTable) {
  struct Case {
    uint32_t colour;
    float alpha;
    int32_t mult[4], add[4];
    int32_t e[4];
    uint32_t in, out;
  } cases[] = {
      // Blue-free red draw colour at half alpha: 256, 1, 1, 128.
      {0x0000FF, 0.5f, {256, 256, 256, 256}, {0, 0, 0, 0}, {256, 1, 1, 128}, 0xFFFFFFFFu, 0x7F0000FFu},
      // White, opaque, item halves green and adds 10 to blue.
      {0xFFFFFF, 1.0f, {256, 128, 256, 256}, {0, 0, 10, 0}, {256, 128, 256, 256}, 0xFF80FF40u, 0xFF8A7F40u},
      // Results above 254 become 255, below 0 become 0.
      {0xFFFFFF, 1.0f, {256, 256, 256, 256}, {-300, 0, 1, 0}, {256, 256, 256, 256}, 0xFFFEFE10u, 0xFFFFFE00u},
  };
  for (const Case& c : cases) {
    uint32_t word = Vector_ColourWord(c.colour, c.alpha);
    VectorColourTransform t = Vector_EffectiveTransform(word, c.mult, c.add);
    for (int k = 0; k < 4; k++) EXPECT_EQ(t.e[k], c.e[k]) << std::hex << c.colour << " byte " << k;
    EXPECT_EQ(Vector_TransformColour(c.in, t), c.out) << std::hex << c.in;
  }
  EXPECT_EQ(Vector_ColourWord(0x123456, 2.0f) >> 24, 255u);
  EXPECT_EQ(Vector_ColourWord(0x123456, -1.0f) >> 24, 0u);
}

// Two masks over one content item; the item after the masks' depth is drawn
// unmasked. Pixels are green only inside both masks.
TEST_F(VectorSpriteTest, NestedMasksLimitItemsToTheirIntersection) {
  SwfPayloadDesc d;
  auto shapeItem = [&](VecShape s) {
    SwfItemDesc item;
    item.kind = 1;
    item.id = int32_t(d.items.size()) + 1;
    item.shape = std::move(s);
    d.items.push_back(item);
    return int32_t(d.items.size()) - 1;
  };
  int maskA = shapeItem(Vec_Shape({Vec_Solid(kRed)}, {TwipRect(2, 2, 20, 20, 0)}));
  int maskB = shapeItem(Vec_Shape({Vec_Solid(kRed)}, {TwipRect(10, 6, 30, 14, 0)}));
  int content = shapeItem(Vec_Shape({Vec_Solid(kGreen)}, {TwipRect(0, 0, 32, 32, 0)}));
  int after = shapeItem(Vec_Shape({Vec_Solid(kBlue)}, {TwipRect(24, 24, 28, 28, 0)}));
  SwfFrameDesc f;
  auto place = [&](int item, int depth, int clip) {
    SwfPlacement p;
    p.item = item, p.depth = depth, p.clipDepth = clip;
    f.items.push_back(p);
  };
  place(maskA, 1, 5);
  place(maskB, 2, 5);
  place(content, 3, 0);
  place(after, 6, 0);
  d.frames = {f};
  d.bounds[1] = d.bounds[3] = 32 * kTwips;
  CSprite* s = Swf(d);
  const uint32_t savedFunc = RenderState().GetState(RS_STENCILFUNC);
  const uint32_t savedMask = RenderState().GetState(RS_COLORWRITEENABLE);
  for (bool aa : {false, true}) {
    SetSwfAA(aa);
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    s->Draw(0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
    Screen(0, 0);
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++) {
        bool inA = x >= 2 && x < 20 && y >= 2 && y < 20, inB = x >= 10 && x < 30 && y >= 6 && y < 14;
        bool blue = x >= 24 && x < 28 && y >= 24 && y < 28;
        uint32_t want = blue ? kBlue : (inA && inB) ? kGreen : kBlack;
        uint32_t got = Screen(x, y);
        // With the fringe on, the ring of pixels just outside the blue square
        // is touched by its fringe; the masked region stays exact (masks
        // never get a fringe).
        const bool ring = x >= 23 && x <= 28 && y >= 23 && y <= 28 && !blue;
        if (aa && ring) continue;
        ASSERT_EQ(got, want) << (aa ? "aa " : "") << x << "," << y;
      }
  }
  SetSwfAA(false);
  // The states are back, and every mask was closed again: a plain square
  // drawn only where the stencil is 0 covers the whole screen.
  EXPECT_EQ(RenderState().GetState(RS_STENCILFUNC), savedFunc);
  EXPECT_EQ(RenderState().GetState(RS_COLORWRITEENABLE), savedMask);
  SvgPayloadDesc full;
  full.shapes = {Vec_Shape({Vec_Solid(kRed)}, {Vec_Rectangle(0, 0, 32, 32, 0, 0)})};
  full.frames = {0};
  CSprite* plain = Svg(full);
  RenderState().SetState(RS_STENCILENABLE, 1);
  RenderState().SetState(RS_STENCILFUNC, 3);  // equal
  RenderState().SetState(RS_STENCILREF, 0);
  GR_D3D_Clear(kBlack, 1.0f, 0, 3);  // colour and depth only: the stencil stays
  plain->Draw(0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
  ExpectPixels([](int, int) { return true; }, kRed, kBlack, "stencil left at 0");
  RenderState().SetState(RS_STENCILENABLE, 0);
}

namespace observed {
std::vector<float> xs;
std::vector<uint32_t> colours;
int vertices = 0;
void Observe(int32_t, uint32_t format, const uint8_t* v, int32_t count) {
  vertices += count;
  for (int32_t i = 0; i < count; i++) {
    Vertex16 p;
    if (format != kBuiltinStride16) continue;
    std::memcpy(&p, v + size_t(i) * 16, 16);
    xs.push_back(p.x);
    colours.push_back(p.colour);
  }
}
}  // namespace observed

// The fringe: none without anti-aliasing; with it one screen pixel (level 1)
// outside the edge at scale 1 and at scale 2, with alpha 0 there.
TEST_F(VectorSpriteTest, FringeIsOnePixelWideAtAnyScaleAndAbsentWithoutAntiAliasing) {
  VectorMeshCache_SetLimit(0);  // the immediate path shows the vertices
  VertexBuilder_SetObserver(observed::Observe);
  CSprite* s = Swf(OneShapeSwf(Vec_Shape({Vec_Solid(kRed)}, {TwipRect(0, 0, 4, 4, 0, 1)})));
  struct Case {
    bool aa;
    float scale;
    int vertices;
    float fringeOut;  // how far right of the square's right edge the farthest vertex lies
  } cases[] = {{false, 1, 6, 0}, {true, 1, 6 + 4 * 6, 1}, {true, 2, 6 + 4 * 6, 1}, {false, 2, 6, 0}};
  for (const Case& c : cases) {
    SetSwfAA(c.aa);
    observed::xs.clear(), observed::colours.clear(), observed::vertices = 0;
    s->Draw(0, 8, 8, c.scale, c.scale, 0, 0xFFFFFF, 1);
    VertexBuilder_Flush();
    EXPECT_EQ(observed::vertices, c.vertices) << c.aa << " x" << c.scale;
    float right = 0;
    for (float x : observed::xs) right = std::max(right, x);
    EXPECT_NEAR(right - (8 + 4 * c.scale), c.fringeOut, 1e-3) << c.aa << " x" << c.scale;
    int clear = 0;
    for (uint32_t col : observed::colours) clear += (col >> 24) == 0;
    EXPECT_EQ(clear, c.aa ? 4 * 3 : 0) << "fringe points carry alpha 0";
  }
  SetSwfAA(false);
}

// An SVG sprite follows its own switch, not the SWF one.
TEST_F(VectorSpriteTest, SvgSpriteIgnoresTheSwfAntiAliasSwitch) {
  VectorMeshCache_SetLimit(0);
  VertexBuilder_SetObserver(observed::Observe);
  SvgPayloadDesc d;
  d.shapes = {Vec_Shape({Vec_Solid(kRed)}, {Vec_Rectangle(0, 0, 4, 4, 0, 1)})};
  d.frames = {0};
  CSprite* s = Svg(d);
  SetSwfAA(true);
  observed::vertices = 0;
  s->Draw(0, 8, 8, 1, 1, 0, 0xFFFFFF, 1);
  VertexBuilder_Flush();
  EXPECT_EQ(observed::vertices, 6);
  SetSwfAA(false);
}

TEST_F(VectorSpriteTest, GradientAndBitmapFillsSampleTheirTextures) {
  // A linear ramp red -> blue across a 32-pixel square, gradient square
  // scaled so -16384..16384 covers the shape's 0..640 twips.
  VecFill grad;
  grad.kind = 2;
  grad.gradientKind = 0;
  grad.stops = {{0, kRed}, {255, kBlue}};
  grad.matrix = VecMatrix::ScaleTranslate(32768.0f / 640.0f, 1, -16384.0f, 0);
  CSprite* s = Swf(OneShapeSwf(Vec_Shape({grad}, {TwipRect(0, 0, 32, 4, 0)}), 6));
  s->Draw(0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
  // Point sampling: pixel centre x + 0.5 of 32 reads ramp texel 8x + 4.
  for (int x : {0, 8, 16, 31}) {
    const int t = 8 * x + 4, f = (t << 8) / 255;
    const uint32_t got = Screen(x, 1);
    EXPECT_NEAR(int(got & 0xFF), (255 * (256 - f)) >> 8, 2) << x;
    EXPECT_NEAR(int((got >> 16) & 0xFF), (255 * f) >> 8, 2) << x;
    EXPECT_EQ(int(got >> 24), ((255 * f) >> 8) + ((255 * (256 - f)) >> 8)) << x;
  }
  EXPECT_EQ(Screen(0, 5), kBlack);
}

}  // namespace

namespace {

std::vector<float> g_worldZ;
void RecordWorld(const Matrix4* five) { g_worldZ.push_back(five[MATRIX_WORLD].m[14]); }

// A cached mesh is built at z 0 and moved to the depth of each draw, so a
// shape drawn again at another depth is not left at the first one.
TEST_F(VectorSpriteTest, CachedMeshesTakeTheDepthOfEachDraw) {
  SvgPayloadDesc d;
  d.shapes = {Vec_Shape({Vec_Solid(kRed)}, {Vec_Rectangle(0, 0, 4, 4, 0, 0)})};
  d.frames = {0};
  CSprite* s = Svg(d);
  GR_SetMatrixUploadHook(RecordWorld);
  for (float depth : {10.0f, 20.0f}) {
    GR_SetDepth(depth);
    g_worldZ.clear();
    s->Draw(0, 4, 4, 1, 1, 0, 0xFFFFFF, 1);
    ASSERT_FALSE(g_worldZ.empty());
    EXPECT_FLOAT_EQ(g_worldZ.front(), depth);  // the draw's world matrix
    EXPECT_FLOAT_EQ(g_worldZ.back(), 0.0f);    // and the world put back
  }
  GR_SetMatrixUploadHook(nullptr);
  GR_SetDepth(0);
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1);
  ExpectPixels([](int x, int y) { return x >= 4 && x < 8 && y >= 4 && y < 8; }, kRed, kBlack, "drawn at depth 20");
}

}  // namespace
