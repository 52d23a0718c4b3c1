// Drawing into a recording batcher, and the built-in shape masks.
#include <cmath>
#include <cstring>

#include "gfx/builtin_image_table.h"
#include "particles/particle_shapes.h"
#include "gfx/gpu_texture.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "particles_fixture.h"

namespace {

using parttest::ParticlesTest;

// Records the vertices that particle drawing sends to the batcher, with the blend state at that
// moment, and checks the built-in shape images the particles are drawn with. An observer appends
// to Seen() whenever a batch goes out, so a test draws, flushes and only then reads the list. Six
// vertices in a row make one particle's quad. The mask tests need no drawing: they sample the
// alpha bytes, then compare the images with the table that the textures are made from.
struct Recorded {
  Vertex24 v;
  uint32_t destBlend;  // the blend the batch was sent with
};
// A function-local static, so the observer lambda can reach the list without a capture.
std::vector<Recorded>& Seen() {
  static std::vector<Recorded> seen;
  return seen;
}

class ParticleDrawTest : public ParticlesTest {
 protected:
  void SetUp() override {
    ParticlesTest::SetUp();
    // Sends out vertices left by earlier drawing while no observer of this test is set, so they
    // are not recorded.
    VertexBuilder_Flush();
    Seen().clear();
    VertexBuilder_SetObserver([](int32_t, uint32_t format, const uint8_t* vertices, int32_t count) {
      // Other formats have another vertex layout, and the cast below would misread them.
      if (format != kBuiltinStride24) return;
      const auto* v = reinterpret_cast<const Vertex24*>(vertices);
      // The blend is read as the batch goes out. Particles that differ in blend are told apart
      // only because a batch is sent before the state changes.
      for (int32_t i = 0; i < count; ++i) Seen().push_back({v[i], RenderState().GetState(RS_DESTBLEND)});
    });
    GR_SetBlendMode(0);
  }
  void TearDown() override {
    // The last flush comes before the observer is removed, and leaves nothing in the batcher for
    // the next test.
    VertexBuilder_Flush();
    VertexBuilder_SetObserver(nullptr);
    ParticlesTest::TearDown();
  }
  // A particle of a fresh shape type at (x, y) in a fresh emitter slot order.
  int32_t Type(bool additive) {
    const int32_t t = ParticleType_Create();
    ParticleType_Get(t)->shape = 1;
    ParticleType_Get(t)->additive = additive;
    return t;
  }
};

// The position is cut to (10, 20) and the 64 x 64 image is centred on it. With xScale 2 the half
// width is 64, so x runs from -54 to 74; the half height is 32, so y runs from -12 to 52.
TEST_F(ParticleDrawTest, QuadCornersFollowPositionScaleAndAngle) {
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t t = Type(false);
  ParticleType_Get(t)->xScale = 2;
  Particles_CreateColouredAt(sys, 10.7f, 20.2f, t, 0x0000FF, 1);
  // The particle's alpha of 1 times the system's 0.5 gives the 0.5 used in the expected colours,
  // and white leaves the particle's colour as it is.
  ParticleSystem_SetColour(sys, 0xFFFFFF, 0.5f);
  ParticleSystem_Draw(sys, 0xFFFFFF, 1);
  VertexBuilder_Flush();
  ASSERT_EQ(Seen().size(), 6u);
  // Top-left, top-right, bottom-right, bottom-right, bottom-left, top-left.
  const float xs[6] = {-54, 74, 74, 74, -54, -54}, ys[6] = {-12, -12, 52, 52, 52, -12};
  const float us[6] = {0, 1, 1, 1, 0, 0}, vs[6] = {0, 0, 1, 1, 1, 0};
  const uint32_t* corners = GR_Draw_QuadColours(0x0000FF, 0.5f);
  // Four corner colours spread over two triangles; corners 0 and 2 are shared and appear twice.
  const uint32_t want[6] = {corners[0], corners[1], corners[2], corners[2], corners[3], corners[0]};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(Seen()[i].v.x, xs[i]);
    EXPECT_FLOAT_EQ(Seen()[i].v.y, ys[i]);
    EXPECT_FLOAT_EQ(Seen()[i].v.u, us[i]);
    EXPECT_FLOAT_EQ(Seen()[i].v.v, vs[i]);
    EXPECT_EQ(Seen()[i].v.colour, want[i]);
  }
  // Turned by 90 degrees: the top-left corner offset (-64, -32) goes to (-32, 64).
  Seen().clear();
  em->particles[0].angle = 90;
  ParticleSystem_Draw(sys, 0xFFFFFF, 1);
  VertexBuilder_Flush();
  ASSERT_EQ(Seen().size(), 6u);
  // The turn goes through sine and cosine, so the corners are compared with a tolerance.
  EXPECT_NEAR(Seen()[0].v.x, 10 - 32, 1e-3);
  EXPECT_NEAR(Seen()[0].v.y, 20 + 64, 1e-3);
}

// Draws a mix of normal and additive types and reads back both the order of the quads and the
// blend each was sent with.
TEST_F(ParticleDrawTest, DrawOrderSkipsAndAdditiveSwitching) {
  ParticleEmitter* em = nullptr;
  const int32_t sys = SystemWithEmitter(&em);
  const int32_t normal = Type(false), additive = Type(true);
  // Four particles at x = 100, 200, 300, 400: normal, additive, additive, normal.
  Particles_CreateAt(sys, 100, 0, normal, 1);
  Particles_CreateAt(sys, 200, 0, additive, 1);
  Particles_CreateAt(sys, 300, 0, additive, 1);
  Particles_CreateAt(sys, 400, 0, normal, 1);
  // A dead-type particle and a life-0 particle draw nothing.
  const int32_t gone = Type(false);
  Particles_CreateAt(sys, 500, 0, gone, 1);
  ParticleType_Destroy(gone);
  // The four particles above took their life when they were created, so only the one at x = 600
  // starts with life 0.
  ParticleType_Get(normal)->lifeMin = ParticleType_Get(normal)->lifeMax = 0;
  Particles_CreateAt(sys, 600, 0, normal, 1);
  const uint32_t before = RenderState().GetState(RS_DESTBLEND);
  auto order = [&] {
    std::vector<std::pair<float, uint32_t>> seen;
    // Takes the first vertex of each quad, the top-left corner, and adds the half width of 32 to
    // get back the particle's x.
    for (size_t i = 0; i < Seen().size(); i += 6) seen.emplace_back(Seen()[i].v.x + 32, Seen()[i].destBlend);
    return seen;
  };
  ParticleSystem_Draw(sys, 0xFFFFFF, 1);
  VertexBuilder_Flush();
  EXPECT_EQ(order(), (std::vector<std::pair<float, uint32_t>>{{100, 6}, {200, 2}, {300, 2}, {400, 6}}));
  EXPECT_EQ(RenderState().GetState(RS_DESTBLEND), before);
  // New to old, ending on an additive particle: the blend is still restored.
  Seen().clear();
  ParticleSystem_SetOldToNew(sys, false);
  // Lowering the count hides the particles from index 3 on. The backward walk then starts on the
  // additive one at 300 and changes to the normal blend at 100.
  em->count = 3;
  ParticleSystem_Draw(sys, 0xFFFFFF, 1);
  VertexBuilder_Flush();
  EXPECT_EQ(order(), (std::vector<std::pair<float, uint32_t>>{{300, 2}, {200, 2}, {100, 6}}));
  EXPECT_EQ(RenderState().GetState(RS_DESTBLEND), before);
  // A disabled emitter draws nothing.
  Seen().clear();
  ParticleEmitter_SetEnabled(sys, 0, false);
  ParticleSystem_Draw(sys, 0xFFFFFF, 1);
  VertexBuilder_Flush();
  EXPECT_TRUE(Seen().empty());
}

// Masks are 64 x 64 bytes stored row by row, so y picks the row.
double MaskAt(const uint8_t* m, int x, int y) { return m[y * 64 + x]; }
double MaxOf(const uint8_t* m) {
  double best = 0;
  for (int i = 0; i < 4096; ++i) best = std::max<double>(best, m[i]);
  return best;
}
// The largest alpha at a distance of at least r from the centre.
double MaxBeyond(const uint8_t* m, double r) {
  // Pixel centres lie at half positions and the mask's centre at 32, between pixels. Pixel (32,
  // 32) is therefore about 0.71 from the centre, not 0.
  double best = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (std::hypot(x + 0.5 - 32, y + 0.5 - 32) >= r) best = std::max<double>(best, m[y * 64 + x]);
  return best;
}

// Checks each mask by a few samples and limits instead of comparing whole images, so a mask may
// change slightly but not lose its form.
TEST_F(ParticlesTest, ShapeMasksHaveTheirDescribedLook) {
  struct Case {
    int32_t shape;
    const char* name;
    bool (*check)(const uint8_t* m);
  };
  const Case cases[] = {
      {0, "pt_shape_pixel", [](const uint8_t* m) { return MaskAt(m, 32, 32) == 255 && MaxBeyond(m, 3) == 0; }},
      {1, "pt_shape_disk",
       [](const uint8_t* m) { return MaskAt(m, 32, 32) == 255 && MaskAt(m, 32 + 25, 32) == 255 && MaxBeyond(m, 30) == 0; }},
      {2, "pt_shape_square",
       [](const uint8_t* m) {
         // Pixel (2, 30) must be neither empty nor full: the square has a soft edge just outside
         // its solid part.
         return MaskAt(m, 3, 3) == 255 && MaskAt(m, 60, 60) == 255 && MaskAt(m, 2, 30) > 0 && MaskAt(m, 2, 30) < 255 &&
                MaskAt(m, 0, 0) == 0;
       }},
      {3, "pt_shape_line",
       [](const uint8_t* m) {
         // The line is solid from x = 4 to 59 and stops sharply at 3; rows 26 and 38 bound its
         // thickness.
         return MaskAt(m, 4, 32) == 255 && MaskAt(m, 59, 32) == 255 && MaskAt(m, 3, 32) == 0 && MaskAt(m, 32, 26) == 0 &&
                MaskAt(m, 32, 38) == 0;
       }},
      {4, "pt_shape_star", [](const uint8_t* m) { return MaxOf(m) <= 222 && MaskAt(m, 32, 32) >= MaxOf(m) - 10; }},
      {5, "pt_shape_circle",
       [](const uint8_t* m) { return MaxOf(m) <= 206 && MaxOf(m) > 150 && MaskAt(m, 32, 32) == 0 && MaxBeyond(m, 30) == 0; }},
      {6, "pt_shape_ring",
       [](const uint8_t* m) { return MaxOf(m) <= 216 && MaskAt(m, 32, 32) < 20 && MaxBeyond(m, 30) == 0; }},
      {7, "pt_shape_sphere",
       [](const uint8_t* m) { return MaskAt(m, 32, 32) > 220 && MaskAt(m, 32, 32) <= 238 && MaxBeyond(m, 30) == 0; }},
      {8, "pt_shape_flare",
       [](const uint8_t* m) { return MaskAt(m, 32, 32) > 200 && MaskAt(m, 32 + 8, 32 + 8) < 60 && MaxBeyond(m, 20) > 0; }},
      {9, "pt_shape_spark", [](const uint8_t* m) { return MaskAt(m, 32, 32) == 255 && MaxBeyond(m, 12) > 0; }},
      {10, "pt_shape_explosion",
       [](const uint8_t* m) { return MaskAt(m, 32 + 10, 32) == 190 && MaxBeyond(m, 33) == 0 && MaxBeyond(m, 25) > 0; }},
      {11, "pt_shape_cloud", [](const uint8_t* m) { return MaxOf(m) <= 92 && MaxOf(m) > 30 && MaxBeyond(m, 30) > 0; }},
      {12, "pt_shape_smoke",
       [](const uint8_t* m) { return MaskAt(m, 32, 32) > 180 && MaskAt(m, 32, 32) <= 200 && MaxBeyond(m, 32) == 0; }},
      {13, "pt_shape_snow", [](const uint8_t* m) { return MaskAt(m, 32, 32) == 255 && MaxBeyond(m, 20) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(Particle_ShapeName(c.shape), c.name);
    const uint8_t* m = Particle_ShapeMask(c.shape);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(c.check(m));
    // The image is a white "RAW " 64 x 64 mask.
    const std::vector<uint8_t>& raw = Particle_ShapeImage(c.shape);
    // A 16-byte header, then four bytes per pixel.
    ASSERT_EQ(raw.size(), 16u + 64 * 64 * 4);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "RAW ");
    bool white = true;
    // Skips every fourth byte, the alpha. The colour bytes are all 255, so the shape lies in the
    // alpha alone.
    for (size_t i = 16; i < raw.size(); i += 4) white = white && raw[i] == 255 && raw[i + 1] == 255 && raw[i + 2] == 255;
    EXPECT_TRUE(white);
  }
  // The last shape is 13, so 14 is the first number outside and answers null.
  EXPECT_EQ(Particle_ShapeMask(14), nullptr);
}

// The shapes are entries 1 to 14 of the built-in image table, and their
// textures are made over the table's own bytes.
TEST_F(ParticlesTest, ShapeTexturesComeFromTheBuiltInImageTable) {
  const std::vector<uint8_t>& table = Particle_BuiltinImageTable();
  auto word = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, table.data() + at, 4);
    return v;
  };
  // The size is checked before any entry is read: one count word, then 17 pairs of size and
  // offset.
  ASSERT_GE(table.size(), 4u + 17 * 8);
  ASSERT_EQ(word(0), 17u);
  for (uint32_t entry = 0; entry < 17; ++entry) {
    SCOPED_TRACE(entry);
    // Entry 2, for example, has its size at byte 20 and its offset at byte 24.
    const uint32_t size = word(4 + 8 * entry), offset = word(8 + 8 * entry);
    // The sum is done in 64 bits, since two large 32-bit values could wrap and pass.
    ASSERT_LE(uint64_t(offset) + size, table.size());
    if (entry < 1 || entry > 14) {
      EXPECT_EQ(size, 0u);
      continue;
    }
    // Entry 0 is unused, so shape n is entry n + 1.
    const std::vector<uint8_t>& raw = Particle_ShapeImage(int32_t(entry - 1));
    ASSERT_EQ(size, raw.size());
    EXPECT_EQ(std::memcmp(table.data() + offset, raw.data(), size), 0);
  }

  ASSERT_TRUE(BuiltinImageTable_Init(table.data(), table.size()));
  EXPECT_EQ(BuiltinImageTable_Count(), 17);
  const uint32_t second = word(8 + 8 * 2);  // shape 1
  EXPECT_TRUE(EmbeddedImage_Contains(table.data() + second));
  // The last byte belongs to the block and the address one past it does not.
  EXPECT_TRUE(EmbeddedImage_Contains(table.data() + table.size() - 1));
  EXPECT_FALSE(EmbeddedImage_Contains(table.data() + table.size()));
  EXPECT_FALSE(EmbeddedImage_Contains(&second));

  Particle_CreateShapeTextures();
  GPUTexture* disk = Particle_ShapeTexture(1);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->encoded, table.data() + second);  // not a copy
  EXPECT_EQ(disk->width, 64);
  for (int32_t entry : {0, 15, 17, -1}) {  // unused, the overlay's (none yet), outside
    GPUTexture* empty = EmbeddedImage_CreateTexture(entry);
    // An entry without an image still gives a texture object, with width 0, and the caller has to
    // free it.
    ASSERT_NE(empty, nullptr) << entry;
    EXPECT_EQ(empty->width, 0) << entry;
    GR_D3D_FreeTexture(empty);
  }
  // The textures point into the table's bytes, so they are released before another block is tried.
  Particle_FreeShapeTextures();

  // A block whose entry runs past its end is not taken.
  std::vector<uint8_t> damaged = table;
  const uint32_t tooFar = uint32_t(damaged.size());
  // Byte 32 holds the offset of entry 3. Set to the block's size, it makes the entry start at the
  // very end, so its bytes lie outside.
  std::memcpy(damaged.data() + 8 + 8 * 3, &tooFar, 4);
  EXPECT_FALSE(BuiltinImageTable_Init(damaged.data(), damaged.size()));
  // A refused block also drops the table that was in use: the count is 0, not the earlier 17.
  EXPECT_EQ(BuiltinImageTable_Count(), 0);
  EXPECT_TRUE(BuiltinImageTable_Init(nullptr, 0));
}

}  // namespace
