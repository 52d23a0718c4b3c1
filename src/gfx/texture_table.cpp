// The texture table and the texture drawing primitives.
#include "gfx/texture_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/console.h"
#include "base/mutex.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/texture_group.h"
#include "gfx/texture_load_manager.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/vertex_batch.h"

namespace {

// Depth range of 2D drawing, inside the default view's near and far planes.
constexpr float kMaxDepth = 16000.0f;

std::vector<std::unique_ptr<TextureEntry>> g_table;
// Links that keep allocation and freeing constant time, parallel to g_table:
// the entries that borrowed a slot's GPU texture while their own loaded (so
// freeing it clears them without a table walk; stale links are checked when
// used), and the slot each entry last borrowed from (-1 none).
struct EntryLinks {
  std::vector<int32_t> borrowers;
  int32_t lender = -1;
};
std::vector<EntryLinks> g_links;
// Run-time slots that were freed, ready for reuse (a stack).
std::vector<int32_t> g_freeSlots;
// Full texture indices of run-time page entries whose `tp` holds the wide marker.
std::unordered_map<const TPE*, int32_t> g_wideTpes;
float g_depth = 0.0f;
float g_drawAlpha = 1.0f;
// Corner colours of textured quads: the white sets are cached for the alpha
// byte they were built for; other colours use the scratch set.
bool g_cornerId = false;
int32_t g_whiteAlphaByte = 255;
uint32_t g_whitePlain[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
uint32_t g_whiteCornerId[4] = {0xFFFEFFFEu, 0xFFFEFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu};
uint32_t g_scratchCorners[4] = {};
bool g_cullingOff = false;
bool (*g_camera2D)() = nullptr;

// Writes one quad (two triangles: TL, TR, BR, BR, BL, TL).
void WriteQuad(GPUTexture* tex, const float* c, float u0, float v0, float u1, float v1, const uint32_t* col) {
  auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, tex, kBuiltinStride24, 6));
  const Vertex24 tl{u0, v0, col[0], c[0], c[1], g_depth};
  const Vertex24 tr{u1, v0, col[1], c[2], c[3], g_depth};
  const Vertex24 br{u1, v1, col[2], c[4], c[5], g_depth};
  const Vertex24 bl{u0, v1, col[3], c[6], c[7], g_depth};
  v[0] = tl;
  v[1] = tr;
  v[2] = br;
  v[3] = br;
  v[4] = bl;
  v[5] = tl;
}

// Corners of the rectangle (l, t)-(r, b) around the anchor, turned by angle
// (radians, counter-clockwise on a y-down screen) unless below the threshold.
void Corners(float X, float Y, float l, float t, float r, float b, float angle, float threshold, float* out) {
  const float lx[4] = {l, r, r, l}, ly[4] = {t, t, b, b};
  bool turn = std::fabs(angle) >= threshold;
  float s = turn ? std::sin(angle) : 0.0f, c = turn ? std::cos(angle) : 1.0f;
  for (int i = 0; i < 4; i++) {
    if (turn) {
      out[2 * i] = X + lx[i] * c + ly[i] * s;
      out[2 * i + 1] = Y - lx[i] * s + ly[i] * c;
    } else {
      out[2 * i] = X + lx[i];
      out[2 * i + 1] = Y + ly[i];
    }
  }
}

TextureEntry* Entry(int i) { return i >= 0 && size_t(i) < g_table.size() ? g_table[size_t(i)].get() : nullptr; }

void SetSizeFrom(TextureEntry* e, const TextureSizeInfo& info) {
  e->width = int16_t(info.width);
  e->height = int16_t(info.height);
  e->recipWidth = info.width > 0 ? 1.0f / float(info.width) : 1.0f;
  e->recipHeight = info.height > 0 ? 1.0f / float(info.height) : 1.0f;
  e->pageWidth = int16_t(info.width);
  e->pageHeight = int16_t(info.height);
}

void Own(int index, GPUTexture* t) {
  TextureEntry* e = Entry(index);
  e->texture = t;
  if (t) t->owner = index;
  e->placeholder = false;
  e->inUse = true;
}

// The entry of a texture-page entry, or null (shows nothing while loading).
TextureEntry* TpeEntry(const TPE* tpe) {
  if (!tpe) return nullptr;
  TextureEntry* e = GR_Texture_Get(TPE_Texture(tpe), false, false, false, true);
  return e && e->texture ? e : nullptr;
}

}  // namespace

int GR_Texture_AllocEntry() {
  while (!g_freeSlots.empty()) {
    const int32_t i = g_freeSlots.back();
    g_freeSlots.pop_back();
    if (size_t(i) >= g_table.size() || g_table[size_t(i)]->inUse) continue;
    *g_table[size_t(i)] = TextureEntry{};
    g_table[size_t(i)]->inUse = true;
    g_links[size_t(i)] = EntryLinks{};
    return i;
  }
  g_table.push_back(std::make_unique<TextureEntry>());
  g_table.back()->inUse = true;
  g_links.emplace_back();
  return int(g_table.size() - 1);
}

void TPE_SetTexture(TPE* tpe, int texture) {
  if (!tpe) return;
  if (texture > INT16_MIN && texture <= INT16_MAX) {
    if (tpe->tp == kTpeWideTexture) g_wideTpes.erase(tpe);
    tpe->tp = int16_t(texture);
    return;
  }
  tpe->tp = kTpeWideTexture;
  g_wideTpes[tpe] = texture;
}

int TPE_Texture(const TPE* tpe) {
  if (!tpe) return -1;
  if (tpe->tp != kTpeWideTexture) return tpe->tp;
  auto found = g_wideTpes.find(tpe);
  return found == g_wideTpes.end() ? -1 : found->second;
}

void TPE_Forget(const TPE* tpe) {
  if (tpe && tpe->tp == kTpeWideTexture) g_wideTpes.erase(tpe);
}

int GR_Texture_Count() { return int(g_table.size()); }

int GR_Texture_AddFromBlob(const uint8_t* image, int32_t size, bool allowScaling) {
  int i = GR_Texture_AllocEntry();
  TextureEntry* e = Entry(i);
  if (image) {
    TextureSizeInfo info;
    Own(i, GR_Texture_DecodeImage(image, size, &info, allowScaling));
    SetSizeFrom(e, info);
  } else {
    Own(i, nullptr);
    e->width = e->height = e->pageWidth = e->pageHeight = 1;
  }
  e->pageNumber = -1;
  return i;
}

int GR_Texture_CreateFromBlob(const uint8_t* image, int32_t size) {
  int i = GR_Texture_AllocEntry();
  TextureSizeInfo info;
  Own(i, GR_Texture_DecodeImage(image, size, &info, false));
  SetSizeFrom(Entry(i), info);
  return i;
}

int GR_Texture_CreateFromPixels(int width, int height, const uint8_t* pixels, size_t bytes, int format, int flags) {
  int i = GR_Texture_AllocEntry();
  TextureSizeInfo info;
  size_t raw = size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * size_t(Surface_FormatPixelSize(format));
  if (bytes == raw || (flags & 0x80)) {
    Own(i, GR_D3D_CreateTextureFromPixels(pixels, bytes, width, height, &info, format, flags));
  } else {
    Own(i, GR_Texture_DecodeImage(pixels, int32_t(std::min<size_t>(bytes, 0x7FFFFFFF)), &info, false));
  }
  TextureEntry* e = Entry(i);
  SetSizeFrom(e, info);
  e->width = int16_t(width);
  e->height = int16_t(height);
  return i;
}

int GR_Texture_CreateRenderTarget(int width, int height, bool renderTarget, int format) {
  int i = GR_Texture_AllocEntry();
  int flags = renderTarget ? kCreateRenderTarget : 0;
  if (format == 7 || format == 8) flags |= kCreateDepth;
  GPUTexture* t = GR_D3D_CreateTexture(width, height, 0, flags, format);
  Own(i, t);
  TextureEntry* e = Entry(i);
  e->width = int16_t(width);
  e->height = int16_t(height);
  e->recipWidth = t->width > 0 ? 1.0f / float(t->width) : 1.0f;
  e->recipHeight = t->height > 0 ? 1.0f / float(t->height) : 1.0f;
  e->pageWidth = int16_t(t->width);
  e->pageHeight = int16_t(t->height);
  return i;
}

int GR_Texture_CreateFromAlpha(int width, int height, const uint8_t* alpha) {
  if (width <= 0 || height <= 0 || !alpha) return -1;
  std::vector<uint32_t> block(size_t(width) * size_t(height));
  for (size_t k = 0; k < block.size(); k++) block[k] = 0xFFFFFFu | uint32_t(alpha[k]) << 24;
  int i = GR_Texture_CreateRenderTarget(width, height, false, 6);
  TextureEntry* e = GR_Texture_Get(i, false, true, true, true);
  if (e && !e->placeholder &&
      Graphics_CopySurface(e->texture, width, height, block.data(), block.size() * 4, 6)) {
    return i;
  }
  GR_Texture_Free(i);
  return -1;
}

void GR_Texture_Free(int index) {
  TextureEntry* e = Entry(index);
  if (!e) return;
  if (e->texture && !e->placeholder) {
    GPUTexture* freed = e->texture;
    if (!GR_D3D_FreeTexture(freed)) return;  // a current render target stays
    // Entries that borrowed this image while their own loads lose it too.
    std::vector<int32_t> borrowers = std::move(g_links[size_t(index)].borrowers);
    g_links[size_t(index)].borrowers.clear();
    for (int32_t b : borrowers) {
      TextureEntry* other = Entry(b);
      if (other && other->placeholder && other->texture == freed) {
        other->texture = nullptr;
        other->placeholder = false;
      }
      if (size_t(b) < g_links.size() && g_links[size_t(b)].lender == index) g_links[size_t(b)].lender = -1;
    }
    e->texture = nullptr;
  }
  if (e->pageNumber == -1 && e->inUse) {
    e->inUse = false;
    g_freeSlots.push_back(int32_t(index));
  }
}

void GR_Texture_ClearTable() {
  g_table.clear();
  g_links.clear();
  g_freeSlots.clear();
}

void GR_Texture_FreeAll() {
  for (size_t i = 0; i < g_table.size(); i++) {
    TextureEntry* e = g_table[i].get();
    if (e->texture && !e->placeholder) GR_D3D_FreeTexture(e->texture);
  }
  GR_Texture_ClearTable();
}

TextureEntry* GR_Texture_Exists(int index) {
  TextureEntry* e = Entry(index);
  return e && e->inUse ? e : nullptr;
}

// The lazy-load gate: whether the texture may be drawn now. A texture that is
// not loaded is asked of the texture load manager (its whole group for a
// Dynamic group), queued or, when asked to be synchronous, loaded here.
bool GR_Texture_EnsureLoaded(int index, bool assumeLoaded, bool force, bool synchronous, bool groupAware) {
  TextureEntry* e = GR_Texture_Exists(index);
  if (!e) return false;
  auto usable = [index] {
    const TextureEntry* now = GR_Texture_Exists(index);
    return now != nullptr && now->texture != nullptr && !now->placeholder;
  };
  const TextureLoadSettings& settings = TextureLoadManager::Settings();
  if (!force && !e->onDemand && !settings.autoload) return assumeLoaded || usable();
  const bool queued = settings.asynchronous && !synchronous;

  const TextureGroupInfo* group = groupAware ? TextureGroup_Get(e->group) : nullptr;
  if (group != nullptr && group->inUse && group->loadType == kTextureGroupDynamic) {
    if (group->loaded) return true;
    auto* request = new GroupLoadRequest;
    {
      MutexGuard lock(TextureLoadManager::Lock());
      if (TextureLoadManager::FindGroupRequest(e->group, true) >= 0) {
        delete request;
        return assumeLoaded || usable();
      }
      request->id = TextureLoadManager::NextGroupId();
    }
    request->group = e->group;
    request->prefetch = true;
    if (queued) {
      TextureLoadManager::ProcessGroupRequest(request, true);
    } else {
      TextureLoadManager::ProcessGroupRequest(request, false);
      delete request;
    }
    return assumeLoaded || usable();
  }

  if (usable()) return true;
  auto* request = new TextureLoadRequest;
  {
    MutexGuard lock(TextureLoadManager::Lock());
    if (TextureLoadManager::FindTextureRequest(index) >= 0) {
      delete request;
      return assumeLoaded || usable();
    }
    request->id = TextureLoadManager::NextTextureId();
  }
  request->texture = index;
  request->prefetch = true;
  if (queued) {
    TextureLoadManager::ProcessTextureRequest(request, true);
  } else {
    TextureLoadManager::ProcessTextureRequest(request, false);
    TextureLoadManager::FreeTextureRequest(request);
  }
  return assumeLoaded || usable();
}

namespace {

// Lends `e` the GPU texture of the entry `source` while its own loads: true
// when that one is drawable now.
bool BorrowFrom(TextureEntry* e, int index, int source, bool assumeLoaded, bool force) {
  if (source < 0 || !GR_Texture_EnsureLoaded(source, assumeLoaded, force, false, false)) return false;
  const TextureEntry* lender = GR_Texture_Exists(source);
  if (lender == nullptr || lender == e || lender->placeholder || lender->texture == nullptr) return false;
  e->texture = lender->texture;
  e->placeholder = true;
  // Linked once per lender: a draw that borrows every frame adds nothing.
  EntryLinks& links = g_links[size_t(index)];
  if (links.lender != source) {
    links.lender = source;
    g_links[size_t(source)].borrowers.push_back(index);
  }
  return true;
}

}  // namespace

TextureEntry* GR_Texture_Get(int index, bool assumeLoaded, bool force, bool synchronous, bool groupAware) {
  TextureEntry* e = GR_Texture_Exists(index);
  if (!e) return nullptr;
  if (GR_Texture_EnsureLoaded(index, assumeLoaded, force, synchronous, groupAware)) return e;
  if (e->texture && !e->placeholder) {
    g_pDebugConsole->Output("State error for texture %d\n", index);
    return e;
  }
  // While it loads, the fallback sprite's first frame or the embedded
  // "fallbacktexture" image stands in, drawn with this entry's own size.
  const int32_t fallbackSprite = TextureLoadManager::Settings().fallbackSprite;
  const TextureLoadSpriteHooks& sprites = TextureLoadManager::SpriteHooks();
  if (fallbackSprite >= 0 && sprites.firstFrameTexture != nullptr &&
      BorrowFrom(e, index, sprites.firstFrameTexture(fallbackSprite), assumeLoaded, force)) {
    return e;
  }
  const EmbeddedImage* fallback = EmbeddedImage_Fallback();
  if (fallback != nullptr && fallback->tpe != nullptr && BorrowFrom(e, index, TPE_Texture(fallback->tpe), false, force)) return e;
  return nullptr;
}

GPUTexture* GR_Texture_GetGPU(int index) {
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  return e && !e->placeholder ? e->texture : nullptr;
}

float GR_Texture_GetUVWidth(int index) {
  if (index == -1) return 1.0f;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  return e ? float(e->width) * e->recipWidth : 1.0f;
}

float GR_Texture_GetUVHeight(int index) {
  if (index == -1) return 1.0f;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  return e ? float(e->height) * e->recipHeight : 1.0f;
}

bool GR_Surface_FormatIsSupported(int format) { return GR_D3D_CheckFormatSupport(format); }

int Texture_AddPage(const uint8_t* image, size_t size, const TexturePageInfo& info) {
  const int i = GR_Texture_AddFromBlob(image, int32_t(std::min<size_t>(size, 0x7FFFFFFF)), info.allowScaling);
  TextureEntry* e = Entry(i);
  e->pageNumber = info.pageNumber;
  e->fileNumber = info.fileNumber;
  e->generatedMips = info.generatedMips;
  if (!e->texture && info.width > 0 && info.height > 0) {
    TextureSizeInfo declared;
    declared.width = info.width;
    declared.height = info.height;
    SetSizeFrom(e, declared);
  }
  if (info.generatedMips != 0 && e->texture) {
    e->texture->flags |= kTexPageMips;
    e->texture->mipLimit = info.generatedMips;
  }
  return i;
}

float GR_ClampDepth(float z) { return std::clamp(z, -kMaxDepth, kMaxDepth); }
void GR_SetDepth(float z) { g_depth = GR_ClampDepth(z); }
void GR_SetDepthUnclamped(float z) { g_depth = z; }
float GR_GetDepth() { return g_depth; }
void GR_SetDrawAlpha(float alpha) { g_drawAlpha = alpha; }
bool GR_SpriteCullingOff() { return g_cullingOff; }
void GR_SetSpriteCullingOff(bool off) { g_cullingOff = off; }
void GR_SetCamera2DHook(bool (*is2D)()) { g_camera2D = is2D; }

float GR_GetDrawAlpha() { return g_drawAlpha; }
void GR_Draw_SetCornerId(bool on) { g_cornerId = on; }
bool GR_Draw_CornerId() { return g_cornerId; }

// The corner-id coding puts each corner's index into the lowest bit of red
// (bit 0) and of blue (bit 1), so a shader can tell the corners apart.
static void CornerIdSet(uint32_t w, uint32_t out[4]) {
  uint32_t c = w & 0xFFFEFFFEu;
  out[0] = c;
  out[1] = c | 1u;
  out[2] = c | 0x10000u;
  out[3] = w | 0x10001u;
}

const uint32_t* GR_Draw_QuadColours(uint32_t colour, float alpha) {
  // Truncated first, clamped after: no earlier clamp of the alpha.
  float scaled = alpha * 255.0f;
  int32_t a = !(scaled == scaled) ? 0 : scaled >= 255.0f ? 255 : scaled <= 0.0f ? 0 : int32_t(scaled);
  if ((colour & 0xFFFFFF) == 0xFFFFFF) {
    // White quads are nearly all quads: served from a cache that is rebuilt
    // only when the alpha byte changes (two alphas a hair apart may still
    // truncate to different bytes).
    if (a != g_whiteAlphaByte) {
      g_whiteAlphaByte = a;
      uint32_t w = uint32_t(a) << 24 | 0xFFFFFFu;
      g_whitePlain[0] = g_whitePlain[1] = g_whitePlain[2] = g_whitePlain[3] = w;
      CornerIdSet(w, g_whiteCornerId);
    }
    return g_cornerId ? g_whiteCornerId : g_whitePlain;
  }
  uint32_t w = uint32_t(a) << 24 | (colour & 0xFFFFFF);
  if (g_cornerId) {
    CornerIdSet(w, g_scratchCorners);
  } else {
    g_scratchCorners[0] = g_scratchCorners[1] = g_scratchCorners[2] = g_scratchCorners[3] = w;
  }
  return g_scratchCorners;
}

bool GR_Texture_Draw(int index, float x, float y) {
  if (!GR_Texture_EnsureLoaded(index, false, false, false, true)) return false;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  if (!e) return false;
  const uint32_t* col = GR_Draw_QuadColours(0xFFFFFF, g_drawAlpha);
  float c[8];
  Corners(x, y, 0, 0, e->width, e->height, 0, 1, c);
  WriteQuad(e->texture, c, 0, 0, e->width * e->recipWidth, e->height * e->recipHeight, col);
  return true;
}

bool GR_TPE_Draw(TPE* tpe, float x, float y) {
  TextureEntry* e = TpeEntry(tpe);
  if (!e) return false;
  if (tpe->CropWidth == 0) tpe->CropWidth = 1;
  if (tpe->CropHeight == 0) tpe->CropHeight = 1;
  const uint32_t* col = GR_Draw_QuadColours(0xFFFFFF, g_drawAlpha);
  float c[8];
  float l = x + tpe->xoffset, t = y + tpe->yoffset;
  Corners(0, 0, l, t, l + tpe->CropWidth, t + tpe->CropHeight, 0, 1, c);
  WriteQuad(e->texture, c, tpe->x * e->recipWidth, tpe->y * e->recipHeight, (tpe->x + tpe->w) * e->recipWidth,
            (tpe->y + tpe->h) * e->recipHeight, col);
  return true;
}

bool GR_Texture_DrawExt(int index, float xo, float yo, float x, float y, float xs, float ys, float angle,
                        uint32_t colour, float alpha) {
  if (!GR_Texture_EnsureLoaded(index, false, false, false, true)) return false;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  if (!e) return false;
  if (e->width == 0 || e->height == 0) {
    e->width = e->height = e->pageWidth = e->pageHeight = 8;
    e->recipWidth = e->recipHeight = 0.125f;
  }
  const uint32_t* col = GR_Draw_QuadColours(colour, alpha);
  float c[8];
  Corners(x, y, -xo * xs, -yo * ys, (e->width - xo) * xs, (e->height - yo) * ys, angle, 0.001f, c);
  WriteQuad(e->texture, c, 0, 0, e->width * e->recipWidth, e->height * e->recipHeight, col);
  return true;
}

bool GR_TPE_DrawExt(TPE* tpe, float xo, float yo, float x, float y, float xs, float ys, float angle,
                    uint32_t colour, float alpha) {
  TextureEntry* e = TpeEntry(tpe);
  if (!e) return false;
  if (tpe->CropWidth == 0) tpe->CropWidth = 1;
  if (tpe->CropHeight == 0) tpe->CropHeight = 1;
  const uint32_t* col = GR_Draw_QuadColours(colour, alpha);
  float l = (tpe->xoffset - xo) * xs, t = (tpe->yoffset - yo) * ys;
  float c[8];
  Corners(x, y, l, t, l + tpe->CropWidth * xs, t + tpe->CropHeight * ys, angle, 0.001f, c);
  WriteQuad(e->texture, c, tpe->x * e->recipWidth, tpe->y * e->recipHeight, (tpe->x + tpe->w) * e->recipWidth,
            (tpe->y + tpe->h) * e->recipHeight, col);
  return true;
}

bool GR_Texture_DrawPart(int index, float left, float top, float w, float h, float x, float y, float xs, float ys,
                         float angle, uint32_t colour, float alpha) {
  if (!GR_Texture_EnsureLoaded(index, false, false, false, true)) return false;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  if (!e) return false;
  const uint32_t* col = GR_Draw_QuadColours(colour, alpha);
  float c[8];
  Corners(x, y, 0, 0, w * xs, h * ys, angle, 0.001f, c);
  WriteQuad(e->texture, c, left * e->recipWidth, top * e->recipHeight, (left + w) * e->recipWidth,
            (top + h) * e->recipHeight, col);
  return true;
}

// Clips a frame-space part to the trimmed image; false when nothing is left.
static bool ClipPart(const TPE* tpe, float* left, float* top, float* w, float* h, float* x, float* y, float xs,
                     float ys, float angle, float threshold, bool general) {
  bool turn = std::fabs(angle) >= threshold;
  float s = turn ? std::sin(angle) : 0.0f, c = turn ? std::cos(angle) : 1.0f;
  if (*left < tpe->xoffset) {
    float d = tpe->xoffset - *left;
    *w -= d;
    *left = 0;
    *x += d * xs * c;
    *y -= d * xs * s;
  } else {
    *left -= tpe->xoffset;
  }
  if (*top < tpe->yoffset) {
    float d = tpe->yoffset - *top;
    *h -= d;
    *top = 0;
    *x += d * ys * s;
    *y += d * ys * c;
  } else {
    *top -= tpe->yoffset;
  }
  if (general) {
    *w = std::min<float>(tpe->CropWidth, *w);
    *h = std::min<float>(tpe->CropHeight, *h);
    return true;
  }
  if (*left + *w > tpe->CropWidth) *w = tpe->CropWidth - *left;
  if (*top + *h > tpe->CropHeight) *h = tpe->CropHeight - *top;
  return *w > 0 && *h > 0;
}

bool GR_TPE_DrawPart(TPE* tpe, float left, float top, float w, float h, float x, float y, float xs, float ys,
                     float angle, uint32_t colour, float alpha) {
  TextureEntry* e = TpeEntry(tpe);
  if (!e) return false;
  if (!ClipPart(tpe, &left, &top, &w, &h, &x, &y, xs, ys, angle, 0.001f, false)) return true;
  const uint32_t* col = GR_Draw_QuadColours(colour, alpha);
  float c[8];
  Corners(x, y, 0, 0, w * xs, h * ys, angle, 0.001f, c);
  float rx = tpe->CropWidth ? float(tpe->w) / tpe->CropWidth : 1.0f;
  float ry = tpe->CropHeight ? float(tpe->h) / tpe->CropHeight : 1.0f;
  WriteQuad(e->texture, c, (tpe->x + left * rx) * e->recipWidth, (tpe->y + top * ry) * e->recipHeight,
            (tpe->x + (left + w) * rx) * e->recipWidth, (tpe->y + (top + h) * ry) * e->recipHeight, col);
  return true;
}

static void GeneralColours(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha, bool round,
                           uint32_t out[4]) {
  float a = alpha * 255.0f;
  int ab = round ? int(std::lround(a)) : int(a);
  ab = std::clamp(ab, 0, 255);
  const uint32_t in[4] = {c1, c2, c3, c4};
  for (int i = 0; i < 4; i++) out[i] = (in[i] & 0xFFFFFF) | uint32_t(ab) << 24;
}

bool GR_Texture_DrawGeneral(int index, float left, float top, float w, float h, float x, float y, float xs,
                            float ys, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha) {
  if (!GR_Texture_EnsureLoaded(index, false, false, false, true)) return false;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  if (!e) return false;
  uint32_t col[4];
  GeneralColours(c1, c2, c3, c4, alpha, false, col);
  float c[8];
  Corners(x, y, 0, 0, w * xs, h * ys, angle, 0.0001f, c);
  WriteQuad(e->texture, c, left * e->recipWidth, top * e->recipHeight, (left + w) * e->recipWidth,
            (top + h) * e->recipHeight, col);
  return true;
}

bool GR_TPE_DrawGeneral(TPE* tpe, float left, float top, float w, float h, float x, float y, float xs, float ys,
                        float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha) {
  TextureEntry* e = TpeEntry(tpe);
  if (!e) return false;
  ClipPart(tpe, &left, &top, &w, &h, &x, &y, xs, ys, angle, 0.0001f, true);
  uint32_t col[4];
  GeneralColours(c1, c2, c3, c4, alpha, true, col);
  float c[8];
  Corners(x, y, 0, 0, w * xs, h * ys, angle, 0.0001f, c);
  const float uv[4] = {(tpe->x + left) * e->recipWidth, (tpe->y + top) * e->recipHeight,
                       (tpe->x + left + w) * e->recipWidth, (tpe->y + top + h) * e->recipHeight};
  return GR_DrawTexturedQuad(e->texture, c, uv, col);
}

bool GR_TPE_DrawPos(TPE* tpe, float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
                    uint32_t colour, float alpha) {
  TextureEntry* e = TpeEntry(tpe);
  if (!e) return false;
  const uint32_t* col = GR_Draw_QuadColours(colour, alpha);
  const float c[8] = {x1, y1, x2, y2, x3, y3, x4, y4};
  WriteQuad(e->texture, c, tpe->x * e->recipWidth, tpe->y * e->recipHeight, (tpe->x + tpe->w) * e->recipWidth,
            (tpe->y + tpe->h) * e->recipHeight, col);
  return true;
}

bool GR_DrawTexturedQuad(GPUTexture* t, const float* corners, const float* uv, const uint32_t* colours) {
  WriteQuad(t, corners, uv[0], uv[1], uv[2], uv[3], colours);
  return true;
}

static int RoundNearest(float v) { return int(std::lround(v)); }

// ---------------------------------------------------------------------------
// Tiling
//
// A tiled draw covers what can be seen, never more: only tiles that meet the
// visible region (the view's cull rectangle, cut to the viewport and scissor
// as the current matrices map them) are written, and along an axis where a
// tile is narrower than a pixel each pixel column (row) gets one strip that
// samples the texel its centre would have shown. So the quads of one draw
// stay below the pixels it can cover, whatever the scale or the area.
// ---------------------------------------------------------------------------
namespace {

// Tiles along one axis.
struct TileAxis {
  double base = 0;    // start of tile 0's quad
  double period = 1;  // tile size
  double quad = 1;    // signed quad length (negative mirrors the quad in its tile)
  float t0 = 0, t1 = 1;  // texture coordinate at the quad's start and at its end
  int64_t count = 1;  // tiles along the axis
};

// The room-to-pixel map of one axis where the view is not turned: pixel =
// scale * position + offset; `aligned` false when the view turns (pixel
// boundaries then run at an angle and strips only approximate them).
struct PixelAxis {
  double scale = 1, offset = 0;
  bool aligned = true;
};

struct TileSpan {
  float lo, hi, t0, t1;
};

struct TileRegion {
  double left, top, right, bottom;  // visible region in room units
  PixelAxis x, y;
};

// The visible region and the pixel map, from the current world-view-projection
// matrix, viewport and scissor. Without a usable map (no viewport, a
// projection that is not affine) the given rectangle stands for what is
// visible and a room unit for a pixel.
TileRegion VisibleRegion(double left, double top, double right, double bottom, bool* mapped = nullptr) {
  TileRegion r{left, top, right, bottom, {}, {}};
  if (mapped) *mapped = false;
  int vx = 0, vy = 0, vw = 0, vh = 0;
  GR_D3D_GetViewport(&vx, &vy, &vw, &vh);
  const Matrix4* wvp = GR_GetMatrixPtr(MATRIX_WORLD_VIEW_PROJECTION);
  if (vw <= 0 || vh <= 0 || !wvp) return r;
  const float* m = wvp->m;
  const double w = m[15] + double(g_depth) * m[11];
  if (m[3] != 0.0f || m[7] != 0.0f || !(std::fabs(w) > 1e-12)) return r;
  // pixel x = a x + b y + c, pixel y = d x + e y + f (y down).
  const double a = m[0] / w * vw * 0.5, b = m[4] / w * vw * 0.5;
  const double c = vx + (1.0 + (m[12] + double(g_depth) * m[8]) / w) * vw * 0.5;
  const double d = -m[1] / w * vh * 0.5, e = -m[5] / w * vh * 0.5;
  const double f = vy + (1.0 - (m[13] + double(g_depth) * m[9]) / w) * vh * 0.5;
  const double det = a * e - b * d;
  if (!std::isfinite(det) || std::fabs(det) < 1e-30) return r;
  // The pixels that can change: viewport cut by the scissor.
  int sx = vx, sy = vy, sw = vw, sh = vh;
  GR_D3D_GetScissor(&sx, &sy, &sw, &sh);
  double pl = vx, pt = vy, pr = double(vx) + vw, pb = double(vy) + vh;
  if (sw > 0 && sh > 0) {
    pl = std::max(pl, double(sx)), pt = std::max(pt, double(sy));
    pr = std::min(pr, double(sx) + sw), pb = std::min(pb, double(sy) + sh);
  }
  if (mapped) *mapped = true;
  if (pr <= pl || pb <= pt) {
    r.right = r.left, r.bottom = r.top;  // nothing can change
    return r;
  }
  // Their room-space bounding box.
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  const double px[4] = {pl, pr, pr, pl}, py[4] = {pt, pt, pb, pb};
  for (int k = 0; k < 4; k++) {
    const double u = px[k] - c, v = py[k] - f;
    const double rx = (e * u - b * v) / det, ry = (a * v - d * u) / det;
    lo[0] = std::min(lo[0], rx), hi[0] = std::max(hi[0], rx);
    lo[1] = std::min(lo[1], ry), hi[1] = std::max(hi[1], ry);
  }
  r.left = lo[0], r.right = hi[0];
  r.top = lo[1], r.bottom = hi[1];
  const bool turned = b != 0.0 || d != 0.0;
  r.x = PixelAxis{turned ? std::hypot(a, d) : a, turned ? -std::hypot(a, d) * r.left : c, !turned};
  r.y = PixelAxis{turned ? std::hypot(b, e) : e, turned ? -std::hypot(b, e) * r.top : f, !turned};
  return r;
}

// The spans along one axis that meet [lo, hi): whole tiles, or one strip per
// pixel where a tile is narrower than a pixel (then true).
bool AxisSpans(const TileAxis& t, double lo, double hi, const PixelAxis& px, std::vector<TileSpan>* out) {
  out->clear();
  if (!(hi > lo) || t.count <= 0 || !(t.period > 0)) return false;
  const double qLo = std::min(0.0, t.quad), qHi = std::max(0.0, t.quad);
  const double pixelsPerTile = t.period * std::fabs(px.scale);
  if (t.count == 1 || pixelsPerTile >= 1.0 || !(std::fabs(px.scale) > 0)) {
    double k0 = std::floor((lo - t.base - qHi) / t.period), k1 = std::ceil((hi - t.base - qLo) / t.period);
    k0 = std::max(k0, 0.0), k1 = std::min(k1, double(t.count - 1));
    for (double k = k0; k <= k1; k += 1.0) {
      const double s = t.base + k * t.period;
      if (s + qHi <= lo || s + qLo >= hi) continue;
      out->push_back({float(s), float(s + t.quad), t.t0, t.t1});
    }
    return false;
  }
  // Strips: pixel p covers [(p - offset) / scale, (p + 1 - offset) / scale).
  const double a = px.scale, b = px.offset;
  const double p0 = std::floor(std::min(a * lo + b, a * hi + b)), p1 = std::ceil(std::max(a * lo + b, a * hi + b));
  for (double p = p0; p < p1; p += 1.0) {
    const double e0 = (p - b) / a, e1 = (p + 1 - b) / a, centre = (p + 0.5 - b) / a;
    const double k = std::floor((centre - t.base - qLo) / t.period);
    if (k < 0 || k >= double(t.count)) continue;
    const double start = t.base + k * t.period;
    if (centre - start - qLo >= qHi - qLo) continue;  // in the gap of a trimmed frame
    const float tc = float(t.t0 + (centre - start) / t.quad * (double(t.t1) - t.t0));
    out->push_back({float(std::min(e0, e1)), float(std::max(e0, e1)), tc, tc});
  }
  return true;
}

// The texel a point-sampled coordinate picks along an axis of `size`
// texels, as the device picks it; -1 outside the texture.
int PointTexel(float t, int size) {
  const float f = std::floor(t * float(size));
  return f >= 0.0f && f < float(size) ? int(f) : -1;
}

// Where both axes are pixel strips on an unturned view, every cell is one
// pixel showing one texel: the cells are gathered on the CPU into a block of
// their own (one texel per pixel) and drawn as one quad, which samples each
// texel at its centre. This costs a texel copy per pixel rather than a
// vertex per pixel. False (nothing drawn) where it does not apply: filtered
// sampling (the points blend neighbouring texels), strips with gaps, texels
// that are not 32-bit or cannot be read.
bool WritePixelBlock(GPUTexture* texture, const std::vector<TileSpan>& xs, const std::vector<TileSpan>& ys,
                     const uint32_t* col) {
  if (!texture || xs.empty() || ys.empty() || RenderState().GetTexFilterLinear() ||
      Surface_FormatPixelSize(texture->format) != 4 || texture->width <= 0 || texture->height <= 0) {
    return false;
  }
  // Strips run in pixel order; room order follows the view's sign per axis.
  struct Axis {
    std::vector<int> texel;
    int lo = 0, hi = -1;
    float first = 0, last = 0;  // room edges of the first and last strip's outer sides
  };
  auto build = [](const std::vector<TileSpan>& spans, int size, Axis* a) {
    const bool rising = spans.size() < 2 || spans[1].lo > spans[0].lo;
    a->texel.resize(spans.size());
    a->lo = size;
    for (size_t i = 0; i < spans.size(); i++) {
      if (i > 0 && (rising ? spans[i].lo != spans[i - 1].hi : spans[i].hi != spans[i - 1].lo)) return false;
      const int t = PointTexel(spans[i].t0, size);
      if (t < 0) return false;
      a->texel[i] = t;
      a->lo = std::min(a->lo, t), a->hi = std::max(a->hi, t);
    }
    a->first = rising ? spans.front().lo : spans.front().hi;
    a->last = rising ? spans.back().hi : spans.back().lo;
    return true;
  };
  Axis ax, ay;
  if (!build(xs, texture->width, &ax) || !build(ys, texture->height, &ay)) return false;
  const int sw = ax.hi - ax.lo + 1, sh = ay.hi - ay.lo + 1;
  std::unique_ptr<uint8_t[]> source = GR_D3D_GetTexturePixels(texture, ax.lo, ay.lo, sw, sh);
  if (!source) return false;
  const size_t nx = xs.size(), ny = ys.size();
  // One block is kept from draw to draw (a fresh one each time costs more in
  // new pages than the whole copy); it is made again when the size changes.
  static GPUTexture* cells = nullptr;
  if (cells && (size_t(cells->width) != nx || size_t(cells->height) != ny || cells->format != texture->format)) {
    GR_D3D_FreeTexture(cells);
    cells = nullptr;
  }
  if (!cells) {
    cells = GR_D3D_CreateTexture(int(nx), int(ny), 0, 0, texture->format);
    if (!cells) return false;
    if (size_t(cells->width) != nx || size_t(cells->height) != ny || !cells->cpuCopy ||
        cells->cpuCopySize < nx * ny * 4) {
      GR_D3D_FreeTexture(cells);
      cells = nullptr;
      return false;
    }
  }
  GR_D3D_UnshareTexels(cells);
  const uint32_t* src = reinterpret_cast<const uint32_t*>(source.get());
  uint32_t* block = reinterpret_cast<uint32_t*>(cells->cpuCopy.get());
  for (size_t j = 0; j < ny; j++) {
    uint32_t* out = block + j * nx;
    if (j > 0 && ay.texel[j] == ay.texel[j - 1]) {
      std::memcpy(out, out - nx, nx * 4);  // the row above shows the same texels
      continue;
    }
    const uint32_t* row = src + size_t(ay.texel[j] - ay.lo) * size_t(sw);
    const int* column = ax.texel.data();
    for (size_t i = 0; i < nx; i++) out[i] = row[column[i] - ax.lo];
  }
  if (cells->resources) {
    GR_D3D_WriteTexturePixels(cells->cpuCopy.get(), cells, 0, 0, int(nx), int(ny));
  }
  const float c[8] = {ax.first, ay.first, ax.last, ay.first, ax.last, ay.last, ax.first, ay.last};
  const uint32_t white[4] = {col[0], col[0], col[0], col[0]};
  WriteQuad(cells, c, 0.0f, 0.0f, 1.0f, 1.0f, white);
  VertexBuilder_Flush();
  return true;
}

// Writes every x span against every y span, rows top to bottom, as one
// triangle list (TL, TR, BR, TL, BR, BL) in runs the batcher can take. When
// both axes are pixel strips each cell is one pixel of one texel: drawn as
// one block where WritePixelBlock can, else as a point at the pixel's centre
// (a sixth of a quad's vertices).
void WriteTiles(GPUTexture* texture, const std::vector<TileSpan>& xs, const std::vector<TileSpan>& ys,
                const uint32_t* col, bool pixels, bool aligned) {
  if (pixels && aligned && WritePixelBlock(texture, xs, ys, col)) return;
  if (pixels) {
    int64_t remaining = int64_t(xs.size()) * int64_t(ys.size());
    Vertex24* v = nullptr;
    int64_t left = 0;
    for (const TileSpan& r : ys)
      for (const TileSpan& c : xs) {
        if (left == 0) {
          left = std::min<int64_t>(remaining, VertexBuilder_GetMaxVertices());
          v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_POINTLIST, texture, kBuiltinStride24, int32_t(left)));
        }
        *v++ = Vertex24{c.t0, r.t0, col[0], (c.lo + c.hi) * 0.5f, (r.lo + r.hi) * 0.5f, g_depth};
        left--;
        remaining--;
      }
    return;
  }
  int64_t remaining = int64_t(xs.size()) * int64_t(ys.size()) * 6;
  Vertex24* v = nullptr;
  int64_t left = 0;
  for (const TileSpan& r : ys) {
    for (const TileSpan& c : xs) {
      if (left == 0) {
        int64_t run = std::min<int64_t>(remaining, VertexBuilder_GetMaxVertices());
        if (run > 6) run -= run % 6;
        v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, texture, kBuiltinStride24, int32_t(run)));
        left = run;
      }
      const Vertex24 tl{c.t0, r.t0, col[0], c.lo, r.lo, g_depth}, tr{c.t1, r.t0, col[1], c.hi, r.lo, g_depth},
          br{c.t1, r.t1, col[2], c.hi, r.hi, g_depth}, bl{c.t0, r.t1, col[3], c.lo, r.hi, g_depth};
      v[0] = tl;
      v[1] = tr;
      v[2] = br;
      v[3] = tl;
      v[4] = br;
      v[5] = bl;
      v += 6;
      left -= 6;
      remaining -= 6;
    }
  }
}

// A count of tiles: at least one, capped where no axis could ever need more.
// A view without finite bounds (NaN) counts one.
int64_t TileCount(double n) { return n >= 1.0 ? int64_t(std::min(n, 1e15)) : 1; }

// Whole tiles from `start` (a tile boundary) to the far edge `end`.

int64_t TilesUntil(double start, double end, double period) { return TileCount(std::ceil((end - start) / period)); }

}  // namespace

bool GR_GetVisibleRegion(float out[4]) {
  bool mapped = false;
  const TileRegion r = VisibleRegion(0, 0, 0, 0, &mapped);
  out[0] = float(r.left), out[1] = float(r.top), out[2] = float(r.right), out[3] = float(r.bottom);
  return mapped;
}

bool GR_Texture_DrawTiled(int index, float xo, float yo, float x, float y, float xs, float ys, bool htiled,
                          bool vtiled, float areaLeft, float areaTop, float areaWidth, float areaHeight,
                          uint32_t colour, float alpha) {
  const uint32_t* col = GR_Draw_QuadColours(colour, alpha);
  if (!GR_Texture_EnsureLoaded(index, false, false, false, true)) return false;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  if (!e) return false;
  const float fw = e->width * xs, fh = e->height * ys;
  if (!(fw >= 1.0f) || !(fh >= 1.0f)) return false;
  const int tw = fw >= 2147483647.0f ? 2147483647 : int(fw), th = fh >= 2147483647.0f ? 2147483647 : int(fh);
  const double left = -double(xo) * xs, top = -double(yo) * ys;
  // First column and row as the tiling rule places them.
  int64_t i = RoundNearest(x), j = RoundNearest(y);
  if (htiled) {
    i %= tw;
    if (i > 0) i -= tw;
    if (double(areaLeft) > double(i + tw)) i += int64_t(std::floor((double(areaLeft) - double(i)) / tw)) * tw;
  }
  if (vtiled) {
    j %= th;
    if (j > 0) j -= th;
    if (double(areaTop) > double(j + th)) j += int64_t(std::floor((double(areaTop) - double(j)) / th)) * th;
  }
  const double rightEdge = double(areaLeft) + areaWidth, bottomEdge = double(areaTop) + areaHeight;
  if (!(rightEdge > double(i)) || !(bottomEdge > double(j))) return true;
  TileAxis ax{double(i) + left, double(tw), double(fw), 0.0f, e->width * e->recipWidth,
              htiled ? TilesUntil(double(i), rightEdge, tw) : 1};
  TileAxis ay{double(j) + top, double(th), double(fh), 0.0f, e->height * e->recipHeight,
              vtiled ? TilesUntil(double(j), bottomEdge, th) : 1};
  const CullBounds& cull = GR_GetCullBounds();
  const TileRegion vis = VisibleRegion(cull.left, cull.top, cull.right, cull.bottom);
  std::vector<TileSpan> cols, rows;
  const bool stripsX = AxisSpans(ax, vis.left, vis.right, vis.x, &cols);
  const bool stripsY = AxisSpans(ay, vis.top, vis.bottom, vis.y, &rows);
  WriteTiles(e->texture, cols, rows, col, stripsX && stripsY, vis.x.aligned && vis.y.aligned);
  return true;
}

bool GR_TPE_DrawTiled(TPE* tpe, float xo, float yo, float x, float y, float xs, float ys, bool htiled, bool vtiled,
                      float, float, float, float, uint32_t colour, float alpha) {
  if (!tpe || std::fabs(xs) < 0.0001f || std::fabs(ys) < 0.0001f) return false;
  TextureEntry* e = TpeEntry(tpe);
  if (!e) return false;
  bool plain2D = g_camera2D ? g_camera2D() : true;
  if (!plain2D || (!htiled && !vtiled)) {
    GR_TPE_DrawExt(tpe, xo, yo, x, y, xs, ys, 0, colour, alpha);
    return true;
  }
  const CullBounds& area = GR_GetCullBounds();
  const double tw = tpe->ow * std::fabs(double(xs)), th = tpe->oh * std::fabs(double(ys));
  // An infinite scale makes a tile without an edge to count tiles from.
  if (!(tw > 0) || !(th > 0) || !std::isfinite(tw) || !std::isfinite(th) || !std::isfinite(x) || !std::isfinite(y))
    return false;
  double x0 = x, y0 = y;
  int64_t cols = 1, rows = 1;
  // Tiled: from one tile before the area's near edge to two past its far one.
  if (htiled) {
    cols = TileCount(std::floor((area.right - area.left + tw - 1) / tw) + 2);
    x0 = std::fmod(double(x) - area.left, tw) + area.left - tw;
  }
  if (vtiled) {
    rows = TileCount(std::floor((area.bottom - area.top + th - 1) / th) + 2);
    y0 = std::fmod(double(y) - area.top, th) + area.top - th;
  }
  const uint32_t* col = GR_Draw_QuadColours(colour, alpha);
  TileAxis ax{x0 + tpe->xoffset * std::fabs(double(xs)), tw, double(tpe->CropWidth) * xs,
              tpe->x * e->recipWidth, (tpe->x + tpe->w) * e->recipWidth, std::max<int64_t>(cols, 1)};
  TileAxis ay{y0 + tpe->yoffset * std::fabs(double(ys)), th, double(tpe->CropHeight) * ys,
              tpe->y * e->recipHeight, (tpe->y + tpe->h) * e->recipHeight, std::max<int64_t>(rows, 1)};
  const TileRegion vis = VisibleRegion(area.left, area.top, area.right, area.bottom);
  // An untiled axis keeps its one tile wherever it lies.
  std::vector<TileSpan> xsSpans, ysSpans;
  const bool stripsX = AxisSpans(ax, htiled ? vis.left : -INFINITY, htiled ? vis.right : INFINITY, vis.x, &xsSpans);
  const bool stripsY = AxisSpans(ay, vtiled ? vis.top : -INFINITY, vtiled ? vis.bottom : INFINITY, vis.y, &ysSpans);
  WriteTiles(e->texture, xsSpans, ysSpans, col, stripsX && stripsY, vis.x.aligned && vis.y.aligned);
  return true;
}

void GR_SetViewOrtho(float x, float y, float w, float h, float angle) {
  Matrix4 view, proj;
  Matrix_BuildScreenView(&view, &proj, x, y, w, h, angle, GR_D3D_YFlipSign());
  GR_SetMatrix(MATRIX_VIEW, view);
  GR_SetMatrix(MATRIX_PROJECTION, proj);
  g_cullingOff = true;
}
