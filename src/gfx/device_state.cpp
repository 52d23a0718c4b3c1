// The device state block and its application to the device.
#include "gfx/device_state.h"

#include <cfloat>
#include <cstring>

#include "gfx/d3d_device.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"

namespace {

// Keeps one block of render, sampler and light values and turns the changed parts into device
// state just before a draw. Setters write engine values into the block and mark a dirty bit for
// the group; DeviceState_Apply reads those bits, maps the values through the small translation
// functions and binds the result. Constant buffers are filled only for draws with the built-in
// shaders, so their bits outlive draws with other shaders. Save and Restore use a single spare
// copy of the values, which leaves out lights and matrices.
float BitsToFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Value-initialised first, so whatever is not named here starts at zero. The spare copy is filled
// as well, so a Restore without an earlier Save brings back these defaults instead of zeros.
DeviceStateBlock MakeInitialBlock() {
  DeviceStateBlock b{};
  b.dirty = ~0u;
  DeviceStateValues& v = b.values;
  v.srcBlend = 5;
  v.destBlend = 6;
  v.srcBlendAlpha = 5;
  v.destBlendAlpha = 6;
  v.colourWriteMask = 15;
  v.blendEnable = 1;
  v.depthFunc = 4;
  v.lightingEnable = 1;
  v.cullMode = 2;
  v.fillMode = 3;
  for (int s = 0; s < 8; s++) {
    v.magFilter[s] = v.minFilter[s] = v.mipFilter[s] = v.addressU[s] = v.addressV[s] = 1;
    v.maxMip[s] = FLT_MAX;
    v.maxAniso[s] = 1;
  }
  v.fogColour = 0xFFFFFFFF;
  v.fogEnd = 1.0f;
  v.stencilReadMask = v.stencilWriteMask = int32_t(0xFFFFFFFF);
  v.stencilFunc = 8;
  v.stencilFail = v.stencilDepthFail = v.stencilPass = 1;
  b.saved = v;
  b.lights.ambient[3] = 1.0f;
  return b;
}

// The buffer is made on first use with the size of that call, so later calls for the same buffer
// must pass the same size. A failed creation is reported and the upload skipped; the next dirty
// upload tries again.
void UploadConstants(std::shared_ptr<GpuBuffer>& buffer, uint32_t size, const void* data,
                     bool pixel, int slot) {
  GpuDevice* dev = GR_D3D_Device;
  if (!buffer) {
    GpuBufferDesc d;
    d.byteWidth = size;
    d.bindFlags = kGpuBindConstantBuffer;
    GR_D3D_CheckHR(dev->CreateBuffer(d, nullptr, &buffer), "GR_D3D_Device->CreateBuffer", __FILE__, __LINE__);
  }
  if (!buffer) return;
  GpuBox box{0, 0, 0, int(size), 1, 1};
  dev->UpdateBuffer(buffer.get(), &box, data);
  if (pixel) dev->PSSetConstantBuffer(slot, buffer.get());
  else dev->VSSetConstantBuffer(slot, buffer.get());
}

}  // namespace

// A function-local static is built on the first call, so other static initialisers may use the
// block whatever their order.
DeviceStateBlock& DeviceState() {
  static DeviceStateBlock block = MakeInitialBlock();
  return block;
}

// Accepted values pass through as numbers, which ties the engine's numbering to the device's. The
// gap at 12 and 13 and anything out of range become the zero factor.
uint32_t DeviceState_ColourBlendFactor(int32_t v) {
  if ((v >= 2 && v <= 11) || v == 14 || v == 15) return uint32_t(v);
  return kGpuBlendZero;
}

// The alpha equation takes no colour factors, so a colour factor and its alpha counterpart share
// one result: 3 and 5 both give source alpha, 8 and 10 both give inverse destination alpha.
uint32_t DeviceState_AlphaBlendFactor(int32_t v) {
  switch (v) {
    case 2: return kGpuBlendOne;
    case 3:
    case 5: return kGpuBlendSrcAlpha;
    case 4:
    case 6: return kGpuBlendInvSrcAlpha;
    case 7:
    case 9: return kGpuBlendDestAlpha;
    case 8:
    case 10: return kGpuBlendInvDestAlpha;
    case 11: return kGpuBlendSrcAlphaSat;
    case 14: return kGpuBlendFactor;
    case 15: return kGpuBlendInvFactor;
    default: return kGpuBlendZero;
  }
}

// Engine value 1 is the reversed subtraction and 2 the plain one, so these numbers cannot be
// passed through by an offset. Zero and unknown values add.
uint32_t DeviceState_BlendOp(int32_t v) {
  switch (v) {
    case 1: return kGpuBlendOpRevSubtract;
    case 2: return kGpuBlendOpSubtract;
    case 3: return kGpuBlendOpMin;
    case 4: return kGpuBlendOpMax;
    default: return kGpuBlendOpAdd;
  }
}

// The initial stencilFunc of 8 lies outside the range and reaches "always" through the fallback,
// as does 0.
uint32_t DeviceState_Comparison(int32_t v) { return (v >= 1 && v <= 7) ? uint32_t(v) : kGpuAlways; }

uint32_t DeviceState_StencilOp(int32_t v) { return (v >= 2 && v <= 8) ? uint32_t(v) : kGpuStencilKeep; }

void DeviceState_Init() {
  DeviceStateBlock& b = DeviceState();
  // 0x3ffe covers bits 1 to 13: blend, depth-stencil, rasterizer, the eight samplers and both
  // material constant groups. Matrices (bit 0) and lights (bit 14) are outside it.
  b.dirty = 0x3ffe;
  DeviceStateValues& v = b.values;
  v.srcBlend = v.srcBlendAlpha = 2;
  v.destBlend = v.destBlendAlpha = 1;
  v.cullMode = 0;
  v.lightingEnable = 1;
  v.blendEnable = 0;
  v.depthEnable = 1;
  v.fillMode = 3;
}

void DeviceState_MarkDirty(uint32_t groups) { DeviceState().dirty |= groups; }

// Marks the group even when the value is unchanged. Float states arrive as raw bits in the
// integer: index 17 with 0x3F800000 sets fogStart to 1.0.
void DeviceState_SetRender(uint32_t index, uint32_t value) {
  DeviceStateBlock& b = DeviceState();
  DeviceStateValues& v = b.values;
  int32_t iv = int32_t(value);
  uint8_t bv = value != 0;
  uint32_t group = 0;
  switch (index) {
    case 6: v.srcBlend = iv; group = kDirtyBlend; break;
    case 7: v.destBlend = iv; group = kDirtyBlend; break;
    case 12: v.blendEnable = bv; group = kDirtyBlend; break;
    case 24: v.colourWriteMask = iv; group = kDirtyBlend; break;
    case 34: v.srcBlendAlpha = iv; group = kDirtyBlend; break;
    case 35: v.destBlendAlpha = iv; group = kDirtyBlend; break;
    case 36: v.blendOp = iv; group = kDirtyBlend; break;
    case 37: v.blendOpAlpha = iv; group = kDirtyBlend; break;
    case 1: v.depthEnable = bv; group = kDirtyDepthStencil; break;
    case 4: v.depthWrite = bv; group = kDirtyDepthStencil; break;
    case 9: v.depthFunc = iv; group = kDirtyDepthStencil; break;
    case 25: v.stencilEnable = bv; group = kDirtyDepthStencil; break;
    case 26: v.stencilFail = iv; group = kDirtyDepthStencil; break;
    case 27: v.stencilDepthFail = iv; group = kDirtyDepthStencil; break;
    case 28: v.stencilPass = iv; group = kDirtyDepthStencil; break;
    case 29: v.stencilFunc = iv; group = kDirtyDepthStencil; break;
    case 30: v.stencilRef = iv; group = kDirtyDepthStencil; break;
    case 31: v.stencilReadMask = iv; group = kDirtyDepthStencil; break;
    case 32: v.stencilWriteMask = iv; group = kDirtyDepthStencil; break;
    case 2: v.fillMode = iv; group = kDirtyRasterizer; break;
    case 8: v.cullMode = iv; group = kDirtyRasterizer; break;
    case 5: v.alphaTestEnable = bv; group = kDirtyPixelConstants; break;
    case 10: v.alphaRef = iv; group = kDirtyPixelConstants; break;
    case 15: v.fogColour = value; group = kDirtyPixelConstants; break;
    case 17: v.fogStart = BitsToFloat(value); group = kDirtyVertexConstants; break;
    case 18: v.fogEnd = BitsToFloat(value); group = kDirtyVertexConstants; break;
    case 21: v.lightingEnable = bv; group = kDirtyVertexConstants; break;
    // Both constant buffers carry the fog switch, so both groups have to be refilled.
    case 13: v.fogEnable = bv; group = kDirtyPixelConstants | kDirtyVertexConstants; break;
    default: return;  // reserved and read-back-only states
  }
  b.dirty |= group;
}

void DeviceState_SetSampler(uint32_t stage, uint32_t kind, uint32_t value) {
  // Besides overrunning the arrays, stage 8 would shift the sampler bit to 0x1000, which is the
  // pixel constants group.
  if (stage >= 8) return;
  DeviceStateValues& v = DeviceState().values;
  int32_t iv = int32_t(value);
  switch (kind) {
    case 0: v.magFilter[stage] = iv; break;
    case 1: v.minFilter[stage] = iv; break;
    case 2: v.addressU[stage] = iv; break;
    case 3: v.addressV[stage] = iv; break;
    case 4: v.mipFilter[stage] = iv; break;
    case 5: v.minMip[stage] = BitsToFloat(value); break;
    case 6: v.maxMip[stage] = BitsToFloat(value); break;
    case 7: v.mipBias[stage] = BitsToFloat(value); break;
    case 8: v.maxAniso[stage] = iv; break;
    default: return;  // mip enable belongs to the texture layer
  }
  // The value is stored either way, but without a texture on the stage the sampler is not rebuilt
  // until something else sets its bit.
  if (GR_D3D_StageHasTexture(int(stage))) DeviceState().dirty |= kDirtySampler0 << stage;
}

// There is one spare copy, so a second Save before the Restore overwrites the first; pairs must
// not be nested.
void DeviceState_Save() { DeviceState().saved = DeviceState().values; }

void DeviceState_Restore() {
  DeviceStateBlock& b = DeviceState();
  b.values = b.saved;
  // Draws since the Save may have put other state on the device, so the groups fed by the value
  // area are marked for rebinding without comparing them.
  b.dirty |= 0x3ffe;
}

// Red is in the lowest byte: 0x000000FF gives (1, 0, 0, 1). The top byte is ignored.
static void SetLightColour(DeviceLights& l, int light, uint32_t colour) {
  l.colour[light][0] = float(colour & 0xFF) / 255.0f;
  l.colour[light][1] = float((colour >> 8) & 0xFF) / 255.0f;
  l.colour[light][2] = float((colour >> 16) & 0xFF) / 255.0f;
  l.colour[light][3] = 1.0f;
}

// Sets the light's data without switching it on; DeviceState_EnableLight does that. The range of
// an earlier point light in the same slot is left as it was.
void DeviceState_SetDirectionalLight(int light, float x, float y, float z, uint32_t colour) {
  if (light < 0 || light > 7) return;
  DeviceLights& l = DeviceState().lights;
  l.type[light] = 0;
  l.vector[light][0] = x;
  l.vector[light][1] = y;
  l.vector[light][2] = z;
  SetLightColour(l, light, colour);
  DeviceState().dirty |= kDirtyLights;
}

void DeviceState_SetPointLight(int light, float x, float y, float z, float range, uint32_t colour) {
  if (light < 0 || light > 7) return;
  DeviceLights& l = DeviceState().lights;
  l.type[light] = 1;
  l.vector[light][0] = x;
  l.vector[light][1] = y;
  l.vector[light][2] = z;
  l.range[light] = range;
  SetLightColour(l, light, colour);
  DeviceState().dirty |= kDirtyLights;
}

void DeviceState_EnableLight(int light, bool enabled) {
  if (light < 0 || light > 7) return;
  DeviceState().lights.enabled[light] = enabled;
  DeviceState().dirty |= kDirtyLights;
}

void DeviceState_SetAmbient(uint32_t colour) {
  DeviceLights& l = DeviceState().lights;
  l.ambient[0] = float(colour & 0xFF) / 255.0f;
  l.ambient[1] = float((colour >> 8) & 0xFF) / 255.0f;
  l.ambient[2] = float((colour >> 16) & 0xFF) / 255.0f;
  l.ambient[3] = 1.0f;
  DeviceState().dirty |= kDirtyLights;
}

// Rebuilds only the descriptions whose bit is set and clears those bits itself. The result is a
// count for a loop from stage 0: with only stage 3 dirty it returns 4.
int DeviceState_CreateSamplers() {
  DeviceStateBlock& b = DeviceState();
  const DeviceStateValues& v = b.values;
  int highest = -1;
  for (int s = 0; s < 8; s++) {
    uint32_t bit = kDirtySampler0 << s;
    if (!(b.dirty & bit)) continue;
    GpuSamplerDesc d;
    if (v.mipFilter[s] == 2) {
      d.filter = 0x55;
    } else {
      // The filter is a bit set: 0x4 for linear magnification, 0x10 for minification, 0x1 between
      // mip levels. With the three values at 1 it is 0x15; a mip filter of 2 selects 0x55 above,
      // whatever the other two say.
      d.filter = (v.magFilter[s] == 1 ? 0x4u : 0u) | (v.minFilter[s] == 1 ? 0x10u : 0u) |
                 (v.mipFilter[s] == 1 ? 0x1u : 0u);
    }
    d.addressU = v.addressU[s] != 0 ? GpuAddress::Clamp : GpuAddress::Wrap;
    d.addressV = v.addressV[s] != 0 ? GpuAddress::Clamp : GpuAddress::Wrap;
    d.addressW = GpuAddress::Clamp;
    d.mipLodBias = v.mipBias[s];
    d.maxAnisotropy = uint32_t(v.maxAniso[s]);
    d.minLod = v.minMip[s];
    d.maxLod = GR_D3D_FeatureLevel() <= 0x9300 ? FLT_MAX : v.maxMip[s];
    b.samplers[s] = d;
    b.dirty &= ~bit;
    highest = s;
  }
  return highest + 1;
}

void DeviceState_Apply(bool builtinShader) {
  DeviceStateBlock& b = DeviceState();
  GpuDevice* dev = GR_D3D_Device;
  if (b.dirty == 0 || !dev) return;
  const DeviceStateValues& v = b.values;
  if (builtinShader) {
    if (b.dirty & kDirtyMatrices) {
      float m[48];
      // Three matrices of 64 bytes in the order world, world-view, world-view-projection make up
      // the 192 bytes.
      std::memcpy(m, GR_GetMatrixPtr(MATRIX_WORLD)->m, 64);
      std::memcpy(m + 16, GR_GetMatrixPtr(MATRIX_WORLD_VIEW)->m, 64);
      Matrix4 wvp;
      Matrix_Multiply(&wvp, GR_GetMatrixPtr(MATRIX_WORLD_VIEW), GR_GetMatrixPtr(MATRIX_PROJECTION));
      std::memcpy(m + 32, wvp.m, 64);
      UploadConstants(b.vsMatrices, 192, m, false, 0);
    }
    if (b.dirty & kDirtyVertexConstants) {
      uint8_t c[16];
      int32_t lighting = v.lightingEnable, fog = v.fogEnable;
      float start = v.fogStart;
      // The reciprocal saves the shader a division: start 100 and end 300 give 0.005. An empty or
      // reversed range yields 1 instead of dividing by zero or turning negative.
      float rcp = v.fogEnd > v.fogStart ? 1.0f / (v.fogEnd - v.fogStart) : 1.0f;
      std::memcpy(c, &lighting, 4);
      std::memcpy(c + 4, &fog, 4);
      std::memcpy(c + 8, &start, 4);
      std::memcpy(c + 12, &rcp, 4);
      UploadConstants(b.vsMaterial, 16, c, false, 1);
    }
    if (b.dirty & kDirtyLights) {
      float c[132];
      const DeviceLights& l = b.lights;
      c[0] = l.ambient[0];
      c[1] = l.ambient[1];
      c[2] = l.ambient[2];
      c[3] = 1.0f;
      for (int kind = 0; kind < 2; kind++) {
        for (int i = 0; i < 8; i++) {
          // Four floats of ambient come first, then eight directional and eight point records of
          // eight floats, 132 floats or 528 bytes. A light keeps its index in both halves: point
          // light 3 starts at 4 + 64 + 24 = 92.
          float* r = c + 4 + kind * 64 + i * 8;
          if (l.enabled[i] && l.type[i] == kind) {
            r[0] = l.vector[i][0];
            r[1] = l.vector[i][1];
            r[2] = l.vector[i][2];
            r[3] = l.range[i];
            r[4] = l.colour[i][0];
            r[5] = l.colour[i][1];
            r[6] = l.colour[i][2];
            r[7] = 1.0f;
          } else {
            // A disabled light, or one of the other kind, leaves a record with a black colour, so
            // no stale data from an earlier setting stays in the table.
            const float unused[8] = {0, 1, 0, 1, 0, 0, 0, 0};
            std::memcpy(r, unused, sizeof unused);
          }
        }
      }
      UploadConstants(b.vsLights, 528, c, false, 2);
    }
    if (b.dirty & kDirtyPixelConstants) {
      // The last eight bytes stay zero and pad the buffer to 32, because constant buffer sizes go
      // in steps of 16.
      uint8_t c[32] = {};
      int32_t fog = v.fogEnable, alphaTest = v.alphaTestEnable;
      float col[3] = {float(v.fogColour & 0xFF) / 255.0f, float((v.fogColour >> 8) & 0xFF) / 255.0f,
                      float((v.fogColour >> 16) & 0xFF) / 255.0f};
      float ref = float(v.alphaRef) / 255.0f;
      std::memcpy(c, &fog, 4);
      std::memcpy(c + 4, col, 12);
      std::memcpy(c + 16, &alphaTest, 4);
      std::memcpy(c + 20, &ref, 4);
      UploadConstants(b.psMaterial, 32, c, true, 0);
    }
  }
  if (b.dirty & kDirtyBlend) {
    GpuBlendDesc& d = b.blend;
    d.blendEnable = v.blendEnable != 0;
    d.srcBlend = DeviceState_ColourBlendFactor(v.srcBlend);
    d.destBlend = DeviceState_ColourBlendFactor(v.destBlend);
    d.blendOp = DeviceState_BlendOp(v.blendOp);
    d.srcBlendAlpha = DeviceState_AlphaBlendFactor(v.srcBlendAlpha);
    d.destBlendAlpha = DeviceState_AlphaBlendFactor(v.destBlendAlpha);
    d.blendOpAlpha = DeviceState_BlendOp(v.blendOpAlpha);
    d.writeMask = uint8_t(v.colourWriteMask & 0xF);
    // The constant blend factor is fixed at zero, so engine factor 14 multiplies by 0 and factor
    // 15 by 1.
    const float factor[4] = {0, 0, 0, 0};
    dev->OMSetBlendState(&d, factor, 0xFFFFFFFF);
  }
  if (b.dirty & kDirtyDepthStencil) {
    GpuDepthStencilDesc& d = b.depthStencil;
    d.depthEnable = v.depthEnable != 0;
    d.depthWrite = v.depthWrite != 0;
    d.depthFunc = DeviceState_Comparison(v.depthFunc);
    d.stencilEnable = v.stencilEnable != 0;
    d.stencilReadMask = uint8_t(v.stencilReadMask);
    d.stencilWriteMask = uint8_t(v.stencilWriteMask);
    GpuStencilFace face{DeviceState_StencilOp(v.stencilFail), DeviceState_StencilOp(v.stencilDepthFail),
                        DeviceState_StencilOp(v.stencilPass), DeviceState_Comparison(v.stencilFunc)};
    d.front = d.back = face;
    dev->OMSetDepthStencilState(&d, uint32_t(v.stencilRef));
  }
  if (b.dirty & kDirtyRasterizer) {
    GpuRasterizerDesc& d = b.rasterizer;
    d.fill = (v.fillMode == 1 || v.fillMode == 2) ? GpuFill::Wireframe : GpuFill::Solid;
    d.cull = v.cullMode == 1 ? GpuCull::Front : v.cullMode == 2 ? GpuCull::Back : GpuCull::None;
    d.frontCounterClockwise = false;
    d.depthClip = true;
    d.scissorEnable = true;  // the scissor rectangle always clips
    dev->RSSetState(&d);
  }
  if (b.dirty & 0xFF0) {
    int n = DeviceState_CreateSamplers();
    // Stages below the highest rebuilt one are bound again from their stored descriptions, even if
    // they were not dirty.
    for (int s = 0; s < n; s++) dev->PSSetSampler(s, &b.samplers[s]);
  }
  // CreateSamplers has already cleared the sampler bits. After a draw with another shader, 0x7001
  // keeps matrices, both material constant groups and lights pending, so the next built-in draw
  // still uploads them.
  b.dirty &= builtinShader ? 0xFF0u : 0x7001u;
}

// Drops the references held by the block but sets no dirty bits. A buffer is made again only when
// its group is next dirty in a built-in draw.
void DeviceState_ReleaseObjects() {
  DeviceStateBlock& b = DeviceState();
  b.vsMatrices.reset();
  b.vsMaterial.reset();
  b.vsLights.reset();
  b.psMaterial.reset();
}
