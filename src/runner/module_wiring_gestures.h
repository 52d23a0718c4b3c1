// The wiring of touch gestures into the runner (module_wiring_gestures.cpp).
#pragma once

// The mouse pass's gesture step, the gesture rows at the end of the
// interaction built-ins and the game-end release. Once per process.
void ModuleWiring_Gestures();
