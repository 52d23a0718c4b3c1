// Video built-ins over the player's entry points.
#include "input/video_builtins.h"

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/ref_kind.h"
#include "io/load_save.h"

namespace {

// Forwards the video built-ins to a player that another module supplies as a table of function
// pointers, set through Video_SetPlayerHooks. Each built-in tests the pointer it needs, so a
// missing or partly filled table yields neutral answers instead of a crash. No playback state is
// kept here: position, volume, status and the rest are asked of the player on each call.
VideoPlayerHooks g_player;

// Longest resolved path.
constexpr size_t kPathBytes = 1024;

// The open hook alone stands for a player being present; the other built-ins test their own hook
// instead.
bool HavePlayer() { return g_player.open != nullptr; }

void SetNumber(RValue& result, double value) { RValue_SetReal(&result, value); }

}  // namespace

void Video_SetPlayerHooks(const VideoPlayerHooks& hooks) { g_player = hooks; }

void F_VideoOpen(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0.0);
  const char* name = Arg_GetString(args, 0);
  if (!HavePlayer()) {
    g_pReleaseConsole->Output("Video playback is not available in this runner\n");
    return;
  }
  char path[kPathBytes];
  // A name that is not in the bundle, or whose path cannot be resolved into the buffer, is passed
  // on unchanged below. The resolved path lives on this function's stack, so the pointer is valid
  // only until open returns.
  if (LoadSave_BundleFileExists(name) && LoadSave_ResolveBundlePath(path, sizeof path, name) == 0) {
    g_player.open(path);
    return;
  }
  g_pReleaseConsole->Output("Unable to find file in bundle, passing to video open as-is\n");
  g_player.open(name);
}

void F_VideoClose(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetNumber(result, 0.0);
  if (g_player.close != nullptr) g_player.close();
}
void F_VideoPause(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetNumber(result, 0.0);
  if (g_player.pause != nullptr) g_player.pause();
}
void F_VideoResume(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetNumber(result, 0.0);
  if (g_player.resume != nullptr) g_player.resume();
}
void F_VideoEnableLoop(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0.0);
  // The argument is read before the hook is tested, so it is converted in the same way with or
  // without a player; seek and volume follow the same order.
  const double flag = Arg_GetReal(args, 0);
  if (g_player.setLoop != nullptr) g_player.setLoop(flag);
}
void F_VideoSeekTo(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0.0);
  const double ms = Arg_GetReal(args, 0);
  if (g_player.seek != nullptr) g_player.seek(ms);
}
void F_VideoSetVolume(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0.0);
  const double volume = Arg_GetReal(args, 0);
  if (g_player.setVolume != nullptr) g_player.setVolume(volume);
}
void F_VideoGetDuration(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetNumber(result, g_player.duration != nullptr ? g_player.duration() : 0.0);
}
void F_VideoGetPosition(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetNumber(result, g_player.position != nullptr ? g_player.position() : 0.0);
}
void F_VideoGetStatus(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Without a status hook the answer is 0, whereas F_VideoDraw reports -1 as its state when there
  // is no draw hook.
  SetNumber(result, g_player.status != nullptr ? g_player.status() : 0);
}
// The frame always comes as one RGBA surface.
void F_VideoGetFormat(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetNumber(result, 0.0); }
void F_VideoIsLooping(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetNumber(result, g_player.looping != nullptr && g_player.looping() ? 1.0 : 0.0);
}
void F_VideoGetVolume(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetNumber(result, g_player.volume != nullptr ? g_player.volume() : 0.0);
}

void F_VideoDraw(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetNumber(result, 0.0);
  if (g_player.draw != nullptr) {
    // The player writes its own answer over the 0 set above.
    g_player.draw(result);
    return;
  }
  // No player: closed, and no frame surface.
  RValue state{}, noSurface{};
  RValue_SetReal(&state, -1.0);
  BuiltinVar_SetRef(&noSurface, kRefSurface, -1);
  // The number in result is released first, because the calls below build an array in its place:
  // -1 at index 0, then the same empty surface reference at 1 and 2. Scripts can thus index three
  // elements even without a player.
  RValue_Free(&result);
  Array_SetElement(&result, &state, nullptr, 0);
  Array_SetElement(&result, &noSurface, nullptr, 1);
  Array_SetElement(&result, &noSurface, nullptr, 2);
}
