// The graphics built-ins whose owners are still to come. Skeletal sprites,
// texture groups added at run time and variable references
// refuse with a run-time error that names the built-in. Each group moves to
// its owner's module when that lands.
#include "drawing/graphics_builtins.h"

#include "core/error.h"
#include "core/rvalue.h"

namespace {
void Refuse(const char* name) { Error_Raise("%s() is not available in this runner", name); }
}  // namespace

#define GRAPHICS_REFUSE(routine, name) \
  void routine(RValue&, CInstance*, CInstance*, int, RValue*) { Refuse(name); }
#define GRAPHICS_NOTHING(routine) \
  void routine(RValue&, CInstance*, CInstance*, int, RValue*) {}
#define GRAPHICS_ZERO(routine) \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetReal(&result, 0.0); }
#define GRAPHICS_FALSE(routine) \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetBool(&result, false); }


// ---- skeleton ----
GRAPHICS_REFUSE(F_SkeletonAnimationSet, "skeleton_animation_set")
GRAPHICS_REFUSE(F_SkeletonAnimationGet, "skeleton_animation_get")
GRAPHICS_REFUSE(F_SkeletonAnimationMix, "skeleton_animation_mix")
GRAPHICS_REFUSE(F_SkeletonAnimationSetExt, "skeleton_animation_set_ext")
GRAPHICS_REFUSE(F_SkeletonAnimationGetExt, "skeleton_animation_get_ext")
GRAPHICS_REFUSE(F_SkeletonAnimationGetDuration, "skeleton_animation_get_duration")
GRAPHICS_REFUSE(F_SkeletonAnimationGetFrames, "skeleton_animation_get_frames")
GRAPHICS_REFUSE(F_SkeletonAnimationClear, "skeleton_animation_clear")
GRAPHICS_REFUSE(F_SkeletonSkinSet, "skeleton_skin_set")
GRAPHICS_REFUSE(F_SkeletonSkinGet, "skeleton_skin_get")
GRAPHICS_REFUSE(F_SkeletonSkinCreate, "skeleton_skin_create")
GRAPHICS_REFUSE(F_SkeletonAttachmentSet, "skeleton_attachment_set")
GRAPHICS_REFUSE(F_SkeletonAttachmentGet, "skeleton_attachment_get")
GRAPHICS_REFUSE(F_SkeletonAttachmentCreate, "skeleton_attachment_create")
GRAPHICS_REFUSE(F_SkeletonAttachmentCreateColour, "skeleton_attachment_create_colour")
GRAPHICS_REFUSE(F_SkeletonAttachmentReplace, "skeleton_attachment_replace")
GRAPHICS_REFUSE(F_SkeletonAttachmentReplaceColour, "skeleton_attachment_replace_colour")
GRAPHICS_REFUSE(F_SkeletonAttachmentDestroy, "skeleton_attachment_destroy")
GRAPHICS_REFUSE(F_SkeletonAttachmentExists, "skeleton_attachment_exists")
GRAPHICS_REFUSE(F_SkeletonCollisionDrawSet, "skeleton_collision_draw_set")
GRAPHICS_REFUSE(F_SkeletonBoneDataGet, "skeleton_bone_data_get")
GRAPHICS_REFUSE(F_SkeletonBoneDataSet, "skeleton_bone_data_set")
GRAPHICS_REFUSE(F_SkeletonBoneStateGet, "skeleton_bone_state_get")
GRAPHICS_REFUSE(F_SkeletonBoneStateSet, "skeleton_bone_state_set")
GRAPHICS_REFUSE(F_DrawSkeleton, "draw_skeleton")
GRAPHICS_REFUSE(F_DrawSkeletonTime, "draw_skeleton_time")
GRAPHICS_REFUSE(F_DrawSkeletonInstance, "draw_skeleton_instance")
GRAPHICS_REFUSE(F_DrawSkeletonCollision, "draw_skeleton_collision")
GRAPHICS_REFUSE(F_SkeletonAnimationList, "skeleton_animation_list")
GRAPHICS_REFUSE(F_SkeletonSkinList, "skeleton_skin_list")
GRAPHICS_REFUSE(F_SkeletonBoneList, "skeleton_bone_list")
GRAPHICS_REFUSE(F_SkeletonSlotList, "skeleton_slot_list")
GRAPHICS_REFUSE(F_SkeletonSlotData, "skeleton_slot_data")
GRAPHICS_REFUSE(F_SkeletonSlotDataInstance, "skeleton_slot_data_instance")
GRAPHICS_REFUSE(F_SkeletonSlotColourSet, "skeleton_slot_colour_set")
GRAPHICS_REFUSE(F_SkeletonSlotColourGet, "skeleton_slot_colour_get")
GRAPHICS_REFUSE(F_SkeletonSlotAlphaGet, "skeleton_slot_alpha_get")
GRAPHICS_REFUSE(F_SkeletonAnimationGetFrame, "skeleton_animation_get_frame")
GRAPHICS_REFUSE(F_SkeletonAnimationSetFrame, "skeleton_animation_set_frame")
GRAPHICS_REFUSE(F_SkeletonAnimationIsLooping, "skeleton_animation_is_looping")
GRAPHICS_REFUSE(F_SkeletonAnimationIsFinished, "skeleton_animation_is_finished")
GRAPHICS_REFUSE(F_SkeletonAnimationGetPosition, "skeleton_animation_get_position")
GRAPHICS_REFUSE(F_SkeletonAnimationSetPosition, "skeleton_animation_set_position")
GRAPHICS_REFUSE(F_SkeletonAnimationGetEventFrames, "skeleton_animation_get_event_frames")
GRAPHICS_REFUSE(F_SkeletonGetMinmax, "skeleton_get_minmax")
GRAPHICS_REFUSE(F_SkeletonGetNumBounds, "skeleton_get_num_bounds")
GRAPHICS_REFUSE(F_SkeletonGetBounds, "skeleton_get_bounds")
GRAPHICS_REFUSE(F_SkeletonFindSlot, "skeleton_find_slot")

