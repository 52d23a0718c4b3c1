// The wiring of dialogs, high scores, the native window handle, and
// game_change with its shared runner block.
#include "runner/module_wiring_dialogs.h"

#include "corelib/misc_builtins.h"
#include "gfx/present.h"
#include "input/dialog.h"
#include "input/game_change.h"
#include "input/highscore.h"
#include "input/io_builtins.h"
#include "platform/window/window.h"
#include "runner/shutdown.h"

namespace {

void* MainWindowHandle() { return Window_NativeHandle(Window_Main()); }
// There is no Direct3D device to hand to extensions: the graphics layer runs
// on its own devices, so scripts always see a null pointer here.
void* NoDevice() { return nullptr; }

// What goes before the old game waits for the new one: sound, the input
// devices, the display and window, buffers and containers, and its temporary
// folder (the old game ends without its end sequence; the new game makes its own).
void GameChangeShutdown() {
  Dialog_Reset();
  const ShutdownSteps& s = Shutdown_Steps();
  for (void (*step)() : {s.audioQuit, s.input, s.device, s.destroyWindow, s.buffers, s.dsContainers,
                         s.temporaryFolders}) {
    if (step != nullptr) step();
  }
}

}  // namespace

bool ModuleWiring_GameChange(const char* workingDirectory, const char* parameters) {
  return Runner_ChangeGame("", parameters, workingDirectory);
}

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

  SharedRunnerBlock_Init();
  GameChange_SetShutdownHook(GameChangeShutdown);
  GR_D3D_SetFirstPresentHook(SharedRunnerBlock_FirstFrame);
}
