// Direct entry points for compiled game code (see draw_direct.h).
#include "drawing/draw_direct.h"

#include "core/error.h"
#include "core/instance.h"
#include "core/rvalue.h"
#include "drawing/draw_builtins.h"
#include "drawing/draw_state.h"
#include "drawing/text_layout.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/surface.h"

namespace {

// Sprite code may be called with no self or with an object of another kind, and only a real
// instance has an image_index or sprite_index worth reading.
bool IsInstance(CInstance* self) { return self && self->kind == kObjKindInstance; }

// Steps 1 and 2 shared by both sprite draws; null when an error ended them.
CSprite* SpriteFor(CInstance* self, int32_t sprite, float* subimg, const char* name) {
  // Any value below zero, -0.5 as much as -1, means the caller's own image_index. It is written
  // back through the pointer so that the draw afterwards uses the replacement. This runs before
  // the sprite lookup, so with both a bad index and a missing sprite the index error is the one
  // raised.
  if (*subimg < 0.0f) {
    if (!IsInstance(self)) {
      Error_Raise("%s() can only be called with a negative index from an instance\n", name);
      return nullptr;
    }
    *subimg = self->image_index;
  }
  CSprite* s = Sprite_Get(sprite);
  if (!s) Error_Raise("Unable to render sprite %d\n", sprite);
  return s;
}

}  // namespace

int32_t Direct_ColourGetRed(int32_t colour) { return colour & 0xFF; }
int32_t Direct_ColourGetGreen(int32_t colour) { return (colour >> 8) & 0xFF; }
int32_t Direct_ColourGetBlue(int32_t colour) { return (colour >> 16) & 0xFF; }
int32_t Direct_MakeColourRGB(int32_t red, int32_t green, int32_t blue) {
  // Unsigned arithmetic lets negative or large parts wrap instead of overflowing a signed int.
  // Parts spill into their neighbours: red 300 alone gives 300, which reads back as red 44 and
  // green 1.
  return int32_t((uint32_t(blue) << 16) + uint32_t(green) * 256u + uint32_t(red));
}
void Direct_DrawSetFont(int32_t font) { GR_Text_SetFont(font); }
void Direct_DrawSetHAlign(int32_t align) { GR_Text_SetHAlign(align); }
void Direct_DrawSetVAlign(int32_t align) { GR_Text_SetVAlign(align); }

void Direct_DrawSprite(CInstance* self, int32_t sprite, float subimg, float x, float y) {
  CSprite* s = SpriteFor(self, sprite, &subimg, "draw_sprite");
  if (s) s->DrawSimple(subimg, x, y);
}

void Direct_DrawSpriteExt(CInstance* self, int32_t sprite, float subimg, float x, float y, float xscale,
                          float yscale, float rot, int32_t colour, float alpha) {
  CSprite* s = SpriteFor(self, sprite, &subimg, "draw_sprite_ext");
  if (!s) return;
  // Restored even when the draw raises into a script's try block.
  struct Restore {
    // Taken before the new instance is set below, so nested draws unwind to the outer one.
    CInstance* saved = Graphics_GetDrawnInstance();
    ~Restore() { Graphics_SetDrawnInstance(saved); }
  } restore;
  // Null unless the instance's current sprite is the one drawn, so a different sprite does not
  // pose with this instance's skeleton.
  Graphics_SetDrawnInstance(IsInstance(self) && self->sprite_index == sprite ? self : nullptr);
  s->Draw(subimg, x, y, xscale, yscale, rot, uint32_t(colour) & 0xFFFFFF, alpha);
}

RValue* Direct_SpriteGetTexture(RValue* result, int32_t sprite, int32_t subimg) {
  CSprite* s = Sprite_Get(sprite);
  if (!s) {
    Error_Raise("Trying to get texture from non-existing sprite.");
    return result;
  }
  if (s->m_type == SPRITE_SWF || s->m_type == SPRITE_SVG)
    Error_Raise("sprite_get_texture: not supported for vector sprites");
  else if (s->m_type == SPRITE_SKELETAL)
    Error_Raise("sprite_get_texture: not supported for skeleton based sprites");
  // The old content has to go before ptr and kind are overwritten, since afterwards nothing refers
  // to it.
  RValue_Free(result);
  result->ptr = reinterpret_cast<void*>(s->GetTexture(subimg));
  result->flags = 0;
  result->kind = kValuePtr;
  return result;
}

bool Direct_SurfaceSetTarget(int32_t surface, int32_t depthSurface) {
  return GR_Surface_SetTarget(0, surface, depthSurface == -1 ? surface : depthSurface);
}
