// The collector world the sequence benchmarks run in, set up once for the
// binary: both scenes make collector objects, and the roots exist only once.
#pragma once

#include "base/console.h"
#include "core/gc.h"
#include "core/object.h"

inline void SequenceBench_EnsureWorld() {
  static DummyConsole quiet;
  g_pDebugConsole = g_pReleaseConsole = &quiet;
  static bool world = false;
  if (world) return;
  world = true;
  GC_SetHeadless(true);
  GC_InitRoots(QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct));
}
