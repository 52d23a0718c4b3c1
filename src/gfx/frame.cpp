// The GPU frame lifecycle and the graphics reset.
#include "gfx/frame.h"

#include <algorithm>

#include "base/console.h"
#include "core/runner_state.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/device_state.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/shader.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

// Set by GR_D3D_BeginFrame and cleared by GR_D3D_EndFrame, so repeated calls do not begin or end
// the overlay and batch twice.
int g_frameOpen = 0;
int64_t g_frameEndTime = 0;
int64_t g_presentTime = 0;
int g_countdown = 0;
// A pending window size, with -1 for none. It waits here until GraphicsResetM or
// GR_D3D_ApplyRequestedWindowSize uses it.
int g_requestedW = -1, g_requestedH = -1;
// Windowed size to return to after fullscreen. GraphicsResetM uses it once and sets it back to -1.
int g_savedW = -1, g_savedH = -1;
int g_initialW = 0, g_initialH = 0;
// Lasts for one reset: GraphicsResetM clears it at the end.
bool g_keepPosition = false;
int g_screenW = 0, g_screenH = 0;
// The last viewport set through this code, as x, y, width and height, so that a caller can read it
// and restore it.
int g_viewport[4] = {0, 0, 0, 0};
GraphicsModuleHooks g_modules;
void* g_window = nullptr;
int g_yFlip = 1;
// Texture-table index of the 1 x 1 white texture untextured primitives draw with.
int g_whitePixel = -1;

}  // namespace

// Replaces the whole set, so a hook left empty in the new one falls back to the built-in
// behaviour.
void GR_D3D_SetModuleHooks(const GraphicsModuleHooks& hooks) { g_modules = hooks; }
const GraphicsModuleHooks& GR_D3D_GetModuleHooks() { return g_modules; }
// Runs the hook or the built-in release, not both, so an installed hook takes over the whole job.
void GR_Surface_FreeAllHook() {
  if (g_modules.surfaceFreeAll) g_modules.surfaceFreeAll();
  else GR_Surface_FreeAll();
}
void GR_Shader_ReleaseAllHook() {
  if (g_modules.shaderReleaseAll) g_modules.shaderReleaseAll();
  else Shader_ReleaseAllDevice();
}
void GR_Shader_RestoreAllHook() {
  if (g_modules.shaderRestoreAll) g_modules.shaderRestoreAll();
  else Shader_RestoreAllDevice();
}

int GR_D3D_YFlipSign() { return g_yFlip; }
// Reduced to 1 or -1, with zero counting as 1, since it is passed on as a sign when the view is
// built.
void GR_D3D_SetYFlipSign(int sign) { g_yFlip = sign < 0 ? -1 : 1; }

int GR_D3D_GetResetCountdown() { return g_countdown; }
void GR_D3D_SetResetCountdown(int n) { g_countdown = n; }
// Stores the size and touches neither window nor swap chain.
void GR_D3D_RequestWindowSize(int w, int h) {
  g_requestedW = w;
  g_requestedH = h;
}
void GR_D3D_ClearRequestedWindowSize() { g_requestedW = g_requestedH = -1; }
void GR_D3D_SetSavedWindowedSize(int w, int h) {
  g_savedW = w;
  g_savedH = h;
}
void GR_D3D_SetInitialWindowedSize(int w, int h) {
  g_initialW = w;
  g_initialH = h;
}
void GR_D3D_SetKeepPosition(bool keep) { g_keepPosition = keep; }
bool GR_D3D_FrameOpen() { return g_frameOpen != 0; }
int64_t GR_D3D_FrameEndTime() { return g_frameEndTime; }
int64_t GR_D3D_PresentTime() { return g_presentTime; }

bool GR_D3D_Init(void* window, int width, int height, uint32_t flags) {
  RunnerDisplayBlock& block = GR_D3D_DisplayBlock();
  // With no display size known, the requested size is adopted and the clamp below changes nothing.
  // With a block of 1280 by 720, a request for 1920 by 1080 is cut to 1280 by 720.
  if (block.width <= 0 || block.height <= 0) {
    block.width = width;
    block.height = height;
  }
  width = std::min(width, block.width);
  height = std::min(height, block.height);
  g_screenW = width;
  g_screenH = height;
  g_window = window;
  // Keeps an initial size that was set before this call.
  if (g_initialW <= 0) GR_D3D_SetInitialWindowedSize(width, height);
  // A failed device does not end the setup. Steps that need the device test for it, and the result
  // is returned at the end.
  bool result = GR_D3D_InitDevice(window, width, height, flags);
  Matrix4 identity;
  Matrix_Identity(&identity);
  GR_SetMatrix(MATRIX_WORLD, identity);
  RenderState().Init();
  if (GR_D3D_Device) {
    VertexBuilder_SetUserShader(nullptr);
    DeviceState_Init();
    RenderState().SetState(RS_ALPHABLENDENABLE, 1);
    GR_D3D_SetTexture(0, nullptr);
    RenderState().SetAllTexFilters(GR_D3D_TextureInterpolation());
    VertexBuilder_Flush();
    // Pushes the states set above to the device, so it has to follow them.
    RenderState().ApplyAll();
  }
  GR_D3D_Clear(0, 1.0f, 0, 7);
  if (GR_D3D_Device) {
    VertexBuilder_Flush();
    g_viewport[0] = g_viewport[1] = 0;
    g_viewport[2] = g_WindowWidth;
    g_viewport[3] = g_WindowHeight;
    GR_D3D_SetViewportAndScissor(0, 0, g_WindowWidth, g_WindowHeight);
  }
  GR_D3D_SetDefaultView(0, 0, float(g_WindowWidth), float(g_WindowHeight), 0);
  // Created again only when the old texture is gone, so calling this more than once does not pile
  // up textures. Each byte of the pixel is 0xFF, so channel order does not matter.
  if (g_whitePixel < 0 || !GR_Texture_Exists(g_whitePixel)) {
    const uint32_t white = 0xFFFFFFFF;
    g_whitePixel = GR_Texture_CreateFromPixels(1, 1, reinterpret_cast<const uint8_t*>(&white), 4, 6, 0);
  }
  if (GR_D3D_Device && g_modules.overlayInit) g_modules.overlayInit();
  return result;
}

int GR_D3D_WhitePixelTexture() { return g_whitePixel; }

// May be called again in an open frame: the stage textures and render target are then left alone
// and it still returns true.
bool GR_D3D_BeginFrame() {
  if (!GR_D3D_Device) return false;
  GR_D3D_ClearPresentInProgress();
  if (!g_frameOpen) {
    GR_D3D_ResetStageTextures();
    GR_D3D_SetRenderTarget(0, GR_D3D_ScreenTexture, GR_D3D_ScreenTexture);
    g_frameOpen = 1;
    if (g_modules.overlayBeginFrame) g_modules.overlayBeginFrame();
  }
  return true;
}

bool GR_D3D_EndFrame(bool present) {
  if (!GR_D3D_Device) return false;
  if (g_frameOpen) {
    // The overlay ends before the flush so that anything it put in the batch still goes out with
    // this frame.
    if (g_modules.overlayEndFrame) g_modules.overlayEndFrame();
    VertexBuilder_Flush();
    VertexBuilder_EndFrame();
    g_frameOpen = 0;
  }
  g_frameEndTime = Timing_Time();
  if (present) {
    int64_t t = Timing_Time();
    GR_D3D_PresentFrame();
    // Time spent presenting without the wait: a start of 1000, an end of 5000 and a wait of 3000
    // give 1000.
    g_presentTime = Timing_Time() - GR_D3D_LastPresentWait() - t;
  } else {
    // A frame that is not presented is still paced, and its present time counts as 0.
    GR_D3D_PaceFrame();
    g_presentTime = 0;
  }
  return true;
}

bool GR_D3D_ResetGraphics() {
  // All surfaces go before the display is rebuilt. GR_D3D_ResetDisplay on its own keeps them.
  GR_Surface_FreeAllHook();
  GR_D3D_ResetDisplay();
  GR_D3D_Clear(0, 1.0f, 0, 7);
  RenderState().ApplyAll();
  return true;
}

bool GR_D3D_ResetDisplay() {
  GraphicsResetM();
  return true;
}

// Settles the size first, then sets up the swap chain and window, then rebuilds what depends on
// them. Sizes come from a pending request, the saved windowed size, the display or the current
// window.
void GraphicsResetM() {
  RunnerDisplayBlock& block = GR_D3D_DisplayBlock();
  GR_D3D_EnableVBlankTiming();
  bool fs = block.fullscreen;
  bool requested = g_requestedW >= 0 && g_requestedH >= 0;
  bool restoreStyle;
  // Back in windowed mode with a saved size: a new request wins, otherwise the saved size becomes
  // the request. Either way the saved size is used up.
  if (!fs && g_savedW >= 0) {
    restoreStyle = true;
    if (!requested) {
      g_requestedW = g_savedW;
      g_requestedH = g_savedH;
      requested = true;
    }
    g_savedW = g_savedH = -1;
  } else {
    restoreStyle = block.exclusiveActive;
  }
  // Fullscreen that is already exclusive keeps its current size, and a pending request is ignored
  // for now.
  bool stayExclusive = fs && restoreStyle;
  int curW = g_WindowWidth, curH = g_WindowHeight;
  int targetW = requested && !stayExclusive ? g_requestedW : curW;
  int targetH = requested && !stayExclusive ? g_requestedH : curH;
  bool unchanged = (targetW == curW && targetH == curH) || stayExclusive;
  // With the same size there is no reason to move the window, so its position is kept.
  if (unchanged) g_keepPosition = true;
  if (!fs) {
    if (!requested && !unchanged) {
      block.width = g_initialW;
      block.height = g_initialH;
    }
  } else if (!stayExclusive) {
    // Entering fullscreen takes the size of the first display, or the current window size if no
    // display is reported.
    std::vector<GpuDisplay> displays = Gpu_GetDisplays();
    if (!displays.empty()) {
      curW = displays[0].right - displays[0].left;
      curH = displays[0].bottom - displays[0].top;
    }
    block.width = curW;
    block.height = curH;
    g_ActualDisplayWidth = curW;
    g_ActualDisplayHeight = curH;
    // A borderless window must be moved to cover the display even when its size has not changed.
    if (block.borderless) g_keepPosition = false;
  }
  if (requested && !stayExclusive && !fs) {
    curW = g_requestedW;
    curH = g_requestedH;
  }
  const GraphicsWindowHooks& hooks = GR_D3D_WindowHooks();
  if (!fs) {
    // Must come before the block below, which copies the initial size into the display block and
    // the swap chain size.
    if (requested) GR_D3D_SetInitialWindowedSize(g_requestedW, g_requestedH);
    if (!unchanged) {
      block.width = g_initialW;
      block.height = g_initialH;
      curW = block.width;
      curH = block.height;
    }
    GR_D3D_SetupSwapChain(g_window, curW, curH, GR_D3D_ScreenFlags());
    GpuRect r;
    if (g_keepPosition) {
      // Keeps the top left corner and sets just the size; without the hooks the window is left
      // alone.
      if (hooks.getWindowRect && hooks.getWindowRect(&r) && hooks.setClientRect) {
        hooks.setClientRect(r.left, r.top, block.width, block.height);
      }
    } else {
      g_pDebugConsole->Output("Resizing window...");
      std::vector<GpuDisplay> displays = Gpu_GetDisplays();
      if (!displays.empty() && hooks.setClientRect) {
        const GpuDisplay& m = displays[0];
        // Centres on the first display: from 0 to 1920 with a width of 1280 gives x = 320. The + 1
        // rounds an odd remainder up.
        int x = m.left + (m.right - m.left - curW + 1) / 2;
        int y = m.top + (m.bottom - m.top - curH + 1) / 2;
        hooks.setClientRect(x, y, curW, curH);
      }
    }
  } else {
    if (requested && !stayExclusive) GR_D3D_SetInitialWindowedSize(g_requestedW, g_requestedH);
    // Here the window is resized before the swap chain is set up, the reverse of the windowed
    // path.
    if (!g_keepPosition) {
      g_pDebugConsole->Output("Resizing fullscreen window...");
      if (hooks.setClientRect) hooks.setClientRect(0, 0, curW, curH);
    }
    GR_D3D_SetupSwapChain(g_window, curW, curH, GR_D3D_ScreenFlags());
  }
  g_keepPosition = false;
  GR_D3D_RecreateScreenTexture();
  // Clamps to the display block, so the block's size has to be settled by now.
  GR_D3D_SetScreenSize(curW, curH);
  GR_D3D_Clear(0, 1.0f, 0, 7);
  // A request ignored by exclusive fullscreen stays pending for a later reset.
  if (!stayExclusive) GR_D3D_ClearRequestedWindowSize();
}

// Resizes the window in place without rebuilding the swap chain. It does nothing in fullscreen,
// without a request or when the window's position cannot be read, and the request stays pending
// afterwards.
void GR_D3D_ApplyRequestedWindowSize() {
  RunnerDisplayBlock& block = GR_D3D_DisplayBlock();
  if (block.fullscreen || block.exclusiveActive || g_requestedW < 0) return;
  const GraphicsWindowHooks& hooks = GR_D3D_WindowHooks();
  GpuRect r;
  if (!hooks.getWindowRect || !hooks.getWindowRect(&r)) return;
  if (hooks.setClientRect) hooks.setClientRect(r.left, r.top, g_requestedW, g_requestedH);
  GR_D3D_SetScreenSize(g_requestedW, g_requestedH);
}

void GR_D3D_SetScreenSize(int width, int height) {
  const RunnerDisplayBlock& block = GR_D3D_DisplayBlock();
  width = std::min(width, block.width);
  height = std::min(height, block.height);
  // Compared after clamping, so asking for more than the display block allows does not redo the
  // viewport and view each time.
  if (width == g_screenW && height == g_screenH) return;
  g_screenW = width;
  g_screenH = height;
  if (GR_D3D_Device) {
    VertexBuilder_Flush();
    g_viewport[0] = g_viewport[1] = 0;
    g_viewport[2] = width;
    g_viewport[3] = height;
    GR_D3D_SetViewportAndScissor(0, 0, width, height);
  }
  GR_D3D_SetDefaultView(0, 0, float(width), float(height), 0);
}

void GR_D3D_GetScreenSize(int* width, int* height) {
  *width = g_screenW;
  *height = g_screenH;
}

// View rectangle, cull bounds and matrices are set from the same values, so that culling agrees
// with what is drawn.
void GR_D3D_SetDefaultView(float x, float y, float w, float h, float angle) {
  GR_SetViewRect(ViewRect{x, y, w, h, angle});
  GR_SetCullBounds(x, y, w, h, angle);
  Matrix4 view, proj;
  Matrix_BuildScreenView(&view, &proj, x, y, w, h, angle, GR_D3D_YFlipSign());
  GR_SetMatrices(nullptr, &view, &proj);
}

void GR_D3D_SetViewport(int x, int y, int w, int h) {
  if (!GR_D3D_Device) return;
  // Queued vertices were meant for the old viewport, so they go out before it changes.
  VertexBuilder_Flush();
  g_viewport[0] = x;
  g_viewport[1] = y;
  g_viewport[2] = w;
  g_viewport[3] = h;
  GR_D3D_SetViewportAndScissor(x, y, w, h);
}

void GR_D3D_GetViewport(int* x, int* y, int* w, int* h) {
  *x = g_viewport[0];
  *y = g_viewport[1];
  *w = g_viewport[2];
  *h = g_viewport[3];
}

// The white texture and the surfaces are released while the device still exists. Resetting the
// index lets a later GR_D3D_Init create the texture again.
void GR_D3D_Shutdown() {
  if (g_whitePixel >= 0) GR_Texture_Free(g_whitePixel);
  g_whitePixel = -1;
  GR_Surface_FreeAllHook();
  if (g_modules.overlayShutdown) g_modules.overlayShutdown();
  GR_D3D_ReleaseDevice();
  g_frameOpen = 0;
}
