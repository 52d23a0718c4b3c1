// The graphics device of the process: the one device (with its immediate
// context: the same object here), the swap chain of the game window and the
// screen's depth buffer; how they are created, resized, rebuilt after device
// loss and released; and GR_D3D_CheckHR, the one report for failed device
// calls. The window layer is reached through the hooks below; until it exists
// the window is a size only and presented frames go to the headless sink.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gpu/gpu_device.h"
#include "platform/gpu/gpu_present.h"

extern GpuDevice* GR_D3D_Device;
extern GpuDevice* GR_D3D_Context;
extern std::shared_ptr<GpuSwapChain> g_SwapChain;
extern bool g_Sync;
extern int g_WindowWidth, g_WindowHeight;
extern int g_ActualDisplayWidth, g_ActualDisplayHeight;

// Screen flags used here.
constexpr uint32_t kScreenFlagBorderless = 0x4000;
constexpr uint32_t kScreenFlagBlitModel = 0x40000;

// What the window layer shares with the graphics layer (the runner block of
// the window: its logical size and the fullscreen wishes).
struct RunnerDisplayBlock {
  int width = 0, height = 0;
  bool fullscreen = false, exclusiveActive = false, borderless = false;
};
RunnerDisplayBlock& GR_D3D_DisplayBlock();
void GR_D3D_GetBlockSize(int* w, int* h);

// Window hooks (set by the window layer; all optional).
struct GraphicsWindowHooks {
  bool (*isMinimised)() = nullptr;
  bool (*getWindowRect)(GpuRect* out) = nullptr;
  // Moves and sizes the window's client area.
  void (*setClientRect)(int x, int y, int w, int h) = nullptr;
};
void GR_D3D_SetWindowHooks(const GraphicsWindowHooks& hooks);
const GraphicsWindowHooks& GR_D3D_WindowHooks();

// The device the next creation makes, unless a test installs a factory (e.g. a
// recording device): the OpenGL device first, the software device when that
// cannot start or when the software device is asked for, by
// GR_D3D_SetDeviceChoice or by the environment variable kGpuDeviceEnv set to
// "software" (the variable set to "opengl" asks for the OpenGL device only:
// no device when it cannot start). The log says which device runs and why.
using GpuDeviceFactory = std::unique_ptr<GpuDevice> (*)();
void GR_D3D_SetDeviceFactory(GpuDeviceFactory factory);
enum class GpuDeviceChoice { Auto, Software, OpenGL };
void GR_D3D_SetDeviceChoice(GpuDeviceChoice choice);
constexpr const char* kGpuDeviceEnv = "VDK_GPU";
void GR_D3D_SetPresentSink(GpuPresentSink* sink);
GpuPresentSink* GR_D3D_PresentSink();

bool GR_D3D_InitDevice(void* window, int width, int height, uint32_t startFlags);
void GR_D3D_CreateDevice();
void GR_D3D_SetupSwapChain(void* window, int width, int height, uint32_t screenFlags);
bool GR_D3D_SwapChainNeedsRecreate(uint32_t screenFlags);
void GR_D3D_RecreateDevice();
void GR_D3D_ReleaseDevice();
void GR_D3D_CheckHR(GpuResult hr, const char* call, const char* file, int line);

void GR_D3D_SetAALevel(int level);
void GR_D3D_SetVSync(bool on);
int GR_D3D_GetAALevel();
int GR_D3D_GetMSAASupport();
int GR_D3D_FeatureLevel();
bool GR_D3D_DeviceReady();
bool GR_D3D_DeviceLost();
bool GR_D3D_TearingSupported();
uint32_t GR_D3D_ScreenFlags();
void GR_D3D_SwapChainSize(int* w, int* h);
// Texture interpolation and keep-aspect settings from the start-up flags.
bool GR_D3D_TextureInterpolation();
bool GR_D3D_KeepAspect();
bool shaders_are_supported();
void* GR_D3D_Window();

// The back buffer, and the depth-stencil buffer of the screen texture.
GpuTexture* GR_D3D_BackBuffer();
GpuTexture* GR_D3D_ScreenDepth();
void GR_D3D_RecreateScreenDepth();
