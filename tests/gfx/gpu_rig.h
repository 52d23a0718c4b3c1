// A small harness over the software device for rasteriser tests: an RGBA8
// target (with a depth-stencil buffer) of a few pixels, the built-in colour and
// texture shaders with identity matrices, and draws given in pixel coordinates.
#pragma once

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

  const uint8_t* Pixel(int x, int y) const { return target->Data() + (y * width + x) * 4; }
  uint32_t Word(int x, int y) const {
    uint32_t w;
    std::memcpy(&w, Pixel(x, y), 4);
    return w;
  }
  uint8_t Stencil(int x, int y) const { return depth->Data()[(y * width + x) * 4 + 3]; }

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

// Reads a golden grid from tests/gfx/golden: one text row per pixel row, one
// character per pixel; lines starting with '#' are comments.
std::vector<std::string> Gpu_ReadGolden(const std::string& name);
