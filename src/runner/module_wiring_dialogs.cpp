// The wiring of dialogs, high scores and the native window handle.
#include "runner/module_wiring_dialogs.h"

#include "corelib/misc_builtins.h"
#include "input/dialog.h"
#include "input/highscore.h"
#include "input/io_builtins.h"
#include "platform/window/window.h"
#include "runner/shutdown.h"

namespace {

void* MainWindowHandle() { return Window_NativeHandle(Window_Main()); }
// There is no Direct3D device to hand to extensions: the graphics layer runs
// on its own devices, so scripts always see a null pointer here.
void* NoDevice() { return nullptr; }

}  // namespace

void ModuleWiring_Dialogs() {
  InteractionRegistrars registrars = Interaction_GetRegistrars();
  registrars.dialogs = Dialog_RegisterBuiltins;
  Interaction_SetRegistrars(registrars);

  Highscore_Reset();
  Shutdown_Steps().highScores = Highscore_Save;

  MiscWindowHooks window;
  window.windowHandle = MainWindowHandle;
  window.windowDevice = NoDevice;
  Misc_SetWindowHooks(window);
}
