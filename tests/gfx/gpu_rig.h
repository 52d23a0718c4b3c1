// A small harness over a device for rasteriser tests: an RGBA8 target (with a
// depth-stencil buffer) of a few pixels, the built-in colour and texture
// shaders with identity matrices, and draws given in pixel coordinates. Texels
// are read back the way the graphics layer reads them (a copy into a staging
// texture, then a map), so the same checks hold on every device.
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/gpu_builtin_shaders.h"
#include "platform/gpu/gpu_device.h"

struct RigVertex {
  float x, y;                    // pixels
  uint32_t colour = 0xFFFFFFFF;  // 0xAABBGGRR
  float u = 0, v = 0;
  float z = 0;
};

class GpuRig {
 public:
  GpuRig(int w, int h, std::unique_ptr<GpuDevice> dev = Gpu_CreateSoftwareDevice())
      : device(std::move(dev)), width(w), height(h) {
    GpuTextureDesc d;
    d.width = w;
    d.height = h;
    d.bindFlags = kGpuBindRenderTarget | kGpuBindShaderResource;
    device->CreateTexture2D(d, nullptr, 0, &target);
    d.format = GpuFormat::D24S8;
    d.bindFlags = kGpuBindDepthStencil;
    device->CreateTexture2D(d, nullptr, 0, &depth);
    device->CreateShader(Gpu_BuiltinShader(GpuBuiltinShader::ColourVS), &colourVS);
    device->CreateShader(Gpu_BuiltinShader(GpuBuiltinShader::TextureVS), &textureVS);
    device->CreateShader(Gpu_BuiltinShader(GpuBuiltinShader::UntexturedPS), &untexturedPS);
    device->CreateShader(Gpu_BuiltinShader(GpuBuiltinShader::TexturedPS), &texturedPS);
    GpuInputElement el[] = {{"TEXCOORD", 0, GpuFormat::RG32F, 0},
                            {"COLOR", 0, GpuFormat::RGBA8, 8},
                            {"POSITION", 0, GpuFormat::RGB32F, 12}};
    device->CreateInputLayout(el, 3, *textureVS, &layout);
    float ident[48] = {};
    for (int m = 0; m < 3; m++)
      for (int i = 0; i < 4; i++) ident[m * 16 + i * 5] = 1.0f;
    GpuBufferDesc cb;
    cb.byteWidth = 192;
    cb.bindFlags = kGpuBindConstantBuffer;
    device->CreateBuffer(cb, ident, &matrices);
    cb.byteWidth = 32;
    std::vector<uint8_t> zero(32, 0);
    device->CreateBuffer(cb, zero.data(), &pixelConstants);
    GpuTexture* rts[1] = {target.get()};
    device->OMSetRenderTargets(1, rts, depth.get());
    device->RSSetViewport(GpuViewport{0, 0, float(w), float(h), 0, 1});
    device->RSSetScissor(GpuRect{0, 0, w, h});
    rs.cull = GpuCull::None;
    rs.scissorEnable = true;
    device->RSSetState(&rs);
    ds.depthEnable = false;
    ds.depthWrite = false;
    device->OMSetDepthStencilState(&ds, 0);
    device->OMSetBlendState(&blend, nullptr, 0xFFFFFFFF);
    device->VSSetConstantBuffer(0, matrices.get());
    device->PSSetConstantBuffer(0, pixelConstants.get());
    float clear[4] = {0, 0, 0, 0};
    device->ClearRenderTarget(target.get(), clear);
    device->ClearDepthStencil(depth.get(), 3, 1.0f, 0);
  }

  // Draws vertices given in pixels; with a texture, through the texture pair;
  // with a pixel shader, through that one.
  void Draw(GpuTopology topo, const std::vector<RigVertex>& vs, GpuTexture* texture = nullptr,
            GpuShader* pixel = nullptr) {
    std::vector<uint8_t> bytes(vs.size() * 24);
    for (size_t i = 0; i < vs.size(); i++) {
      float nx = vs[i].x / float(width) * 2.0f - 1.0f;
      float ny = 1.0f - vs[i].y / float(height) * 2.0f;
      float f[6] = {vs[i].u, vs[i].v, 0, nx, ny, vs[i].z};
      std::memcpy(&bytes[i * 24], f, 8);
      std::memcpy(&bytes[i * 24 + 8], &vs[i].colour, 4);
      std::memcpy(&bytes[i * 24 + 12], f + 3, 12);
    }
    GpuBufferDesc bd;
    bd.byteWidth = uint32_t(bytes.size());
    std::shared_ptr<GpuBuffer> vb;
    device->CreateBuffer(bd, bytes.data(), &vb);
    device->IASetVertexBuffer(vb.get(), 24, 0);
    device->IASetTopology(topo);
    device->IASetInputLayout(layout.get());
    device->VSSetShader(texture ? textureVS.get() : colourVS.get());
    device->PSSetShader(pixel ? pixel : texture ? texturedPS.get() : untexturedPS.get());
    device->PSSetTexture(0, texture);
    device->Draw(uint32_t(vs.size()), 0);
  }

  void SetBlend(const GpuBlendDesc& b) {
    blend = b;
    device->OMSetBlendState(&blend, nullptr, 0xFFFFFFFF);
  }
  void SetDepthStencil(const GpuDepthStencilDesc& d, uint32_t ref) {
    ds = d;
    device->OMSetDepthStencilState(&ds, ref);
  }

  // The texels of `t` level 0, read through a staging copy.
  std::vector<uint8_t> Texels(GpuTexture* t) const {
    GpuTextureDesc d = t->Desc();
    d.mipLevels = t->Levels();
    d.usage = GpuUsage::Staging;
    d.bindFlags = 0;
    d.cpuAccess = kGpuCpuRead;
    std::shared_ptr<GpuTexture> staging;
    if (device->CreateTexture2D(d, nullptr, 0, &staging) != kGpuOk) return {};
    device->CopyResource(staging.get(), t);
    GpuMapped m;
    if (device->MapTexture(staging.get(), GpuMap::Read, &m) != kGpuOk) return {};
    std::vector<uint8_t> out(m.data, m.data + size_t(m.rowPitch) * size_t(t->Height()));
    device->UnmapTexture(staging.get());
    return out;
  }
  std::vector<uint8_t> Target() const { return Texels(target.get()); }

  std::array<uint8_t, 4> Pixel(int x, int y) const {
    std::vector<uint8_t> t = Target();
    std::array<uint8_t, 4> p;
    std::memcpy(p.data(), &t[size_t(y * width + x) * 4], 4);
    return p;
  }
  uint32_t Word(int x, int y) const {
    uint32_t w;
    std::memcpy(&w, Pixel(x, y).data(), 4);
    return w;
  }
  uint32_t DepthTexel(int x, int y) const {
    std::vector<uint8_t> t = Texels(depth.get());
    uint32_t w;
    std::memcpy(&w, &t[size_t(y * width + x) * 4], 4);
    return w;
  }
  uint8_t Stencil(int x, int y) const { return uint8_t(DepthTexel(x, y) >> 24); }

  std::unique_ptr<GpuDevice> device;
  int width, height;
  std::shared_ptr<GpuTexture> target, depth;
  std::shared_ptr<GpuShader> colourVS, textureVS, untexturedPS, texturedPS;
  std::shared_ptr<GpuInputLayout> layout;
  std::shared_ptr<GpuBuffer> matrices, pixelConstants;
  GpuRasterizerDesc rs;
  GpuDepthStencilDesc ds;
  GpuBlendDesc blend;
};

// Source-over blending on colour and alpha; with `alphaOne` the alpha adds
// the source whole (the sprite path's blend).
inline GpuBlendDesc Gpu_AlphaBlend(bool alphaOne = false) {
  GpuBlendDesc b;
  b.blendEnable = true;
  b.srcBlend = b.srcBlendAlpha = kGpuBlendSrcAlpha;
  b.destBlend = b.destBlendAlpha = kGpuBlendInvSrcAlpha;
  if (alphaOne) b.srcBlendAlpha = kGpuBlendOne;
  return b;
}

// The devices the shared tests run on.
enum class GpuTestDevice { Software, OpenGL };
inline const char* Gpu_TestDeviceName(GpuTestDevice d) { return d == GpuTestDevice::Software ? "Software" : "OpenGL"; }
// True when the test run asks for no OpenGL device (VDK_TEST_NO_OPENGL set):
// the thread-checker build, which cannot follow the uninstrumented driver's
// own threads and locks.
inline bool Gpu_OpenGLTestsOff() { return std::getenv("VDK_TEST_NO_OPENGL") != nullptr; }
// Null, with the reason in *why, when the device cannot be made here.
inline std::unique_ptr<GpuDevice> Gpu_MakeTestDevice(GpuTestDevice d, std::string* why = nullptr) {
  if (d == GpuTestDevice::Software) return Gpu_CreateSoftwareDevice();
  return Gpu_CreateOpenGLDevice(why);
}

// Reads a golden grid from tests/gfx/golden: one text row per pixel row, one
// character per pixel; lines starting with '#' are comments.
std::vector<std::string> Gpu_ReadGolden(const std::string& name);
