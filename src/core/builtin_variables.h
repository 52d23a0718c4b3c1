// The built-in variable table: the variables that the runner implements instead
// of storing them in objects (an instance's x, room, mouse_x ...). Each entry
// has a name, a getter and, when the variable may be written, a setter; the
// entry's index is the variable's slot id, so compiled code and bytecode address
// a built-in exactly like a named variable and the access paths send slots below
// 10000 here. Slots below the instance built-in count are instance variables
// (read and written only on instances); the rest are global variables.
//
// Callers: the runner's early initialisation calls Variable_BuiltIn_Init once
// before the data file is read and Variable_BuiltIn_Clear at shutdown; the
// global-variable module registers its variables through Variable_BuiltIn_Add
// from Variable_RegisterGlobals; the variable-access paths call the getters and
// setters by slot; compiled code reads through Variable_BuiltIn_Get; the
// variable-name tables find built-in names through the hooks installed by Init.
//
// This module owns the 500-entry table with its name copies, the name map, the
// count and the instance built-in count; instance_variables.cpp owns every
// instance variable's getter and setter, the layer-move queue and the few values
// of later subsystems that those variables read. Main thread only, no lock.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;
class CSkeletonInstance;

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

// Reads a variable. self is the running code's self (an instance, a struct, or
// null for global variables); arrayIndex is kArrayWholeValue (INT32_MIN, the
// whole variable) or an element number. The getter sets the output's kind.
using BuiltinGetter = bool (*)(CInstance* self, int32_t arrayIndex, RValue* out);
// Writes a variable; false when the write failed (its message already raised).
using BuiltinSetter = bool (*)(CInstance* self, int32_t arrayIndex, const RValue* value);

struct BuiltinVariable {
  char* name;             // owned copy of the registered name; null for an empty entry
  BuiltinGetter getter;
  BuiltinSetter setter;   // null: read-only
  bool settable;          // exactly when a setter was given; the access paths refuse writes otherwise
};

// The table is fixed, not growable: slot ids must stay below the first
// named-variable slot and every built-in of the engine fits with room to spare.
constexpr int32_t kBuiltinVariableCapacity = 500;

// Shown when a registration finds the table full.
constexpr const char* kBuiltinTooManyText = "INTERNAL ERROR: Adding too many variables";

// The table itself; entries 0 .. Variable_BuiltIn_Count() - 1 are in use.
extern BuiltinVariable g_BuiltinVariables[kBuiltinVariableCapacity];

// Builds the table: a new empty name map, all entries cleared, the instance
// variables registered, the instance built-in count recorded, the global
// variables registered (Variable_RegisterGlobals), then the modules' variables
// (platform, rollback, live wallpaper; see BuiltinModuleRegistrars). Installs the
// name hooks of the variable-name tables.
void Variable_BuiltIn_Init();

// Registers a variable at index count. A full table shows "INTERNAL ERROR:
// Adding too many variables" in the message box and adds nothing (-1).
// Otherwise the entry gets a copy of the name, the routines and settable =
// (setter given), the name map gets name -> index (keyed by the entry's copy, so
// the caller's text need not outlive the table), and the index is returned.
// The flag (0 or 1 from the registering code) is accepted and ignored.
int32_t Variable_BuiltIn_Add(const char* name, BuiltinGetter getter, BuiltinSetter setter, int32_t flag);

// The index of a built-in variable's name, or -1.
int32_t Variable_BuiltIn_Find(const char* name);
// The entry's name; "<unknown built-in variable>" outside 0 .. count - 1.
const char* Variable_BuiltIn_GetName(int32_t index);
// The compiled code's direct read: the output is made unset first; false for a
// slot outside 0 .. count - 1, else the getter's answer.
bool Variable_BuiltIn_Get(CInstance* self, int32_t slot, int32_t arrayIndex, RValue* out);
// The entry of a slot, or null outside 0 .. count - 1.
const BuiltinVariable* Variable_BuiltIn_Entry(int32_t slot);

// Entries in use.
int32_t Variable_BuiltIn_Count();
// The count when the global variables began: slots below it are instance
// variables, slots from it up to 10000 global variables.
int32_t Variable_BuiltIn_InstanceCount();

// Shutdown: frees the names, clears the table, count 0, and frees the
// global-variable flag table of the variable-access module (length 0).
void Variable_BuiltIn_Clear();

// ---------------------------------------------------------------------------
// Getter and setter conventions, shared by every built-in variable module
// ---------------------------------------------------------------------------

// A number as a double (kind 0).
void BuiltinVar_SetNumber(RValue* out, double value);
// A typed reference (kind 15) of a reference kind (ref_kind.h) and an index.
void BuiltinVar_SetRef(RValue* out, int32_t refKind, int32_t index);
// A numeric setter's argument as a double: a number directly, any other kind
// through RValue_ToReal.
double BuiltinVar_ToReal(const RValue* value);
// Rounds to the nearest integer, halves to even; NaN and values outside int32
// give INT32_MIN (what the processor's conversion gives).
int32_t BuiltinVar_Round(double value);
// The non-zero rule: the value made a 32-bit float and rounded is not 0 (so -1
// sets the flag).
bool BuiltinVar_NonZero(const RValue* value);
// The at-least-one rule: the rounded value is greater than 0.5.
bool BuiltinVar_AtLeastOne(const RValue* value);

// ---------------------------------------------------------------------------
// Variables that other modules add, registered after the global variables in
// this order. Each module installs its routine before Variable_BuiltIn_Init
// runs; a missing module registers nothing.
// ---------------------------------------------------------------------------
using BuiltinRegistrar = void (*)();
struct BuiltinModuleRegistrars {
  // os_type, os_device, os_version, os_browser, browser_width, browser_height
  BuiltinRegistrar platform = nullptr;
  // rollback_current_frame, rollback_confirmed_frame, rollback_event_id,
  // rollback_event_param, rollback_game_running, rollback_api_server
  BuiltinRegistrar rollback = nullptr;
  // wallpaper_config, wallpaper_subscription_data
  BuiltinRegistrar wallpaper = nullptr;
};
void Variable_BuiltIn_SetModuleRegistrars(const BuiltinModuleRegistrars& registrars);

// ---------------------------------------------------------------------------
// Seams: what the instance variables need of later subsystems. Each owner fills
// its fields at start-up; while a field is empty the instance goes without, as
// noted per field (in each case what the variable would give with no such
// subsystem present).
// ---------------------------------------------------------------------------

// A live sprite as the sprite variables see it.
struct BuiltinSpriteInfo {
  float width = 0.0f;
  float height = 0.0f;
  float xorigin = 0.0f;
  float yorigin = 0.0f;
  float frameCount = 0.0f;  // for a skeletal sprite the duration of its track 0 in frames
};

// One physics body as the physics variables see it (world units, radians).
struct BuiltinPhysicsBody {
  float angle = 0.0f;                 // radians
  float x = 0.0f, y = 0.0f;           // body position
  float previousX = 0.0f, previousY = 0.0f;
  float velocityX = 0.0f, velocityY = 0.0f;
  float angularVelocity = 0.0f;       // radians per second
  float angularDamping = 0.0f;
  float linearDamping = 0.0f;
  float mass = 0.0f;
  float rotationalInertia = 0.0f;     // about the centre of mass
  float localCentreX = 0.0f, localCentreY = 0.0f;
  float worldCentreX = 0.0f, worldCentreY = 0.0f;
  int32_t type = 0;                   // 0 static, 1 kinematic, 2 dynamic
  bool bullet = false;
  bool fixedRotation = false;
  bool active = false;
  bool awake = false;
};

// Which part of a body a physics setter changes; the setter passes the whole
// body record with that part updated.
enum class BuiltinPhysicsField {
  Angle,            // angle
  Position,         // x, y (angle kept, body woken)
  AngularVelocity,  // angularVelocity
  Velocity,         // velocityX, velocityY
  AngularDamping,
  LinearDamping,
  Bullet,
  FixedRotation,
  Active,
};

// The current room's physics world, for the variables that use its scale.
enum class BuiltinPhysicsWorld { NoRoom, NoWorld, Present };

// One contact point of the collision being dispatched, in room coordinates,
// with the normal of the manifold that holds it.
struct BuiltinContactPoint {
  float x = 0.0f, y = 0.0f;
  float normalX = 0.0f, normalY = 0.0f;
};

struct BuiltinVariableHooks {
  // ---- window layer ----
  // Window_ShowMessageBox: the modal message box. Without it the text goes to
  // the release console.
  void (*showMessageBox)(const char* text) = nullptr;

  // ---- objects subsystem ----
  // RTree_RemoveInstance: takes the instance out of the collision tree. Without
  // it nothing happens (there is no tree).
  void (*removeFromCollisionTree)(CInstance* instance) = nullptr;
  // Whether clearing `solid` keeps the instance in the collision tree: the tree
  // keeps every instance, or the object has flag 0x08 or 0x20. Without it false.
  bool (*collisionTreeKeeps)(CInstance* instance) = nullptr;

  // ---- sprites subsystem ----
  // The sprite table: its size and slots (null = free slot), for the sprite
  // reference check. Without it the table is empty.
  void* const* (*spriteTable)(int32_t* size) = nullptr;
  // A live sprite's dimensions and frame count (for a skeletal sprite, read
  // through the instance's skeleton); false when the index names none. Without
  // it no index names a live sprite.
  bool (*spriteInfo)(CInstance* instance, int32_t spriteIndex, BuiltinSpriteInfo* out) = nullptr;
  // CInstance::GetSkeleton: the instance's sprite skeleton, made when its sprite
  // is skeletal. Without it the field as it stands.
  CSkeletonInstance* (*getSkeleton)(CInstance* instance) = nullptr;
  // Destroys the instance's sprite skeleton (sprite changed). Without it the
  // field is cleared.
  void (*dropSkeleton)(CInstance* instance) = nullptr;
  // Multiplies the skeleton's own frame position by factor (frame count changed).
  void (*rescaleSkeletonFrame)(CSkeletonInstance* skeleton, float factor) = nullptr;
  // The start position of the first key of the sprite's sequence, when its first
  // track is a sprite-frames track with a key. Without it false.
  bool (*spriteSequenceStart)(int32_t spriteIndex, float* position) = nullptr;

  // ---- rooms and layers ----
  // Whether the layer with this id exists in the current room and is not being
  // removed; its kind (2 and 4 are UI layers). Without it no layer exists.
  bool (*findLayer)(int32_t layerId, int32_t* kind) = nullptr;
  // CRoom::RemoveInstanceFromLayer and Layer_AddInstance.
  void (*removeFromLayer)(CInstance* instance) = nullptr;
  void (*addToLayer)(CInstance* instance, int32_t layerId) = nullptr;

  // ---- sequences ----
  // The sequence instance struct that drives the instance; null when none.
  QZObjectBase* (*sequenceInstanceStruct)(CInstance* instance) = nullptr;

  // ---- physics ----
  // The current room's physics world and its pixel-to-world scale. Without it
  // a running room (Room_Current) has no physics world.
  BuiltinPhysicsWorld (*physicsWorld)(float* scale) = nullptr;
  // The instance's body; false when it has none. Without it no instance has one.
  bool (*physicsBody)(CInstance* instance, BuiltinPhysicsBody* out) = nullptr;
  // Applies one part of a body record to the instance's body.
  void (*setPhysicsBody)(CInstance* instance, BuiltinPhysicsField field, const BuiltinPhysicsBody& body) = nullptr;
  // Contact points of the instance's collision being dispatched. Without it none.
  int32_t (*contactCount)(const CInstance* instance) = nullptr;
  bool (*contactPoint)(const CInstance* instance, int32_t index, BuiltinContactPoint* out) = nullptr;
};
void Variable_BuiltIn_SetHooks(const BuiltinVariableHooks& hooks);
const BuiltinVariableHooks& Variable_BuiltIn_Hooks();

// ---------------------------------------------------------------------------
// State of later subsystems that the instance variables read or fill, kept here
// with its documented defaults until its owner takes it over.
// ---------------------------------------------------------------------------

// Async_CurrentMapIndex: the ds_maps of the async event and of the event data
// while their callbacks run; -1 when there is none.
struct AsyncCurrentMaps {
  int32_t asyncMap = -1;
  int32_t eventDataMap = -1;
};
extern AsyncCurrentMaps g_AsyncCurrentMaps;

// Run_LayerMoveQueue: the instances whose depth changed, each once, in order;
// the objects subsystem's pending-change step applies and empties it. The
// capacity doubles when full.
struct LayerMoveQueue {
  CInstance** items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
};
extern LayerMoveQueue g_LayerMoveQueue;
// Appends an instance unless it is queued already.
void LayerMoveQueue_Add(CInstance* instance);
// Drops an instance (it is being freed). Instance_Detach must call this.
void LayerMoveQueue_Remove(CInstance* instance);
// Empties the queue and frees its memory.
void LayerMoveQueue_Clear();

// ---------------------------------------------------------------------------
// Instance routines behind the built-in variables, shared with the movement
// built-ins and path following (instance_variables.cpp).
// ---------------------------------------------------------------------------
// hspeed and vspeed from speed and direction (components snapped to whole
// numbers within 0.0001); marks the box dirty.
void Instance_UpdateHVSpeed(CInstance* instance);
// Moves the instance; an unchanged position of an instance without a skeleton
// changes nothing.
void Instance_SetPosition(CInstance* instance, float x, float y);
// A new sprite: image_index back to 0 when past the new frame count.
void Instance_SetSpriteIndex(CInstance* instance, int32_t spriteIndex);
// The direction, speed, hspeed and vspeed variables: a direction is kept in
// [0, 360) and recomputes the components; an equal speed or component changes
// nothing (NaN always differs); a new component recomputes speed and direction.
void Instance_SetDirection(CInstance* instance, float direction);
void Instance_SetSpeed(CInstance* instance, float speed);
void Instance_SetHSpeed(CInstance* instance, float hspeed);
void Instance_SetVSpeed(CInstance* instance, float vspeed);

// ---------------------------------------------------------------------------
// Internal: registration of the instance variables (instance_variables.cpp).
// ---------------------------------------------------------------------------
void Variable_RegisterInstanceVariables();
