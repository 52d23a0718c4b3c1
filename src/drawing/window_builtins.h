// The window_* and display_* built-ins: thin routines over the game window
// (gfx/game_window.h), the window and room coordinates (gfx/window_coords.h),
// the graphics device's reset settings, and the runner's frame-pacing settings
// (reached through DisplayPacingHooks, which the runner installs; null: the
// getters answer 0 and the setters do nothing). They are registered with the
// other graphics built-ins by the graphics table. Main thread only.
#pragma once

#include <cstdint>

// Declared only, since the header needs no more than pointers and references to these two types. A
// source file that looks inside an RValue must include its full definition.
class CInstance;
struct RValue;

// The runner's frame pacing: the sleep margin in whole milliseconds, the
// timing method and the sleep-pacing switch.
struct DisplayPacingHooks {
  // May be null independently of the other four. What it returns is shown to scripts as an
  // unsigned number.
  int32_t (*getSleepMargin)() = nullptr;
  // Receives the script's integer as it came, with no clamping, so the hook has to cope with zero
  // and negative values.
  void (*setSleepMargin)(int32_t ms) = nullptr;
  // When null, scripts read method 0.
  int32_t (*getTimingMethod)() = nullptr;
  // Called only with a method from 0 to 3; anything else is dropped before it gets here.
  void (*setTimingMethod)(int32_t method) = nullptr;
  // Called straight after setTimingMethod for each accepted method, with false for method 2 and
  // true for the rest. It has no built-in of its own: scripts reach it only by choosing a timing
  // method.
  void (*setSleepPacing)(bool on) = nullptr;
};
// The struct is copied, so a temporary may be passed, but the functions it points to must stay
// callable for as long as scripts can run. Passing a default-constructed struct uninstalls
// everything.
void WindowBuiltins_SetPacingHooks(const DisplayPacingHooks& hooks);

// Window.
void F_WindowCenter(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// The routines share one signature so that a single table can hold them. None of them uses self or
// other, and those that take no script arguments ignore argc and args too. A routine that has
// nothing to report leaves result as the caller prepared it.
void F_WindowDefault(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowEnableBorderlessFullscreen(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Answers the real 1.0 or 0.0, as do the fullscreen and border getters.
void F_WindowGetBorderlessFullscreen(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetCaption(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetColour(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);  // window_get_colour, window_get_color
void F_WindowGetCursor(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetFullscreen(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetShowborder(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// This getter and the next three answer constants, whatever their setters were given.
void F_WindowGetShowicons(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetSizeable(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetStayontop(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowGetVisible(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowMinimise(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);  // window_minimise, window_minimize
void F_WindowRestore(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowMouseGetX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowMouseGetY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowMouseGetDeltaX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowMouseGetDeltaY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Answers a bool value, unlike the other on/off getters.
void F_WindowMouseGetLocked(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Takes x, then y, both converted to 32-bit integers.
void F_WindowMouseSet(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowMouseSetLocked(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetCaption(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetColour(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);  // window_set_colour, window_set_color
void F_WindowSetCursor(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetFullscreen(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// The four limits each take one integer and are set separately.
void F_WindowSetMinWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetMaxWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetMinHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetMaxHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetPosition(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Takes x, y, width and height, in that order.
void F_WindowSetRectangle(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetSize(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetShowborder(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// This setter and the next three do nothing; they exist so that scripts calling them still run.
void F_WindowSetShowicons(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetSizeable(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetStayontop(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowSetVisible(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Takes the view number as its only argument.
void F_WindowViewMouseGetX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowViewMouseGetY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Does nothing, like F_WindowViewsMouseSet.
void F_WindowViewMouseSet(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowViewsMouseGetX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowViewsMouseGetY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_WindowViewsMouseSet(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Takes two corners as reals, x1, y1, x2, y2, and answers a flat array of reals, empty when there
// are no rectangles.
void F_WindowGetVisibleRects(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);

// Display.
void F_DisplayGetWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayGetHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Fractions of a hertz are cut off, so this can read one lower than the advertised rate.
void F_DisplayGetFrequency(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayGetOrientation(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayMouseGetX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayMouseGetY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayMouseSet(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Takes the antialiasing level and, optionally, the vertical sync switch; argc decides whether the
// second is read. The level is lowered to a sample count the device offers, so a script may not
// get the exact level it asked for.
void F_DisplayReset(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayGetSleepMargin(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplaySetSleepMargin(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplayGetTimingMethod(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Also switches the sleep pacing, so the two settings cannot be chosen separately by scripts.
void F_DisplaySetTimingMethod(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_DisplaySetUiVisibility(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
