// CInstance: construction, the collector's slots, the motion step, the skeletal
// collision refresh, the draw depth and deleting every instance at game end.
#include "core/instance.h"

#include <algorithm>
#include <cmath>

#include "core/gc.h"
#include "core/instance_map.h"
#include "core/value_convert.h"

namespace {

// Pi as the engine's single-precision constant: motion and direction use it, so
// the residues scripts can see (a cosine of 90 degrees is not quite 0) follow it.
constexpr float kPi = 3.1415927f;
// A direction or speed this close to a whole number is taken as that number:
// float trigonometry leaves residues that scripts would otherwise see as
// directions like 89.99999.
constexpr float kSnapDistance = 0.0001f;

// The shared prototype's class name; compared by address to recognise it.
constexpr char kInstanceClassName[] = "[[Instance]]";

InstanceHooks g_hooks;

// The shared "[[Instance]]" prototype and the root container that keeps it
// alive; the cache is trusted only while that container still holds it.
QZObjectBase* g_instancePrototype = nullptr;
GCObjectContainer* g_instancePrototypeRoots = nullptr;

// The nearest whole number (halves to even) when within kSnapDistance of it.
float SnapToWhole(float value) {
  const float whole = std::nearbyint(value);
  return std::fabs(value - whole) < kSnapDistance ? whole : value;
}

int32_t InstanceIdOf(QZObjectBase* instance) { return static_cast<CInstance*>(instance)->id; }

using InstanceSet = CHashTable<CHashObjectKey<CInstance>, CInstance*>;

// Deletes an instance unless this emptying of the map has deleted it already
// (an instance entered in the map twice is deleted once).
// Deletes through the collector when it knows the instance: a struct, array or
// method may still refer to it, and freeing it now would leave them dangling.
void DeleteOnce(InstanceSet& deleted, CInstance* instance);

}  // namespace

void Instance_SetHooks(const InstanceHooks& hooks) { g_hooks = hooks; }
const InstanceHooks& Instance_GetHooks() { return g_hooks; }

// =============================================================== construction

QZObjectBase* Instance_SharedPrototype() {
  GCObjectContainer* roots = GC_GetRootContainer();
  // Membership is tested before the cached object is read: once the roots let
  // it go, it may be freed.
  if (g_instancePrototype != nullptr && roots != nullptr && roots == g_instancePrototypeRoots &&
      roots->objects->Find(g_instancePrototype) == g_instancePrototype &&
      g_instancePrototype->className == kInstanceClassName) {
    return g_instancePrototype;
  }
  QZObjectBase* proto = Struct_NewPrototype();
  proto->className = kInstanceClassName;
  // Without a root container nothing keeps a shared prototype alive; each
  // instance then refers to a prototype of its own, which lives as long as it does.
  g_instancePrototype = roots != nullptr ? proto : nullptr;
  g_instancePrototypeRoots = roots;
  return proto;
}

void Instance_ForgetSharedPrototype() {
  g_instancePrototype = nullptr;
  g_instancePrototypeRoots = nullptr;
}

CInstance::CInstance(float x0, float y0, int32_t instanceId, int32_t objectIndex, bool addToLists)
    : QZObjectBase(static_cast<uint32_t>(std::max(g_InstanceVariableCount, 0)), kValueUnset),
      id(instanceId),
      object_index(objectIndex),
      x(x0),
      y(y0),
      xstart(x0),
      ystart(y0),
      xprevious(x0),
      yprevious(y0) {
  GC_RegisterObject(this);
  kind = kObjKindInstance;
  prototype = Instance_SharedPrototype();
  GC_WriteBarrier(this, prototype);
  std::fill(std::begin(alarm), std::end(alarm), -1);
  if (g_hooks.passCounter != nullptr) creationPassStamp = g_hooks.passCounter();
  // Seam: the objects subsystem takes the object's settings and joins its lists.
  if (g_hooks.setObjectIndex != nullptr) g_hooks.setObjectIndex(this, objectIndex, addToLists);
}

CInstance::~CInstance() {
  // Deleted directly (Instance_DeleteAll, scratch instances): the clean-up the
  // collector would have run in PreFree runs now. Freed by the collector it has
  // run already, on the main thread, and nothing here touches engine state.
  EngineCleanUp();
  FreeOwnedState();
}

void CInstance::EngineCleanUp() {
  if (m_detached) return;
  m_detached = true;
  // Seam: Instance_Detach belongs to the objects subsystem.
  if (g_hooks.detach != nullptr) g_hooks.detach(this);
  // A freed instance must leave nothing that could still lead to it: a with-list
  // link, an id-map node or a root entry would all dangle.
  WithList_Unlink(this);
  InstanceMap_Forget(this);
  if (GCObjectContainer* roots = GC_GetRootContainer()) roots->objects->Remove(this);
}

void CInstance::FreeOwnedState() {
  delete pathTimeline;
  pathTimeline = nullptr;
  initialVariables = nullptr;  // the collector's, not ours
}

void CInstance::SetInitialVariables(QZObjectBase* variables) {
  initialVariables = variables;
  GC_WriteBarrier(this, variables);
}

// ============================================================ collector slots

bool CInstance::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  if (initialVariables != nullptr) initialVariables->AddToScanList(false);
  return true;
}

void CInstance::PreFree() {
  EngineCleanUp();
  QZObjectBase::PreFree();
}

void CInstance::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  FreeOwnedState();
  prototype = nullptr;
  delete this;
}

void CInstance::ThreadFree(bool, GCDeferredRelease* deferred) {
  // PreFree has run on the main thread before the hand-over.
  ThreadFreeMembers(deferred, false);
  FreeOwnedState();
  prototype = nullptr;
  delete this;
}

// ===================================================================== motion

void CInstance::AddMotion(float d, float s) {
  const float r = d * kPi / 180.0f;
  hspeed = hspeed + std::cos(r) * s;
  vspeed = vspeed - std::sin(r) * s;  // y grows downwards: 90 degrees moves up
  UpdateSpeedDirection();
}

void CInstance::UpdateSpeedDirection() {
  const float h = hspeed;
  const float v = vspeed;
  if (!(h == 0.0f)) {  // NaN takes this branch too
    const float a = std::atan2(v, h) * 180.0f / kPi;
    direction = a <= 0.0f ? -a : 360.0f - a;
  } else if (v > 0.0f) {
    direction = 270.0f;
  } else if (v < 0.0f) {
    direction = 90.0f;
  }
  direction = std::fmod(SnapToWhole(direction), 360.0f);
  speed = SnapToWhole(std::sqrt(h * h + v * v));
  instFlags |= kInstFlagBBoxDirty;
  MarkMoved();
}

void CInstance::MarkMoved() {
  // Seam: the collision tree's pending-update list belongs to the objects subsystem.
  if (g_hooks.markMoved != nullptr) g_hooks.markMoved(this);
}

// ========================================================= collision support

void CInstance::ComputeBoundingBox(bool updateCollisionTree) {
  // Seam: the box comes from sprites and masks, which the objects subsystem reads.
  if (g_hooks.computeBoundingBox != nullptr) g_hooks.computeBoundingBox(this, updateCollisionTree);
}

// Seams: skeletal sprites belong to the sprites subsystem; until it installs its
// routines no instance has a skeleton.
CSkeletonInstance* CInstance::GetMaskSkeleton() {
  return g_hooks.getMaskSkeleton != nullptr ? g_hooks.getMaskSkeleton(this) : nullptr;
}

bool CInstance::UsesSkeletonCollision() {
  return g_hooks.usesSkeletonCollision != nullptr && g_hooks.usesSkeletonCollision(this);
}

CSkeletonInstance* CInstance::GetCollisionSkeleton() {
  return g_hooks.getCollisionSkeleton != nullptr ? g_hooks.getCollisionSkeleton(this) : nullptr;
}

float CInstance::GetDrawFrame(bool takePendingStep) {
  if (g_hooks.maskCollidesBySkeleton != nullptr && g_hooks.maskCollidesBySkeleton(this)) return 0.0f;
  float frame = image_index;
  if (takePendingStep) {
    frame += pendingFrameStep;
    pendingFrameStep = 0.0f;
  }
  return frame;
}

void CInstance::UpdateSkeletonMask() {
  // Makes the skeleton of a skeletal mask exist (or drops a stale one).
  CSkeletonInstance* maskSkel = GetMaskSkeleton();
  if ((instFlags & kInstFlagBBoxDirty) != 0) {
    ComputeBoundingBox(true);
    return;
  }
  if (!UsesSkeletonCollision()) return;
  CSkeletonInstance* skeleton = GetCollisionSkeleton();
  if (skeleton == nullptr || g_hooks.updatePose == nullptr) return;
  // A mask skeleton is posed on behalf of no instance; the sprite's own skeleton
  // on behalf of this one.
  CInstance* poseOwner = maskSkel != nullptr ? nullptr : this;
  const float frame = GetDrawFrame(skeleton == spriteSkeleton);
  if (g_hooks.updatePose(skeleton, frame, image_xscale, image_yscale, image_angle, sprite_index, poseOwner)) {
    ComputeBoundingBox(true);
  }
}

// ============================================================ module routines

void Instance_Init() {
  InstanceMap_Init();
  g_InstanceIdHook = InstanceIdOf;
}

float Instance_GetDrawDepth(QZObjectBase* self) {
  if (self != nullptr && self->kind == kObjKindInstance) return static_cast<CInstance*>(self)->depth;
  // Seam: GR_CurrentDepth belongs to the graphics layer.
  return g_hooks.currentDrawDepth != nullptr ? g_hooks.currentDrawDepth() : 0.0f;
}

namespace {

void DeleteOnce(InstanceSet& deleted, CInstance* instance) {
  if (instance == nullptr || deleted.Find(instance) != nullptr) return;
  deleted.Insert(instance, instance);
  if (instance->gcSlot >= 0) {
    instance->DetachForGameEnd();
  } else {
    delete instance;
  }
}

}  // namespace

void Instance_DeleteAll() {
  InstanceIdMap& map = g_InstanceIdMap;
  if (map.buckets == nullptr) return;
  // Deleting an instance must not reshape the map under the walk.
  g_InstanceMapEmptying = true;
  InstanceSet deleted;

  // First pass: through each bucket from its first node, stopping at a node that
  // holds no instance. Each node's instance is deleted through the node its id
  // keys, which is normally the node itself.
  for (int32_t b = 0; b < kInstanceMapBucketCount; ++b) {
    InstanceMapNode* node = map.buckets[b].first;
    while (node != nullptr && node->instance != nullptr) {
      InstanceMapNode* next = node->next;
      if (deleted.Find(node->instance) != nullptr) {
        // A second node for an instance deleted already: its instance must not
        // be read again.
        InstanceMap_Unlink(node);
        InstanceMap_FreeNode(node);
        node = next;
        continue;
      }
      const int32_t id = node->instance->id;
      InstanceMapNode* keyed = map.buckets[static_cast<uint32_t>(id) & static_cast<uint32_t>(map.mask)].first;
      while (keyed != nullptr && keyed->id != id) keyed = keyed->next;
      if (keyed != nullptr) {
        // The keyed node may be the one the walk goes to next.
        if (keyed == next) next = keyed->next;
        CInstance* victim = keyed->instance;
        InstanceMap_Unlink(keyed);
        InstanceMap_FreeNode(keyed);
        DeleteOnce(deleted, victim);
      }
      node = next;
    }
  }

  // Second pass: whatever is left, last bucket first.
  for (int32_t b = kInstanceMapBucketCount - 1; b >= 0; --b) {
    InstanceMapNode* node = map.buckets[b].first;
    map.buckets[b].first = nullptr;
    map.buckets[b].last = nullptr;
    while (node != nullptr) {
      InstanceMapNode* next = node->next;
      DeleteOnce(deleted, node->instance);
      InstanceMap_FreeNode(node);
      node = next;
    }
  }
  g_InstanceMapEmptying = false;
}
