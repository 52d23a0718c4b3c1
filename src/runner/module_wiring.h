// The one place where the runner connects the modules linked into the program:
// which registration routine runs in which built-in group, which hooks of one
// module another module fills, the stages of start-up that existing modules
// own, the steps of each pass that read the command line, and the module
// finalisers of the end sequence.
//
// A module that is not part of the program leaves its hooks empty; each seam
// answers neutrally while empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Adds every module's registrar to its built-in group, in the table's order.
void ModuleWiring_AddBuiltinRegistrars();
// Fills the seams between modules (once per process).
void ModuleWiring_InstallHooks();
// Fills the runner stage hooks whose owners exist.
void ModuleWiring_InstallStageHooks();
// Hands the settings of the parsed command line to the modules that keep a
// copy (each pass, after the command line was read).
void ModuleWiring_ApplySettings();
// The module start-up steps of early initialisation (each pass).
void ModuleWiring_EarlyInit();
// The game modules (window, input, drawing, fonts, cameras, rooms): their
// registrars, and their hooks, chunk readers and frame, game-end and shutdown
// steps (module_wiring_game.cpp).
void ModuleWiring_AddGameRegistrars();
void ModuleWiring_InstallGameHooks();
// Run-time sprite loading: the URL seams to the HTTP module and the image
// decoders' jobs to the job manager (module_wiring_sprites.cpp).
void ModuleWiring_Sprites();

// An entry of a hook table that the program leaves empty on purpose, by its
// byte offset in the table, and why. The wiring test fails on any other empty
// entry of the tables it checks (the platform hooks and the error reporter's
// hooks).
struct UnsetHook {
  const char* table;
  size_t offset;
  const char* why;
};
const std::vector<UnsetHook>& ModuleWiring_UnsetOnPurpose();

// Between the wiring files: ds_exists for a container type number (1 map,
// 2 list, 3 stack, 4 queue, 5 grid, 6 priority), the handle hooks, and the
// type built-ins' registrar.
bool ModuleWiring_DsExists(int32_t index, int32_t dsType);
void ModuleWiring_InstallHandleHooks();
using ModuleRegistrar = void (*)();
ModuleRegistrar ModuleWiring_TypeRegistrar();
