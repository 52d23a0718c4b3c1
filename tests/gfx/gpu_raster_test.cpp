// The devices' rasterisers: fill rule, blending, depth and stencil, sampling,
// scissor and viewport, clipping, lines and points on every device; the
// software device's banding and span paths on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "gpu_rig.h"
#include "platform/gpu/gpu_texel.h"
#include "support/build_paths.h"

std::vector<std::string> Gpu_ReadGolden(const std::string& name) {
  std::ifstream in(std::string(GFX_GOLDEN_DIR) + "/" + name);
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') rows.push_back(line);
  }
  return rows;
}

namespace {

std::string HexRow(const GpuRig& rig, int y) {
  std::string row;
  for (int x = 0; x < rig.width; x++) {
    char buf[12];
    std::array<uint8_t, 4> p = rig.Pixel(x, y);
    std::snprintf(buf, sizeof buf, "%s%02X%02X%02X%02X", x ? " " : "", p[0], p[1], p[2], p[3]);
    row += buf;
  }
  return row;
}

GpuBlendDesc Additive() {
  GpuBlendDesc b;
  b.blendEnable = true;
  b.srcBlend = b.destBlend = b.srcBlendAlpha = b.destBlendAlpha = kGpuBlendOne;
  return b;
}

// The tests every device must pass: each runs once per device.
class GpuDevices : public ::testing::TestWithParam<GpuTestDevice> {
 protected:
  void SetUp() override {
    if (GetParam() == GpuTestDevice::OpenGL && Gpu_OpenGLTestsOff()) GTEST_SKIP() << "OpenGL tests are off in this run";
    std::string why;
    if (!Gpu_MakeTestDevice(GetParam(), &why)) GTEST_FAIL() << "no " << Gpu_TestDeviceName(GetParam()) << " device: " << why;
  }
  std::unique_ptr<GpuDevice> Device() const { return Gpu_MakeTestDevice(GetParam()); }
  GpuRig Rig(int w, int h) const { return GpuRig(w, h, Device()); }
};

INSTANTIATE_TEST_SUITE_P(, GpuDevices, ::testing::Values(GpuTestDevice::Software, GpuTestDevice::OpenGL),
                         [](const ::testing::TestParamInfo<GpuTestDevice>& i) { return Gpu_TestDeviceName(i.param); });

}  // namespace

TEST_P(GpuDevices, FillRuleDrawsSharedEdgesOnceAndOnlyTopLeftEdges) {
  GpuRig rig = Rig(8, 6);
  rig.SetBlend(Additive());
  const uint32_t one = 0x01010101;  // every draw adds 1 to each channel
  rig.Draw(GpuTopology::TriangleList, {{0.5f, 0.5f, one}, {4.5f, 0.5f, one}, {0.5f, 4.5f, one}});
  // Quad from (5, 1) to (7, 5) as two triangles sharing the diagonal.
  rig.Draw(GpuTopology::TriangleStrip, {{5, 1, one}, {7, 1, one}, {5, 5, one}, {7, 5, one}});

  std::vector<std::string> golden = Gpu_ReadGolden("fill_rule.txt");
  ASSERT_EQ(golden.size(), 6u);
  for (int y = 0; y < 6; y++) {
    std::string got;
    for (int x = 0; x < 8; x++) {
      uint8_t c = rig.Pixel(x, y)[0];
      got += c == 0 ? '.' : char('0' + c);
      // Independent derivation: the triangle covers centres with x + y < 4
      // (its slanted edge x + y = 5 is a bottom-right edge), the quad centres
      // inside [5, 7) x [1, 5).
      bool tri = x + y < 4;
      bool quad = x >= 5 && x < 7 && y >= 1 && y < 5;
      EXPECT_EQ(c, (tri ? 1 : 0) + (quad ? 1 : 0)) << x << "," << y;
    }
    EXPECT_EQ(got, golden[size_t(y)]) << "row " << y;
  }
}

TEST_P(GpuDevices, CounterClockwiseBackFacesAreCulled) {
  GpuRig rig = Rig(4, 4);
  GpuRasterizerDesc rs = rig.rs;
  rs.cull = GpuCull::Back;
  rig.device->RSSetState(&rs);
  // Clockwise on screen (y down): kept.
  rig.Draw(GpuTopology::TriangleList, {{0, 0}, {2, 0}, {0, 2}});
  // Counter-clockwise: culled.
  rig.Draw(GpuTopology::TriangleList, {{2, 2}, {2, 4}, {4, 2}});
  EXPECT_EQ(rig.Word(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(rig.Word(2, 2), 0u);
}

// Every blend factor against one source and destination pair, checked with
// the blend equation computed here from unorm values.
TEST_P(GpuDevices, BlendFactorsAndOperationsFollowTheEquation) {
  const float s[4] = {0.8f, 0.4f, 0.2f, 0.6f};
  const float d[4] = {0.2f, 0.5f, 1.0f, 0.3f};
  auto unorm = [](float v) { return float(Gpu_ToUnorm(v, 255)) / 255.0f; };
  float su[4], du[4];
  for (int i = 0; i < 4; i++) {
    su[i] = unorm(s[i]);
    du[i] = unorm(d[i]);
  }
  auto factor = [&](uint32_t f, int i) -> float {
    switch (f) {
      case kGpuBlendZero: return 0;
      case kGpuBlendOne: return 1;
      case kGpuBlendSrcColor: return su[i];
      case kGpuBlendInvSrcColor: return 1 - su[i];
      case kGpuBlendSrcAlpha: return su[3];
      case kGpuBlendInvSrcAlpha: return 1 - su[3];
      case kGpuBlendDestAlpha: return du[3];
      case kGpuBlendInvDestAlpha: return 1 - du[3];
      case kGpuBlendDestColor: return du[i];
      case kGpuBlendInvDestColor: return 1 - du[i];
      case kGpuBlendSrcAlphaSat: return i == 3 ? 1 : std::fmin(su[3], 1 - du[3]);
    }
    return -1;
  };
  const uint32_t factors[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const uint32_t ops[] = {kGpuBlendOpAdd, kGpuBlendOpSubtract, kGpuBlendOpRevSubtract,
                          kGpuBlendOpMin, kGpuBlendOpMax};
  for (uint32_t op : ops) {
    for (uint32_t sf : factors) {
      for (uint32_t df : {uint32_t(kGpuBlendInvSrcAlpha), uint32_t(kGpuBlendOne), uint32_t(kGpuBlendDestColor)}) {
        GpuRig rig = Rig(1, 1);
        float dc[4] = {d[0], d[1], d[2], d[3]};
        rig.device->ClearRenderTarget(rig.target.get(), dc);
        GpuBlendDesc b;
        b.blendEnable = true;
        b.srcBlend = sf;
        b.destBlend = df;
        b.blendOp = op;
        b.srcBlendAlpha = sf == 3 || sf == 4 || sf == 9 || sf == 10 ? kGpuBlendOne : sf;
        b.destBlendAlpha = df == kGpuBlendDestColor ? kGpuBlendZero : df;
        b.blendOpAlpha = op;
        rig.SetBlend(b);
        uint32_t col = Gpu_ToUnorm(s[0], 255) | Gpu_ToUnorm(s[1], 255) << 8 |
                       Gpu_ToUnorm(s[2], 255) << 16 | Gpu_ToUnorm(s[3], 255) << 24;
        rig.Draw(GpuTopology::TriangleStrip, {{0, 0, col}, {1, 0, col}, {0, 1, col}, {1, 1, col}});
        for (int i = 0; i < 4; i++) {
          uint32_t fs = i == 3 ? b.srcBlendAlpha : sf, fd = i == 3 ? b.destBlendAlpha : df;
          float a = su[i] * factor(fs, i), c = du[i] * factor(fd, i);
          float want = op == kGpuBlendOpAdd ? a + c
                       : op == kGpuBlendOpSubtract ? a - c
                       : op == kGpuBlendOpRevSubtract ? c - a
                       : op == kGpuBlendOpMin ? std::fmin(su[i], du[i])
                                              : std::fmax(su[i], du[i]);
          EXPECT_NEAR(rig.Pixel(0, 0)[i], Gpu_ToUnorm(want, 255), 1)
              << "op " << op << " src " << sf << " dest " << df << " channel " << i;
        }
      }
    }
  }
}

TEST_P(GpuDevices, TexturedQuadWithAlphaBlendMatchesGolden) {
  GpuRig rig = Rig(6, 4);
  float blue[4] = {0, 0, 1, 1};
  rig.device->ClearRenderTarget(rig.target.get(), blue);
  GpuTextureDesc td;
  td.width = 2;
  td.height = 2;
  const uint8_t texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 255, 255, 255, 128, 0, 0, 0, 0};
  std::shared_ptr<GpuTexture> tex;
  ASSERT_EQ(rig.device->CreateTexture2D(td, texels, 8, &tex), kGpuOk);
  GpuSamplerDesc point;
  point.filter = 0;
  rig.device->PSSetSampler(0, &point);
  rig.SetBlend(Gpu_AlphaBlend(true));
  rig.Draw(GpuTopology::TriangleStrip,
           {{1, 0, 0xFFFFFFFF, 0, 0}, {5, 0, 0xFFFFFFFF, 1, 0}, {1, 4, 0xFFFFFFFF, 0, 1}, {5, 4, 0xFFFFFFFF, 1, 1}},
           tex.get());
  std::vector<std::string> golden = Gpu_ReadGolden("blend_sprite.txt");
  ASSERT_EQ(golden.size(), 4u);
  for (int y = 0; y < 4; y++) EXPECT_EQ(HexRow(rig, y), golden[size_t(y)]) << "row " << y;
  // Independently: the half-transparent white over blue gives 128/255 red.
  EXPECT_EQ(rig.Pixel(1, 2)[0], Gpu_ToUnorm(128.0f / 255.0f, 255));
}

TEST_P(GpuDevices, AlphaTestFollowsThePixelConstantsOfEachDraw) {
  GpuRig rig = Rig(6, 2);
  float clear[4] = {0, 0, 1, 1};
  rig.device->ClearRenderTarget(rig.target.get(), clear);
  GpuTextureDesc td;
  td.width = td.height = 1;
  const uint8_t white[4] = {255, 255, 255, 255};
  std::shared_ptr<GpuTexture> tex;
  ASSERT_EQ(rig.device->CreateTexture2D(td, white, 4, &tex), kGpuOk);
  // Alpha test on, off, on again, with the same programs: float 4 switches
  // it (as an integer), float 5 is the reference alpha.
  auto alphaTest = [&](bool on) {
    float c[8] = {};
    int32_t one = on ? 1 : 0;
    std::memcpy(&c[4], &one, 4);
    c[5] = 0.5f;
    rig.device->UpdateBuffer(rig.pixelConstants.get(), nullptr, c);
  };
  const uint32_t faint = 0x40FFFFFF;  // alpha 64: below the reference
  for (int row = 0; row < 2; row++) {
    GpuTexture* t = row ? tex.get() : nullptr;
    for (int x = 0; x < 3; x++) {
      alphaTest(x != 1);
      const float x0 = float(x * 2), y0 = float(row);
      rig.Draw(GpuTopology::TriangleStrip,
               {{x0, y0, faint, 0, 0}, {x0 + 2, y0, faint, 1, 0}, {x0, y0 + 1, faint, 0, 1}, {x0 + 2, y0 + 1, faint, 1, 1}},
               t);
    }
  }
  for (int row = 0; row < 2; row++) {
    for (int x = 0; x < 6; x++) {
      const bool drawn = x / 2 == 1;
      EXPECT_EQ(rig.Word(x, row), drawn ? faint : 0xFFFF0000u) << "pixel " << x << "," << row;
    }
  }
}

TEST_P(GpuDevices, EachDrawUsesTheTargetsAndTexturesSetForIt) {
  GpuRig rig = Rig(2, 1);
  GpuTextureDesc td;
  td.width = td.height = 1;
  auto solid = [&](uint32_t rgba) {
    std::shared_ptr<GpuTexture> t;
    EXPECT_EQ(rig.device->CreateTexture2D(td, &rgba, 4, &t), kGpuOk);
    return t;
  };
  GpuTextureDesc rd = rig.target->Desc();
  std::shared_ptr<GpuTexture> other;
  ASSERT_EQ(rig.device->CreateTexture2D(rd, nullptr, 0, &other), kGpuOk);
  const float clear[4] = {0, 0, 0, 1};
  rig.device->ClearRenderTarget(other.get(), clear);
  auto target = [&](GpuTexture* t) {
    GpuTexture* rts[1] = {t};
    rig.device->OMSetRenderTargets(1, rts, rig.depth.get());
  };
  auto pixel = [&](float x, GpuTexture* tex) {
    rig.Draw(GpuTopology::TriangleStrip,
             {{x, 0, 0xFFFFFFFF, 0, 0}, {x + 1, 0, 0xFFFFFFFF, 1, 0}, {x, 1, 0xFFFFFFFF, 0, 1}, {x + 1, 1, 0xFFFFFFFF, 1, 1}},
             tex);
  };
  auto red = solid(0xFF0000FF), green = solid(0xFF00FF00);
  pixel(0, red.get());  // first target
  target(other.get());
  pixel(0, green.get());  // second target
  target(rig.target.get());
  pixel(1, green.get());
  auto blue = solid(0xFFFF0000);
  target(other.get());
  pixel(1, blue.get());
  EXPECT_EQ(rig.Word(0, 0), 0xFF0000FFu);
  EXPECT_EQ(rig.Word(1, 0), 0xFF00FF00u);
  const std::vector<uint8_t> second = rig.Texels(other.get());
  uint32_t w[2];
  std::memcpy(w, second.data(), 8);
  EXPECT_EQ(w[0], 0xFF00FF00u);
  EXPECT_EQ(w[1], 0xFFFF0000u);
}

TEST_P(GpuDevices, PointAndLinearSamplingWithWrapAndClamp) {
  GpuRig rig = Rig(4, 1);
  GpuTextureDesc td;
  td.width = 2;
  td.height = 1;
  const uint8_t texels[8] = {0, 0, 0, 255, 200, 0, 0, 255};
  std::shared_ptr<GpuTexture> tex;
  rig.device->CreateTexture2D(td, texels, 8, &tex);
  struct Case {
    uint32_t filter;
    GpuAddress address;
    int expect[4];  // red per pixel for u across [0, 2) over 4 pixels
  };
  // u at pixel centres: 0.25, 0.75, 1.25, 1.75 -> texel coordinates 0.5 .. 3.5.
  const Case cases[] = {
      {0x00, GpuAddress::Wrap, {0, 200, 0, 200}},
      {0x00, GpuAddress::Clamp, {0, 200, 200, 200}},
      // Linear: texel-space 0.5 -> between centres 0 and 1 at 0; 1.5 -> 1 and 2(wraps to 0) at .0.
      {0x15, GpuAddress::Wrap, {0, 200, 0, 200}},
      {0x15, GpuAddress::Clamp, {0, 200, 200, 200}},
  };
  for (const Case& c : cases) {
    GpuSamplerDesc s;
    s.filter = c.filter;
    s.addressU = s.addressV = c.address;
    rig.device->PSSetSampler(0, &s);
    rig.Draw(GpuTopology::TriangleStrip,
             {{0, 0, 0xFFFFFFFF, 0, 0}, {4, 0, 0xFFFFFFFF, 2, 0}, {0, 1, 0xFFFFFFFF, 0, 1}, {4, 1, 0xFFFFFFFF, 2, 1}},
             tex.get());
    for (int x = 0; x < 4; x++) EXPECT_EQ(rig.Pixel(x, 0)[0], c.expect[x]) << "filter " << c.filter << " x " << x;
  }
  // Linear between two texel centres: u = 0.5 is halfway (texel space 1.0 - 0.5 = 0.5).
  GpuSamplerDesc lin;
  lin.filter = 0x15;
  rig.device->PSSetSampler(0, &lin);
  rig.Draw(GpuTopology::TriangleStrip,
           {{0, 0, 0xFFFFFFFF, 0.5f, 0}, {4, 0, 0xFFFFFFFF, 0.5f, 0}, {0, 1, 0xFFFFFFFF, 0.5f, 1}, {4, 1, 0xFFFFFFFF, 0.5f, 1}},
           tex.get());
  EXPECT_EQ(rig.Pixel(0, 0)[0], 100);
}

TEST_P(GpuDevices, DepthFunctionsDecideWhichDrawWins) {
  struct Case {
    uint32_t func;
    bool secondWins;  // second draw at z 0.5 over the first at z 0.25
  };
  const Case cases[] = {{kGpuLess, false}, {kGpuGreater, true}, {kGpuAlways, true},
                        {kGpuNever, false}, {kGpuEqual, false}, {kGpuNotEqual, true},
                        {kGpuLessEqual, false}, {kGpuGreaterEqual, true}};
  for (const Case& c : cases) {
    GpuRig rig = Rig(2, 2);
    GpuDepthStencilDesc ds;
    ds.depthEnable = true;
    ds.depthWrite = true;
    ds.depthFunc = kGpuAlways;
    rig.SetDepthStencil(ds, 0);
    auto quad = [&](uint32_t colour, float z) {
      rig.Draw(GpuTopology::TriangleStrip, {{0, 0, colour, 0, 0, z}, {2, 0, colour, 0, 0, z},
                                             {0, 2, colour, 0, 0, z}, {2, 2, colour, 0, 0, z}});
    };
    quad(0xFF0000FF, 0.25f);
    ds.depthFunc = c.func;
    rig.SetDepthStencil(ds, 0);
    quad(0xFF00FF00, 0.5f);
    EXPECT_EQ(rig.Word(1, 1), c.secondWins ? 0xFF00FF00u : 0xFF0000FFu) << "func " << c.func;
    // The depth buffer holds the winner's depth (24-bit unorm).
    EXPECT_EQ(rig.DepthTexel(1, 1) & 0xFFFFFF, Gpu_ToUnorm(c.secondWins ? 0.5f : 0.25f, 0xFFFFFF));
  }
}

// Clears write whatever the draw state says; the masks and depth writes a
// draw asked for still hold for the next draw after a clear.
TEST_P(GpuDevices, DrawStateHoldsAcrossClears) {
  GpuRig rig = Rig(2, 2);
  GpuBlendDesc redOnly;
  redOnly.writeMask = 1;
  rig.SetBlend(redOnly);
  GpuDepthStencilDesc ds;
  ds.depthEnable = true;
  ds.depthWrite = false;
  ds.depthFunc = kGpuAlways;
  rig.SetDepthStencil(ds, 0);
  auto quad = [&](float z) {
    rig.Draw(GpuTopology::TriangleStrip, {{0, 0, 0xFFFFFFFF, 0, 0, z}, {2, 0, 0xFFFFFFFF, 0, 0, z},
                                           {0, 2, 0xFFFFFFFF, 0, 0, z}, {2, 2, 0xFFFFFFFF, 0, 0, z}});
  };
  quad(0.5f);
  const float blue[4] = {0, 0, 1, 0};
  rig.device->ClearRenderTarget(rig.target.get(), blue);
  rig.device->ClearDepthStencil(rig.depth.get(), 3, 1.0f, 0);
  quad(0.25f);
  EXPECT_EQ(rig.Word(1, 1), 0x00FF00FFu);
  EXPECT_EQ(rig.DepthTexel(1, 1) & 0xFFFFFF, 0xFFFFFFu);
}

// The clip-mask use: a shape writes 1 into the stencil with colour writes off;
// later drawing passes only where the stencil equals 1.
TEST_P(GpuDevices, StencilMaskClipsLaterDrawing) {
  GpuRig rig = Rig(4, 2);
  GpuDepthStencilDesc mask;
  mask.depthEnable = false;
  mask.stencilEnable = true;
  mask.front.func = mask.back.func = kGpuAlways;
  mask.front.passOp = mask.back.passOp = kGpuStencilReplace;
  rig.SetDepthStencil(mask, 1);
  GpuBlendDesc noColour;
  noColour.writeMask = 0;
  rig.SetBlend(noColour);
  rig.Draw(GpuTopology::TriangleStrip, {{0, 0}, {2, 0}, {0, 2}, {2, 2}});
  EXPECT_EQ(rig.Word(0, 0), 0u);
  EXPECT_EQ(rig.Stencil(1, 1), 1);
  EXPECT_EQ(rig.Stencil(2, 1), 0);

  GpuDepthStencilDesc test = mask;
  test.front.func = test.back.func = kGpuEqual;
  test.front.passOp = test.back.passOp = kGpuStencilIncrSat;
  test.front.failOp = test.back.failOp = kGpuStencilInvert;
  rig.SetDepthStencil(test, 1);
  rig.SetBlend(GpuBlendDesc{});
  rig.Draw(GpuTopology::TriangleStrip, {{0, 0}, {4, 0}, {0, 2}, {4, 2}});
  EXPECT_EQ(rig.Word(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(rig.Word(3, 0), 0u);
  EXPECT_EQ(rig.Stencil(1, 0), 2);    // passed: incremented
  EXPECT_EQ(rig.Stencil(3, 0), 255);  // failed: inverted from 0
}

TEST_P(GpuDevices, ScissorAndViewportLimitDrawing) {
  GpuRig rig = Rig(4, 4);
  rig.device->RSSetScissor(GpuRect{1, 1, 3, 2});
  rig.Draw(GpuTopology::TriangleStrip, {{0, 0}, {4, 0}, {0, 4}, {4, 4}});
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(rig.Word(x, y) != 0, x >= 1 && x < 3 && y == 1) << x << "," << y;

  // A viewport in the right half maps the whole clip square there.
  GpuRig vp = Rig(4, 2);
  vp.device->RSSetViewport(GpuViewport{2, 0, 2, 2, 0, 1});
  vp.Draw(GpuTopology::TriangleStrip, {{0, 0}, {4, 0}, {0, 2}, {4, 2}});
  EXPECT_EQ(vp.Word(1, 0), 0u);
  EXPECT_EQ(vp.Word(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(vp.Word(3, 1), 0xFFFFFFFFu);
}

TEST_P(GpuDevices, GeometryFarOutsideIsClippedNotWrapped) {
  GpuRig rig = Rig(4, 4);
  // A huge triangle covering the target many times over.
  rig.Draw(GpuTopology::TriangleList, {{-1e6f, -1e6f}, {3e6f, -1e6f}, {-1e6f, 3e6f}});
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(rig.Word(x, y), 0xFFFFFFFFu);
  // Behind the near plane: nothing.
  GpuRig near = Rig(2, 2);
  near.Draw(GpuTopology::TriangleList, {{0, 0, 0xFFFFFFFF, 0, 0, -0.5f}, {2, 0, 0xFFFFFFFF, 0, 0, -0.5f},
                                        {0, 2, 0xFFFFFFFF, 0, 0, -0.5f}});
  EXPECT_EQ(near.Word(0, 0), 0u);
}

TEST_P(GpuDevices, LineStripJointsAreDrawnOnceAndPointsHitTheirPixel) {
  GpuRig rig = Rig(6, 3);
  rig.SetBlend(Additive());
  const uint32_t one = 0x01010101;
  rig.Draw(GpuTopology::LineStrip, {{0, 0.5f, one}, {3, 0.5f, one}, {6, 0.5f, one}});
  for (int x = 0; x < 6; x++) EXPECT_EQ(rig.Pixel(x, 0)[0], 1) << x;
  rig.Draw(GpuTopology::PointList, {{2.7f, 2.2f, one}});
  EXPECT_EQ(rig.Pixel(2, 2)[0], 1);
  EXPECT_EQ(rig.Pixel(3, 2)[0], 0);
  // A point on a pixel corner belongs to the pixel below and right of it.
  rig.Draw(GpuTopology::PointList, {{5, 2, one}});
  EXPECT_EQ(rig.Pixel(5, 2)[0], 1);
  EXPECT_EQ(rig.Pixel(4, 2)[0], 0);
  EXPECT_EQ(rig.Pixel(4, 1)[0], 0);
  EXPECT_EQ(rig.Pixel(5, 1)[0], 0);

  // A slanted line takes one pixel per column whose centre lies in
  // [start, end), in the row its point at that centre falls in.
  GpuRig slant = Rig(8, 4);
  slant.SetBlend(Additive());
  const float x0 = 0.2f, y0 = 0.3f, x1 = 7.7f, y1 = 3.9f;
  slant.Draw(GpuTopology::LineList, {{x0, y0, one}, {x1, y1, one}});
  std::vector<uint8_t> texels = slant.Target();
  for (int x = 0; x < 8; x++) {
    float t = (float(x) + 0.5f - x0) / (x1 - x0);
    int row = int(std::floor(y0 + (y1 - y0) * t));
    for (int y = 0; y < 4; y++) EXPECT_EQ(texels[size_t(y * 8 + x) * 4], y == row ? 1 : 0) << x << "," << y;
  }
  // Lines along pixel edges (as outlines are drawn) take the row below and
  // the column right of the edge.
  GpuRig edges = Rig(8, 4);
  edges.Draw(GpuTopology::LineList, {{1, 2}, {6, 2}, {7, 0}, {7, 4}});
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 8; x++) {
      bool on = (y == 2 && x >= 1 && x < 6) || x == 7;
      EXPECT_EQ(edges.Word(x, y), on ? 0xFFFFFFFFu : 0u) << x << "," << y;
    }
  }
}

TEST_P(GpuDevices, UnsupportedFormatsAndSizesAreRefused) {
  auto dev = Device();
  std::shared_ptr<GpuTexture> t;
  GpuTextureDesc d;
  d.width = 4;
  d.height = 4;
  d.format = GpuFormat::BC3;
  EXPECT_EQ(dev->CreateTexture2D(d, nullptr, 0, &t), kGpuErrInvalidArg);
  EXPECT_EQ(t, nullptr);
  d.format = GpuFormat::RGBA8;
  d.sampleCount = 4;
  EXPECT_EQ(dev->CreateTexture2D(d, nullptr, 0, &t), kGpuErrInvalidArg);
  d.sampleCount = 1;
  d.width = 16385;
  EXPECT_EQ(dev->CreateTexture2D(d, nullptr, 0, &t), kGpuErrInvalidArg);
  uint32_t levels = 9;
  dev->CheckMultisampleQualityLevels(GpuFormat::RGBA8, 4, &levels);
  EXPECT_EQ(levels, 0u);
}

TEST(GpuRaster, HalfFloatTargetsRoundTrip) {
  const float values[] = {0.0f, 1.0f, -2.5f, 0.333f, 65504.0f, 6.1e-5f};
  for (float v : values) {
    float back = Gpu_HalfToFloat(Gpu_FloatToHalf(v));
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-3f + 1e-7f) << v;
  }
  EXPECT_EQ(Gpu_FloatToHalf(1e6f), 0x7C00);  // overflow gives infinity
}

// A large draw split over threads in bands of rows gives the same pixels as
// one thread: every pixel still sees the primitives in order.
TEST(GpuRaster, BandedDrawsMatchOneThread) {
  auto render = [](int threads) {
    Gpu_SetRasterThreads(threads);
    GpuRig rig(300, 300);
    rig.SetBlend(Gpu_AlphaBlend(true));
    std::vector<RigVertex> v;
    for (int i = 0; i < 40; i++) {
      float x = float((i * 37) % 250), y = float((i * 53) % 250);
      uint32_t c = 0x80000000u | uint32_t(i * 6) | uint32_t(255 - i * 5) << 8 | uint32_t(i * 3) << 16;
      v.insert(v.end(), {{x, y, c}, {x + 60, y + 5, c}, {x + 10, y + 70, c}});
    }
    rig.Draw(GpuTopology::TriangleList, v);
    return rig.Target();
  };
  std::vector<uint8_t> one = render(1), four = render(4);
  // Two devices drawing at once share the worker pool: one of them gets
  // it, the other runs its bands itself.
  std::vector<uint8_t> together[2];
  std::thread other([&] { together[1] = render(4); });
  together[0] = render(4);
  other.join();
  Gpu_SetRasterThreads(-1);
  EXPECT_EQ(one, four);
  EXPECT_EQ(one, together[0]);
  EXPECT_EQ(one, together[1]);
  EXPECT_NE(one, std::vector<uint8_t>(one.size(), 0));
}

// The span paths for the built-in shaders must give exactly what the general
// pixel pipeline gives: the same quads through a copy of the textured shader
// that the device cannot recognise.
TEST(GpuRaster, SpanPathsMatchTheGeneralPipeline) {
  GpuTextureDesc td;
  td.width = 16;
  td.height = 16;
  std::vector<uint8_t> texels(16 * 16 * 4);
  uint32_t seed = 12345;
  for (size_t i = 0; i < texels.size(); i++) {
    seed = seed * 1103515245u + 12345u;
    // Colour channels take every byte value; alpha is mostly fully
    // transparent or opaque, as sprites are.
    texels[i] = uint8_t(i * 7);
    if (i % 4 == 3) texels[i] = (seed >> 24) % 3 == 0 ? 0 : (seed >> 24) % 3 == 1 ? 255 : uint8_t(seed >> 16);
  }
  const GpuBlendDesc alpha = Gpu_AlphaBlend(), alphaOne = Gpu_AlphaBlend(true);
  struct Case {
    const char* name;
    GpuFormat target;
    GpuBlendDesc blend;
    uint32_t colour;
    float x0, y0, x1, y1;  // the quad, over the target
    int width = 24;        // of the target, 20 rows high
    float uv = 1;          // texture coordinates run from 0 to uv
    GpuAddress address = GpuAddress::Clamp;
    uint32_t rightColour = 0;  // of the right-hand corners when not 0 (a gradient)
  };
  const Case cases[] = {
      {"copy 1:1", GpuFormat::BGRA8, GpuBlendDesc{}, 0xFFFFFFFF, 4, 2, 20, 18},
      {"copy 1:1 rgba", GpuFormat::RGBA8, GpuBlendDesc{}, 0xFFFFFFFF, 4, 2, 20, 18},
      {"copy scaled", GpuFormat::BGRA8, GpuBlendDesc{}, 0xFFFFFFFF, 0.3f, 0.6f, 23.2f, 19.7f},
      {"tinted copy", GpuFormat::RGBA8, GpuBlendDesc{}, 0xC080FF40, 4, 2, 20, 18},
      {"alpha blend white", GpuFormat::RGBA8, alpha, 0xFFFFFFFF, 4, 2, 20, 18},
      {"alpha one blend white", GpuFormat::BGRA8, alphaOne, 0xFFFFFFFF, 1.5f, 0.5f, 22.5f, 19.5f},
      {"alpha blend tinted", GpuFormat::RGBA8, alpha, 0x80FFFFFF, 4, 2, 20, 18},
      // Rows longer than the span loop's chunks, and texels found by
      // wrapping and clamping beyond the texture.
      {"alpha blend white, long rows", GpuFormat::BGRA8, alpha, 0xFFFFFFFF, 0.5f, 1, 299.5f, 19, 300},
      {"copy, long rows", GpuFormat::RGBA8, GpuBlendDesc{}, 0xFFFFFFFF, 0, 0, 300, 20, 300},
      {"alpha blend white, wrapped", GpuFormat::RGBA8, alpha, 0xFFFFFFFF, 1, 1, 23, 19, 24, 2.75f, GpuAddress::Wrap},
      {"copy, clamped", GpuFormat::BGRA8, GpuBlendDesc{}, 0xFFFFFFFF, 2, 1, 22, 19, 24, 1.6f},
      // Tinted sprites: rows whose ends are not a multiple of four pixels,
      // colour gradients along long rows, wrapped texels.
      {"alpha one blend tinted, ragged rows", GpuFormat::BGRA8, alphaOne, 0xA0FFC080, 1.5f, 0.5f, 22.5f, 19.5f},
      {"alpha blend tinted gradient, long rows", GpuFormat::BGRA8, alpha, 0x80FF4020, 0.5f, 1, 299.5f, 19, 300, 1,
       GpuAddress::Clamp, 0xFF10C0F0},
      {"tinted copy gradient, wrapped", GpuFormat::RGBA8, GpuBlendDesc{}, 0xC080FF40, 1, 1, 23, 19, 24, 2.75f,
       GpuAddress::Wrap, 0x4020A0FF},
      {"alpha blend tinted, scaled", GpuFormat::RGBA8, alpha, 0xFF3366CC, 0.3f, 0.6f, 23.2f, 19.7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> results[2];
    for (int general = 0; general < 2; general++) {
      GpuRig rig(c.width, 20);
      GpuTextureDesc rd;
      rd.width = c.width;
      rd.height = 20;
      rd.format = c.target;
      rd.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
      rig.device->CreateTexture2D(rd, nullptr, 0, &rig.target);
      GpuTexture* rts[1] = {rig.target.get()};
      rig.device->OMSetRenderTargets(1, rts, nullptr);
      const float grey[4] = {0.3f, 0.5f, 0.7f, 0.6f};
      rig.device->ClearRenderTarget(rig.target.get(), grey);
      std::shared_ptr<GpuTexture> tex;
      ASSERT_EQ(rig.device->CreateTexture2D(td, texels.data(), 64, &tex), kGpuOk);
      GpuSamplerDesc point;
      point.filter = 0;
      point.addressU = point.addressV = c.address;
      rig.device->PSSetSampler(0, &point);
      rig.SetBlend(c.blend);
      std::shared_ptr<GpuShader> ps = rig.texturedPS;
      if (general) {
        GpuShaderProgram p = Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS);
        p.builtinPixelKind = 0;
        rig.device->CreateShader(p, &ps);
      }
      const uint32_t right = c.rightColour ? c.rightColour : c.colour;
      rig.Draw(GpuTopology::TriangleStrip,
               {{c.x0, c.y0, c.colour, 0, 0}, {c.x1, c.y0, right, c.uv, 0}, {c.x0, c.y1, c.colour, 0, c.uv},
                {c.x1, c.y1, right, c.uv, c.uv}},
               tex.get(), ps.get());
      results[general] = rig.Target();
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

// Pairs of triangles forming screen-aligned rectangles of one colour are
// drawn as rectangles; every arrangement must give the general pipeline's pixels:
// either diagonal, either winding, lists and strips (starting at an odd
// triangle too), overlaps drawn in order, edges on pixel centres, wrapped
// and mirrored texels, culling, and a draw large enough to be split into
// bands. Texture coordinates are kept off texel edges at pixel centres
// (there a rectangle goes the general way) except in the cases about that:
// scale 1/2 and half-texel offsets.
TEST(GpuRaster, RectanglesMatchTheGeneralPipeline) {
  // Noise with every alpha kind: transparent, opaque, partial.
  auto noise = [](int w, int h) {
    std::vector<uint8_t> t(size_t(w * h * 4));
    uint32_t seed = 99;
    for (size_t i = 0; i < t.size(); i++) {
      seed = seed * 1103515245u + 12345u;
      t[i] = uint8_t(seed >> 20);
      if (i % 4 == 3 && (seed >> 10) % 3 != 2) t[i] = (seed >> 12) & 1 ? 255 : 0;
    }
    return t;
  };
  const std::vector<uint8_t> texels = noise(16, 16);
  const GpuBlendDesc alpha = Gpu_AlphaBlend(), alphaOne = Gpu_AlphaBlend(true);
  // Corners of a rectangle with texture coordinates u0..u1, v0..v1.
  struct Rect {
    float x0, y0, x1, y1, u0 = 0, v0 = 0, u1 = 1, v1 = 1;
  };
  auto corner = [](const Rect& r, int c) {
    return RigVertex{c & 1 ? r.x1 : r.x0, c & 2 ? r.y1 : r.y0, 0xFFFFFFFF, c & 1 ? r.u1 : r.u0, c & 2 ? r.v1 : r.v0};
  };
  // Two triangles as a list, by corner numbers (bit 0 right, bit 1 bottom).
  auto list = [&](const Rect& r, std::initializer_list<int> corners) {
    std::vector<RigVertex> v;
    for (int c : corners) v.push_back(corner(r, c));
    return v;
  };
  auto join = [](std::vector<RigVertex> a, const std::vector<RigVertex>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The same vertices in one colour (0xAABBGGRR).
  auto tinted = [](std::vector<RigVertex> v, uint32_t colour) {
    for (RigVertex& x : v) x.colour = colour;
    return v;
  };
  // b's texel coordinates at pixel centres are 1/16 off the texel lattice,
  // so it is drawn as a rectangle, not sent the general way.
  const Rect a{2, 1, 18, 17}, b{7.5f, 4.5f, 23.5f, 16.5f, 0.19140625f, 0.12890625f, 0.81640625f, 0.69140625f};
  struct Case {
    const char* name;
    GpuTopology topology;
    std::vector<RigVertex> vertices;
    GpuBlendDesc blend;
    GpuCull cull = GpuCull::None;
    GpuAddress address = GpuAddress::Clamp;
    int size = 24;  // of the square target
  };
  const Case cases[] = {
      {"both diagonals, overlapping, in order", GpuTopology::TriangleList,
       join(list(a, {0, 1, 2, 1, 3, 2}), list(b, {0, 1, 3, 0, 3, 2})), alpha},
      {"mixed winding", GpuTopology::TriangleList, list(b, {0, 1, 3, 0, 2, 3}), alphaOne},
      {"mixed winding, back faces culled", GpuTopology::TriangleList, list(b, {0, 1, 3, 0, 2, 3}), alpha,
       GpuCull::Back},
      {"mixed winding, front faces culled", GpuTopology::TriangleList, list(a, {0, 1, 2, 1, 2, 3}), alpha,
       GpuCull::Front},
      {"copy, edges through pixel centres", GpuTopology::TriangleList,
       list(Rect{2.5f, 1.5f, 20.5f, 13.5f, 0.001953125f, 0.001953125f, 1.001953125f, 1.001953125f}, {0, 1, 2, 1, 3, 2}),
       GpuBlendDesc{}},
      // 16 texels over 8 pixels: every pixel centre is on a texel edge.
      {"scale one half", GpuTopology::TriangleList, list(Rect{4, 4, 12, 12}, {0, 1, 2, 1, 3, 2}), alpha},
      {"half-texel offset", GpuTopology::TriangleList,
       list(Rect{0, 0, 16, 16, 0.5f / 16, 0.5f / 16, 16.5f / 16, 16.5f / 16}, {0, 1, 2, 1, 3, 2}), alpha},
      {"wrapped", GpuTopology::TriangleList,
       list(Rect{1, 1, 23, 23, -1.248046875f, 2.501953125f, 1.75f, -0.5f}, {0, 1, 2, 1, 3, 2}), alpha, GpuCull::None,
       GpuAddress::Wrap},
      {"mirrored", GpuTopology::TriangleList,
       list(Rect{0, 0, 24, 24, -0.984375f, -0.984375f, 2.015625f, 2.015625f}, {0, 1, 2, 1, 3, 2}),
       GpuBlendDesc{}, GpuCull::None, GpuAddress::Mirror},
      {"mirrored, texel edges at pixel centres", GpuTopology::TriangleList,
       list(Rect{0, 0, 24, 24, -1, -1, 2, 2}, {0, 1, 2, 1, 3, 2}), GpuBlendDesc{}, GpuCull::None, GpuAddress::Mirror},
      // A rectangle whose texture is turned a quarter: u runs down, v across.
      {"texture turned", GpuTopology::TriangleList,
       {{7.5f, 4.5f, 0xFFFFFFFF, 0.1f, 0.9f}, {23.5f, 4.5f, 0xFFFFFFFF, 0.1f, 0.1f}, {7.5f, 16.5f, 0xFFFFFFFF, 0.9f, 0.9f},
        {23.5f, 4.5f, 0xFFFFFFFF, 0.1f, 0.1f}, {23.5f, 16.5f, 0xFFFFFFFF, 0.9f, 0.1f}, {7.5f, 16.5f, 0xFFFFFFFF, 0.9f, 0.9f}},
       alpha},
      // u runs along both sides: sheared.
      {"texture sheared", GpuTopology::TriangleList,
       {{7.5f, 4.5f, 0xFFFFFFFF, b.u0, b.v0}, {23.5f, 4.5f, 0xFFFFFFFF, b.u1, b.v0}, {7.5f, 16.5f, 0xFFFFFFFF, b.u0 + 0.25f, b.v1},
        {23.5f, 4.5f, 0xFFFFFFFF, b.u1, b.v0}, {23.5f, 16.5f, 0xFFFFFFFF, b.u1 + 0.25f, b.v1},
        {7.5f, 16.5f, 0xFFFFFFFF, b.u0 + 0.25f, b.v1}},
       alpha},
      // Corners 0 1 2 3 then 2 3 (the next rectangle down): both pairs of a
      // strip's triangles are rectangles.
      {"strip of two", GpuTopology::TriangleStrip,
       {corner(a, 0), corner(a, 1), corner(a, 2), corner(a, 3), {2, 22, 0xFFFFFFFF, 0, 0.25f},
        {18, 22, 0xFFFFFFFF, 1, 0.25f}},
       alpha},
      // An odd triangle first: the rectangle is triangles 1 and 2, which
      // face away (the odd one's first two vertices swap) and are culled.
      {"strip, rectangle at an odd triangle", GpuTopology::TriangleStrip,
       {{0, 23, 0xFFFFFFFF, 0, 0}, corner(b, 0), corner(b, 1), corner(b, 2), corner(b, 3)}, alphaOne, GpuCull::Back},
      {"strip, rectangle at an odd triangle, drawn", GpuTopology::TriangleStrip,
       {{0, 23, 0xFFFFFFFF, 0, 0}, corner(b, 0), corner(b, 1), corner(b, 2), corner(b, 3)}, alphaOne},
      {"banded", GpuTopology::TriangleList,
       join(list(Rect{0, 0, 300, 300, 0.00390625f, 0.00390625f, 4.69140625f, 4.69140625f}, {0, 1, 2, 1, 3, 2}),
            list(Rect{10.25f, 20.75f, 290.5f, 280.5f, 0, 0, 17.5f, 17.5f}, {0, 1, 3, 0, 3, 2})),
       alpha, GpuCull::None, GpuAddress::Wrap, 300},
      // One colour at every corner that is not white: the tint is the same
      // float at every pixel of both triangles.
      {"tinted, both diagonals, overlapping", GpuTopology::TriangleList,
       join(tinted(list(a, {0, 1, 2, 1, 3, 2}), 0xC080FF40), tinted(list(b, {0, 1, 3, 0, 3, 2}), 0x7F3366CC)), alpha},
      {"tinted, alpha one, mixed winding", GpuTopology::TriangleList, tinted(list(b, {0, 1, 3, 0, 2, 3}), 0xA0FFC080),
       alphaOne},
      {"tinted copy, mirrored", GpuTopology::TriangleList,
       tinted(list(Rect{0, 0, 24, 24, -0.984375f, -0.984375f, 2.015625f, 2.015625f}, {0, 1, 2, 1, 3, 2}), 0xFF10C0F0),
       GpuBlendDesc{}, GpuCull::None, GpuAddress::Mirror},
      {"tinted strip of two", GpuTopology::TriangleStrip,
       tinted({corner(a, 0), corner(a, 1), corner(a, 2), corner(a, 3), {2, 22, 0, 0, 0.25f}, {18, 22, 0, 1, 0.25f}},
              0x01FEFFFF),
       alpha},
      {"tinted, banded", GpuTopology::TriangleList,
       join(tinted(list(Rect{0, 0, 300, 300, 0.00390625f, 0.00390625f, 4.69140625f, 4.69140625f}, {0, 1, 2, 1, 3, 2}),
                   0x80FF4020),
            tinted(list(Rect{10.25f, 20.75f, 290.5f, 280.5f, 0, 0, 17.5f, 17.5f}, {0, 1, 3, 0, 3, 2}), 0xFEFFFFFF)),
       alpha, GpuCull::None, GpuAddress::Wrap, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> results[2];
    for (int general = 0; general < 2; general++) {
      GpuRig rig(c.size, c.size);
      const std::vector<uint8_t> under = noise(c.size, c.size);
      GpuTextureDesc rd;
      rd.width = rd.height = c.size;
      rd.format = GpuFormat::BGRA8;
      rd.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
      rig.device->CreateTexture2D(rd, under.data(), c.size * 4, &rig.target);
      GpuTexture* rts[1] = {rig.target.get()};
      rig.device->OMSetRenderTargets(1, rts, nullptr);
      GpuTextureDesc td;
      td.width = td.height = 16;
      std::shared_ptr<GpuTexture> tex;
      ASSERT_EQ(rig.device->CreateTexture2D(td, texels.data(), 64, &tex), kGpuOk);
      GpuSamplerDesc point;
      point.filter = 0;
      point.addressU = point.addressV = c.address;
      rig.device->PSSetSampler(0, &point);
      rig.SetBlend(c.blend);
      rig.rs.cull = c.cull;
      rig.device->RSSetState(&rig.rs);
      std::shared_ptr<GpuShader> ps = rig.texturedPS;
      if (general) {
        GpuShaderProgram p = Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS);
        p.builtinPixelKind = 0;
        rig.device->CreateShader(p, &ps);
      }
      rig.Draw(c.topology, c.vertices, tex.get(), ps.get());
      results[general] = rig.Target();
      EXPECT_NE(results[general], under) << "nothing was drawn";
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

// White sprites blend in integers on the span paths; the general pipeline
// blends in floats. Every texel byte meets every alpha over a range of
// target bytes, with both alpha source factors.
TEST(GpuRaster, WhiteBlendingMatchesTheGeneralPipelineForEveryTexelAndAlpha) {
  std::vector<uint8_t> texels(256 * 256 * 4);
  for (int y = 0; y < 256; y++) {
    for (int x = 0; x < 256; x++) {
      uint8_t* t = &texels[size_t(y * 256 + x) * 4];
      t[0] = uint8_t(x);
      t[1] = uint8_t(255 - x);
      t[2] = uint8_t(x ^ y);
      t[3] = uint8_t(y);
    }
  }
  const GpuBlendDesc alpha = Gpu_AlphaBlend(), alphaOne = Gpu_AlphaBlend(true);
  for (int one = 0; one < 2; one++) {
    const GpuBlendDesc& blend = one ? alphaOne : alpha;
    for (int d : {0, 1, 2, 63, 127, 128, 129, 200, 254, 255}) {
      SCOPED_TRACE("target byte " + std::to_string(d) + (one ? ", alpha factor one" : ""));
      std::vector<uint8_t> results[2];
      for (int general = 0; general < 2; general++) {
        GpuRig rig(256, 256);
        const float under[4] = {d / 255.0f, d / 255.0f, d / 255.0f, d / 255.0f};
        rig.device->ClearRenderTarget(rig.target.get(), under);
        GpuTextureDesc td;
        td.width = td.height = 256;
        std::shared_ptr<GpuTexture> tex;
        ASSERT_EQ(rig.device->CreateTexture2D(td, texels.data(), 1024, &tex), kGpuOk);
        GpuSamplerDesc point;
        point.filter = 0;
        rig.device->PSSetSampler(0, &point);
        rig.SetBlend(blend);
        std::shared_ptr<GpuShader> ps = rig.texturedPS;
        if (general) {
          GpuShaderProgram p = Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS);
          p.builtinPixelKind = 0;
          rig.device->CreateShader(p, &ps);
        }
        rig.Draw(GpuTopology::TriangleList,
                 {{0, 0, 0xFFFFFFFF, 0, 0}, {256, 0, 0xFFFFFFFF, 1, 0}, {0, 256, 0xFFFFFFFF, 0, 1},
                  {256, 0, 0xFFFFFFFF, 1, 0}, {256, 256, 0xFFFFFFFF, 1, 1}, {0, 256, 0xFFFFFFFF, 0, 1}},
                 tex.get(), ps.get());
        results[general] = rig.Target();
      }
      ASSERT_EQ(results[0], results[1]);
    }
  }
}

// Positions that are not numbers drop their primitives; positions near the
// float limit are clipped to the shape they describe. Each case is drawn
// beside a reference that says the same within the guard band (or nothing).
TEST(GpuRaster, NonFiniteAndHugePositionsDrawTheirClippedShapeOrNothing) {
  const float nan = std::nanf(""), inf = INFINITY, huge = 1e30f;
  struct Case {
    const char* name;
    GpuTopology topology;
    std::vector<RigVertex> drawn, reference;  // an empty reference draws nothing
    bool textured = false, pointSampling = false;
  };
  const Case cases[] = {
      // Its edges run at slope 1/2 from (6, 0) and (6, 8): only x >= 6 lies inside.
      {"triangle reaching out to (1e30, 5e29)", GpuTopology::TriangleList,
       {{6, 0}, {6, 8}, {huge, huge / 2}}, {{6, 0}, {6, 8}, {50, 22}}},
      {"rectangle reaching up to -1e30", GpuTopology::TriangleStrip,
       {{1, -huge}, {5, -huge}, {1, 5}, {5, 5}}, {{1, -50}, {5, -50}, {1, 5}, {5, 5}}},
      {"line coming back from 1e30", GpuTopology::LineList,
       {{huge, 3.5f}, {0.5f, 3.5f}}, {{50, 3.5f}, {0.5f, 3.5f}}},
      {"line leaving for -1e30", GpuTopology::LineList,
       {{4.5f, 7.5f}, {4.5f, -huge}}, {{4.5f, 7.5f}, {4.5f, -50}}},
      {"triangle with a NaN corner", GpuTopology::TriangleList, {{0, 0}, {8, 0}, {nan, 8}}, {}},
      {"triangle with an infinite corner", GpuTopology::TriangleList, {{0, 0}, {inf, 0}, {0, 8}}, {}},
      {"NaN ends only the strip's last triangle", GpuTopology::TriangleStrip,
       {{0, 0}, {4, 0}, {0, 4}, {4, 4}, {nan, nan}}, {{0, 0}, {4, 0}, {0, 4}, {4, 4}}},
      {"line with a NaN end", GpuTopology::LineList, {{0.5f, 0.5f}, {nan, 6}}, {}},
      {"point at NaN", GpuTopology::PointList, {{nan, 2}}, {}},
      {"texture coordinates at 1e30 clamp to the last texel", GpuTopology::TriangleStrip,
       {{0, 0, ~0u, huge, huge}, {8, 0, ~0u, huge, huge}, {0, 8, ~0u, huge, huge}, {8, 8, ~0u, huge, huge}},
       {{0, 0, ~0u, 1, 1}, {8, 0, ~0u, 1, 1}, {0, 8, ~0u, 1, 1}, {8, 8, ~0u, 1, 1}}, true},
      {"texture coordinates at -1e30 on the span path", GpuTopology::TriangleStrip,
       {{0, 0, ~0u, -huge, -huge}, {8, 0, ~0u, -huge, -huge}, {0, 8, ~0u, -huge, -huge}, {8, 8, ~0u, -huge, -huge}},
       {{0, 0, ~0u, 0, 0}, {8, 0, ~0u, 0, 0}, {0, 8, ~0u, 0, 0}, {8, 8, ~0u, 0, 0}}, true, true},
  };
  const uint32_t texels[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF00FFFF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> results[2];
    for (int ref = 0; ref < 2; ref++) {
      GpuRig rig(8, 8);
      std::shared_ptr<GpuTexture> tex;
      if (c.textured) {
        GpuTextureDesc td;
        td.width = td.height = 2;
        ASSERT_EQ(rig.device->CreateTexture2D(td, texels, 8, &tex), kGpuOk);
        GpuSamplerDesc point;
        point.filter = 0;
        if (c.pointSampling) rig.device->PSSetSampler(0, &point);
      }
      const std::vector<RigVertex>& vs = ref ? c.reference : c.drawn;
      if (!vs.empty()) rig.Draw(c.topology, vs, tex.get());
      results[ref] = rig.Target();
    }
    EXPECT_EQ(results[0], results[1]);
    if (!c.reference.empty()) {
      EXPECT_NE(results[1], std::vector<uint8_t>(results[1].size(), 0));
    }
  }
}

// A viewport is the game's to set (a surface of any size, a view port of any
// number): one reaching past the integer range still covers the target
// where it overlaps it, and one that is not a number covers nothing.
TEST(GpuRaster, ViewportsPastTheIntegerRangeStillBoundTheirDraws) {
  // The viewport maps the clip square onto [0, 3e9); the next float above
  // -1 in clip space is then ~180 pixels in, so this quad covers the target.
  const float e = std::ldexp(1.0f, -22);
  const std::vector<RigVertex> corner = {{0, 0}, {e, 0}, {0, e}, {e, e}};
  GpuRig wide(2, 2);
  wide.device->RSSetViewport(GpuViewport{0, 0, 3e9f, 3e9f, 0, 1});
  wide.Draw(GpuTopology::TriangleStrip, corner);
  EXPECT_EQ(wide.Target(), std::vector<uint8_t>(2 * 2 * 4, 0xFF));

  const float nan = std::nanf("");
  for (GpuViewport vp : {GpuViewport{nan, 0, 2, 2, 0, 1}, GpuViewport{0, 0, nan, nan, 0, 1},
                         GpuViewport{3e9f, 3e9f, 3e9f, 3e9f, 0, 1}, GpuViewport{-3e9f, -3e9f, 1e9f, 1e9f, 0, 1}}) {
    GpuRig rig(2, 2);
    rig.device->RSSetViewport(vp);
    rig.Draw(GpuTopology::TriangleStrip, {{0, 0}, {2, 0}, {0, 2}, {2, 2}});
    EXPECT_EQ(rig.Target(), std::vector<uint8_t>(2 * 2 * 4, 0)) << vp.x << " " << vp.width;
  }
}
