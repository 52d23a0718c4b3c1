// The GPU frame: graphics start-up (GR_D3D_Init), the begin and end of each
// frame, the graphics reset with its countdown, the window-mode application
// (GraphicsResetM), the screen size with the default 2D view, the viewport,
// and shutdown. The runner host's main loop calls, once per frame:
//   at the start: if countdown == 1 -> GR_D3D_ResetGraphics(), countdown = 0;
//                 while countdown > 1 -> GR_D3D_ApplyRequestedWindowSize(), countdown - 1;
//   GR_D3D_BeginFrame(); ... update and draw ...; GR_D3D_EndFrame(present).
// Main thread only.
#pragma once

#include <cstdint>

bool GR_D3D_Init(void* window, int width, int height, uint32_t startFlags);
bool GR_D3D_BeginFrame();
bool GR_D3D_EndFrame(bool present);
bool GR_D3D_ResetGraphics();
void GraphicsResetM();
bool GR_D3D_ResetDisplay();
void GR_D3D_ApplyRequestedWindowSize();
void GR_D3D_SetScreenSize(int width, int height);
void GR_D3D_GetScreenSize(int* width, int* height);
void GR_D3D_SetDefaultView(float x, float y, float w, float h, float angle);
void GR_D3D_SetViewport(int x, int y, int w, int h);
void GR_D3D_GetViewport(int* x, int* y, int* w, int* h);
void GR_D3D_Shutdown();

// The reset countdown: 0 nothing pending, 1 reset at the next frame start
// (and this frame is not presented), N > 1 after N - 1 more frames.
int GR_D3D_GetResetCountdown();
void GR_D3D_SetResetCountdown(int n);
// Requested, saved and initial windowed sizes (-1, -1 when none).
void GR_D3D_RequestWindowSize(int w, int h);
void GR_D3D_ClearRequestedWindowSize();
void GR_D3D_SetSavedWindowedSize(int w, int h);
void GR_D3D_SetInitialWindowedSize(int w, int h);
void GR_D3D_SetKeepPosition(bool keep);
bool GR_D3D_FrameOpen();
int64_t GR_D3D_FrameEndTime();
int64_t GR_D3D_PresentTime();
// Texture index of the 1 x 1 white texture made at start-up (-1 before).
int GR_D3D_WhitePixelTexture();
// Sign multiplied into the projection height of the default view (+1 or -1).
int GR_D3D_YFlipSign();
void GR_D3D_SetYFlipSign(int sign);

// Modules above the device reached through hooks they install: freeing every
// surface, and releasing / restoring the shaders' device objects.
struct GraphicsModuleHooks {
  void (*surfaceFreeAll)() = nullptr;
  void (*shaderReleaseAll)() = nullptr;
  void (*shaderRestoreAll)() = nullptr;
  // The debug overlay: set up with the device, a GPU frame's begin and end
  // (the end before the present), and the device's release.
  void (*overlayInit)() = nullptr;
  void (*overlayBeginFrame)() = nullptr;
  void (*overlayEndFrame)() = nullptr;
  void (*overlayShutdown)() = nullptr;
};
void GR_D3D_SetModuleHooks(const GraphicsModuleHooks& hooks);
const GraphicsModuleHooks& GR_D3D_GetModuleHooks();
void GR_Surface_FreeAllHook();
void GR_Shader_ReleaseAllHook();
void GR_Shader_RestoreAllHook();
