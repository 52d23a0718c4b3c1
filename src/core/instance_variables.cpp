// The instance built-in variables: the first block of the built-in variable
// table, every getter and setter over CInstance, the instance routines those
// setters go through (position, velocity, image transform, sprite and frames,
// path and timeline record), the layer-move queue and the async maps.
//
// Every getter and setter takes self as the running code's self. The access
// paths call them only on instances; the compiled code's direct read may pass
// any self, so each one first makes sure it has an instance and answers false
// otherwise (reading a struct's memory as an instance would be corruption).
#include <cmath>
#include <cstring>

#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/variable_access.h"
#include "core/x86_math.h"

// Backs the built-in variables that scripts read and write on an instance. The table near the end
// pairs each name with a getter and, where it is writable, a setter. A call first checks that self
// is an instance, then converts the value and stores it directly or through a routine that keeps
// dependent fields in step. Changes that affect the bounding box only set a dirty flag and queue
// the move, and the box is computed when a side is next read. Sprites, layers, physics and
// sequences are reached through g_hooks, with a fallback for each empty hook. Depth changes
// collect in g_LayerMoveQueue.
AsyncCurrentMaps g_AsyncCurrentMaps;
LayerMoveQueue g_LayerMoveQueue;

namespace {

// Entries may be null, and each use tests its entry before the call. The getters and setters look
// here at call time, so hooks installed after registration still take effect.
BuiltinVariableHooks g_hooks;

// Pi as the engine's single-precision constant: motion and the physics angles
// use it, so scripts see the same residues everywhere.
constexpr float kPi = 3.1415927f;
// A velocity component, direction or speed this close to a whole number is
// taken as that number, so that a speed of 2 at 90 degrees gives hspeed 0
// rather than a float residue.
constexpr float kSnapDistance = 0.0001f;
// The layer-move queue's first capacity; it doubles from there.
constexpr int32_t kLayerMoveQueueInitialCapacity = 16;
// Layer kinds that sit over the room as UI.
constexpr int32_t kLayerKindUI = 2;
constexpr int32_t kLayerKindUIFlex = 4;
// What Object_GetName gives for an index that names no object.
constexpr const char* kUndefinedObjectName = "<undefined>";

// ============================================================ small helpers

// The running code's self when it is an instance: structs reach the variables
// as CInstance pointers too, so the kind is read through the object base.
CInstance* InstanceOrNull(CInstance* self) {
  return self != nullptr && AsObject(self)->kind == kObjKindInstance ? self : nullptr;
}

// Most numeric fields are 32-bit floats, so script values lose their double precision here. Whole
// numbers above 16777216 are no longer all representable: 16777217 becomes 16777216.
float ToFloat(const RValue* value) { return Real_ToFloat(BuiltinVar_ToReal(value)); }

// The value made a 32-bit float and rounded (halves to even).
int32_t RoundAsFloat(const RValue* value) { return BuiltinVar_Round(static_cast<double>(ToFloat(value))); }

void SetFlag(CInstance* instance, uint32_t flag, bool on) {
  if (on) {
    instance->instFlags |= flag;
  } else {
    instance->instFlags &= ~flag;
  }
}

// Array variables address element i for 0 <= i < count; the whole variable,
// and any other index, address element 0.
int32_t ElementOrFirst(int32_t arrayIndex, int32_t count) {
  // The unsigned comparison covers both ends at once: -1 turns into 4294967295, which is not below
  // the count. With 12 alarms, index 11 addresses element 11, while 12 and -1 both address element
  // 0.
  return static_cast<uint32_t>(arrayIndex) < static_cast<uint32_t>(count) ? arrayIndex : 0;
}

float SnapToWhole(float value) {
  // For example 2.00005 becomes 2, while 2.0002 is too far from 2 and stays as it is. A NaN fails
  // the comparison and is returned unchanged.
  const float whole = std::nearbyint(value);
  return std::fabs(value - whole) < kSnapDistance ? whole : value;
}

const char* ObjectNameOf(const CInstance* instance) {
  const VariableAccessHooks& access = Variable_GetAccessHooks();
  // An empty hook and a null answer both end in the placeholder, so the %s in the physics error
  // message is given a real string either way.
  const char* name = access.objectName != nullptr ? access.objectName(instance->object_index) : nullptr;
  return name != nullptr ? name : kUndefinedObjectName;
}

// ========================================================= instance routines

void MarkBoxMoved(CInstance* instance) {
  // The flag makes the next bounding box read recompute the box, and MarkMoved queues the instance
  // for the collision tree. Both are needed, since one serves the box readers and the other the
  // spatial index.
  instance->instFlags |= kInstFlagBBoxDirty;
  instance->MarkMoved();
}

// With the hook installed this call may create the skeleton, so it is more than a read. Code that
// must not create one reads spriteSkeleton directly, as GetImageIndex does.
CSkeletonInstance* GetSkeleton(CInstance* instance) {
  // Seam: skeletal sprites belong to the sprites subsystem.
  return g_hooks.getSkeleton != nullptr ? g_hooks.getSkeleton(instance) : instance->spriteSkeleton;
}

}  // namespace

// The routines below with an Instance_ name are also the ones the objects'
// motion pass and object change go through: one place keeps these fields
// consistent for scripts and for the runner alike.

// A skeleton may move the box without the position changing, so only an
// instance without one skips an unchanged position.
void Instance_SetPosition(CInstance* instance, float x, float y) {
  if (GetSkeleton(instance) == nullptr && x == instance->x && y == instance->y) return;
  // xprevious, yprevious and the velocity are left alone, so a position written by a script does
  // not pass for motion in those fields.
  instance->instFlags |= kInstFlagBBoxDirty;
  instance->x = x;
  instance->y = y;
  instance->MarkMoved();
}

// hspeed and vspeed from speed and direction.
void Instance_UpdateHVSpeed(CInstance* instance) {
  // Room y grows downwards while angles grow counterclockwise, hence the negated speed in the
  // vspeed line. With speed 4 and direction 90, the cosine leaves a tiny residue that snaps to 0,
  // and vspeed becomes -4. Only the components are written here; direction and speed are the
  // inputs and keep their values.
  const float r = instance->direction * kPi / 180.0f;
  instance->hspeed = SnapToWhole(std::cos(r) * instance->speed);
  instance->vspeed = SnapToWhole(std::sin(r) * -instance->speed);
  MarkBoxMoved(instance);
}

void Instance_SetDirection(CInstance* instance, float value) {
  // fmod keeps the sign of its first argument, so negative angles need the extra turn: 450 gives
  // 90, and -90 stays -90 until 360 is added, which gives 270.
  float d = std::fmod(value, 360.0f);
  if (d < 0.0f) d += 360.0f;
  // There is no test for an equal value, so every write recomputes the components. The direction
  // is stored even at speed 0, where both components are 0, and it applies once a speed is set.
  instance->direction = d;
  Instance_UpdateHVSpeed(instance);
}

// The setters below change nothing for an equal value; a NaN always differs.
void Instance_SetSpeed(CInstance* instance, float value) {
  if (value == instance->speed) return;
  // A negative speed is kept as given and does not turn the direction round: -3 at direction 0
  // gives hspeed -3 while direction stays 0.
  instance->speed = value;
  Instance_UpdateHVSpeed(instance);
}

void Instance_SetHSpeed(CInstance* instance, float value) {
  if (value == instance->hspeed) return;
  // The dependency runs the other way here. The new component has to be stored first, because
  // UpdateSpeedDirection derives speed and direction from the stored pair.
  instance->hspeed = value;
  instance->UpdateSpeedDirection();
}

void Instance_SetVSpeed(CInstance* instance, float value) {
  if (value == instance->vspeed) return;
  instance->vspeed = value;
  instance->UpdateSpeedDirection();
}

namespace {

// The plain-draw flag: the image needs no transform.
void UpdatePlainDrawFlag(CInstance* instance) {
  // The comparisons are exact, so an angle of 360 does not count as plain although it looks the
  // same as 0. The blend is compared as a whole 32-bit value, so bits above the colour also clear
  // the flag. Every setter that changes one of these five fields must call this afterwards, or the
  // flag no longer matches them.
  const bool plain = instance->image_xscale == 1.0f && instance->image_yscale == 1.0f &&
                     instance->image_angle == 0.0f && instance->image_blend == 0xFFFFFFu &&
                     instance->image_alpha == 1.0f;
  SetFlag(instance, kInstFlagPlainDraw, plain);
}

void SetImageTransform(CInstance* instance, float* field, float value) {
  // The pointer must address one of the transform fields of this same instance, because the flag
  // and the box are refreshed on the instance and not through the pointer.
  if (value == *field) return;
  *field = value;
  // Runs after the store because it reads the fields back. Called earlier, it would describe the
  // previous transform.
  UpdatePlainDrawFlag(instance);
  MarkBoxMoved(instance);
}

void SetImageAngle(CInstance* instance, float value) {
  // A NaN compares unequal to everything, itself included, so it gets past this test and reaches
  // the check below even when a NaN is already stored.
  if (value == instance->image_angle) return;
  // When the raise returns (errors suppressed) the NaN is stored like any value.
  if (std::isnan(value)) Error_Raise("Attempting to set image angle to NaN");
  SetImageTransform(instance, &instance->image_angle, value);
}

// The contents of info count only when the answer is true; without the hook it is not written at
// all. Callers therefore test the result before they read a field.
bool LiveSprite(CInstance* instance, int32_t spriteIndex, BuiltinSpriteInfo* info) {
  // Seam: sprites belong to the sprites subsystem; without it none is live.
  return g_hooks.spriteInfo != nullptr && g_hooks.spriteInfo(instance, spriteIndex, info);
}

float GetImageNumber(CInstance* instance) {
  BuiltinSpriteInfo info;
  return LiveSprite(instance, instance->sprite_index, &info) ? info.frameCount : 0.0f;
}

// The image index, rescaled when a skeletal sprite's frame count changed since
// the index was last scaled to it.
float GetImageIndex(CInstance* instance) {
  // Reads the pointer directly, so that reading image_index does not create a skeleton. Instances
  // without one skip the rescaling and return the stored index.
  CSkeletonInstance* skeleton = instance->spriteSkeleton;
  BuiltinSpriteInfo info;
  if (skeleton != nullptr && LiveSprite(instance, instance->sprite_index, &info) && info.frameCount > 0.0f) {
    const float n = info.frameCount;
    const float c = instance->cachedFrameCount;
    if (c > 0.0f && c != n) {
      // Keeps the same relative place in the animation. If the index was 4 when the sprite had 10
      // frames and it now has 20, the factor is 2 and the index becomes 8. The skeleton is given
      // the same factor so that both stay in step.
      instance->image_index *= n / c;
      if (g_hooks.rescaleSkeletonFrame != nullptr) g_hooks.rescaleSkeletonFrame(skeleton, n / c);
    }
    // Recorded on the first read too, when the cache still holds -1 and nothing is scaled. Later
    // reads then have a count to compare with.
    instance->cachedFrameCount = n;
  }
  return instance->image_index;
}

}  // namespace

void Instance_SetSpriteIndex(CInstance* instance, int32_t index) {
  // Assigning the sprite already in use leaves the animation untouched, so a script may write the
  // same sprite every step without restarting it.
  if (index == instance->sprite_index) return;
  // Back to "not yet scaled", so that GetImageIndex does not take the difference between the old
  // and new sprites' frame counts for a change within one sprite.
  instance->cachedFrameCount = -1.0f;
  instance->sprite_index = index;
  // The old skeleton has to go before the new sprite is looked up, since GetSkeleton below is
  // meant to give the instance one for the new sprite. Without the hook only the pointer is
  // cleared.
  if (instance->spriteSkeleton != nullptr) {
    if (g_hooks.dropSkeleton != nullptr) {
      g_hooks.dropSkeleton(instance);
    } else {
      instance->spriteSkeleton = nullptr;
    }
  }
  float frames = 0.0f;
  BuiltinSpriteInfo info;
  if (LiveSprite(instance, index, &info)) {
    frames = info.frameCount;
    GetSkeleton(instance);  // a skeletal sprite gets its skeleton at once
  }
  // The frame carries over when the new sprite has it. An index of 5.7 means frame 5: it survives
  // a change to a 6-frame sprite, but a 5-frame sprite starts again at 0. A sprite that is not
  // live counts as 0 frames, so an index of 0 or more is reset.
  if (std::trunc(instance->image_index) >= frames) {
    float start = 0.0f;
    // The sequence head moves only when the hook reports a start for this sprite; otherwise
    // sequencePos keeps its value while image_index still returns to 0.
    if (g_hooks.spriteSequenceStart != nullptr && g_hooks.spriteSequenceStart(index, &start)) {
      instance->sequencePos = start;
    }
    instance->image_index = 0.0f;
  }
  instance->instFlags |= kInstFlagBBoxDirty;
  // A step left over from the old sprite's animation would otherwise be added to the frame used
  // for a skeletal collision test.
  instance->pendingFrameStep = 0.0f;
  instance->MarkMoved();
}

namespace {

void SetMaskIndex(CInstance* instance, int32_t index) {
  if (index == instance->mask_index) return;
  // The mask shapes the box but not the picture, so image_index and the sprite's skeleton are left
  // alone here.
  instance->instFlags |= kInstFlagBBoxDirty;
  instance->mask_index = index;
  instance->MarkMoved();
}

// The path and timeline record, made with its initial values on first write.
PathTimelineState& PathRecord(CInstance* instance) {
  // Making the record also changes what the unwritten fields read, because its defaults differ
  // from the values reported without one. After a first write to path_speed, path_scale reads 0
  // and no longer 1, timeline_position 0 and no longer -1, and timeline_speed 1 and no longer -1.
  if (instance->pathTimeline == nullptr) instance->pathTimeline = new PathTimelineState();
  return *instance->pathTimeline;
}

// Path positions are fractions of the path; a NaN is kept as given.
float ClampPathPosition(float value) {
  // Other values are held to the ends of the path: -0.5 becomes 0, 1.25 becomes 1, and 0.4 is
  // kept.
  if (std::isnan(value)) return value;
  return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

// A sprite argument: a sprite reference or index checked against the sprite
// table. -1 (no sprite, an instance's default) is taken without the check.
int32_t SpriteArgument(const RValue* value) {
  // The getters never change their argument.
  RValue* arg = const_cast<RValue*>(value);
  // The argument is read twice. This first read only finds out whether it is -1, which is no slot
  // in the table and would not pass a check against it; any other value goes on to the checked
  // read below.
  const int32_t index = Arg_GetHandle(arg, 0, kRefSprite, false);
  if (index == -1) return index;
  int32_t size = 0;
  // Seam: the sprite table belongs to the sprites subsystem; without it the
  // table is empty and every sprite reference is refused.
  void* const* slots = g_hooks.spriteTable != nullptr ? g_hooks.spriteTable(&size) : nullptr;
  return Arg_GetRefIndex(arg, 0, kRefSprite, size, slots, false, true);
}

// ================================================================ accessors

// Getters and setters for plain fields, instantiated per field.
template <float CInstance::*Field>
bool GetFloatField(CInstance* self, int32_t, RValue* out) {
  // The unnamed parameter is the array index, which plain variables ignore. The float field is
  // widened to double for the script, so 0.1 reads back as the nearest float and not as the double
  // 0.1.
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetNumber(out, instance->*Field);
  return true;
}

// A bare store with no follow-up, which suits fields that nothing else here is derived from, such
// as friction or xstart. Used for x or hspeed it would leave the box or the speed and direction
// out of date; those go through SetThrough.
template <float CInstance::*Field>
bool SetFloatField(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  instance->*Field = ToFloat(value);
  return true;
}

// One instantiation per flag, answering 1 or 0. The variables that use it with a null setter, such
// as in_collision_tree and managed, show state that scripts can read but not change.
template <uint32_t Flag>
bool GetFlag(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetNumber(out, (instance->instFlags & Flag) != 0 ? 1.0 : 0.0);
  return true;
}

// Two flag setters exist because they apply different truth tests to the value. This one serves
// visible and persistent; the one after it serves timeline_running and timeline_loop.
template <uint32_t Flag>
bool SetFlagNonZero(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  SetFlag(instance, Flag, BuiltinVar_NonZero(value));
  return true;
}

template <uint32_t Flag>
bool SetFlagAtLeastOne(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  SetFlag(instance, Flag, BuiltinVar_AtLeastOne(value));
  return true;
}

// A setter that hands the value as a float to an instance routine.
template <void (*Routine)(CInstance*, float)>
bool SetThrough(CInstance* self, int32_t, const RValue* value) {
  // The value is converted before the routine runs, so comparisons with the stored field happen
  // between floats. The answer is true even when the routine finds the value unchanged and does
  // nothing.
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  Routine(instance, ToFloat(value));
  return true;
}

// ------------------------------------------------------ motion and position

void SetX(CInstance* instance, float v) { Instance_SetPosition(instance, v, instance->y); }
// The other coordinate is passed back as it stands, so a write to one axis keeps the
// unchanged-position shortcut in Instance_SetPosition working.
void SetY(CInstance* instance, float v) { Instance_SetPosition(instance, instance->x, v); }

// ------------------------------------------------------------------- state

bool GetObjectIndex(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetRef(out, kRefObject, instance->object_index);
  return true;
}

bool GetId(CInstance* self, int32_t, RValue* out) {
  if (self == nullptr) return false;
  // Unlike the other getters, a self of another kind is answered here, with true and -1. The kind
  // has to be read through the object base before id is touched, because a struct has no such
  // field.
  if (AsObject(self)->kind != kObjKindInstance) {
    // A struct has no id.
    BuiltinVar_SetNumber(out, -1.0);
    return true;
  }
  BuiltinVar_SetRef(out, kRefInstance, self->id);
  return true;
}

bool GetAlarm(CInstance* self, int32_t arrayIndex, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetNumber(out, instance->alarm[ElementOrFirst(arrayIndex, kInstanceAlarmCount)]);
  return true;
}

bool SetAlarm(CInstance* self, int32_t arrayIndex, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // The value goes from double to integer without passing through a float, so large alarm counts
  // are not rounded on the way. An index out of range writes alarm 0, as ElementOrFirst decides.
  instance->alarm[ElementOrFirst(arrayIndex, kInstanceAlarmCount)] = Real_ToInt32Trunc(BuiltinVar_ToReal(value));
  return true;
}

bool SetSolid(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  if (BuiltinVar_NonZero(value)) {
    // Becoming solid also marks the box out of date and queues the instance for the collision
    // tree. This happens on every true write, even when the flag was already set.
    instance->instFlags |= kInstFlagSolid | kInstFlagBBoxDirty;
    instance->MarkMoved();
    return true;
  }
  // Cleared before the hook is asked, so that its decision is made on an instance that is no
  // longer solid.
  instance->instFlags &= ~kInstFlagSolid;
  // Seam: the collision tree belongs to the objects subsystem.
  const bool keep = g_hooks.collisionTreeKeeps != nullptr && g_hooks.collisionTreeKeeps(instance);
  // The instance leaves the tree only when nothing else needs it there. An empty
  // collisionTreeKeeps counts as "no", so removal then rests on this hook alone.
  if (!keep && g_hooks.removeFromCollisionTree != nullptr) g_hooks.removeFromCollisionTree(instance);
  return true;
}

bool GetCollisionSpace(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  double space = 0.0;
  // Space 2 is tested first and wins if both flags are set; with neither flag the answer is 0.
  if ((instance->instFlags & kInstFlagCollisionSpace2) != 0) {
    space = 2.0;
  } else if ((instance->instFlags & kInstFlagCollisionSpace1) != 0) {
    space = 1.0;
  }
  BuiltinVar_SetNumber(out, space);
  return true;
}

bool SetDepth(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Checked before the value is converted, so a refused write leaves both the depth and the queue
  // untouched.
  if ((instance->instFlags & kInstFlagCollisionSpace1) != 0) {
    Error_Raise("Can't set depth on instance on ui layers");
    return false;
  }
  const float depth = ToFloat(value);
  // An equal depth is a successful write that queues nothing, so setting the same depth every step
  // costs no layer work.
  if (depth == instance->depth) return true;
  instance->depth = depth;
  // Only the depth field changes here. layerId and the layer flag stay as they are, and the queue
  // records that this instance's depth was written.
  LayerMoveQueue_Add(instance);
  return true;
}

template <float CInstance::*Side>
bool GetBBoxSide(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Setters only mark the box, so any number of moves between two reads costs one computation.
  // Passing true also asks for the instance's entry in the collision tree to be moved, which keeps
  // the tree in line with the box the script sees.
  if ((instance->instFlags & kInstFlagBBoxDirty) != 0) instance->ComputeBoundingBox(true);
  BuiltinVar_SetNumber(out, instance->*Side);
  return true;
}

// -------------------------------------------------------- sprite and image

bool GetSpriteIndex(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetRef(out, kRefSprite, instance->sprite_index);
  return true;
}

bool SetSpriteIndexVar(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // The argument is checked against the sprite table first, and only the resulting index reaches
  // the routine that changes the instance.
  Instance_SetSpriteIndex(instance, SpriteArgument(value));
  return true;
}

bool GetMaskIndex(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetRef(out, kRefSprite, instance->mask_index);
  return true;
}

bool SetMaskIndexVar(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  SetMaskIndex(instance, SpriteArgument(value));
  return true;
}

bool GetImageIndexVar(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetNumber(out, GetImageIndex(instance));
  return true;
}

bool SetImageIndexVar(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Stored as given, with no wrap or limit to the frame count. The pending step is dropped because
  // it belongs to the frame being replaced and would shift the new one.
  instance->image_index = ToFloat(value);
  instance->pendingFrameStep = 0.0f;
  return true;
}

bool GetImageSingle(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Doubles as a question about whether the animation runs: any nonzero image_speed reads as -1.
  // With image_speed 0 and image_index 3 it reads 3.
  BuiltinVar_SetNumber(out, instance->image_speed != 0.0f ? -1.0 : static_cast<double>(instance->image_index));
  return true;
}

bool SetImageSingle(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  const double v = BuiltinVar_ToReal(value);
  // A negative value restarts the animation at speed 1 from the current frame. Zero or more shows
  // that frame and stops, so writing 3 sets image_index to 3 and image_speed to 0.
  if (v < 0.0) {
    instance->image_speed = 1.0f;
    return true;
  }
  instance->image_index = Real_ToFloat(v);
  instance->pendingFrameStep = 0.0f;
  instance->image_speed = 0.0f;
  return true;
}

bool GetImageNumberVar(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Goes through the sprite hook on each read, so it follows the sprite's present frame count; a
  // sprite index that names nothing live gives 0.
  BuiltinVar_SetNumber(out, GetImageNumber(instance));
  return true;
}

// The sprite's dimension times a scale; 0 when the sprite index names no sprite.
template <float BuiltinSpriteInfo::*Dimension, float CInstance::*Scale>
bool GetSpriteDimension(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinSpriteInfo info;
  // The scale keeps its sign, so a mirrored instance reports a negative size: a width of 32 at
  // image_xscale -2 gives -64. The origin offsets use the same formula, with the origin in place
  // of the size.
  const bool live = LiveSprite(instance, instance->sprite_index, &info);
  BuiltinVar_SetNumber(out, live ? static_cast<double>(info.*Dimension * instance->*Scale) : 0.0);
  return true;
}

void SetImageXScale(CInstance* instance, float v) { SetImageTransform(instance, &instance->image_xscale, v); }
void SetImageYScale(CInstance* instance, float v) { SetImageTransform(instance, &instance->image_yscale, v); }

bool SetImageAlpha(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  instance->image_alpha = ToFloat(value);
  // Alpha takes part in the plain-draw test but not in the shape, so unlike the scales and the
  // angle it leaves the bounding box and the collision tree alone. The blend setter follows the
  // same rule.
  UpdatePlainDrawFlag(instance);
  return true;
}

bool GetImageBlend(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetNumber(out, instance->image_blend);
  return true;
}

bool SetImageBlend(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  instance->image_blend = Arg_GetUint32(const_cast<RValue*>(value), 0);
  UpdatePlainDrawFlag(instance);
  return true;
}

// ------------------------------------------------------- path and timeline

// A record field read; `missing` is what an instance without the record reads.
template <float PathTimelineState::*Field, int Missing>
bool GetPathFloat(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Reading does not create the record, so an instance that no script has put on a path or
  // timeline stays without the allocation.
  const PathTimelineState* record = instance->pathTimeline;
  BuiltinVar_SetNumber(out, record != nullptr ? static_cast<double>(record->*Field) : Missing);
  return true;
}

template <float PathTimelineState::*Field>
bool SetPathFloat(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // PathRecord creates the record when it is missing, so writing any of these fields, even with
  // its default value, leaves the instance with one.
  PathRecord(instance).*Field = ToFloat(value);
  return true;
}

template <float PathTimelineState::*Field>
bool SetPathPositionField(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Only the two position fields are clamped. Speed, scale, orientation and the timeline fields go
  // through SetPathFloat and take any value.
  PathRecord(instance).*Field = ClampPathPosition(ToFloat(value));
  return true;
}

bool GetPathIndex(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetRef(out, kRefPath, instance->pathTimeline != nullptr ? instance->pathTimeline->pathIndex : -1);
  return true;
}

bool GetPathEndAction(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetNumber(out, instance->pathTimeline != nullptr ? instance->pathTimeline->pathEndAction : 0);
  return true;
}

bool SetPathEndAction(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // The value passes through a float and is then rounded: 2.5 gives 2 and 3.5 gives 4.
  PathRecord(instance).pathEndAction = RoundAsFloat(value);
  return true;
}

bool GetTimelineIndex(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinVar_SetRef(out, kRefTimeline,
                    instance->pathTimeline != nullptr ? instance->pathTimeline->timelineIndex : -1);
  return true;
}

bool SetTimelineIndex(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Only the index changes. The timeline's position and speed, and the running and loop flags kept
  // in instFlags, hold their values across a switch to another timeline.
  PathRecord(instance).timelineIndex = RoundAsFloat(value);
  return true;
}

// --------------------------------------------------------------- async data

bool GetAsyncLoad(CInstance* self, int32_t, RValue* out) {
  if (InstanceOrNull(self) == nullptr) return false;
  // The map handle is global, not per instance, so all instances read the same one; self only
  // decides whether the read is allowed.
  BuiltinVar_SetRef(out, kRefDsMap, g_AsyncCurrentMaps.asyncMap);
  return true;
}

bool GetEventData(CInstance* self, int32_t, RValue* out) {
  if (InstanceOrNull(self) == nullptr) return false;
  BuiltinVar_SetRef(out, kRefDsMap, g_AsyncCurrentMaps.eventDataMap);
  return true;
}

// ------------------------------------------------------------------ physics

constexpr float kRadiansToDegrees = 180.0f / kPi;

BuiltinPhysicsWorld PhysicsWorld(float* scale) {
  *scale = 1.0f;
  // Seam: physics worlds belong to the physics subsystem; a room without it
  // has none.
  if (g_hooks.physicsWorld != nullptr) return g_hooks.physicsWorld(scale);
  // Telling these two cases apart matters to SetPhysics, which ignores a write when there is no
  // room but raises an error in a room without a physics world. The scale stays at its preset of 1
  // in both.
  return Room_Current() != nullptr ? BuiltinPhysicsWorld::NoWorld : BuiltinPhysicsWorld::NoRoom;
}

// Fills a copy of the body's state. Changing that copy does not affect the simulation until it is
// handed back through setPhysicsBody.
bool PhysicsBody(CInstance* instance, BuiltinPhysicsBody* body) {
  return g_hooks.physicsBody != nullptr && g_hooks.physicsBody(instance, body);
}

// Steps per second, used to convert between the per-second velocities of a body and the per-step
// speeds that scripts see.
double GameSpeed() { return FrameRateTimer::GetFramesPerSecond(); }

// What a physics getter computes from a body, the world's scale and the game speed.
using PhysicsRead = double (*)(const BuiltinPhysicsBody& body, float scale, double gameSpeed);

// Undefined without a body, and (for reads that use it) without the scale of
// a physics world.
template <PhysicsRead Read, bool UsesScale>
bool GetPhysics(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinPhysicsBody body;
  float scale = 1.0f;
  // UsesScale is a template constant, so reads such as the angle or the mass do not ask for the
  // world and run with a scale of 1. The body is tested first; either failure gives undefined and
  // counts as a successful read.
  if (!PhysicsBody(instance, &body) || (UsesScale && PhysicsWorld(&scale) != BuiltinPhysicsWorld::Present)) {
    RValue_MakeUndefined(out);
    return true;
  }
  BuiltinVar_SetNumber(out, Read(body, scale, GameSpeed()));
  return true;
}

// Bodies hold angles in radians and scripts use degrees: 1.5707964 reads as about 90.
double ReadRotation(const BuiltinPhysicsBody& b, float, double) { return b.angle * kRadiansToDegrees; }
// The scale turns pixels into world units, so reading divides by it and writing multiplies. At a
// scale of 0.03125, a body at 2 reads as 64 pixels.
double ReadPositionX(const BuiltinPhysicsBody& b, float s, double) { return b.x / s; }
double ReadPositionY(const BuiltinPhysicsBody& b, float s, double) { return b.y / s; }
double ReadAngularVelocity(const BuiltinPhysicsBody& b, float, double) {
  return b.angularVelocity * kRadiansToDegrees;
}
double ReadVelocityX(const BuiltinPhysicsBody& b, float s, double) { return b.velocityX / s; }
double ReadVelocityY(const BuiltinPhysicsBody& b, float s, double) { return b.velocityY / s; }
// Dividing by the scale gives pixels per second, and dividing by the game speed gives pixels per
// step. A velocity of 3.75 at scale 0.03125 is 120 pixels per second, or 2 per step at 60 steps
// per second.
double ReadSpeedX(const BuiltinPhysicsBody& b, float s, double g) { return b.velocityX / s / g; }
double ReadSpeedY(const BuiltinPhysicsBody& b, float s, double g) { return b.velocityY / s / g; }
double ReadAngularDamping(const BuiltinPhysicsBody& b, float, double) { return b.angularDamping; }
double ReadLinearDamping(const BuiltinPhysicsBody& b, float, double) { return b.linearDamping; }
double ReadBullet(const BuiltinPhysicsBody& b, float, double) { return b.bullet ? 1.0 : 0.0; }
double ReadFixedRotation(const BuiltinPhysicsBody& b, float, double) { return b.fixedRotation ? 1.0 : 0.0; }
double ReadActive(const BuiltinPhysicsBody& b, float, double) { return b.active ? 1.0 : 0.0; }
double ReadMass(const BuiltinPhysicsBody& b, float, double) { return b.mass; }
// The inertia about the body's origin: the parallel-axis term plus the
// rotational inertia about the centre of mass.
double ReadInertia(const BuiltinPhysicsBody& b, float, double) {
  // With the centre of mass at (1, 2), mass 3 and rotational inertia 4, the result is (1 + 4) * 3
  // + 4 = 19. When the centre lies on the origin, the first term is 0.
  return (b.localCentreX * b.localCentreX + b.localCentreY * b.localCentreY) * b.mass + b.rotationalInertia;
}
double ReadCentreX(const BuiltinPhysicsBody& b, float s, double) { return b.worldCentreX / s; }
double ReadCentreY(const BuiltinPhysicsBody& b, float s, double) { return b.worldCentreY / s; }
double ReadSpeed(const BuiltinPhysicsBody& b, float s, double g) {
  // The length of the per-step velocity, so it agrees with phy_speed_x and phy_speed_y: components
  // of 3 and 4 give 5. It carries no sign, whichever way the body moves.
  const double vx = b.velocityX / s / g;
  const double vy = b.velocityY / s / g;
  return std::sqrt(vx * vx + vy * vy);
}
// The body type is a number: 2 is dynamic and, in the next reader, 1 is kinematic. A body of type
// 0 answers 0 to both.
double ReadDynamic(const BuiltinPhysicsBody& b, float, double) { return b.type == 2 ? 1.0 : 0.0; }
double ReadKinematic(const BuiltinPhysicsBody& b, float, double) { return b.type == 1 ? 1.0 : 0.0; }
double ReadSleeping(const BuiltinPhysicsBody& b, float, double) { return b.awake ? 0.0 : 1.0; }
double ReadPreviousX(const BuiltinPhysicsBody& b, float s, double) { return b.previousX / s; }
double ReadPreviousY(const BuiltinPhysicsBody& b, float s, double) { return b.previousY / s; }

// What a physics setter does to the body record, given the value, the scale and
// the game speed; returns the part it changed.
using PhysicsWrite = BuiltinPhysicsField (*)(BuiltinPhysicsBody& body, double value, float scale, double gameSpeed);

// Every physics setter needs a body. Those that use the scale first do nothing
// without a room and refuse a room without a physics world.
template <PhysicsWrite Write, bool UsesScale>
bool SetPhysics(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  float scale = 1.0f;
  // The world is checked before the body, so without a room the write counts as done even for an
  // instance that has no body. Writes that do not use the scale skip this and need only the body.
  if (UsesScale) {
    const BuiltinPhysicsWorld world = PhysicsWorld(&scale);
    if (world == BuiltinPhysicsWorld::NoRoom) return true;
    if (world == BuiltinPhysicsWorld::NoWorld) {
      Error_Raise("Can not set any physics properties as physics has not been in this room.");
      return false;
    }
  }
  BuiltinPhysicsBody body;
  // A read without a body quietly gives undefined, but a write is refused with an error that names
  // the object, because there is nothing to apply the value to.
  if (!PhysicsBody(instance, &body)) {
    Error_Raise("Can not set the physics property for object \"%s\", as physics have not been enabled for this object.",
                ObjectNameOf(instance));
    return false;
  }
  // The body is read, changed and written back as a whole. The writer alters the copy and returns
  // which part it touched, and the hook receives that tag together with the full record.
  const BuiltinPhysicsField field = Write(body, BuiltinVar_ToReal(value), scale, GameSpeed());
  if (g_hooks.setPhysicsBody != nullptr) g_hooks.setPhysicsBody(instance, field, body);
  return true;
}

// Narrowed to float before the multiplication, so the whole conversion runs in single precision
// like the motion code: 180 gives about 3.1415927.
float DegreesToRadians(double degrees) { return Real_ToFloat(degrees) * kPi / 180.0f; }

BuiltinPhysicsField WriteRotation(BuiltinPhysicsBody& b, double v, float, double) {
  b.angle = DegreesToRadians(v);
  return BuiltinPhysicsField::Angle;
}
BuiltinPhysicsField WritePositionX(BuiltinPhysicsBody& b, double v, float s, double) {
  // Only x changes, yet the tag covers the whole position. The y in the record is the value just
  // read from the body, so passing both on keeps the other axis where it was.
  b.x = Real_ToFloat(v * s);
  return BuiltinPhysicsField::Position;
}
BuiltinPhysicsField WritePositionY(BuiltinPhysicsBody& b, double v, float s, double) {
  b.y = Real_ToFloat(v * s);
  return BuiltinPhysicsField::Position;
}
BuiltinPhysicsField WriteAngularVelocity(BuiltinPhysicsBody& b, double v, float, double) {
  b.angularVelocity = DegreesToRadians(v);
  return BuiltinPhysicsField::AngularVelocity;
}
BuiltinPhysicsField WriteVelocityX(BuiltinPhysicsBody& b, double v, float s, double) {
  b.velocityX = Real_ToFloat(v * s);
  return BuiltinPhysicsField::Velocity;
}
BuiltinPhysicsField WriteVelocityY(BuiltinPhysicsBody& b, double v, float s, double) {
  b.velocityY = Real_ToFloat(v * s);
  return BuiltinPhysicsField::Velocity;
}
BuiltinPhysicsField WriteSpeedX(BuiltinPhysicsBody& b, double v, float s, double g) {
  // The inverse of ReadSpeedX: 2 pixels per step at scale 0.03125 and 60 steps per second becomes
  // a velocity of 3.75. The product is formed in double and narrowed once at the end.
  b.velocityX = Real_ToFloat(v * s * g);
  return BuiltinPhysicsField::Velocity;
}
BuiltinPhysicsField WriteSpeedY(BuiltinPhysicsBody& b, double v, float s, double g) {
  b.velocityY = Real_ToFloat(v * s * g);
  return BuiltinPhysicsField::Velocity;
}
BuiltinPhysicsField WriteAngularDamping(BuiltinPhysicsBody& b, double v, float, double) {
  b.angularDamping = Real_ToFloat(v);
  return BuiltinPhysicsField::AngularDamping;
}
BuiltinPhysicsField WriteLinearDamping(BuiltinPhysicsBody& b, double v, float, double) {
  b.linearDamping = Real_ToFloat(v);
  return BuiltinPhysicsField::LinearDamping;
}
BuiltinPhysicsField WriteBullet(BuiltinPhysicsBody& b, double v, float, double) {
  // The on/off settings need a value above one half: 0.5 turns the setting off and 0.6 turns it
  // on. Fixed rotation and active use the same threshold.
  b.bullet = v > 0.5;
  return BuiltinPhysicsField::Bullet;
}
BuiltinPhysicsField WriteFixedRotation(BuiltinPhysicsBody& b, double v, float, double) {
  b.fixedRotation = v > 0.5;
  return BuiltinPhysicsField::FixedRotation;
}
BuiltinPhysicsField WriteActive(BuiltinPhysicsBody& b, double v, float, double) {
  b.active = v > 0.5;
  return BuiltinPhysicsField::Active;
}

bool GetCollisionPoints(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinPhysicsBody body;
  // Separates "no physics" from "no contacts": without a body the count is undefined, while a body
  // that touches nothing reads 0.
  if (!PhysicsBody(instance, &body)) {
    RValue_MakeUndefined(out);
    return true;
  }
  BuiltinVar_SetNumber(out, g_hooks.contactCount != nullptr ? g_hooks.contactCount(instance) : 0);
  return true;
}

// The contact arrays. A negative index is refused; an index with no contact
// point leaves the output unset.
template <float BuiltinContactPoint::*Field>
bool GetContact(CInstance* self, int32_t arrayIndex, RValue* out, const char* name) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  BuiltinPhysicsBody body;
  // Tested before the index, so an instance without a body gives undefined even for a negative
  // index, and the error below is reserved for instances that have physics.
  if (!PhysicsBody(instance, &body)) {
    RValue_MakeUndefined(out);
    return true;
  }
  if (arrayIndex < 0) {
    Error_Raise("Invalid index passed to %s %d", name, arrayIndex);
    return false;
  }
  BuiltinContactPoint point;
  const int32_t count = g_hooks.contactCount != nullptr ? g_hooks.contactCount(instance) : 0;
  // The range test comes first, so the hook is asked only for contacts that exist. An empty
  // contactCount hook makes the count 0 and every index out of range.
  if (arrayIndex < count && g_hooks.contactPoint != nullptr && g_hooks.contactPoint(instance, arrayIndex, &point)) {
    BuiltinVar_SetNumber(out, point.*Field);
  }
  return true;
}

bool GetContactX(CInstance* self, int32_t i, RValue* out) {
  // The wrapper exists because the getter signature has no room for a name, and GetContact needs
  // one for its error message.
  return GetContact<&BuiltinContactPoint::x>(self, i, out, "phy_collision_x");
}
bool GetContactY(CInstance* self, int32_t i, RValue* out) {
  return GetContact<&BuiltinContactPoint::y>(self, i, out, "phy_collision_y");
}
bool GetContactNormalX(CInstance* self, int32_t i, RValue* out) {
  return GetContact<&BuiltinContactPoint::normalX>(self, i, out, "phy_col_normal_x");
}
bool GetContactNormalY(CInstance* self, int32_t i, RValue* out) {
  return GetContact<&BuiltinContactPoint::normalY>(self, i, out, "phy_col_normal_y");
}

// ------------------------------------------------------------------- other

bool GetDisplayAA(CInstance* self, int32_t, RValue* out) {
  if (InstanceOrNull(self) == nullptr) return false;
  BuiltinVar_SetNumber(out, GR_DisplayValues().aaLevels);
  return true;
}

bool GetDeltaTime(CInstance* self, int32_t, RValue* out) {
  if (InstanceOrNull(self) == nullptr) return false;
  // Microseconds, not seconds: a frame at 60 per second is about 16667. The relaxed load suffices
  // because only the number itself is read and no other data depends on its ordering.
  BuiltinVar_SetNumber(out, static_cast<double>(FrameRateTimer::lastFrameMicros.load(std::memory_order_relaxed)));
  return true;
}

bool GetWebGLEnabled(CInstance* self, int32_t, RValue* out) {
  if (InstanceOrNull(self) == nullptr) return false;
  BuiltinVar_SetNumber(out, 1.0);
  return true;
}

// The instance's layer when it is on one that still exists; kind receives its kind.
bool CurrentLayer(CInstance* instance, int32_t* kind) {
  // layerId alone does not show that the instance is on a layer, since SetLayer stores the id it
  // was given even when no such layer is found. The flag and the lookup must both agree.
  if ((instance->instFlags & kInstFlagOnLayer) == 0) return false;
  // Seam: layers belong to the rooms subsystem; without it none exists.
  return g_hooks.findLayer != nullptr && g_hooks.findLayer(instance->layerId, kind);
}

bool GetLayer(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  int32_t kind = 0;
  if (CurrentLayer(instance, &kind)) {
    BuiltinVar_SetRef(out, kRefLayer, instance->layerId);
  } else {
    BuiltinVar_SetNumber(out, -1.0);
  }
  return true;
}

bool SetLayer(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  const int32_t layerId = Arg_GetRefIndex(const_cast<RValue*>(value), 0, kRefLayer, 0, nullptr, true, false);
  // Comes before layerId is overwritten, so the hook still finds the old layer's id in the
  // instance.
  if (g_hooks.removeFromLayer != nullptr) g_hooks.removeFromLayer(instance);
  instance->layerId = layerId;
  int32_t kind = 0;
  // The instance joins the new layer only if that layer exists. Otherwise it has left the old one
  // and keeps the new id, and SetLayer still answers true.
  if (g_hooks.findLayer != nullptr && g_hooks.findLayer(layerId, &kind) && g_hooks.addToLayer != nullptr) {
    g_hooks.addToLayer(instance, layerId);
  }
  return true;
}

bool GetOnUILayer(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  int32_t kind = 0;
  // kind starts at 0 and is examined only after CurrentLayer succeeds, so an instance on no layer
  // reads 0.
  const bool ui = CurrentLayer(instance, &kind) && (kind == kLayerKindUI || kind == kLayerKindUIFlex);
  BuiltinVar_SetNumber(out, ui ? 1.0 : 0.0);
  return true;
}

bool GetSequenceInstance(CInstance* self, int32_t, RValue* out) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // Seam: sequence instances belong to the sequences subsystem.
  QZObjectBase* sequence =
      g_hooks.sequenceInstanceStruct != nullptr ? g_hooks.sequenceInstanceStruct(instance) : nullptr;
  if (sequence == nullptr) {
    RValue_MakeUndefined(out);
    return true;
  }
  // The value is filled in by hand: the kind tells readers to treat the stored pointer as a
  // struct, so it must be set together with obj, and flags is cleared of whatever out held before.
  out->obj = sequence;
  out->flags = 0;
  out->kind = kValueStruct;
  return true;
}

bool SetDrawnBySequence(CInstance* self, int32_t, const RValue* value) {
  CInstance* instance = InstanceOrNull(self);
  if (instance == nullptr) return false;
  // This flag is part of the starting value of instFlags, so the variable reads 1 on a new
  // instance until something clears it.
  SetFlag(instance, kInstFlagDrawnBySequence, Arg_GetBool(const_cast<RValue*>(value), 0));
  return true;
}

// ============================================================ registration

struct Registration {
  // The names are string literals, so the pointers passed on at registration stay valid for the
  // whole run.
  const char* name;
  BuiltinGetter getter;
  BuiltinSetter setter;  // null: read-only
};

// The template arguments carry rules that must match between a row's getter and setter. The
// physics flag is true for lengths and velocities, which need the world's scale, and false for
// angles, damping and switches; a mismatch would read back a different value from the one written.
// The number after a path field is what an instance without a record reads: 1 for path_scale, -1
// for the timeline fields and 0 for the others.
const Registration kInstanceVariables[] = {
    // Motion and position
    {"x", GetFloatField<&CInstance::x>, SetThrough<SetX>},
    {"y", GetFloatField<&CInstance::y>, SetThrough<SetY>},
    {"xprevious", GetFloatField<&CInstance::xprevious>, SetFloatField<&CInstance::xprevious>},
    {"yprevious", GetFloatField<&CInstance::yprevious>, SetFloatField<&CInstance::yprevious>},
    {"xstart", GetFloatField<&CInstance::xstart>, SetFloatField<&CInstance::xstart>},
    {"ystart", GetFloatField<&CInstance::ystart>, SetFloatField<&CInstance::ystart>},
    {"hspeed", GetFloatField<&CInstance::hspeed>, SetThrough<Instance_SetHSpeed>},
    {"vspeed", GetFloatField<&CInstance::vspeed>, SetThrough<Instance_SetVSpeed>},
    {"direction", GetFloatField<&CInstance::direction>, SetThrough<Instance_SetDirection>},
    {"speed", GetFloatField<&CInstance::speed>, SetThrough<Instance_SetSpeed>},
    {"friction", GetFloatField<&CInstance::friction>, SetFloatField<&CInstance::friction>},
    {"gravity", GetFloatField<&CInstance::gravity>, SetFloatField<&CInstance::gravity>},
    {"gravity_direction", GetFloatField<&CInstance::gravity_direction>,
     SetFloatField<&CInstance::gravity_direction>},
    // State
    {"in_collision_tree", GetFlag<kInstFlagInCollisionTree>, nullptr},
    {"object_index", GetObjectIndex, nullptr},
    {"id", GetId, nullptr},
    {"alarm", GetAlarm, SetAlarm},
    {"solid", GetFlag<kInstFlagSolid>, SetSolid},
    {"visible", GetFlag<kInstFlagVisible>, SetFlagNonZero<kInstFlagVisible>},
    {"managed", GetFlag<kInstFlagManaged>, nullptr},
    {"collision_space", GetCollisionSpace, nullptr},
    {"persistent", GetFlag<kInstFlagPersistent>, SetFlagNonZero<kInstFlagPersistent>},
    {"depth", GetFloatField<&CInstance::depth>, SetDepth},
    {"bbox_left", GetBBoxSide<&CInstance::bbox_left>, nullptr},
    {"bbox_right", GetBBoxSide<&CInstance::bbox_right>, nullptr},
    {"bbox_top", GetBBoxSide<&CInstance::bbox_top>, nullptr},
    {"bbox_bottom", GetBBoxSide<&CInstance::bbox_bottom>, nullptr},
    // Sprite and image
    {"sprite_index", GetSpriteIndex, SetSpriteIndexVar},
    {"image_index", GetImageIndexVar, SetImageIndexVar},
    {"image_single", GetImageSingle, SetImageSingle},
    {"image_number", GetImageNumberVar, nullptr},
    {"sprite_width", GetSpriteDimension<&BuiltinSpriteInfo::width, &CInstance::image_xscale>, nullptr},
    {"sprite_height", GetSpriteDimension<&BuiltinSpriteInfo::height, &CInstance::image_yscale>, nullptr},
    {"sprite_xoffset", GetSpriteDimension<&BuiltinSpriteInfo::xorigin, &CInstance::image_xscale>, nullptr},
    {"sprite_yoffset", GetSpriteDimension<&BuiltinSpriteInfo::yorigin, &CInstance::image_yscale>, nullptr},
    {"image_xscale", GetFloatField<&CInstance::image_xscale>, SetThrough<SetImageXScale>},
    {"image_yscale", GetFloatField<&CInstance::image_yscale>, SetThrough<SetImageYScale>},
    {"image_angle", GetFloatField<&CInstance::image_angle>, SetThrough<SetImageAngle>},
    {"image_alpha", GetFloatField<&CInstance::image_alpha>, SetImageAlpha},
    {"image_blend", GetImageBlend, SetImageBlend},
    {"image_speed", GetFloatField<&CInstance::image_speed>, SetFloatField<&CInstance::image_speed>},
    {"mask_index", GetMaskIndex, SetMaskIndexVar},
    // Path and timeline
    {"path_index", GetPathIndex, nullptr},
    {"path_position", GetPathFloat<&PathTimelineState::pathPosition, 0>,
     SetPathPositionField<&PathTimelineState::pathPosition>},
    {"path_positionprevious", GetPathFloat<&PathTimelineState::pathPositionPrevious, 0>,
     SetPathPositionField<&PathTimelineState::pathPositionPrevious>},
    {"path_speed", GetPathFloat<&PathTimelineState::pathSpeed, 0>, SetPathFloat<&PathTimelineState::pathSpeed>},
    {"path_scale", GetPathFloat<&PathTimelineState::pathScale, 1>, SetPathFloat<&PathTimelineState::pathScale>},
    {"path_orientation", GetPathFloat<&PathTimelineState::pathOrientation, 0>,
     SetPathFloat<&PathTimelineState::pathOrientation>},
    {"path_endaction", GetPathEndAction, SetPathEndAction},
    {"timeline_index", GetTimelineIndex, SetTimelineIndex},
    {"timeline_position", GetPathFloat<&PathTimelineState::timelinePosition, -1>,
     SetPathFloat<&PathTimelineState::timelinePosition>},
    {"timeline_speed", GetPathFloat<&PathTimelineState::timelineSpeed, -1>,
     SetPathFloat<&PathTimelineState::timelineSpeed>},
    {"timeline_running", GetFlag<kInstFlagTimelineRunning>, SetFlagAtLeastOne<kInstFlagTimelineRunning>},
    {"timeline_loop", GetFlag<kInstFlagTimelineLoop>, SetFlagAtLeastOne<kInstFlagTimelineLoop>},
    // Async data
    {"async_load", GetAsyncLoad, nullptr},
    {"event_data", GetEventData, nullptr},
    // Physics
    {"phy_rotation", GetPhysics<ReadRotation, false>, SetPhysics<WriteRotation, false>},
    {"phy_position_x", GetPhysics<ReadPositionX, true>, SetPhysics<WritePositionX, true>},
    {"phy_position_y", GetPhysics<ReadPositionY, true>, SetPhysics<WritePositionY, true>},
    {"phy_angular_velocity", GetPhysics<ReadAngularVelocity, false>, SetPhysics<WriteAngularVelocity, false>},
    {"phy_linear_velocity_x", GetPhysics<ReadVelocityX, true>, SetPhysics<WriteVelocityX, true>},
    {"phy_linear_velocity_y", GetPhysics<ReadVelocityY, true>, SetPhysics<WriteVelocityY, true>},
    {"phy_speed_x", GetPhysics<ReadSpeedX, true>, SetPhysics<WriteSpeedX, true>},
    {"phy_speed_y", GetPhysics<ReadSpeedY, true>, SetPhysics<WriteSpeedY, true>},
    {"phy_angular_damping", GetPhysics<ReadAngularDamping, false>, SetPhysics<WriteAngularDamping, false>},
    {"phy_linear_damping", GetPhysics<ReadLinearDamping, false>, SetPhysics<WriteLinearDamping, false>},
    {"phy_bullet", GetPhysics<ReadBullet, false>, SetPhysics<WriteBullet, false>},
    {"phy_fixed_rotation", GetPhysics<ReadFixedRotation, false>, SetPhysics<WriteFixedRotation, false>},
    {"phy_active", GetPhysics<ReadActive, false>, SetPhysics<WriteActive, false>},
    {"phy_mass", GetPhysics<ReadMass, false>, nullptr},
    {"phy_inertia", GetPhysics<ReadInertia, false>, nullptr},
    {"phy_com_x", GetPhysics<ReadCentreX, true>, nullptr},
    {"phy_com_y", GetPhysics<ReadCentreY, true>, nullptr},
    {"phy_speed", GetPhysics<ReadSpeed, true>, nullptr},
    {"phy_dynamic", GetPhysics<ReadDynamic, false>, nullptr},
    {"phy_kinematic", GetPhysics<ReadKinematic, false>, nullptr},
    {"phy_sleeping", GetPhysics<ReadSleeping, false>, nullptr},
    {"phy_position_xprevious", GetPhysics<ReadPreviousX, true>, nullptr},
    {"phy_position_yprevious", GetPhysics<ReadPreviousY, true>, nullptr},
    {"phy_collision_points", GetCollisionPoints, nullptr},
    {"phy_collision_x", GetContactX, nullptr},
    {"phy_collision_y", GetContactY, nullptr},
    {"phy_col_normal_x", GetContactNormalX, nullptr},
    {"phy_col_normal_y", GetContactNormalY, nullptr},
    // Other
    {"display_aa", GetDisplayAA, nullptr},
    {"delta_time", GetDeltaTime, nullptr},
    {"webgl_enabled", GetWebGLEnabled, nullptr},
    {"layer", GetLayer, SetLayer},
    {"on_ui_layer", GetOnUILayer, nullptr},
    {"in_sequence", GetFlag<kInstFlagInSequence>, nullptr},
    {"sequence_instance", GetSequenceInstance, nullptr},
    {"drawn_by_sequence", GetFlag<kInstFlagDrawnBySequence>, SetDrawnBySequence},
};

}  // namespace

void Variable_RegisterInstanceVariables() {
  // Rows are added in table order, and a null setter is passed through as it is. No hook is called
  // here, since the getters consult g_hooks only when a variable is accessed.
  for (const Registration& r : kInstanceVariables) Variable_BuiltIn_Add(r.name, r.getter, r.setter, 0);
}

// Replaces the whole set and does not merge, so a caller that wants to change one hook should
// start from a copy of Variable_BuiltIn_Hooks().
void Variable_BuiltIn_SetHooks(const BuiltinVariableHooks& hooks) { g_hooks = hooks; }
const BuiltinVariableHooks& Variable_BuiltIn_Hooks() { return g_hooks; }

// ========================================================= layer-move queue

void LayerMoveQueue_Add(CInstance* instance) {
  LayerMoveQueue& q = g_LayerMoveQueue;
  // Keeps each instance in the queue at most once, however often its depth changes, and at the
  // place of its first entry. The search is linear, so the cost grows with the number of instances
  // waiting.
  for (int32_t i = 0; i < q.count; ++i) {
    if (q.items[i] == instance) return;
  }
  if (q.count == q.capacity) {
    // Capacity runs 16, 32, 64 and so on, which keeps reallocations rare while the queue grows.
    const int32_t capacity = q.capacity > 0 ? q.capacity * 2 : kLayerMoveQueueInitialCapacity;
    auto* grown =
        static_cast<CInstance**>(MEM_REALLOC(q.items, static_cast<size_t>(capacity) * sizeof(CInstance*), false));
    // The queue's own pointer and capacity are replaced only after this check, so a failed growth
    // leaves the entries already queued in place; this instance is then not added.
    if (grown == nullptr) return;
    q.items = grown;
    q.capacity = capacity;
  }
  q.items[q.count++] = instance;
}

void LayerMoveQueue_Remove(CInstance* instance) {
  LayerMoveQueue& q = g_LayerMoveQueue;
  int32_t kept = 0;
  for (int32_t i = 0; i < q.count; ++i) {
    // Compacts in place: kept never runs ahead of i, so no entry is overwritten before it has been
    // read. Removing B from A, B, C leaves A, C in their order, and the capacity stays for later
    // use.
    if (q.items[i] != instance) q.items[kept++] = q.items[i];
  }
  q.count = kept;
}

void LayerMoveQueue_Clear() {
  MEM_FREE(g_LayerMoveQueue.items);
  // The pointer, count and capacity are reset together. A stale pointer would let the next add
  // write into the freed array; after the reset the queue allocates afresh.
  g_LayerMoveQueue = LayerMoveQueue{};
}
