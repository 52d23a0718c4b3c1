// The room built-ins of the resource table: existence, names, creation and
// copies, size, persistence, views and cameras, and instance-creation
// records, all on the room slot Room_Get returns (never the running copy);
// and Room_CountLive for the debug counts.
#include "drawing/room_builtins.h"

#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "drawing/graphics_values.h"
#include "drawing/resource_builtins.h"
#include "objects/instance_life.h"
#include "rooms/camera.h"
#include "rooms/room.h"

namespace {

void SetRef(RValue& result, int32_t kind, int32_t index) {
  // The old value must be released before the reference overwrites it.
  RValue_Free(&result);
  BuiltinVar_SetRef(&result, kind, index);
}

// Gives null when Room_Get has no room for the index, so callers must test the result before using
// it.
CRoom* RoomArg(RValue* args, int32_t position) {
  return Room_Get(
      Arg_GetRefIndex(args, position, kRefRoom, Room_Count(), static_cast<void* const*>(nullptr), false, false));
}

// The view of a room, or null for a number outside 0..7.
RoomViewState* ViewOf(CRoom* room, int32_t view) {
  // Accepts a null room so that callers can pass RoomArg's result straight in. The range check has
  // to come before the array is indexed.
  return room && view >= 0 && view < kRoomViewCount ? &room->views[view] : nullptr;
}

}  // namespace

// Room_Count covers empty slots as well, so each slot is asked for its room and only the filled
// ones are counted.
int32_t Room_CountLive() {
  int32_t live = 0;
  for (int32_t i = 0; i < Room_Count(); i++)
    if (Room_Get(i)) live++;
  return live;
}

void F_RoomExists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t index = Arg_GetRefIndex(args, 0, kRefRoom, 0, static_cast<void* const*>(nullptr), true, true);
  // The answer is a real, 1 or 0, not a boolean value.
  RValue_SetReal(&result, Room_Get(index) ? 1.0 : 0.0);
}

void F_RoomGetName(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t index = Arg_GetRefIndex(args, 0, kRefRoom, 0, static_cast<void* const*>(nullptr), true, false);
  RValue_SetString(&result, Room_GetName(index));
}

void F_RoomSetWidth(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CRoom* room = RoomArg(args, 0);
  // Read before the room is tested, so the argument is converted even when there is no room to
  // change. The next three setters keep the same order.
  const int32_t width = Arg_GetInt32(args, 1);
  if (room) room->width = width;
}
void F_RoomSetHeight(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CRoom* room = RoomArg(args, 0);
  const int32_t height = Arg_GetInt32(args, 1);
  if (room) room->height = height;
}
void F_RoomSetPersistent(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CRoom* room = RoomArg(args, 0);
  const bool on = Arg_GetBool(args, 1);
  if (room) room->persistent = on;
}
void F_RoomSetViewEnabled(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CRoom* room = RoomArg(args, 0);
  const bool on = Arg_GetBool(args, 1);
  if (room) room->viewsEnabled = on;
}

void F_RoomSetViewport(RValue&, CInstance*, CInstance*, int, RValue* args) {
  RoomViewState* v = ViewOf(RoomArg(args, 0), Arg_GetInt32(args, 1));
  // Without a view the remaining five arguments are not read at all.
  if (!v) return;
  v->visible = Arg_GetBool(args, 2);
  v->xport = Arg_GetInt32(args, 3);
  v->yport = Arg_GetInt32(args, 4);
  v->wport = Arg_GetInt32(args, 5);
  v->hport = Arg_GetInt32(args, 6);
}

void F_RoomGetViewport(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const RoomViewState* v = ViewOf(RoomArg(args, 0), Arg_GetInt32(args, 1));
  RValue_Free(&result);
  if (!v) {
    // Five zeros keep the array the same length as for a real view, so a script can index it
    // either way.
    Array_CreateReals(&result, {0, 0, 0, 0, 0});
    return;
  }
  // Visible flag, x, y, width, height: the same order in which F_RoomSetViewport takes them.
  Array_CreateReals(&result, {v->visible ? 1.0 : 0.0, double(v->xport), double(v->yport), double(v->wport),
                              double(v->hport)});
}

void F_RoomGetCamera(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const RoomViewState* v = ViewOf(RoomArg(args, 0), Arg_GetInt32(args, 1));
  // -1 stands for a missing room or view.
  RValue_SetReal(&result, v ? double(v->cameraId) : -1.0);
}
void F_RoomSetCamera(RValue&, CInstance*, CInstance*, int, RValue* args) {
  RoomViewState* v = ViewOf(RoomArg(args, 0), Arg_GetInt32(args, 1));
  const int32_t camera = Arg_GetInt32(args, 2);
  // The id is stored as given, without looking the camera up.
  if (v) v->cameraId = camera;
}

void F_RoomAdd(RValue& result, CInstance*, CInstance*, int, RValue*) { SetRef(result, kRefRoom, Room_Add()); }

void F_RoomDuplicate(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  CRoom* source = RoomArg(args, 0);
  // With no source the index stays -1, and that is also what the script gets back as a room
  // reference.
  const int32_t copy = source ? Room_Duplicate(source->index) : -1;
  // The copy's cameras outlive the room that made them: they are no clones
  // to be destroyed when a room ends.
  if (CRoom* room = Room_Get(copy)) {
    for (const RoomViewState& v : room->views)
      if (CCamera* camera = Camera_Manager().GetCamera(v.cameraId)) camera->madeForRoomView = false;
  }
  SetRef(result, kRefRoom, copy);
}

void F_RoomAssign(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // The target comes first and the source second. Indices are kept instead of rooms because
  // Room_Assign takes indices and reports failure itself.
  const int32_t to = Arg_GetRefIndex(args, 0, kRefRoom, Room_Count(), static_cast<void* const*>(nullptr), false, false);
  const int32_t from =
      Arg_GetRefIndex(args, 1, kRefRoom, Room_Count(), static_cast<void* const*>(nullptr), false, false);
  if (!Room_Assign(to, from)) Error_Raise("Error assigning a room.");
}

void F_RoomInstanceAdd(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  CRoom* room = RoomArg(args, 0);
  const int32_t x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
  const int32_t object = Arg_GetInt32(args, 3);
  // Leaves before an id is taken, so a failed call does not advance the instance counter.
  if (!room) {
    SetRef(result, kRefInstance, -1);
    return;
  }
  InstanceRecord record;
  record.x = x;
  record.y = y;
  record.objectIndex = object;
  // Ids come from the counter of the last instance id: if it stands at 100005, this record gets
  // 100006. Writing it back at once keeps the next call from handing out the same number.
  record.id = Instance_LastId() + 1;
  Instance_SetLastId(record.id);
  room->instanceRecords.push_back(record);
  // Set together with the list; F_RoomInstanceClear resets both, and the two must stay in step.
  room->hasInstanceRecords = true;
  // The reference names the id reserved in the record; this function itself creates no instance.
  SetRef(result, kRefInstance, record.id);
}

void F_RoomInstanceClear(RValue&, CInstance*, CInstance*, int, RValue* args) {
  if (CRoom* room = RoomArg(args, 0)) {
    // Only the records go. The id counter is not wound back, so ids already handed out are not
    // reused by later additions.
    room->instanceRecords.clear();
    room->hasInstanceRecords = false;
  }
}
