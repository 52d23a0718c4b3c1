// Skeleton instances of game instances and the instance seams they fill.
#include "drawing/skeleton_hooks.h"

#include "core/builtin_variables.h"
#include "core/instance.h"
#include "drawing/skeleton_instance.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"

namespace {

// The readable skeleton data of a skeletal sprite, else null.
const CSkeletonSpriteData* SkeletalData(const CSprite* s) {
  if (!s || s->m_type != SPRITE_SKELETAL || !s->m_skeletonData || !s->m_skeletonData->IsValid()) return nullptr;
  return s->m_skeletonData.get();
}

bool CollidesBySkeleton(const CSprite* s) { return s && s->m_collisionKind == COLLISION_SKELETAL; }

// Brings `slot` in line with `data`; true when it changed.
bool Align(CSkeletonInstance*& slot, const CSkeletonSpriteData* data) {
  // Compares data by address, so repeated calls with an unchanged sprite keep the running skeleton
  // and its animation state.
  if (slot && slot->SpriteData() == data) return false;
  if (!slot && !data) return false;
  // The slot may be null here, when an instance gets its first skeleton. Pointers handed out
  // earlier for this slot must not be used after this point.
  CSkeletonInstance::Release(slot);
  slot = data ? new CSkeletonInstance(data) : nullptr;
  return true;
}

// A mask_index of 0 or more decides alone: if that mask yields no skeleton, the answer is false
// even when the sprite itself collides by skeleton.
bool UsesSkeletonCollision(CInstance* instance) {
  if (instance->mask_index >= 0) {
    return CollidesBySkeleton(Sprite_Get(instance->mask_index)) && Skeleton_MaskSkeleton(instance) != nullptr;
  }
  return CollidesBySkeleton(Sprite_Get(instance->sprite_index)) && Skeleton_SpriteSkeleton(instance) != nullptr;
}

CSkeletonInstance* CollisionSkeleton(CInstance* instance) {
  if (instance->mask_index >= 0) return Skeleton_MaskSkeleton(instance);
  // Checked here because Skeleton_SpriteSkeleton ignores the collision kind, whereas
  // Skeleton_MaskSkeleton tests it itself.
  if (!CollidesBySkeleton(Sprite_Get(instance->sprite_index))) return nullptr;
  return Skeleton_SpriteSkeleton(instance);
}

// Reads only the mask sprite's setting and builds nothing, so it can be true while
// UsesSkeletonCollision is false, as when the skeleton data is not valid.
bool MaskCollidesBySkeleton(CInstance* instance) {
  return instance->mask_index >= 0 && CollidesBySkeleton(Sprite_Get(instance->mask_index));
}

bool UpdatePose(CSkeletonInstance* skeleton, float frame, float xscale, float yscale, float angle,
                int32_t spriteIndex, CInstance* poseOwner) {
  if (!skeleton) return false;
  // Saved and put back after the update, so a pose update made during another one leaves the outer
  // current instance intact.
  CInstance* previous = Skeleton_CurrentInstance();
  Skeleton_SetCurrentInstance(poseOwner);
  bool changed;
  {
    // The inner block ends the busy mark before the previous instance is restored.
    CSkeletonInstance::BusyScope busy(skeleton);
    changed = skeleton->Update(frame, xscale, yscale, angle, Sprite_Get(spriteIndex));
  }
  Skeleton_SetCurrentInstance(previous);
  return changed;
}

void DropSpriteSkeleton(CInstance* instance) {
  CSkeletonInstance::Release(instance->spriteSkeleton);
  // With the slot null, the next Skeleton_SpriteSkeleton call builds a fresh skeleton if the
  // sprite is still skeletal.
  instance->spriteSkeleton = nullptr;
}

void RescaleFrame(CSkeletonInstance* skeleton, float factor) {
  if (skeleton) skeleton->ScaleTime(factor);
}

}  // namespace

// Built on demand: a changed sprite_index takes effect at the next call, which may replace the
// skeleton returned before.
CSkeletonInstance* Skeleton_SpriteSkeleton(CInstance* instance) {
  if (!instance) return nullptr;
  Align(instance->spriteSkeleton, SkeletalData(Sprite_Get(instance->sprite_index)));
  return instance->spriteSkeleton;
}

CSkeletonInstance* Skeleton_MaskSkeleton(CInstance* instance) {
  if (!instance) return nullptr;
  const CSprite* mask = instance->mask_index >= 0 ? Sprite_Get(instance->mask_index) : nullptr;
  const CSkeletonSpriteData* data = CollidesBySkeleton(mask) ? SkeletalData(mask) : nullptr;
  // A new or dropped mask skeleton changes the collision shape, so the bounding box must be
  // recomputed. For example, setting mask_index to -1 makes data null, which releases the old
  // skeleton and lands here.
  if (Align(instance->maskSkeleton, data)) {
    instance->instFlags |= kInstFlagBBoxDirty;
    instance->MarkMoved();
  }
  return instance->maskSkeleton;
}

void Skeleton_ReleaseInstanceSkeletons(CInstance* instance) {
  if (!instance) return;
  CSkeletonInstance::Release(instance->spriteSkeleton);
  CSkeletonInstance::Release(instance->maskSkeleton);
  instance->spriteSkeleton = nullptr;
  instance->maskSkeleton = nullptr;
}

void Skeleton_InstallInstanceHooks() {
  // Starts from the installed set, so hooks not assigned below keep their values.
  InstanceHooks hooks = Instance_GetHooks();
  hooks.getMaskSkeleton = Skeleton_MaskSkeleton;
  hooks.usesSkeletonCollision = UsesSkeletonCollision;
  hooks.getCollisionSkeleton = CollisionSkeleton;
  hooks.maskCollidesBySkeleton = MaskCollidesBySkeleton;
  hooks.updatePose = UpdatePose;
  Instance_SetHooks(hooks);

  BuiltinVariableHooks variables = Variable_BuiltIn_Hooks();
  variables.getSkeleton = Skeleton_SpriteSkeleton;
  variables.dropSkeleton = DropSpriteSkeleton;
  variables.rescaleSkeletonFrame = RescaleFrame;
  Variable_BuiltIn_SetHooks(variables);
}
