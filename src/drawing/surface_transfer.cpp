// The graphics side of the buffer surface rows: a surface's colour or depth
// texture read whole into bytes, or written whole from them.
#include "drawing/surface_transfer.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "corelib/buffer_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/readback.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"

namespace {

// A missing surface or a negative table entry gives null. Describe turns that into false, so Read
// and Write call it first and only then fetch the same texture again.
GPUTexture* SurfaceTexture(int32_t surface, bool depth) {
  if (!GR_Surface_Exists(surface)) return nullptr;
  const int32_t entry = depth ? GR_Surface_GetDepthTexture(surface) : GR_Surface_GetTexture(surface);
  return entry >= 0 ? GR_Texture_GetGPU(entry) : nullptr;
}

// Depth takes its size from the texture itself, at one float a pixel; colour takes the surface's
// size and the texture format's pixel size. A 64 x 32 depth texture thus makes 64 * 32 * 4 = 8192
// bytes in Read. A size of zero or less returns false.
bool Describe(int32_t surface, bool depth, int* width, int* height, int* pixelBytes) {
  GPUTexture* t = SurfaceTexture(surface, depth);
  if (t == nullptr) return false;
  if (depth) {
    *width = t->width;
    *height = t->height;
    *pixelBytes = int(sizeof(float));
  } else {
    *width = GR_Surface_GetWidth(surface);
    *height = GR_Surface_GetHeight(surface);
    *pixelBytes = Surface_FormatPixelSize(t->format);
  }
  return *width > 0 && *height > 0;
}

bool Read(int32_t surface, bool depth, std::vector<uint8_t>* bytes) {
  int w = 0, h = 0, p = 0;
  if (!Describe(surface, depth, &w, &h, &p)) return false;
  GPUTexture* t = SurfaceTexture(surface, depth);
  // Each factor is widened before multiplying, since a large surface with wide pixels can pass the
  // range of int.
  const size_t total = size_t(w) * size_t(h) * size_t(p);
  if (depth) {
    auto values = GR_D3D_ReadDepthPixels(t);
    if (!values) return false;
    // The vector is resized only after the device read succeeded, so a failed read leaves the
    // caller's bytes as they were.
    bytes->resize(total);
    std::memcpy(bytes->data(), values.get(), total);
    return true;
  }
  auto pixels = GR_D3D_ReadTexturePixels(t, 0, 0, w, h);
  if (!pixels) return false;
  bytes->assign(pixels.get(), pixels.get() + total);
  return true;
}

// No length comes with the bytes: they must hold width * height * pixel size as Describe reports
// them for the same surface and depth flag.
bool Write(int32_t surface, bool depth, const uint8_t* bytes) {
  int w = 0, h = 0, p = 0;
  if (!Describe(surface, depth, &w, &h, &p)) return false;
  GPUTexture* t = SurfaceTexture(surface, depth);
  if (depth) {
    // Buffer bytes need not be aligned for floats; a NaN stores as 0, the
    // device clamps the rest to [0, 1].
    std::vector<float> values(size_t(w) * size_t(h));
    std::memcpy(values.data(), bytes, values.size() * sizeof(float));
    for (float& v : values)
      if (std::isnan(v)) v = 0.0f;
    return GR_D3D_WriteDepthPixels(values.data(), t);
  }
  GR_D3D_WriteTexturePixels(bytes, t, 0, 0, w, h);
  return true;
}

}  // namespace

void SurfaceTransfer_Install() {
  BufferSurfaceHooks hooks;
  hooks.describe = Describe;
  hooks.read = Read;
  hooks.write = Write;
  Buffer_SetSurfaceHooks(hooks);
}
