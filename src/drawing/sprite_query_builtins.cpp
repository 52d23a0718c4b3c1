// The sprite query built-ins of the graphics table: sprite_get_info (a struct
// describing the sprite and its frames), sprite_get_uvs, sprite_get_texture
// and sprite_get_convex_hull with the hull computation behind it. They read
// the sprite table and change nothing, except that the hull makes the frame
// bitmaps of a sprite that has none yet.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/graphics_builtins.h"
#include "drawing/graphics_values.h"
#include "drawing/nine_slice.h"
#include "drawing/sprite.h"
#include "drawing/sprite_query.h"
#include "drawing/sprite_table.h"
#include "gfx/texture_table.h"
#include "sequences/sequence.h"

namespace {

// Reads argument 0 as a sprite reference. An index in range whose slot is empty raises the error
// here, but null is still returned, so each caller has to test the result.
CSprite* CheckedSprite(RValue* args) {
  const int32_t count = Sprite_Count();
  const int32_t i = Arg_GetRefIndex(args, 0, kRefSprite, count, static_cast<void* const*>(nullptr), false, false);
  CSprite* s = Sprite_Get(i);
  if (!s && i >= 0 && i < count)
    Error_Raise("%s argument %d invalid reference to (%s) - requested %d max is %d", Builtin_CurrentName(), 1,
                RefKind_GetName(kRefSprite), i, count);
  return s;
}

// Puts the key into the struct with the value undefined, so scripts find the name present.
void AddUndefined(QZObjectBase* into, const char* name) {
  RValue u{};
  u.kind = kValueUndefined;
  into->AddRValue(name, &u);
}

// Built-ins can be called with no self or with another kind of object. This check must precede
// reading instance fields such as image_index.
bool IsInstance(CInstance* self) { return self && self->kind == kObjKindInstance; }

// A candidate corner in frame pixels; angle serves only as the sort key about the pivot.
struct HullPoint {
  float x, y, angle;
};

}  // namespace

// A Graham scan: collect row ends, sort them by angle about a pivot, drop points that do not bend
// outwards, then merge edges down to the limit.
std::vector<float> Sprite_GetConvexHull(int32_t index, int32_t maxPoints, int32_t frame) {
  std::vector<float> out;
  CSprite* s = Sprite_Get(index);
  if (!s || s->m_type != SPRITE_BITMAP || frame < 0 || frame >= s->m_numFrames) return out;
  // Bitmaps made here stay with the sprite, so later calls find them ready.
  if (s->m_bitmaps.empty() && !s->GenerateBitmaps()) return out;
  const CBitmap32* b = size_t(frame) < s->m_bitmaps.size() ? s->m_bitmaps[size_t(frame)].get() : nullptr;
  if (!b || !b->IsValid() || b->IsCompressed()) return out;

  // At most two candidates per row: its rightmost and leftmost opaque pixel.
  const int left = std::max(0, Sprite_TruncInt(s->m_bbox.left));
  const int right = std::min(b->Width() - 1, Sprite_TruncInt(s->m_bbox.right));
  const int top = std::max(0, Sprite_TruncInt(s->m_bbox.top));
  const int bottom = std::min(b->Height() - 1, Sprite_TruncInt(s->m_bbox.bottom));
  std::vector<HullPoint> candidates;
  // Going from the bottom up, with the rightmost pixel first, makes candidate 0 the right end of
  // the lowest opaque row. That is a true hull corner, and no other candidate lies below it, which
  // the angles rely on.
  for (int y = bottom; y >= top; y--) {
    int first = -1, last = -1;
    for (int x = left; x <= right; x++) {
      if (b->Alpha(x, y) == 0) continue;
      if (first < 0) first = x;
      last = x;
    }
    if (first < 0) continue;
    candidates.push_back({float(last), float(y), 0.0f});
    // A row with a single opaque pixel adds one point, not two equal ones.
    if (first != last) candidates.push_back({float(first), float(y), 0.0f});
  }
  if (candidates.empty()) return out;

  // Angles about the pivot (the first candidate); points on its row sort last.
  constexpr float kPivotAngle = 8.0f;
  constexpr float kSameRowAngle = -6.2831855f;
  const HullPoint pivot = candidates[0];
  // atan2 stays between -pi and pi, so 8 sorts ahead of every other angle and the pivot comes
  // first.
  candidates[0].angle = kPivotAngle;
  for (size_t i = 1; i < candidates.size(); i++) {
    HullPoint& p = candidates[i];
    // Other points lie above the pivot, so their angles fall between 0 and -pi. For pivot (10,
    // 20), point (14, 18) gets about -0.46 and (6, 18) about -2.68. The left end of the pivot's
    // own row gets -2 pi and closes the outline.
    p.angle = p.y == pivot.y ? kSameRowAngle : std::atan2(p.y - pivot.y, p.x - pivot.x);
  }
  // Descending order runs from the right, over the top, to the left. Stability matters for equal
  // angles: the lower row, nearer the pivot, stays first, so the scan can replace it with the
  // farther point.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const HullPoint& a, const HullPoint& b) { return a.angle > b.angle; });

  std::vector<HullPoint> hull;
  for (const HullPoint& q : candidates) {
    // Two points must remain to form an edge, so the pivot is not popped.
    while (hull.size() >= 2) {
      const HullPoint& last = hull[hull.size() - 1];
      const HullPoint& prev = hull[hull.size() - 2];
      // With y pointing down, a negative value is a turn in the hull's direction. From (10, 20) to
      // (14, 18) to (6, 18) it is -16 and the middle point stays. From (10, 20) to (12, 18) to
      // (14, 16) it is 0, so points inside a straight edge are dropped.
      const float cross = (last.x - prev.x) * (q.y - last.y) - (last.y - prev.y) * (q.x - last.x);
      if (cross < 0.0f) break;
      hull.pop_back();
    }
    hull.push_back(q);
  }

  // Reduction: merge the shortest edge (first among equals) into its midpoint
  // until the hull fits the limit.
  if (maxPoints > 0) {
    // Squared lengths order edges just as true lengths do. The modulo makes the last point's edge
    // lead back to the first.
    auto edge = [&hull](size_t i) {
      const HullPoint& a = hull[i];
      const HullPoint& b = hull[(i + 1) % hull.size()];
      return (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
    };
    while (hull.size() > size_t(maxPoints) && hull.size() > 1) {
      size_t shortest = 0;
      float best = edge(0);
      for (size_t i = 1; i < hull.size(); i++) {
        const float e = edge(i);
        // The strict comparison keeps the first of several equally short edges.
        if (e < best) best = e, shortest = i;
      }
      const size_t next = (shortest + 1) % hull.size();
      // The midpoint is written before the erase, which shifts indices when the closing edge is
      // merged and next is 0. Points (4, 2) and (5, 2) become (4.5, 2), so results may be
      // fractional, and a reduced outline can cut off opaque pixels.
      hull[shortest].x = (hull[shortest].x + hull[next].x) * 0.5f;
      hull[shortest].y = (hull[shortest].y + hull[next].y) * 0.5f;
      hull.erase(hull.begin() + std::ptrdiff_t(next));
    }
  }
  for (const HullPoint& p : hull) {
    out.push_back(p.x);
    out.push_back(p.y);
  }
  return out;
}

void F_SpriteGetConvexHull(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1 || argc > 3) {
    Error_Raise("sprite_get_convex_hull takes 1,2 or 3 parameters, called with %d\n", argc);
    return;
  }
  const int32_t index = Arg_GetRefIndex(args, 0, kRefSprite, Sprite_Count(), static_cast<void* const*>(nullptr), true,
                                        true);
  // An argument that is left out or passed as undefined takes its default: -1, meaning no point
  // limit, and frame 0.
  auto present = [&](int i) { return argc > i && RValue_GetKind(&args[i]) != kValueUndefined; };
  const int32_t maxPoints = present(1) ? Arg_GetInt32(args, 1) : -1;
  const int32_t frame = present(2) ? Arg_GetInt32(args, 2) : 0;
  const std::vector<float> hull = Sprite_GetConvexHull(index, maxPoints, frame);
  std::vector<double> reals(hull.begin(), hull.end());
  RValue_Free(&result);
  Array_CreateReals(&result, int32_t(reals.size()), reals.data());
}

// Returns eight reals: left, top, right and bottom as fractions of the texture, the trim offsets
// in pixels, and the share of the original width and height that was kept.
void F_SpriteGetUvs(RValue& result, CInstance* self, CInstance*, int, RValue* args) {
  // Truncation comes before the sign test, so -0.5 counts as frame 0 and does not ask for the
  // instance's image_index.
  double sub = std::trunc(Arg_GetReal(args, 1));
  if (sub < 0.0) {
    if (!IsInstance(self)) {
      Error_Raise("sprite_get_uvs() can only be called with a negative index from an instance\n");
      return;
    }
    sub = std::floor(double(self->image_index));
  }
  CSprite* s = CheckedSprite(args);
  if (!s) {
    Error_Raise("Trying to get texture from non-existing sprite.");
    return;
  }
  if (s->m_type != SPRITE_BITMAP) {
    Error_Raise("sprite_get_uvs: not supported for non-bitmap sprites");
    return;
  }
  // An index past the end is wrapped into the sprite's frames before the entry is looked up.
  const int frame = CSprite::WrapFrame(Sprite_FrameNumber(float(sub), false), s->m_numFrames);
  const TPE* t = s->HasTPEs() ? s->FrameTPE(frame) : nullptr;
  const TextureEntry* tex = t ? GR_Texture_Get(TPE_Texture(t), true, false, false, false) : nullptr;
  // A texture or frame of zero size has no coordinates to divide into.
  if (!t || !tex || tex->width <= 0 || tex->height <= 0 || t->ow == 0 || t->oh == 0) {
    // The fallback describes a whole, untrimmed texture: corners (0, 0) and (1, 1), no offset,
    // full width and height.
    Array_CreateReals(&result, {0, 0, 1, 1, 0, 0, 1, 1});
    return;
  }
  // On a texture 256 wide, an entry at x 64 with w 32 gives 0.25 and 0.375. A CropWidth of 24 out
  // of 32 gives 0.75.
  const float rw = 1.0f / float(tex->width), rh = 1.0f / float(tex->height);
  Array_CreateReals(&result, {double(float(t->x) * rw), double(float(t->y) * rh), double(float(t->x + t->w) * rw),
                              double(float(t->y + t->h) * rh), double(t->xoffset), double(t->yoffset),
                              double(t->CropWidth) / double(t->ow), double(t->CropHeight) / double(t->oh)});
}

void F_SpriteGetTexture(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  CSprite* s = CheckedSprite(args);
  if (!s) {
    Error_Raise("Trying to get texture from non-existing sprite.");
    return;
  }
  if (s->m_type == SPRITE_SWF || s->m_type == SPRITE_SVG) {
    // The result is set to -1 before the error is raised, so it holds a defined value by then.
    RValue_SetReal(&result, -1.0);
    Error_Raise("sprite_get_texture: not supported for vector sprites");
    return;
  }
  if (s->m_type == SPRITE_SKELETAL) {
    RValue_SetReal(&result, -1.0);
    Error_Raise("sprite_get_texture: not supported for skeleton based sprites");
    return;
  }
  // The old value is released before the fields are overwritten by hand, since writing over them
  // would lose what it held.
  RValue_Free(&result);
  result.ptr = reinterpret_cast<void*>(s->GetTexture(int(Sprite_FrameNumber(Arg_GetFloat(args, 1), false))));
  result.flags = 0;
  result.kind = kValuePtr;
}

// Builds the struct from the sprite's current state; it is a snapshot, apart from the nine-slice
// view made from the sprite's own data. Without a sprite the result is not touched here.
void F_SpriteGetInfo(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  CSprite* s = CheckedSprite(args);
  if (!s) return;
  QZObjectBase* o = Struct_MakeInto(&result);
  o->AddReal("width", s->m_width);
  o->AddReal("height", s->m_height);
  o->AddReal("xoffset", s->m_xorigin);
  o->AddReal("yoffset", s->m_yorigin);
  o->AddBool("transparent", s->m_transparent);
  o->AddBool("smooth", s->m_smooth);
  o->AddBool("preload", s->m_preload);
  o->AddReal("type", s->m_type);
  o->AddReal("bbox_left", s->m_bbox.left);
  o->AddReal("bbox_top", s->m_bbox.top);
  o->AddReal("bbox_right", s->m_bbox.right);
  o->AddReal("bbox_bottom", s->m_bbox.bottom);
  o->AddString("name", s->m_name ? s->m_name : "");
  // Frames of own textures (no entries) still count, one entry each.
  const int32_t frames = s->m_numFrames;
  o->AddReal("num_subimages", frames);
  const CSequence* sequence = s->m_sequence;
  // A sprite with a sequence takes speed and speed type from it; the sprite's own values are the
  // fallback.
  o->AddReal("frame_speed", sequence != nullptr ? sequence->playbackSpeed : s->m_playbackSpeed);
  o->AddReal("frame_type", sequence != nullptr ? sequence->playbackSpeedType : s->m_playbackSpeedType);
  o->AddBool("use_mask", s->m_collisionKind == COLLISION_PRECISE);
  o->AddBool("rotated_bounds", s->m_collisionKind == COLLISION_ROTATED_RECT);
  // Masks built or unpacked at run time are counted first; the file's count is used when there are
  // none.
  o->AddReal("num_masks", s->m_masks.empty() ? s->m_fileMaskCount : int32_t(s->m_masks.size()));
  if (s->m_nineSlice) {
    RValue view{};
    view.kind = kValueUndefined;
    NineSlice_MakeView(&view, s->m_nineSlice);
    Struct_AddMade(o, "nineslice", &view);
  } else {
    AddUndefined(o, "nineslice");
  }
  // No sequence runtime: a sprite's messages and frame keys are unknown.
  AddUndefined(o, "messages");
  AddUndefined(o, "frame_info");
  // Other sprite types get no "frames" key at all, not even an empty one.
  if (s->m_type != SPRITE_BITMAP) return;
  RValue list{};
  RValue_SetReal(&list, 0.0);  // an empty list stays the number 0
  for (int32_t f = 0; f < frames; f++) {
    RValue one{};
    one.kind = kValueUndefined;
    QZObjectBase* frame = Struct_MakeInto(&one);
    const TPE* t = s->FrameTPE(f);
    TPE own{};
    // A frame without an entry is described as an untrimmed one: the whole frame at (0, 0), with
    // crop and original size equal to the sprite's. Its texture comes from the sprite's own list,
    // or is -1 when the list is too short.
    if (!t) {
      const int32_t tex = size_t(f) < s->m_textures.size() ? s->m_textures[size_t(f)] : -1;
      const int16_t w = int16_t(s->m_width), h = int16_t(s->m_height);
      own = TPE{0, 0, w, h, 0, 0, w, h, w, h, 0};
      frame->AddReal("texture", tex);
    } else {
      // Copying the entry lets both cases share the field writes below.
      own = *t;
      frame->AddReal("texture", TPE_Texture(t));
    }
    frame->AddReal("x", own.x);
    frame->AddReal("y", own.y);
    frame->AddReal("w", own.w);
    frame->AddReal("h", own.h);
    frame->AddReal("x_offset", own.xoffset);
    frame->AddReal("y_offset", own.yoffset);
    frame->AddReal("crop_width", own.CropWidth);
    frame->AddReal("crop_height", own.CropHeight);
    frame->AddReal("original_width", own.ow);
    frame->AddReal("original_height", own.oh);
    // The first frame turns the placeholder number into an empty array; later frames find the
    // array and append to it.
    if (RValue_GetKind(&list) != kValueArray) {
      RValue_Free(&list);
      Array_SetReals(&list, 0, static_cast<const double*>(nullptr));
    }
    Array_PushValue(&list, &one);
    RValue_Free(&one);
  }
  Struct_AddMade(o, "frames", &list);
}
