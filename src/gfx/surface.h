// Surfaces: off-screen images that scripts and the engine draw into and then
// draw, copy or read back, known by int32 id; each owns a colour texture
// entry and (while the depth switch is on) a depth texture entry. This module
// also keeps the render-target stack behind surface_set_target and
// surface_reset_target, which saves and restores viewport, view and targets.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct Surface {
  int32_t id = 0;
  int32_t texture = -1;       // colour texture entry
  int32_t depthTexture = -1;  // -1 without a depth buffer
  int32_t width = 0, height = 0;
};

// The "none" value of the application surface id.
constexpr int32_t kNoApplicationSurface = int32_t(0xFEEEDEAD);

int32_t GR_Surface_Create(int width, int height, int32_t id, int format);
void GR_Surface_Free(int32_t id, bool force);
void GR_Surface_FreeAll();
Surface* GR_Surface_ReleaseTextures(int32_t id);
bool GR_Surface_Resize(int32_t id, int width, int height);
bool GR_Surface_Exists(int32_t id);
Surface* GR_Surface_Find(int32_t id);
// Calls fn for every surface in id order with its id and colour texture.
void GR_Surface_ForEach(void (*fn)(void* user, int32_t id, int32_t texture), void* user);
int32_t GR_Surface_GetWidth(int32_t id);
int32_t GR_Surface_GetHeight(int32_t id);
int GR_Surface_GetFormat(int32_t id);
int32_t GR_Surface_GetTexture(int32_t id);
int32_t GR_Surface_GetDepthTexture(int32_t id);
bool GR_Surface_HasDepth(int32_t id);
bool GR_Surface_InUse(int32_t id);
bool GR_Surface_SetTarget(int stage, int32_t id, int32_t depthId);
bool GR_Surface_ResetTarget();
int32_t GR_Surface_GetTarget();
int32_t GR_Surface_GetDepthTarget();
int32_t GR_Surface_GetTargetExt(int stage);
int GR_Surface_StackCount();
// A w x h block of RGBA pixels, the part outside the surface zero; empty when
// the surface cannot be read, when the rectangle misses it, or when the block
// would be larger than any surface can be (kSurfaceMaxReadSide a side).
std::vector<uint8_t> GR_Surface_Screenshot_Part(int32_t id, int x, int y, int w, int h);
// Cuts a rectangle to the surface's pixels; false (rectangle unchanged) when
// the surface does not exist or nothing of the rectangle is left.
bool GR_Surface_ClampRect(int32_t id, int* x, int* y, int* w, int* h);
// The largest texture side a device holds: a read-back block wider or higher
// than this cannot be the picture of a surface.
constexpr int kSurfaceMaxReadSide = 16384;
const char* GR_Surface_FormatName(int format);
bool GR_Surface_IsValidFormat(int format);
void GR_Surface_SetDepthEnabled(bool on);
void GR_Surface_SetApplicationSurface(int32_t id, int width, int height);
int32_t GR_Surface_ApplicationSurface();

bool GR_Surface_Draw(int32_t id, float x, float y);
bool GR_Surface_DrawExt(int32_t id, float x, float y, float xs, float ys, float angleDegrees, uint32_t colour,
                        float alpha);
bool GR_Surface_DrawStretched(int32_t id, float x, float y, float w, float h, uint32_t colour, float alpha);
bool GR_Surface_DrawPart(int32_t id, float left, float top, float w, float h, float x, float y, float xs, float ys,
                         uint32_t colour, float alpha);
bool GR_Surface_DrawGeneral(int32_t id, float left, float top, float w, float h, float x, float y, float xs,
                            float ys, float angleDegrees, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                            float alpha);
bool GR_Surface_DrawTiled(int32_t id, float x, float y, float xs, float ys, bool htiled, bool vtiled, float left,
                          float top, float w, float h, uint32_t colour, float alpha);

// The room renderer's view setup for a surface (view x, y, w, h, angle);
// without it the view and projection of a plain 2D view are set.
void GR_Surface_SetViewSetupHook(void (*setup)(float x, float y, float w, float h, float angle));
