// Collector set-up for fuzz targets whose readers make script structs (JSON
// values, sequences, curves). The program marks its main thread and roots the
// collector before it loads anything, and the collector later reclaims what a
// failed or discarded load left behind; a target that skips either floods its
// log with thread warnings or keeps every struct it ever made until it runs
// out of memory.
#pragma once

#include "base/thread_check.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"

// Once per process, before the first input.
inline void FuzzCollector_Start() {
  static const bool started = [] {
    Thread_MarkMain();
    ObjectRuntime_Install();
    Method_InstallHooks();
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetAllocGeneration(kGCOldestGeneration);
    GC_InitRoots(QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct));
    GC_SetAllocGeneration(0);
    return true;
  }();
  (void)started;
}

// After each input, once nothing of it is held: reclaims what it made.
inline void FuzzCollector_Sweep() {
  GC_Collect();
  GC_FlushThreadResults();
}
