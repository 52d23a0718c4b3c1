// A device that records every call it is given and forwards it to another
// device (normally the software one). Tests read the call log and make chosen
// calls fail with a chosen result, e.g. a present or a resize reporting the
// device removed, so the graphics layer's recovery paths run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/gpu_device.h"

class GpuRecordingDevice final : public GpuDevice {
 public:
  explicit GpuRecordingDevice(std::unique_ptr<GpuDevice> inner) : m_inner(std::move(inner)) {}

  // The next `times` calls named `call` (e.g. "Present", "CreateBuffer") fail
  // with `result` without reaching the wrapped device.
  void FailNext(const std::string& call, GpuResult result, int times = 1);
  // Removal reason reported after a removal has been injected.
  void SetRemovedReason(GpuResult r) { m_removedReason = r; }
  // Calls seen so far, by name, in order.
  const std::vector<std::string>& Calls() const { return m_calls; }
  int Count(const std::string& call) const;
  void ClearCalls() { m_calls.clear(); }
  GpuDevice& Inner() { return *m_inner; }

  int FeatureLevel() const override { return m_inner->FeatureLevel(); }
  GpuAdapterDesc Adapter() const override { return m_inner->Adapter(); }
  GpuResult CheckFormatSupport(GpuFormat f, uint32_t* bits) override;
  GpuResult CheckMultisampleQualityLevels(GpuFormat f, int samples, uint32_t* levels) override;
  GpuResult DeviceRemovedReason() const override { return m_removedReason; }
  GpuResult CreateTexture2D(const GpuTextureDesc& d, const void* init, uint32_t pitch,
                            std::shared_ptr<GpuTexture>* out) override;
  GpuResult CreateBuffer(const GpuBufferDesc& d, const void* init, std::shared_ptr<GpuBuffer>* out) override;
  GpuResult CreateShader(const GpuShaderProgram& p, std::shared_ptr<GpuShader>* out) override;
  GpuResult CreateInputLayout(const GpuInputElement* e, int n, const GpuShader& vs,
                              std::shared_ptr<GpuInputLayout>* out) override;
  void IASetVertexBuffer(GpuBuffer* b, uint32_t stride, uint32_t offset) override;
  void IASetTopology(GpuTopology t) override;
  void IASetInputLayout(GpuInputLayout* l) override;
  void VSSetShader(GpuShader* s) override;
  void PSSetShader(GpuShader* s) override;
  void VSSetConstantBuffer(int slot, GpuBuffer* b) override;
  void PSSetConstantBuffer(int slot, GpuBuffer* b) override;
  void PSSetTexture(int slot, GpuTexture* t) override;
  void PSSetSampler(int slot, const GpuSamplerDesc* s) override;
  void OMSetBlendState(const GpuBlendDesc* d, const float factor[4], uint32_t mask) override;
  void OMSetDepthStencilState(const GpuDepthStencilDesc* d, uint32_t ref) override;
  void RSSetState(const GpuRasterizerDesc* d) override;
  void RSSetViewport(const GpuViewport& v) override;
  void RSSetScissor(const GpuRect& r) override;
  void OMSetRenderTargets(int count, GpuTexture* const* colour, GpuTexture* depth) override;
  void Draw(uint32_t n, uint32_t start) override;
  void ClearRenderTarget(GpuTexture* t, const float rgba[4]) override;
  void ClearDepthStencil(GpuTexture* t, uint32_t flags, float depth, uint8_t stencil) override;
  GpuResult MapTexture(GpuTexture* t, GpuMap how, GpuMapped* out) override;
  void UnmapTexture(GpuTexture* t) override;
  GpuResult MapBuffer(GpuBuffer* b, GpuMap how, GpuMapped* out) override;
  void UnmapBuffer(GpuBuffer* b) override;
  void UpdateTexture(GpuTexture* t, int level, const GpuBox* box, const void* data, uint32_t pitch) override;
  void UpdateBuffer(GpuBuffer* b, const GpuBox* box, const void* data) override;
  void CopyResource(GpuTexture* dst, GpuTexture* src) override;
  void CopySubresourceRegion(GpuTexture* dst, int dx, int dy, GpuTexture* src, const GpuBox* box) override;
  void Flush() override;
  GpuResult CreateSwapChain(const GpuSwapChainDesc& d, std::shared_ptr<GpuSwapChain>* out) override;
  GpuResult ResizeBuffers(GpuSwapChain* sc, int w, int h) override;
  GpuResult Present(GpuSwapChain* sc, int sync, uint32_t flags) override;
  GpuResult SetFullscreenState(GpuSwapChain* sc, bool fs) override;
  GpuResult GetContainingOutput(GpuSwapChain* sc, int* display) override;
  GpuResult WaitForVBlank(int display) override;

  // Draw calls seen, with their vertex counts, for batching tests.
  std::vector<uint32_t> drawCounts;

 private:
  // Logs the call; true (and *r set) when an injected failure takes it.
  bool Take(const char* call, GpuResult* r);

  std::unique_ptr<GpuDevice> m_inner;
  std::vector<std::string> m_calls;
  std::map<std::string, std::pair<GpuResult, int>> m_failures;
  GpuResult m_removedReason = kGpuOk;
};
