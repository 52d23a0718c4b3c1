// The wiring of the debugging tools into the runner (module_wiring_debug.cpp).
#pragma once

struct GameControlHooks;
struct MiscDebugHooks;

// The profiler's frame steps, stage sections, start, final dump and free.
void ModuleWiring_Debug();
// The "Debug Init Remote Interface" start-up stage: with "-debugserver PORT"
// the debug server listens on loopback (0: a free port, logged) and the link's
// hooks into the frame, the interpreter and the runner are installed; without
// it nothing happens.
void ModuleWiring_DebugInitRemote();
// The debugger's entries of tables that are built elsewhere.
void ModuleWiring_DebugGameHooks(GameControlHooks& hooks);
void ModuleWiring_DebugMiscHooks(MiscDebugHooks& hooks);
