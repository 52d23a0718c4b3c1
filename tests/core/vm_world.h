// The interpreter's world torn down as after a game: scripts, code units,
// calls, globals and objects gone, so that the next load starts from nothing
// another run made (the ds tables are the caller's to empty).
#pragma once

#include "core/call.h"
#include "core/code.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/script.h"

inline void VmWorld_TearDown() {
  Script_Init();
  Code_Shutdown();
  Call_Shutdown();
  GC_Shutdown();
  GC_Update(kGCOldestGeneration);
  GC_Reset();
  // Released structs wait in the recycle lists with their kept maps; what is
  // made afterwards expects fresh ones.
  QZObjectBase_FreeRecycleLists();
}
