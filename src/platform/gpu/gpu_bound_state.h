// The pipeline state a device binds between draws, kept the same way by every
// device that draws itself (software, OpenGL): what each setter stores, and
// how a bound texture is kept alive while it stays bound.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/gpu/gpu_device.h"

class GpuBoundStateDevice : public GpuDevice {
 public:
  // Each shader input is matched to the layout's element of the same
  // semantic and index; one the layout lacks makes the layout invalid.
  GpuResult CreateInputLayout(const GpuInputElement* elements, int count, const GpuShader& vs,
                              std::shared_ptr<GpuInputLayout>* out) override {
    out->reset();
    if (!vs.program.vertex || count < 0) return kGpuErrInvalidArg;
    auto layout = std::make_shared<GpuInputLayout>();
    layout->elements.assign(elements, elements + count);
    for (const GpuInputElement& in : vs.program.inputs) {
      int found = -1;
      for (int i = 0; i < count; i++) {
        if (elements[i].semantic == in.semantic && elements[i].semanticIndex == in.semanticIndex) {
          found = i;
          break;
        }
      }
      if (found < 0) return kGpuErrInvalidArg;
      layout->elementForInput.push_back(found);
    }
    *out = std::move(layout);
    return kGpuOk;
  }

  void IASetVertexBuffer(GpuBuffer* b, uint32_t stride, uint32_t offset) override {
    m_vb = b;
    m_vbStride = stride;
    m_vbOffset = offset;
  }
  void IASetTopology(GpuTopology t) override { m_topology = t; }
  void IASetInputLayout(GpuInputLayout* l) override { m_layout = l; }
  void VSSetShader(GpuShader* s) override { m_vs = s; }
  void PSSetShader(GpuShader* s) override { m_ps = s; }
  void VSSetConstantBuffer(int slot, GpuBuffer* b) override {
    if (slot >= 0 && slot < kGpuConstantSlots) m_vsCb[slot] = b;
  }
  void PSSetConstantBuffer(int slot, GpuBuffer* b) override {
    if (slot >= 0 && slot < kGpuConstantSlots) m_psCb[slot] = b;
  }
  void PSSetTexture(int slot, GpuTexture* t) override {
    if (slot < 0 || slot >= kGpuTextureSlots) return;
    m_tex[slot] = t;
    m_texHold[slot] = Hold(t);
  }
  void PSSetSampler(int slot, const GpuSamplerDesc* s) override {
    if (slot >= 0 && slot < kGpuTextureSlots) m_samplerSet[size_t(slot)] = s ? *s : GpuSamplerDesc{};
  }
  void OMSetBlendState(const GpuBlendDesc* d, const float factor[4], uint32_t) override {
    m_blend = d ? *d : GpuBlendDesc{};
    for (int i = 0; i < 4; i++) m_blendFactor[i] = factor ? factor[i] : 1.0f;
  }
  void OMSetDepthStencilState(const GpuDepthStencilDesc* d, uint32_t ref) override {
    m_ds = d ? *d : GpuDepthStencilDesc{};
    m_stencilRef = uint8_t(ref);
  }
  void RSSetState(const GpuRasterizerDesc* d) override { m_rs = d ? *d : GpuRasterizerDesc{}; }
  void RSSetViewport(const GpuViewport& v) override { m_vp = v; }
  void RSSetScissor(const GpuRect& r) override { m_scissor = r; }
  void OMSetRenderTargets(int count, GpuTexture* const* colour, GpuTexture* depth) override {
    for (int i = 0; i < 4; i++) {
      m_rt[i] = (i < count && colour) ? colour[i] : nullptr;
      m_rtHold[i] = Hold(m_rt[i]);
    }
    m_depth = depth;
    m_depthHold = Hold(depth);
  }

 protected:
  static std::shared_ptr<GpuTexture> Hold(GpuTexture* t) { return t ? t->weak_from_this().lock() : nullptr; }

  GpuBuffer* m_vb = nullptr;
  uint32_t m_vbStride = 0, m_vbOffset = 0;
  GpuTopology m_topology = GpuTopology::PointList;
  GpuInputLayout* m_layout = nullptr;
  GpuShader* m_vs = nullptr;
  GpuShader* m_ps = nullptr;
  GpuBuffer* m_vsCb[kGpuConstantSlots] = {};
  GpuBuffer* m_psCb[kGpuConstantSlots] = {};
  GpuTexture* m_tex[kGpuTextureSlots] = {};
  std::array<GpuSamplerDesc, kGpuTextureSlots> m_samplerSet;
  GpuBlendDesc m_blend;
  float m_blendFactor[4] = {1, 1, 1, 1};
  GpuDepthStencilDesc m_ds;
  uint8_t m_stencilRef = 0;
  GpuRasterizerDesc m_rs;
  GpuViewport m_vp;
  GpuRect m_scissor;
  GpuTexture* m_rt[4] = {};
  GpuTexture* m_depth = nullptr;
  // A bound texture stays alive while it is bound, as on a real device: the
  // layer above may drop its last reference to a texture that is still a
  // target or on a stage, and the next draw must not touch freed texels.
  std::shared_ptr<GpuTexture> m_texHold[kGpuTextureSlots], m_rtHold[4], m_depthHold;
};
