// The wiring of physics into the runner (module_wiring_physics.cpp).
#pragma once

// The frame's physics stage, the room sequence's body and world steps, the
// game end's world teardown, and the physics module's own hooks (instance
// life, collector, built-in variables). Runs after the objects module
// installed its instance hooks, each pass; chained hooks are wrapped once.
void ModuleWiring_Physics();
