// The render-target clear.
#include "gfx/clear.h"

#include "gfx/d3d_device.h"
#include "gfx/device_state.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/readback.h"
#include "gfx/vertex_batch.h"

// Bits of f choose what is cleared: 1 colour, 2 depth, 4 stencil. A viewport covering the whole
// target is cleared directly; a smaller one is filled by drawing a quad, which stays inside it.
void GR_D3D_Clear(uint32_t c, float d, uint32_t s, int f) {
  GpuDevice* dev = GR_D3D_Device;
  if (!dev || f == 0) return;
  // Vertices queued before the clear belong under it: the direct path below
  // goes around the batch, so the batch is drawn first.
  VertexBuilder_Flush();
  GPUTexture* targets[4] = {};
  GpuTexture* views[4] = {};
  int n = 0, tw = 0, th = 0;
  for (int slot = 0; slot < 4; slot++) {
    GPUTexture* t = GR_D3D_GetRenderTarget(slot);
    if (!t) continue;
    if (!t->resources) SetupD3DTexture(t, -1, nullptr, 0, 0);
    if (!t->resources) continue;
    // The first usable target's size stands for all of them in the viewport test.
    if (n == 0) {
      tw = t->width;
      th = t->height;
    }
    // Packed without gaps: targets in slots 0 and 2 land at indexes 0 and 1.
    targets[n] = t;
    views[n++] = t->resources->texture.get();
  }
  GpuTexture* depthView = nullptr;
  GPUTexture* dt = GR_D3D_GetRenderTarget(4);
  if (dt && (dt->flags & kTexDepth) && dt->resources) depthView = dt->resources->texture.get();
  else if (dt && dt == GR_D3D_ScreenTexture) depthView = GR_D3D_ScreenDepth();
  // With no target bound the back buffer is cleared. targets[0] stays null, which is harmless
  // because it is read only when n exceeds 1.
  if (n == 0) {
    views[0] = GR_D3D_BackBuffer();
    n = 1;
    tw = g_WindowWidth;
    th = g_WindowHeight;
  }
  int vx, vy, vw, vh;
  GR_D3D_GetDeviceViewport(&vx, &vy, &vw, &vh);
  if (vx == 0 && vy == 0 && vw == tw && vh == th) {
    DeviceState_Save();
    DeviceState_SetRender(24, 15);
    if (f & 1) {
      // Red is the lowest byte and alpha the highest, so 0xFF0000FF is opaque red.
      const float rgba[4] = {float(c & 0xFF) / 255.0f, float((c >> 8) & 0xFF) / 255.0f,
                             float((c >> 16) & 0xFF) / 255.0f, float(c >> 24) / 255.0f};
      for (int i = 0; i < n; i++) dev->ClearRenderTarget(views[i], rgba);
    }
    if ((f & 6) && depthView) {
      dev->ClearDepthStencil(depthView, ((f & 2) ? 1u : 0u) | ((f & 4) ? 2u : 0u), d, uint8_t(s));
    }
    DeviceState_Restore();
    return;
  }
  Matrix4 saved[3], identity;
  for (int i = 0; i < 3; i++) GR_GetMatrix(i, &saved[i]);
  Matrix_Identity(&identity);
  // With identity matrices the corners at -1 and 1 span exactly the current viewport.
  GR_SetMatrices(&identity, &identity, &identity);
  DeviceState_Save();
  DeviceState_SetRender(8, 0);
  DeviceState_SetRender(5, 0);
  DeviceState_SetRender(12, 0);
  DeviceState_SetRender(24, (f & 1) ? 15 : 0);
  if (f & 2) {
    DeviceState_SetRender(1, 1);
    DeviceState_SetRender(9, 8);
    DeviceState_SetRender(4, 1);
  } else {
    DeviceState_SetRender(1, 0);
  }
  if (f & 4) {
    DeviceState_SetRender(25, 1);
    DeviceState_SetRender(29, 8);
    DeviceState_SetRender(31, 0xFFFFFFFF);
    DeviceState_SetRender(32, 0xFFFFFFFF);
    DeviceState_SetRender(28, 3);
    DeviceState_SetRender(30, s);
  } else {
    DeviceState_SetRender(25, 0);
  }
  bool many = n > 1;
  if (many) GR_D3D_PushRenderTargets();
  const UserShaderDraw* shader = VertexBuilder_UserShader();
  // Set aside so that a script's shader cannot alter the fill; put back at the end.
  VertexBuilder_SetUserShader(nullptr);
  for (int i = 0; i < n; i++) {
    if (many) {
      // Each target in turn is bound alone to slot 0, since the quad writes one colour output.
      GR_D3D_SetRenderTarget(0, targets[i], targets[i]);
      for (int slot = 1; slot < 4; slot++) GR_D3D_SetRenderTarget(slot, nullptr, nullptr);
    }
    auto* v = reinterpret_cast<Vertex16*>(VertexBuilder_Alloc(PR_TRIANGLESTRIP, nullptr, kBuiltinStride16, 4));
    v[0] = {-1, -1, d, c};
    v[1] = {-1, 1, d, c};
    v[2] = {1, -1, d, c};
    v[3] = {1, 1, d, c};
    // Must happen inside the loop, before the next pass rebinds slot 0, or the quad would land on
    // the wrong target.
    VertexBuilder_Flush();
  }
  if (many) GR_D3D_PopRenderTargets();
  GR_SetMatrices(&saved[MATRIX_WORLD], &saved[MATRIX_VIEW], &saved[MATRIX_PROJECTION]);
  DeviceState_Restore();
  VertexBuilder_SetUserShader(shader);
}
