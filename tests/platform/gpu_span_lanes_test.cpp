// The software device's span loops at every width it has (16, 8 and 4
// pixels at once) against its general pixel pipeline: tinted and white
// sprites, blended and copied, over a target of noise, with rows whose
// lengths are not a multiple of any width.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

#include "gfx/gpu_rig.h"

namespace {

constexpr int kSize = 64;

// Bytes of every value in every channel; alpha is partial, transparent or
// opaque, and with `clearColumns` the texel columns 16 to 47 are wholly
// transparent (runs a span loop may pass over) with colours left in them.
std::vector<uint8_t> Noise(uint32_t seed, bool clearColumns = false) {
  std::vector<uint8_t> t(size_t(kSize) * kSize * 4);
  for (size_t i = 0; i < t.size(); i++) {
    seed = seed * 1103515245u + 12345u;
    t[i] = uint8_t(seed >> 21);
    if (i % 4 == 3 && (seed >> 9) % 4 == 0) t[i] = (seed >> 13) & 1 ? 255 : 0;
    const size_t column = i / 4 % kSize;
    if (i % 4 == 3 && clearColumns && column >= 16 && column < 48) t[i] = 0;
  }
  return t;
}

// A square RGBA8 texture the shaders sample, of `side` texels a row.
std::shared_ptr<GpuTexture> SampledTexture(GpuRig& rig, int side, const std::vector<uint8_t>& rgba) {
  GpuTextureDesc d;
  d.width = d.height = side;
  d.bindFlags = kGpuBindShaderResource;
  std::shared_ptr<GpuTexture> texture;
  rig.device->CreateTexture2D(d, rgba.data(), side * 4, &texture);
  return texture;
}

// Nearest-texel sampling in slot 0.
void SamplePoints(GpuRig& rig) {
  GpuSamplerDesc point;
  point.filter = 0;
  rig.device->PSSetSampler(0, &point);
}

struct LanesCap {
  explicit LanesCap(int lanes) { Gpu_SetSpanLanes(lanes); }
  ~LanesCap() { Gpu_SetSpanLanes(0); }
};

TEST(GpuSpanLanes, EveryWidthGivesTheGeneralPipelinesPixels) {
  const GpuBlendDesc alpha = Gpu_AlphaBlend(), alphaOne = Gpu_AlphaBlend(true);
  struct Case {
    const char* name;
    GpuFormat target;
    GpuBlendDesc blend;
    uint32_t left, right;  // colours of the left and right corners (0xAABBGGRR)
  };
  const Case cases[] = {
      {"white, blended", GpuFormat::RGBA8, alpha, 0xFFFFFFFF, 0xFFFFFFFF},
      {"white, alpha one, bgra", GpuFormat::BGRA8, alphaOne, 0xFFFFFFFF, 0xFFFFFFFF},
      {"tinted, blended", GpuFormat::RGBA8, alpha, 0xC0FF8040, 0xC0FF8040},
      {"tinted, blended, bgra", GpuFormat::BGRA8, alpha, 0x7F3366CC, 0x7F3366CC},
      {"tinted, alpha one", GpuFormat::BGRA8, alphaOne, 0xA0FFC080, 0xA0FFC080},
      {"tinted copy", GpuFormat::RGBA8, GpuBlendDesc{}, 0xC080FF40, 0xC080FF40},
      {"gradient, blended", GpuFormat::BGRA8, alpha, 0x80FF4020, 0xFF10C0F0},
      {"gradient copy", GpuFormat::RGBA8, GpuBlendDesc{}, 0x4020A0FF, 0xC080FF40},
  };
  const std::vector<uint8_t> background = Noise(7), sprite = Noise(31, true);
  // `general`: through a copy of the textured shader the device does not
  // recognise, which takes every pixel through the general pipeline.
  auto render = [&](const Case& c, bool general) {
    GpuRig rig(kSize, kSize);
    GpuTextureDesc d;
    d.width = d.height = kSize;
    d.format = c.target;
    d.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
    rig.device->CreateTexture2D(d, nullptr, 0, &rig.target);
    GpuTexture* rts[1] = {rig.target.get()};
    rig.device->OMSetRenderTargets(1, rts, nullptr);
    d.format = GpuFormat::RGBA8;
    d.bindFlags = kGpuBindShaderResource;
    std::shared_ptr<GpuTexture> under, over;
    rig.device->CreateTexture2D(d, background.data(), kSize * 4, &under);
    rig.device->CreateTexture2D(d, sprite.data(), kSize * 4, &over);
    GpuSamplerDesc point;
    point.filter = 0;
    rig.device->PSSetSampler(0, &point);
    const float k = float(kSize);
    rig.Draw(GpuTopology::TriangleStrip, {{0, 0, 0xFFFFFFFF, 0, 0}, {k, 0, 0xFFFFFFFF, 1, 0},
                                          {0, k, 0xFFFFFFFF, 0, 1}, {k, k, 0xFFFFFFFF, 1, 1}},
             under.get());
    rig.SetBlend(c.blend);
    std::shared_ptr<GpuShader> ps = rig.texturedPS;
    if (general) {
      GpuShaderProgram p = Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS);
      p.builtinPixelKind = 0;
      rig.device->CreateShader(p, &ps);
    }
    // 61 pixels a row: 3 x 16 + 8 + 4 + 1.
    rig.Draw(GpuTopology::TriangleStrip,
             {{1.5f, 0.5f, c.left, 0.01f, 0.01f}, {62.5f, 0.5f, c.right, 0.96f, 0.01f},
              {1.5f, 63.5f, c.left, 0.01f, 0.99f}, {62.5f, 63.5f, c.right, 0.96f, 0.99f}},
             over.get(), ps.get());
    return rig.Target();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> expected = render(c, true);
    for (int lanes : {16, 8, 4}) {
      SCOPED_TRACE(lanes);
      LanesCap cap(lanes);
      EXPECT_EQ(render(c, false), expected);
    }
  }
}

// Sprites of one size from one texture, a whole pixel or a fraction of one
// apart, in one draw: each must take its own texels (the fast path may
// reuse the texel columns of a sprite at a whole-pixel offset, never of one
// at another fraction of a pixel).
TEST(GpuSpanLanes, SpritesAtOtherPixelFractionsTakeTheirOwnTexels) {
  constexpr int kSide = 6;
  const std::vector<uint8_t> background = Noise(3);
  std::vector<uint8_t> sprite(size_t(kSide) * kSide * 4);
  for (size_t i = 0; i < sprite.size(); i++) sprite[i] = uint8_t(i * 37 + 11);
  for (size_t i = 3; i < sprite.size(); i += 4) sprite[i] = 255;
  std::vector<RigVertex> quads;
  for (auto [x, y] : {std::pair{2.0f, 2.0f}, {23.0f, 2.0f}, {2.7f, 23.7f}, {23.7f, 23.7f}, {2.0f, 44.0f},
                      {23.7f, 44.0f}}) {
    // 16 pixels over 6 texels, no pixel centre on a texel edge; moved by 0.7
    // of a pixel, some pixels take another texel.
    const float s = 16.0f;
    const RigVertex a{x, y, 0xFFFFFFFF, 0, 0}, b{x + s, y, 0xFFFFFFFF, 1, 0}, c{x, y + s, 0xFFFFFFFF, 0, 1},
        d{x + s, y + s, 0xFFFFFFFF, 1, 1};
    quads.insert(quads.end(), {a, b, c, b, d, c});
  }
  auto render = [&](bool general) {
    GpuRig rig(kSize, kSize);
    GpuTextureDesc d;
    d.width = d.height = kSize;
    d.bindFlags = kGpuBindShaderResource;
    std::shared_ptr<GpuTexture> under, over;
    rig.device->CreateTexture2D(d, background.data(), kSize * 4, &under);
    d.width = d.height = kSide;
    rig.device->CreateTexture2D(d, sprite.data(), kSide * 4, &over);
    GpuSamplerDesc point;
    point.filter = 0;
    rig.device->PSSetSampler(0, &point);
    const float k = float(kSize);
    rig.Draw(GpuTopology::TriangleStrip, {{0, 0, 0xFFFFFFFF, 0, 0}, {k, 0, 0xFFFFFFFF, 1, 0},
                                          {0, k, 0xFFFFFFFF, 0, 1}, {k, k, 0xFFFFFFFF, 1, 1}},
             under.get());
    std::shared_ptr<GpuShader> ps = rig.texturedPS;
    if (general) {
      GpuShaderProgram p = Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS);
      p.builtinPixelKind = 0;
      rig.device->CreateShader(p, &ps);
    }
    rig.Draw(GpuTopology::TriangleList, quads, over.get(), ps.get());
    return rig.Target();
  };
  const std::vector<uint8_t> expected = render(true);
  EXPECT_EQ(render(false), expected);
  EXPECT_EQ(render(false), expected);  // again, with the last answers kept from the first
}

// Every texel byte against every alpha byte and every target byte, for each
// colour channel, through the fast path of a one-colour sprite against the
// general pipeline, at every span width: 256 targets of 256x256, texel
// (x, y) having colour bytes x, 255 - x and x ^ 0xA5 and alpha y, target
// pixels every byte once per place across the targets. Catches a fast
// blend that rounds one case in millions differently (a fused
// multiply-add, a dropped clamp, a product taken in another order).
TEST(GpuSpanLanes, OneColourSpritesBlendEveryByteTripleAsTheGeneralPipelineDoes) {
  constexpr int kSide = 256;
  struct Case {
    const char* name;
    GpuBlendDesc blend;
    uint32_t colour;  // 0xAABBGGRR
    int targets;      // a copy, or a colour of alpha 0, does not depend on the target's bytes
  };
  const Case cases[] = {
      {"blended", Gpu_AlphaBlend(), 0xC0FF8040, 256},
      {"alpha one", Gpu_AlphaBlend(true), 0x7F3366CC, 256},
      {"copied", GpuBlendDesc{}, 0xC0FF8040, 1},
      {"colour of alpha 0", Gpu_AlphaBlend(), 0x00FF8040, 1},
  };
  std::vector<uint8_t> sprite(size_t(kSide) * kSide * 4), under(sprite.size());
  for (int y = 0; y < kSide; y++) {
    for (int x = 0; x < kSide; x++) {
      uint8_t* t = &sprite[size_t(y * kSide + x) * 4];
      t[0] = uint8_t(x), t[1] = uint8_t(255 - x), t[2] = uint8_t(x ^ 0xA5), t[3] = uint8_t(y);
    }
  }
  GpuShaderProgram general = Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS);
  general.builtinPixelKind = 0;
  const float k = float(kSide);
  const int widths[] = {16, 8, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuRig slow(kSide, kSide);
    std::shared_ptr<GpuShader> generalPS;
    slow.device->CreateShader(general, &generalPS);
    std::vector<std::unique_ptr<GpuRig>> fast;
    for (size_t w = 0; w < std::size(widths); w++) fast.push_back(std::make_unique<GpuRig>(kSide, kSide));
    int mismatches = 0;
    for (int target = 0; target < c.targets && mismatches == 0; target++) {
      for (size_t i = 0; i < under.size(); i++) under[i] = uint8_t(i / 4 + i % 4 * 85 + size_t(target));
      auto draw = [&](GpuRig& rig, GpuShader* ps) {
        std::shared_ptr<GpuTexture> below = SampledTexture(rig, kSide, under);
        std::shared_ptr<GpuTexture> over = SampledTexture(rig, kSide, sprite);
        SamplePoints(rig);
        rig.SetBlend(GpuBlendDesc{});
        rig.Draw(GpuTopology::TriangleStrip,
                 {{0, 0, 0xFFFFFFFF, 0, 0}, {k, 0, 0xFFFFFFFF, 1, 0}, {0, k, 0xFFFFFFFF, 0, 1},
                  {k, k, 0xFFFFFFFF, 1, 1}},
                 below.get());
        rig.SetBlend(c.blend);
        rig.Draw(GpuTopology::TriangleStrip,
                 {{0, 0, c.colour, 0, 0}, {k, 0, c.colour, 1, 0}, {0, k, c.colour, 0, 1}, {k, k, c.colour, 1, 1}},
                 over.get(), ps);
        return rig.Target();
      };
      const std::vector<uint8_t> want = draw(slow, generalPS.get());
      for (size_t w = 0; w < std::size(widths); w++) {
        SCOPED_TRACE(widths[w]);
        LanesCap cap(widths[w]);
        const std::vector<uint8_t> got = draw(*fast[w], nullptr);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
          if (got[i] == want[i]) continue;
          if (++mismatches <= 3) {
            const size_t px = i / 4;
            ADD_FAILURE() << "target " << target << " pixel (" << px % kSide << ", " << px / kSide << ") channel "
                          << i % 4 << ": fast " << int(got[i]) << ", general " << int(want[i]);
          }
        }
      }
    }
  }
}

// One texture drawn in turn in other colours, after its texels were
// rewritten, with other blends and into a target of the other channel
// order: the fast path keeps each texel's share of the work between
// sprites, and every draw must still give the general pipeline's pixels.
// Rows of 61 pixels, one texel a pixel, take every span width and the
// last single pixels.
TEST(GpuSpanLanes, KeptTexelWorkFollowsColourTexelsBlendAndTarget) {
  struct Step {
    const char* name;
    uint32_t colour;
    GpuBlendDesc blend;
    bool rewrite = false;  // new texels before this draw
    bool bgra = false;     // into the second target
  };
  const Step steps[] = {
      {"first colour", 0xC0FF8040, Gpu_AlphaBlend()},
      {"again", 0xC0FF8040, Gpu_AlphaBlend()},
      {"second colour", 0x7F3366CC, Gpu_AlphaBlend()},
      {"texels rewritten", 0x7F3366CC, Gpu_AlphaBlend(), true},
      {"alpha one", 0x7F3366CC, Gpu_AlphaBlend(true)},
      {"copied", 0x7F3366CC, GpuBlendDesc{}},
      // Red equal to blue: the colour is the same in either channel order.
      {"third colour", 0x7F339933, Gpu_AlphaBlend()},
      {"bgra target", 0x7F339933, Gpu_AlphaBlend(), false, true},
      {"rgba target again", 0x7F339933, Gpu_AlphaBlend()},
  };
  const std::vector<uint8_t> background = Noise(5), first = Noise(11, true), second = Noise(13);
  GpuShaderProgram general = Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS);
  general.builtinPixelKind = 0;
  for (int lanes : {16, 8, 4}) {
    SCOPED_TRACE(lanes);
    LanesCap cap(lanes);
    struct Side {
      GpuRig rig{kSize, kSize};
      std::shared_ptr<GpuTexture> bgraTarget, under, sprite;
      std::shared_ptr<GpuShader> ps;
    } fast, slow;
    slow.rig.device->CreateShader(general, &slow.ps);
    for (Side* s : {&fast, &slow}) {
      GpuTextureDesc d;
      d.width = d.height = kSize;
      d.bindFlags = kGpuBindShaderResource;
      s->rig.device->CreateTexture2D(d, background.data(), kSize * 4, &s->under);
      s->rig.device->CreateTexture2D(d, first.data(), kSize * 4, &s->sprite);
      d.format = GpuFormat::BGRA8;
      d.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
      s->rig.device->CreateTexture2D(d, nullptr, 0, &s->bgraTarget);
      GpuSamplerDesc point;
      point.filter = 0;
      s->rig.device->PSSetSampler(0, &point);
    }
    const float k = float(kSize), e = 61.0f / 64.0f;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      std::vector<uint8_t> got, want;
      for (Side* s : {&fast, &slow}) {
        GpuRig& rig = s->rig;
        GpuTexture* target = step.bgra ? s->bgraTarget.get() : rig.target.get();
        rig.device->OMSetRenderTargets(1, &target, nullptr);
        if (step.rewrite) rig.device->UpdateTexture(s->sprite.get(), 0, nullptr, second.data(), kSize * 4);
        rig.SetBlend(GpuBlendDesc{});
        rig.Draw(GpuTopology::TriangleStrip,
                 {{0, 0, 0xFFFFFFFF, 0, 0}, {k, 0, 0xFFFFFFFF, 1, 0}, {0, k, 0xFFFFFFFF, 0, 1},
                  {k, k, 0xFFFFFFFF, 1, 1}},
                 s->under.get());
        rig.SetBlend(step.blend);
        const uint32_t c = step.colour;
        rig.Draw(GpuTopology::TriangleStrip,
                 {{1, 2, c, 0, 0}, {62, 2, c, e, 0}, {1, 63, c, 0, e}, {62, 63, c, e, e}}, s->sprite.get(),
                 s->ps.get());
        (s == &fast ? got : want) = rig.Texels(target);
      }
      EXPECT_EQ(got, want);
    }
  }
}

// Tinted sprites of a batch, drawn over four threads in bands of rows that
// cut through them, at every span width: each band draws only its rows of
// each sprite (starting mid-sprite, with its own thread's kept texel work),
// and the pixels are the general pipeline's on one thread.
TEST(GpuSpanLanes, TintedSpritesCutIntoBandsGiveTheGeneralPipelinesPixels) {
  constexpr int kTarget = 300;
  const std::vector<uint8_t> background = Noise(7), sprite = Noise(17);
  GpuShaderProgram general = Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS);
  general.builtinPixelKind = 0;
  auto render = [&](int threads, int lanes, bool generalPipeline) {
    Gpu_SetRasterThreads(threads);
    LanesCap cap(lanes);
    GpuRig rig(kTarget, kTarget);
    std::shared_ptr<GpuShader> ps;
    if (generalPipeline) rig.device->CreateShader(general, &ps);
    std::shared_ptr<GpuTexture> under = SampledTexture(rig, kSize, background);
    std::shared_ptr<GpuTexture> over = SampledTexture(rig, kSize, sprite);
    SamplePoints(rig);
    const float t = float(kTarget);
    rig.Draw(GpuTopology::TriangleStrip,
             {{0, 0, 0xFFFFFFFF, 0, 0}, {t, 0, 0xFFFFFFFF, 1, 0}, {0, t, 0xFFFFFFFF, 0, 1}, {t, t, 0xFFFFFFFF, 1, 1}},
             under.get(), ps.get());
    rig.SetBlend(Gpu_AlphaBlend());
    // One colour for the batch, one texel a pixel; 61-pixel rows take
    // every span width, and the overlapping sprites blend over each other
    // in order.
    const uint32_t c = 0xC0FF8040;
    const float e = 61.0f, u = e / kSize;
    std::vector<RigVertex> v;
    for (int i = 0; i < 24; i++) {
      const float x = float((i * 47) % 236), y = float((i * 71) % 236);
      v.insert(v.end(), {{x, y, c, 0, 0}, {x + e, y, c, u, 0}, {x, y + e, c, 0, u},
                         {x + e, y, c, u, 0}, {x + e, y + e, c, u, u}, {x, y + e, c, 0, u}});
    }
    rig.Draw(GpuTopology::TriangleList, v, over.get(), ps.get());
    Gpu_SetRasterThreads(-1);
    return rig.Target();
  };
  const std::vector<uint8_t> want = render(1, 0, true);
  for (int lanes : {16, 8, 4}) {
    const std::vector<uint8_t> got = render(4, lanes, false);
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); i++) differ += got[i] != want[i];
    EXPECT_EQ(differ, 0u) << "bytes differing at " << lanes << " lanes";
  }
}

}  // namespace
