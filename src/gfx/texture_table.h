// The texture table: every image the engine draws from is one entry (data
// file pages, run-time images, surfaces), its index the texture handle that
// sprites, fonts, tile sets and scripts keep. An entry owns its GPUTexture.
// This module also holds the texture drawing primitives that turn a texture,
// a part of it, or a texture-page entry (a sprite frame) into textured quads
// in the immediate batch. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class GPUTexture;

struct TextureEntry {
  GPUTexture* texture = nullptr;  // owned unless `placeholder`
  int16_t width = 0, height = 0;  // size of the image as drawn
  float recipWidth = 1.0f, recipHeight = 1.0f;  // 1 / size of the GPU texture
  int16_t pageWidth = 0, pageHeight = 0;
  int32_t generatedMips = 0;
  int32_t pageNumber = -1;  // index in the data file's page chunk; -1 run time
  int32_t fileNumber = 0;
  int32_t group = -1;
  int32_t loadError = 0;
  bool inUse = false;
  bool placeholder = false;
  bool onDemand = false;
};

// A texture-page entry of the data file (eleven signed 16-bit fields).
#pragma pack(push, 1)
struct TPE {
  int16_t x, y, w, h;        // source rectangle on the page
  int16_t xoffset, yoffset;  // target x, y inside the untrimmed frame
  int16_t CropWidth, CropHeight;  // target size
  int16_t ow, oh;            // bounding (frame) size
  int16_t tp;                // texture table index, or kTpeWideTexture
};
#pragma pack(pop)

// An entry made at run time may point at a texture whose index does not fit
// the 16-bit field of the file layout: its `tp` then holds this marker and
// the table keeps the full index for that entry (by its address) until the
// entry is forgotten. Always read and write the field through these, so an
// index is never cut to 16 bits and aliased onto another texture.
constexpr int16_t kTpeWideTexture = INT16_MIN;
void TPE_SetTexture(TPE* tpe, int texture);
// The entry's texture index; -1 for a wide marker the table does not know
// (a data file's entry with that value points at nothing).
int TPE_Texture(const TPE* tpe);
// Drops the full index kept for the entry (before its memory goes away).
void TPE_Forget(const TPE* tpe);

// Reserves a slot (marked in use) and returns its index: a freed run-time
// slot when there is one, else a new one at the end. Constant time.
int GR_Texture_AllocEntry();
int GR_Texture_AddFromBlob(const uint8_t* image, int32_t size, bool allowScaling);
int GR_Texture_CreateFromBlob(const uint8_t* image, int32_t size);
int GR_Texture_CreateFromPixels(int width, int height, const uint8_t* pixels, size_t bytes, int format, int flags);
int GR_Texture_CreateFromAlpha(int width, int height, const uint8_t* alpha);
int GR_Texture_CreateRenderTarget(int width, int height, bool renderTarget, int format);
void GR_Texture_Free(int index);
void GR_Texture_FreeAll();
void GR_Texture_ClearTable();
int GR_Texture_Count();
TextureEntry* GR_Texture_Exists(int index);
bool GR_Texture_EnsureLoaded(int index, bool assumeLoaded, bool force, bool synchronous, bool groupAware);
TextureEntry* GR_Texture_Get(int index, bool assumeLoaded, bool force, bool synchronous, bool groupAware);
GPUTexture* GR_Texture_GetGPU(int index);
float GR_Texture_GetUVWidth(int index);
float GR_Texture_GetUVHeight(int index);
bool GR_Surface_FormatIsSupported(int format);

// What the data file records of a texture page besides its image.
struct TexturePageInfo {
  bool allowScaling = true;  // bit 0 of the page's flags
  int32_t pageNumber = -1;   // its index in the page chunk; -1 makes a run-time entry
  int32_t fileNumber = 0;    // names its file in a dynamic texture group
  int32_t generatedMips = 0;
  int width = 0, height = 0;  // declared size, taken while the page has no image
};

// The entry point for a decoded data-file texture page: the encoded page
// (PNG or another supported image) as it lies in the data file, which must
// outlive the entry. A data-file entry keeps its slot when its texture is
// freed (sprites and fonts hold its index), and is loaded again on its next
// use. Returns the texture index.
int Texture_AddPage(const uint8_t* image, size_t size, const TexturePageInfo& info = {});

// Draw depth (the z of every vertex written here), clamped to +-16000.
void GR_SetDepth(float z);
// The depth as given, without the clamp (gpu_set_depth).
void GR_SetDepthUnclamped(float z);
float GR_ClampDepth(float z);
float GR_GetDepth();
// The current draw alpha (0..1) the plain draws use; the draw state keeps it
// (quantised to its alpha byte) in step with its own.
void GR_SetDrawAlpha(float alpha);
float GR_GetDrawAlpha();
// The corner-id switch (shader_enable_corner_id): quad corners carry their
// index in the lowest bits of red and blue.
void GR_Draw_SetCornerId(bool on);
bool GR_Draw_CornerId();
// Corner colours (top-left, top-right, bottom-right, bottom-left) of a
// textured quad from a 0xBBGGRR colour and an alpha (0..1, truncated to a
// byte). The set is shared: valid until the next call.
const uint32_t* GR_Draw_QuadColours(uint32_t colour, float alpha);

bool GR_Texture_Draw(int index, float x, float y);
bool GR_TPE_Draw(TPE* tpe, float x, float y);
bool GR_Texture_DrawExt(int index, float xo, float yo, float x, float y, float xs, float ys, float angle,
                        uint32_t colour, float alpha);
bool GR_TPE_DrawExt(TPE* tpe, float xo, float yo, float x, float y, float xs, float ys, float angle,
                    uint32_t colour, float alpha);
bool GR_Texture_DrawPart(int index, float left, float top, float w, float h, float x, float y, float xs, float ys,
                         float angle, uint32_t colour, float alpha);
bool GR_TPE_DrawPart(TPE* tpe, float left, float top, float w, float h, float x, float y, float xs, float ys,
                     float angle, uint32_t colour, float alpha);
bool GR_Texture_DrawGeneral(int index, float left, float top, float w, float h, float x, float y, float xs,
                            float ys, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha);
bool GR_TPE_DrawGeneral(TPE* tpe, float left, float top, float w, float h, float x, float y, float xs, float ys,
                        float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha);
bool GR_TPE_DrawPos(TPE* tpe, float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
                    uint32_t colour, float alpha);
bool GR_Texture_DrawTiled(int index, float xo, float yo, float x, float y, float xs, float ys, bool htiled,
                          bool vtiled, float areaLeft, float areaTop, float areaWidth, float areaHeight,
                          uint32_t colour, float alpha);
bool GR_TPE_DrawTiled(TPE* tpe, float xo, float yo, float x, float y, float xs, float ys, bool htiled, bool vtiled,
                      float, float, float, float, uint32_t colour, float alpha);
// The room-space bounding box (left, top, right, bottom) of the pixels a draw
// can change now: the viewport cut by the scissor, through the current
// matrices. False when no device or the projection is not a flat one.
bool GR_GetVisibleRegion(float out[4]);
// Corners top-left, top-right, bottom-right, bottom-left; texture rectangle
// (left u, top v, right u, bottom v).
bool GR_DrawTexturedQuad(GPUTexture* t, const float* corners, const float* uv, const uint32_t* colours);
void GR_SetViewOrtho(float x, float y, float w, float h, float angle);
// Whether the view is a plain 2D one (the camera layer installs the test;
// without it every view is).
void GR_SetCamera2DHook(bool (*is2D)());
bool GR_SpriteCullingOff();
void GR_SetSpriteCullingOff(bool off);
