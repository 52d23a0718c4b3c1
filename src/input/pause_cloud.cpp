// Cloud save requests over the empty cloud back end, and the pause event.
#include "input/pause_cloud.h"

#include <cstdlib>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "input/platform_builtins.h"
#include "io/async_request.h"
#include "io/load_save.h"

namespace {

// Answers cloud save requests without storing anything, and keeps the pause state that scripts
// query. The save built-ins validate their input and then return a request number, leaving 0 in
// result on failure. The pause side is a two-flag machine: PauseEvent_Request sets
// g_pauseRequested at any time, and PauseEvent_Update, called once per frame, turns it into
// g_paused, so the visible state changes only there or in PauseEvent_Reset.
bool g_pauseRequested = false;
bool g_paused = false;

// Longest resolved path.
constexpr size_t kPathBytes = 2048;

// Reads the counter without advancing it, so two cloud calls in a row can return the same number.
double NextRequestId() { return static_cast<double>(*AsyncRequest_IdCounter()); }

bool IsString(const RValue& v) { return RValue_GetKind(&v) == kValueString; }

// The shared argument check of the two save built-ins; false ends the call.
bool SaveArgumentsValid(int32_t argc, RValue* args) {
  if (argc != 2) {
    Error_Raise("Illegal argument count");
    return false;
  }
  if (!IsString(args[0]) && !IsString(args[1])) {
    Error_Raise("Illegal argument type");
    return false;
  }
  return true;
}

}  // namespace

void F_CloudFileSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetReal(&result, 0.0);
  if (!SaveArgumentsValid(argc, args)) return;
  const char* name = Arg_GetString(args, 0);
  Arg_GetString(args, 1);
  char path[kPathBytes];
  bool found = false;
  // A save file takes precedence over a bundled file of the same name. If it exists but its path
  // cannot be resolved, the bundle is not tried and the call fails.
  if (LoadSave_SaveFileExists(name)) {
    found = LoadSave_ResolveSavePath(path, sizeof path, name) == 0;
  } else if (LoadSave_BundleFileExists(name)) {
    found = LoadSave_ResolveBundlePath(path, sizeof path, name) == 0;
  }
  if (!found) {
    g_pReleaseConsole->Output("ERROR!!! :: Failed to open file: %s\n", name);
    return;
  }
  int32_t size = 0;
  // The content is not used, but reading it makes an unreadable file fail here with 0 instead of
  // returning a request number.
  uint8_t* data = LoadSave_ReadWholeFile(path, &size);
  if (data == nullptr) {
    g_pReleaseConsole->Output("ERROR!!! :: Failed to open file: %s\n", path);
    return;
  }
  // The empty back end takes the text and the description and never answers.
  MEM_FREE(data);
  RValue_SetReal(&result, NextRequestId());
}

void F_CloudStringSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetReal(&result, 0.0);
  if (!SaveArgumentsValid(argc, args)) return;
  Arg_GetString(args, 0);
  Arg_GetString(args, 1);
  RValue_SetReal(&result, NextRequestId());
}

void F_CloudSynchronise(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, NextRequestId());
}

void F_OsIsPaused(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, g_paused ? 1.0 : 0.0);
}

void PauseEvent_Request() { g_pauseRequested = true; }

void PauseEvent_Update() {
  const PlatformHooks& hooks = Platform_GetHooks();
  // The hook runs before the flag is tested, so a request it makes takes effect in this same
  // update.
  if (hooks.pause != nullptr) hooks.pause();
  // A request makes one update set g_paused, and the next update without a new request clears it.
  // Requests repeated before every update keep the state paused throughout.
  if (g_pauseRequested) {
    g_pReleaseConsole->Output("Pause event has been registered for this frame\n");
    g_paused = true;
    g_pauseRequested = false;
  } else if (g_paused) {
    g_pReleaseConsole->Output("Pause event has been unregistered\n");
    g_paused = false;
  }
}

bool PauseEvent_IsPaused() { return g_paused; }

// Also drops a request that is still waiting, so the next update does not pause because of it.
void PauseEvent_Reset() { g_pauseRequested = g_paused = false; }
