// CInstance: a game instance. On the object layer it is a collector-visible
// QZObjectBase of kind 1 whose members are the instance's script variables and
// whose prototype is the shared "[[Instance]]" prototype; on top of that it
// carries the instance state that the built-in variables, the objects, rooms,
// drawing, sequences and physics subsystems read and write. Every field of that
// state is declared here with its documented type and default; the subsystems
// that own the behaviour add routines, not fields.
//
// The runtime core's own instance routines live here too: the motion step
// behind motion_add (AddMotion with UpdateSpeedDirection), the skeletal
// collision refresh before a collision test (UpdateSkeletonMask), the depth a
// drawing call places its output at (Instance_GetDrawDepth), deleting every
// instance at game end (Instance_DeleteAll) and the collector's slots for
// instances (marking the struct of initial variables, detaching before freeing).
//
// Behaviour that belongs to other subsystems is reached through InstanceHooks,
// each a seam that the owning subsystem fills in at start-up; while a hook is
// empty the instance goes without (noted per hook).
//
// Callers: the rooms and objects subsystems construct instances and register
// them in the instance-id map (instance_map.h); the collector frees them like
// any object; the runner calls Instance_Init at start-up and Instance_DeleteAll
// at game end. Main thread only, except ThreadFree on the collector thread.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/with_list.h"

class CCode;
class CObjectClass;
class CPhysicsObject;
class CSequenceInstance;
class CSkeletonInstance;

// ---------------------------------------------------------------------------
// Instance flags (CInstance::instFlags)
// ---------------------------------------------------------------------------
constexpr uint32_t kInstFlagDestroyed = 0x1;             // deleted: destroyed, waiting for the room's sweep
constexpr uint32_t kInstFlagDeactivated = 0x2;
constexpr uint32_t kInstFlagActive = 0x4;                // Create event started; with-statements visit only these
constexpr uint32_t kInstFlagBBoxDirty = 0x8;             // bounding box out of date
constexpr uint32_t kInstFlagVisible = 0x10;
constexpr uint32_t kInstFlagSolid = 0x20;
constexpr uint32_t kInstFlagPersistent = 0x40;
constexpr uint32_t kInstFlagBeingDestroyed = 0x80;       // its Destroy event has started
constexpr uint32_t kInstFlagPreciseTest = 0x200;         // a precise collision test is possible
constexpr uint32_t kInstFlagOnLayer = 0x400;             // has a layer element
constexpr uint32_t kInstFlagTimelineRunning = 0x800;
constexpr uint32_t kInstFlagTimelineLoop = 0x1000;
constexpr uint32_t kInstFlagWasOutsideRoom = 0x2000;
constexpr uint32_t kInstFlagPlainDraw = 0x4000;          // scale 1, angle 0, white, alpha 1: drawn untransformed
constexpr uint32_t kInstFlagInCollisionTree = 0x8000;
constexpr uint32_t kInstFlagCreatedBySequence = 0x10000;
constexpr uint32_t kInstFlagInSequence = 0x20000;
constexpr uint32_t kInstFlagObjectChanged = 0x40000;     // still listed under its previous object this frame
constexpr uint32_t kInstFlagInDeactivatedList = 0x80000;
constexpr uint32_t kInstFlagDestroyDeferred = 0x100000;  // destroy pending (rollback)
constexpr uint32_t kInstFlagManaged = 0x200000;          // managed by the rollback module
constexpr uint32_t kInstFlagDeferredRunsDestroy = 0x400000;
constexpr uint32_t kInstFlagSequenceOwned = 0x800000;
constexpr uint32_t kInstFlagDrawnBySequence = 0x1000000;
constexpr uint32_t kInstFlagCollisionSpace1 = 0x2000000;  // on a UI layer over the room's view
constexpr uint32_t kInstFlagCollisionSpace2 = 0x4000000;  // on a UI layer in GUI space
constexpr uint32_t kInstFlagCarriedOver = 0x8000000;     // came from the last room: its Create does not run again
// An instance is gone for every pass when any of these is set.
constexpr uint32_t kInstFlagsGone = kInstFlagDestroyed | kInstFlagDeactivated | kInstFlagDestroyDeferred;

// Alarms per instance; -1 is off.
constexpr int kInstanceAlarmCount = 12;

// The path and timeline state of an instance, made on the first write to any of
// its fields and owned by the instance. An instance without it reads path_index
// and timeline_index as -1, path_scale as 1 and the other path fields as 0.
struct PathTimelineState {
  int32_t pathIndex = -1;
  float pathPosition = 0.0f;          // 0..1 along the path's length
  float pathPositionPrevious = 0.0f;
  float pathSpeed = 0.0f;             // pixels per step at point speed 100
  float pathScale = 0.0f;             // 0 until path_start or a write sets it
  float pathOrientation = 0.0f;       // degrees
  int32_t pathEndAction = 0;          // 0 stop, 1 restart, 2 continue, 3 reverse
  float pathXOffset = 0.0f;           // room x the path's first point maps to
  float pathYOffset = 0.0f;
  int32_t timelineIndex = -1;
  float timelinePrevPosition = 0.0f;  // position at the start of the last timeline step
  float timelinePosition = 0.0f;
  float timelineSpeed = 1.0f;
};

// An intrusive link of one of the spatial index's global pending lists.
struct InstancePendingLink {
  CInstance* next = nullptr;
  CInstance* previous = nullptr;
  const void* list = nullptr;  // the list the instance is on; null when on none
};

// ---------------------------------------------------------------------------
// Seams: behaviour of other subsystems, installed at start-up
// ---------------------------------------------------------------------------
struct InstanceHooks {
  // ---- objects subsystem ----
  // The runner-wide pass counter; a new instance records it as its creation
  // stamp. Without it the stamp is 0.
  int64_t (*passCounter)() = nullptr;
  // CInstance::SetObjectIndex: takes the object's sprite, mask, depth and
  // flags and joins its instance lists when asked. Without it the constructor
  // records only the object index.
  void (*setObjectIndex)(CInstance* instance, int32_t objectIndex, bool addToLists) = nullptr;
  // CInstance::ComputeBoundingBox: recomputes the box from the sprite or mask,
  // clears kInstFlagBBoxDirty and, when asked, moves the collision-tree entry.
  // Without it nothing happens (no sprites: there is no box to compute).
  void (*computeBoundingBox)(CInstance* instance, bool updateCollisionTree) = nullptr;
  // CInstance::MarkMoved: queues the instance for the collision tree. Without
  // it nothing happens (there is no collision tree).
  void (*markMoved)(CInstance* instance) = nullptr;
  // Instance_Detach: drops the instance from the pending-change sets, frees its
  // physics body, takes it out of the collision tree and its object's lists and
  // frees its skeleton instances. Called once, before the members are freed.
  void (*detach)(CInstance* instance) = nullptr;

  // ---- sprites subsystem: skeletal collision ----
  // Without these the instance has no skeleton: the answers are null / false.
  // CInstance::GetMaskSkeleton: makes, remakes or drops the mask's skeleton
  // instance as the mask sprite requires; returns it.
  CSkeletonInstance* (*getMaskSkeleton)(CInstance* instance) = nullptr;
  bool (*usesSkeletonCollision)(CInstance* instance) = nullptr;
  CSkeletonInstance* (*getCollisionSkeleton)(CInstance* instance) = nullptr;
  // True when mask_index names a sprite whose collision mask kind is skeletal.
  bool (*maskCollidesBySkeleton)(CInstance* instance) = nullptr;
  // CSkeletonInstance::UpdatePose for the sprite `spriteIndex`, with the
  // skeleton module's current instance set to `poseOwner` for the duration and
  // restored afterwards. True when the pose changed.
  bool (*updatePose)(CSkeletonInstance* skeleton, float frame, float xscale, float yscale, float angle,
                     int32_t spriteIndex, CInstance* poseOwner) = nullptr;

  // ---- graphics layer ----
  // GR_CurrentDepth. Without it the depth is the layer's starting depth, 0.
  float (*currentDrawDepth)() = nullptr;
};
void Instance_SetHooks(const InstanceHooks& hooks);
const InstanceHooks& Instance_GetHooks();

// ---------------------------------------------------------------------------
// The instance
// ---------------------------------------------------------------------------
class CInstance : public QZObjectBase, public WithListEntry {
 public:
  // A new instance at (x, y) with its id and object: registered with the
  // collector (kind 1, the game's instance-variable count as member hint,
  // member cells start unset), the shared "[[Instance]]" prototype, the
  // defaults below, alarms off, box out of date, unlisted; then the object's
  // settings (SetObjectIndex hook).
  CInstance(float x, float y, int32_t id, int32_t objectIndex, bool addToLists);
  // Engine clean-up when not done yet (detach, with-list, id map, root set),
  // then the owned state; the base leaves the collector's table.
  ~CInstance() override;

  // ---- collector slots ----
  // 3: the base marking, then the struct of initial variables.
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  // 6 and 7: members and owned state freed, then the instance deletes itself.
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;
  // 8: detaches the instance from the engine, then clears its weak references.
  void PreFree() override;

  // ---- motion ----
  // motion_add: adds the vector of `speed` along `direction` (degrees) to the
  // speed components, then UpdateSpeedDirection. All in single precision.
  void AddMotion(float direction, float speed);
  // direction and speed from hspeed and vspeed; box out of date; MarkMoved.
  void UpdateSpeedDirection();

  // ---- collision support ----
  // Brings the skeletal collision data and the box up to date before a test.
  void UpdateSkeletonMask();
  CSkeletonInstance* GetMaskSkeleton();
  bool UsesSkeletonCollision();
  CSkeletonInstance* GetCollisionSkeleton();
  // The frame of a skeletal test: 0 when the mask collides by its skeleton;
  // else image_index, plus the pending frame step when asked (then cleared).
  float GetDrawFrame(bool takePendingStep);
  void ComputeBoundingBox(bool updateCollisionTree);
  void MarkMoved();

  // Stores the struct of initial variables given at creation (write barrier).
  void SetInitialVariables(QZObjectBase* variables);

  // ---- identity and object ----
  int32_t id;                                // instance id (100000 and above for game instances)
  int32_t object_index;                      // -1 when it belongs to no object
  CObjectClass* objectClass = nullptr;       // the class of object_index; null when none
  CObjectClass* listedUnderClass = nullptr;  // class it is still listed under after an object change this frame
  uint32_t instFlags = kInstFlagDrawnBySequence | kInstFlagBBoxDirty;  // kInstFlag* bits
  int64_t creationPassStamp = 0;             // pass counter when it was constructed
  int64_t destroyFrame = -1;                 // rollback frame of a deferred destroy; -1 none
  CCode* creationCode = nullptr;             // set by the room from its instance record
  CCode* preCreateCode = nullptr;

  // ---- position and motion (single precision) ----
  float x, y;
  float xstart, ystart;                      // position at creation
  float xprevious, yprevious;                // position at the start of the frame
  float direction = 0.0f;                    // degrees, 0 right, 90 up; kept in [0, 360)
  float speed = 0.0f;                        // along direction; may be negative
  float hspeed = 0.0f;                       // the same velocity as components (vspeed > 0 is down)
  float vspeed = 0.0f;
  float friction = 0.0f;
  float gravity = 0.0f;
  float gravity_direction = 270.0f;

  // ---- sprite and image ----
  int32_t sprite_index = -1;
  int32_t mask_index = -1;                   // -1: the sprite is the mask
  float image_index = 0.0f;
  float pendingFrameStep = 0.0f;             // frames the animation wrapped past since last taken (wrap offset)
  float image_speed = 1.0f;
  float image_xscale = 1.0f;
  float image_yscale = 1.0f;
  float image_angle = 0.0f;                  // degrees
  float image_alpha = 1.0f;
  uint32_t image_blend = 0xFFFFFF;           // 0xBBGGRR
  float cachedFrameCount = -1.0f;            // frame count image_index was last scaled to
  float sequencePos = 0.0f;                  // head in the sprite's own sequence
  float lastSequencePos = 0.0f;              // that head before its last move
  float sequenceDir = 1.0f;                  // that head's direction: 1 forward, -1 backward
  CSkeletonInstance* spriteSkeleton = nullptr;  // skeleton instance of a skeletal sprite_index, made on demand
  CSkeletonInstance* maskSkeleton = nullptr;    // skeleton instance of a skeletal mask sprite

  // ---- drawing and layers ----
  float depth = 0.0f;
  int32_t layerId = -1;                      // -1: on no layer

  // ---- collision ----
  float bbox_left = 0.0f;                    // the bounding box; valid while kInstFlagBBoxDirty is clear
  float bbox_top = 0.0f;
  float bbox_right = 0.0f;
  float bbox_bottom = 0.0f;
  int64_t collisionPassStamp = 0;            // collision event pass that last handled it
  InstancePendingLink pendingUpdateLink;     // pending collision-tree update list
  InstancePendingLink pendingCollisionLink;  // pending collision-check list

  // ---- events, paths and timelines ----
  int32_t alarm[kInstanceAlarmCount];        // -1: off
  PathTimelineState* pathTimeline = nullptr;  // owned (made with new); null until a path or timeline field is written

  // ---- input ----
  int16_t mouseOver = 0;                     // bit 0 inside, bit 1 outside, bits 2 and 3 their change bits
  int64_t mouseVisitStamp = 0;               // mouse-event pass that last tested it

  // ---- other owners ----
  CSequenceInstance* sequenceInstance = nullptr;  // the sequence instance that created and drives it
  CPhysicsObject* physicsObject = nullptr;        // its body's record in the room's physics world

  // ---- room list links ----
  CInstance* roomNext = nullptr;             // active or deactivated list of its room
  CInstance* roomPrevious = nullptr;
  // The head field of the list it is linked in (a room's active or
  // deactivated list), or null: names its room and list without a walk.
  CInstance* const* roomListHead = nullptr;

  // The struct of initial variables given at creation; kept alive by the instance.
  QZObjectBase* initialVariables = nullptr;

  // Game end: the clean-up now, the freeing left to the collector. The
  // instance is gone for weak references at once, even while structs or arrays
  // still refer to it.
  void DetachForGameEnd() {
    EngineCleanUp();
    QZObjectBase::PreFree();
  }

 private:
  // Detach, with-list, id map and root set; once (PreFree, the destructor or
  // Instance_DeleteAll).
  void EngineCleanUp();
  // Frees what the instance owns outside its members.
  void FreeOwnedState();

  bool m_detached = false;  // EngineCleanUp has run
};

// ---------------------------------------------------------------------------
// Module routines
// ---------------------------------------------------------------------------

// Start-up: makes the instance-id map and installs the value conversions'
// instance hook (an instance converts to its id).
void Instance_Init();
// The self's depth when self is an instance (kind 1); for any other self, null
// included, the graphics layer's current draw depth.
float Instance_GetDrawDepth(QZObjectBase* self);
// Game end: deletes every instance held in the instance-id map and leaves the
// map empty (its bucket array stays allocated). An instance the collector knows
// is detached (its clean-up runs now) and left to the collector, which frees it
// once no struct, array or method refers to it any more; others are freed here.
void Instance_DeleteAll();
// The shared "[[Instance]]" prototype, made on first use (kept as a root).
QZObjectBase* Instance_SharedPrototype();
// Forgets the shared prototype (collector shutdown: it dies with the roots).
void Instance_ForgetSharedPrototype();
