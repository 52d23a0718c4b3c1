// InitVDKFunctions: the registration of every module's built-in functions,
// triggered by the header chunk in the first pass over the data file. Modules
// add their registration functions to a group at start-up; the groups run in
// their fixed order, each announced on the start-up log console ("Game..",
// "Math..", ...), then "Fini\n". Within a group registrars run in the order
// they were added, so the lead's wiring fixes the order of the built-in table.
#pragma once

enum class BuiltinGroup {
  kGame,
  kMath,
  kGraphic,
  kFile,
  kResource,
  kInteraction,
  k3D,
  kParticle,
  kMisc,
  kTime,
  kDS,
  kSound,
  kPhysics,
  kGamepad,
  kBuffers,     // buffers, then vertex buffers
  kNetworking,
  kShaders,     // shaders, then vertex formats
  kPellam,      // platform built-ins, stubs, layer/tilemap/tile built-ins
  kMultiplayer, // rollback, then the live-wallpaper link
  kCount
};

using BuiltinRegistrar = void (*)();

// Adds a registrar to a group (a registrar added twice runs twice).
void Builtins_AddRegistrar(BuiltinGroup group, BuiltinRegistrar registrar);
// Forgets every registrar (tests).
void Builtins_ClearRegistrars();
// The group's announcement text ("Math..").
const char* Builtins_GroupName(BuiltinGroup group);

// Runs every group in order with its announcement, then writes "Fini\n".
void InitVDKFunctions();
