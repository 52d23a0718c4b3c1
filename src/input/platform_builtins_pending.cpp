// Rows of the platform table whose routines other modules are building at the
// same time; each refuses until its module takes the name over.
#include "core/error.h"
#include "input/platform_builtins.h"

namespace {
void Refuse(RValue& result, const char* name) {
  RValue_SetReal(&result, 0.0);
  Error_Raise("%s is not available in this build", name);
}
}  // namespace

// ---- GUI size and application-surface switches (rooms: GUI settings) ----
void F_DisplaySetGuiSize(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Refuse(r, "display_set_gui_size"); }
void F_DisplayGetGuiWidth(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Refuse(r, "display_get_gui_width"); }
void F_DisplayGetGuiHeight(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Refuse(r, "display_get_gui_height"); }
void F_DisplaySetGuiMaximise(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
  Refuse(r, "display_set_gui_maximise");
}
void F_ApplicationSurfaceDrawEnable(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
  Refuse(r, "application_surface_draw_enable");
}
void F_ApplicationSurfaceIsDrawEnabled(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
  Refuse(r, "application_surface_is_draw_enabled");
}
void F_ApplicationGetPosition(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
  Refuse(r, "application_get_position");
}
void F_ApplicationSurfaceEnable(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
  Refuse(r, "application_surface_enable");
}
void F_ApplicationSurfaceIsEnabled(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
  Refuse(r, "application_surface_is_enabled");
}
