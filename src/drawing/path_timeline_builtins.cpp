// The path and time-line built-ins of the resource table. Each reads its
// resource argument, finds the path or time line in its owner's table and
// reads or changes one property; a slot in range that holds nothing gives the
// row's default without an error. Only delete, duplicate, append and assign
// complain about a missing path or time line.
#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/method.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "corelib/method_builtins.h"
#include "drawing/resource_builtins.h"
#include "objects/path.h"
#include "objects/timeline.h"

namespace {

// Frees the old result value first, then writes the typed reference. Path_Add and TimeLine_Add
// hand their new index through here.
void SetRef(RValue& result, int32_t kind, int32_t index) {
  RValue_Free(&result);
  BuiltinVar_SetRef(&result, kind, index);
}

// The argument as a path index checked against the table's size.
int32_t PathIndexArg(RValue* args, int32_t position) {
  // Used where the path itself is needed; the exists and name queries read their index without the
  // table size as a limit.
  return Arg_GetRefIndex(args, position, kRefPath, Path_Count(), static_cast<void* const*>(nullptr), false, false);
}
// Gives null for a slot that holds no path, so each caller must test the pointer.
CPath* PathArg(RValue* args, int32_t position) { return Path_Get(PathIndexArg(args, position)); }

int32_t TimeLineIndexArg(RValue* args, int32_t position) {
  return Arg_GetRefIndex(args, position, kRefTimeline, TimeLine_Count(), static_cast<void* const*>(nullptr), false,
                         false);
}
// The time-line twin of PathArg, with the same duty to test for null.
CTimeLine* TimeLineArg(RValue* args, int32_t position) { return TimeLine_Get(TimeLineIndexArg(args, position)); }

}  // namespace

// ---- paths: queries ----

void F_PathExists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // No table size is passed as the limit, since Path_Exists settles the question and the script
  // gets 0 or 1.
  const int32_t index = Arg_GetRefIndex(args, 0, kRefPath, 0, static_cast<void* const*>(nullptr), true, true);
  RValue_SetReal(&result, Path_Exists(index) ? 1.0 : 0.0);
}

void F_PathGetName(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t index = Arg_GetRefIndex(args, 0, kRefPath, 0, static_cast<void* const*>(nullptr), true, false);
  RValue_SetString(&result, Path_GetName(index));
}

void F_PathGetLength(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CPath* path = PathArg(args, 0);
  // A missing path gives -1, which a script can tell apart from a path of length 0.
  RValue_SetReal(&result, path ? double(path->GetLength()) : -1.0);
}
void F_PathGetKind(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CPath* path = PathArg(args, 0);
  RValue_SetReal(&result, path ? double(path->GetKind()) : -1.0);
}
void F_PathGetClosed(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CPath* path = PathArg(args, 0);
  // A yes or no query, so a missing path reads as 0 here and not as the -1 of the numeric queries.
  RValue_SetReal(&result, path && path->IsClosed() ? 1.0 : 0.0);
}
void F_PathGetPrecision(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CPath* path = PathArg(args, 0);
  RValue_SetReal(&result, path ? double(path->GetPrecision()) : -1.0);
}
void F_PathGetNumber(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CPath* path = PathArg(args, 0);
  RValue_SetReal(&result, path ? double(path->GetPointCount()) : -1.0);
}

// A control point's field: -1 without a path, 0 for a point outside the list
// (GetPoint gives zeros there).
#define PATH_POINT_FIELD(routine, field)                                      \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue* args) {  \
    const CPath* path = PathArg(args, 0);                                   \
    const int32_t n = Arg_GetInt32(args, 1);                                \
    RValue_SetReal(&result, path ? double(path->GetPoint(n).field) : -1.0); \
  }
// Each row defines a whole built-in. The three differ only in the field they take from
// GetPoint(n), so calls with the same n describe the same point as long as the path is not edited
// between them.
PATH_POINT_FIELD(F_PathGetPointX, x)
PATH_POINT_FIELD(F_PathGetPointY, y)
PATH_POINT_FIELD(F_PathGetPointSpeed, speed)
#undef PATH_POINT_FIELD

#define PATH_POSITION_FIELD(routine, field)                                                 \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue* args) {                \
    const CPath* path = PathArg(args, 0);                                                 \
    const float t = Arg_GetFloat(args, 1);                                                \
    RValue_SetReal(&result, path ? double(path->GetPosition(t).field) : -1.0);            \
  }
PATH_POSITION_FIELD(F_PathGetX, x)
PATH_POSITION_FIELD(F_PathGetY, y)
PATH_POSITION_FIELD(F_PathGetSpeed, speed)
#undef PATH_POSITION_FIELD

// ---- paths: table ----

void F_PathAdd(RValue& result, CInstance*, CInstance*, int, RValue*) { SetRef(result, kRefPath, Path_Add()); }

// Existence is tested first, so Path_Duplicate runs only on a path that is there. A missing source
// and a failed copy both end as a negative index and share one error.
void F_PathDuplicate(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t index = PathIndexArg(args, 0);
  const int32_t made = Path_Exists(index) ? Path_Duplicate(index) : -1;
  if (made < 0) {
    // The result is set before the raise, because a raised error may leave the function at once.
    RValue_SetReal(&result, 0.0);
    Error_Raise("Trying to duplicate non-existing path.");
    return;
  }
  // The new index goes back as a plain number, unlike F_PathAdd, which returns a path reference.
  RValue_SetReal(&result, double(made));
}

void F_PathAssign(RValue&, CInstance*, CInstance*, int, RValue* args) {
  const int32_t destination = PathIndexArg(args, 0);
  const int32_t source = PathIndexArg(args, 1);
  // The false return is the only sign of failure, so one message covers every cause Path_Assign
  // can report.
  if (!Path_Assign(destination, source)) Error_Raise("Error assigning a path.");
}

void F_PathAppend(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* destination = PathArg(args, 0);
  const CPath* source = PathArg(args, 1);
  // Both arguments have been read by now, and the destination is tested first, so its message wins
  // when both paths are missing.
  if (destination == nullptr) {
    Error_Raise("Appending to non-existing path.");
    return;
  }
  if (source == nullptr) {
    Error_Raise("Appending a non-existing path.");
    return;
  }
  // When both arguments name the same path, the source and the destination are one object.
  destination->Append(*source);
}

void F_PathDelete(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t index = PathIndexArg(args, 0);
  // The short circuit keeps Path_Delete from being called on an empty slot; a refusal by
  // Path_Delete itself lands in the same error.
  if (!Path_Exists(index) || !Path_Delete(index)) {
    RValue_SetReal(&result, 0.0);
    Error_Raise("Trying to delete non-existing path.");
    return;
  }
  RValue_SetReal(&result, 1.0);
}

// ---- paths: edits (a missing path changes nothing, silently) ----

void F_PathSetKind(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // The edits with arguments share this shape: look up the path, convert every argument, and only
  // then test the pointer. A bad argument is therefore treated alike whether or not the path
  // exists.
  CPath* path = PathArg(args, 0);
  const int32_t kind = Arg_GetInt32(args, 1);
  if (path) path->SetKind(kind);
}
void F_PathSetClosed(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  const bool closed = Arg_GetBool(args, 1);
  if (path) path->SetClosed(closed);
}
void F_PathSetPrecision(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  const int32_t precision = Arg_GetInt32(args, 1);
  if (path) path->SetPrecision(precision);
}

void F_PathAddPoint(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  // Coordinates and speed are narrowed to float here. Whole numbers are exact only up to 16777216,
  // so 16777217 would be stored as 16777216.
  const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2), speed = Arg_GetFloat(args, 3);
  if (path) path->AddPoint(x, y, speed);
}
void F_PathInsertPoint(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  // The point number comes first, which moves x, y and speed one argument further along than in
  // F_PathAddPoint. It is not range checked here; InsertPoint receives it as given.
  const int32_t n = Arg_GetInt32(args, 1);
  const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), speed = Arg_GetFloat(args, 4);
  if (path) path->InsertPoint(n, x, y, speed);
}
void F_PathChangePoint(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  const int32_t n = Arg_GetInt32(args, 1);
  const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), speed = Arg_GetFloat(args, 4);
  // Replaces all three values of the point together, so a script that wants to change only the
  // speed has to pass the present x and y again.
  if (path) path->ChangePoint(n, x, y, speed);
}
void F_PathDeletePoint(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  const int32_t n = Arg_GetInt32(args, 1);
  // The number is handed on unchecked, so what happens outside the list is up to DeletePoint.
  if (path) path->DeletePoint(n);
}

// For edits that take nothing but the path. With no other argument to convert, the lookup and the
// null test fit into one condition.
#define PATH_EDIT(routine, call)                                     \
  void routine(RValue&, CInstance*, CInstance*, int, RValue* args) { \
    if (CPath* path = PathArg(args, 0)) path->call();               \
  }
PATH_EDIT(F_PathClearPoints, ClearPoints)
PATH_EDIT(F_PathReverse, Reverse)
PATH_EDIT(F_PathMirror, Mirror)
PATH_EDIT(F_PathFlip, Flip)
#undef PATH_EDIT

void F_PathRotate(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  const float angle = Arg_GetFloat(args, 1);
  // The angle is passed on without conversion, so its unit is the one CPath::Rotate works in.
  if (path) path->Rotate(angle);
}
void F_PathRescale(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  // Each axis has its own factor, so a uniform scale needs the same number twice.
  const float sx = Arg_GetFloat(args, 1), sy = Arg_GetFloat(args, 2);
  if (path) path->Rescale(sx, sy);
}
void F_PathShift(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CPath* path = PathArg(args, 0);
  const float dx = Arg_GetFloat(args, 1), dy = Arg_GetFloat(args, 2);
  if (path) path->Shift(dx, dy);
}

// ---- time lines ----

void F_TimelineAdd(RValue& result, CInstance*, CInstance*, int, RValue*) {
  SetRef(result, kRefTimeline, TimeLine_Add());
}

void F_TimelineExists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // As with paths, the index is read without a table limit and TimeLine_Exists gives the answer.
  const int32_t index = Arg_GetRefIndex(args, 0, kRefTimeline, 0, static_cast<void* const*>(nullptr), true, true);
  RValue_SetReal(&result, TimeLine_Exists(index) ? 1.0 : 0.0);
}

void F_TimelineGetName(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t index = Arg_GetRefIndex(args, 0, kRefTimeline, 0, static_cast<void* const*>(nullptr), true, false);
  RValue_SetString(&result, TimeLine_GetName(index));
}

void F_TimelineDelete(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t index = TimeLineIndexArg(args, 0);
  // Same order as F_PathDelete: the existence test guards the delete, and either failure sets the
  // result to 0 before the error is raised.
  if (!TimeLine_Exists(index) || !TimeLine_Delete(index)) {
    RValue_SetReal(&result, 0.0);
    Error_Raise("Trying to delete non-existing timeline.");
    return;
  }
  RValue_SetReal(&result, 1.0);
}

void F_TimelineClear(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Acts on the time line and not on its table slot, so the index is not given up as it is in
  // F_TimelineDelete.
  if (CTimeLine* line = TimeLineArg(args, 0)) line->Clear();
}

void F_TimelineSize(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CTimeLine* line = TimeLineArg(args, 0);
  // Counts the moments that are stored, not the steps they span: moments at steps 0, 10 and 25
  // give 3.
  RValue_SetReal(&result, line ? double(line->GetMomentCount()) : -1.0);
}

void F_TimelineMaxMoment(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CTimeLine* line = TimeLineArg(args, 0);
  // Takes the time of the last entry as the largest, which holds only while the moments are kept
  // in ascending order of step: 0, 10 and 25 give 25. On an empty time line the index passed is
  // -1, and the script gets whatever GetMomentTime returns for it.
  RValue_SetReal(&result, line ? double(line->GetMomentTime(line->GetMomentCount() - 1)) : -1.0);
}

void F_TimelineMomentAddScript(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CTimeLine* line = TimeLineArg(args, 0);
  const int32_t step = Arg_GetInt32(args, 1);
  // A method value keeps its own function id, so a built-in's method runs that
  // built-in. Any other value names a script: a plain script index is raised to
  // its function id here, once, and the moment runs the id as stored.
  int32_t function;
  // Must come before the integer read: a method's id is taken from the method and skips the
  // raising below.
  if (Method_FromValue(&args[2]) != nullptr) {
    function = Method_GetFunctionIndex(&args[2]);
  } else {
    function = Arg_GetInt32(args, 2);
    // Index 5 becomes kFunctionIdScriptBase + 5, while a value already at or above the base stays
    // as it is, so both spellings reach the same script. Negative values pass through unchanged. A
    // plain number below the base is thus never taken as a built-in's id here.
    if (function >= 0 && function < kFunctionIdScriptBase) function += kFunctionIdScriptBase;
  }
  // The function is worked out before this test, so the arguments are read even when there is no
  // time line to add to.
  if (line) line->AddMomentFunction(step, function);
}

void F_TimelineMomentClear(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CTimeLine* line = TimeLineArg(args, 0);
  const int32_t step = Arg_GetInt32(args, 1);
  // Empties a single step, where F_TimelineClear works on the whole time line.
  if (line) line->ClearMoment(step);
}
