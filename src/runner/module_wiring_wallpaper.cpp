// The wiring of the live-wallpaper link.
#include "runner/module_wiring_wallpaper.h"

#include "io/wallpaper.h"
#include "io/wallpaper_link.h"
#include "runner/builtin_groups.h"
#include "runner/extension_loader.h"
#include "runner/frame.h"
#include "runner/runner.h"
#include "runner/window_messages.h"

namespace {

// Joins the wallpaper code and the runner through function pointers, all set in one call:
// built-ins, mode and mouse answers, the start-up connect and two frame steps.
void StartLink() { NetworkManager_Create(); }

}  // namespace

void ModuleWiring_Wallpaper() {
  Builtins_AddRegistrar(BuiltinGroup::kMultiplayer, Wallpaper_RegisterBuiltins);

  WallpaperHooks hooks;
  hooks.isWallpaperMode = Extension_IsWallpaperMode;
  hooks.hookDesktopMouse = Window_HookMouse;
  Wallpaper_SetHooks(hooks);

  Runner_Hooks().startWallpaperLink = StartLink;
  // Changes a copy and sets it back, so steps wired earlier stay.
  FrameSteps frame = Frame_Steps();
  frame.wallpaperService = NetworkManager_ProcessFrame;
  frame.windowOccluded = Window_IsCovered;
  Frame_SetSteps(frame);
}
