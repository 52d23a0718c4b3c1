// The sprite_* built-ins of the resource table: queries of a sprite's size,
// origin, box and speed; run-time creation, copying, merging and deletion;
// box and mask changes (each followed by the invalidation of the instances
// that collide with the sprite); texture flush and prefetch; PNG saves; and
// the nine-slice struct. Skeletal sprites have no skeleton data in this
// runner, so their flush and prefetch take the "no skeleton" path.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/bitmap32.h"
#include "drawing/nine_slice.h"
#include "drawing/resource_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/png_writer.h"
#include "gfx/surface.h"
#include "gfx/texture_group.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "sequences/sequence.h"

namespace {

// libpng refuses rows wider than this by default; a longer strip could never
// be written, so it is refused before any memory is taken.
constexpr int64_t kPngMaxDimension = 1000000;

// SWF and SVG sprites both count as vector here. Flush, prefetch, mask generation, duplicate,
// assign and merge use this test to refuse them.
bool IsVector(const CSprite* s) { return s->m_type == SPRITE_SWF || s->m_type == SPRITE_SVG; }
bool IsSkeletal(const CSprite* s) { return s->m_type == SPRITE_SKELETAL; }

// A checked sprite argument: an index outside the table or naming a free slot
// raises the reference error; the sprite (or null) is returned either way.
CSprite* SpriteArg(RValue* args, int32_t position, int32_t* index = nullptr) {
  // The table size is read afresh on each call, so slots appended at run time are in range at
  // once.
  const int32_t count = Sprite_Count();
  const int32_t i = Arg_GetRefIndex(args, position, kRefSprite, count, static_cast<void* const*>(nullptr), false, false);
  CSprite* sprite = Sprite_Get(i);
  // An index in range whose slot was emptied is raised here. With 10 slots and sprite 4 deleted,
  // asking for 4 reports "requested 4 max is 10".
  if (!sprite && i >= 0 && i < count)
    Error_Raise("%s argument %d invalid reference to (%s) - requested %d max is %d", Builtin_CurrentName(),
                position + 1, RefKind_GetName(kRefSprite), i, count);
  // The index is handed back even when the sprite is null, so that callers can name it in their
  // log line.
  if (index) *index = i;
  return sprite;
}

// For callers that cope with a missing sprite themselves: Sprite_Get, Sprite_Exists and
// Sprite_GetName accept an index outside the table or one naming an empty slot.
int32_t SpriteArgUnchecked(RValue* args, int32_t position) {
  return Arg_GetRefIndex(args, position, kRefSprite, Sprite_Count(), static_cast<void* const*>(nullptr), true, true);
}

// Packs the reference kind into the upper 32 bits and the index into the lower 32. The cast
// through uint32_t matters for -1: it fills the lower half with ones, where sign extension would
// overwrite the kind. The old value is freed before its fields are replaced.
void SetSpriteRef(RValue& result, int32_t index) {
  RValue_Free(&result);
  result.i64 = int64_t(uint64_t(uint32_t(kRefSprite)) << 32 | uint32_t(index));
  result.flags = 0;
  result.kind = kValueRef;
}

// A rectangle of a surface clamped to it; false when nothing is left.
bool ClampToSurface(int32_t surface, int* x, int* y, int* w, int* h) {
  if (!GR_Surface_Exists(surface)) return false;
  const int64_t sw = GR_Surface_GetWidth(surface), sh = GR_Surface_GetHeight(surface);
  // The edges are worked out in 64 bits, so x + w cannot overflow. On a surface 100 wide, x = -10
  // and w = 30 give left 0 and right 20, so the width shrinks to 20 instead of the rectangle being
  // moved.
  const int64_t left = std::clamp<int64_t>(*x, 0, sw), top = std::clamp<int64_t>(*y, 0, sh);
  const int64_t right = std::clamp<int64_t>(int64_t(*x) + *w, 0, sw);
  const int64_t bottom = std::clamp<int64_t>(int64_t(*y) + *h, 0, sh);
  // The in-out values are still untouched when this returns false.
  if (*w <= 0 || *h <= 0 || right <= left || bottom <= top) return false;
  *x = int(left), *y = int(top), *w = int(right - left), *h = int(bottom - top);
  return true;
}

// Reads part of a surface into `out`. The rectangle arrives by value and is clamped here, so the
// bitmap can be smaller than the caller asked for; its own width and height are the ones to use. A
// false result covers a missing surface, a rectangle wholly outside it and a read that gave no
// pixels.
bool SurfaceBitmap(int32_t surface, int x, int y, int w, int h, TBitmap* out) {
  if (!ClampToSurface(surface, &x, &y, &w, &h)) return false;
  out->pixels = GR_Surface_Screenshot_Part(surface, x, y, w, h);
  out->width = w, out->height = h;
  return !out->pixels.empty();
}

// ---- flush and prefetch ----

enum class TextureOp { kFlush, kPrefetch };

// Flushes or prefetches one texture that exists and is no placeholder;
// returns its group (-1 none).
int32_t TouchTexture(int32_t texture, TextureOp op) {
  // FrameTexture gives -1 for a frame that has no texture.
  if (texture < 0) return -1;
  if (op == TextureOp::kFlush) {
    TextureEntry* e = GR_Texture_Exists(texture);
    // A placeholder entry or one without a texture object is passed over, yet its group is still
    // returned below.
    if (e && !e->placeholder && e->texture) GR_D3D_FlushTexture(e->texture);
    return e ? e->group : -1;
  }
  TextureEntry* e = GR_Texture_Get(texture, false, true, false, true);
  if (e && !e->placeholder && e->texture) GR_D3D_PrefetchTexture(e->texture);
  return e ? e->group : -1;
}

// Prefers the frame's TPE and falls back on the sprite's own texture list. The result is -1 when
// neither has the frame, and the size test also keeps the list lookup in range.
int32_t FrameTexture(const CSprite* s, int frame) {
  if (const TPE* t = s->FrameTPE(frame)) return TPE_Texture(t);
  return size_t(frame) < s->m_textures.size() ? s->m_textures[size_t(frame)] : -1;
}

// Result of handling one sprite: 0 go on (bitmap), -1 stop (vector, skeletal).
int32_t HandleSprite(const char* builtin, CSprite* s, int32_t index, TextureOp op) {
  // Type checks come before any texture is touched, so a refused sprite is left as it was. The
  // caller hands the -1 on to the script.
  if (IsVector(s)) {
    g_pDebugConsole->Output("%s: not supported for vector sprites (sprite id %d)\n", builtin, index);
    return -1;
  }
  if (IsSkeletal(s)) {
    // No skeleton data is ever attached in this runner.
    g_pDebugConsole->Output("%s: skeletal sprite does not have skeleton (sprite id %d)\n", builtin, index);
    return -1;
  }
  int32_t group = -1;
  for (int f = 0; f < s->m_numFrames; f++) group = TouchTexture(FrameTexture(s, f), op);
  // A group of -1 means there is nothing to update, as for a sprite without frames, where the loop
  // above does not run.
  if (op == TextureOp::kPrefetch && group >= 0) TextureGroup_UpdateLoadedFlags(group);
  return 0;
}

// Shared body of sprite_flush and sprite_prefetch. The script gets 0 for a bitmap sprite and also
// for a sprite that was not found; -1 marks a vector or skeletal sprite.
void FlushOrPrefetch(const char* builtin, TextureOp op, RValue& result, RValue* args) {
  RValue_SetReal(&result, -1.0);
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) {
    g_pDebugConsole->Output("%s: Sprite id %d not found\n", builtin, index);
    RValue_SetReal(&result, 0.0);
    return;
  }
  // Vertices already batched may still refer to a texture about to be flushed, so the batch goes
  // out first. A prefetch takes nothing away and does not need this.
  if (op == TextureOp::kFlush) VertexBuilder_Flush();
  RValue_SetReal(&result, double(HandleSprite(builtin, s, index, op)));
}

// Shared body of the two _multi built-ins. A sprite that is not found is logged and skipped, but a
// vector or skeletal one ends the run with -1. For an array of bitmap, SVG, bitmap, the first is
// handled, the third is not reached and the result is -1. An empty array with valid storage gives
// 0.
void FlushOrPrefetchMulti(const char* builtin, TextureOp op, RValue& result, RValue* args) {
  RValue_SetReal(&result, -1.0);
  if (RValue_GetKind(&args[0]) != kValueArray) {
    g_pDebugConsole->Output("%s: parameter should be array of sprite indices\n", builtin);
    return;
  }
  RefCountedArray* array = args[0].arr;
  if (!array || !array->items) {
    g_pDebugConsole->Output("%s: array parameter invalid\n", builtin);
    return;
  }
  if (op == TextureOp::kFlush) VertexBuilder_Flush();
  for (int32_t i = 0; i < array->length; i++) {
    int32_t index = -1;
    // Passing the element's address with position 0 lets SpriteArg treat element i as if it were a
    // first argument, so its error text says argument 1 for whichever element failed.
    CSprite* s = SpriteArg(array->items + i, 0, &index);
    if (!s) {
      g_pDebugConsole->Output("%s: Sprite id %d not found\n", builtin, index);
      continue;
    }
    // Leaves the -1 set at the top as the result.
    if (HandleSprite(builtin, s, index, op) != 0) return;
  }
  RValue_SetReal(&result, 0.0);
}

}  // namespace

// ---- queries ----

void F_SpriteExists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, Sprite_Exists(SpriteArgUnchecked(args, 0)) ? 1.0 : 0.0);
}
void F_SpriteGetName(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // A missing sprite yields the text "<undefined>" from Sprite_GetName.
  RValue_SetString(&result, Sprite_GetName(SpriteArgUnchecked(args, 0)));
}
void F_SpriteGetNumber(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // The unchecked lookup makes a missing sprite a plain -1 here and in the width query, where the
  // getters made by the macro below go through SpriteArg and its error.
  const CSprite* s = Sprite_Get(SpriteArgUnchecked(args, 0));
  RValue_SetReal(&result, s ? double(s->m_numFrames) : -1.0);
}
void F_SpriteGetWidth(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CSprite* s = Sprite_Get(SpriteArgUnchecked(args, 0));
  RValue_SetReal(&result, s ? double(s->m_width) : -1.0);
}

// Makes one getter per field. `expr` is pasted in after `s` is declared, so it has to be written
// in terms of `s`; it is evaluated only when the sprite exists, and otherwise the result is -1.
#define SPRITE_FIELD_GETTER(routine, expr)                                   \
  void routine(RValue& result, CInstance*, CInstance*, int, RValue* args) { \
    const CSprite* s = SpriteArg(args, 0);                                   \
    RValue_SetReal(&result, s ? double(expr) : -1.0);                        \
  }
SPRITE_FIELD_GETTER(F_SpriteGetHeight, s->m_height)
SPRITE_FIELD_GETTER(F_SpriteGetXoffset, s->m_xorigin)
SPRITE_FIELD_GETTER(F_SpriteGetYoffset, s->m_yorigin)
SPRITE_FIELD_GETTER(F_SpriteGetBboxMode, s->m_bboxMode)
SPRITE_FIELD_GETTER(F_SpriteGetBboxLeft, s->m_bbox.left)
SPRITE_FIELD_GETTER(F_SpriteGetBboxRight, s->m_bbox.right)
SPRITE_FIELD_GETTER(F_SpriteGetBboxTop, s->m_bbox.top)
SPRITE_FIELD_GETTER(F_SpriteGetBboxBottom, s->m_bbox.bottom)
#undef SPRITE_FIELD_GETTER

void F_SpriteGetSpeed(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  const CSprite* s = SpriteArg(args, 0, &index);
  if (!s) {
    g_pDebugConsole->Output("Sprite id %d not found\n", index);
    RValue_SetReal(&result, -1.0);
    return;
  }
  // An attached sequence has the final say on speed; the sprite's own field counts only without
  // one.
  RValue_SetReal(&result, double(s->m_sequence != nullptr ? s->m_sequence->playbackSpeed : s->m_playbackSpeed));
}
void F_SpriteGetSpeedType(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  const CSprite* s = SpriteArg(args, 0, &index);
  if (!s) {
    g_pDebugConsole->Output("Sprite id %d not found\n", index);
    RValue_SetReal(&result, -1.0);
    return;
  }
  // Takes the type from the same place as F_SpriteGetSpeed takes the speed, so the two values
  // belong together.
  RValue_SetReal(&result,
                 double(s->m_sequence != nullptr ? s->m_sequence->playbackSpeedType : s->m_playbackSpeedType));
}
void F_SpriteSetSpeed(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) {
    g_pDebugConsole->Output("Sprite id %d not found\n", index);
    return;
  }
  // Speed and type are stored in the sprite and then copied to its sequence. Without the copy the
  // two getters, which prefer the sequence, would go on returning the old values.
  s->m_playbackSpeed = Arg_GetFloat(args, 1);
  s->m_playbackSpeedType = Arg_GetInt32(args, 2);
  if (s->m_sequence != nullptr) {
    s->m_sequence->playbackSpeed = s->m_playbackSpeed;
    s->m_sequence->playbackSpeedType = s->m_playbackSpeedType;
  }
}

// The arguments are not read; the script simply gets 0.
void F_SpriteSetCacheSize(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetReal(&result, 0.0); }
void F_SpriteSetCacheSizeExt(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetReal(&result, 0.0); }

// The arguments are examined only for the errors they can raise. The result is 0 whichever sprite
// is named.
void F_SpriteGetTpe(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  SpriteArg(args, 0);
  if (RValue_GetKind(&args[1]) != kValueNumber)
    Error_Raise("%s argument %d should be a Real!", Builtin_CurrentName(), 1);
  RValue_SetReal(&result, 0.0);
}

// ---- box, mask, origin ----

void F_SpriteSetOffset(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) return;
  s->m_xorigin = Arg_GetInt32(args, 1);
  s->m_yorigin = Arg_GetInt32(args, 2);
  // The cull radius is recomputed after both origin values are stored, so that it cannot mix an
  // old and a new one.
  s->ComputeCullRadius();
  Sprite_InvalidateInstances(index);
}

void F_SpriteSetBbox(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) return;
  // The order is left, top, right, bottom. The values go on as given, without the sorting that
  // F_SpriteCollisionMask does.
  s->SetBBox(Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3), Arg_GetFloat(args, 4));
  Sprite_InvalidateInstances(index);
}

void F_SpriteSetBboxMode(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) return;
  const int32_t mode = Arg_GetInt32(args, 1);
  // Tested before anything is stored, so a refused call leaves the sprite's mode unchanged and
  // invalidates no instances.
  if (mode == int32_t(BBOX_AUTOMATIC) && IsSkeletal(s)) {
    Error_Raise("sprite_set_bbox_mode: bboxmode_automatic cannot be set on skeletal sprites (except via the IDE)");
    return;
  }
  s->SetBBoxMode(mode);
  Sprite_InvalidateInstances(index);
}

void F_SpriteCollisionMask(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  // The arguments are read before the sprite is tested, so a wrong type among them is noticed even
  // when there is no sprite to change.
  const bool perFrame = Arg_GetReal(args, 1) > 0.0;
  const int32_t mode = Arg_GetInt32(args, 2);
  float left = Arg_GetFloat(args, 3), top = Arg_GetFloat(args, 4);
  float right = Arg_GetFloat(args, 5), bottom = Arg_GetFloat(args, 6);
  const int32_t kind = Arg_GetInt32(args, 7);
  // The tolerance is compared with an alpha byte: anything outside 0..255
  // would make every pixel solid or none.
  const int32_t tolerance = std::clamp(Arg_GetInt32(args, 8), 0, 255);
  // Puts the box in order whichever corners the script gave: top 40 with bottom 8 becomes 8 to 40.
  if (bottom < top) std::swap(top, bottom);
  if (left > right) std::swap(left, right);
  if (!s || s->m_numFrames <= 0) return;
  // The two kind numbers that this routine treats specially. For a bitmap sprite, kinds other than
  // these two lead to precise collision.
  constexpr int32_t kKindRectangle = 1, kKindSkeletal = 4;
  if (IsSkeletal(s)) {
    if (mode != int32_t(BBOX_FULL) && mode != int32_t(BBOX_MANUAL)) {
      Error_Raise("sprite_collision_mask: bboxmode must be bboxmode_fullimage or bboxmode_manual for skeletal sprites");
      return;
    }
    if (kind != kKindRectangle && kind != kKindSkeletal) {
      Error_Raise("sprite_collision_mask: kind must be bboxkind_rectangular or bboxkind_spine for skeletal sprites");
      return;
    }
    s->SetBBoxMode(mode);
    s->SetBBox(left, top, right, bottom);
    // Runs after the mode and the box are stored, so that it works from the new values.
    s->ComputeBoundingBox();
    s->m_collisionKind = kind == kKindRectangle ? COLLISION_RECTANGLE : COLLISION_SKELETAL;
  } else if (IsVector(s)) {
    Error_Raise("sprite_collision_mask: not supported for this sprite type");
    return;
  } else {
    if (kind == kKindSkeletal) {
      Error_Raise("sprite_collision_mask: kind cannot be bboxkind_spine for bitmap sprites");
      return;
    }
    // The sprite itself records only rectangle or precise, while the exact kind goes on to
    // GenerateMasks. Kind 2, for example, is stored as COLLISION_PRECISE and passed on as 2.
    s->m_collisionKind = kind == kKindRectangle ? COLLISION_RECTANGLE : COLLISION_PRECISE;
    s->GenerateMasks(perFrame, uint32_t(mode), left, top, right, bottom, kind, tolerance);
  }
  // Reached only after a successful change, since the refusing branches return before it.
  Sprite_InvalidateInstances(index);
}

void F_SpriteSetAlphaFromSprite(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  CSprite* source = SpriteArg(args, 1);
  if (!s || !source) return;
  // The test is for "not a bitmap", so skeletal sprites are refused here too, with the same
  // message as vector ones.
  if (s->m_type != SPRITE_BITMAP) {
    Error_Raise("sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to change is a vector sprite");
    return;
  }
  if (source->m_type != SPRITE_BITMAP) {
    Error_Raise(
        "sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to derive transparency from is a "
        "vector sprite");
    return;
  }
  s->SetAlphaFromSprite(*source);
  // Only the destination's index is passed on, because the source serves just to supply the alpha.
  Sprite_InvalidateInstances(index);
}

// ---- creation and copies ----

void F_SpriteAdd(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  // The fixed `false` is the collision bit, so an added image starts with COLLISION_RECTANGLE. A
  // null name becomes an empty string first. If the load fails, the script receives a sprite
  // reference with index -1.
  const int32_t index = Sprite_Add(name ? name : "", Arg_GetInt32(args, 1), false, Arg_GetReal(args, 2) > 0.0,
                                   Arg_GetReal(args, 3) > 0.0, Arg_GetInt32(args, 4), Arg_GetInt32(args, 5));
  SetSpriteRef(result, index);
}

void F_SpriteAddExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  // A null name is replaced so that Sprite_AddExt is given a valid string pointer.
  const int32_t index = Sprite_AddExt(name ? name : "", Arg_GetInt32(args, 1), Arg_GetInt32(args, 2),
                                      Arg_GetInt32(args, 3), Arg_GetBool(args, 4));
  SetSpriteRef(result, index);
}

void F_SpriteReplace(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  // With no live sprite at the index, the file name and the other arguments are not read at all.
  if (!s) {
    SetSpriteRef(result, -1);
    return;
  }
  const char* name = Arg_GetString(args, 1);
  const bool ok = Sprite_Replace(index, name ? name : "", Arg_GetInt32(args, 2), false, Arg_GetReal(args, 3) > 0.0,
                                 Arg_GetReal(args, 4) > 0.0, Arg_GetInt32(args, 5), Arg_GetInt32(args, 6));
  SetSpriteRef(result, ok ? 1 : 0);
}

void F_SpriteCreateFromSurface(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t surface = Arg_GetInt32(args, 0);
  const int x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
  const int w = Arg_GetInt32(args, 3), h = Arg_GetInt32(args, 4);
  const bool removeBackground = Arg_GetReal(args, 5) > 0.0, smooth = Arg_GetReal(args, 6) > 0.0;
  const int xorigin = Arg_GetInt32(args, 7), yorigin = Arg_GetInt32(args, 8);
  TBitmap bitmap;
  // The pixels are fetched before a slot is taken, so a failed read leaves no empty sprite behind
  // in the table.
  if (w <= 0 || h <= 0 || !SurfaceBitmap(surface, x, y, w, h, &bitmap)) {
    SetSpriteRef(result, -1);
    return;
  }
  const int32_t index = Sprite_CreateNew(nullptr);
  SetSpriteRef(result, index);
  if (CSprite* s = Sprite_Get(index)) {
    // The last argument is the opposite of removeBackground, so exactly one of the two is set.
    // LoadSource does the same for image files. The origin is taken as given, even if clamping
    // made the bitmap smaller than requested.
    s->LoadFromBitmap(bitmap, COLLISION_PRECISE, removeBackground, smooth, false, xorigin, yorigin, !removeBackground);
    // Sets the index and name held in the sprite to those of its slot once the load is over, as
    // the table's own loaders do.
    SpriteTable_Rebind(index);
  }
}

void F_SpriteAddFromSurface(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) return;
  if (s->m_type != SPRITE_BITMAP) {
    Error_Raise("sprite_add_from_surface: not supported with vector sprites");
    return;
  }
  // The new frame is added to the sprite's own bitmaps, so a sprite holding none is refused. The
  // message points to duplication, which goes through Sprite_DuplicateOwnFrames.
  if (s->m_bitmaps.empty()) {
    Error_Raise("sprite_add_from_surface() requires the destination sprite to have been duplicated");
    return;
  }
  TBitmap bitmap;
  // Arguments 1 to 5 are surface, x, y, width and height. A missing surface or a rectangle wholly
  // outside it ends the call without an error and without a new frame.
  if (!SurfaceBitmap(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3), Arg_GetInt32(args, 4),
                     Arg_GetInt32(args, 5), &bitmap))
    return;
  const bool removeBackground = Arg_GetReal(args, 6) > 0.0;
  s->AddFromSurface(bitmap, removeBackground, Arg_GetReal(args, 7) > 0.0, !removeBackground);
  Sprite_InvalidateInstances(index);
}

void F_SpriteDelete(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  // Sprites from the data file cannot be deleted by a script. If the file supplied 50 sprites,
  // indices 0 to 49 give -1 and 50 is the first that may go.
  if (!s || index < Sprite_DataFileCount()) {
    RValue_SetReal(&result, -1.0);
    return;
  }
  RValue_SetReal(&result, Sprite_Delete(index) ? 1.0 : 0.0);
}

void F_SpriteDuplicate(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) {
    SetSpriteRef(result, -1);
    return;
  }
  if (IsVector(s)) {
    Error_Raise("sprite_duplicate: not supported for vector sprites");
    return;
  }
  if (IsSkeletal(s)) {
    Error_Raise("sprite_duplicate: not supported for skeleton based sprites");
    return;
  }
  // The copy gets a slot of its own at the end of the table, and the script receives that index.
  SetSpriteRef(result, Sprite_Duplicate(index));
}

namespace {
// The shared checks of sprite_assign and sprite_merge; false when raised.
bool CheckPair(const char* builtin, const char* missing, CSprite* to, CSprite* from) {
  // The null test has to come first, since the type tests below dereference both pointers. The
  // text goes through "%s" so that it is not itself read as a format.
  if (!to || !from) {
    Error_Raise("%s", missing);
    return false;
  }
  if (IsVector(to)) {
    Error_Raise("%s: not supported for vector sprites - destination sprite is a vector sprite", builtin);
    return false;
  }
  if (IsVector(from)) {
    Error_Raise("%s: not supported for vector sprites - source sprite is a vector sprite", builtin);
    return false;
  }
  if (IsSkeletal(to)) {
    Error_Raise("%s: not supported for skeleton based sprites - destination sprite is a skeleton sprite", builtin);
    return false;
  }
  if (IsSkeletal(from)) {
    Error_Raise("%s: not supported for skeleton based sprites - source sprite is a skeleton sprite", builtin);
    return false;
  }
  return true;
}
}  // namespace

void F_SpriteAssign(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t to = -1, from = -1;
  CSprite* a = SpriteArg(args, 0, &to);
  CSprite* b = SpriteArg(args, 1, &from);
  if (!CheckPair("sprite_assign", "Cannot assign to or from non-existing sprite", a, b)) return;
  // Works on indices because the table rebinds the destination slot after copying. Assigning a
  // sprite to itself counts as success and changes nothing.
  if (!Sprite_Assign(to, from)) Error_Raise("Error assigning a sprite.");
}

void F_SpriteMerge(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t to = -1;
  CSprite* a = SpriteArg(args, 0, &to);
  CSprite* b = SpriteArg(args, 1);
  if (!CheckPair("sprite_merge", "Cannot merge to or from non-existing sprite", a, b)) return;
  // The frames go from the second sprite into the first, so only instances colliding with the
  // first are invalidated.
  a->AddFromSprite(*b);
  Sprite_InvalidateInstances(to);
}

// ---- saves ----

void F_SpriteSave(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CSprite* s = SpriteArg(args, 0);
  if (!s) return;
  if (s->m_type != SPRITE_BITMAP) {
    Error_Raise("sprite_save: not supported for vector sprites");
    return;
  }
  // The frame wraps round the frame count: frame number 6 of a 4-frame sprite selects 2. The max
  // keeps the divisor at 1 or more for a sprite without frames.
  const int frame = int(Sprite_FrameNumber(Arg_GetFloat(args, 1), false) % std::max(s->m_numFrames, 1));
  const char* name = Arg_GetString(args, 2);
  // The copy belongs to this call and is released on return. Null or empty pixels mean the frame
  // could not be supplied, and no file is written.
  std::unique_ptr<TBitmap> copy = s->GetFrameBitmapCopy(frame);
  if (!copy || copy->pixels.empty()) {
    g_pDebugConsole->Output("sprite_save() failed - no bitmap data available\n");
    return;
  }
  if (name) write_png_file(name, copy->pixels.data(), copy->width, copy->height);
}

void F_SpriteSaveStrip(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CSprite* s = SpriteArg(args, 0);
  const char* name = Arg_GetString(args, 1);
  if (!s || !name) return;
  if (s->m_type != SPRITE_BITMAP) {
    Error_Raise("sprite_save_strip: not supported for vector sprites");
    return;
  }
  if (s->m_numFrames <= 0) return;
  // Multiplied in 64 bits so the product cannot overflow before the limit test. 600 frames of 2048
  // pixels make 1,228,800, which is above the limit of 1,000,000 and is refused.
  const int64_t stripWidth = int64_t(s->m_width) * int64_t(s->m_numFrames);
  if (stripWidth > kPngMaxDimension || s->m_height > kPngMaxDimension || s->m_width <= 0 || s->m_height <= 0) {
    g_pDebugConsole->Output("sprite_save_strip() failed - strip of %lld x %d pixels is too large\n",
                            static_cast<long long>(stripWidth), s->m_height);
    return;
  }
  const size_t w = size_t(stripWidth), h = size_t(s->m_height);
  // Four bytes per pixel, zeroed by the vector, so the loop below has only the alpha bytes left to
  // set.
  std::vector<uint8_t> strip(w * h * 4);
  for (size_t p = 0; p < w * h; p++) {
    strip[p * 4 + 3] = 0xFF;  // opaque black where a frame leaves a gap
  }
  for (int f = 0; f < s->m_numFrames; f++) {
    // A frame must have valid, uncompressed pixels to be copied by rows. One bad frame abandons
    // the whole strip, and since the file is written after the loop, no partial file results.
    const CBitmap32* b = size_t(f) < s->m_bitmaps.size() ? s->m_bitmaps[size_t(f)].get() : nullptr;
    if (!b || !b->IsValid() || b->IsCompressed()) {
      g_pDebugConsole->Output("sprite_save_strip() failed - Missing bitmap data\n");
      return;
    }
    // A frame's bitmap may differ in size from the sprite. The smaller of the two is copied, so a
    // larger bitmap is cropped to its cell and a smaller one leaves the black filling visible.
    const size_t rows = std::min<size_t>(h, size_t(b->Height()));
    const size_t cols = std::min<size_t>(size_t(s->m_width), size_t(b->Width()));
    // Source rows step by the bitmap's width and target rows by the strip's. With three 32-pixel
    // frames the strip is 96 wide, so row 2 of frame 1 starts at pixel 2 * 96 + 32 = 224, which is
    // byte 896.
    for (size_t y = 0; y < rows; y++)
      std::copy_n(b->Pixels() + y * size_t(b->Width()) * 4, cols * 4,
                  strip.data() + (y * w + size_t(f) * size_t(s->m_width)) * 4);
  }
  write_png_file(name, strip.data(), int(w), int(h));
}

// ---- flush, prefetch ----

void F_SpriteFlush(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // The name passed along appears only in the log lines; the operation value selects the
  // behaviour.
  FlushOrPrefetch("sprite_flush", TextureOp::kFlush, result, args);
}
void F_SpritePrefetch(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  FlushOrPrefetch("sprite_prefetch", TextureOp::kPrefetch, result, args);
}
void F_SpriteFlushMulti(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  FlushOrPrefetchMulti("sprite_flush_multi", TextureOp::kFlush, result, args);
}
void F_SpritePrefetchMulti(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  FlushOrPrefetchMulti("sprite_prefetch_multi", TextureOp::kPrefetch, result, args);
}

// ---- nine-slice ----

void F_SpriteGetNineslice(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // Set first so that the early returns below leave -1 with the script.
  RValue_SetReal(&result, -1.0);
  if (argc != 1) {
    Error_Raise("Invalid number of arguments to sprite_get_nineslice() - should be 1 argument");
    return;
  }
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) {
    g_pDebugConsole->Output("Sprite id %d not found\n", index);
    return;
  }
  // A sprite without nine-slice settings gets default ones attached first, so the view is made
  // from data that the sprite holds as well.
  if (!s->m_nineSlice) Sprite_SetNineSlice(s, std::make_shared<CNineSliceData>());
  NineSlice_MakeView(&result, s->m_nineSlice);
}

void F_SpriteSetNineslice(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, -1.0);
  if (argc != 2) {
    Error_Raise("Invalid number of arguments passed to sprite_set_nineslice() - should be 2 arguments");
    return;
  }
  int32_t index = -1;
  CSprite* s = SpriteArg(args, 0, &index);
  if (!s) {
    g_pDebugConsole->Output("Sprite id %d not found\n", index);
    return;
  }
  // The number -1 removes the settings. The kind is tested first so that a struct is not read as a
  // number.
  if (RValue_GetKind(&args[1]) != kValueStruct && Arg_GetReal(args, 1) == -1.0) {
    Sprite_SetNineSlice(s, nullptr);
    return;
  }
  std::shared_ptr<CNineSliceData> settings = NineSlice_FromValue(&args[1]);
  // An argument that does not convert leaves the sprite's present settings in place.
  if (!settings) {
    g_pDebugConsole->Output("Invalid second argument passed to sprite_set_nineslice() - should be a nineslice object\n");
    return;
  }
  Sprite_SetNineSlice(s, std::move(settings));
}

// Makes default settings that belong to no sprite. They take effect once the script passes the
// struct to sprite_set_nineslice.
void F_SpriteNinesliceCreate(RValue& result, CInstance*, CInstance*, int, RValue*) {
  NineSlice_MakeView(&result, std::make_shared<CNineSliceData>());
}
