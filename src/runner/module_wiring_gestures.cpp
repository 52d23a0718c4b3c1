// The wiring of touch gestures: the per-frame update, the built-ins and the
// game-end release.
#include "runner/module_wiring_gestures.h"

#include "input/gesture.h"
#include "input/io_builtins.h"
#include "input/io_dispatch.h"
#include "runner/shutdown.h"

void ModuleWiring_Gestures() {
  IoDispatchHooks io = IO_GetDispatchHooks();
  io.gestureStep = Gesture_Update;
  IO_SetDispatchHooks(io);

  InteractionRegistrars registrars = Interaction_GetRegistrars();
  registrars.gestures = Gesture_RegisterBuiltins;
  Interaction_SetRegistrars(registrars);

  Shutdown_Steps().gestures = Gesture_Shutdown;
}
