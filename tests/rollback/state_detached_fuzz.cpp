// Fuzzes the rollback state reader through detached decoding and single
// values: the input is an instance section (count, then records). Errors are
// suppressed, as while a game's error handler has run, so the reader must stop
// by itself at malformed bytes: it must never read outside the input, loop, or
// leave a half-read value that frees wrongly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/console.h"
#include "base/thread_check.h"
#include "core/call.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "rollback/state_stream.h"
#include "sequences/anim_curve.h"

namespace {

// The object model with a root set (curve views keep their prototypes as
// roots); nothing of the runner is needed to decode.
bool Start() {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = &quiet;
  MemoryManager::Init();
  Thread_MarkMain();
  Instance_Init();
  ObjectRuntime_Install();
  Method_InstallHooks();
  Call_Init();
  GC_InitRoots(QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  static int runs = 0;
  Error_SetSuppressed(true);
  std::vector<CInstance*> instances;
  size_t at = 0;
  State_ReadDetachedInstances(data, size, &at, instances);
  State_FreeDetached(instances);
  RValue value{};
  at = 0;
  State_ReadValue(data, size, &at, &value);
  RValue_Free(&value);
  Error_SetSuppressed(false);
  Error_SetPending(false);
  // What the reads made is garbage now; collect it now and then.
  if (++runs % 64 == 0) GC_Update(kGCOldestGeneration);
  return 0;
}
