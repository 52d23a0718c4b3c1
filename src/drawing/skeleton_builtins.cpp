// The skeleton_* built-ins: animation, skins, attachments, bones, slots and
// bounds of the calling instance's skeleton, and lists over a skeletal
// sprite's data. Registered with the graphics built-ins.
//
// Instance built-ins leave their default result when self has no skeleton
// (its sprite is not skeletal or its skeleton did not read).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "drawing/graphics_builtins.h"
#include "drawing/skeleton_hooks.h"
#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_render.h"
#include "drawing/skeleton_skin.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "platform/skeleton/skeleton_dress.h"

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// self's skeleton instance, after the instance-context check; null when none.
CSkeletonInstance* SelfSkeleton(CInstance* self) {
  // The context check comes before anything reads self, so a call made outside an instance stops
  // here. A skeleton instance whose skeleton is missing is also treated as none, which lets
  // callers use Skeleton() without testing it.
  if (!Builtin_CheckInstanceContext(self)) return nullptr;
  CSkeletonInstance* inst = Skeleton_SpriteSkeleton(self);
  return inst && inst->Skeleton() ? inst : nullptr;
}

// The type sits in the low 24 bits of kind, so the mask removes the high byte before comparing.
// IsNumber leaves out booleans and references, and F_SkeletonAttachmentSet depends on that to tell
// a plain -1 from a sprite reference.
bool IsText(const RValue& v) { return (v.kind & 0xFFFFFF) == kValueString; }
bool IsNumber(const RValue& v) {
  const uint32_t k = v.kind & 0xFFFFFF;
  return k == kValueNumber || k == kValueInt32 || k == kValueInt64;
}

// Turns a null string into an empty one, because building a std::string from a null pointer is
// undefined.
std::string ArgText(RValue* args, int i) {
  const char* s = Arg_GetString(args, i);
  return s ? s : "";
}

// Poses self's skeleton for self's own frame, with self as the drawn
// instance (its animation events reach it); a script event may drop the
// skeleton meanwhile, so it is kept busy.
void UpdateFromSelf(CSkeletonInstance& inst, CInstance* self) {
  // The busy mark lasts until the end of this function and so covers any script event the update
  // runs.
  CSkeletonInstance::BusyScope busy(&inst);
  inst.UpdateFromInstance(self);
}

// A new animation without a mix restarts self's frame count.
void RestartSelfFrames(CSkeletonInstance& inst, CInstance* self) {
  // The instance's frame, its pending step and the frame of track 0 are reset together; if one
  // kept its old value, the new animation would not start at frame 0.
  self->image_index = 0;
  self->pendingFrameStep = 0;
  inst.SetTrackFrame(0, 0);
}

// The sprite of argument i when it is skeletal and its skeleton read.
const CSkeletonSpriteData* SkeletalSprite(RValue* args, int i) {
  const int32_t index =
      Arg_GetRefIndex(args, i, kRefSprite, Sprite_Count(), static_cast<void* const*>(nullptr), true, true);
  const CSprite* s = Sprite_Get(index);
  // The type is tested before the skeleton data, since other sprite types need not have any.
  if (!s || s->m_type != SPRITE_SKELETAL || !s->m_skeletonData || !s->m_skeletonData->IsValid()) return nullptr;
  return s->m_skeletonData.get();
}

// The ds_list of argument i, or null after the run-time error.
CDS_List* ListArg(RValue* args, int i) { return DsList_Get(Arg_GetInt32(args, i)); }

void AddText(CDS_List* list, const std::string& text) {
  RValue v{};
  RValue_CreateString(&v, text.c_str());
  list->Add(&v);
  RValue_Free(&v);
}

// Unlike AddText this has nothing to free afterwards, because a number owns no memory.
void AddNumber(CDS_List* list, double n) {
  RValue v{};
  RValue_SetReal(&v, n);
  list->Add(&v);
}

void SetArrayText(RValue* array, int32_t i, const char* text) {
  if (RValue* e = Array_GetElementForWrite(array, i)) RValue_SetString(e, text);
}
void SetArrayReal(RValue* array, int32_t i, double n) {
  if (RValue* e = Array_GetElementForWrite(array, i)) RValue_SetReal(e, n);
}

skel::Slot* FindSlot(CSkeletonInstance& inst, const std::string& name) { return inst.Skeleton()->FindSlot(name); }

uint8_t Channel(float c) { return static_cast<uint8_t>(std::clamp(c, 0.0f, 1.0f) * 255.0f); }

// One slot's {"name", "bone", "attachment"} map, its index added to the list.
void AddSlotMap(CDS_List* list, const std::string& slot, const std::string& bone, const std::string& attachment) {
  // The map is handed to the script through the list as a plain number. Nothing in these built-ins
  // destroys it, so a script that reads the list repeatedly has to destroy the maps itself.
  const int32_t map = DsMap_Create();
  DsMap_AddString(map, "name", slot.c_str());
  DsMap_AddString(map, "bone", bone.c_str());
  // A slot without an attachment says "(none)", so the key is present in every map.
  DsMap_AddString(map, "attachment", attachment.empty() ? "(none)" : attachment.c_str());
  AddNumber(list, map);
}

bool MapNumber(int32_t map, const char* key, float& out) {
  RValue v{};
  // A missing key leaves out as it was. Callers pass the field to be changed, so a map holding
  // just "x" changes x and keeps the other values.
  if (!DsMap_FindValue(map, key, &v)) return false;
  // Booleans count as numbers here, unlike in IsNumber alone; a string or other value is skipped
  // and out keeps its value.
  const bool ok = IsNumber(v) || (v.kind & 0xFFFFFF) == kValueBool;
  if (ok) out = static_cast<float>(RValue_ToReal(&v));
  RValue_Free(&v);
  return ok;
}

void ClearMap(int32_t map) {
  if (CDS_Map* m = DsMap_Get(map)) m->Clear();
}

// The custom-attachment built-ins: name, sprite, frame, x, y, xscale,
// yscale, rotation[, colour, alpha].
void AttachmentCreate(RValue& result, CInstance* self, RValue* args, bool withColour, bool replace) {
  // The result starts as failure and becomes 1 in a single place, after the attachment has been
  // added, so every early return reports -1.
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const std::string name = ArgText(args, 0);
  const int32_t spriteIndex =
      Arg_GetRefIndex(args, 1, kRefSprite, Sprite_Count(), static_cast<void* const*>(nullptr), true, true);
  const int frame = Arg_GetInt32(args, 2);
  const CSprite* sprite = Sprite_Get(spriteIndex);
  if (!sprite || frame < 0) return;
  if (sprite->m_type != SPRITE_BITMAP) {
    g_pReleaseConsole->Output("ERROR: Sprite '%s' is not valid for use as an attachment (must be a bitmap)\n",
                              sprite->m_name ? sprite->m_name : "");
    return;
  }
  // Arguments 8 and 9 are read just for the colour variants, because the plain ones are called
  // without them. The defaults are white and opaque.
  const uint32_t colour = withColour ? Arg_GetUint32(args, 8) : 0xFFFFFF;
  const float alpha = withColour ? Arg_GetFloat(args, 9) : 1.0f;
  if (Skeleton_AddAttachmentFromSprite(*inst, name, *sprite, frame, Arg_GetFloat(args, 3), Arg_GetFloat(args, 4),
                                       Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7), colour,
                                       alpha, replace))
    RValue_SetReal(&result, 1);
}

// A sprite list built-in: a missing or non-skeletal sprite is a run-time error.
const CSkeletonSpriteData* ListSprite(RValue* args, const char* message) {
  const CSkeletonSpriteData* data = SkeletalSprite(args, 0);
  if (!data) Error_Raise("%s", message);
  return data;
}

// Point (px, py) inside the triangle or convex quad a, whatever its winding
// (a mirrored skeleton turns it round).
bool InsideConvex(const float* xy, int corners, float px, float py) {
  bool anyPositive = false, anyNegative = false;
  for (int i = 0; i < corners; ++i) {
    const float ax = xy[2 * i], ay = xy[2 * i + 1];
    const float bx = xy[2 * ((i + 1) % corners)], by = xy[2 * ((i + 1) % corners) + 1];
    // The sign of the cross product tells on which side of the edge the point lies. For the
    // triangle (0,0), (4,0), (0,4), the point (1,1) gives 4, 8 and 4, all one sign, so it is
    // inside; the point (5,1) gives 4 and then -8, so it is outside.
    const float cross = (bx - ax) * (py - ay) - (by - ay) * (px - ax);
    if (cross > 0) anyPositive = true;
    if (cross < 0) anyNegative = true;
  }
  // A zero counts for neither side, so a point on an edge is still inside. If all are zero, as
  // when the shape has collapsed to a single point, the answer is false.
  return !(anyPositive && anyNegative) && (anyPositive || anyNegative);
}

// Whether the slot's attachment, as posed, covers the point (skeleton space).
bool SlotCovers(const skel::Slot& slot, float px, float py) {
  const skel::Attachment* att = slot.attachment;
  // An empty slot covers nothing.
  if (!att) return false;
  std::vector<float> xy;
  switch (att->type) {
    case skel::AttachmentType::Region: {
      // Four corners with an x and a y each make eight floats, written with a stride of 2.
      xy.resize(8);
      static_cast<const skel::RegionAttachment*>(att)->ComputeWorldVertices(*slot.bone, xy.data(), 0, 2);
      return InsideConvex(xy.data(), 4, px, py);
    }
    case skel::AttachmentType::BoundingBox: {
      const auto* box = static_cast<const skel::BoundingBoxAttachment*>(att);
      // The length counts floats, not vertices, so it sizes the buffer directly.
      xy.resize(static_cast<size_t>(box->worldVerticesLength));
      box->ComputeWorldVertices(slot, 0, box->worldVerticesLength, xy.data(), 0, 2);
      // A bounding box can be a concave polygon, which the same-side test of InsideConvex can't
      // handle, so it uses the general polygon test.
      return skel::Polygon_ContainsPoint(xy, px, py);
    }
    case skel::AttachmentType::Mesh:
    case skel::AttachmentType::LinkedMesh: {
      const auto* mesh = static_cast<const skel::MeshAttachment*>(att);
      xy.resize(static_cast<size_t>(mesh->worldVerticesLength));
      mesh->ComputeWorldVertices(slot, 0, mesh->worldVerticesLength, xy.data(), 0, 2);
      // A linked mesh borrows its triangles from its parent but keeps its own posed vertices;
      // reading the mesh's own triangle list would miss them.
      const auto& tris = mesh->parentMesh ? mesh->parentMesh->triangles : mesh->triangles;
      const size_t vertices = xy.size() / 2;
      for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        // Skips a triangle that names a vertex beyond the posed ones, which would otherwise read
        // past the end of xy.
        if (tris[t] >= vertices || tris[t + 1] >= vertices || tris[t + 2] >= vertices) continue;
        const float tri[6] = {xy[2 * tris[t]],     xy[2 * tris[t] + 1], xy[2 * tris[t + 1]],
                              xy[2 * tris[t + 1] + 1], xy[2 * tris[t + 2]], xy[2 * tris[t + 2] + 1]};
        if (InsideConvex(tri, 3, px, py)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- animation

void F_SkeletonAnimationSet(RValue& result, CInstance* self, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, 0);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const std::string name = ArgText(args, 0);
  const bool loop = argc < 2 ? true : Arg_GetBool(args, 1);
  // A false return from SetAnimation means the change happened without a mix, so the frames
  // restart. With a mix the running count is left alone. The result is 1 in both cases.
  if (!inst->SetAnimation(name.c_str(), loop)) RestartSelfFrames(*inst, self);
  RValue_SetReal(&result, 1);
}

void F_SkeletonAnimationSetExt(RValue& result, CInstance* self, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const std::string name = ArgText(args, 0);
  const int track = Arg_GetInt32(args, 1);
  const bool loop = argc < 3 ? true : Arg_GetBool(args, 2);
  // Only track 0 is tied to the instance's image_index, so a change on a higher track leaves the
  // instance's frame as it is.
  if (!inst->SetAnimationOnTrack(name.c_str(), track, loop) && track == 0) RestartSelfFrames(*inst, self);
  RValue_SetReal(&result, 1);
}

void F_SkeletonAnimationGet(RValue& result, CInstance* self, CInstance*, int, RValue*) {
  CSkeletonInstance* inst = SelfSkeleton(self);
  // Without a skeleton the script gets an empty string, so the result has the same type either
  // way.
  RValue_SetString(&result, inst ? inst->GetTrackAnimationName(0).c_str() : "");
}

void F_SkeletonAnimationGetExt(RValue& result, CInstance* self, CInstance*, int argc, RValue* args) {
  CSkeletonInstance* inst = SelfSkeleton(self);
  // The track is read just when exactly one argument was given; any other count falls back to
  // track 0.
  const int track = inst && argc == 1 ? Arg_GetInt32(args, 0) : 0;
  RValue_SetString(&result, inst ? inst->GetTrackAnimationName(track).c_str() : "");
}

void F_SkeletonAnimationMix(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  inst->SetMix(ArgText(args, 0), ArgText(args, 1), Arg_GetFloat(args, 2));
  RValue_SetReal(&result, 1);
}

// The result is 0 whether or not a track was cleared, so it can't be used as a success flag. The
// optional arguments default to no empty animation and a mix time of 0.
void F_SkeletonAnimationClear(RValue& result, CInstance* self, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, 0);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const int track = Arg_GetInt32(args, 0);
  const bool useEmpty = argc > 1 ? Arg_GetBool(args, 1) : false;
  const float mix = argc > 2 ? Arg_GetFloat(args, 2) : 0.0f;
  inst->ClearTrack(track, useEmpty, mix);
}

void F_SkeletonAnimationGetFrame(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  // Poses the skeleton for the instance's present frame first; without this the answer would be
  // the frame of the last draw or update.
  UpdateFromSelf(*inst, self);
  RValue_SetReal(&result, inst->GetTrackFrame(Arg_GetInt32(args, 0)));
}

void F_SkeletonAnimationSetFrame(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, 0);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  inst->SetTrackFrame(Arg_GetInt32(args, 0), Arg_GetFloat(args, 1));
}

// Gives the track's place as a fraction from 0 to 1, or -1 when there is no skeleton or the
// duration is under one frame.
void F_SkeletonAnimationGetPosition(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const int track = Arg_GetInt32(args, 0);
  UpdateFromSelf(*inst, self);
  // Both frame counts are cut to whole numbers: a duration of 30.7 counts as 30 and a track at
  // 15.9 counts as 15, giving 0.5. The zero test below prevents a division by zero.
  const double n = std::trunc(inst->GetTrackDurationFrames(nullptr, track));
  if (n == 0) return;
  RValue_SetReal(&result, std::clamp(std::trunc(inst->GetTrackFrame(track)) / n, 0.0, 1.0));
}

void F_SkeletonAnimationSetPosition(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, 0);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const int track = Arg_GetInt32(args, 0);
  double p = Arg_GetReal(args, 1);
  // Infinity and NaN have no fraction to wrap, so they are refused before they can reach the
  // track.
  if (!std::isfinite(p)) return;
  // Wraps the position into one loop: 1.25 becomes 0.25 and -0.25 becomes 0.75. An exact 1.0
  // becomes 0, the first frame and not the last.
  p -= std::trunc(p);
  if (p < 0) p += 1;
  const double n = std::trunc(inst->GetTrackDurationFrames(nullptr, track));
  // Written as a negated comparison so that a NaN duration is refused too.
  if (!(n >= 1)) return;
  // With 20 frames, 0.75 gives frame 15. The upper clamp is needed because a tiny negative
  // position can round up to exactly 1 after the wrap, which would give frame 20.
  const double frame = std::clamp(std::trunc(n * p), 0.0, n - 1);
  inst->SetTrackFrame(track, static_cast<float>(frame));
}

void F_SkeletonAnimationIsFinished(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetBool(&result, false);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const int track = Arg_GetInt32(args, 0);
  // The finished state is read after the update, so it reflects the instance's present frame.
  UpdateFromSelf(*inst, self);
  RValue_SetBool(&result, inst->IsTrackFinished(track));
}

void F_SkeletonAnimationIsLooping(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetBool(&result, false);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  RValue_SetBool(&result, inst->IsTrackLooping(Arg_GetInt32(args, 0)));
}

void F_SkeletonAnimationGetDuration(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, 0);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  RValue_SetReal(&result, inst->GetAnimationDuration(ArgText(args, 0)));
}

void F_SkeletonAnimationGetFrames(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, 0);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  RValue_SetReal(&result, inst->GetAnimationFrames(ArgText(args, 0)));
}

// Returns an array of the frames at which the named event fires. The failures are told apart just
// by console warnings; the script sees an array holding the single value -1 for each of them.
void F_SkeletonAnimationGetEventFrames(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, 0);
  std::vector<double> frames;
  if (CSkeletonInstance* inst = SelfSkeleton(self)) {
    const std::string animation = ArgText(args, 0), event = ArgText(args, 1);
    const skel::Animation* a = inst->Skeleton()->data->FindAnimation(animation);
    const skel::EventTimeline* timeline = nullptr;
    if (a)
      for (const auto& t : a->timelines)
        if (t->kind == skel::Timeline::Kind::Event) {
          // The search stops at the first event timeline, which supplies all the events examined
          // below.
          timeline = static_cast<const skel::EventTimeline*>(t.get());
          break;
        }
    if (!a) {
      g_pDebugConsole->Output("WARNING: Could not find animation \"%s\"\n", animation.c_str());
    } else if (a->timelines.empty()) {
      g_pDebugConsole->Output("WARNING: Animation \"%s\" has no timelines\n", animation.c_str());
    } else if (!timeline) {
      g_pDebugConsole->Output("WARNING: Could not find any events in animation \"%s\"\n", animation.c_str());
    } else {
      const double speed = FrameRateTimer::GetFramesPerSecond();
      // Event times are in seconds, so multiplying by the frame rate gives frames: 0.5 s at 60
      // frames per second is frame 30. An event that occurs several times adds one entry for each
      // occurrence.
      for (const skel::Event& e : timeline->events)
        if (e.data && e.data->name == event) frames.push_back(speed * e.time);
      if (frames.empty())
        g_pDebugConsole->Output("WARNING: Could not find event with name \"%s\" in animation \"%s\"\n", event.c_str(),
                                animation.c_str());
    }
  }
  // Keeps the array from being empty, so a script can read element 0 without checking the length.
  if (frames.empty()) frames.push_back(-1);
  Array_SetReals(&result, static_cast<int32_t>(frames.size()), frames.data());
}

// -------------------------------------------------------------------- skins

void F_SkeletonSkinSet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  // Tries the argument as a skin object first, such as one made by skeleton_skin_create, and
  // otherwise reads it as a skin name.
  if (CSkeletonSkin* object = SkeletonSkin_FromValue(&args[0])) {
    Skeleton_SetSkinObject(*inst, object);
  } else {
    const std::string name = ArgText(args, 0);
    Skeleton_SetSkinByName(*inst, name.c_str());
  }
  RValue_SetReal(&result, 1);
}

void F_SkeletonSkinGet(RValue& result, CInstance* self, CInstance*, int, RValue*) {
  CSkeletonInstance* inst = SelfSkeleton(self);
  RValue_SetString(&result, inst ? Skeleton_GetSkinName(*inst).c_str() : "");
}

void F_SkeletonSkinCreate(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const std::string name = ArgText(args, 0);
  // The type must be checked before args[1].arr is read, because the field has no meaning for
  // other kinds.
  if ((args[1].kind & 0xFFFFFF) != kValueArray) {
    Error_Raise("skeleton_skin_create argument 2 incorrect type (%s) expecting an Array", RValue_KindName(&args[1]));
    return;
  }
  std::vector<std::string> names;
  const RefCountedArray* array = args[1].arr;
  // A null array pointer counts as an empty list, so the skin is still requested, with no names.
  const int32_t n = array ? array->length : 0;
  for (int32_t i = 0; i < n; ++i) {
    const RValue* e = &array->items[i];
    if (!IsText(*e)) {
      Error_Raise("skeleton_skin_create argument 2 [array element %d] incorrect type (%s) expecting a String", i,
                  RValue_KindName(e));
      // A bad element is reported and skipped, and the remaining names are still collected.
      continue;
    }
    const char* text = RValue_GetStringOrEmpty(e);
    names.emplace_back(text ? text : "");
  }
  // The result is written just when a skin was made; the failure paths leave the caller's default.
  if (CSkeletonSkin* skin = Skeleton_CreateSkin(*inst, name, names)) RValue_SetObject(&result, skin);
}

// -------------------------------------------------------------- attachments

void F_SkeletonAttachmentSet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  skel::Skeleton& sk = *inst->Skeleton();
  const std::string slot = ArgText(args, 0);
  std::string name;
  bool clear = false;
  // The second argument picks one of three actions: a string names an attachment, a plain -1
  // clears the slot, and anything else is read as a sprite. The -1 test must come before the
  // sprite branch, or it would be taken for a sprite index.
  if (IsText(args[1])) {
    name = ArgText(args, 1);
  } else if (IsNumber(args[1]) && RValue_ToReal(&args[1]) == -1) {
    clear = true;
  } else {
    const int32_t index =
        Arg_GetRefIndex(args, 1, kRefSprite, Sprite_Count(), static_cast<void* const*>(nullptr), true, true);
    const CSprite* sprite = Sprite_Get(index);
    if (!sprite) return;
    name = sprite->m_name ? sprite->m_name : "";
    // A sprite is turned into an attachment under its own name on first use. Later calls find it
    // by that name and skip the creation, since the right side of the && is not evaluated once the
    // lookup succeeds. If the creation fails, the slot keeps what it had and the result stays -1.
    if (!skel::Skeleton_FindAttachment(sk, &slot, name, false) &&
        !Skeleton_AddAttachmentFromSprite(*inst, name, *sprite, 0, sprite->m_xorigin, sprite->m_yorigin, 1, 1, 0,
                                          0xFFFFFF, 1, false))
      return;
  }
  // A null name clears the slot, whereas an empty name would still be looked up as a name.
  skel::Skeleton_SetSlotAttachment(sk, slot, clear ? nullptr : &name, false);
  // Marks the pose as outdated, so the next use rebuilds it with the changed slot.
  inst->SetDirty();
  RValue_SetReal(&result, 1);
}

void F_SkeletonAttachmentGet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  CSkeletonInstance* inst = SelfSkeleton(self);
  RValue_SetString(&result,
                   inst ? skel::Skeleton_GetSlotAttachmentName(*inst->Skeleton(), ArgText(args, 0)).c_str() : "");
}

void F_SkeletonAttachmentExists(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  // Looks among the attachments added at run time; one that came with the skeleton data is not
  // what this call reports on.
  RValue_SetBool(&result, skel::Skeleton_FindCustomAttachment(*inst->Skeleton(), ArgText(args, 0)) != nullptr);
}

void F_SkeletonAttachmentCreate(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  AttachmentCreate(result, self, args, false, false);
}
void F_SkeletonAttachmentCreateColour(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  AttachmentCreate(result, self, args, true, false);
}
void F_SkeletonAttachmentReplace(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  AttachmentCreate(result, self, args, false, true);
}
void F_SkeletonAttachmentReplaceColour(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  AttachmentCreate(result, self, args, true, true);
}

void F_SkeletonAttachmentDestroy(RValue&, CInstance* self, CInstance*, int, RValue* args) {
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const std::string name = ArgText(args, 0);
  // The pose is marked outdated just when something was removed; an unknown name gives a console
  // message and no script error.
  if (skel::Skeleton_DestroyCustomAttachment(*inst->Skeleton(), name)) {
    inst->SetDirty();
  } else {
    g_pDebugConsole->Output("skeleton_attachment_destroy: Attempted to destroy non-existant attachment '%s'\n",
                            name.c_str());
  }
}

// -------------------------------------------------------------------- bones

void F_SkeletonBoneDataGet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  // From here a failure gives 0, so a script can tell a missing bone or map (0) from a missing
  // skeleton (-1).
  RValue_SetReal(&result, 0);
  const skel::Bone* bone = inst->Skeleton()->FindBone(ArgText(args, 0));
  const int32_t map = Arg_GetInt32(args, 1);
  if (!bone || !DsMap_Get(map)) return;
  const skel::BoneData& d = *bone->data;
  // The map is emptied after the bone and map checks have passed, so a failed call leaves its
  // contents alone.
  ClearMap(map);
  DsMap_AddReal(map, "length", d.length);
  DsMap_AddReal(map, "x", d.x);
  DsMap_AddReal(map, "y", d.y);
  DsMap_AddReal(map, "angle", d.rotation);
  DsMap_AddReal(map, "xscale", d.scaleX);
  DsMap_AddReal(map, "yscale", d.scaleY);
  // A root bone gets an empty parent name here, while skeleton_bone_state_get leaves the key out.
  DsMap_AddString(map, "parent", bone->parent ? bone->parent->data->name.c_str() : "");
  RValue_SetReal(&result, 1);
}

void F_SkeletonBoneDataSet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  RValue_SetReal(&result, 0);
  skel::Bone* bone = inst->Skeleton()->FindBone(ArgText(args, 0));
  const int32_t map = Arg_GetInt32(args, 1);
  if (!bone || !DsMap_Get(map)) return;
  // The setup values are shared by every skeleton of the sprite, as the
  // skeleton data is.
  auto& d = const_cast<skel::BoneData&>(*bone->data);
  // MapNumber writes straight into the fields, so keys missing from the map keep their present
  // setup values.
  MapNumber(map, "length", d.length);
  MapNumber(map, "x", d.x);
  MapNumber(map, "y", d.y);
  MapNumber(map, "angle", d.rotation);
  MapNumber(map, "xscale", d.scaleX);
  MapNumber(map, "yscale", d.scaleY);
  inst->SetDirty();
  RValue_SetReal(&result, 1);
}

void F_SkeletonBoneStateGet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  RValue_SetReal(&result, 0);
  const skel::Bone* bone = inst->Skeleton()->FindBone(ArgText(args, 0));
  const int32_t map = Arg_GetInt32(args, 1);
  if (!bone || !DsMap_Get(map)) return;
  // The skeleton is posed without the instance's rotation, so world positions are turned by it
  // here. Room y grows downward while image_angle turns anticlockwise, hence the minus sign.
  const double theta = -self->image_angle * kDegToRad;
  const double c = std::cos(theta), s = std::sin(theta);
  ClearMap(map);
  DsMap_AddReal(map, "x", bone->x);
  DsMap_AddReal(map, "y", bone->y);
  DsMap_AddReal(map, "angle", bone->rotation);
  DsMap_AddReal(map, "xscale", bone->scaleX);
  DsMap_AddReal(map, "yscale", bone->scaleY);
  // With image_angle 90, c is 0 and s is -1: a bone at (10, 0) lands at (x, y - 10), straight
  // above the instance.
  DsMap_AddReal(map, "worldX", bone->worldX * c - bone->worldY * s + self->x);
  DsMap_AddReal(map, "worldY", bone->worldX * s + bone->worldY * c + self->y);
  DsMap_AddReal(map, "worldAngleX", bone->WorldRotationX() - self->image_angle);
  DsMap_AddReal(map, "worldAngleY", bone->WorldRotationY() - self->image_angle);
  DsMap_AddReal(map, "worldScaleX", bone->WorldScaleX());
  DsMap_AddReal(map, "worldScaleY", bone->WorldScaleY());
  DsMap_AddReal(map, "appliedAngle", bone->rotation);
  if (bone->parent) DsMap_AddString(map, "parent", bone->parent->data->name.c_str());
  RValue_SetReal(&result, 1);
}

void F_SkeletonBoneStateSet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  RValue_SetReal(&result, 0);
  skel::Bone* bone = inst->Skeleton()->FindBone(ArgText(args, 0));
  const int32_t map = Arg_GetInt32(args, 1);
  if (!bone || !DsMap_Get(map)) return;
  // Rotation and scale are set directly; position needs more work, since the script may give it as
  // local x and y or as worldX and worldY.
  MapNumber(map, "angle", bone->rotation);
  MapNumber(map, "xscale", bone->scaleX);
  MapNumber(map, "yscale", bone->scaleY);
  // The bone's world position in the room, with the map's worldX / worldY
  // over it, back in skeleton space.
  const double alpha = self->image_angle * kDegToRad;
  const double c = std::cos(-alpha), s = std::sin(-alpha);
  float roomX = static_cast<float>(bone->worldX * c - bone->worldY * s + self->x);
  float roomY = static_cast<float>(bone->worldX * s + bone->worldY * c + self->y);
  // The present room position serves as the default, so a map without these keys comes back to the
  // bone's own position and counts as not moved.
  MapNumber(map, "worldX", roomX);
  MapNumber(map, "worldY", roomY);
  const double dx = roomX - self->x, dy = roomY - self->y;
  // Undoes the turn made above. With image_angle 90, an offset of (0, -10) from the instance
  // returns to the skeleton position (10, 0).
  const float skX = static_cast<float>(dx * std::cos(alpha) - dy * std::sin(alpha));
  const float skY = static_cast<float>(dx * std::sin(alpha) + dy * std::cos(alpha));
  // If the world position hardly moved, the map's local x and y apply; otherwise the world
  // position wins and they are ignored. The 0.01 margin absorbs rounding from the trip to room
  // space and back, so a map filled by skeleton_bone_state_get and returned with a new x still
  // takes the local path.
  if (std::fabs(skX - bone->worldX) < 0.01f && std::fabs(skY - bone->worldY) < 0.01f) {
    MapNumber(map, "x", bone->x);
    MapNumber(map, "y", bone->y);
  } else {
    const skel::Bone& frame = bone->parent ? *bone->parent : *bone;
    frame.WorldToLocal(skX, skY, bone->x, bone->y);
  }
  inst->SetDirty();
  RValue_SetReal(&result, 1);
}

// -------------------------------------------------------------------- slots

void F_SkeletonSlotColourSet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  if (skel::Slot* slot = FindSlot(*inst, ArgText(args, 0))) {
    const uint32_t colour = Arg_GetUint32(args, 1);
    // Red is the lowest byte, then green, then blue: 0x0000FF gives r = 1, g = 0, b = 0. Alpha
    // comes from its own argument and is not clamped here.
    slot->color.r = (colour & 255) / 255.0f;
    slot->color.g = ((colour >> 8) & 255) / 255.0f;
    slot->color.b = ((colour >> 16) & 255) / 255.0f;
    slot->color.a = Arg_GetFloat(args, 2);
    inst->SetDirty();
  }
  // Reached for an unknown slot name as well, so 1 means the instance has a skeleton, not that a
  // colour was changed.
  RValue_SetReal(&result, 1);
}

void F_SkeletonSlotColourGet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const skel::Slot* slot = FindSlot(*inst, ArgText(args, 0));
  if (!slot) {
    // An unknown slot reads as 0xFFFFFFFF, the same number a white slot gives.
    RValue_SetReal(&result, 4294967295.0);
    return;
  }
  // The top byte is fixed at 255, so a pure red slot reads 0xFF0000FF, or 4278190335. The slot's
  // own alpha is read with skeleton_slot_alpha_get.
  const uint32_t word = 0xFF000000u | uint32_t(Channel(slot->color.b)) << 16 | uint32_t(Channel(slot->color.g)) << 8 |
                        Channel(slot->color.r);
  RValue_SetReal(&result, word);
}

void F_SkeletonSlotAlphaGet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  const skel::Slot* slot = FindSlot(*inst, ArgText(args, 0));
  // An unknown slot reads as opaque, in line with the white that the colour getter gives.
  RValue_SetReal(&result, slot ? slot->color.a : 1.0);
}

void F_SkeletonSlotDataInstance(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  // The list is looked up even when there is no skeleton, so a bad list id is reported in both
  // cases.
  CDS_List* list = ListArg(args, 0);
  if (!inst || !list) return;
  // Lists the attachments the slots hold at this moment, unlike F_SkeletonSlotData, which reads
  // the setup names from the sprite. New maps are added after whatever the list already holds.
  for (const auto& slot : inst->Skeleton()->slots)
    AddSlotMap(list, slot->data->name, slot->bone->data->name, slot->attachment ? slot->attachment->name : "");
  RValue_SetReal(&result, 1);
}

// ------------------------------------------------------------------- bounds

void F_SkeletonGetNumBounds(RValue& result, CInstance* self, CInstance*, int, RValue*) {
  CSkeletonInstance* inst = SelfSkeleton(self);
  RValue_SetReal(&result, inst ? inst->GetBoundsCount() : 0);
}

// Returns left, top, right and bottom in room coordinates. The box is relative to the instance, so
// its position is added; with no skeleton or no box the four values stay 0, without the offset.
void F_SkeletonGetMinmax(RValue& result, CInstance* self, CInstance*, int, RValue*) {
  double box[4] = {0, 0, 0, 0};
  float l, t, r, b;
  if (CSkeletonInstance* inst = SelfSkeleton(self); inst && inst->GetBoundsBox(l, t, r, b)) {
    box[0] = l + self->x;
    box[1] = t + self->y;
    box[2] = r + self->x;
    box[3] = b + self->y;
  }
  Array_SetReals(&result, 4, box);
}

void F_SkeletonGetBounds(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  std::string name;
  std::vector<float> points;
  CSkeletonInstance* inst = SelfSkeleton(self);
  const bool found = inst && inst->GetBoundsPolygon(Arg_GetInt32(args, 0), name, points);
  // The name and points are cleared in case a failed lookup left something in them; the script
  // then gets a count of 0 and an empty name.
  if (!found) {
    name.clear();
    points.clear();
  }
  // The array holds the point count, the name, then x and y pairs. A triangle (0,0), (4,0), (0,4)
  // on an instance at (100, 50) gives 3, name, 100, 50, 104, 50, 100, 54.
  const int32_t n = static_cast<int32_t>(points.size() / 2);
  RValue_SetReal(&result, 0);
  SetArrayReal(&result, 0, n);
  SetArrayText(&result, 1, name.c_str());
  for (int32_t i = 0; i < n; ++i) {
    SetArrayReal(&result, 2 + 2 * i, points[2 * i] + self->x);
    SetArrayReal(&result, 3 + 2 * i, points[2 * i + 1] + self->y);
  }
}

// --------------------------------------------------------- sprite lists

// The four name lists share one shape: the result stays -1 and each name of
// the sprite's chosen table goes onto the list of argument 1.
namespace {
// The callback receives the sprite's setup data and the list and does the adding, so the four
// built-ins differ just in the table they walk. Names go after what the list already holds, since
// it is not cleared.
template <typename Names>
void FillNameList(RValue& result, RValue* args, const char* notSkeleton, Names names) {
  RValue_SetReal(&result, -1);
  const CSkeletonSpriteData* data = ListSprite(args, notSkeleton);
  if (!data) return;
  if (CDS_List* list = ListArg(args, 1)) names(*data->Data(), list);
}
}  // namespace

void F_SkeletonAnimationList(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  FillNameList(result, args, "skeleton_animation_list: Sprite is not a Skeleton",
               [](const skel::SkeletonData& d, CDS_List* list) {
                 for (const auto& a : d.animations) AddText(list, a->name);
               });
}

void F_SkeletonSkinList(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  FillNameList(result, args, "skeleton_skin_list: Sprite is not a Skeleton",
               [](const skel::SkeletonData& d, CDS_List* list) {
                 for (const auto& s : d.skins) AddText(list, s->name);
               });
}

void F_SkeletonBoneList(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  FillNameList(result, args, "skeleton_bone_list: Sprite is not a Skeleton",
               [](const skel::SkeletonData& d, CDS_List* list) {
                 for (const auto& b : d.bones) AddText(list, b.name);
               });
}

void F_SkeletonSlotList(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  FillNameList(result, args, "skeleton_slot_list: Sprite is not a Skeleton",
               [](const skel::SkeletonData& d, CDS_List* list) {
                 for (const auto& s : d.slots) AddText(list, s.name);
               });
}

void F_SkeletonSlotData(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  const CSkeletonSpriteData* data = ListSprite(args, "skeleton_slot_map: Sprite is not a Skeleton");
  if (!data) return;
  CDS_List* list = ListArg(args, 1);
  if (!list) return;
  const skel::SkeletonData& d = *data->Data();
  // Works from setup data alone, so no instance is needed. The slot stores its bone as an index
  // into the same data's bone table, which gives the name.
  for (const auto& s : d.slots) AddSlotMap(list, s.name, d.bones[s.bone].name, s.attachmentName);
  RValue_SetReal(&result, 1);
}

void F_SkeletonCollisionDrawSet(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1);
  CSkeletonInstance* inst = SelfSkeleton(self);
  if (!inst) return;
  inst->SetDrawCollision(Arg_GetBool(args, 0));
  RValue_SetReal(&result, 1);
}

// The slots under (x, y), topmost first, into the list; the result is how
// many were found.
void F_SkeletonFindSlot(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, 0);
  CDS_List* list = ListArg(args, 2);
  CSkeletonInstance* inst = SelfSkeleton(self);
  // Nothing has been cleared yet, so a call without a skeleton leaves the list as it was; it is
  // emptied further down, once the hits are known.
  if (!list || !inst) return;
  const CSprite* sprite = Sprite_Get(self->sprite_index);
  if (!sprite) return;
  float frame = self->image_index;
  const float n = inst->GetTrackDurationFrames(sprite, 0);
  // A non-positive length has nothing to wrap around, so the frame is then used as it is.
  if (n > 0) frame = Skeleton_WrapFrame(frame, n);
  // The update may run animation events, which need self as the current instance. The previous one
  // is kept and put back, so a call made while another instance is being drawn does not disturb
  // it.
  CInstance* previous = Skeleton_CurrentInstance();
  Skeleton_SetCurrentInstance(self);
  {
    CSkeletonInstance::BusyScope busy(inst);
    inst->Update(frame, self->image_xscale, self->image_yscale, self->image_angle, self, nullptr);
  }
  Skeleton_SetCurrentInstance(previous);
  skel::Skeleton* sk = inst->Skeleton();
  // The skeleton is fetched again after the update, because an event script may have dropped it
  // meanwhile.
  if (!sk) return;
  sk->UpdateWorldTransform();
  // The skeleton poses unrotated; the point turns into its space.
  const double dx = Arg_GetReal(args, 0) - self->x, dy = Arg_GetReal(args, 1) - self->y;
  // This is the same turn from room to skeleton space as in F_SkeletonBoneStateSet: at image_angle
  // 90, a point 10 above the instance becomes (10, 0).
  const double a = self->image_angle * kDegToRad;
  const float px = static_cast<float>(dx * std::cos(a) - dy * std::sin(a));
  const float py = static_cast<float>(dx * std::sin(a) + dy * std::cos(a));
  std::vector<const skel::Slot*> hits;
  // The draw order runs from back to front, so the hits are gathered that way and then walked in
  // reverse to put the topmost slot first.
  for (const skel::Slot* slot : sk->drawOrder)
    if (SlotCovers(*slot, px, py)) hits.push_back(slot);
  list->Clear();
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) AddText(list, (*it)->data->name);
  RValue_SetReal(&result, static_cast<double>(hits.size()));
}

// ------------------------------------------------------------------ drawing

namespace {
// The sprite of argument 0 when it is skeletal and its skeleton read.
CSprite* DrawnSkeletalSprite(RValue* args, int32_t* index = nullptr) {
  const int32_t i =
      Arg_GetRefIndex(args, 0, kRefSprite, Sprite_Count(), static_cast<void* const*>(nullptr), true, true);
  // The index is stored before the sprite is checked, so the caller gets it even when null is
  // returned.
  if (index) *index = i;
  CSprite* s = Sprite_Get(i);
  if (!s || s->m_type != SPRITE_SKELETAL || !s->m_skeletonData || !s->m_skeletonData->IsValid()) return nullptr;
  return s;
}
uint32_t ArgColour(RValue* args, int i) { return static_cast<uint32_t>(Arg_GetInt32(args, i)); }
}  // namespace

void F_DrawSkeleton(RValue&, CInstance* self, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* sprite = DrawnSkeletalSprite(args, &index);
  if (!sprite) return;
  const std::string animation = ArgText(args, 1), skin = ArgText(args, 2);
  // Passes self on just when it is a real instance that currently shows this very sprite;
  // otherwise the draw runs without an instance.
  CInstance* instance =
      self && self->kind == kObjKindInstance && self->sprite_index == index ? self : nullptr;
  Skeleton_DrawWithAnimation(*sprite, animation.c_str(), skin.c_str(), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4),
                             Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7),
                             Arg_GetFloat(args, 8), ArgColour(args, 9), Arg_GetFloat(args, 10), instance);
}

void F_DrawSkeletonTime(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CSprite* sprite = DrawnSkeletalSprite(args);
  if (!sprite) return;
  const std::string animation = ArgText(args, 1), skin = ArgText(args, 2);
  Skeleton_DrawAtTime(*sprite, animation.c_str(), skin.c_str(), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4),
                      Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7), Arg_GetFloat(args, 8),
                      ArgColour(args, 9), Arg_GetFloat(args, 10));
}

void F_DrawSkeletonCollision(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CSprite* sprite = DrawnSkeletalSprite(args);
  if (!sprite) return;
  const std::string animation = ArgText(args, 1);
  Skeleton_DrawCollision(*sprite, animation.c_str(), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                         Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7));
}

// Eleven arguments are read; those a call leaves out take the neutral draw
// (no names, frame 0, at the origin, unscaled, white, opaque).
void F_DrawSkeletonInstance(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  const int32_t id = Arg_GetInt32(args, 0);
  // A negative id is not looked up at all and ends in the same console message as an unknown one.
  CInstance* instance = id >= 0 ? Instance_FindById(id) : nullptr;
  if (!instance) {
    g_pDebugConsole->Output("skeleton_draw_instance: could not find specified instance %d\n", id);
    return;
  }
  CSkeletonInstance* source = Skeleton_SpriteSkeleton(instance);
  if (!source || !source->Skeleton()) {
    g_pDebugConsole->Output("skeleton_draw_instance: specified instance %d does not have skeleton data\n", id);
    return;
  }
  CSprite* sprite = Sprite_Get(instance->sprite_index);
  if (!sprite || sprite->m_type != SPRITE_SKELETAL || !sprite->m_skeletonData) return;
  // Both helpers compare with argc first, so arguments the call left out are not read.
  auto text = [&](int i) { return i < argc ? ArgText(args, i) : std::string(); };
  auto number = [&](int i, float fallback) { return i < argc ? Arg_GetFloat(args, i) : fallback; };
  const std::string animation = text(1), skin = text(2);
  const uint32_t colour = argc > 9 ? ArgColour(args, 9) : 0xFFFFFFu;
  // Keeps the source skeleton marked busy until the draw returns, as UpdateFromSelf does for its
  // update.
  CSkeletonInstance::BusyScope busy(source);
  Skeleton_DrawInstanceCopy(*sprite, *source, animation.c_str(), skin.c_str(), number(3, 0), number(4, 0),
                            number(5, 0), number(6, 1), number(7, 1), number(8, 0), colour, number(10, 1));
}
