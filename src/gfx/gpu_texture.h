// GPU textures: the device side of a texture-table entry. A GPUTexture keeps
// its format, size and source (a CPU pixel copy, or the encoded image it is
// decoded from) and makes its device texture lazily, on first bind, prefetch
// or render-target use; a flush drops the device texture and the next use
// makes it again. This module also binds textures to the 8 sampler stages,
// keeps the render-target binding stack, and owns the white texture and the
// window-sized screen texture every frame is drawn into. Main thread only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/gpu/gpu_device.h"

// GPUTexture flags.
constexpr uint32_t kTexFullSize = 0x2;       // decode without the texture-scale setting
constexpr uint32_t kTexPageMips = 0x10;      // the page asks for generated mips
constexpr uint32_t kTexHasMips = 0x20;       // the device texture has more than one level
constexpr uint32_t kTexMipCapable = 0x40;    // rgba8unorm made from pixel data
constexpr uint32_t kTexResident = 0x80;      // device objects made
constexpr uint32_t kTexProtected = 0x100;    // kept by GR_Texture_FlushAll unless forced
constexpr uint32_t kTexDepth = 0x200;        // depth texture
constexpr uint32_t kTexOwnMipChain = 0x400;  // the image carries its mips
// The texels are written once, when the texture is made (a sprite frame): a
// device that keeps texels in memory takes the CPU copy as its own.
constexpr uint32_t kTexShareTexels = 0x800;

// Creation flags of GR_D3D_CreateTexture.
constexpr int kCreateRenderTarget = 0x2;
constexpr int kCreateDepth = 0x4;
constexpr int kCreatePageMips = 0x20;
constexpr int kCreateProtected = 0x40;

struct GPUTextureResources {
  GpuTextureDesc desc;
  std::shared_ptr<GpuTexture> texture;  // sampled, and the render or depth target
  uint32_t flags = 0;                   // 0x2 multisampled, 0x1 rendered into (never set here)
};

// A texture's texels in memory: its own block (from malloc), or a view of
// the device texture's level 0 when that device took the block over
// (kTexShareTexels on a device that keeps texels in memory). A view is only
// read; anything that writes the texels or lets the device texture go first
// makes the block its own again (GR_D3D_UnshareTexels).
class TexelBlock {
 public:
  TexelBlock() = default;
  TexelBlock(const TexelBlock&) = delete;
  TexelBlock& operator=(const TexelBlock&) = delete;
  ~TexelBlock() { reset(); }
  uint8_t* get() const { return m_data; }
  uint8_t& operator[](size_t i) const { return m_data[i]; }
  explicit operator bool() const { return m_data != nullptr; }
  bool Shared() const { return m_data && !m_owned; }
  // Takes a block from malloc (or none).
  void reset(uint8_t* owned = nullptr) {
    if (m_owned) std::free(m_data);
    m_data = owned;
    m_owned = owned != nullptr;
  }
  // Hands the block over to the device, keeping a view of it.
  uint8_t* GiveAway() {
    m_owned = false;
    return m_data;
  }

 private:
  uint8_t* m_data = nullptr;
  bool m_owned = false;
};

class GPUTexture {
 public:
  int format = 6;
  int width = 0, height = 0;
  int mipLimit = 0;
  int owner = -1;
  int sampleCount = 1;
  uint32_t flags = 0;
  std::unique_ptr<GPUTextureResources> resources;
  TexelBlock cpuCopy;  // width x height x bytes per pixel
  size_t cpuCopySize = 0;
  const uint8_t* encoded = nullptr;  // encoded image (owned when encodedOwned)
  int32_t encodedSize = 0;
  bool encodedOwned = false;
  GPUTexture* next = nullptr;
};

// Size information handed back for a texture-table entry.
struct TextureSizeInfo {
  int width = 0, height = 0, bitsPerPixel = 0, mipCount = 0, format = 0;
};

// Surface and texture formats: the device format and bytes per pixel.
GpuFormat GR_Surface_FormatToDXGI(int format);
int Surface_FormatPixelSize(int format);

GPUTexture* GR_D3D_CreateTexture(int width, int height, int mipLimit, int flags, int format);
GPUTexture* GR_D3D_CreateTextureFromPixels(const void* pixels, size_t bytes, int width, int height,
                                           TextureSizeInfo* info, int format, int flags);
// Copies a pixel block into the texture's CPU copy; false (nothing copied) when
// the format or length does not match.
bool Graphics_CopySurface(GPUTexture* t, int width, int height, const void* pixels, size_t bytes,
                          int format);
// Reads the header of an encoded image and makes a texture for it (pixels are
// decoded when the device texture is made); null for an unknown signature.
GPUTexture* GR_Texture_DecodeImage(const uint8_t* image, int32_t size, TextureSizeInfo* info,
                                   bool allowScaling);
void SetupD3DTexture(GPUTexture* t, int mipMode, const uint8_t* pixels, int width, int height);
void GR_D3D_EnsureTexture(GPUTexture* t, bool resolve, int mipMode, const uint8_t* pixels = nullptr,
                          int width = 0, int height = 0);
void GR_D3D_PrefetchTexture(GPUTexture* t);
void GR_D3D_PrefetchTextureData(GPUTexture* t, const uint8_t* pixels, int width, int height);
bool GR_D3D_UpdateTextureRegion(GPUTexture* t, int x, int y, int width, int height);
void GR_D3D_ReleaseTextureResources(GPUTexture* t);
// Gives a texture whose texels the device texture holds its own block again
// (before they are written, or the device texture goes).
void GR_D3D_UnshareTexels(GPUTexture* t);
// Drops the device objects (the next use makes them again). A texture that is
// bound stays in its binding-stack slots: a current target is bound again at
// once with fresh objects, a stage holding it is given the white texture.
void GR_D3D_FlushTexture(GPUTexture* t);

// The texture debug level (texture_debug_messages): above 0 the device
// objects of a grouped texture being made ("unpacked") or released
// ("flushed") are logged to the release console with the group's name; above
// 1 textures in no group are logged too. A texture with no table entry never is.
void Texture_SetDebugLevel(int32_t level);
int32_t Texture_DebugLevel();
void Texture_LogFlushed(const GPUTexture* t);
void Texture_LogUnpacked(const GPUTexture* t);
// False when the texture is a current render target (the error is raised).
bool GR_D3D_FreeTexture(GPUTexture* t);
void GR_Texture_FlushAll(bool force);

void GR_D3D_SetTexture(int stage, GPUTexture* t);
void GR_D3D_BindTexture(int stage, GPUTexture* t, bool force);
void GR_D3D_ResetStageTextures();
GPUTexture* GR_D3D_StageTexture(int stage);
bool GR_D3D_StageHasTexture(int stage);

bool GR_D3D_PushRenderTargets();
bool GR_D3D_PopRenderTargets();
bool GR_D3D_SetRenderTarget(int slot, GPUTexture* colour, GPUTexture* depth);
void GR_D3D_ApplyRenderTargets();
// Current level: colour slot 0..3, or 4 for the depth target.
GPUTexture* GR_D3D_GetRenderTarget(int slot);
int GR_D3D_RenderTargetLevel();
// Forgets every binding (device loss and shutdown).
void GR_D3D_ClearRenderTargetStack();

void GR_D3D_CreateWhiteTexture();
void GR_D3D_CreateScreenTexture();
void GR_D3D_FreeDefaultTextures();
void GR_D3D_RecreateDefaultTextures();
void GR_D3D_RecreateScreenTexture();
void GR_D3D_UpdateMaxTextureSize();
int GR_D3D_MaxTextureSize();

extern GPUTexture* GR_D3D_WhiteTexture;
extern GPUTexture* GR_D3D_ScreenTexture;
// Shader-view binds this frame (debug overlay).
extern int tswaps;

// Full decoders of encoded images (the image decoding module installs them):
// given the bytes, returns a new RGBA8 block (freed with Image_FreePixels) and its size.
using ImageDecodeFn = uint8_t* (*)(const uint8_t* data, int32_t size, int* width, int* height,
                                   bool fullSize);
// Header readers: size of the image, false when the header cannot be read.
using ImageHeaderFn = bool (*)(const uint8_t* data, int32_t size, int* width, int* height);
void GR_Texture_SetDecoder(ImageDecodeFn decode, ImageHeaderFn header);
