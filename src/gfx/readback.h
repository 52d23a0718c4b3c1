// Device-side pixel transfers and the device viewport: reading a rectangle of
// a texture or of the screen texture, reading and writing depth buffers,
// writing a texture region, the format-support check, the region copy behind
// surface_copy, and the calls that set the device viewport and scissor.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>

class GPUTexture;

// New pixel blocks (w x h x pixel size), outside parts zero; null when the
// rectangle lies wholly outside or the texture has no device resources.
std::unique_ptr<uint8_t[]> GR_D3D_ReadTexturePixels(GPUTexture* t, int x, int y, int w, int h);
// A rectangle of a texture that must lie wholly inside it (frame pixels of a
// texture page, copies of a sprite's textures); null when it does not, or when
// the pixels cannot be read back.
std::unique_ptr<uint8_t[]> GR_D3D_GetTexturePixels(GPUTexture* t, int x, int y, int w, int h);
std::unique_ptr<uint8_t[]> GR_D3D_ReadScreenPixels(int x, int y, int w, int h, int* format);
// The screen pixel at (x, y) as 0xAABBGGRR; false when it cannot be read.
bool GR_D3D_GetScreenPixel(int x, int y, uint32_t* value);
std::unique_ptr<float[]> GR_D3D_ReadDepthPixels(GPUTexture* d);
bool GR_D3D_WriteDepthPixels(const float* values, GPUTexture* d);
void GR_D3D_WriteTexturePixels(const uint8_t* pixels, GPUTexture* t, int x, int y, int w, int h);
bool GR_D3D_CheckFormatSupport(int surfaceFormat);
void GR_D3D_CopySurfaceRegion(GPUTexture* dest, int x, int y, GPUTexture* src, int sx, int sy, int w, int h);

void GR_D3D_SetViewportAndScissor(int x, int y, int w, int h);
void GR_D3D_SetScissor(int x, int y, int w, int h);
void GR_D3D_GetDeviceViewport(int* x, int* y, int* w, int* h);
void GR_D3D_GetScissor(int* x, int* y, int* w, int* h);
