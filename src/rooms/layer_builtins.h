// The layer built-ins: the one registration table of every layer, element,
// tilemap and tile built-in (families built elsewhere keep their places), and
// the pieces every family shares: the target room that scripts may switch to
// another room, the resolvers of layer and element arguments, the deferred
// removal of elements destroyed in the running room, and the hooks through
// which layers of UI layers reach the UI-layer subsystem.
//
// Callers: the runner's built-in registration (Layer_RegisterBuiltins in the
// platform group), the frame's pending-change step
// (Layer_ProcessPendingRemovals), and the element families of this folder and
// of the subsystems above it. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/function_table.h"
#include "rooms/room.h"

struct RValue;

// ---------------------------------------------------------------------------
// Target room
// ---------------------------------------------------------------------------

// layer_set_target_room's index; -1 (the start value) means the current room.
// Room changes leave it as it is.
void Layer_SetTargetRoomIndex(int32_t index);
int32_t Layer_GetTargetRoomIndex();
// The room the layer built-ins act on: the current room for -1; else the live
// room of that index when one exists and is persistent; else the template of
// that index; else the current room. Null before any room exists.
CRoom* Layer_GetTargetRoom();
// layer_force_draw_depth's state: true with the depth while forced (the
// drawing passes' forcedDepth hook).
bool Layer_ForcedDepth(float* depth);
// Target room -1, no forced depth, no pending removal (a new game, tests).
void Layer_ResetBuiltinState();

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// A layer argument: a text names the first layer of the room's list with that
// name ignoring case; anything else is a `layer` reference or a plain number
// taken as the layer id (a wrong type raises the getter's error). Null when the
// room is null or nothing matches.
CLayer* LayerArg_Layer(CRoom* room, RValue* args, int32_t index);
// An element argument read as int32 and found through the room's cache. With
// `kind` not 0 the element must carry exactly that kind word, so one waiting
// for removal never matches.
LayerElementBase* LayerArg_Element(CRoom* room, RValue* args, int32_t index, LayerElementKind kind);
// The first element of the layer's list with that id, or null.
LayerElementBase* Layer_FirstElementWithId(const CLayer* layer, int32_t id);
// The first named element of the layer's list whose name equals `name`
// ignoring case (the walk stops there), or null.
LayerElementBase* Layer_FirstElementNamed(const CLayer* layer, const char* name);

// ---------------------------------------------------------------------------
// Adding and removing elements
// ---------------------------------------------------------------------------

// Gives an element the next element id and puts it on the layer; in the
// current room its run-time object is made. Returns the id; -1 with no room or
// layer, or once the element ids are spent (the element then goes back to its
// pool).
int32_t Layer_AddElement(CRoom* room, CLayer* layer, LayerElementBase* element);
// The destroy built-ins: in the current room the element (any kind) gets the
// pending-removal bit and joins the pending set, and leaves its layer at the
// next pending-change step; in any other room it is removed at once. An
// emptied dynamic layer goes with it. A missing id, or an element already
// pending, does nothing.
void Layer_DestroyElementDeferred(CRoom* room, int32_t elementId);
// The pending-change step: removes every pending element still in the current
// room. Elements that left meanwhile (their layer or room went) are skipped.
void Layer_ProcessPendingRemovals();
// Elements waiting (tests and the room end).
size_t Layer_PendingRemovalCount();
void Layer_ClearPendingRemovals();

// ---------------------------------------------------------------------------
// Hooks of the layers of UI layers (spaceKind 2 and 4)
// ---------------------------------------------------------------------------

struct LayerUIHooks {
  // The offset of the UI layer owning `layer` (layer_get_x/y); false when none.
  bool (*getOffset)(CLayer* layer, float* x, float* y) = nullptr;
  // layer_x/layer_y on a layer of a UI layer: that UI layer's offset.
  void (*setOffset)(CLayer* layer, bool vertical, float value) = nullptr;
  // layer_sprite_x/y, layer_text_x/y: for an element a UI graphic or text
  // item owns, lays its UI layer out again and moves the item's offset by
  // value - the element's position; false when no UI item owns it.
  bool (*moveElement)(LayerElementBase* element, bool vertical, float value) = nullptr;
  // layer_text_xscale/yscale: the UI text item's scale; false when no UI item
  // owns the element.
  bool (*scaleTextItem)(LayerElementBase* element, bool vertical, float scale) = nullptr;
  // layer_set_visible showing a layer of a UI layer: lays the UI layer of
  // that name out again.
  void (*relayoutByName)(const char* name, int32_t spaceKind) = nullptr;
  // layer_get_flexpanel_node: the root node of the UI layer of that name into
  // result; false when none has it (the result is then undefined).
  bool (*flexpanelNode)(const char* name, RValue* result) = nullptr;
  // The rectangle an element of a UI layer is drawn inside (left, top, right,
  // bottom: inclusive pixels in the layer's space); false when it is drawn
  // whole. Null: nothing is clipped.
  bool (*elementClip)(const LayerElementBase* element, float clip[4]) = nullptr;
};
void Layer_SetUIHooks(const LayerUIHooks& hooks);
const LayerUIHooks& Layer_UIHooks();

// ---------------------------------------------------------------------------
// Hooks of sprites whose frames a sequence drives
// ---------------------------------------------------------------------------

struct LayerSequenceSpriteHooks {
  // layer_sprite_index on such a sprite: the frame value wrapped by the
  // sequence's frames track into *frame and the matching head position into
  // *head; false when the sprite has no such track (the value is then stored
  // as it is).
  bool (*frameToHead)(int32_t sprite, float value, float* frame, float* head) = nullptr;
  // The layer step of such an element: advances its head and sets its frame;
  // false when the sprite has no sequence (the plain animation runs).
  bool (*advance)(LayerSpriteElement* element, double fps) = nullptr;
};
void Layer_SetSequenceSpriteHooks(const LayerSequenceSpriteHooks& hooks);
const LayerSequenceSpriteHooks& Layer_SequenceSpriteHooks();

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// Which module provides a row's routine.
enum class LayerBuiltinOwner : uint8_t {
  kRooms,      // built here
  kParticles,  // the particle subsystem's routines, given through Layer_SetParticleRoutines
  kLater,      // a family whose module is not in this runner: refuses with an error
};

struct LayerBuiltinEntry {
  const char* name;
  BuiltinRoutine routine;  // null for rows whose routine another module gives
  int32_t argumentCount;
  LayerBuiltinOwner owner;
};

// Every row in table order.
std::span<const LayerBuiltinEntry> Layer_BuiltinTable();
// Function_Add for every row the rooms register, in table order.
// The particle subsystem's routine for each of its rows (null for a name it
// does not know); without it those rows are left unregistered.
void Layer_SetParticleRoutines(BuiltinRoutine (*lookup)(const char* name));
void Layer_RegisterBuiltins();

// The family blocks the table is made of (one file each).
std::span<const LayerBuiltinEntry> Layer_BackgroundBuiltins();
std::span<const LayerBuiltinEntry> Layer_SpriteBuiltins();
std::span<const LayerBuiltinEntry> Layer_TextBuiltins();
// Tilemaps, tile sets, tile drawing, tile masks and words, then tile elements.
std::span<const LayerBuiltinEntry> Layer_TileBuiltins();
std::span<const LayerBuiltinEntry> Layer_TileElementBuiltins();

// ---------------------------------------------------------------------------
// Helpers the families share
// ---------------------------------------------------------------------------

void LayerResult_Real(RValue& result, double value);
void LayerResult_Ref(RValue& result, int32_t refKind, int32_t index);
// Unless argc equals want raises "<name>() - wrong number of arguments" with
// the running built-in's name; false then.
bool Layer_CountOk(int32_t argc, int32_t want);
// <kind>_destroy(element) of every element kind: the element is removed
// when the frame allows.
void F_LayerElementDestroy(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// The bodies of <kind>_exists(layer, element), 1 when the layer's first
// element of that id is of the kind, and <kind>_get_id(layer, name), the id
// of the layer's first element of that name when it is of the kind (else -1).
void LayerElement_Exists(LayerElementKind kind, RValue& result, int32_t argc, RValue* args);
void LayerElement_GetId(LayerElementKind kind, RValue& result, int32_t argc, RValue* args);
// A routine for a row whose module is not in this runner: raises
// "<name>() is not available in this runner".
void F_LayerBuiltinLater(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// The number of frames image indices wrap by: 0 for no sprite, 1 for a
// skeletal sprite (there is no skeleton run-time to measure an animation),
// else the frame count.
int32_t Sprite_GetFrameCount(int32_t spriteIndex);
// A value wrapped into [0, n): kept when n <= 0 or already inside, else
// ((v mod n) + n) mod n.
float Layer_WrapIndex(float value, int32_t n);
