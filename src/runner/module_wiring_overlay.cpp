// Wires the debug overlay into the graphics frame, the runner's frame stages
// and the input passes, and hands it what it shows of the runner and game.
#include "runner/module_wiring_overlay.h"

#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay.h"
#include "gfx/frame.h"
#include "input/io_dispatch.h"
#include "input/io_state.h"
#include "runner/command_line.h"
#include "runner/frame.h"
#include "runner/header_chunk.h"
#include "runner/options.h"

namespace {

// The runner's four-part version as its start-up banner prints it.
constexpr int32_t kBannerVersion[4] = {2024, 14, 3, 260};

void BarBegin(const char* label, uint32_t colour) { DebugOverlay_TimingBegin(colour, label); }
void BarEnd() { DebugOverlay_TimingEnd(); }

bool DrawEventEnabled() { return Frame_State().drawEnabled; }
int64_t LastFrameMicros() { return Frame_State().deltaTime; }

bool GameVersion(int32_t version[4], const char** name) {
  if (Header_State().header == nullptr) return false;
  const OptionsState& o = Options_State();
  version[0] = o.versionMajor;
  version[1] = o.versionMinor;
  version[2] = o.versionRevision;
  version[3] = o.versionBuild;
  *name = Header_State().gameName.c_str();
  return true;
}

// "-debug", "-audiodebug" and the options file's "Debug" key record their
// mask words in the settings before graphics start; the overlay's own masks
// start from them.
void OverlayInit() {
  static bool applied = false;
  if (!applied) {
    applied = true;
    const RunnerSettings& settings = Runner_Settings();
    if (settings.overlayFlags != 0) Misc_DebugOverlay().openWindows = settings.overlayFlags;
    if (settings.overlayOwnFlags != 0) Misc_DebugOverlay().minimised = settings.overlayOwnFlags;
  }
  DebugOverlay_Init();
}

}  // namespace

void ModuleWiring_Overlay() {
  GraphicsModuleHooks graphics = GR_D3D_GetModuleHooks();
  graphics.overlayInit = OverlayInit;
  graphics.overlayBeginFrame = DebugOverlay_BeginFrame;
  graphics.overlayEndFrame = DebugOverlay_EndFrame;
  graphics.overlayShutdown = DebugOverlay_Shutdown;
  GR_D3D_SetModuleHooks(graphics);

  FrameSteps& frame = Frame_Steps();
  frame.timingBarBegin = BarBegin;
  frame.timingBarEnd = BarEnd;

  IoDispatchHooks dispatch = IO_GetDispatchHooks();
  dispatch.overlayWantsKeyboard = DebugOverlay_WantsKeyboard;
  dispatch.overlayWantsMouse = DebugOverlay_WantsMouse;
  IO_SetDispatchHooks(dispatch);
  IoHooks io = IO_GetHooks();
  io.overlayChar = DebugOverlay_AddInputCharacter;
  IO_SetHooks(io);

  DebugOverlayHooks hooks;
  hooks.drawEventEnabled = DrawEventEnabled;
  hooks.lastFrameMicros = LastFrameMicros;
  hooks.gameVersion = GameVersion;
  DebugOverlay_SetHooks(hooks);
  DebugOverlay_SetRunnerVersion(kBannerVersion[0], kBannerVersion[1], kBannerVersion[2], kBannerVersion[3]);
}
