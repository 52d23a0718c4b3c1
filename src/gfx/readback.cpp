// Pixel transfers, the format-support check, region copies and the device
// viewport and scissor.
#include "gfx/readback.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/vertex_batch.h"

namespace {

int g_vp[4] = {0, 0, 0, 0};
int g_scissor[4] = {0, 0, 0, 0};

// Clips a rectangle to the texture: origin (x0, y0) and copy size (cw, ch).
bool Clip(const GPUTexture* t, int x, int y, int w, int h, int* x0, int* y0, int* cw, int* ch) {
  // In 64 bits: corner plus size may pass int32.
  *x0 = std::max(x, 0);
  *y0 = std::max(y, 0);
  int64_t right = std::min<int64_t>(int64_t(x) + w, t->width), bottom = std::min<int64_t>(int64_t(y) + h, t->height);
  if (right <= *x0 || bottom <= *y0) return false;
  *cw = int(right - *x0);
  *ch = int(bottom - *y0);
  return true;
}

std::shared_ptr<GpuTexture> Staging(int w, int h, GpuFormat f, uint32_t access) {
  GpuTextureDesc d;
  d.width = w;
  d.height = h;
  d.format = f;
  d.usage = GpuUsage::Staging;
  d.bindFlags = 0;
  d.cpuAccess = access;
  std::shared_ptr<GpuTexture> s;
  GR_D3D_CheckHR(GR_D3D_Device->CreateTexture2D(d, nullptr, 0, &s), "GR_D3D_Device->CreateTexture2D", __FILE__,
                 __LINE__);
  return s;
}

}  // namespace

std::unique_ptr<uint8_t[]> GR_D3D_ReadTexturePixels(GPUTexture* t, int x, int y, int w, int h) {
  if (!t || !GR_D3D_Device) return nullptr;
  VertexBuilder_Flush();
  int x0, y0, cw, ch;
  if (!Clip(t, x, y, w, h, &x0, &y0, &cw, &ch)) return nullptr;
  GR_D3D_EnsureTexture(t, true, -1);
  if (!t->resources) return nullptr;
  GpuTexture* src = t->resources->texture.get();
  auto staging = Staging(w, h, src->Desc().format, kGpuCpuRead);
  if (!staging) return nullptr;
  GpuBox box{x0, y0, 0, x0 + cw, y0 + ch, 1};
  GR_D3D_Device->CopySubresourceRegion(staging.get(), 0, 0, src, &box);
  GpuMapped m;
  GpuResult r = GR_D3D_Device->MapTexture(staging.get(), GpuMap::Read, &m);
  GR_D3D_CheckHR(r, "GR_D3D_Context->Map", __FILE__, __LINE__);
  if (Gpu_Failed(r)) return nullptr;
  size_t px = size_t(Surface_FormatPixelSize(t->format));
  std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(w) * size_t(h) * px]());
  for (int i = 0; i < ch; i++) {
    std::memcpy(out.get() + (size_t(i + std::max(-y, 0)) * size_t(w) + size_t(std::max(-x, 0))) * px,
                m.data + size_t(i) * m.rowPitch, size_t(cw) * px);
  }
  GR_D3D_Device->UnmapTexture(staging.get());
  return out;
}

std::unique_ptr<uint8_t[]> GR_D3D_GetTexturePixels(GPUTexture* t, int x, int y, int w, int h) {
  // A rectangle from a damaged entry may reach past the page: that is a
  // failure, not a block padded with zeros.
  if (!t || w <= 0 || h <= 0 || x < 0 || y < 0 || x > t->width - w || y > t->height - h) return nullptr;
  return GR_D3D_ReadTexturePixels(t, x, y, w, h);
}

std::unique_ptr<uint8_t[]> GR_D3D_ReadScreenPixels(int x, int y, int w, int h, int* format) {
  VertexBuilder_Flush();
  if (format && GR_D3D_ScreenTexture) *format = GR_D3D_ScreenTexture->format;
  return GR_D3D_ReadTexturePixels(GR_D3D_ScreenTexture, x, y, w, h);
}

bool GR_D3D_GetScreenPixel(int x, int y, uint32_t* value) {
  int format = 6;
  auto block = GR_D3D_ReadScreenPixels(x, y, 1, 1, &format);
  if (!block) {
    *value = 0;
    return false;
  }
  std::memcpy(value, block.get(), 4);
  return true;
}

std::unique_ptr<float[]> GR_D3D_ReadDepthPixels(GPUTexture* d) {
  if (!d || !GR_D3D_Device || d->sampleCount > 1) return nullptr;
  VertexBuilder_Flush();
  GR_D3D_EnsureTexture(d, true, -1);
  if (!d->resources) return nullptr;
  GpuTexture* src = d->resources->texture.get();
  auto staging = Staging(src->Width(), src->Height(), GpuFormat::R24G8Typeless, kGpuCpuRead);
  if (!staging) return nullptr;
  GR_D3D_Device->CopyResource(staging.get(), src);
  GpuMapped m;
  if (Gpu_Failed(GR_D3D_Device->MapTexture(staging.get(), GpuMap::Read, &m))) return nullptr;
  size_t n = size_t(src->Width()) * size_t(src->Height());
  std::unique_ptr<float[]> out(new float[n]);
  for (size_t i = 0; i < n; i++) {
    uint32_t v;
    std::memcpy(&v, m.data + 4 * i, 4);
    out[i] = float(v & 0xFFFFFF) / 16777215.0f;
  }
  GR_D3D_Device->UnmapTexture(staging.get());
  return out;
}

bool GR_D3D_WriteDepthPixels(const float* values, GPUTexture* d) {
  if (!d || !values || !GR_D3D_Device || GR_D3D_FeatureLevel() < 0xA100 || d->sampleCount > 1) return false;
  VertexBuilder_Flush();
  GR_D3D_EnsureTexture(d, true, -1);
  if (!d->resources) return false;
  GpuTexture* dst = d->resources->texture.get();
  auto staging = Staging(dst->Width(), dst->Height(), GpuFormat::R24G8Typeless, kGpuCpuRead | kGpuCpuWrite);
  if (!staging) return false;
  GpuMapped m;
  if (Gpu_Failed(GR_D3D_Device->MapTexture(staging.get(), GpuMap::ReadWrite, &m))) return false;
  size_t n = size_t(dst->Width()) * size_t(dst->Height());
  for (size_t i = 0; i < n; i++) {
    float v = std::clamp(values[i], 0.0f, 1.0f);
    if (!(v == v)) v = 0.0f;
    uint32_t texel;
    std::memcpy(&texel, m.data + 4 * i, 4);
    texel = (texel & 0xFF000000u) | uint32_t(v * 16777215.0f);
    std::memcpy(m.data + 4 * i, &texel, 4);
  }
  GR_D3D_Device->UnmapTexture(staging.get());
  GR_D3D_Device->CopyResource(dst, staging.get());
  return true;
}

void GR_D3D_WriteTexturePixels(const uint8_t* pixels, GPUTexture* t, int x, int y, int w, int h) {
  if (!t || !pixels || !GR_D3D_Device) return;
  VertexBuilder_Flush();
  int x0, y0, cw, ch;
  if (!Clip(t, x, y, w, h, &x0, &y0, &cw, &ch)) return;
  GR_D3D_EnsureTexture(t, true, -1);
  if (!t->resources) return;
  GpuTexture* dst = t->resources->texture.get();
  size_t px = size_t(Surface_FormatPixelSize(t->format));
  if (x >= 0 && y >= 0 && cw == w && ch == h) {
    GpuBox box{x, y, 0, x + w, y + h, 1};
    GR_D3D_Device->UpdateTexture(dst, 0, &box, pixels, uint32_t(size_t(w) * px));
    return;
  }
  for (int r = 0; r < ch; r++) {
    GpuBox box{x0, y0 + r, 0, x0 + cw, y0 + r + 1, 1};
    const uint8_t* row = pixels + (size_t(std::max(-x, 0)) + size_t(r + std::max(-y, 0)) * size_t(w)) * px;
    GR_D3D_Device->UpdateTexture(dst, 0, &box, row, uint32_t(size_t(w) * px));
  }
}

bool GR_D3D_CheckFormatSupport(int format) {
  GpuFormat f = GR_Surface_FormatToDXGI(format);
  if (GR_D3D_Device && GR_D3D_DeviceReady()) {
    uint32_t bits = 0;
    if (Gpu_Failed(GR_D3D_Device->CheckFormatSupport(f, &bits))) return false;
    const uint32_t need = kGpuSupportTexture2D | kGpuSupportShaderSample | kGpuSupportRenderTarget | kGpuSupportBlendable;
    return (bits & need) == need;
  }
  return format == 6 || format == 9 || format == 10 || (format >= 12 && format <= 15);
}

// A rectangle's right or bottom edge: a script's corner and size can both be
// near the int limit, and the sum is kept at that limit instead of wrapping
// round to an empty (or reversed) rectangle.
static int FarEdge(int from, int size) {
  return int(std::clamp<int64_t>(int64_t(from) + size, INT32_MIN, INT32_MAX));
}

// Cuts a copy's source span [from, from + size) to [0, limit), moving the
// destination start with it; a negative size is the span ending at `from`.
// False when nothing of the span lies inside the source.
static bool ClipCopySpan(int64_t* to, int64_t* from, int64_t* size, int64_t limit) {
  if (*size < 0) {
    *from += *size, *to += *size;
    *size = -*size;
  }
  const int64_t first = std::max<int64_t>(*from, 0), last = std::min<int64_t>(*from + *size, limit);
  if (last <= first) return false;
  *to += first - *from;
  *from = first;
  *size = last - first;
  return true;
}

void GR_D3D_CopySurfaceRegion(GPUTexture* dest, int x, int y, GPUTexture* src, int sx, int sy, int w, int h) {
  if (!dest || !src || !GR_D3D_Device || src->width <= 0 || src->height <= 0) return;
  // Only pixels the source has are copied: a region reaching past its edges
  // would otherwise sample whatever the address mode makes of the outside
  // (the opposite edge repeated, or the border smeared) onto the target.
  int64_t dx = x, dy = y, csx = sx, csy = sy, cw = w, ch = h;
  if (!ClipCopySpan(&dx, &csx, &cw, src->width) || !ClipCopySpan(&dy, &csy, &ch, src->height)) return;
  // A start outside the int range is wholly off any target.
  if (dx < INT32_MIN || dx > INT32_MAX || dy < INT32_MIN || dy > INT32_MAX) return;
  x = int(dx), y = int(dy), sx = int(csx), sy = int(csy), w = int(cw), h = int(ch);
  VertexBuilder_Flush();
  Matrix4 saved[5];
  for (int i = 0; i < 5; i++) GR_GetMatrix(i, &saved[i]);
  Matrix4 view, proj;
  Matrix_BuildScreenView(&view, &proj, 0.0f, 0.0f, float(dest->width), float(dest->height), 0.0f, GR_D3D_YFlipSign());
  GR_SetMatrices(nullptr, &view, &proj);
  // Far edges in 64 bits: a script's corner near the int limit plus a size
  // would wrap around to the other side and stretch the quad over the target.
  const float u0 = float(sx) / float(src->width), v0 = float(sy) / float(src->height);
  const float u1 = float(int64_t(sx) + w) / float(src->width), v1 = float(int64_t(sy) + h) / float(src->height);
  auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, src, kBuiltinStride24, 6));
  const float x0 = float(x), y0 = float(y), x1 = float(int64_t(x) + w), y1 = float(int64_t(y) + h);
  v[0] = {u0, v0, 0xFFFFFFFF, x0, y0, 0};
  v[1] = {u1, v0, 0xFFFFFFFF, x1, y0, 0};
  v[2] = {u1, v1, 0xFFFFFFFF, x1, y1, 0};
  v[3] = {u1, v1, 0xFFFFFFFF, x1, y1, 0};
  v[4] = {u0, v1, 0xFFFFFFFF, x0, y1, 0};
  v[5] = {u0, v0, 0xFFFFFFFF, x0, y0, 0};
  VertexBuilder_Flush();
  GR_SetMatrices(&saved[MATRIX_WORLD], &saved[MATRIX_VIEW], &saved[MATRIX_PROJECTION]);
  GpuViewport vp{float(g_vp[0]), float(g_vp[1]), float(g_vp[2]), float(g_vp[3]), 0, 1};
  GR_D3D_Device->RSSetViewport(vp);
  GR_D3D_Device->RSSetScissor(
      GpuRect{g_scissor[0], g_scissor[1], FarEdge(g_scissor[0], g_scissor[2]), FarEdge(g_scissor[1], g_scissor[3])});
}

void GR_D3D_SetViewportAndScissor(int x, int y, int w, int h) {
  g_vp[0] = g_scissor[0] = x;
  g_vp[1] = g_scissor[1] = y;
  g_vp[2] = g_scissor[2] = w;
  g_vp[3] = g_scissor[3] = h;
  if (!GR_D3D_Device) return;
  GR_D3D_Device->RSSetViewport(GpuViewport{float(x), float(y), float(w), float(h), 0.0f, 1.0f});
  GR_D3D_Device->RSSetScissor(GpuRect{x, y, FarEdge(x, w), FarEdge(y, h)});
}

void GR_D3D_SetScissor(int x, int y, int w, int h) {
  g_scissor[0] = x;
  g_scissor[1] = y;
  g_scissor[2] = w;
  g_scissor[3] = h;
  if (GR_D3D_Device) GR_D3D_Device->RSSetScissor(GpuRect{x, y, FarEdge(x, w), FarEdge(y, h)});
}

void GR_D3D_GetDeviceViewport(int* x, int* y, int* w, int* h) {
  *x = g_vp[0];
  *y = g_vp[1];
  *w = g_vp[2];
  *h = g_vp[3];
}

void GR_D3D_GetScissor(int* x, int* y, int* w, int* h) {
  *x = g_scissor[0];
  *y = g_scissor[1];
  *w = g_scissor[2];
  *h = g_scissor[3];
}
