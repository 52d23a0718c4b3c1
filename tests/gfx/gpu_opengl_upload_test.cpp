// What the OpenGL device sends to GL from memory: a texture made blank (the
// screen, back buffers, depth buffers) gets zeroed GL storage without its
// zeros being sent, and a texture given texels, at creation or later, is
// sent once with exactly those texels.
#include <gtest/gtest.h>

#include "gpu_rig.h"

namespace {

class GpuOpenGLUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Gpu_OpenGLTestsOff()) GTEST_SKIP() << "OpenGL tests are off in this run";
    std::string why;
    device = Gpu_CreateOpenGLDevice(&why);
    if (!device) GTEST_FAIL() << "no OpenGL device: " << why;
  }
  std::unique_ptr<GpuDevice> device;
};

uint32_t WordAt(const std::vector<uint8_t>& texels, int width, int x, int y) {
  uint32_t w;
  std::memcpy(&w, &texels[size_t(y * width + x) * 4], 4);
  return w;
}

TEST_F(GpuOpenGLUpload, BlankTargetsAndTexturesAreZeroedInGLWithoutSendingTexels) {
  const uint64_t before = Gpu_OpenGLTexelBytesUploaded();
  // The rig's target and depth buffer are made blank; its clears and draws
  // need no texels from memory.
  GpuRig rig(16, 8, std::move(device));
  GpuTextureDesc td;
  td.width = 4;
  td.height = 4;
  std::shared_ptr<GpuTexture> blank, blankTarget;
  ASSERT_EQ(rig.device->CreateTexture2D(td, nullptr, 0, &blank), kGpuOk);
  td.width = 16;
  td.height = 8;
  td.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
  ASSERT_EQ(rig.device->CreateTexture2D(td, nullptr, 0, &blankTarget), kGpuOk);

  // A blank texture sampled over a red target reads (0, 0, 0, 0).
  float red[4] = {1, 0, 0, 1};
  rig.device->ClearRenderTarget(rig.target.get(), red);
  rig.Draw(GpuTopology::TriangleStrip,
           {{0, 0, 0xFFFFFFFF, 0, 0}, {8, 0, 0xFFFFFFFF, 1, 0}, {0, 8, 0xFFFFFFFF, 0, 1}, {8, 8, 0xFFFFFFFF, 1, 1}},
           blank.get());
  EXPECT_EQ(rig.Word(3, 3), 0u);
  EXPECT_EQ(rig.Word(12, 3), 0xFF0000FFu);

  // A blank target drawn over in part keeps zeros elsewhere; a blank depth
  // buffer holds depth 0 and stencil 0 wherever nothing wrote it.
  GpuTexture* rts[1] = {blankTarget.get()};
  rig.device->OMSetRenderTargets(1, rts, nullptr);
  rig.Draw(GpuTopology::TriangleStrip,
           {{0, 0, 0xFF00FF00}, {4, 0, 0xFF00FF00}, {0, 8, 0xFF00FF00}, {4, 8, 0xFF00FF00}});
  std::vector<uint8_t> drawn = rig.Texels(blankTarget.get());
  ASSERT_EQ(drawn.size(), size_t(16 * 8 * 4));
  EXPECT_EQ(WordAt(drawn, 16, 1, 1), 0xFF00FF00u);
  for (int y = 0; y < 8; y++) {
    for (int x = 4; x < 16; x++) ASSERT_EQ(WordAt(drawn, 16, x, y), 0u) << x << "," << y;
  }
  std::shared_ptr<GpuTexture> blankDepth;
  td.format = GpuFormat::D24S8;
  td.bindFlags = kGpuBindDepthStencil;
  ASSERT_EQ(rig.device->CreateTexture2D(td, nullptr, 0, &blankDepth), kGpuOk);
  GpuDepthStencilDesc keep;
  keep.depthEnable = true;
  keep.depthWrite = false;
  keep.depthFunc = kGpuAlways;
  rig.SetDepthStencil(keep, 0);
  rig.device->OMSetRenderTargets(1, rts, blankDepth.get());
  rig.Draw(GpuTopology::TriangleStrip,
           {{0, 0, 0xFF0000FF}, {2, 0, 0xFF0000FF}, {0, 2, 0xFF0000FF}, {2, 2, 0xFF0000FF}});
  std::vector<uint8_t> depth = rig.Texels(blankDepth.get());
  ASSERT_EQ(depth.size(), size_t(16 * 8 * 4));
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 16; x++) ASSERT_EQ(WordAt(depth, 16, x, y), 0u) << x << "," << y;
  }

  EXPECT_EQ(Gpu_OpenGLTexelBytesUploaded() - before, 0u);
}

TEST_F(GpuOpenGLUpload, TexturesGivenTexelsAreSentOnceWithThem) {
  GpuRig rig(8, 4, std::move(device));
  GpuSamplerDesc point;
  point.filter = 0;
  rig.device->PSSetSampler(0, &point);
  const uint64_t before = Gpu_OpenGLTexelBytesUploaded();
  // One texture with texels at creation, one made blank and written before
  // its first use: GL must see both sets of texels, not zeros.
  GpuTextureDesc td;
  td.width = 2;
  td.height = 1;
  const uint32_t atCreation[2] = {0xFF0000FF, 0xFF00FF00};
  const uint32_t later[2] = {0xFFFF0000, 0xFFFFFFFF};
  std::shared_ptr<GpuTexture> given, written;
  ASSERT_EQ(rig.device->CreateTexture2D(td, atCreation, 8, &given), kGpuOk);
  ASSERT_EQ(rig.device->CreateTexture2D(td, nullptr, 0, &written), kGpuOk);
  rig.device->UpdateTexture(written.get(), 0, nullptr, later, 8);
  rig.Draw(GpuTopology::TriangleStrip,
           {{0, 0, 0xFFFFFFFF, 0, 0}, {4, 0, 0xFFFFFFFF, 1, 0}, {0, 4, 0xFFFFFFFF, 0, 1}, {4, 4, 0xFFFFFFFF, 1, 1}},
           given.get());
  rig.Draw(GpuTopology::TriangleStrip,
           {{4, 0, 0xFFFFFFFF, 0, 0}, {8, 0, 0xFFFFFFFF, 1, 0}, {4, 4, 0xFFFFFFFF, 0, 1}, {8, 4, 0xFFFFFFFF, 1, 1}},
           written.get());
  EXPECT_EQ(rig.Word(0, 1), atCreation[0]);
  EXPECT_EQ(rig.Word(3, 1), atCreation[1]);
  EXPECT_EQ(rig.Word(4, 1), later[0]);
  EXPECT_EQ(rig.Word(7, 1), later[1]);
  // Drawn again unchanged, neither is sent again.
  rig.Draw(GpuTopology::TriangleStrip,
           {{0, 0, 0xFFFFFFFF, 0, 0}, {4, 0, 0xFFFFFFFF, 1, 0}, {0, 4, 0xFFFFFFFF, 0, 1}, {4, 4, 0xFFFFFFFF, 1, 1}},
           given.get());
  EXPECT_EQ(Gpu_OpenGLTexelBytesUploaded() - before, 2u * 8u);
}

}  // namespace
