// The camera_ and view_ built-ins: scripts create, configure, apply and
// destroy cameras of the registry, and read and set the current room's eight
// view records.
#include "rooms/camera_builtins.h"

#include <cmath>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "core/x86_math.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "rooms/camera.h"

namespace {

// Script-facing layer over the camera registry and the current room's views. Camera routines
// resolve an id through Camera_Manager(), view routines resolve an index through ViewAt, and both
// then work directly on the record they get. Begin puts -1 in the result before anything can fail,
// so an early return needs no answer of its own. Position, size and angle setters only mark the
// camera dirty; the matrix getters and setters rebuild a dirty camera before they touch its
// matrices. Camera_RegisterBuiltins binds the script names to the routines.
void SetReal(RValue& r, double v) { RValue_SetReal(&r, v); }

// Demands the exact count, so surplus arguments fail as well as missing ones. The caller has to
// return on false, because its later argument reads rely on the count.
bool CountIs(int argc, int want, const char* name) {
  if (argc == want) return true;
  Error_Raise("%s() - wrong number of arguments", name);
  return false;
}

// Result -1, the count check, then the camera named by the first argument.
CCamera* Begin(RValue& result, int argc, RValue* args, int want, const char* name) {
  // Setters that go through Begin never write the result again, so they leave -1 on success too.
  SetReal(result, -1.0);
  // The count comes first because the lookup below reads args[0], which a call without arguments
  // does not have.
  if (!CountIs(argc, want, name)) return nullptr;
  // An unknown id raises no error here: callers see null and leave quietly with -1 in the result.
  return Camera_Manager().GetCamera(Arg_GetInt32(args, 0));
}

void NewRealArray(RValue& result, const float* v, int n) { Array_SetReals(&result, n, v); }

// Fills m from a flat script array, entry i going to m->m[i] without any transposing. Nothing is
// written to m until both checks have passed, so a caller must not use it after false.
bool ReadMatrixArg(RValue* args, int index, Matrix4* m, const char* name) {
  const RValue& v = args[index];
  // The kind is tested before arr, which has meaning only for an array value; the null test then
  // guards the length read below.
  if (RValue_GetKind(&v) != kValueArray || v.arr == nullptr) {
    Error_Raise("%s() - array invalid (has it been created properly?)", name);
    return false;
  }
  // Exactly 16, neither more nor fewer, as the loop reads entries 0 to 15 without further checks.
  if (v.arr->length != 16) {
    Error_Raise("%s() - must be 16 entries in array", name);
    return false;
  }
  for (int i = 0; i < 16; i++) m->m[i] = float(RValue_ToReal(&v.arr->items[i]));
  return true;
}

// Replaces the -1 from Begin with a copy of a camera's script value. The copy is complete before
// the old result is released, and it is not freed afterwards because result has taken over its
// contents.
void CopyScript(RValue& result, const RValue& script) {
  RValue copy{};
  RValue_CopyConstruct(&copy, &script);
  RValue_Free(&result);
  result = copy;
}

// The view an index selects: 0 to 7, anything else view 0. Null without a room.
RoomViewState* ViewAt(RValue* args) {
  RoomState* room = Room_Current();
  if (room == nullptr) return nullptr;
  int32_t i = Arg_GetInt32(args, 0);
  // A bad index is not an error. With eight views 7 selects the last, while 8 and -1 both select
  // view 0, so a setter given such an index changes view 0.
  return &room->views[(i >= 0 && i < kRoomViewCount) ? i : 0];
}

// Out of range (and NaN) gives INT32_MIN, as the processor's conversion does.
int32_t Rounded(RValue* args, int index) { return Real_ToInt32Trunc(std::nearbyint(Arg_GetReal(args, index))); }

}  // namespace

// ---------------------------------------------------------------------------
// camera_
// ---------------------------------------------------------------------------

void F_CameraCreate(RValue& result, CInstance*, CInstance*, int argc, RValue*) {
  SetReal(result, -1.0);
  if (argc != 0) {
    Error_Raise("camera_create() - doesn't take any arguments");
    return;
  }
  // The id is the handle scripts pass back as the first argument of the other camera routines.
  SetReal(result, Camera_Manager().CreateCamera()->id);
}

// Creates a camera and configures it in one call. Only a minimum count is enforced: arguments five
// to ten are optional from left to right, and further ones are ignored.
void F_CameraCreateView(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1.0);
  // Checked before CreateCamera so that a rejected call leaves no half-configured camera in the
  // registry.
  if (argc < 4) {
    Error_Raise("camera_create_view() - must have at least 4 arguments");
    return;
  }
  CCamera* c = Camera_Manager().CreateCamera();
  c->viewX = Arg_GetFloat(args, 0);
  c->viewY = Arg_GetFloat(args, 1);
  c->viewWidth = Arg_GetFloat(args, 2);
  c->viewHeight = Arg_GetFloat(args, 3);
  // Each test asks whether the argument at that index was passed. With six arguments, argc > 4 and
  // argc > 5 hold, so angle and target are read while both speeds become -1 and both borders 0.
  c->angle = argc > 4 ? Arg_GetFloat(args, 4) : 0.0f;
  c->target = argc > 5 ? Arg_GetInt32(args, 5) : -1;
  c->speedX = argc > 6 ? Arg_GetFloat(args, 6) : -1.0f;
  c->speedY = argc > 7 ? Arg_GetFloat(args, 7) : -1.0f;
  c->borderX = argc > 8 ? Arg_GetFloat(args, 8) : 0.0f;
  c->borderY = argc > 9 ? Arg_GetFloat(args, 9) : 0.0f;
  // Has to follow the assignments above, since the matrices are derived from the camera's fields.
  c->Rebuild();
  SetReal(result, c->id);
}

// The result stays -1 whether or not a camera was destroyed.
void F_CameraDestroy(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1.0);
  if (!CountIs(argc, 1, "camera_destroy")) return;
  int32_t id = Arg_GetInt32(args, 0);
  CCameraManager& m = Camera_Manager();
  // Deselects the camera while it still exists; after DestroyCamera the two pointers could no
  // longer be compared. The null test matters when no camera is active and the id is unknown: both
  // lookups give null and would count as equal.
  if (m.GetActiveCamera() != nullptr && m.GetActiveCamera() == m.GetCamera(id)) m.SetActiveCamera(-1);
  m.DestroyCamera(id);
}

void F_CameraApply(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  CCamera* c = Begin(result, argc, args, 1, "camera_apply");
  if (c == nullptr) return;
  c->Apply();
  // Records the applied camera, which is what camera_get_active reports from then on.
  Camera_Manager().SetActiveCamera(c->id);
}

// The first argument is the destination, the second the source. Target and the three scripts are
// not copied, so the destination goes on following its own target.
void F_CameraCopyTransforms(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1.0);
  if (!CountIs(argc, 2, "camera_copy_transforms")) return;
  CCamera* dst = Camera_Manager().GetCamera(Arg_GetInt32(args, 0));
  CCamera* src = Camera_Manager().GetCamera(Arg_GetInt32(args, 1));
  // When both cameras are missing, the error names the destination, because it is tested first.
  if (dst == nullptr) {
    Error_Raise("camera_copy_transforms() - camera to copy to doesn't exist");
    return;
  }
  if (src == nullptr) {
    Error_Raise("camera_copy_transforms() - camera to copy from doesn't exist");
    return;
  }
  // Different ids are not compared; the pointers are, after both are known to exist. Copying a
  // camera onto itself is reported as an error rather than ignored.
  if (src == dst) {
    Error_Raise("camera_copy_transforms() - source and destination cameras are the same");
    return;
  }
  dst->viewX = src->viewX, dst->viewY = src->viewY, dst->viewWidth = src->viewWidth;
  dst->viewHeight = src->viewHeight, dst->speedX = src->speedX, dst->speedY = src->speedY;
  dst->borderX = src->borderX, dst->borderY = src->borderY, dst->angle = src->angle;
  // The matrices are taken over as they stand, not derived again from the copied fields, so one
  // that a script set by hand carries across.
  dst->SetViewMat(src->view);
  dst->SetProjMat(src->projection);
}

void F_CameraGetActive(RValue& result, CInstance*, CInstance*, int, RValue*) {
  CCamera* c = Camera_Manager().GetActiveCamera();
  SetReal(result, c != nullptr ? c->id : -1);
}

void F_CameraGetDefault(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // Only an id is stored as the default, so it is looked up again on each call; an id that no
  // longer resolves is reported as -1.
  SetReal(result, Camera_Manager().GetCamera(Camera_GetDefaultId()) != nullptr ? Camera_GetDefaultId() : -1);
}

// Leaves the result untouched. An id that resolves to no camera keeps the present default.
void F_CameraSetDefault(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  if (CCamera* c = Camera_Manager().GetCamera(Arg_GetInt32(args, 0))) {
    Camera_SetDefaultId(c->id);
    // The views' cameras are refreshed after the new id is stored, the same step view_set_camera
    // takes after rebinding a view.
    Camera_Manager().RefreshViewCameras();
  }
}

void F_CameraSetViewMat(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  CCamera* c = Begin(result, argc, args, 2, "camera_set_view_mat");
  Matrix4 m;
  if (c == nullptr || !ReadMatrixArg(args, 1, &m, "camera_set_view_mat")) return;
  // Settles pending field changes first. If the camera stayed dirty, the next matrix reader would
  // rebuild it from the fields and lose the matrix stored below.
  if (c->dirty) c->Rebuild();
  c->SetViewMat(m);
}

void F_CameraSetProjMat(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  CCamera* c = Begin(result, argc, args, 2, "camera_set_proj_mat");
  Matrix4 m;
  if (c == nullptr || !ReadMatrixArg(args, 1, &m, "camera_set_proj_mat")) return;
  // Same order as for the view matrix: a rebuild still pending after SetProjMat would replace the
  // script's projection.
  if (c->dirty) c->Rebuild();
  c->SetProjMat(m);
}

// The script goes over as the whole value instead of being converted to a number, so its kind
// survives until the matching getter copies it back.
void F_CameraSetUpdateScript(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 2, "camera_set_update_script")) c->SetUpdateScript(args[1]);
}
void F_CameraSetBeginScript(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 2, "camera_set_begin_script")) c->SetBeginScript(args[1]);
}
void F_CameraSetEndScript(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 2, "camera_set_end_script")) c->SetEndScript(args[1]);
}

void F_CameraSetViewPos(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 3, "camera_set_view_pos")) {
    c->viewX = Arg_GetFloat(args, 1);
    c->viewY = Arg_GetFloat(args, 2);
    // Defers the matrix work: a script that sets position, size and angle in turn needs one
    // rebuild at the next matrix access, not three.
    c->dirty = true;
  }
}
void F_CameraSetViewSize(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 3, "camera_set_view_size")) {
    c->viewWidth = Arg_GetFloat(args, 1);
    c->viewHeight = Arg_GetFloat(args, 2);
    c->dirty = true;
  }
}
// Speed does not mark the camera dirty, unlike position, size and angle, so changing it triggers
// no rebuild. Border and target behave the same way.
void F_CameraSetViewSpeed(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 3, "camera_set_view_speed")) {
    c->speedX = Arg_GetFloat(args, 1);
    c->speedY = Arg_GetFloat(args, 2);
  }
}
void F_CameraSetViewBorder(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 3, "camera_set_view_border")) {
    c->borderX = Arg_GetFloat(args, 1);
    c->borderY = Arg_GetFloat(args, 2);
  }
}
void F_CameraSetViewAngle(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 2, "camera_set_view_angle")) {
    c->angle = Arg_GetFloat(args, 1);
    c->dirty = true;
  }
}
// For a typed reference the cast keeps the low 32 bits of the stored 64-bit value, which hold the
// index; other values are read as plain numbers.
void F_CameraSetViewTarget(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 2, "camera_set_view_target")) {
    // A typed reference (instance or object) gives its index.
    c->target = RValue_GetKind(&args[1]) == kValueRef ? static_cast<int32_t>(args[1].i64) : Arg_GetInt32(args, 1);
  }
}

void F_CameraGetViewMat(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  CCamera* c = Begin(result, argc, args, 1, "camera_get_view_mat");
  if (c == nullptr) return;
  // Without this a script that has just moved the camera would read the matrix of the old
  // position.
  if (c->dirty) c->Rebuild();
  NewRealArray(result, c->view.m, 16);
}

void F_CameraGetProjMat(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  CCamera* c = Begin(result, argc, args, 1, "camera_get_proj_mat");
  if (c == nullptr) return;
  if (c->dirty) c->Rebuild();
  // Works on a copy so that the flip below reaches only the script's array and the camera keeps
  // its own projection.
  Matrix4 p = c->projection;
  // With row vectors, entries 4 to 7 are the factors applied to y, so negating them turns the
  // vertical axis over: an entry of 0.5 comes back as -0.5. A sign of -1 returns the projection
  // unchanged.
  if (GR_D3D_YFlipSign() != -1)
    for (int i = 4; i < 8; i++) p.m[i] = -p.m[i];
  NewRealArray(result, p.m, 16);
}

void F_CameraGetUpdateScript(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 1, "camera_get_update_script")) CopyScript(result, c->updateScript);
}
void F_CameraGetBeginScript(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 1, "camera_get_begin_script")) CopyScript(result, c->beginScript);
}
void F_CameraGetEndScript(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (CCamera* c = Begin(result, argc, args, 1, "camera_get_end_script")) CopyScript(result, c->endScript);
}

// Generates a getter that returns one camera field as a real. An unknown camera also gives -1, the
// same number as a speed that was left at its default.
#define CAMERA_GETTER(Fn, name, field)                                           \
  void Fn(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {      \
    if (CCamera* c = Begin(result, argc, args, 1, name)) SetReal(result, c->field); \
  }
// These read the fields and not the matrices, so a value just set is visible at once, even while
// the camera is dirty.
CAMERA_GETTER(F_CameraGetViewX, "camera_get_view_x", viewX)
CAMERA_GETTER(F_CameraGetViewY, "camera_get_view_y", viewY)
CAMERA_GETTER(F_CameraGetViewWidth, "camera_get_view_width", viewWidth)
CAMERA_GETTER(F_CameraGetViewHeight, "camera_get_view_height", viewHeight)
CAMERA_GETTER(F_CameraGetViewSpeedX, "camera_get_view_speed_x", speedX)
CAMERA_GETTER(F_CameraGetViewSpeedY, "camera_get_view_speed_y", speedY)
CAMERA_GETTER(F_CameraGetViewBorderX, "camera_get_view_border_x", borderX)
CAMERA_GETTER(F_CameraGetViewBorderY, "camera_get_view_border_y", borderY)
CAMERA_GETTER(F_CameraGetViewAngle, "camera_get_view_angle", angle)
#undef CAMERA_GETTER

void F_CameraGetViewTarget(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  CCamera* c = Begin(result, argc, args, 1, "camera_get_view_target");
  if (c == nullptr) return;
  // A negative target names no instance and goes back as a plain number. Zero and above are
  // wrapped as an instance reference, whatever form the setter was given.
  if (c->target < 0) {
    SetReal(result, c->target);
  } else {
    RValue_Free(&result);
    BuiltinVar_SetRef(&result, kRefInstance, c->target);
  }
}

// ---------------------------------------------------------------------------
// view_
// ---------------------------------------------------------------------------

void F_ViewGetCamera(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RoomViewState* v = ViewAt(args);
  // Without a room this gives 0, where the getters generated below give -1.
  SetReal(result, v != nullptr ? v->cameraId : 0);
}

// The expression passed in is pasted after the lookup and refers to the local v by name, so
// renaming that local breaks each use. The double() around it also keeps a conditional such as the
// one for visible in one piece.
#define VIEW_GETTER(Fn, expr)                                            \
  void Fn(RValue& result, CInstance*, CInstance*, int, RValue* args) {  \
    RoomViewState* v = ViewAt(args);                                     \
    SetReal(result, v != nullptr ? double(expr) : -1.0);                 \
  }
VIEW_GETTER(F_ViewGetVisible, v->visible ? 1 : 0)
VIEW_GETTER(F_ViewGetXport, v->xport)
VIEW_GETTER(F_ViewGetYport, v->yport)
VIEW_GETTER(F_ViewGetWport, v->wport)
VIEW_GETTER(F_ViewGetHport, v->hport)
#undef VIEW_GETTER

void F_ViewGetSurfaceId(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RoomViewState* v = ViewAt(args);
  // The old result is released first because a reference, not a real, is written over it.
  RValue_Free(&result);
  // Without a room there is no view to name a surface: the "none" surface.
  BuiltinVar_SetRef(&result, kRefSurface, v != nullptr ? v->surfaceId : -1);
}

// Generates a setter that silently does nothing with fewer than two arguments or without a room,
// and never writes the result.
#define VIEW_SETTER(Fn, stmt)                                           \
  void Fn(RValue&, CInstance*, CInstance*, int argc, RValue* args) {   \
    if (argc < 2) return;                                               \
    if (RoomViewState* v = ViewAt(args)) stmt;                          \
  }
VIEW_SETTER(F_ViewSetCamera, (v->cameraId = Rounded(args, 1), Camera_Manager().RefreshViewCameras()))
VIEW_SETTER(F_ViewSetVisible, v->visible = Rounded(args, 1) >= 1)
VIEW_SETTER(F_ViewSetXport, v->xport = Rounded(args, 1))
VIEW_SETTER(F_ViewSetYport, v->yport = Rounded(args, 1))
VIEW_SETTER(F_ViewSetWport, v->wport = Rounded(args, 1))
VIEW_SETTER(F_ViewSetHport, v->hport = Rounded(args, 1))
VIEW_SETTER(F_ViewSetSurfaceId,
            v->surfaceId = Arg_GetRefChecked(args, 1, kRefSurface, GR_DisplayValues().surfaceExists, false, false))
#undef VIEW_SETTER

void Camera_RegisterBuiltins() {
  struct Entry {
    const char* name;
    BuiltinRoutine routine;
    // For camera_create_view this is the minimum of 4, although the routine reads up to ten
    // arguments.
    int32_t count;
  };
  // A new built-in needs a row here besides its definition, or scripts cannot reach it by name.
  static const Entry kEntries[] = {
      {"camera_create", F_CameraCreate, 0},
      {"camera_create_view", F_CameraCreateView, 4},
      {"camera_destroy", F_CameraDestroy, 1},
      {"camera_apply", F_CameraApply, 1},
      {"camera_copy_transforms", F_CameraCopyTransforms, 2},
      {"camera_get_active", F_CameraGetActive, 0},
      {"camera_get_default", F_CameraGetDefault, 0},
      {"camera_set_default", F_CameraSetDefault, 1},
      {"camera_set_view_mat", F_CameraSetViewMat, 2},
      {"camera_set_proj_mat", F_CameraSetProjMat, 2},
      {"camera_set_update_script", F_CameraSetUpdateScript, 2},
      {"camera_set_begin_script", F_CameraSetBeginScript, 2},
      {"camera_set_end_script", F_CameraSetEndScript, 2},
      {"camera_set_view_pos", F_CameraSetViewPos, 3},
      {"camera_set_view_size", F_CameraSetViewSize, 3},
      {"camera_set_view_speed", F_CameraSetViewSpeed, 3},
      {"camera_set_view_border", F_CameraSetViewBorder, 3},
      {"camera_set_view_angle", F_CameraSetViewAngle, 2},
      {"camera_set_view_target", F_CameraSetViewTarget, 2},
      {"camera_get_view_mat", F_CameraGetViewMat, 1},
      {"camera_get_proj_mat", F_CameraGetProjMat, 1},
      {"camera_get_update_script", F_CameraGetUpdateScript, 1},
      {"camera_get_begin_script", F_CameraGetBeginScript, 1},
      {"camera_get_end_script", F_CameraGetEndScript, 1},
      {"camera_get_view_x", F_CameraGetViewX, 1},
      {"camera_get_view_y", F_CameraGetViewY, 1},
      {"camera_get_view_width", F_CameraGetViewWidth, 1},
      {"camera_get_view_height", F_CameraGetViewHeight, 1},
      {"camera_get_view_speed_x", F_CameraGetViewSpeedX, 1},
      {"camera_get_view_speed_y", F_CameraGetViewSpeedY, 1},
      {"camera_get_view_border_x", F_CameraGetViewBorderX, 1},
      {"camera_get_view_border_y", F_CameraGetViewBorderY, 1},
      {"camera_get_view_angle", F_CameraGetViewAngle, 1},
      {"camera_get_view_target", F_CameraGetViewTarget, 1},
      {"view_get_camera", F_ViewGetCamera, 1},
      {"view_get_visible", F_ViewGetVisible, 1},
      {"view_get_xport", F_ViewGetXport, 1},
      {"view_get_yport", F_ViewGetYport, 1},
      {"view_get_wport", F_ViewGetWport, 1},
      {"view_get_hport", F_ViewGetHport, 1},
      {"view_get_surface_id", F_ViewGetSurfaceId, 1},
      {"view_set_camera", F_ViewSetCamera, 2},
      {"view_set_visible", F_ViewSetVisible, 2},
      {"view_set_xport", F_ViewSetXport, 2},
      {"view_set_yport", F_ViewSetYport, 2},
      {"view_set_wport", F_ViewSetWport, 2},
      {"view_set_hport", F_ViewSetHport, 2},
      {"view_set_surface_id", F_ViewSetSurfaceId, 2},
  };
  for (const Entry& e : kEntries) Function_Add(e.name, e.routine, e.count, 1);
}
