// The camera_ and view_ built-ins (registered by Camera_RegisterBuiltins,
// declared in camera.h). Main thread only.
#pragma once

#include <cstdint>

// Entry points through which scripts reach cameras and views, all sharing one signature so that
// the registration table can hold them as one routine type. The routines write their answer into
// result and read argc values from args; self and other are ignored throughout. Forward
// declarations are enough because the types appear only behind pointers and references. Camera
// routines take a camera id first where they act on a given camera, while view routines take a
// view index.
class CInstance;
struct RValue;

void F_CameraCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Needs x, y, width and height; angle, target, speed x and y, and border x and y may follow in
// that order.
void F_CameraCreateView(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Destroying the active camera also leaves no camera active.
void F_CameraDestroy(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraApply(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Takes the destination id, then the source id. Two ids for one camera raise an error.
void F_CameraCopyTransforms(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetActive(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Gives -1 when the stored default id no longer belongs to a camera.
void F_CameraGetDefault(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetDefault(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Expects a flat array of 16 numbers, the layout the matching getter returns, and raises an error
// for anything else.
void F_CameraSetViewMat(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetProjMat(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetUpdateScript(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetBeginScript(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetEndScript(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// From here to the target setter, a call with the wrong number of arguments raises an error and
// changes nothing. The result is -1 in either case, so it does not tell a script whether the call
// worked.
void F_CameraSetViewPos(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetViewSize(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetViewSpeed(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetViewBorder(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraSetViewAngle(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Accepts an instance or object reference as well as a plain number.
void F_CameraSetViewTarget(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewMat(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// May return the second row negated, depending on the graphics layer's Y sign; the camera's own
// matrix is unaffected.
void F_CameraGetProjMat(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetUpdateScript(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetBeginScript(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetEndScript(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewSpeedX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewSpeedY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewBorderX(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewBorderY(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_CameraGetViewAngle(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Returns an instance reference for a target of zero or above, otherwise the negative number
// itself.
void F_CameraGetViewTarget(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// The view getters do not check argc, so the view index must be there.
void F_ViewGetCamera(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewGetVisible(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewGetXport(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewGetYport(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewGetWport(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewGetHport(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Always returns a surface reference, with -1 inside when there is no room.
void F_ViewGetSurfaceId(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Also refreshes the views' cameras. Like the other view setters, it leaves result unwritten.
void F_ViewSetCamera(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Numbers are rounded first, so any value that rounds to 1 or more makes the view visible.
void F_ViewSetVisible(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewSetXport(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewSetYport(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewSetWport(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewSetHport(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_ViewSetSurfaceId(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
