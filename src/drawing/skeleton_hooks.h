// The skeletal side of game instances: which skeleton instance an instance
// poses for its sprite and for its mask, made on first use, made again when
// the sprite's skeleton data changes and dropped when the sprite stops being
// skeletal. Skeleton_InstallInstanceHooks connects these to the instance
// seams (InstanceHooks and the built-in variables' hooks). Main thread only.
#pragma once

class CInstance;
class CSkeletonInstance;

// instance->spriteSkeleton brought in line with its sprite_index: made when the
// sprite is skeletal and its skeleton read, made again when that data changed,
// dropped otherwise. Returns it (null for a non-skeletal sprite).
CSkeletonInstance* Skeleton_SpriteSkeleton(CInstance* instance);
// The same for instance->maskSkeleton and mask_index, kept only while the
// mask sprite collides by its skeleton; a change marks the box dirty.
CSkeletonInstance* Skeleton_MaskSkeleton(CInstance* instance);
// Releases both skeleton instances of an instance that is going away.
void Skeleton_ReleaseInstanceSkeletons(CInstance* instance);

void Skeleton_InstallInstanceHooks();
