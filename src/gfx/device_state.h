// The device state block: the device-side half of the render state. One
// record of every render, sampler, fog and light value in the form the device
// state is built from, with a dirty bit per group. The render-state manager
// feeds it on flush; matrix and light setters mark their groups; right before
// each draw DeviceState_Apply turns the dirty groups into device blend,
// depth-stencil, rasterizer and sampler state and fills the built-in shaders'
// constant buffers. Clears and the screen blit bypass the manager with
// Save / SetRender / Restore. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gpu/gpu_device.h"

// Dirty groups.
constexpr uint32_t kDirtyMatrices = 0x1;
constexpr uint32_t kDirtyBlend = 0x2;
constexpr uint32_t kDirtyDepthStencil = 0x4;
constexpr uint32_t kDirtyRasterizer = 0x8;
constexpr uint32_t kDirtySampler0 = 0x10;  // << stage
constexpr uint32_t kDirtyPixelConstants = 0x1000;
constexpr uint32_t kDirtyVertexConstants = 0x2000;
constexpr uint32_t kDirtyLights = 0x4000;

// The value area (saved and restored as a whole).
struct DeviceStateValues {
  int32_t srcBlend, destBlend, srcBlendAlpha, destBlendAlpha;
  int32_t blendOp, blendOpAlpha;
  int32_t colourWriteMask;
  uint8_t blendEnable;
  uint8_t depthEnable;
  int32_t depthFunc;
  uint8_t depthWrite;
  uint8_t lightingEnable;
  int32_t cullMode;
  int32_t fillMode;
  // Sampler values per stage.
  int32_t magFilter[8], minFilter[8], mipFilter[8], addressU[8], addressV[8];
  float minMip[8], maxMip[8], mipBias[8];
  int32_t maxAniso[8];
  uint8_t alphaTestEnable;
  int32_t alphaRef;
  uint8_t fogEnable;
  uint32_t fogColour;
  float fogStart, fogEnd;
  uint8_t stencilEnable;
  int32_t stencilRef, stencilReadMask, stencilWriteMask;
  int32_t stencilFunc, stencilFail, stencilDepthFail, stencilPass;
};

struct DeviceLights {
  int32_t type[8];  // 0 directional, 1 point
  uint8_t enabled[8];
  float vector[8][3];
  float range[8];
  float colour[8][4];
  float ambient[4];
};

struct DeviceStateBlock {
  uint32_t dirty;
  DeviceStateValues values;
  DeviceStateValues saved;
  DeviceLights lights;
  // Device objects held here: the constant buffers (state is held by value
  // by the device, so there are no blend/depth/rasterizer objects to keep).
  std::shared_ptr<GpuBuffer> vsMatrices, vsMaterial, vsLights, psMaterial;
  GpuBlendDesc blend;
  GpuDepthStencilDesc depthStencil;
  GpuRasterizerDesc rasterizer;
  GpuSamplerDesc samplers[8];
};

DeviceStateBlock& DeviceState();

void DeviceState_Init();
void DeviceState_SetRender(uint32_t index, uint32_t value);
void DeviceState_SetSampler(uint32_t stage, uint32_t kind, uint32_t value);
void DeviceState_Save();
void DeviceState_Restore();
void DeviceState_SetDirectionalLight(int light, float x, float y, float z, uint32_t colour);
void DeviceState_SetPointLight(int light, float x, float y, float z, float range, uint32_t colour);
void DeviceState_EnableLight(int light, bool enabled);
void DeviceState_SetAmbient(uint32_t colour);
void DeviceState_MarkDirty(uint32_t groups);
// Builds and binds every dirty group before a draw.
void DeviceState_Apply(bool builtinShader);
// Returns 1 + the highest stage whose sampler was rebuilt (0 when none).
int DeviceState_CreateSamplers();
void DeviceState_ReleaseObjects();

// Mapping tables from engine values to device values.
uint32_t DeviceState_ColourBlendFactor(int32_t v);
uint32_t DeviceState_AlphaBlendFactor(int32_t v);
uint32_t DeviceState_BlendOp(int32_t v);
uint32_t DeviceState_Comparison(int32_t v);
uint32_t DeviceState_StencilOp(int32_t v);
