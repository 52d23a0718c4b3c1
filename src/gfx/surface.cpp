// Surfaces and the render-target stack.
#include "gfx/surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "base/console.h"
#include "core/error.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/readback.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

// Keeps the render surfaces, each an id with a colour texture and optionally a depth texture, and
// switches drawing between them. Creation and resizing both go through Fill, which drops the
// record when a texture can't be made, so an id can vanish after a failed resize. Setting stage 0
// as target saves the previous target ids, viewport, view and matrices in g_stack, and a reset
// takes them back from there, so sets and resets must pair up. Vertices are flushed before targets
// or textures change, because queued ones belong to the old state. The draw functions look up the
// record and pass its texture on.
constexpr float kDegToRad = 0.017453292f;
// Nested stage-0 targets the stack holds.
constexpr int kSurfaceStackMax = 17;

// State in force before a stage-0 set, which the matching reset puts back. colour and depth hold
// surface ids, not texture ids, with -1 for none.
struct SurfaceStackEntry {
  int vx, vy, vw, vh;
  ViewRect view;
  int32_t colour[4];
  int32_t depth;
  bool cullingOff;
  Matrix4 viewMatrix, projMatrix;
};

// The map owns the records through pointers, so a Surface* stays valid while other surfaces come
// and go, until its own record is erased.
std::map<int32_t, std::unique_ptr<Surface>> g_surfaces;
int32_t g_nextId = 0;
int32_t g_appSurface = kNoApplicationSurface;
// Size reported for the application surface, kept apart from its record so that it can still be
// answered when the record is gone. Fill sets it to 1 by 1 on failure.
int g_appW = -1, g_appH = -1;
bool g_depthOn = true;
int32_t g_targets[4] = {-1, -1, -1, -1};
// Id of the surface whose depth texture is used. It may differ from g_targets[0], and it is set
// even when that surface has no depth texture.
int32_t g_depthTarget = -1;
SurfaceStackEntry g_stack[kSurfaceStackMax];
int g_stackCount = 0;
void (*g_viewSetup)(float, float, float, float, float) = nullptr;

// An installed hook replaces the default setup entirely. Without one, the view rectangle, cull
// bounds and matrices are all derived from the same rectangle, so they agree.
void SetupView(float x, float y, float w, float h, float angle) {
  if (g_viewSetup) {
    g_viewSetup(x, y, w, h, angle);
    return;
  }
  GR_SetViewRect(ViewRect{x, y, w, h, angle});
  GR_SetCullBounds(x, y, w, h, angle);
  Matrix4 view, proj;
  Matrix_BuildScreenView(&view, &proj, x, y, w, h, angle, GR_D3D_YFlipSign());
  GR_SetMatrices(nullptr, &view, &proj);
}

void Remove(int32_t id) { g_surfaces.erase(id); }

// Makes the textures of a record; false (record removed) on failure.
bool Fill(Surface* s, int width, int height, int format) {
  int32_t colour = GR_Texture_CreateRenderTarget(width, height, true, format);
  if (colour < 0 || !GR_Texture_Exists(colour)) {
    if (s->id == g_appSurface) g_appW = g_appH = 1;
    Remove(s->id);
    return false;
  }
  int32_t depth = -1;
  if (g_depthOn) {
    depth = GR_Texture_CreateRenderTarget(width, height, false, 8);
    if (depth < 0) {
      if (s->id == g_appSurface) g_appW = g_appH = 1;
      // The colour texture isn't stored in the record yet, so it has to be freed here or its id
      // would be lost.
      GR_Texture_Free(colour);
      Remove(s->id);
      return false;
    }
  }
  s->texture = colour;
  s->depthTexture = depth;
  s->width = width;
  s->height = height;
  if (s->id == g_appSurface) {
    g_appW = width;
    g_appH = height;
  }
  return true;
}

GPUTexture* ColourGpu(const Surface* s) { return s ? GR_Texture_GetGPU(s->texture) : nullptr; }

}  // namespace

void GR_Surface_SetViewSetupHook(void (*setup)(float, float, float, float, float)) { g_viewSetup = setup; }
// Affects only textures made from now on; existing surfaces keep or lack their depth texture until
// they are resized.
void GR_Surface_SetDepthEnabled(bool on) { g_depthOn = on; }
void GR_Surface_SetApplicationSurface(int32_t id, int w, int h) {
  g_appSurface = id;
  g_appW = w;
  g_appH = h;
}
int32_t GR_Surface_ApplicationSurface() { return g_appSurface; }
int GR_Surface_StackCount() { return g_stackCount; }

const char* GR_Surface_FormatName(int f) {
  switch (f) {
    case 6: return "surface_rgba8unorm";
    case 9: return "surface_r16float";
    case 10: return "surface_r32float";
    case 11: return "surface_rgba4unorm";
    case 12: return "surface_r8unorm";
    case 13: return "surface_rg8unorm";
    case 14: return "surface_rgba16float";
    case 15: return "surface_rgba32float";
    default: return "surface_unknown";
  }
}

// Accepts 6 and 9 to 15, so 7 and 8 are refused.
bool GR_Surface_IsValidFormat(int f) { return f == 6 || (f >= 9 && f <= 15); }

// A negative id asks for a new surface; otherwise the record must already exist and is refilled
// under the same id. Returns the id, or -1 when the record is unknown or its textures could not be
// made.
int32_t GR_Surface_Create(int width, int height, int32_t id, int format) {
  Surface* s;
  if (id < 0) {
    while (g_surfaces.count(g_nextId)) g_nextId++;
    // The counter only moves forward, so the id of a freed surface is not handed out again, even
    // after GR_Surface_FreeAll.
    id = g_nextId++;
    auto rec = std::make_unique<Surface>();
    rec->id = id;
    s = rec.get();
    g_surfaces[id] = std::move(rec);
  } else {
    s = GR_Surface_Find(id);
    if (!s) return -1;
  }
  return Fill(s, width, height, format) ? id : -1;
}

// Calls fn in ascending id order. fn must not free the surface it is given, as that would erase
// the map node the loop stands on.
void GR_Surface_ForEach(void (*fn)(void* user, int32_t id, int32_t texture), void* user) {
  for (const auto& [id, surface] : g_surfaces) fn(user, id, surface->texture);
}

Surface* GR_Surface_Find(int32_t id) {
  auto it = g_surfaces.find(id);
  return it == g_surfaces.end() ? nullptr : it->second.get();
}

bool GR_Surface_Exists(int32_t id) { return GR_Surface_Find(id) != nullptr; }

int32_t GR_Surface_GetWidth(int32_t id) {
  if (id == g_appSurface && g_appSurface != kNoApplicationSurface) return g_appW;
  Surface* s = GR_Surface_Find(id);
  return s ? s->width : -1;
}

int32_t GR_Surface_GetHeight(int32_t id) {
  if (id == g_appSurface && g_appSurface != kNoApplicationSurface) return g_appH;
  Surface* s = GR_Surface_Find(id);
  return s ? s->height : -1;
}

// Read from the GPU texture, not the record; 0 means there is no surface or no GPU texture.
int GR_Surface_GetFormat(int32_t id) {
  GPUTexture* t = ColourGpu(GR_Surface_Find(id));
  return t ? t->format : 0;
}

int32_t GR_Surface_GetTexture(int32_t id) {
  Surface* s = GR_Surface_Find(id);
  return s ? s->texture : -1;
}

int32_t GR_Surface_GetDepthTexture(int32_t id) {
  Surface* s = GR_Surface_Find(id);
  return s ? s->depthTexture : -1;
}

bool GR_Surface_HasDepth(int32_t id) {
  Surface* s = GR_Surface_Find(id);
  return s && s->depthTexture != -1;
}

bool GR_Surface_InUse(int32_t id) {
  if (id >= 0 && g_depthTarget == id) return true;
  for (int32_t t : g_targets) {
    if (t == id) return true;
  }
  // Targets waiting further down the stack count as in use too, since a later reset will bind them
  // again.
  for (int i = 0; i < g_stackCount; i++) {
    if (g_stack[i].depth == id) return true;
    for (int32_t t : g_stack[i].colour) {
      if (t == id) return true;
    }
  }
  return false;
}

// Frees the textures but leaves the record with its old texture ids, so the caller must refill or
// remove it straight away. Returns null for an unknown id.
Surface* GR_Surface_ReleaseTextures(int32_t id) {
  Surface* s = GR_Surface_Find(id);
  if (!s) return nullptr;
  bool bound = g_depthTarget == id;
  for (int32_t t : g_targets) bound |= t == id;
  // The target is popped before its textures are freed, so that the device isn't left drawing into
  // them.
  if (bound) GR_Surface_ResetTarget();
  GR_Texture_Free(s->texture);
  if (s->depthTexture >= 0) GR_Texture_Free(s->depthTexture);
  return s;
}

bool GR_Surface_Resize(int32_t id, int width, int height) {
  if (GR_Surface_InUse(id)) {
    Error_Raise("Surface in use via surface_set_target(). It can not be resized until it has been removed from the surface stack.");
    return false;
  }
  Surface* s = GR_Surface_Find(id);
  if (!s) return false;
  // Must be read before the release, because it comes from the texture about to be freed.
  int format = GR_Surface_GetFormat(id);
  VertexBuilder_Flush();
  GR_Surface_ReleaseTextures(id);
  s->texture = -1;
  s->width = s->height = 0;
  if (id == g_appSurface) g_appW = g_appH = 1;
  // Falls back to format 6 when none could be read. If creation fails the surface itself is gone,
  // not merely unchanged in size.
  return GR_Surface_Create(width, height, id, format ? format : 6) == id;
}

void GR_Surface_Free(int32_t id, bool force) {
  // The application surface survives an ordinary free; only force removes it.
  if (id == g_appSurface && !force) return;
  VertexBuilder_Flush();
  if (!GR_Surface_ReleaseTextures(id)) return;
  Remove(id);
}

void GR_Surface_FreeAll() {
  std::vector<int32_t> ids;
  for (auto& kv : g_surfaces) ids.push_back(kv.first);
  for (int32_t id : ids) {
    Surface* s = GR_Surface_Find(id);
    if (!s) continue;
    GR_Texture_Free(s->texture);
    if (s->depthTexture >= 0) GR_Texture_Free(s->depthTexture);
  }
  g_surfaces.clear();
  g_appSurface = kNoApplicationSurface;
  for (int32_t& t : g_targets) t = -1;
  g_depthTarget = -1;
  g_stackCount = 0;
}

bool GR_Surface_SetTarget(int stage, int32_t id, int32_t depthId) {
  // Without an explicit depth surface, stage 0 uses the depth texture of the colour surface
  // itself.
  if (stage == 0 && depthId == -1) depthId = id;
  if (stage < 0 || stage > 3) {
    g_pDebugConsole->Output("surface_set_target failing as stage not valid %d %d\n", stage, g_stackCount);
    return false;
  }
  // For stage 0 a different depth surface alone is enough to need a rebind.
  bool changes = id != g_targets[stage] || (stage == 0 && depthId != g_depthTarget);
  if (changes) {
    if (!GR_D3D_Device) {
      g_pDebugConsole->Output("surface_set_target failing as graphics are not valid %d\n", g_stackCount);
      return false;
    }
    VertexBuilder_Flush();
  }
  Surface* s = GR_Surface_Find(id);
  if (!s) {
    Error_Raise("Trying to set a surface target that does not exist.");
    return false;
  }
  GPUTexture* depthTex = nullptr;
  if (depthId != -1) {
    Surface* d = GR_Surface_Find(depthId);
    if (!d) {
      Error_Raise("Trying to use a depth buffer of a surface target that does not exist.");
      return false;
    }
    if (d->depthTexture >= 0) depthTex = GR_Texture_GetGPU(d->depthTexture);
  }
  GPUTexture* colour = ColourGpu(s);
  if (!colour) {
    g_pDebugConsole->Output("surface_set_target failing as texture is NULL\n");
    return false;
  }
  if (g_stackCount >= kSurfaceStackMax) {
    Error_Raise("Surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
    return false;
  }
  // Stages 1 to 3 get no stack entry of their own. The entry of an enclosing stage-0 set holds all
  // four earlier ids, so its reset undoes them as well.
  if (stage != 0) {
    if (!changes) return true;
    g_targets[stage] = id;
    GR_D3D_SetRenderTarget(stage, colour, nullptr);
    return true;
  }
  SurfaceStackEntry& e = g_stack[g_stackCount++];
  GR_D3D_GetViewport(&e.vx, &e.vy, &e.vw, &e.vh);
  e.view = GR_GetViewRect();
  std::memcpy(e.colour, g_targets, sizeof e.colour);
  e.depth = g_depthTarget;
  e.cullingOff = GR_SpriteCullingOff();
  GR_GetMatrix(MATRIX_VIEW, &e.viewMatrix);
  GR_GetMatrix(MATRIX_PROJECTION, &e.projMatrix);
  // Setting the same target again still takes a stack entry, so that its reset has something to
  // pop, but skips the device push. That reset then finds no difference and skips the device pop
  // too.
  if (!changes) return true;
  if (!GR_D3D_PushRenderTargets()) {
    Error_Raise("surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
    return false;
  }
  // A surface without a depth buffer is bound with none (not its colour).
  GR_D3D_SetRenderTarget(0, colour, depthTex ? depthTex : colour);
  GR_D3D_SetViewport(0, 0, s->width, s->height);
  SetupView(0, 0, float(s->width), float(s->height), 0);
  g_targets[0] = id;
  g_depthTarget = depthId;
  return true;
}

bool GR_Surface_ResetTarget() {
  if (g_stackCount == 0) {
    Error_Raise("Unbalanced surface stack. you are trying to pop a surface that has not been set.");
    return false;
  }
  const SurfaceStackEntry& e = g_stack[g_stackCount - 1];
  // Compares all four stages, so a change to an extra target alone also causes a restore.
  bool differs = e.depth != g_depthTarget || std::memcmp(e.colour, g_targets, sizeof g_targets) != 0;
  if (differs) {
    if (!GR_D3D_Device) {
      g_pDebugConsole->Output("surface_reset_target failing as graphics not valid %d\n", g_stackCount);
      return false;
    }
    VertexBuilder_Flush();
    GR_D3D_PopRenderTargets();
  }
  // e still refers to the popped slot. The array is static and nothing below pushes, so its
  // contents stay readable.
  g_stackCount--;
  std::memcpy(g_targets, e.colour, sizeof g_targets);
  g_depthTarget = e.depth;
  GR_SetSpriteCullingOff(e.cullingOff);
  if (differs) {
    GR_D3D_SetViewport(e.vx, e.vy, e.vw, e.vh);
    SetupView(e.view.x, e.view.y, e.view.width, e.view.height, e.view.angle);
    // Must follow SetupView, which may set matrices built from the rectangle; the saved ones
    // replace them, so custom matrices come back.
    GR_SetMatrices(nullptr, &e.viewMatrix, &e.projMatrix);
  }
  return true;
}

int32_t GR_Surface_GetTarget() { return g_targets[0]; }
int32_t GR_Surface_GetDepthTarget() { return g_depthTarget; }
int32_t GR_Surface_GetTargetExt(int stage) { return stage >= 0 && stage < 4 ? g_targets[stage] : -1; }

// Cuts the rectangle to the texture and writes it back only on success. On a 100 by 50 surface, x
// -10, y 40, w 30, h 20 becomes 0, 40, 20, 10. Returns false, leaving the arguments as they were,
// when nothing overlaps.
bool GR_Surface_ClampRect(int32_t id, int* x, int* y, int* w, int* h) {
  GPUTexture* t = ColourGpu(GR_Surface_Find(id));
  if (!t) return false;
  // In 64 bits: script-given corners and sizes may sum past int32.
  int64_t x0 = std::max<int64_t>(*x, 0), y0 = std::max<int64_t>(*y, 0);
  int64_t x1 = std::min<int64_t>(int64_t(*x) + *w, t->width), y1 = std::min<int64_t>(int64_t(*y) + *h, t->height);
  if (x1 <= x0 || y1 <= y0) return false;
  *x = int(x0);
  *y = int(y0);
  *w = int(x1 - x0);
  *h = int(y1 - y0);
  return true;
}

// Returns either an empty vector or exactly w * h * 4 bytes. Only format 6 is read.
std::vector<uint8_t> GR_Surface_Screenshot_Part(int32_t id, int x, int y, int w, int h) {
  Surface* s = GR_Surface_Find(id);
  GPUTexture* t = ColourGpu(s);
  if (!GR_D3D_Device || !t || w <= 0 || h <= 0) return {};
  VertexBuilder_Flush();
  if (t->format != 6) {
    g_pDebugConsole->Output("GR_Surface_Screenshot_Part - can't add surface with format %s, must be %s\n",
                            GR_Surface_FormatName(t->format), "surface_rgba8unorm");
    return {};
  }
  if (!(x >= 0 && y >= 0 && int64_t(x) + w <= t->width && int64_t(y) + h <= t->height)) {
    g_pDebugConsole->Output("Trying to grab data from outside surface bounds: x = %d, y = %d, w = %d, h = %d\n", x, y,
                            w, h);
    // The block is as large as the rectangle asked for, so a rectangle that
    // misses the surface, or that no surface could fill, is refused rather
    // than answered with a huge block of zeros.
    int cx = x, cy = y, cw = w, ch = h;
    // Works on copies because the clamp writes through its pointers, while the read below needs
    // the rectangle as asked for.
    if (!GR_Surface_ClampRect(id, &cx, &cy, &cw, &ch) || w > kSurfaceMaxReadSide || h > kSurfaceMaxReadSide) {
      return {};
    }
  }
  // The read-back zero-fills the part outside the texture.
  auto block = GR_D3D_ReadTexturePixels(t, x, y, w, h);
  // A failed read still gives a block of the expected size, filled with zeros.
  if (!block) return std::vector<uint8_t>(size_t(w) * size_t(h) * 4, 0);
  return std::vector<uint8_t>(block.get(), block.get() + size_t(w) * size_t(h) * 4);
}

bool GR_Surface_Draw(int32_t id, float x, float y) {
  Surface* s = GR_Surface_Find(id);
  return s && GR_Texture_Draw(s->texture, x, y);
}

bool GR_Surface_DrawExt(int32_t id, float x, float y, float xs, float ys, float angle, uint32_t colour, float alpha) {
  Surface* s = GR_Surface_Find(id);
  // Angles arrive in degrees and are passed on in radians, so 180 becomes about 3.1416.
  return s && GR_Texture_DrawExt(s->texture, 0, 0, x, y, xs, ys, angle * kDegToRad, colour, alpha);
}

bool GR_Surface_DrawStretched(int32_t id, float x, float y, float w, float h, uint32_t colour, float alpha) {
  Surface* s = GR_Surface_Find(id);
  // The size checks also keep the divisions below from dividing by zero.
  if (!s || w <= 0 || h <= 0 || s->width <= 0 || s->height <= 0) return false;
  // The target size becomes a scale: a surface 100 wide drawn 250 wide gets 2.5.
  return GR_Texture_DrawExt(s->texture, 0, 0, x, y, w / float(s->width), h / float(s->height), 0, colour, alpha);
}

bool GR_Surface_DrawPart(int32_t id, float left, float top, float w, float h, float x, float y, float xs, float ys,
                         uint32_t colour, float alpha) {
  Surface* s = GR_Surface_Find(id);
  // Unlike the other draw functions, which just return false, this one raises an error for an
  // unknown id.
  if (!s) {
    Error_Raise("Trying to use non-existing surface.");
    return false;
  }
  return GR_Texture_DrawPart(s->texture, left, top, w, h, x, y, xs, ys, 0, colour, alpha);
}

bool GR_Surface_DrawGeneral(int32_t id, float left, float top, float w, float h, float x, float y, float xs,
                            float ys, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha) {
  Surface* s = GR_Surface_Find(id);
  return s && GR_Texture_DrawGeneral(s->texture, left, top, w, h, x, y, xs, ys, angle * kDegToRad, c1, c2, c3, c4,
                                     alpha);
}

bool GR_Surface_DrawTiled(int32_t id, float x, float y, float xs, float ys, bool htiled, bool vtiled, float left,
                          float top, float w, float h, uint32_t colour, float alpha) {
  Surface* s = GR_Surface_Find(id);
  return s && GR_Texture_DrawTiled(s->texture, 0, 0, x, y, xs, ys, htiled, vtiled, left, top, w, h, colour, alpha);
}
