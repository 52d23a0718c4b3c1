// GPU textures, stage binding, the render-target binding stack and the
// default textures.
#include "gfx/gpu_texture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/byte_reader.h"
#include "base/console.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "gfx/d3d_device.h"
#include "gfx/device_state.h"
#include "gfx/image_decode.h"
#include "gfx/render_state.h"
#include "gfx/texture_group.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

// Keeps a linked list of texture records, each backed by a CPU copy, a still-encoded image or
// nothing, and builds device objects from them when a texture is bound, prefetched or applied as a
// target. Creation only fills the record; binding and prefetching go through GR_D3D_EnsureTexture,
// which calls SetupD3DTexture when objects are missing or their mip chain does not suit. Flushing
// drops the device objects and keeps the record, so the next use rebuilds them. The stage array
// and the target stack must agree with the device, so binding, flushing and freeing check both.
GPUTexture* GR_D3D_WhiteTexture = nullptr;
GPUTexture* GR_D3D_ScreenTexture = nullptr;
// Counts the stage bindings sent to the device, including those that fall back to white; binds
// skipped as already held are not counted.
int tswaps = 0;

namespace {

// Largest texture side the device format allows at setup.
constexpr int kSetupMaxDimension = 16384;
// Level 0 is the base, so eight pushes succeed and the ninth is refused.
constexpr int kRenderTargetLevels = 9;

GPUTexture* g_textures = nullptr;  // list of all GPU textures
// Null means the stage has no texture of its own; after a bind it then shows the white texture.
GPUTexture* g_stage[8] = {};
// Serial of the device texture each stage's view was made from (0 none): a
// stage "already holds" a texture only while that texture still has these
// device objects, not after a flush or a remake replaced them.
uint64_t g_stageView[8] = {};
// Slots 0 to 3 are colour targets and slot 4 is the depth target.
GPUTexture* g_targets[kRenderTargetLevels][5] = {};
int g_targetLevel = 0;
// Applies until GR_D3D_UpdateMaxTextureSize has run; textures created before that keep the size
// they were given.
int g_maxTextureSize = 2048;
// The image decoders of this layer, replaceable for tests.
ImageDecodeFn g_decode = Image_DecodeAny;
ImageHeaderFn g_header = Image_GetAnySize;

void Link(GPUTexture* t) {
  t->next = g_textures;
  g_textures = t;
}

void Unlink(GPUTexture* t) {
  // Walking the link pointers rather than the nodes lets the head be removed like any other entry.
  // A texture that is not in the list changes nothing.
  for (GPUTexture** p = &g_textures; *p; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      return;
    }
  }
}

// The 16 bytes are the header: width at offset 4, height at 8, format word at 12, texels from 16
// on. SetupD3DTexture subtracts 16 from the size and relies on this check to keep that from
// wrapping.
bool IsRawImage(const uint8_t* e, int32_t size) { return size >= 16 && std::memcmp(e, "RAW ", 4) == 0; }

// Averages one level into the next: pairs along the longer side when the
// level is one texel thin, else 2x2 blocks; channels round down.
void HalveRgba(const uint8_t* src, int w, int h, uint8_t* dst, int nw, int nh) {
  bool thin = w == 1 || h == 1;
  for (int y = 0; y < nh; y++) {
    for (int x = 0; x < nw; x++) {
      for (int c = 0; c < 4; c++) {
        if (thin) {
          int a, b;
          // A thin level is one row or one column, so only one coordinate matters. For 8x1 going
          // to 4x1, x = 3 averages texels 6 and 7; for 1x8 the same happens with y.
          if (w >= h) {
            a = (std::min(2 * x, w - 1)) * 4 + c;
            b = (std::min(2 * x + 1, w - 1)) * 4 + c;
          } else {
            a = std::min(2 * y, h - 1) * 4 + c;
            b = std::min(2 * y + 1, h - 1) * 4 + c;
          }
          dst[(y * nw + x) * 4 + c] = uint8_t((src[a] + src[b]) / 2);
        } else {
          // The clamps keep the second sample of a pair inside the level. The four bytes add up as
          // int, at most 1020, so the sum cannot overflow.
          int x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
          int y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
          int s = src[(y0 * w + x0) * 4 + c] + src[(y0 * w + x1) * 4 + c] + src[(y1 * w + x0) * 4 + c] +
                  src[(y1 * w + x1) * 4 + c];
          dst[(y * nw + x) * 4 + c] = uint8_t(s / 4);
        }
      }
    }
  }
}

}  // namespace

// Several script formats share one device format, such as 1 and 2. Numbers without a case, 7 among
// them, give Unknown.
GpuFormat GR_Surface_FormatToDXGI(int format) {
  switch (format) {
    case 1:
    case 2: return GpuFormat::BC1;
    case 3:
    case 4: return GpuFormat::BC2;
    case 5: return GpuFormat::BC3;
    case 6: return GpuFormat::RGBA8;
    case 8: return GpuFormat::R24G8Typeless;
    case 9: return GpuFormat::R16F;
    case 10: return GpuFormat::R32F;
    case 11: return GpuFormat::BGRA4;
    case 12: return GpuFormat::R8;
    case 13: return GpuFormat::RG8;
    case 14: return GpuFormat::RGBA16F;
    case 15: return GpuFormat::RGBA32F;
    case 16: return GpuFormat::BC7;
    default: return GpuFormat::Unknown;
  }
}

// Formats without a case count as one byte, which includes the block-compressed ones, so the
// result is a true texel size only for the uncompressed formats.
int Surface_FormatPixelSize(int format) {
  switch (format) {
    case 6:
    case 8:
    case 10: return 4;
    case 9:
    case 11:
    case 13: return 2;
    case 14: return 8;
    case 15: return 16;
    default: return 1;
  }
}

// Null is accepted for either: without a header reader an encoded image is recorded as 1x1, and
// without a decoder its texture is made with no texels uploaded.
void GR_Texture_SetDecoder(ImageDecodeFn decode, ImageHeaderFn header) {
  g_decode = decode;
  g_header = header;
}

void GR_D3D_UpdateMaxTextureSize() {
  int level = GR_D3D_FeatureLevel();
  // The highest threshold reached wins: 0xa100 gives 8192, and anything under 0x9300 gives 2048.
  g_maxTextureSize = level >= 0xb000 ? 16384 : level >= 0xa000 ? 8192 : level >= 0x9300 ? 4096 : 2048;
}

int GR_D3D_MaxTextureSize() { return g_maxTextureSize; }

GPUTexture* GR_D3D_CreateTexture(int width, int height, int mipLimit, int flags, int format) {
  auto* t = new GPUTexture();
  t->format = format;
  // An empty size yields a bare record with a format but no flags and no CPU copy.
  // GR_Texture_DecodeImage uses this and fills in the size itself.
  if (width == 0 || height == 0) {
    Link(t);
    return t;
  }
  // Targets keep the exact size asked for and get no mip limit; other textures are cut to the
  // device limit.
  bool target = flags & (kCreateRenderTarget | kCreateDepth);
  t->width = target ? width : std::min(width, g_maxTextureSize);
  t->height = target ? height : std::min(height, g_maxTextureSize);
  t->mipLimit = target ? 0 : mipLimit;
  Link(t);
  // Neither kind of target gets a CPU copy. For a colour target, that absence is what makes
  // SetupD3DTexture add the render-target bind flag.
  if (flags & kCreateDepth) {
    t->flags |= kTexDepth;
  } else if (!(flags & kCreateRenderTarget)) {
    // Block-compressed formats are refused by the device, so the copy is
    // always whole texels of the given (not lowered) size.
    size_t bytes = size_t(width) * size_t(height) * size_t(Surface_FormatPixelSize(format));
    // calloc leaves the texels zero until something is copied in, and asking for at least one byte
    // means a null result can only be a failed allocation.
    auto* block = static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1));
    if (!block) throw std::bad_alloc();
    t->cpuCopy.reset(block);
    t->cpuCopySize = bytes;
  }
  if (flags & kCreatePageMips) t->flags |= kTexPageMips;
  if (flags & kCreateProtected) t->flags |= kTexProtected;
  return t;
}

// Must run before the CPU copy is written or the device texture is released, because an adopted
// block is also used by the device. Afterwards the record owns a private block at a new address,
// so pointers taken earlier are stale.
void GR_D3D_UnshareTexels(GPUTexture* t) {
  if (!t || !t->cpuCopy.Shared()) return;
  auto* own = static_cast<uint8_t*>(std::malloc(t->cpuCopySize ? t->cpuCopySize : 1));
  if (!own) throw std::bad_alloc();
  std::memcpy(own, t->cpuCopy.get(), t->cpuCopySize);
  t->cpuCopy.reset(own);
}

bool Graphics_CopySurface(GPUTexture* t, int width, int height, const void* pixels, size_t bytes,
                          int format) {
  // A missing texture or an empty size on either side counts as success with nothing done.
  if (!t || t->width <= 0 || t->height <= 0 || width <= 0 || height <= 0) return true;
  GR_D3D_UnshareTexels(t);
  // Render targets and encoded images have no CPU copy, so they are refused here, as is a format
  // that differs from the texture's.
  if (format != t->format || !t->cpuCopy || !pixels) {
    g_pDebugConsole->Output("Graphics::CopySurface - source buffer does not match format of destination texture\n");
    return false;
  }
  size_t b = size_t(Surface_FormatPixelSize(format));
  int rows = std::min(t->height, height), cols = std::min(t->width, width);
  // Rows are read at the source's full width, even where only part of each is kept. A 10x10 block
  // of format 6 going into an 8x4 texture needs 4 * 4 * 10 = 160 bytes.
  if (bytes < b * size_t(rows) * size_t(width)) {
    g_pDebugConsole->Output("Graphics::CopySurface - source buffer does not have enough data for specified width/height\n");
    return false;
  }
  const uint8_t* src = static_cast<const uint8_t*>(pixels);
  // Taken after GR_D3D_UnshareTexels, which may have replaced the block.
  uint8_t* dst = t->cpuCopy.get();
  size_t tw = size_t(t->width);
  for (int y = 0; y < rows; y++) {
    std::memcpy(dst + size_t(y) * tw * b, src + size_t(y) * size_t(width) * b, size_t(cols) * b);
    // A narrower block repeats each row's last pixel in the column beside it,
    // so filtering at the image edge does not pick up stale texels.
    if (width < t->width) {
      std::memcpy(dst + (size_t(y) * tw + size_t(width)) * b, dst + (size_t(y) * tw + size_t(width - 1)) * b, b);
    }
  }
  if (height < t->height) {
    // The same edge padding downwards: the last copied row is repeated once below the block, and
    // the corner texel diagonally beyond it is filled separately.
    std::memcpy(dst + size_t(height) * tw * b, dst + size_t(height - 1) * tw * b,
                size_t(std::min(width, t->width)) * b);
    if (width < t->width) {
      std::memcpy(dst + (size_t(height) * tw + size_t(width)) * b, dst + (size_t(height - 1) * tw + size_t(width - 1)) * b, b);
    }
  }
  // Without device objects nothing is lost: the next SetupD3DTexture uploads the CPU copy as it
  // then stands.
  if (t->resources && GR_D3D_Device) {
    GR_D3D_Device->UpdateTexture(t->resources->texture.get(), 0, nullptr, dst, uint32_t(tw * b));
  }
  return true;
}

GPUTexture* GR_D3D_CreateTextureFromPixels(const void* pixels, size_t bytes, int width, int height,
                                           TextureSizeInfo* info, int format, int flags) {
  if (info) {
    info->width = std::min(g_maxTextureSize, width);
    info->height = std::min(g_maxTextureSize, height);
    info->bitsPerPixel = 8 * Surface_FormatPixelSize(format);
    info->mipCount = 0;
    info->format = format;
  }
  GPUTexture* t = GR_D3D_CreateTexture(width, height, 0, flags, format);
  // With this bit the data is copied as one run of bytes, with no format or row check, cut to the
  // shorter of the two lengths. Otherwise Graphics_CopySurface checks and places it, and if it
  // refuses, the caller still gets the zero-filled texture.
  if (flags & 0x80) {
    GR_D3D_UnshareTexels(t);
    if (t->cpuCopy && pixels) std::memcpy(t->cpuCopy.get(), pixels, std::min(bytes, t->cpuCopySize));
  } else {
    Graphics_CopySurface(t, width, height, pixels, bytes, format);
  }
  return t;
}

// Despite its name this decodes no pixels: it recognises the signature, reads the size and keeps
// the pointer. SetupD3DTexture decodes later and again after each flush, so the bytes must stay
// valid while the texture is in use. Null is returned for an unknown signature or a truncated RAW
// header.
GPUTexture* GR_Texture_DecodeImage(const uint8_t* image, int32_t size, TextureSizeInfo* info,
                                   bool allowScaling) {
  if (!image || size < 4) return nullptr;
  bool raw = std::memcmp(image, "RAW ", 4) == 0;
  bool known = raw || std::memcmp(image, "\x89PNG", 4) == 0 || std::memcmp(image, "fioq", 4) == 0 ||
               std::memcmp(image, "2zoq", 4) == 0 || std::memcmp(image, "GIF8", 4) == 0 ||
               std::memcmp(image, "\xFF\xD8\xFF", 3) == 0 || std::memcmp(image, "DDS ", 4) == 0;
  if (!known) return nullptr;
  GPUTexture* t;
  if (raw) {
    if (size < 16) return nullptr;
    t = GR_D3D_CreateTexture(0, 0, 0, 0, ReadU32(image + 12) == 1 ? 11 : 6);
    // The cap keeps the unsigned header value positive as an int: 0xFFFFFFFF becomes 1073741824,
    // which SetupD3DTexture then rejects as too large.
    t->width = int(std::min<uint32_t>(ReadU32(image + 4), 1u << 30));
    t->height = int(std::min<uint32_t>(ReadU32(image + 8), 1u << 30));
  } else {
    t = GR_D3D_CreateTexture(0, 0, 0, 0, 6);
    // Stays 1x1 if the header cannot be read; the texture is still returned.
    t->width = t->height = 1;
    if (!allowScaling) t->flags |= kTexFullSize;
    int w = 0, h = 0;
    if (g_header && g_header(image, size, &w, &h)) {
      t->width = w;
      t->height = h;
    } else {
      g_pDebugConsole->Output("an error occured");
    }
  }
  t->encoded = image;
  t->encodedSize = size;
  if (info) {
    info->width = t->width;
    info->height = t->height;
    info->bitsPerPixel = t->format == 6 ? 32 : 16;
    info->mipCount = 0;
    info->format = t->format;
  }
  return t;
}

// Picks the texels, works out the description and mip count, then makes and fills the device
// texture. If it gives up early, the record is left without new resources; callers test for that
// and fall back to white or skip the target.
void SetupD3DTexture(GPUTexture* t, int mipMode, const uint8_t* pixels, int width, int height) {
  GpuDevice* dev = GR_D3D_Device;
  if (!t || !dev) return;
  t->flags &= ~kTexHasMips;
  const uint8_t* src = nullptr;
  struct FreePixels {
    void operator()(uint8_t* p) const { Image_FreePixels(p); }
  };
  std::unique_ptr<uint8_t, FreePixels> decoded;
  int sw = t->width, sh = t->height;
  // Turns false only when there is neither an encoded image nor a CPU copy, which marks the
  // texture as a render target. A failed decode leaves it true with a null source.
  bool haveSource = true;
  if (!t->encoded) {
    src = t->cpuCopy.get();
    haveSource = src != nullptr;
  } else if (pixels) {
    // Pixels from the caller replace decoding only for a texture that has an encoded image;
    // otherwise the CPU copy wins.
    src = pixels;
    sw = width;
    sh = height;
  } else if (IsRawImage(t->encoded, t->encodedSize)) {
    size_t need = size_t(sw) * size_t(sh) * size_t(Surface_FormatPixelSize(t->format));
    // When the data is too short the source stays null, so the texture is made but nothing is read
    // past the buffer.
    if (size_t(t->encodedSize) - 16 >= need) src = t->encoded + 16;
  } else if (g_decode) {
    int w = 0, h = 0;
    decoded.reset(g_decode(t->encoded, t->encodedSize, &w, &h, (t->flags & kTexFullSize) != 0));
    if (decoded) {
      // The device texture takes the decoder's size, which may differ from the size in the record;
      // the record is not changed.
      src = decoded.get();
      sw = w;
      sh = h;
    } else {
      sw = std::max(t->width, 1);
      sh = std::max(t->height, 1);
    }
  }
  if (sw > kSetupMaxDimension || sh > kSetupMaxDimension) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Attempting to create a texture of size %d x %d in SetupD3DTexture, this is bigger than "
                  "the maximum allowable dimension (%d)\n",
                  t->width, t->height, kSetupMaxDimension);
    if (Variable_BuiltIn_Hooks().showMessageBox) Variable_BuiltIn_Hooks().showMessageBox(text);
    else g_pReleaseConsole->Output("%s", text);
    return;
  }
  if (sw <= 0 || sh <= 0) return;
  auto res = std::make_unique<GPUTextureResources>();
  GpuTextureDesc& d = res->desc;
  d.width = sw;
  d.height = sh;
  d.mipLevels = 1;
  d.format = GR_Surface_FormatToDXGI(t->format);
  d.bindFlags = kGpuBindShaderResource;
  int bpp = Gpu_FormatBytes(d.format);
  // The mark outlives a flush, so GR_D3D_EnsureTexture can tell that a remake would be able to
  // produce a mip chain.
  if (d.format == GpuFormat::RGBA8 && src) t->flags |= kTexMipCapable;
  int levels = 1;
  if ((t->flags & kTexMipCapable) && (mipMode == 1 || (mipMode == 2 && (t->flags & kTexPageMips)))) {
    // Counts halvings of the longer side: 256x64 gives 9 levels, 256 down to 1. A mip limit of 3
    // then cuts that to 4, the base plus three; a limit of 0 means no cut.
    for (int s = std::max(sw, sh); s > 1; s >>= 1) levels++;
    if (t->mipLimit > 0) levels = std::min(levels, t->mipLimit + 1);
  }
  if (t->flags & kTexDepth) {
    d.bindFlags = kGpuBindDepthStencil | kGpuBindShaderResource;
    // The typeless format lets one texture serve both as depth buffer and as shader input.
    d.format = GpuFormat::R24G8Typeless;
  } else if (!haveSource) {
    d.bindFlags |= kGpuBindRenderTarget;  // no multisampling on this device
  }
  d.mipLevels = levels;
  // A texture written only when made hands its texels to a device that
  // keeps texels in memory instead of being copied beside them.
  if ((t->flags & kTexShareTexels) && levels == 1 && src && src == t->cpuCopy.get() && !t->cpuCopy.Shared() &&
      !(t->flags & kTexDepth) && bpp > 0 && t->cpuCopySize == size_t(sw) * size_t(sh) * size_t(bpp) &&
      dev->AdoptTexture2D(d, t->cpuCopy.get(), &res->texture)) {
    // From here on the block counts as shared, which is what makes GR_D3D_UnshareTexels copy it
    // before a later write or release.
    t->cpuCopy.GiveAway();
    t->resources = std::move(res);
    if (!(t->flags & kTexResident)) Texture_LogUnpacked(t);
    t->flags |= kTexResident;
    return;
  }
  GpuResult r = dev->CreateTexture2D(d, nullptr, 0, &res->texture);
  GR_D3D_CheckHR(r, "GR_D3D_Device->CreateTexture2D", __FILE__, __LINE__);
  if (!res->texture) return;
  if (src && bpp > 0) {
    dev->UpdateTexture(res->texture.get(), 0, nullptr, src, uint32_t(sw * bpp));
    if (levels > 1) {
      int w = sw, h = sh;
      // Each level is averaged from the one before it, not from the base, so one working copy and
      // one output buffer are enough and are swapped after every upload.
      std::vector<uint8_t> a(src, src + size_t(sw) * size_t(sh) * 4), b;
      for (int l = 1; l < levels; l++) {
        // The shorter side stops at 1 while the longer goes on: 4x1, 2x1, 1x1.
        int nw = std::max(w / 2, 1), nh = std::max(h / 2, 1);
        b.assign(size_t(nw) * size_t(nh) * 4, 0);
        HalveRgba(a.data(), w, h, b.data(), nw, nh);
        dev->UpdateTexture(res->texture.get(), l, nullptr, b.data(), uint32_t(nw * 4));
        a.swap(b);
        w = nw;
        h = nh;
        if (w == 1 && h == 1) break;
      }
      t->flags |= kTexHasMips;
    }
  }
  t->resources = std::move(res);
  if (!(t->flags & kTexResident)) Texture_LogUnpacked(t);
  t->flags |= kTexResident;
}

// Mode 1 wants mips on every capable texture, 0 on none, and 2 only on those marked for page mips.
// Any other value, such as the -1 used for default textures, accepts whatever exists and builds
// only when there is nothing. The bool is ignored.
void GR_D3D_EnsureTexture(GPUTexture* t, bool, int mipMode, const uint8_t* pixels, int width, int height) {
  if (!t) return;
  bool remake = !t->resources;
  uint32_t f = t->flags;
  // Without the capability test, a texture that cannot have mips would be rebuilt at every bind.
  if (mipMode == 1) remake |= !(f & kTexHasMips) && (f & kTexMipCapable);
  else if (mipMode == 0) remake |= (f & kTexHasMips) != 0;
  else if (mipMode == 2)
    remake |= ((f & kTexPageMips) && !(f & kTexHasMips)) ||
              ((f & kTexHasMips) && !(f & (kTexPageMips | kTexOwnMipChain)));
  if (remake) {
    GR_D3D_ReleaseTextureResources(t);
    SetupD3DTexture(t, mipMode, pixels, width, height);
  }
  // No multisampled targets on this device, so there is never anything to resolve.
}

void GR_D3D_PrefetchTexture(GPUTexture* t) {
  // Uses the mip setting of stage 0; binding later under another setting can still cause a remake.
  if (t) GR_D3D_EnsureTexture(t, true, int(RenderState().GetSamplerState(0, SS_MIPENABLE)));
}

void GR_D3D_PrefetchTextureData(GPUTexture* t, const uint8_t* pixels, int width, int height) {
  // The pixels matter only if the texture has to be made now; one that is already suitable ignores
  // them.
  if (t && pixels) GR_D3D_EnsureTexture(t, true, int(RenderState().GetSamplerState(0, SS_MIPENABLE)), pixels, width, height);
}

// False means only that there is no CPU copy to upload from. A region clipped away entirely, or a
// texture not yet on the device, returns true, since a later setup uploads the whole copy.
bool GR_D3D_UpdateTextureRegion(GPUTexture* t, int x, int y, int width, int height) {
  if (!t || !t->cpuCopy) return false;
  if (!t->resources || !GR_D3D_Device) return true;
  // Clips to the texture: x = -4 with width 10 leaves columns 0 to 5.
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + width, t->width), y1 = std::min(y + height, t->height);
  if (x0 >= t->width || y0 >= t->height || x + width < 0 || y + height < 0 || x0 >= x1 || y0 >= y1) return true;
  int bpp = Surface_FormatPixelSize(t->format);
  // The region is repacked into tight rows, so the pitch passed below is the region's width and
  // not the texture's.
  std::vector<uint8_t> block(size_t(x1 - x0) * size_t(y1 - y0) * size_t(bpp));
  for (int r = y0; r < y1; r++) {
    std::memcpy(&block[size_t(r - y0) * size_t(x1 - x0) * size_t(bpp)],
                t->cpuCopy.get() + (size_t(r) * size_t(t->width) + size_t(x0)) * size_t(bpp),
                size_t(x1 - x0) * size_t(bpp));
  }
  GpuBox box{x0, y0, 0, x1, y1, 1};
  GR_D3D_Device->UpdateTexture(t->resources->texture.get(), 0, &box, block.data(), uint32_t((x1 - x0) * bpp));
  return true;
}

void GR_D3D_ReleaseTextureResources(GPUTexture* t) {
  if (!t || !t->resources) return;
  GR_D3D_UnshareTexels(t);  // the device texture may hold the texels
  // The message depends on the resident flag, so it comes before the flag is cleared; each build
  // and release is thus reported once.
  if (t->flags & kTexResident) Texture_LogFlushed(t);
  t->flags &= ~kTexResident;
  t->resources.reset();
}

void GR_D3D_FlushTexture(GPUTexture* t) {
  if (!t) return;
  VertexBuilder_ForgetTexture(t);
  bool currentTarget = false;
  // Only the current level needs action, depth slot included. Lower levels get fresh device
  // objects when GR_D3D_PopRenderTargets applies them again.
  for (GPUTexture* s : g_targets[g_targetLevel]) currentTarget |= s == t;
  GR_D3D_ReleaseTextureResources(t);
  // The texture keeps its places in the binding stack: the surface stack still
  // names it as a target, so drawing goes on into it (with fresh device
  // objects) rather than into whatever else happens to be bound. What the
  // device has bound is replaced now, so no draw reaches the released objects;
  // a stage shows white until the texture is next bound.
  for (int s = 0; s < 8; s++) {
    if (g_stage[s] == t) GR_D3D_BindTexture(s, nullptr, true);
  }
  if (currentTarget) GR_D3D_ApplyRenderTargets();
}

// Returns false and keeps the texture while it is a colour target at any level in use. Use as a
// depth target does not block the free; that slot is just cleared. On success the pointer is dead.
bool GR_D3D_FreeTexture(GPUTexture* t) {
  if (!t) return true;
  RenderState().ForgetTexture(t);
  VertexBuilder_ForgetTexture(t);
  // The screen texture is exempt, so it can be replaced while bound; its slots are emptied below.
  if (t != GR_D3D_ScreenTexture) {
    for (int l = 0; l <= g_targetLevel; l++) {
      for (int s = 0; s < 4; s++) {
        if (g_targets[l][s] == t) {
          Error_Raise("Cannot free this surface - call surface_reset_target before calling surface_free\n");
          return false;
        }
      }
    }
  }
  for (int l = 0; l <= g_targetLevel; l++) {
    for (GPUTexture*& s : g_targets[l]) {
      if (s == t) s = nullptr;
    }
  }
  for (int s = 0; s < 8; s++) {
    if (g_stage[s] == t) {
      // The render-state manager is cleared as well as the stage, so that it does not go on naming
      // a deleted texture.
      RenderState().SetStageTexture(uint32_t(s), nullptr);
      GR_D3D_BindTexture(s, nullptr, false);
    }
  }
  GR_D3D_ReleaseTextureResources(t);
  // Encoded bytes are freed only when the record owns them; otherwise they belong to whoever
  // passed them in.
  if (t->encodedOwned) delete[] t->encoded;
  Unlink(t);
  delete t;
  return true;
}

void GR_Texture_FlushAll(bool force) {
  for (GPUTexture* t = g_textures; t; t = t->next) {
    // Flushing keeps the record in the list, so following its next pointer afterwards is valid.
    if (force || !(t->flags & kTexProtected)) GR_D3D_FlushTexture(t);
  }
}

GPUTexture* GR_D3D_StageTexture(int stage) { return stage >= 0 && stage < 8 ? g_stage[stage] : nullptr; }
bool GR_D3D_StageHasTexture(int stage) { return GR_D3D_StageTexture(stage) != nullptr; }

static uint64_t ViewSerial(const GPUTexture* t) {
  return t && t->resources && t->resources->texture ? t->resources->texture->Serial() : 0;
}

// Callers must have checked that the device exists. A texture without device objects binds a null
// view and records serial 0.
static void BindView(int stage, GPUTexture* t) {
  GpuTexture* view = t && t->resources ? t->resources->texture.get() : nullptr;
  GR_D3D_Device->PSSetTexture(stage, view);
  g_stageView[stage] = ViewSerial(t);
  tswaps++;
}

void GR_D3D_BindTexture(int stage, GPUTexture* t, bool force) {
  if (stage < 0 || stage > 7) return;
  if (!force) {
    // An empty stage is compared with the white texture's serial, so it is bound again once the
    // white texture has been remade.
    if (g_stage[stage] == t && g_stageView[stage] == ViewSerial(t ? t : GR_D3D_WhiteTexture)) return;
    // Sampling from a current target is refused and the stage keeps what it had. The base level is
    // not checked, and a forced bind skips the test.
    if (g_targetLevel > 0 && t) {
      if (g_targets[g_targetLevel][4] == t) {
        g_pDebugConsole->Output("Trying to set texture that is also bound as depth buffer - bailing...\n");
        return;
      }
      for (int s = 0; s < 4; s++) {
        if (g_targets[g_targetLevel][s] == t) {
          g_pDebugConsole->Output("Trying to set texture that is also bound as surface - bailing...\n");
          return;
        }
      }
    }
  }
  if (!GR_D3D_Device) return;
  bool hadNone = g_stage[stage] == nullptr;
  g_stage[stage] = t;
  // A stage going from empty to textured needs its sampler state sent again; the shift selects the
  // bit for that stage.
  if (hadNone && t) DeviceState_MarkDirty(kDirtySampler0 << stage);
  if (t) {
    GR_D3D_EnsureTexture(t, true, int(RenderState().GetAppliedSamplerState(uint32_t(stage), SS_MIPENABLE)));
    if (t->resources) {
      BindView(stage, t);
      return;
    }
    // Setup failed, so the stage is recorded as empty and shows white; the next bind of the same
    // texture tries again.
    g_stage[stage] = nullptr;
  }
  if (GR_D3D_WhiteTexture) GR_D3D_EnsureTexture(GR_D3D_WhiteTexture, true, -1);
  BindView(stage, GR_D3D_WhiteTexture);
}

void GR_D3D_SetTexture(int stage, GPUTexture* t) {
  RenderState().SetStageTexture(uint32_t(stage), t);
  GR_D3D_BindTexture(stage, t, false);
}

// Leaves the render-state manager's own record of stage textures as it is.
void GR_D3D_ResetStageTextures() {
  if (!GR_D3D_Device) return;
  if (GR_D3D_WhiteTexture) GR_D3D_EnsureTexture(GR_D3D_WhiteTexture, true, -1);
  for (int s = 0; s < 8; s++) {
    g_stage[s] = nullptr;
    BindView(s, GR_D3D_WhiteTexture);
  }
}

bool GR_D3D_PushRenderTargets() {
  if (g_targetLevel >= kRenderTargetLevels - 1) return false;
  // The new level starts as a copy of the current one, so the device's targets stay right and need
  // no call until a slot changes.
  std::memcpy(g_targets[g_targetLevel + 1], g_targets[g_targetLevel], sizeof g_targets[0]);
  g_targetLevel++;
  return true;
}

bool GR_D3D_PopRenderTargets() {
  // Flushed before the level changes, so pending vertices are drawn into the targets they were
  // meant for. At level 0 the pop only applies the base targets again.
  VertexBuilder_Flush();
  if (g_targetLevel > 0) g_targetLevel--;
  GR_D3D_ApplyRenderTargets();
  return true;
}

bool GR_D3D_SetRenderTarget(int slot, GPUTexture* colour, GPUTexture* depth) {
  VertexBuilder_Flush();
  if (slot < 0 || slot > 3) return false;
  g_targets[g_targetLevel][slot] = colour;
  // Without a depth texture the colour texture goes into slot 4 as a marker, which
  // GR_D3D_ApplyRenderTargets interprets. Slots 1 to 3 leave the depth target alone.
  if (slot == 0) g_targets[g_targetLevel][4] = depth ? depth : colour;
  GR_D3D_ApplyRenderTargets();
  return true;
}

GPUTexture* GR_D3D_GetRenderTarget(int slot) {
  return slot >= 0 && slot < 5 ? g_targets[g_targetLevel][slot] : nullptr;
}

int GR_D3D_RenderTargetLevel() { return g_targetLevel; }

// Resets the bookkeeping only; the device keeps its bindings until targets are applied or stages
// are bound again.
void GR_D3D_ClearRenderTargetStack() {
  std::memset(g_targets, 0, sizeof g_targets);
  g_targetLevel = 0;
  std::memset(g_stage, 0, sizeof g_stage);
  std::memset(g_stageView, 0, sizeof g_stageView);
}

void GR_D3D_ApplyRenderTargets() {
  GpuDevice* dev = GR_D3D_Device;
  if (!dev) return;
  GpuTexture* views[4] = {};
  bool any = false;
  for (int s = 0; s < 4; s++) {
    GPUTexture* t = g_targets[g_targetLevel][s];
    if (!t) continue;
    // Mode -1 gives a target a single level. A target whose setup fails is left out and the others
    // are still bound.
    if (!t->resources) SetupD3DTexture(t, -1, nullptr, 0, 0);
    if (!t->resources) continue;
    views[s] = t->resources->texture.get();
    any = true;
    for (int st = 0; st < 8; st++) {
      // A texture cannot be read and drawn to at once, so stages holding the new target are
      // switched to white before it is bound.
      if (g_stage[st] == t) GR_D3D_BindTexture(st, nullptr, true);
    }
  }
  GpuTexture* depthView = nullptr;
  GPUTexture* d = g_targets[g_targetLevel][4];
  if (d) {
    // A colour texture named as depth target stands for the surface's own
    // depth buffer, which the surface layer binds itself; only real depth
    // textures are bound here.
    if (d->flags & kTexDepth) {
      if (!d->resources) SetupD3DTexture(d, -1, nullptr, 0, 0);
      if (d->resources) depthView = d->resources->texture.get();
    } else if (d == GR_D3D_ScreenTexture) {
      depthView = GR_D3D_ScreenDepth();
    }
  }
  // With nothing usable in any slot, drawing goes to the back buffer without a depth buffer.
  if (!any && !depthView) {
    views[0] = GR_D3D_BackBuffer();
    dev->OMSetRenderTargets(1, views, nullptr);
    return;
  }
  dev->OMSetRenderTargets(4, views, depthView);
}

void GR_D3D_CreateWhiteTexture() {
  // Being neither target nor encoded, it keeps its 16 * 16 * 4 = 1024 bytes in a CPU copy and can
  // be rebuilt after a flush.
  GR_D3D_WhiteTexture = GR_D3D_CreateTexture(16, 16, 1, 0, 6);
  std::vector<uint8_t> white(1024, 0xFF);
  Graphics_CopySurface(GR_D3D_WhiteTexture, 16, 16, white.data(), white.size(), 6);
}

void GR_D3D_CreateScreenTexture() {
  int w = 0, h = 0;
  GR_D3D_GetBlockSize(&w, &h);
  // At least 1x1, because a zero side would take the empty path in GR_D3D_CreateTexture and lose
  // the target and protected flags.
  GR_D3D_ScreenTexture = GR_D3D_CreateTexture(std::max(w, 1), std::max(h, 1), 1,
                                              kCreateRenderTarget | kCreateProtected, 6);
  GR_D3D_EnsureTexture(GR_D3D_ScreenTexture, true, -1);
  GR_D3D_RecreateScreenDepth();
}

void GR_D3D_FreeDefaultTextures() {
  if (GR_D3D_WhiteTexture) GR_D3D_FreeTexture(GR_D3D_WhiteTexture);
  // Cleared only after the free. For the screen texture the order matters: GR_D3D_FreeTexture
  // recognises it by this global, and would otherwise refuse it while it is a target.
  GR_D3D_WhiteTexture = nullptr;
  if (GR_D3D_ScreenTexture) GR_D3D_FreeTexture(GR_D3D_ScreenTexture);
  GR_D3D_ScreenTexture = nullptr;
}

void GR_D3D_RecreateDefaultTextures() {
  GR_D3D_FreeDefaultTextures();
  GR_D3D_CreateWhiteTexture();
  GR_D3D_CreateScreenTexture();
}

// Target slots that named the old texture are left empty; the new one is not put in its place, so
// the caller has to bind it where needed.
void GR_D3D_RecreateScreenTexture() {
  if (GR_D3D_ScreenTexture) GR_D3D_FreeTexture(GR_D3D_ScreenTexture);
  GR_D3D_ScreenTexture = nullptr;
  GR_D3D_CreateScreenTexture();
}

// ---------------------------------------------------------------------------
// Texture debug messages
// ---------------------------------------------------------------------------

namespace {

// At 0 nothing is logged, at 1 only textures in a named group, and above 1 those without a group
// as well.
int32_t g_textureDebugLevel = 0;

void LogTexture(const GPUTexture* t, const char* what) {
  // Textures with a negative owner have no table entry to report and are skipped.
  if (g_textureDebugLevel == 0 || !t || t->owner < 0) return;
  const TextureEntry* e = GR_Texture_Exists(t->owner);
  const TextureGroupInfo* g = e && e->group >= 0 ? TextureGroup_Get(e->group) : nullptr;
  if (g && g->name) {
    g_pReleaseConsole->Output("Texture %s - Group: \"%s\", Texture ID: %d, Width: %d, Height %d\n", what, g->name,
                              t->owner, t->width, t->height);
  } else if (g_textureDebugLevel > 1) {
    g_pReleaseConsole->Output("Texture %s - Group: None, Texture ID: %d, Width: %d, Height %d\n", what, t->owner,
                              t->width, t->height);
  }
}

}  // namespace

void Texture_SetDebugLevel(int32_t level) { g_textureDebugLevel = level; }
int32_t Texture_DebugLevel() { return g_textureDebugLevel; }
void Texture_LogFlushed(const GPUTexture* t) { LogTexture(t, "flushed"); }
void Texture_LogUnpacked(const GPUTexture* t) { LogTexture(t, "unpacked"); }
