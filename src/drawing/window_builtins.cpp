// The window_* and display_* built-ins.
#include "drawing/window_builtins.h"

#include <cmath>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/rvalue.h"
#include "corelib/builtin_values.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/game_window.h"
#include "gfx/window_coords.h"
#include "platform/gpu/gpu_present.h"

namespace {

// A copy of the hooks the runner hands to WindowBuiltins_SetPacingHooks. Until that call every
// pointer in it is null through the struct's defaults, so each use below tests the one pointer it
// is about to call.
DisplayPacingHooks g_pacing;

// Timing methods scripts may choose; 2 counts vertical blanks and must not
// also sleep.
constexpr int32_t kTimingMethodFirst = 0;
// Inclusive, so F_DisplaySetTimingMethod accepts 0, 1, 2 and 3 and drops -1 or 4.
constexpr int32_t kTimingMethodLast = 3;
constexpr int32_t kTimingMethodNoSleep = 2;

// Numbers reach scripts as reals. A 32-bit integer converts to double exactly, so widening one
// here loses nothing.
void SetNumber(RValue& result, double value) { RValue_SetReal(&result, value); }
// On/off answers made here are the reals 1.0 and 0.0, not bool values. Switching to RValue_SetBool
// would change the type a script sees.
void SetFlag(RValue& result, bool value) { RValue_SetReal(&result, value ? 1.0 : 0.0); }

}  // namespace

// Replaces the whole set rather than merging: a pointer left null in the new hooks turns that one
// setting off, even if an earlier call had supplied it.
void WindowBuiltins_SetPacingHooks(const DisplayPacingHooks& hooks) { g_pacing = hooks; }

// ---------------------------------------------------------------------------
// Window
// ---------------------------------------------------------------------------

void F_WindowCenter(RValue&, CInstance*, CInstance*, int, RValue*) { Window_Center(); }
// Accepted and ignored, with the result left untouched.
void F_WindowDefault(RValue&, CInstance*, CInstance*, int, RValue*) {}

// As in the other setters, the argument is read without a look at argc, so the caller must have
// supplied it.
void F_WindowEnableBorderlessFullscreen(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_EnableBorderlessFullscreen(Arg_GetBool(args, 0));
}
void F_WindowGetBorderlessFullscreen(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetFlag(result, Window_GetBorderlessFullscreen());
}

void F_WindowGetCaption(RValue& result, CInstance*, CInstance*, int, RValue*) {
  Result_SetText(result, Window_GetCaption());
}
void F_WindowGetColour(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetNumber(result, Window_GetColour());
}
void F_WindowGetCursor(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Window_GetCursor()); }
void F_WindowGetFullscreen(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetFlag(result, Window_GetFullscreen());
}
void F_WindowGetHeight(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Window_GetHeight()); }
void F_WindowGetWidth(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Window_GetWidth()); }
void F_WindowGetX(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Window_GetX()); }
void F_WindowGetY(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Window_GetY()); }
void F_WindowGetShowborder(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetFlag(result, Window_GetShowBorder());
}
// Window features this platform does not offer read as off, and the window as
// always visible.
void F_WindowGetShowicons(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, 0); }
void F_WindowGetSizeable(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, 0); }
void F_WindowGetStayontop(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, 0); }
void F_WindowGetVisible(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, 1); }

void F_WindowMinimise(RValue&, CInstance*, CInstance*, int, RValue*) { Window_Minimise(); }
void F_WindowRestore(RValue&, CInstance*, CInstance*, int, RValue*) { Window_Restore(); }

void F_WindowMouseGetX(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Window_GetMouseX()); }
void F_WindowMouseGetY(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Window_GetMouseY()); }
void F_WindowMouseGetDeltaX(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetNumber(result, Window_MouseGetDeltaX());
}
void F_WindowMouseGetDeltaY(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetNumber(result, Window_MouseGetDeltaY());
}
// The one on/off getter here that answers a bool value instead of SetFlag's real.
void F_WindowMouseGetLocked(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetBool(&result, Window_MouseGetLocked());
}
void F_WindowMouseSet(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Reading into locals first fixes the order, argument 0 before argument 1. Written inside the
  // call, the two conversions could run in either order. The other setters with several arguments
  // follow the same pattern.
  const int32_t x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
  Window_SetMousePosition(x, y);
}
void F_WindowMouseSetLocked(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_MouseSetLocked(Arg_GetBool(args, 0));
}

void F_WindowSetCaption(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_SetCaption(Arg_GetString(args, 0));
}
void F_WindowSetColour(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // The cast keeps the bit pattern, so a script's -1 arrives as 0xFFFFFFFF.
  Window_SetColour(static_cast<uint32_t>(Arg_GetInt32(args, 0)));
}
void F_WindowSetCursor(RValue&, CInstance*, CInstance*, int, RValue* args) { Window_SetCursor(Arg_GetInt32(args, 0)); }
void F_WindowSetFullscreen(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_SetFullscreen(Arg_GetBool(args, 0));
}
// Each of the four size limits is handed on by itself; nothing at this level compares a minimum
// with its maximum.
void F_WindowSetMinWidth(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_SetMinWidth(Arg_GetInt32(args, 0));
}
void F_WindowSetMaxWidth(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_SetMaxWidth(Arg_GetInt32(args, 0));
}
void F_WindowSetMinHeight(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_SetMinHeight(Arg_GetInt32(args, 0));
}
void F_WindowSetMaxHeight(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_SetMaxHeight(Arg_GetInt32(args, 0));
}
void F_WindowSetPosition(RValue&, CInstance*, CInstance*, int, RValue* args) {
  const int32_t x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
  Window_SetPosition(x, y);
}
void F_WindowSetRectangle(RValue&, CInstance*, CInstance*, int, RValue* args) {
  const int32_t x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
  const int32_t w = Arg_GetInt32(args, 2), h = Arg_GetInt32(args, 3);
  // Position and size go down in one call, not as Window_SetPosition followed by Window_SetSize.
  Window_SetRectangle(x, y, w, h);
}
void F_WindowSetSize(RValue&, CInstance*, CInstance*, int, RValue* args) {
  const int32_t w = Arg_GetInt32(args, 0), h = Arg_GetInt32(args, 1);
  Window_SetSize(w, h);
}
void F_WindowSetShowborder(RValue&, CInstance*, CInstance*, int, RValue* args) {
  Window_SetShowBorder(Arg_GetBool(args, 0));
}
// These four setters match the constant getters above: the argument is ignored, so after setting
// visible to false F_WindowGetVisible still answers 1.
void F_WindowSetShowicons(RValue&, CInstance*, CInstance*, int, RValue*) {}
void F_WindowSetSizeable(RValue&, CInstance*, CInstance*, int, RValue*) {}
void F_WindowSetStayontop(RValue&, CInstance*, CInstance*, int, RValue*) {}
void F_WindowSetVisible(RValue&, CInstance*, CInstance*, int, RValue*) {}

// The view number comes from the script and is passed on without a range check at this level.
void F_WindowViewMouseGetX(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  SetNumber(result, Window_ViewMouseGetX(Arg_GetInt32(args, 0)));
}
void F_WindowViewMouseGetY(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  SetNumber(result, Window_ViewMouseGetY(Arg_GetInt32(args, 0)));
}
void F_WindowViewMouseSet(RValue&, CInstance*, CInstance*, int, RValue*) {}
void F_WindowViewsMouseGetX(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // The script supplies no argument. The Y getter passes the same fixed 0, and the two must stay
  // equal for their answers to form one point.
  SetNumber(result, WindowCoords_ViewsMouseGetX(0));
}
void F_WindowViewsMouseGetY(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetNumber(result, WindowCoords_ViewsMouseGetY(0));
}
void F_WindowViewsMouseSet(RValue&, CInstance*, CInstance*, int, RValue*) {}

void F_WindowGetVisibleRects(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const double x1 = Arg_GetReal(args, 0), y1 = Arg_GetReal(args, 1);
  const double x2 = Arg_GetReal(args, 2), y2 = Arg_GetReal(args, 3);
  // A flat list of doubles, copied below in the same order, so scripts see one plain array and not
  // an array per rectangle.
  const std::vector<double> rects = Window_GetVisibleRects(x1, y1, x2, y2);
  // The array is sized from the list, which keeps the loop's index inside both: 8 doubles give
  // length 8, and an empty list gives an empty array and no passes.
  RefCountedArray* array = Result_NewArray(result, static_cast<int32_t>(rects.size()));
  for (int32_t i = 0; i < array->length; ++i) RValue_SetReal(&array->items[i], rects[size_t(i)]);
}

// ---------------------------------------------------------------------------
// Display
// ---------------------------------------------------------------------------

void F_DisplayGetWidth(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // Taken from a global, so the answer is as recent as the last write to it;
  // F_DisplayGetFrequency, in contrast, asks for the display list on each call.
  SetNumber(result, g_ActualDisplayWidth);
}
void F_DisplayGetHeight(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetNumber(result, g_ActualDisplayHeight);
}

// The refresh rate of the display the window is on (the first display when
// it is on none), in whole hertz; 0 without a display.
void F_DisplayGetFrequency(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // One snapshot serves both the search and the lookup, because n is an index into this very list.
  const std::vector<GpuDisplay> displays = Gpu_GetDisplays();
  int32_t n = Window_NearestDisplay(Window_GetX(), Window_GetY(), Window_GetBlockWidth(), Window_GetBlockHeight(),
                                    displays, false);
  // Only a list with something in it falls back to the first display. With an empty list n stays
  // negative, which keeps the next line from indexing it.
  if (n < 0 && !displays.empty()) n = 0;
  // Truncated, not rounded: a display reporting 59.94 reads as 59.
  SetNumber(result, n < 0 ? 0.0 : std::trunc(double(displays[size_t(n)].refreshHz)));
}

void F_DisplayGetOrientation(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, 0); }
void F_DisplayMouseGetX(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Display_GetMouseX()); }
void F_DisplayMouseGetY(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, Display_GetMouseY()); }
void F_DisplayMouseSet(RValue&, CInstance*, CInstance*, int, RValue* args) {
  const int32_t x = Arg_GetInt32(args, 0), y = Arg_GetInt32(args, 1);
  Display_SetMouse(x, y);
}

// The level is kept only when the device offers a level sharing one of its
// bits (GR_D3D_SetAALevel decides). Registered with one argument: a caller
// that passes only the level leaves the vertical sync as it is rather than
// reading past its arguments.
// The largest sample count the device offers that is not above the level; 0
// when it offers none that small. A level between two counts (3, 6) would
// otherwise pass the device's bit test as the smaller count's bit and be kept
// as a count no device has.
static int32_t OfferedAntialiasing(int32_t level, int32_t offered) {
  // Each count is also its own bit in the offered mask, and going downwards makes the first match
  // the largest. With counts 2, 4 and 8 offered (mask 14), level 6 skips 16 and 8 as too high and
  // returns 4; level 3 returns 2.
  for (int32_t count = 16; count >= 2; count /= 2) {
    if (count <= level && (offered & count) != 0) return count;
  }
  // Levels 0 and 1 end here as well, since the loop stops at 2.
  return 0;
}

void F_DisplayReset(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  // Only the low byte of the level counts: 260 is taken as 4, and -1 becomes 255, which selects
  // the largest count offered up to 16.
  GR_D3D_SetAALevel(OfferedAntialiasing(Arg_GetInt32(args, 0) & 0xFF, GR_D3D_GetMSAASupport()));
  if (argc >= 2) GR_D3D_SetVSync(Arg_GetBool(args, 1));
  // Armed last, after both settings are stored. Nothing is reset inside this call itself.
  GR_D3D_SetResetCountdown(1);
}

void F_DisplayGetSleepMargin(RValue& result, CInstance*, CInstance*, int, RValue*) {
  const int32_t margin = g_pacing.getSleepMargin != nullptr ? g_pacing.getSleepMargin() : 0;
  // Going through uint32_t makes a negative margin read as a large positive number: -1 from the
  // hook is reported as 4294967295.
  SetNumber(result, static_cast<double>(static_cast<uint32_t>(margin)));
}
void F_DisplaySetSleepMargin(RValue&, CInstance*, CInstance*, int, RValue* args) {
  const int32_t margin = Arg_GetInt32(args, 0);
  if (g_pacing.setSleepMargin != nullptr) g_pacing.setSleepMargin(margin);
}
void F_DisplayGetTimingMethod(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // Without a hook the answer is 0, which is also a valid method, so a script cannot tell the two
  // cases apart.
  SetNumber(result, g_pacing.getTimingMethod != nullptr ? g_pacing.getTimingMethod() : 0);
}
void F_DisplaySetTimingMethod(RValue&, CInstance*, CInstance*, int, RValue* args) {
  const int32_t method = Arg_GetInt32(args, 0);
  // An unknown method is dropped silently, leaving both the method and the sleep pacing as they
  // were.
  if (method < kTimingMethodFirst || method > kTimingMethodLast) return;
  if (g_pacing.setTimingMethod != nullptr) g_pacing.setTimingMethod(method);
  // Sent on every accepted change, not just for method 2: choosing 0, 1 or 3 afterwards is what
  // turns the sleep back on.
  if (g_pacing.setSleepPacing != nullptr) g_pacing.setSleepPacing(method != kTimingMethodNoSleep);
}
// Ignores its arguments and changes nothing; the answer is the constant 0.
void F_DisplaySetUiVisibility(RValue& result, CInstance*, CInstance*, int, RValue*) { SetNumber(result, 0); }
