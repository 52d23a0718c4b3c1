// The render-state manager: the one cache of fixed-function GPU state every
// draw goes through. It keeps 38 render states and 10 sampler states for each
// of 8 stages, each as a pending value (what the next draw uses) and an
// applied value (what was last sent to the device state block), with a dirty
// bit per state, and the GPU state stack behind gpu_push_state/gpu_pop_state.
// The vertex batcher tests the any-dirty word on every allocation and flushes
// the manager before it draws. Main thread only; one global instance.
#pragma once

#include <cstdint>

class GPUTexture;

constexpr int kRenderStateCount = 38;
constexpr int kSamplerStageCount = 8;
constexpr int kSamplerKindCount = 10;
constexpr int kSamplerStateCount = kSamplerStageCount * kSamplerKindCount;
// 32 entries, of which at most 31 can hold a snapshot a pop restores.
constexpr int kGpuStateStackEntries = 32;
constexpr int kGpuStateStackMaxDepth = 31;

// Render state indexes with a user (the others are reserved slots).
enum RenderStateIndex : uint32_t {
  RS_ZTESTENABLE = 1, RS_FILLMODE = 2, RS_ZWRITEENABLE = 4, RS_ALPHATESTENABLE = 5,
  RS_SRCBLEND = 6, RS_DESTBLEND = 7, RS_CULLMODE = 8, RS_ZFUNC = 9, RS_ALPHAREF = 10,
  RS_ALPHAFUNC = 11, RS_ALPHABLENDENABLE = 12, RS_FOGENABLE = 13, RS_FOGCOLOR = 15,
  RS_FOGSTART = 17, RS_FOGEND = 18, RS_LIGHTING = 21, RS_COLORWRITEENABLE = 24,
  RS_STENCILENABLE = 25, RS_STENCILFAIL = 26, RS_STENCILZFAIL = 27, RS_STENCILPASS = 28,
  RS_STENCILFUNC = 29, RS_STENCILREF = 30, RS_STENCILMASK = 31, RS_STENCILWRITEMASK = 32,
  RS_SEPARATEALPHABLENDENABLE = 33, RS_SRCBLENDALPHA = 34, RS_DESTBLENDALPHA = 35,
  RS_BLENDOP = 36, RS_BLENDOPALPHA = 37,
};

enum SamplerKind : uint32_t {
  SS_MAGFILTER = 0, SS_MINFILTER = 1, SS_ADDRESSU = 2, SS_ADDRESSV = 3, SS_MIPFILTER = 4,
  SS_MINMIP = 5, SS_MAXMIP = 6, SS_MIPBIAS = 7, SS_MAXANISO = 8, SS_MIPENABLE = 9,
};

// One saved level of the GPU state stack.
struct GpuStateEntry {
  uint32_t render[kRenderStateCount];
  uint32_t sampler[kSamplerStateCount];
  GPUTexture* textures[kSamplerStageCount];
};

class RenderStateManager {
 public:
  void Init();
  uint32_t GetState(uint32_t index) const;
  uint32_t GetSamplerState(uint32_t stage, uint32_t kind) const;
  uint32_t GetAppliedSamplerState(uint32_t stage, uint32_t kind) const;
  uint32_t GetAppliedState(uint32_t index) const { return index < 38 ? m_applied[index] : 0; }
  void SetState(uint32_t index, uint32_t value);
  void SetSamplerState(uint32_t stage, uint32_t kind, uint32_t value);
  void SetStageTexture(uint32_t stage, GPUTexture* t);
  GPUTexture* GetStageTexture(uint32_t stage) const { return stage < 8 ? m_stageTextures[stage] : nullptr; }
  void PushState();
  void PopState(bool restoreTextures);
  uint32_t PeekPrevState(uint32_t index) const;
  // Pending render states 1..37 as little-endian words (148 bytes); returns 37.
  int WriteStateSnapshot(uint8_t* out) const;

  // Device side: sends dirty states to the device state block.
  void Flush();
  void ApplyAll();
  void SetAllTexFilters(bool linear);
  bool GetTexFilterLinear() const { return m_pendingSampler[SS_MAGFILTER] == 1; }
  void ForgetTexture(GPUTexture* t);

  uint64_t AnyDirty() const { return m_anyDirty; }
  uint64_t RenderDirtyMask() const { return m_renderDirty; }
  uint64_t SamplerDirtyWord(int i) const { return m_samplerDirty[i]; }
  int Depth() const { return m_depth; }

 private:
  void SetRenderDirty(uint32_t i, uint32_t v);
  void SetSamplerDirty(uint32_t bit, uint32_t v);
  void RefreshAnyDirty();

  uint64_t m_renderDirty = 0;
  uint64_t m_samplerDirty[2] = {0, 0};
  uint32_t m_applied[kRenderStateCount] = {};
  uint32_t m_appliedSampler[kSamplerStateCount] = {};
  GPUTexture* m_stageTextures[kSamplerStageCount] = {};
  uint32_t m_pending[kRenderStateCount] = {};
  uint32_t m_pendingSampler[kSamplerStateCount] = {};
  uint64_t m_anyDirty = 0;
  GpuStateEntry m_stack[kGpuStateStackEntries] = {};
  int m_depth = 0;
};

// The one manager.
RenderStateManager& RenderState();

// Particle blend modes: 0 normal, 1 additive, 2 subtract, 3 max.
void GR_SetBlendMode(int mode);
// draw_set_lighting.
void GR_SetLighting(uint8_t enable);
