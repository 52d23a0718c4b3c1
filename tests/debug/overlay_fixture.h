// A graphics layer over a recording software device with the debug overlay
// wired into its frame, for the overlay's tests. No GUI settings file is
// written. Frames are driven with Frame(): begin, optional work, end.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "base/console.h"
#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay.h"
#include "debug/overlay/overlay_views.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/present.h"
#include "gfx/render_state.h"
#include "platform/gpu/gpu_present.h"
#include "platform/gpu/gpu_recording.h"
#include "support/capture_console.h"

// SetUp swaps in capturing consoles, the overlay's frame hooks, a recording device and a headless
// sink, and then starts the graphics layer. Frame then runs the overlay through the same begin and
// end calls as a real frame. TearDown puts back the saved consoles and hooks.
class OverlayFixture : public ::testing::Test {
 public:
  static constexpr int kW = 320, kH = 240;

  static std::unique_ptr<GpuDevice> MakeRecording() {
    auto d = std::make_unique<GpuRecordingDevice>(Gpu_CreateSoftwareDevice());
    // Keeps a plain pointer for the tests to inspect. The returned unique_ptr is the owner, so
    // Recording() is usable only while that device lives.
    Recording() = d.get();
    return d;
  }
  static GpuRecordingDevice*& Recording() {
    static GpuRecordingDevice* device = nullptr;
    return device;
  }

  void SetUp() override {
    savedDebug = g_pDebugConsole;
    savedRelease = g_pReleaseConsole;
    g_pDebugConsole = &debug;
    g_pReleaseConsole = &release;
    Misc_ResetState();
    DebugOverlay_ResetForTests();
    DebugOverlay_SetSettingsFile(nullptr);
    GraphicsModuleHooks hooks = GR_D3D_GetModuleHooks();
    // Saved before the four overlay entries are replaced. The other hooks stay as the graphics
    // layer had them.
    saved = hooks;
    hooks.overlayInit = DebugOverlay_Init;
    hooks.overlayBeginFrame = DebugOverlay_BeginFrame;
    hooks.overlayEndFrame = DebugOverlay_EndFrame;
    hooks.overlayShutdown = DebugOverlay_Shutdown;
    GR_D3D_SetModuleHooks(hooks);
    DebugOverlayHooks overlay;
    // Reads the flag at each call, so a test can switch the draw event off between frames.
    overlay.drawEventEnabled = [] { return DrawEnabled(); };
    DebugOverlay_SetHooks(overlay);
    DrawEnabled() = true;
    // Factory, sink and display size go in ahead of GR_D3D_Init, so that it starts with them.
    GR_D3D_SetDeviceFactory(MakeRecording);
    GR_D3D_SetPresentSink(&sink);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{kW, kH};
    GR_D3D_SetResetCountdown(0);
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(GR_D3D_Init(nullptr, kW, kH, 0));
  }
  void TearDown() override {
    // The overlay is reset first, while the graphics layer is still up.
    DebugOverlay_ResetForTests();
    GR_D3D_Shutdown();
    GR_D3D_SetModuleHooks(saved);
    DebugOverlay_SetHooks(DebugOverlayHooks{});
    GR_D3D_SetDeviceFactory(nullptr);
    // The sink is a member of this fixture, so the graphics layer must not keep its address.
    GR_D3D_SetPresentSink(nullptr);
    Misc_ResetState();
    // Restored last, so that output during the shutdown still goes to the capturing consoles.
    g_pDebugConsole = savedDebug;
    g_pReleaseConsole = savedRelease;
  }

  static bool& DrawEnabled() {
    static bool enabled = true;
    return enabled;
  }

  // One GPU frame; `work` runs between its begin and its end.
  void Frame(const std::function<void()>& work = {}) {
    GR_D3D_BeginFrame();
    // Calling an empty std::function throws, so a frame without work skips the call.
    if (work) work();
    GR_D3D_EndFrame(false);
  }

  CaptureConsole debug, release;
  tagIConsole* savedDebug = nullptr;
  tagIConsole* savedRelease = nullptr;
  GraphicsModuleHooks saved;
  GpuHeadlessSink sink{""};
};
