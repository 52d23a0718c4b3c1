// GUI space and application-surface switches (see gui_settings.h).
#include "rooms/gui_settings.h"

#include <algorithm>
#include <cmath>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/array.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "core/runner_state.h"
#include "gfx/d3d_device.h"
#include "gfx/matrix.h"
#include "gfx/surface.h"
#include "rooms/room_render.h"

namespace {

// Holds the GUI settings, the application surface state and the window hooks in three file-local
// blocks that the accessors hand out by reference. The script built-ins write these blocks; a
// change to the GUI size or scale reaches the screen through GUI_ApplyTransform, at once if the
// GUI pass is running. A surface resize is only recorded here. The point transforms read the GUI
// inverse matrix or the current view matrix, so their answers depend on when they are called.
GuiDisplaySettings g_gui;
AppSurfaceState g_app;
RoomWindowHooks g_windowHooks;

// GUI width or height: the setting, else the back buffer's (maximise mode or
// no application surface) or the application surface's, over the scale.
int32_t GuiExtent(int32_t setting, float scale, int32_t backBuffer, int32_t surface) {
  // With setting -1, a surface 1280 wide and scale 2, the result is 1280 / 2 = 640. Only a
  // negative setting falls back; 0 is kept as 0.
  double w = setting;
  if (setting < 0) w = (g_gui.maximise || g_app.id == kNoApplicationSurface) ? backBuffer : surface;
  // A scale of 0 counts as 1, which avoids dividing by zero.
  double s = scale == 0.0f ? 1.0 : double(scale);
  // A tiny scale makes the extent huge: clamp it to what a script can hold as
  // a size rather than converting out of range.
  const double v = std::trunc(w / s);
  // NaN has to leave before the clamp, which would pass it through to an undefined integer
  // conversion.
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

AppSurfaceState::AppSurfaceState() : id(kNoApplicationSurface) {}

GuiDisplaySettings& GUI_Settings() { return g_gui; }
AppSurfaceState& AppSurface_State() { return g_app; }

bool g_InGuiPass = false;
// Starts as the identity, so window points map to themselves until a GUI transform fills it.
float g_GuiInverseMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Assigning a fresh block brings back the defaults written in the struct, such as size -1 and
// scale 1.
void GUI_ResetSettings() { g_gui = GuiDisplaySettings{}; }

// Nothing is resized here, and a second request before the first is applied replaces it.
void AppSurface_RequestResize(int32_t width, int32_t height) {
  g_app.resizeWidth = width;
  g_app.resizeHeight = height;
  g_app.resizePending = true;
}

// Row-vector product with z = 0 and w = 1: with m[0] 0.5, m[4] 0 and m[12] 10, x = 100 gives 60.
float GUI_WindowToGuiX(float x, float y) {
  const float* m = g_GuiInverseMatrix;
  return x * m[0] + y * m[4] + m[12];
}
float GUI_WindowToGuiY(float x, float y) {
  const float* m = g_GuiInverseMatrix;
  return x * m[1] + y * m[5] + m[13];
}
void GUI_WindowToGui(float x, float y, float* gx, float* gy) {
  *gx = GUI_WindowToGuiX(x, y);
  *gy = GUI_WindowToGuiY(x, y);
}

// Adds half the window because view space has its origin at the window's centre. The halving is
// integer division, so a width of 1281 adds 640.
float View_ToWindowX(float x, float y) {
  const Matrix4* v = GR_GetMatrixPtr(MATRIX_VIEW);
  return x * v->m[0] + y * v->m[4] + v->m[12] + float(g_WindowWidth / 2);
}
float View_ToWindowY(float x, float y) {
  const Matrix4* v = GR_GetMatrixPtr(MATRIX_VIEW);
  return x * v->m[1] + y * v->m[5] + v->m[13] + float(g_WindowHeight / 2);
}

void Room_SetWindowHooks(const RoomWindowHooks& hooks) { g_windowHooks = hooks; }
const RoomWindowHooks& Room_WindowHooks() { return g_windowHooks; }

void Room_AppSurfaceRect(float* l, float* t, float* r, float* b) {
  if (g_windowHooks.appSurfaceRect != nullptr) {
    g_windowHooks.appSurfaceRect(l, t, r, b);
    return;
  }
  *l = 0, *t = 0, *r = float(g_WindowWidth), *b = float(g_WindowHeight);
}

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------

void F_DisplaySetGuiSize(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  g_gui.guiWidth = Arg_GetInt32(args, 0);
  g_gui.guiHeight = Arg_GetInt32(args, 1);
  g_gui.maximise = false;
  g_gui.xOffset = g_gui.yOffset = kGuiOffsetUnset;
  g_gui.xScale = g_gui.yScale = 1.0f;
  // A running pass has already set its transform, so it must be applied again for the rest of that
  // pass to use the new size.
  if (g_InGuiPass) GUI_ApplyTransform();
  RValue_SetReal(&result, 0.0);
}

void F_DisplaySetGuiMaximise(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  // Checks for NaN before any setting changes, so a rejected call leaves the old GUI mode intact.
  for (int i = 0; i < argc && i < 4; ++i) {
    if (std::isnan(Arg_GetReal(args, i))) {
      Error_Raise("display_set_gui_maximise() - argument %d is not a number", i);
      return;
    }
  }
  // Everything returns to defaults first, so arguments left out do not inherit values from an
  // earlier call.
  g_gui.maximise = true;
  g_gui.xOffset = g_gui.yOffset = kGuiOffsetUnset;
  g_gui.xScale = g_gui.yScale = 1.0f;
  g_gui.guiWidth = g_gui.guiHeight = -1;
  // Exactly two arguments of -1 mean "use the defaults" and are not taken as scales. A single
  // argument of 2 sets xScale to 2 and leaves yScale at 1.
  bool keep = argc == 2 && Arg_GetReal(args, 0) == -1.0 && Arg_GetReal(args, 1) == -1.0;
  if (!keep && argc >= 1) {
    g_gui.xScale = Arg_GetFloat(args, 0);
    if (argc > 1) g_gui.yScale = Arg_GetFloat(args, 1);
    if (argc > 2) g_gui.xOffset = Arg_GetFloat(args, 2);
    if (argc > 3) g_gui.yOffset = Arg_GetFloat(args, 3);
  }
  if (g_InGuiPass) GUI_ApplyTransform();
}

void F_DisplayGetGuiWidth(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, GuiExtent(g_gui.guiWidth, g_gui.xScale, g_WindowWidth, g_app.width));
}

void F_DisplayGetGuiHeight(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, GuiExtent(g_gui.guiHeight, g_gui.yScale, g_WindowHeight, g_app.height));
}

void F_ApplicationSurfaceEnable(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Saves the size before the switch changes, and only while the surface is on, so switching off
  // twice keeps the remembered size.
  if (g_app.enabled) {
    g_app.wantedWidth = g_app.width;
    g_app.wantedHeight = g_app.height;
  }
  g_app.enabled = Arg_GetReal(args, 0) > 0.5;
}

void F_ApplicationSurfaceIsEnabled(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, g_app.enabled ? 1.0 : 0.0);
}

void F_ApplicationSurfaceDrawEnable(RValue&, CInstance*, CInstance*, int, RValue* args) {
  g_app.drawEnabled = Arg_GetReal(args, 0) > 0.5;
}

void F_ApplicationSurfaceIsDrawEnabled(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, g_app.drawEnabled ? 1.0 : 0.0);
}

void F_ApplicationGetPosition(RValue& result, CInstance*, CInstance*, int, RValue*) {
  float r[4];
  Room_AppSurfaceRect(&r[0], &r[1], &r[2], &r[3]);
  RefCountedArray* a = Array_Create();
  a->items = static_cast<RValue*>(MEM_ALLOC(4 * sizeof(RValue), true));
  if (a->items) {
    // The length is set only once the storage exists, so a failed allocation yields an empty
    // array.
    a->length = a->capacity = 4;
    for (int i = 0; i < 4; i++) RValue_FromReal(&a->items[i], r[i]);
  }
  // Releases the old value before the fields are overwritten one by one, which would otherwise
  // lose it.
  RValue_Free(&result);
  result.arr = a;
  result.flags = 0;
  result.kind = kValueArray;
}
