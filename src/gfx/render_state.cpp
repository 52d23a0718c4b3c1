// The render-state manager and the GPU state stack.
#include "gfx/render_state.h"

#include <cstring>

#include "base/console.h"
#include "gfx/device_state.h"
#include "gfx/gpu_texture.h"
#include "gfx/vertex_batch.h"

namespace {

// Copies the bits instead of converting the number, so 16.0f becomes 0x41800000. Float-valued
// states share the uint32_t slots with integer ones and need this form.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct Default {
  uint32_t index, value;
};
// States 0, 36 and 37 are not written by Init.
const Default kRenderDefaults[] = {
    {1, 0}, {2, 3}, {3, 2}, {4, 1}, {5, 0}, {6, 5}, {7, 6}, {8, 0}, {9, 4}, {10, 0},
    {11, 5}, {12, 1}, {13, 0}, {14, 0}, {15, 0}, {16, 1}, {17, 0}, {18, 0x3F800000},
    {19, 0}, {20, 0}, {21, 0}, {22, 0}, {23, 3}, {24, 15}, {25, 0}, {26, 1}, {27, 1},
    {28, 1}, {29, 8}, {30, 0}, {31, 0xFFFFFFFF}, {32, 0xFFFFFFFF}, {33, 0}, {34, 5}, {35, 6},
};

uint32_t SamplerDefault(uint32_t kind) {
  switch (kind) {
    case SS_MAGFILTER:
    case SS_MINFILTER:
    case SS_ADDRESSU:
    case SS_ADDRESSV:
    case SS_MIPFILTER: return 1;
    case SS_MAXMIP: return FloatBits(16.0f);
    case SS_MAXANISO: return 16;
    case SS_MIPENABLE: return 2;
    default: return 0;  // mip minimum and bias: 0.0
  }
}

}  // namespace

RenderStateManager& RenderState() {
  static RenderStateManager manager;
  return manager;
}

// Folds the three dirty words into one that is nonzero while something waits to be sent. The
// sampler words shrink to 0 or 1 here, so the result is good for a zero test but is no map of
// which states are dirty.
void RenderStateManager::RefreshAnyDirty() {
  m_anyDirty = m_renderDirty | ((m_samplerDirty[0] | m_samplerDirty[1]) ? 1 : 0);
}

void RenderStateManager::Init() {
  for (const Default& d : kRenderDefaults) m_applied[d.index] = m_pending[d.index] = d.value;
  // These three have no default, so the pending value falls back to whatever was last applied and
  // a repeated Init leaves them at the device's value.
  m_pending[0] = m_applied[0];
  m_pending[36] = m_applied[36];
  m_pending[37] = m_applied[37];
  for (uint32_t s = 0; s < 8; s++) {
    for (uint32_t k = 0; k < 10; k++) {
      m_appliedSampler[s * 10 + k] = m_pendingSampler[s * 10 + k] = SamplerDefault(k);
    }
  }
  for (GPUTexture*& t : m_stageTextures) t = nullptr;
  // Pending equals applied at this point, so without forcing the bits the next Flush would send
  // nothing.
  m_renderDirty = ~0ull;
  m_samplerDirty[0] = m_samplerDirty[1] = ~0ull;
  RefreshAnyDirty();
}

uint32_t RenderStateManager::GetState(uint32_t i) const { return i < 38 ? m_pending[i] : 0; }

uint32_t RenderStateManager::GetSamplerState(uint32_t s, uint32_t k) const {
  return (s < 8 && k < 10) ? m_pendingSampler[s * 10 + k] : 0;
}

uint32_t RenderStateManager::GetAppliedSamplerState(uint32_t s, uint32_t k) const {
  return (s < 8 && k < 10) ? m_appliedSampler[s * 10 + k] : 0;
}

// Dirty means different from what was last sent, not merely written. Setting a state from A to B
// and back to A before a flush clears its bit again, and no device call is made. The index is not
// checked here; callers keep it below 38.
void RenderStateManager::SetRenderDirty(uint32_t i, uint32_t v) {
  if (v != m_applied[i]) m_renderDirty |= 1ull << i;
  else m_renderDirty &= ~(1ull << i);
  m_pending[i] = v;
  RefreshAnyDirty();
}

// The flat number is stage * 10 + kind, spread over two 64-bit words: stage 6, kind 5 is number
// 65, which is bit 1 of word 1.
void RenderStateManager::SetSamplerDirty(uint32_t bit, uint32_t v) {
  uint64_t mask = 1ull << (bit % 64);
  if (v != m_appliedSampler[bit]) m_samplerDirty[bit / 64] |= mask;
  else m_samplerDirty[bit / 64] &= ~mask;
  m_pendingSampler[bit] = v;
  RefreshAnyDirty();
}

void RenderStateManager::SetState(uint32_t i, uint32_t v) {
  if (i >= 38 || v == m_pending[i]) return;
  SetRenderDirty(i, v);
}

void RenderStateManager::SetSamplerState(uint32_t s, uint32_t k, uint32_t v) {
  if (s >= 8 || k >= 10) return;
  uint32_t bit = s * 10 + k;
  if (v == m_pendingSampler[bit]) return;
  SetSamplerDirty(bit, v);
}

void RenderStateManager::SetStageTexture(uint32_t stage, GPUTexture* t) {
  if (stage < 8) m_stageTextures[stage] = t;
}

// Saves the pending values, so changes not yet flushed are part of the snapshot. At depth 31 the
// last slot is written but the depth stays, and the next pop restores slot 30.
void RenderStateManager::PushState() {
  GpuStateEntry& e = m_stack[m_depth];
  std::memcpy(e.render, m_pending, sizeof e.render);
  std::memcpy(e.sampler, m_pendingSampler, sizeof e.sampler);
  std::memcpy(e.textures, m_stageTextures, sizeof e.textures);
  if (m_depth < kGpuStateStackMaxDepth) {
    m_depth++;
  } else {
    g_pDebugConsole->Output("GPU state stack has run out of space\n");
  }
}

// Restores through the dirty helpers, so a value the device already holds ends up clean. With
// restoreTextures false the stage textures stay as they are.
void RenderStateManager::PopState(bool restoreTextures) {
  if (m_depth > 0) {
    m_depth--;
  } else {
    g_pDebugConsole->Output("Attempting to drop below bottom of GPU state stack\n");
  }
  const GpuStateEntry& e = m_stack[m_depth];
  for (uint32_t i = 0; i < 38; i++) {
    if (e.render[i] != m_pending[i]) SetRenderDirty(i, e.render[i]);
  }
  for (uint32_t b = 0; b < 80; b++) {
    if (e.sampler[b] != m_pendingSampler[b]) SetSamplerDirty(b, e.sampler[b]);
  }
  if (restoreTextures) {
    VertexBuilder_Flush();
    for (int s = 0; s < 8; s++) GR_D3D_SetTexture(s, e.textures[s]);
  }
}

uint32_t RenderStateManager::PeekPrevState(uint32_t i) const {
  if (m_depth < 1) {
    g_pDebugConsole->Output("RenderStateManager::PeekPrevState() - state stack is empty so nothing to read\n");
    return 0;
  }
  return i < 38 ? m_stack[m_depth - 1].render[i] : 0;
}

int RenderStateManager::WriteStateSnapshot(uint8_t* out) const {
  for (int i = 1; i < 38; i++) {
    uint32_t v = m_pending[i];
    // State i starts at byte (i - 1) * 4, so state 37 fills bytes 144 to 147. Shifting keeps the
    // byte order the same on any host.
    for (int b = 0; b < 4; b++) out[(i - 1) * 4 + b] = uint8_t(v >> (8 * b));
  }
  return 37;
}

void RenderStateManager::Flush() {
  for (uint32_t i = 0; i < 38; i++) {
    if (m_renderDirty & (1ull << i)) {
      DeviceState_SetRender(i, m_pending[i]);
      m_applied[i] = m_pending[i];
    }
  }
  // Also drops bits 38 to 63, which Init and ApplyAll set and the loop above does not visit.
  m_renderDirty = 0;
  if (m_samplerDirty[0] | m_samplerDirty[1]) {
    for (uint32_t j = 0; j < 80; j++) {
      if (m_samplerDirty[j / 64] & (1ull << (j % 64))) {
        DeviceState_SetSampler(j / 10, j % 10, m_pendingSampler[j]);
        m_appliedSampler[j] = m_pendingSampler[j];
      }
    }
    m_samplerDirty[0] = m_samplerDirty[1] = 0;
  }
  m_anyDirty = 0;
}

// Resends even those values whose pending and applied copies already agree.
void RenderStateManager::ApplyAll() {
  m_renderDirty = ~0ull;
  m_samplerDirty[0] = m_samplerDirty[1] = ~0ull;
  Flush();
}

// Touches only the magnification and minification filters; the mip filter keeps its value.
void RenderStateManager::SetAllTexFilters(bool linear) {
  uint32_t value = linear ? 1 : 0;
  for (uint32_t s = 0; s < 8; s++) {
    for (uint32_t k : {uint32_t(SS_MAGFILTER), uint32_t(SS_MINFILTER)}) {
      uint32_t bit = s * 10 + k;
      if (m_pendingSampler[bit] != value) SetSamplerDirty(bit, value);
    }
  }
  RefreshAnyDirty();
}

// Clears remembered pointers without any device call. The inclusive bound matters because a push
// at full depth fills slot m_depth without raising the depth.
void RenderStateManager::ForgetTexture(GPUTexture* t) {
  if (!t) return;
  for (GPUTexture*& s : m_stageTextures) {
    if (s == t) s = nullptr;
  }
  for (int d = 0; d <= m_depth && d < kGpuStateStackEntries; d++) {
    for (GPUTexture*& s : m_stack[d].textures) {
      if (s == t) s = nullptr;
    }
  }
}

// Colour and alpha get the same factors, so both pairs are set. Mode 1 gives source 5 and
// destination 2; an unknown mode falls through to 5 and 6, the same factors Init sets.
void GR_SetBlendMode(int mode) {
  uint32_t src = 5, dest = 6;
  if (mode == 1) dest = 2;
  else if (mode == 2) dest = 4;
  else if (mode == 3) {
    src = 1;
    dest = 4;
  }
  RenderStateManager& m = RenderState();
  m.SetState(RS_SRCBLEND, src);
  m.SetState(RS_SRCBLENDALPHA, src);
  m.SetState(RS_DESTBLEND, dest);
  m.SetState(RS_DESTBLENDALPHA, dest);
}

void GR_SetLighting(uint8_t enable) { RenderState().SetState(RS_LIGHTING, enable); }
