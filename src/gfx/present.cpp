// Presentation and pacing.
#include "gfx/present.h"

#include <algorithm>
#include <cmath>

#include "base/console.h"
#include "core/runner_state.h"
#include "gfx/d3d_device.h"
#include "gfx/device_state.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/readback.h"
#include "gfx/vertex_batch.h"
#include "platform/os/os.h"

namespace {

// Puts the finished screen texture on the display and decides how long to wait before doing so.
// GR_D3D_PresentFrame draws the texture, calls GR_D3D_Present, then checks which display the
// window is on and takes over its refresh rate. GR_D3D_Present picks a branch by g_method, may
// call a pacing function first, and passes the device's result to GR_D3D_HandlePresentResult.
// Pacing carries g_lastFrameTime and g_softError from frame to frame, in microseconds, so one
// frame's error corrects the next. Vertical-blank waits are timed in a ring, and too many bad ones
// set g_vblankDisabled.
constexpr int kVBlankRing = 60;
constexpr int kBadWaitLimit = 10;

// 0 presents plainly, 1 uses GR_D3D_PaceFrame, 2 waits for one blank when g_Sync is on, and 3 uses
// GR_D3D_PaceFrameToVBlank.
int g_method = 1;
bool g_limit = true;
int g_targetFps = 60;
int g_syncInterval = 0;
const bool g_allowSoftVSync = true;
float g_refresh = 60.0f, g_compose = 60.0f;
// -1 means no frame has been paced yet.
int64_t g_lastFrameTime = -1;
// Scheduled minus actual end of the last paced frame; negative after a frame that ended late.
int64_t g_softError = 0;
// Part of the period below one microsecond, saved up until it makes a whole one. At 60 fps the
// period is 16666.67, so about 0.67 is added per frame.
double g_fraction = 0.0;
int64_t g_ring[kVBlankRing] = {};
int g_ringIndex = 0, g_ringTail = 0, g_badCount = 0;
bool g_vblankDisabled = false;
int64_t g_vblankPhase = -1;
int64_t g_lastSyncTime = -1;
int64_t g_measuredInterval = 0;
int g_presentCount = 0;
int64_t g_lastWait = 0;
bool g_presentInProgress = false;
int g_currentMonitor = -1;
// Starts one short of 0xFFF, so the first overridden sync is logged and after that one in 4096.
int g_logCounter = 4094;
void (*g_firstPresent)() = nullptr;
void (*g_idleJobs)(int64_t) = nullptr;

// Equal indices mean an empty ring, so the stored times need no clearing.
void EmptyRing() { g_ringIndex = g_ringTail = g_badCount = 0; }

void SleepPrecise(int64_t micros) {
  if (micros > 0) os::SleepMicros(micros);
}

// The 0x200 present flag depends on this and is passed with interval 0, never in exclusive mode.
bool TearingAllowed() { return GR_D3D_TearingSupported() && !GR_D3D_DisplayBlock().exclusiveActive; }

}  // namespace

void GR_D3D_SetTimingMethod(int m) { g_method = std::clamp(m, 0, 3); }
int GR_D3D_GetTimingMethod() { return g_method; }
// A rate of 0 or less becomes 60, which keeps the later divisions by the rate valid.
void GR_D3D_SetFrameRateLimit(bool active, int fps) {
  g_limit = active;
  g_targetFps = fps > 0 ? fps : 60;
}
void GR_D3D_SetSyncInterval(int i) { g_syncInterval = i; }
int GR_D3D_GetSyncInterval() { return g_syncInterval; }
float GR_D3D_RefreshRate() { return g_refresh; }
float GR_D3D_CompositionRate() { return g_compose; }
int GR_D3D_PresentCount() { return g_presentCount; }
int64_t GR_D3D_LastPresentWait() { return g_lastWait; }
bool GR_D3D_VBlankTimingDisabled() { return g_vblankDisabled; }
void GR_D3D_EnableVBlankTiming() { g_vblankDisabled = false; }
// GR_D3D_PresentFrame returns with the flag still set, so the caller has to clear it here.
void GR_D3D_ClearPresentInProgress() { g_presentInProgress = false; }
bool GR_D3D_PresentInProgress() { return g_presentInProgress; }
void GR_D3D_SetFirstPresentHook(void (*hook)()) { g_firstPresent = hook; }
void GR_D3D_SetIdleJobsHook(void (*hook)(int64_t)) { g_idleJobs = hook; }

void GR_D3D_ResetPresentMeasurements() {
  g_lastSyncTime = -1;
  g_measuredInterval = 0;
}

bool GR_D3D_PresentFrame() {
  g_presentInProgress = true;
  GR_D3D_BlitScreenTexture();
  GR_D3D_Present();
  // A present skipped for want of a device or swap chain is not counted, so the hook waits for a
  // frame that reached the device.
  if (g_presentCount == 1 && g_firstPresent) g_firstPresent();
  // Refresh rate of the display the window is on; a change of display starts
  // a graphics reset so the swap chain is rebuilt for it.
  int display = -1;
  if (g_SwapChain && GR_D3D_Device &&
      !Gpu_Failed(GR_D3D_Device->GetContainingOutput(g_SwapChain.get(), &display))) {
    if (display != g_currentMonitor) {
      // The first display found merely replaces the initial -1; a reset is started just for a
      // later change.
      if (g_currentMonitor != -1) GR_D3D_SetResetCountdown(10);
      g_currentMonitor = display;
      // Wait times measured against the old display say nothing about the new one, so
      // vertical-blank timing gets a fresh start.
      g_vblankDisabled = false;
      EmptyRing();
    }
    std::vector<GpuDisplay> displays = Gpu_GetDisplays();
    if (display >= 0 && size_t(display) < displays.size() && displays[size_t(display)].refreshHz > 0) {
      g_refresh = g_compose = displays[size_t(display)].refreshHz;
    }
  }
  return true;
}

void GR_D3D_BlitScreenTexture() {
  if (!GR_D3D_Device || !GR_D3D_ScreenTexture) return;
  GR_D3D_PushRenderTargets();
  // The texture about to be sampled may still be bound as a target, so the slots are emptied until
  // the pop at the end.
  for (int s = 0; s < 4; s++) GR_D3D_SetRenderTarget(s, nullptr, nullptr);
  Matrix4 saved[3], identity;
  for (int i = 0; i < 3; i++) GR_GetMatrix(i, &saved[i]);
  Matrix_Identity(&identity);
  GR_SetMatrices(&identity, &identity, &identity);
  // Changed before DeviceState_Save, so it is set back to 1 by hand after the restore.
  DeviceState_SetRender(12, 0);
  DeviceState_Save();
  DeviceState_SetRender(24, 15);
  DeviceState_SetRender(5, 0);
  DeviceState_SetRender(8, 0);
  DeviceState_SetRender(1, 0);
  int w = 0, h = 0;
  GR_D3D_SwapChainSize(&w, &h);
  GR_D3D_SetViewportAndScissor(0, 0, w, h);
  auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLESTRIP, GR_D3D_ScreenTexture, kBuiltinStride24, 4));
  // With identity matrices, positions from -1 to 1 span the whole viewport. Texture v is 1 at y =
  // -1 and 0 at y = 1, so the first texture row lands at the top.
  const Vertex24 quad[4] = {{0, 1, 0xFFFFFFFF, -1, -1, 0},
                            {0, 0, 0xFFFFFFFF, -1, 1, 0},
                            {1, 1, 0xFFFFFFFF, 1, -1, 0},
                            {1, 0, 0xFFFFFFFF, 1, 1, 0}};
  std::copy(quad, quad + 4, v);
  // Vertices are batched, so they must be drawn before the matrices and states are put back.
  VertexBuilder_Flush();
  GR_SetMatrices(&saved[MATRIX_WORLD], &saved[MATRIX_VIEW], &saved[MATRIX_PROJECTION]);
  DeviceState_Restore();
  DeviceState_SetRender(12, 1);
  GR_D3D_SetViewportAndScissor(0, 0, g_WindowWidth, g_WindowHeight);
  GR_D3D_PopRenderTargets();
}

void GR_D3D_Present() {
  g_lastWait = 0;
  // Returns without presenting, counting or pacing when the reset countdown stands at 1.
  // g_lastWait was zeroed above, so such a frame reports no wait.
  if (GR_D3D_GetResetCountdown() == 1 || !GR_D3D_Device || !g_SwapChain) return;
  GpuDevice* dev = GR_D3D_Device;
  GpuResult r;
  if (g_method == 2) {
    int display = -1;
    if (g_Sync) {
      if (!Gpu_Failed(dev->GetContainingOutput(g_SwapChain.get(), &display))) {
        dev->WaitForVBlank(display);
        r = dev->Present(g_SwapChain.get(), 0, 0);
      } else {
        g_pDebugConsole->Output("Failed to get containing output\n");
        r = dev->Present(g_SwapChain.get(), 0, TearingAllowed() ? 0x200 : 0);
      }
    } else {
      r = dev->Present(g_SwapChain.get(), 0, TearingAllowed() ? 0x200 : 0);
    }
  } else if ((g_method == 1 || g_method == 3) && !g_vblankDisabled) {
    int64_t t0 = Timing_Time();
    bool late = g_method == 3 ? GR_D3D_PaceFrameToVBlank() : GR_D3D_PaceFrame();
    g_lastWait = Timing_Time() - t0;
    int interval = g_Sync ? 1 : 0;
    // A frame that missed its target is not made to wait for the next blank too. Pacing also
    // reports late when the frame limit is off, so with g_syncInterval at 0 such frames go out
    // unsynced even if g_Sync is set.
    if (late && g_syncInterval == 0) {
      interval = 0;
      if (g_Sync) {
        g_logCounter++;
        if ((g_logCounter & 0xFFF) == 0xFFF) {
          g_pDebugConsole->Output("Sync overridden g_SyncInterval %d overflow %d g_AllowSoftVSync %d g_Sync %d\n",
                                  g_syncInterval, int(late), int(g_allowSoftVSync), int(g_Sync));
        }
      }
    }
    r = dev->Present(g_SwapChain.get(), interval, interval == 1 ? 0xC : (TearingAllowed() ? 0x20C : 0xC));
  } else if (g_Sync) {
    r = dev->Present(g_SwapChain.get(), 1, 0xC);
  } else {
    r = dev->Present(g_SwapChain.get(), 0, TearingAllowed() ? 0x20C : 0xC);
  }
  g_presentCount++;
  GR_D3D_HandlePresentResult(r);
}

// Sleeps until the last frame's end plus one period plus the carried error. Returns true if that
// time had already passed or the limit is off.
bool GR_D3D_PaceFrame() {
  if (g_method == 2) return true;
  if (g_method == 3) return GR_D3D_PaceFrameToVBlank();
  int64_t previous = g_lastFrameTime;
  int64_t now = Timing_Time();
  if (g_lastFrameTime == -1) g_lastFrameTime = now;
  float rate = float(g_targetFps);
  // Snaps to the display when the rates nearly match: a target of 60 on a 59.94 Hz display paces
  // at 59.94, so frames do not drift against the refresh.
  if (std::fabs(rate - g_compose) < 1.0f) rate = g_compose;
  double period = 1e6 / double(rate);
  int64_t whole = int64_t(period);
  int64_t bound = int64_t(1e6 / double(g_refresh));
  int64_t prevBase = previous == -1 ? now : previous;
  int64_t target = prevBase + g_softError + whole;
  bool late = false;
  if (GR_D3D_GetResetCountdown() != 1) {
    if (!g_limit) {
      late = true;
    } else if (now >= target) {
      late = true;
    } else {
      SleepPrecise(target - Timing_Time());
    }
  }
  g_fraction += period - double(whole);
  if (g_fraction >= 1.0) {
    g_fraction -= 1.0;
    g_softError += 1;
  }
  int64_t t = Timing_Time();
  g_lastFrameTime = t;
  // With a period of 10000, a last frame at 1000000 and no error, the target is 1010000. Waking at
  // 1010300 stores -300, so the next target is 1010300 - 300 + 10000 = 1020000. The clamp to one
  // refresh stops a long stall from causing a burst of short frames.
  if (previous != -1) g_softError = std::clamp(previous + g_softError + whole - t, -bound, bound);
  return late;
}

bool GR_D3D_PaceFrameToVBlank() {
  if (g_method == 2) return true;
  float vb = 1e6f / g_refresh;
  int64_t now = Timing_Time();
  if (g_lastFrameTime == -1) g_lastFrameTime = now;
  int64_t previous = g_lastFrameTime;
  int64_t period = int64_t(1e6 / double(g_targetFps));
  int64_t target = g_softError + g_lastFrameTime + period;
  int64_t nudge = 0, targetBlank = 0;
  bool haveBlank = false;
  if (g_syncInterval > 0 && g_vblankPhase >= 0) {
    double d = double(target - g_vblankPhase);
    int64_t k = int64_t(d / vb);
    targetBlank = int64_t(double(g_vblankPhase) + double(k) * vb);
    haveBlank = true;
    int64_t past = int64_t(d - double(k) * vb);
    nudge = int64_t((vb * 0.5 - double(past)) * 0.125);
    target += nudge;
  }
  bool late = false;
  if (GR_D3D_GetResetCountdown() != 1) {
    if (!g_limit) {
      late = true;
    } else {
      int64_t margin = int64_t(vb * 0.1);
      // Counts the whole refreshes that fit before the target, less a tenth of a refresh. At 60 Hz
      // and 30 fps with no time used, (33333 - 1666) / 16666.67 is 1.9, so one blank is waited for
      // and the rest slept. A negative count makes the wait return at once.
      int64_t blanks = int64_t(double(target - margin - now) / vb);
      if (blanks == 0 && haveBlank && targetBlank > 0 && now < targetBlank - margin) blanks = 1;
      GR_D3D_WaitVBlanks(int(blanks));
      int64_t t = Timing_Time();
      if (t < target) {
        int64_t rest = std::clamp<int64_t>(target - t, 0, 1000000);
        if (rest > 0) {
          if (g_idleJobs) g_idleJobs(rest);
          // The time is read again because the idle jobs may have used part or all of the wait.
          SleepPrecise(target - Timing_Time());
        }
      } else {
        late = true;
      }
    }
  }
  int64_t t = Timing_Time();
  g_lastFrameTime = t;
  // Stores target minus actual end as in GR_D3D_PaceFrame, but limited to one frame period instead
  // of one refresh.
  g_softError = std::clamp(previous + g_softError - t + nudge + period, -period, period);
  return late;
}

bool GR_D3D_WaitVBlanks(int count) {
  if (count <= 0) return true;
  // A wait should take no more than one refresh; 10 percent is allowed on top, so at 60 Hz the
  // limit is about 18333 microseconds.
  double limit = 1.1 * 1e6 / g_refresh;
  int display = -1;
  if (!GR_D3D_Device || !g_SwapChain || Gpu_Failed(GR_D3D_Device->GetContainingOutput(g_SwapChain.get(), &display))) {
    g_pDebugConsole->Output("Vsync timing not supported in this output configuration - reverting to sleep-based timing\n");
    EmptyRing();
    // Stays set until the window changes display or GR_D3D_EnableVBlankTiming is called.
    g_vblankDisabled = true;
    return true;
  }
  for (int i = 0; i < count; i++) {
    int64_t t0 = Timing_Time();
    GpuResult r = GR_D3D_Device->WaitForVBlank(display);
    int64_t d = Timing_Time() - t0;
    if (r != kGpuOk) {
      g_pDebugConsole->Output("Error 0x%08x waiting for vblank\n", unsigned(r));
      g_badCount++;
    }
    int next = (g_ringIndex + 1) % kVBlankRing;
    // One slot stays free to tell full from empty, so the ring holds 59 times. The oldest leaves
    // g_badCount if it was too long, before its slot is released.
    if (next == g_ringTail) {
      if (double(g_ring[g_ringTail]) > limit) g_badCount--;
      g_ringTail = (g_ringTail + 1) % kVBlankRing;
    }
    g_ring[g_ringIndex] = d;
    if (double(d) > limit) g_badCount++;
    g_ringIndex = next;
    if (g_badCount >= kBadWaitLimit) {
      g_pDebugConsole->Output("Vsync wait times out of bounds - reverting to sleep based timing\n");
      g_vblankDisabled = true;
      EmptyRing();
    }
  }
  return true;
}

int64_t GR_D3D_GetPresentInterval() {
  // The device keeps no frame statistics, so there is no measured interval.
  return -1;
}

void GR_D3D_HandlePresentResult(GpuResult hr) {
  // A lost device is recreated whole; an invalid call rebuilds just the swap chain, at its current
  // size, and the screen texture.
  if (hr == kGpuErrDeviceRemoved || hr == kGpuErrDeviceReset) {
    GR_D3D_RecreateDevice();
  } else if (hr == kGpuErrInvalidCall) {
    int w = 0, h = 0;
    GR_D3D_SwapChainSize(&w, &h);
    GR_D3D_SetupSwapChain(GR_D3D_Window(), w, h, GR_D3D_ScreenFlags());
    GR_D3D_RecreateScreenTexture();
  } else if (hr == kGpuErrWasStillDrawing) {
    // The queue was full: the frame is dropped.
  } else {
    GR_D3D_CheckHR(hr, "", __FILE__, __LINE__);
  }
}
