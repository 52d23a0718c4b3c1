// Device creation, the swap chain, device loss and the failure report.
#include "gfx/d3d_device.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/console.h"
#include "platform/os/os.h"
#include "core/builtin_variables.h"
#include "gfx/device_state.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/present.h"
#include "gfx/vertex_batch.h"
#include "gfx/vertex_buffer.h"

// Creates the graphics device and its swap chain, rebuilds them when settings change or the device
// is removed, and turns failed graphics calls into a report. GR_D3D_InitDevice runs the start-up
// order: device, swap chain, default textures, vertex objects, then the multisample probe.
// GR_D3D_SetupSwapChain resizes the present chain or replaces it, depending on how the wanted
// settings compare with those recorded at its creation. Everything shares file-level state without
// locks, and the recorded window, size and flags let GR_D3D_RecreateDevice rebuild without
// arguments.
GpuDevice* GR_D3D_Device = nullptr;
// The same object as GR_D3D_Device; both are borrowed from g_device and must be changed together
// with it.
GpuDevice* GR_D3D_Context = nullptr;
std::shared_ptr<GpuSwapChain> g_SwapChain;
bool g_Sync = true;
int g_WindowWidth = 0, g_WindowHeight = 0;
int g_ActualDisplayWidth = 0, g_ActualDisplayHeight = 0;

namespace {

// The report buffer size; longer reports are cut.
constexpr size_t kReportBytes = 1024;

std::unique_ptr<GpuDevice> g_device;
GpuDeviceFactory g_factory = nullptr;
GpuDeviceChoice g_choice = GpuDeviceChoice::Auto;
GpuPresentSink* g_sink = nullptr;
GpuHeadlessSink g_headless;
GraphicsWindowHooks g_window;
RunnerDisplayBlock g_block;
std::shared_ptr<GpuTexture> g_screenDepth;

int g_featureLevel = 0;
// Set by GR_D3D_CheckHR and cleared by GR_D3D_CreateDevice; while it is set, further failures are
// not reported.
bool g_deviceLost = false;
bool g_deviceReady = false;
// Each supported sample count is its own bit, so counts 2, 4 and 8 together give 14.
int g_msaaMask = 0;
int g_aaLevel = 0;
void* g_windowHandle = nullptr;
// The size last asked for, kept even when no chain could be made for it.
int g_chainWidth = 0, g_chainHeight = 0;
uint32_t g_screenFlags = 0;
int g_restrictOutput = -1;
bool g_legacy = false;
// This and g_flagsAtCreation hold what the current chain was built with, so a later change of
// setting shows up as a difference.
bool g_vsyncAtCreation = false;
uint32_t g_flagsAtCreation = 0;
bool g_tearing = false;
bool g_interpolate = false;
bool g_keepAspect = false;

void Log(const char* text) { g_pDebugConsole->Output("%s", text); }

void UnbindTargets() {
  if (GR_D3D_Device) GR_D3D_Device->OMSetRenderTargets(0, nullptr, nullptr);
}

// Without a hook the window is taken to sit at 0,0 with the recorded size, and the call cannot
// fail.
bool WindowRect(GpuRect* r) {
  if (g_window.getWindowRect) return g_window.getWindowRect(r);
  *r = GpuRect{0, 0, g_WindowWidth, g_WindowHeight};
  return true;
}

// The display the window overlaps most (-1 when none overlaps).
int ChooseOutput() {
  GpuRect w;
  bool haveRect = WindowRect(&w);
  if (!haveRect) Log("The window's rectangle could not be read - the first display will be used\n");
  std::vector<GpuDisplay> displays = Gpu_GetDisplays();
  if (displays.empty()) {
    Log("No displays are reported - the swap chain is not restricted to one\n");
    return -1;
  }
  int best = -1;
  long bestOverlap = 0;
  for (size_t i = 0; haveRect && i < displays.size(); i++) {
    const GpuDisplay& d = displays[i];
    // The width both rectangles share: a window from 100 to 900 on a display from 0 to 800 gives
    // 800 - 100 = 700. It is negative when they lie apart.
    long iw = long(std::min(w.right, d.right)) - std::max(w.left, d.left);
    long ih = long(std::min(w.bottom, d.bottom)) - std::max(w.top, d.top);
    // Both sides must be positive before multiplying: -50 by -20 would otherwise count as an
    // overlap of 1000.
    long overlap = iw > 0 && ih > 0 ? iw * ih : 0;
    // Being strict, this keeps the lower-numbered display on a tie.
    if (overlap > bestOverlap) {
      bestOverlap = overlap;
      best = int(i);
      g_pDebugConsole->Output("Window overlaps with output %u (%s) by %ld pixels\n", unsigned(i), d.name.c_str(), overlap);
      if (i == 0) {
        g_ActualDisplayWidth = d.right;
        g_ActualDisplayHeight = d.bottom;
      }
    }
  }
  // Reached when nothing overlaps and also when the rectangle could not be read. Display 0 is then
  // used, so -1 is returned only when no displays are reported.
  if (best < 0) {
    Log("The window lies on no display - using the first display\n");
    best = 0;
    g_ActualDisplayWidth = displays[0].right;
    g_ActualDisplayHeight = displays[0].bottom;
  }
  g_pDebugConsole->Output("Restricting swap chain to display %d: %s\n", best, displays[size_t(best)].name.c_str());
  return best;
}

}  // namespace

RunnerDisplayBlock& GR_D3D_DisplayBlock() { return g_block; }
void GR_D3D_GetBlockSize(int* w, int* h) {
  *w = g_block.width;
  *h = g_block.height;
}
void GR_D3D_SetWindowHooks(const GraphicsWindowHooks& hooks) { g_window = hooks; }
const GraphicsWindowHooks& GR_D3D_WindowHooks() { return g_window; }
void GR_D3D_SetDeviceFactory(GpuDeviceFactory f) { g_factory = f; }
void GR_D3D_SetPresentSink(GpuPresentSink* sink) { g_sink = sink; }
// Falls back to the headless sink, so the result is not null. The sink is read when a chain is
// created; setting another one later leaves the existing chain as it was.
GpuPresentSink* GR_D3D_PresentSink() { return g_sink ? g_sink : &g_headless; }

// Only negative results count as failures; positive status codes pass silently.
void GR_D3D_CheckHR(GpuResult hr, const char* call, const char* file, int line) {
  if (hr >= 0 || g_deviceLost) return;
  const char* name = file ? file : "";
  // Picks the later separator of either kind. The separator itself stays at the front of the
  // reported name.
  const char* slash = std::max(std::strrchr(name, '/'), std::strrchr(name, '\\'));
  if (slash) name = slash;
  char text[kReportBytes];
  int n = std::snprintf(text, sizeof text, "Win32 function failed: HRESULT: 0x%x\n\nCall: %s at line %d in file %s",
                        unsigned(hr), call ? call : "", line, name);
  bool onlyLog = false;
  if (hr == kGpuErrDeviceRemoved) {
    // Set before the report goes out, so failing calls made while a message box is up do not open
    // another.
    g_deviceLost = true;
    GpuResult reason = GR_D3D_Device ? GR_D3D_Device->DeviceRemovedReason() : kGpuOk;
    // snprintf returns the length it wanted, not what it wrote. A value of 1024 or more means the
    // text was cut, and text + n would point outside the buffer.
    if (n > 0 && size_t(n) < sizeof text) {
      std::snprintf(text + n, sizeof text - size_t(n), "\nDevice lost - reason: 0x%x\n", unsigned(reason));
    }
    // When the device gives no more specific reason than the removal itself, the report goes to
    // the log instead of a message box.
    onlyLog = reason == kGpuErrDeviceRemoved;
  }
  if (!onlyLog && Variable_BuiltIn_Hooks().showMessageBox) {
    Variable_BuiltIn_Hooks().showMessageBox(text);
  } else {
    g_pReleaseConsole->Output("%s\n", text);
  }
}

void GR_D3D_SetDeviceChoice(GpuDeviceChoice choice) { g_choice = choice; }

// The OpenGL device, or the software device with the reason logged.
static std::unique_ptr<GpuDevice> ChooseDevice() {
  GpuDeviceChoice choice = g_choice;
  const char* why = "it was asked for";
  // The environment is consulted only for Auto, so a choice made in code wins over the variable.
  if (choice == GpuDeviceChoice::Auto) {
    std::optional<std::string> env = os::GetEnv(kGpuDeviceEnv);
    if (env && *env == "software") {
      choice = GpuDeviceChoice::Software;
      why = "VDK_GPU=software asks for it";
    } else if (env && *env == "opengl") {
      choice = GpuDeviceChoice::OpenGL;
    } else if (env && !env->empty()) {
      // An unrecognised value leaves the choice at Auto; an empty one is treated as unset.
      g_pDebugConsole->Output("Graphics: VDK_GPU=%s is not \"software\" or \"opengl\" - ignored\n", env->c_str());
    }
  }
  if (choice == GpuDeviceChoice::Software) {
    g_pDebugConsole->Output("Graphics: using the software device: %s\n", why);
    return Gpu_CreateSoftwareDevice();
  }
  std::string whyNot;
  std::unique_ptr<GpuDevice> device = Gpu_CreateOpenGLDevice(&whyNot);
  if (device) return device;
  // An explicit request for OpenGL gets no fallback and yields null, while Auto goes on to the
  // software device.
  if (choice == GpuDeviceChoice::OpenGL) {
    g_pReleaseConsole->Output("Graphics: %s - no device (only the OpenGL device was asked for)\n", whyNot.c_str());
    return nullptr;
  }
  g_pDebugConsole->Output("Graphics: %s: using the software device\n", whyNot.c_str());
  return Gpu_CreateSoftwareDevice();
}

void GR_D3D_CreateDevice() {
  g_deviceLost = false;
  // A factory, when set, overrides both the device choice and the environment variable.
  g_device = g_factory ? g_factory() : ChooseDevice();
  GR_D3D_Device = GR_D3D_Context = g_device.get();
  if (!GR_D3D_Device) return;
  g_featureLevel = GR_D3D_Device->FeatureLevel();
  GpuAdapterDesc adapter = GR_D3D_Device->Adapter();
  g_pDebugConsole->Output("Graphics: using the %s device (%s)\n", adapter.software ? "software" : "hardware",
                          adapter.description.c_str());
}

bool GR_D3D_InitDevice(void* window, int width, int height, uint32_t flags) {
  g_aaLevel = 0;
  // Must come before the swap chain is set up, which records g_Sync as the setting it was built
  // with.
  g_Sync = (flags & 2) != 0;
  GR_D3D_CreateDevice();
  // The chain takes the recorded screen flags; the flags parameter of this function is a separate
  // set of bits.
  GR_D3D_SetupSwapChain(window, width, height, g_screenFlags);
  GR_D3D_UpdateMaxTextureSize();
  GR_D3D_RecreateDefaultTextures();
  VertexBuilder_CreateDeviceObjects();
  DeviceState_MarkDirty(~0u);
  // The function returns true even without a device, so callers learn of that from this flag.
  g_deviceReady = GR_D3D_Device != nullptr;
  g_interpolate = (flags & 8) != 0;
  g_keepAspect = (flags & 16) != 0;
  g_msaaMask = 0;
  if (GR_D3D_Device) {
    // Colour support sets bits and depth support then clears them, leaving counts that work for
    // both. Colour at 2, 4 and 8 gives 14; depth at only 2 and 4 removes 8 and leaves 6.
    for (int n : {2, 4, 8, 16}) {
      uint32_t levels = 0;
      GR_D3D_CheckHR(GR_D3D_Device->CheckMultisampleQualityLevels(GpuFormat::RGBA8, n, &levels),
                     "GR_D3D_Device->CheckMultisampleQualityLevels", __FILE__, __LINE__);
      if (levels > 0) g_msaaMask |= n;
    }
    for (int n : {2, 4, 8, 16}) {
      uint32_t levels = 0;
      GR_D3D_CheckHR(GR_D3D_Device->CheckMultisampleQualityLevels(GpuFormat::D24S8, n, &levels),
                     "GR_D3D_Device->CheckMultisampleQualityLevels", __FILE__, __LINE__);
      if (levels == 0) g_msaaMask &= ~n;
    }
  }
  GraphicsResetM();
  return true;
}

// Needs a live device, which it calls without a check; GR_D3D_SetupSwapChain asks only when both
// device and chain exist.
bool GR_D3D_SwapChainNeedsRecreate(uint32_t flags) {
  if (g_Sync != g_vsyncAtCreation) {
    g_pDebugConsole->Output("VSync setting changed (was: %d, want: %d) - need to recreate swap chain\n",
                            int(g_vsyncAtCreation), int(g_Sync));
    return true;
  }
  if (flags != g_flagsAtCreation) {
    g_pDebugConsole->Output("Screen flags changed (was: 0x%08X, want: 0x%08X) - need to recreate swap chain\n",
                            g_flagsAtCreation, flags);
    return true;
  }
  bool wantExclusive = g_block.fullscreen && !g_block.borderless;
  if (g_SwapChain && g_SwapChain->fullscreen != wantExclusive) {
    g_pDebugConsole->Output("Fullscreen state changed (was: %d, want: %d) - need to recreate swap chain\n",
                            int(g_SwapChain->fullscreen), int(wantExclusive));
    return true;
  }
  // Exclusive fullscreen and the blit model each call for the legacy kind of chain, so switching
  // either can force a new one.
  bool needLegacy = wantExclusive || (flags & kScreenFlagBlitModel);
  if (needLegacy != g_legacy) {
    g_pDebugConsole->Output("Swapchain API type changed (was legacy: %d, need legacy: %d) - need to recreate swap chain\n",
                            int(g_legacy), int(needLegacy));
    return true;
  }
  int display = -1;
  GpuResult r = GR_D3D_Device->GetContainingOutput(g_SwapChain.get(), &display);
  if (r == kGpuErrNotCurrentlyAvailable) {
    Log("Swap chain display not currently available (window spanning displays?) - will recreate\n");
    return true;
  }
  // Any other failure keeps the present chain, since the display check cannot be completed.
  if (Gpu_Failed(r)) {
    g_pDebugConsole->Output("Warning: GetContainingOutput failed with HRESULT 0x%08X\n", unsigned(r));
    return false;
  }
  // The display under the window's centre decides.
  GpuRect w;
  if (!WindowRect(&w)) return false;
  int cx = (w.left + w.right) / 2, cy = (w.top + w.bottom) / 2;
  std::vector<GpuDisplay> displays = Gpu_GetDisplays();
  int nearest = 0;
  for (size_t i = 0; i < displays.size(); i++) {
    const GpuDisplay& d = displays[i];
    // Right and bottom edges are exclusive, so a centre exactly on a shared border belongs to one
    // display. A centre outside them all leaves display 0.
    if (cx >= d.left && cx < d.right && cy >= d.top && cy < d.bottom) {
      nearest = int(i);
      break;
    }
  }
  return nearest != g_restrictOutput;
}

void GR_D3D_SetupSwapChain(void* window, int width, int height, uint32_t flags) {
  g_windowHandle = window;
  // The request is recorded before the early returns below, so a minimised window or a missing
  // device still leaves the latest values for a later rebuild.
  g_screenFlags = flags;
  g_WindowWidth = width;
  g_WindowHeight = height;
  g_chainWidth = width;
  g_chainHeight = height;
  if (!GR_D3D_Device) return;
  if (g_window.isMinimised && g_window.isMinimised()) {
    Log("Not recreating swapchain as current window is minimised\n");
    return;
  }
  if (width < 1 || height < 1) {
    g_pDebugConsole->Output("Not recreating swapchain as requested dimensions (%d) by (%d) are invalid\n", width, height);
    return;
  }
  if (g_SwapChain && !GR_D3D_SwapChainNeedsRecreate(flags)) {
    // The back buffer is unbound first so that it is not a render target while it is being
    // resized.
    UnbindTargets();
    g_pDebugConsole->Output("Resizing swap chain to %d by %d...\n", width, height);
    GR_D3D_Device->ResizeBuffers(g_SwapChain.get(), width, height);
    bool wantExclusive = g_block.fullscreen && !g_block.borderless;
    if (wantExclusive) {
      GpuResult r = GR_D3D_Device->SetFullscreenState(g_SwapChain.get(), true);
      // Occluded is a status and not a failure code, so it needs its own test to count as not
      // having entered fullscreen.
      if (Gpu_Failed(r) || r == kGpuStatusOccluded) {
        g_pDebugConsole->Output("Couldn't set app to fullscreen (HRESULT: 0x%08X). Will try again later...\n", unsigned(r));
        g_block.exclusiveActive = false;
      } else {
        Log("Successfully set fullscreen state during resize\n");
        g_block.exclusiveActive = true;
      }
    } else {
      GR_D3D_Device->SetFullscreenState(g_SwapChain.get(), false);
      g_block.exclusiveActive = false;
    }
    // This resize follows the fullscreen change, and its result is the one that decides whether
    // the device must be rebuilt.
    GpuResult r = GR_D3D_Device->ResizeBuffers(g_SwapChain.get(), width, height);
    if (r == kGpuErrDeviceRemoved) {
      // The rebuild calls this function again with no chain, which takes the creation branch and
      // does the closing steps, so nothing is left to do here.
      GR_D3D_RecreateDevice();
      return;
    }
    GR_D3D_CheckHR(r, "", __FILE__, __LINE__);
  } else {
    if (g_SwapChain) {
      Log("Destroying swap chain for recreation\n");
      // DXGI requires a swap chain to leave exclusive fullscreen before it is released, and this
      // order follows that rule.
      if (g_SwapChain->fullscreen) {
        Log("Exiting fullscreen before destroying swap chain\n");
        GR_D3D_Device->SetFullscreenState(g_SwapChain.get(), false);
      }
      UnbindTargets();
      GR_D3D_Device->Flush();
      g_SwapChain.reset();
      g_restrictOutput = -1;
      g_legacy = false;
    }
    UnbindTargets();
    GR_D3D_Device->Flush();
    if (flags & kScreenFlagBlitModel) {
      g_tearing = false;
      Log("Presents wait for the display's refresh with the blit model - frame rate may be capped to the refresh rate\n");
    } else {
      g_tearing = true;  // presents never wait for the software device
      Log("Presents do not wait for the display's refresh - variable refresh rate displays will work correctly\n");
    }
    g_restrictOutput = ChooseOutput();
    g_pDebugConsole->Output("Creating swap chain at %d by %d\n", width, height);
    bool wantExclusive = g_block.fullscreen && !g_block.borderless;
    g_legacy = wantExclusive || (flags & kScreenFlagBlitModel);
    GpuSwapChainDesc d;
    d.width = width;
    d.height = height;
    // DXGI's flip model needs at least two buffers; the blit model works with one.
    d.bufferCount = (flags & kScreenFlagBlitModel) ? 1 : 2;
    d.sink = GR_D3D_PresentSink();
    d.output = g_restrictOutput;
    GpuResult r = GR_D3D_Device->CreateSwapChain(d, &g_SwapChain);
    GR_D3D_CheckHR(r, "pDXGIFactory->CreateSwapChain", __FILE__, __LINE__);
    if (g_SwapChain && wantExclusive) {
      g_block.exclusiveActive = !Gpu_Failed(GR_D3D_Device->SetFullscreenState(g_SwapChain.get(), true));
    } else {
      g_block.exclusiveActive = false;
    }
    // Recorded only on creation. Updating these on a resize would hide a changed setting from
    // GR_D3D_SwapChainNeedsRecreate.
    g_vsyncAtCreation = g_Sync;
    g_flagsAtCreation = flags;
  }
  // Both branches meet here, because a resize also needs the viewport set to the new size and the
  // back buffer bound again after UnbindTargets.
  if (g_SwapChain && g_SwapChain->backBuffer) {
    GpuTexture* bb = g_SwapChain->backBuffer.get();
    GpuViewport vp{0, 0, float(bb->Width()), float(bb->Height()), 0, 1};
    GR_D3D_Device->RSSetViewport(vp);
    g_pDebugConsole->Output("Setting viewport to %d by %d\n\n", bb->Width(), bb->Height());
    GR_D3D_Device->OMSetRenderTargets(1, &bb, nullptr);
    const float black[4] = {0, 0, 0, 1};
    GR_D3D_Device->ClearRenderTarget(bb, black);
  }
  GR_D3D_ClearRequestedWindowSize();
  GR_D3D_ResetPresentMeasurements();
}

static void ReleaseDeviceObjects() {
  // Needs the device still alive: callers drop the swap chain before this and the device after it.
  UnbindTargets();
  if (GR_D3D_Device) GR_D3D_Device->Flush();
  GR_Surface_FreeAllHook();
  GR_D3D_FreeDefaultTextures();
  VertexBuilder_ReleaseDeviceObjects();
  // Frozen script vertex buffers hold device buffers of their own; none may
  // outlive the device that made it.
  VertexBuffer_ReleaseAllDevice();
  GR_Shader_ReleaseAllHook();
  // The bindings go first: a flush re-binds a texture it finds still bound,
  // which would make objects on the device being released.
  GR_D3D_ClearRenderTargetStack();
  GR_Texture_FlushAll(true);
  DeviceState_ReleaseObjects();
  g_screenDepth.reset();
  g_deviceReady = false;
}

void GR_D3D_RecreateDevice() {
  // Teardown goes from chain to objects to device, then rebuilding follows the start-up order. The
  // multisample mask and antialiasing level from GR_D3D_InitDevice are kept, not probed again.
  g_SwapChain.reset();
  g_restrictOutput = -1;
  g_legacy = false;
  ReleaseDeviceObjects();
  // Cleared before the owner lets go, so neither pointer refers to a destroyed device.
  GR_D3D_Device = GR_D3D_Context = nullptr;
  g_device.reset();
  GR_D3D_CreateDevice();
  GR_D3D_SetupSwapChain(g_windowHandle, g_chainWidth, g_chainHeight, g_screenFlags);
  GR_D3D_RecreateDefaultTextures();
  VertexBuilder_CreateDeviceObjects();
  // Shaders were released with the old device, so they are restored only once the new one exists.
  GR_Shader_RestoreAllHook();
  // The new device has none of the earlier state, so all of it is marked to be sent again.
  DeviceState_MarkDirty(~0u);
  g_deviceReady = GR_D3D_Device != nullptr;
}

void GR_D3D_ReleaseDevice() {
  g_SwapChain.reset();
  g_restrictOutput = -1;
  g_legacy = false;
  // Skipped without a device, so a second call finds nothing more to release.
  if (GR_D3D_Device) ReleaseDeviceObjects();
  GR_D3D_Device = GR_D3D_Context = nullptr;
  g_device.reset();
  g_deviceReady = false;
}

// Expects a single sample count: with mask 6, level 4 is kept and level 8 becomes 0. One shared
// bit is enough to pass.
void GR_D3D_SetAALevel(int level) { g_aaLevel = (level != 0 && (level & g_msaaMask) != 0) ? level : 0; }
// Takes effect at the next GR_D3D_SetupSwapChain, which sees the difference from g_vsyncAtCreation
// and builds a new chain.
void GR_D3D_SetVSync(bool on) { g_Sync = on; }
int GR_D3D_GetAALevel() { return g_aaLevel; }
int GR_D3D_GetMSAASupport() { return g_msaaMask; }
int GR_D3D_FeatureLevel() { return g_featureLevel; }
bool GR_D3D_DeviceReady() { return g_deviceReady; }
bool GR_D3D_DeviceLost() { return g_deviceLost; }
bool GR_D3D_TearingSupported() { return g_tearing; }
uint32_t GR_D3D_ScreenFlags() { return g_screenFlags; }
void GR_D3D_SwapChainSize(int* w, int* h) {
  *w = g_chainWidth;
  *h = g_chainHeight;
}
bool GR_D3D_TextureInterpolation() { return g_interpolate; }
bool GR_D3D_KeepAspect() { return g_keepAspect; }
bool shaders_are_supported() { return true; }
void* GR_D3D_Window() { return g_windowHandle; }

// Borrowed from the chain and null without one; fetch it again after GR_D3D_SetupSwapChain instead
// of keeping it.
GpuTexture* GR_D3D_BackBuffer() { return g_SwapChain ? g_SwapChain->backBuffer.get() : nullptr; }
GpuTexture* GR_D3D_ScreenDepth() { return g_screenDepth.get(); }

void GR_D3D_RecreateScreenDepth() {
  // The old buffer goes first, so without a device or screen texture the result is no depth
  // buffer, not one of a stale size.
  g_screenDepth.reset();
  if (!GR_D3D_Device || !GR_D3D_ScreenTexture) return;
  GpuTextureDesc d;
  // Sides are raised to at least 1, so an empty screen texture still asks for a valid size.
  d.width = std::max(GR_D3D_ScreenTexture->width, 1);
  d.height = std::max(GR_D3D_ScreenTexture->height, 1);
  d.format = GpuFormat::D24S8;
  d.bindFlags = kGpuBindDepthStencil;
  GR_D3D_CheckHR(GR_D3D_Device->CreateTexture2D(d, nullptr, 0, &g_screenDepth), "GR_D3D_Device->CreateTexture2D",
                 __FILE__, __LINE__);
}
