// The texture built-ins of the graphics module (see graphics_texture_builtins.h).
#include "drawing/graphics_texture_builtins.h"

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "drawing/draw_primitives.h"
#include "drawing/graphics_values.h"
#include "drawing/resource_builtins.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/texture_group.h"
#include "gfx/texture_table.h"
#include "rooms/background.h"

namespace {

// A texture argument: the texture index it names (-1 for none) and the page
// entry when it is a handle.
struct TextureArg {
  int32_t index = -1;
  const TPE* tpe = nullptr;
};

// Reads argument 0 in two ways. A number inside the texture table is an index and leaves tpe null;
// otherwise the value has to match a known page entry. Anything else, such as -1, keeps the
// defaults, so callers test index < 0 or a null tpe.
TextureArg ReadTexture(RValue* args) {
  TextureArg t;
  int64_t v = Arg_GetNumberOrPtr(args, 0);
  if (v >= 0 && v < GR_Texture_Count()) {
    t.index = int32_t(v);
  } else if (Graphics_IsKnownTPE(v)) {
    // The handle is an entry's address carried as an integer. Graphics_IsKnownTPE has to come
    // before this cast, or any stray number from a script would be read as memory.
    t.tpe = reinterpret_cast<const TPE*>(static_cast<intptr_t>(v));
    t.index = TPE_Texture(t.tpe);
  }
  return t;
}

// The used fraction of the GPU texture (1 when the texture is not usable).
double UsedFraction(RValue* args, bool width) {
  TextureArg t = ReadTexture(args);
  if (t.index < 0) return 1.0;
  return double(width ? GR_Texture_GetUVWidth(t.index) : GR_Texture_GetUVHeight(t.index));
}

}  // namespace

void F_TextureGetWidth(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, UsedFraction(args, true));
}

void F_TextureGetHeight(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, UsedFraction(args, false));
}

void Texture_SetUvs(RValue& result, const TPE* tpe) {
  // The old payload is released first because Array_CreateReals overwrites the value without
  // freeing it.
  RValue_Free(&result);
  TextureEntry* e = tpe ? GR_Texture_Exists(TPE_Texture(tpe)) : nullptr;
  if (!e) {
    Array_CreateReals(&result, {0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0});
    return;
  }
  // With x = 64, w = 32 and a GPU width of 256, left is 64/256 = 0.25 and right is 96/256 = 0.375.
  // A crop of 24 from an original width of 32 gives the ratio 0.75. An original size of 0 is
  // replaced by 1 to avoid dividing by zero.
  const TPE& p = *tpe;
  // Single precision: the reciprocal of the GPU size times the coordinate.
  const float rw = e->recipWidth, rh = e->recipHeight;
  const float ow = p.ow ? float(p.ow) : 1.0f, oh = p.oh ? float(p.oh) : 1.0f;
  Array_CreateReals(&result, {double(float(p.x) * rw), double(float(p.y) * rh), double(float(p.x + p.w) * rw),
                              double(float(p.y + p.h) * rh), double(p.xoffset), double(p.yoffset),
                              double(float(p.CropWidth) / ow), double(float(p.CropHeight) / oh)});
}

void F_TextureGetUvs(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // A plain texture index carries no page entry, so it gets the default coordinates even when the
  // texture exists.
  Texture_SetUvs(result, ReadTexture(args).tpe);
}

void F_TextureGlobalScale(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t scale = Arg_GetInt32(args, 0);
  // A power of two has one bit set: 8 & 7 is 0, while 6 & 5 is 4. Zero would pass that bit test,
  // so the sign test comes first.
  if (scale <= 0 || (scale & (scale - 1)) != 0) {
    Error_Raise("texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)");
    return;
  }
  Image_SetTextureScale(scale);
}

void F_TexturePreload(RValue&, CInstance*, CInstance*, int, RValue* args) {
  TextureArg t = ReadTexture(args);
  if (t.index < 0) return;
  TextureEntry* e = GR_Texture_Get(t.index, false, true, true, true);
  // Only an entry with a texture object that is not a placeholder is passed on to the device.
  if (e && e->texture && !e->placeholder) GR_D3D_EnsureTexture(e->texture, true, -1);
}

void F_TextureSetPriority(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Looking the texture up starts its lazy load; the priority itself is unused.
  TextureArg t = ReadTexture(args);
  // The converted number is dropped; the call only runs the argument's conversion.
  Arg_GetInt32(args, 1);
  if (t.index >= 0) GR_Texture_Get(t.index, false, false, false, true);
}

void F_TexturegroupDelete(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  int32_t index = -1;
  const bool named = argc > 0 && RValue_GetKind(&args[0]) == kValueString;
  // The order matters: index is filled in by the name lookup, so the delete may run only after
  // that has succeeded. A missing or non-string argument gives false.
  const bool deleted = named && TextureGroup_FindByName(Arg_GetString(args, 0), &index) && TextureGroup_Delete(index);
  RValue_SetBool(&result, deleted);
}

namespace {
// Without an argument the index is -1. On failure the error is raised and null returned, so each
// caller must test the pointer; both then leave result as it was.
const CBackground* CheckedTileset(int argc, RValue* args) {
  const int32_t index = argc > 0 ? Arg_GetInt32(args, 0) : -1;
  const CBackground* b = Background_Exists(index) ? Background_Get(index) : nullptr;
  if (!b) Error_Raise("Trying to get texture from non-existing tileset.");
  return b;
}
}  // namespace

void F_TilesetGetUvs(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (const CBackground* b = CheckedTileset(argc, args)) Texture_SetUvs(result, b->pageEntry);
}

void F_TilesetGetTexture(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  const CBackground* b = CheckedTileset(argc, args);
  if (!b) return;
  // Released before the fields are overwritten by hand. The pointer kind lets the value come back
  // through ReadTexture, which accepts numbers and pointers alike.
  RValue_Free(&result);
  result.ptr = reinterpret_cast<void*>(b->GetTexture());
  result.flags = 0;
  result.kind = kValuePtr;
}

// texture_debug_messages(level): how much the texture manager logs of textures
// made and released on the device.
void F_TextureDebugMessages(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Texture_SetDebugLevel(Arg_GetInt32(args, 0));
  // The result is the constant -1, not the previous level.
  RValue_SetReal(&result, -1.0);
}
