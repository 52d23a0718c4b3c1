// The recording device.
#include "platform/gpu/gpu_recording.h"

#include <algorithm>

// Wraps another device so that calls leave a name in a shared log and then go on to that device
// with their arguments unchanged. Calls that return a result first pass through Take, which can
// answer from a table of planned failures keyed by the same name; void calls are logged and
// forwarded directly. Created resources are the inner device's own objects, handed out unwrapped,
// so they can be passed straight back to it. A failure must be planned before the call it is meant
// to hit.
void GpuRecordingDevice::FailNext(const std::string& call, GpuResult result, int times) {
  // Replaces any plan still open for this name, so counts do not add up: planning 3 and then 1
  // leaves one failure. A count of 0 or less cancels the plan, since Take ignores such entries.
  m_failures[call] = {result, times};
}

int GpuRecordingDevice::Count(const std::string& call) const {
  // Matches whole names exactly, and includes calls that an injected failure kept from the inner
  // device.
  return int(std::count(m_calls.begin(), m_calls.end(), call));
}

bool GpuRecordingDevice::Take(const char* call, GpuResult* r) {
  // Logged before the lookup, so a failed call still appears in the log.
  m_calls.emplace_back(call);
  auto it = m_failures.find(call);
  // *r is left untouched here, and the caller goes on to forward the call.
  if (it == m_failures.end() || it->second.second <= 0) return false;
  *r = it->second.first;
  // With times = 2 the first call lowers the count to 1, the second to 0 and drops the entry, and
  // the third is forwarded. The result was copied out above because erasing invalidates the
  // iterator.
  if (--it->second.second == 0) m_failures.erase(it);
  return true;
}

// Expands to several statements and declares a local r, so it has to be the tail of a method body,
// and that method cannot have a parameter called r. The name string is the key tests use in
// FailNext and Count.
#define GPU_REC_RESULT(name, ...)            \
  GpuResult r = kGpuOk;                      \
  if (Take(name, &r)) return r;              \
  return m_inner->__VA_ARGS__
// Does not consult the planned failures: a void call has no result to return, so a plan under such
// a name is not used up.
#define GPU_REC_VOID(name, ...) \
  m_calls.emplace_back(name);   \
  m_inner->__VA_ARGS__

GpuResult GpuRecordingDevice::CheckFormatSupport(GpuFormat f, uint32_t* bits) {
  *bits = 0;
  GPU_REC_RESULT("CheckFormatSupport", CheckFormatSupport(f, bits));
}
GpuResult GpuRecordingDevice::CheckMultisampleQualityLevels(GpuFormat f, int s, uint32_t* l) {
  *l = 0;
  GPU_REC_RESULT("CheckMultisampleQualityLevels", CheckMultisampleQualityLevels(f, s, l));
}
// The output is emptied before the macro because an injected failure returns without the inner
// device touching it; otherwise the caller could keep a stale texture.
GpuResult GpuRecordingDevice::CreateTexture2D(const GpuTextureDesc& d, const void* init, uint32_t pitch,
                                              std::shared_ptr<GpuTexture>* out) {
  out->reset();
  GPU_REC_RESULT("CreateTexture2D", CreateTexture2D(d, init, pitch, out));
}
GpuResult GpuRecordingDevice::CreateBuffer(const GpuBufferDesc& d, const void* init,
                                           std::shared_ptr<GpuBuffer>* out) {
  out->reset();
  GPU_REC_RESULT("CreateBuffer", CreateBuffer(d, init, out));
}
GpuResult GpuRecordingDevice::CreateShader(const GpuShaderProgram& p, std::shared_ptr<GpuShader>* out) {
  out->reset();
  GPU_REC_RESULT("CreateShader", CreateShader(p, out));
}
GpuResult GpuRecordingDevice::CreateInputLayout(const GpuInputElement* e, int n, const GpuShader& vs,
                                                std::shared_ptr<GpuInputLayout>* out) {
  out->reset();
  GPU_REC_RESULT("CreateInputLayout", CreateInputLayout(e, n, vs, out));
}
void GpuRecordingDevice::IASetVertexBuffer(GpuBuffer* b, uint32_t s, uint32_t o) {
  GPU_REC_VOID("IASetVertexBuffer", IASetVertexBuffer(b, s, o));
}
void GpuRecordingDevice::IASetTopology(GpuTopology t) { GPU_REC_VOID("IASetTopology", IASetTopology(t)); }
void GpuRecordingDevice::IASetInputLayout(GpuInputLayout* l) { GPU_REC_VOID("IASetInputLayout", IASetInputLayout(l)); }
void GpuRecordingDevice::VSSetShader(GpuShader* s) { GPU_REC_VOID("VSSetShader", VSSetShader(s)); }
void GpuRecordingDevice::PSSetShader(GpuShader* s) { GPU_REC_VOID("PSSetShader", PSSetShader(s)); }
void GpuRecordingDevice::VSSetConstantBuffer(int slot, GpuBuffer* b) {
  GPU_REC_VOID("VSSetConstantBuffer", VSSetConstantBuffer(slot, b));
}
void GpuRecordingDevice::PSSetConstantBuffer(int slot, GpuBuffer* b) {
  GPU_REC_VOID("PSSetConstantBuffer", PSSetConstantBuffer(slot, b));
}
void GpuRecordingDevice::PSSetTexture(int slot, GpuTexture* t) { GPU_REC_VOID("PSSetTexture", PSSetTexture(slot, t)); }
void GpuRecordingDevice::PSSetSampler(int slot, const GpuSamplerDesc* s) {
  GPU_REC_VOID("PSSetSampler", PSSetSampler(slot, s));
}
void GpuRecordingDevice::OMSetBlendState(const GpuBlendDesc* d, const float f[4], uint32_t m) {
  GPU_REC_VOID("OMSetBlendState", OMSetBlendState(d, f, m));
}
void GpuRecordingDevice::OMSetDepthStencilState(const GpuDepthStencilDesc* d, uint32_t ref) {
  GPU_REC_VOID("OMSetDepthStencilState", OMSetDepthStencilState(d, ref));
}
void GpuRecordingDevice::RSSetState(const GpuRasterizerDesc* d) { GPU_REC_VOID("RSSetState", RSSetState(d)); }
void GpuRecordingDevice::RSSetViewport(const GpuViewport& v) { GPU_REC_VOID("RSSetViewport", RSSetViewport(v)); }
void GpuRecordingDevice::RSSetScissor(const GpuRect& r) { GPU_REC_VOID("RSSetScissor", RSSetScissor(r)); }
void GpuRecordingDevice::OMSetRenderTargets(int n, GpuTexture* const* c, GpuTexture* d) {
  GPU_REC_VOID("OMSetRenderTargets", OMSetRenderTargets(n, c, d));
}
void GpuRecordingDevice::Draw(uint32_t n, uint32_t start) {
  // Kept apart from the call log: ClearCalls does not empty it.
  drawCounts.push_back(n);
  GPU_REC_VOID("Draw", Draw(n, start));
}
void GpuRecordingDevice::ClearRenderTarget(GpuTexture* t, const float rgba[4]) {
  GPU_REC_VOID("ClearRenderTarget", ClearRenderTarget(t, rgba));
}
void GpuRecordingDevice::ClearDepthStencil(GpuTexture* t, uint32_t f, float d, uint8_t s) {
  GPU_REC_VOID("ClearDepthStencil", ClearDepthStencil(t, f, d, s));
}
// Clearing the output first means an injected failure leaves no old pointer for the caller to
// write through.
GpuResult GpuRecordingDevice::MapTexture(GpuTexture* t, GpuMap how, GpuMapped* out) {
  *out = {};
  GPU_REC_RESULT("MapTexture", MapTexture(t, how, out));
}
void GpuRecordingDevice::UnmapTexture(GpuTexture* t) { GPU_REC_VOID("UnmapTexture", UnmapTexture(t)); }
GpuResult GpuRecordingDevice::MapBuffer(GpuBuffer* b, GpuMap how, GpuMapped* out) {
  *out = {};
  GPU_REC_RESULT("MapBuffer", MapBuffer(b, how, out));
}
void GpuRecordingDevice::UnmapBuffer(GpuBuffer* b) { GPU_REC_VOID("UnmapBuffer", UnmapBuffer(b)); }
void GpuRecordingDevice::UpdateTexture(GpuTexture* t, int level, const GpuBox* box, const void* d, uint32_t p) {
  GPU_REC_VOID("UpdateTexture", UpdateTexture(t, level, box, d, p));
}
void GpuRecordingDevice::UpdateBuffer(GpuBuffer* b, const GpuBox* box, const void* d) {
  GPU_REC_VOID("UpdateBuffer", UpdateBuffer(b, box, d));
}
void GpuRecordingDevice::CopyResource(GpuTexture* dst, GpuTexture* src) {
  GPU_REC_VOID("CopyResource", CopyResource(dst, src));
}
void GpuRecordingDevice::CopySubresourceRegion(GpuTexture* dst, int x, int y, GpuTexture* src, const GpuBox* b) {
  GPU_REC_VOID("CopySubresourceRegion", CopySubresourceRegion(dst, x, y, src, b));
}
void GpuRecordingDevice::Flush() { GPU_REC_VOID("Flush", Flush()); }
GpuResult GpuRecordingDevice::CreateSwapChain(const GpuSwapChainDesc& d, std::shared_ptr<GpuSwapChain>* out) {
  out->reset();
  GPU_REC_RESULT("CreateSwapChain", CreateSwapChain(d, out));
}
// On an injected failure the swap chain keeps its old size and back buffer, as the inner device
// never sees the call.
GpuResult GpuRecordingDevice::ResizeBuffers(GpuSwapChain* sc, int w, int h) {
  GPU_REC_RESULT("ResizeBuffers", ResizeBuffers(sc, w, h));
}
// An injected result does not change DeviceRemovedReason; a test sets that separately through
// SetRemovedReason.
GpuResult GpuRecordingDevice::Present(GpuSwapChain* sc, int sync, uint32_t flags) {
  GPU_REC_RESULT("Present", Present(sc, sync, flags));
}
GpuResult GpuRecordingDevice::SetFullscreenState(GpuSwapChain* sc, bool fs) {
  GPU_REC_RESULT("SetFullscreenState", SetFullscreenState(sc, fs));
}
// Presets -1, so an injected failure does not leave an earlier display index in place.
GpuResult GpuRecordingDevice::GetContainingOutput(GpuSwapChain* sc, int* d) {
  *d = -1;
  GPU_REC_RESULT("GetContainingOutput", GetContainingOutput(sc, d));
}
GpuResult GpuRecordingDevice::WaitForVBlank(int d) { GPU_REC_RESULT("WaitForVBlank", WaitForVBlank(d)); }
