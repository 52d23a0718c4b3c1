// The draw_* built-ins of the graphics module (see draw_builtins.h).
#include "drawing/draw_builtins.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/x86_math.h"
#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "drawing/graphics_values.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/frame.h"
#include "gfx/png_writer.h"
#include "gfx/readback.h"
#include "gfx/surface.h"
#include "gfx/window_coords.h"

namespace {

// Carries script drawing calls to the primitive, sprite and read-back code, reading arguments by
// position through a few short readers. Most sprite calls begin with ReadSprite, which settles
// sub-image and sprite together, then check the sprite before drawing. The hooks, switches and
// drawn instance are file-wide state that lasts between calls and has no lock, so everything here
// belongs on one thread. Error_Raise may come back to its caller, so a refused call also returns
// explicitly. An unset hook has a fallback: a direct query, plain rounding, false, or an error for
// paths.
GraphicsHooks g_hooks;

// Set by the switch built-ins near the end and read elsewhere through the Graphics_ getters. The
// two levels stay between 0 and 1 because their setters clamp them.
struct Switches {
  bool drawEvent = true;
  bool swfAA = false, svgAA = false;
  float swfLevel = 1.0f, svgLevel = 1.0f;
  bool skeletonBlendOverride = true;
  bool skeletonBlendModes = false;
};
Switches g_switches;
// The instance whose own sprite is being drawn, or null. It is borrowed, never freed here.
CInstance* g_drawnInstance = nullptr;

// Arguments past the count a built-in was called with read as undefined: two
// entries read more arguments than they register, and the call paths only pad
// to the registered count.
template <int N>
struct PaddedArgs {
  RValue values[N];
  // With enough arguments the caller's array is returned as it is; otherwise the pointer leads
  // into this object, which must therefore outlive every read through it. Called with 6 arguments
  // and N = 7, entries 0 to 5 are copied and entry 6 is undefined.
  RValue* Get(RValue* args, int argc) {
    if (argc >= N) return args;
    for (int i = 0; i < N; i++) {
      if (i < argc) {
        values[i] = args[i];
      } else {
        values[i] = RValue{};
        values[i].kind = kValueUndefined;
      }
    }
    return values;
  }
};

float F(RValue* args, int i) { return Arg_GetFloat(args, i); }
// Goes through a signed 32-bit read and is then reinterpreted, so the bits of a colour word
// survive unchanged, the top one included.
uint32_t C(RValue* args, int i) { return uint32_t(Arg_GetInt32(args, i)); }
bool B(RValue* args, int i) { return Arg_GetBool(args, i); }
// Any number above zero is on, so 0.3 counts as true and -1 as false. Swapping this for B could
// change which script values turn a flag on.
bool RealFlag(RValue* args, int i) { return Arg_GetReal(args, i) > 0.0; }
// The count is tested first, so nothing past the passed arguments is read. The kind is compared
// without its top byte.
bool Given(RValue* args, int argc, int i) { return i < argc && (args[i].kind & 0xFFFFFF) != kValueUndefined; }

// Accepts null. Other kinds of object may also arrive as self, and the instance fields must not be
// used on those.
bool IsInstance(CInstance* self) { return self && self->kind == kObjKindInstance; }

// ---------------------------------------------------------------------------
// The steps every sprite built-in shares: the sub-image (an instance's own
// image for a negative one), then the checked sprite reference.
// ---------------------------------------------------------------------------
struct SpriteCall {
  // Keeps the index even when no sprite was found, because the error messages quote it; callers
  // must test sprite before using it.
  int32_t index = -1;
  CSprite* sprite = nullptr;
  float subimg = 0.0f;
};

// Reads argument 1 before argument 0, so a bad sub-image is met before a bad sprite reference. The
// returned sprite may be null, and what happens then is up to each built-in.
SpriteCall ReadSprite(CInstance* self, RValue* args) {
  SpriteCall call;
  double subimg = Arg_GetReal(args, 1);
  // Inside an instance whose image_index is 2.5, a sub-image of -1 becomes 2.5. Outside an
  // instance the negative number is passed on to the sprite.
  if (IsInstance(self) && subimg < 0.0) subimg = self->image_index;
  call.subimg = float(subimg);
  const int32_t count = Sprite_Count();
  call.index = Arg_GetRefIndex(args, 0, kRefSprite, count, static_cast<void* const*>(nullptr), false, false);
  // Looked up again by index, as a reference within the table's range can still point to an empty
  // slot.
  call.sprite = Sprite_Get(call.index);
  // A freed slot inside the table is as invalid as an index past it.
  if (!call.sprite && call.index >= 0 && call.index < count)
    Error_Raise("%s argument %d invalid reference to (%s) - requested %d max is %d", Builtin_CurrentName(), 1,
                RefKind_GetName(kRefSprite), call.index, count);
  return call;
}

bool IsVector(const CSprite* s) { return s->m_type == SPRITE_SWF || s->m_type == SPRITE_SVG; }
bool IsSkeletal(const CSprite* s) { return s->m_type == SPRITE_SKELETAL; }

// Vector and skeletal sprites refused by the part, general and pos draws.
bool RefuseNonBitmap(const CSprite* s, const char* name) {
  // True means the call was refused and the error already raised, so callers only have to return.
  if (IsVector(s)) {
    Error_Raise("%s: not supported for vector sprites", name);
    return true;
  }
  if (IsSkeletal(s)) {
    Error_Raise("%s: not supported for skeleton based sprites", name);
    return true;
  }
  return false;
}

// Stretched and tiled draws raise for skeletal sprites but draw anyway when
// the error does not end the call.
void WarnSkeletal(const CSprite* s, const char* name) {
  if (IsSkeletal(s)) Error_Raise("%s: not supported for skeleton based sprites", name);
}

// Sets the drawn instance for one block and puts the former one back on every way out, so a draw
// started during another draw does not lose the outer instance.
struct DrawnInstanceScope {
  CInstance* saved;
  explicit DrawnInstanceScope(CInstance* now) : saved(g_drawnInstance) { g_drawnInstance = now; }
  ~DrawnInstanceScope() { g_drawnInstance = saved; }
};

// ---------------------------------------------------------------------------
// Screen read-back
// ---------------------------------------------------------------------------
void ScreenSize(int* w, int* h) {
  // The hook takes precedence; the device's screen size is used only without it.
  if (g_hooks.windowSize) {
    g_hooks.windowSize(w, h);
    return;
  }
  GR_D3D_GetScreenSize(w, h);
}

// Reads a screen rectangle and writes it as an opaque PNG. Empty rectangles and failed reads end
// quietly with no file; an unsupported pixel format raises an error in the name of `who`.
void SaveScreenRect(const char* name, int x, int y, int w, int h, const char* who) {
  if (w <= 0 || h <= 0) return;
  int format = 6;
  std::unique_ptr<uint8_t[]> block = GR_D3D_ReadScreenPixels(x, y, w, h, &format);
  if (!block) return;
  // The alpha loop and the PNG writer both work on four bytes a pixel, so a block in another
  // layout must not get past this point.
  if (format != 6) {
    Error_Raise("%s() trying to save screen from surface with unsupported format %s", who,
                GR_Surface_FormatName(format));
    return;
  }
  const size_t n = size_t(w) * size_t(h);
  // Alpha left in the target by blending would make parts of the saved picture see-through, so
  // each pixel is made opaque.
  for (size_t i = 0; i < n; i++) block[i * 4 + 3] = 255;
  write_png_file(name, block.get(), w, h);
}

void ReadPixel(RValue& result, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  // A position that is no pixel (NaN, or beyond the integer range) reads
  // nothing; it must not wrap round onto a pixel inside the target.
  RValue_SetReal(&result, 0.0);
  // The result is already 0 here, so this and the later early return both answer 0.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  int px, py;
  if (g_hooks.roomToScreenPixel) {
    g_hooks.roomToScreenPixel(x, y, &px, &py);
  } else {
    // In the default rounding mode halves go to the even neighbour: 2.5 reads pixel 2 and 3.5
    // reads pixel 4.
    px = Real_ToInt32Trunc(std::nearbyint(double(x)));
    py = Real_ToInt32Trunc(std::nearbyint(double(y)));
  }
  if (px < 0 || py < 0) return;
  int format = 6;
  std::unique_ptr<uint8_t[]> block = GR_D3D_ReadScreenPixels(px, py, 1, 1, &format);
  // The conversion may have written to the result before failing, so 0 is stored again unless it
  // reports 1.
  if (Pixel_ToValue(&result, block.get(), format) != 1) RValue_SetReal(&result, 0.0);
}

}  // namespace

// Replaces the whole set: a hook left empty in the new one goes back to its fallback, even if it
// was set before.
void Graphics_SetHooks(const GraphicsHooks& hooks) { g_hooks = hooks; }

void Graphics_RoomToScreenPixel(float x, float y, int* px, int* py) {
  // Without a current room there is no view to ask for, and slot -1 is passed instead.
  int32_t slot = Room_Current() != nullptr ? Room_Table().viewCurrent : -1;
  int32_t ox = 0, oy = 0;
  Room_ToScreenPixel(slot, x, y, &ox, &oy);
  *px = ox, *py = oy;
}
bool Graphics_DrawEventEnabled() { return g_switches.drawEvent; }
void Graphics_SetDrawEventEnabled(bool on) { g_switches.drawEvent = on; }
bool Graphics_SwfAA() { return g_switches.swfAA; }
float Graphics_SwfAALevel() { return g_switches.swfLevel; }
bool Graphics_SvgAA() { return g_switches.svgAA; }
float Graphics_SvgAALevel() { return g_switches.svgLevel; }
bool Graphics_SkeletonBlendOverride() { return g_switches.skeletonBlendOverride; }
bool Graphics_SkeletonBlendModes() { return g_switches.skeletonBlendModes; }
CInstance* Graphics_GetDrawnInstance() { return g_drawnInstance; }
// A plain store, without the save and restore of DrawnInstanceScope: whoever sets an instance here
// has to clear or restore it.
void Graphics_SetDrawnInstance(CInstance* instance) { g_drawnInstance = instance; }

// ---------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------
void F_DrawPoint(RValue&, CInstance*, CInstance*, int, RValue* a) { GR_Draw_Point(F(a, 0), F(a, 1)); }
void F_DrawPointColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Point_Colour(F(a, 0), F(a, 1), C(a, 2));
}
void F_DrawLine(RValue&, CInstance*, CInstance*, int, RValue* a) { GR_Draw_Line(F(a, 0), F(a, 1), F(a, 2), F(a, 3)); }
void F_DrawLineColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Line_Colour(F(a, 0), F(a, 1), F(a, 2), F(a, 3), C(a, 4), C(a, 5));
}
void F_DrawLineWidth(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Line_Width(F(a, 0), F(a, 1), F(a, 2), F(a, 3), F(a, 4));
}
void F_DrawLineWidthColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Line_Width_Colour(F(a, 0), F(a, 1), F(a, 2), F(a, 3), F(a, 4), C(a, 5), C(a, 6));
}
void F_DrawArrow(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Arrow(F(a, 0), F(a, 1), F(a, 2), F(a, 3), F(a, 4));
}
void F_DrawRectangle(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Rectangle(F(a, 0), F(a, 1), F(a, 2), F(a, 3), B(a, 4));
}
void F_DrawRectangleColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Rectangle_Colour(F(a, 0), F(a, 1), F(a, 2), F(a, 3), C(a, 4), C(a, 5), C(a, 6), C(a, 7), B(a, 8));
}
void F_DrawRoundrect(RValue&, CInstance*, CInstance*, int, RValue* a) {
  // The corner size is fixed at 10 by 10; the ext variant takes it from arguments 4 and 5, which
  // moves its flag to position 6.
  GR_Draw_Roundrect(F(a, 0), F(a, 1), F(a, 2), F(a, 3), 10.0f, 10.0f, B(a, 4));
}
void F_DrawRoundrectExt(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  // The padded copy lives on this frame until the draw call is done, which keeps `a` valid for all
  // seven reads.
  PaddedArgs<7> pad;
  RValue* a = pad.Get(args, argc);
  GR_Draw_Roundrect(F(a, 0), F(a, 1), F(a, 2), F(a, 3), F(a, 4), F(a, 5), RealFlag(a, 6));
}
void F_DrawRoundrectColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  // Here too the corners are 10 by 10, and the two colours come directly after the rectangle.
  GR_Draw_Roundrect_Colour(F(a, 0), F(a, 1), F(a, 2), F(a, 3), 10.0f, 10.0f, C(a, 4), C(a, 5), B(a, 6));
}
void F_DrawRoundrectColourExt(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  // Nine values are read whatever the count passed, so a missing last flag reaches the getter as
  // undefined and not as stray memory.
  PaddedArgs<9> pad;
  RValue* a = pad.Get(args, argc);
  GR_Draw_Roundrect_Colour(F(a, 0), F(a, 1), F(a, 2), F(a, 3), F(a, 4), F(a, 5), C(a, 6), C(a, 7), B(a, 8));
}
void F_DrawTriangle(RValue&, CInstance*, CInstance*, int, RValue* a) {
  // The flag is tested with RealFlag, whereas the coloured triangle below uses B.
  GR_Draw_Triangle(F(a, 0), F(a, 1), F(a, 2), F(a, 3), F(a, 4), F(a, 5), RealFlag(a, 6));
}
void F_DrawTriangleColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Triangle_Colour(F(a, 0), F(a, 1), F(a, 2), F(a, 3), F(a, 4), F(a, 5), C(a, 6), C(a, 7), C(a, 8), B(a, 9));
}
void F_DrawCircle(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Circle(F(a, 0), F(a, 1), F(a, 2), B(a, 3));
}
void F_DrawCircleColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Circle_Colour(F(a, 0), F(a, 1), F(a, 2), C(a, 3), C(a, 4), B(a, 5));
}
void F_DrawEllipse(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Ellipse(F(a, 0), F(a, 1), F(a, 2), F(a, 3), B(a, 4));
}
void F_DrawEllipseColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Ellipse_Colour(F(a, 0), F(a, 1), F(a, 2), F(a, 3), C(a, 4), C(a, 5), B(a, 6));
}
void F_DrawButton(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Button(F(a, 0), F(a, 1), F(a, 2), F(a, 3), B(a, 4));
}
void F_DrawHealthbar(RValue&, CInstance*, CInstance*, int, RValue* a) {
  // All values go into locals first, which fixes the order of the reads; inside one argument list
  // C++ leaves that order open.
  const float x1 = F(a, 0), y1 = F(a, 1), x2 = F(a, 2), y2 = F(a, 3), amount = F(a, 4);
  const uint32_t back = C(a, 5), minc = C(a, 6), maxc = C(a, 7);
  const int32_t direction = Arg_GetInt32(a, 8);
  const bool showBack = B(a, 9), showBorder = B(a, 10);
  // The drawer takes three bar colours, and the script gives only two: the middle one is the even
  // mix of minimum and maximum.
  GR_Draw_Healthbar(x1, y1, x2, y2, amount, back, minc, Colour_Merge(minc, maxc, 0.5f), maxc, direction, showBack,
                    showBorder);
}
void F_DrawPath(RValue&, CInstance*, CInstance*, int, RValue* a) {
  const int32_t path = Arg_GetInt32(a, 0);
  const float x = F(a, 1), y = F(a, 2);
  const bool absolute = B(a, 3);
  // An absolute path ignores the given position and is passed 0, 0. A missing hook and a hook that
  // answers false both end in the error below.
  bool drawn = g_hooks.drawPath && g_hooks.drawPath(path, absolute ? 0.0f : x, absolute ? 0.0f : y, absolute);
  if (!drawn) Error_Raise("Trying to drawn non-existing path.");
}

// ---------------------------------------------------------------------------
// Clears
// ---------------------------------------------------------------------------
void F_DrawClear(RValue&, CInstance*, CInstance*, int, RValue* a) { GR_Draw_Clear(C(a, 0) | 0xFF000000u); }
void F_DrawClearAlpha(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Clear_Alpha(C(a, 0), F(a, 1));
}
void F_DrawClearDepth(RValue&, CInstance*, CInstance*, int argc, RValue* a) {
  // The count is checked before the argument is read, since with none passed a[0] would lie
  // outside the arguments.
  if (argc != 1) {
    Error_Raise("draw_clear_depth() - should be passed a single parameter");
    return;
  }
  GR_Draw_Clear_Depth(F(a, 0));
}
void F_DrawClearStencil(RValue&, CInstance*, CInstance*, int argc, RValue* a) {
  // Same rule as for the depth clear: exactly one argument, checked before it is read.
  if (argc != 1) {
    Error_Raise("draw_clear_stencil() - should be passed a single parameter");
    return;
  }
  GR_Draw_Clear_Stencil(Arg_GetInt32(a, 0));
}
// Clears any mix of colour, depth and stencil in one call; an argument that is undefined or not
// passed leaves its part out. Colour and alpha form one word and must come together, while depth
// and stencil are independent.
void F_DrawClearExt(RValue&, CInstance*, CInstance*, int argc, RValue* a) {
  const bool hasColour = Given(a, argc, 0), hasAlpha = Given(a, argc, 1);
  const bool hasDepth = Given(a, argc, 2), hasStencil = Given(a, argc, 3);
  if (hasColour && !hasAlpha) {
    Error_Raise("draw_clear_ext() - argument alpha must be specified if argument col is not undefined");
    return;
  }
  if (hasAlpha && !hasColour) {
    Error_Raise("draw_clear_ext() - argument col must be specified if argument alpha is not undefined");
    return;
  }
  // The colour gives the low 24 bits and alpha the top byte: colour 0x0000FF with an alpha byte of
  // 0x80 makes 0x800000FF. Any top byte in the script's colour is dropped.
  uint32_t word = hasColour ? (C(a, 0) & 0xFFFFFFu) | Colour_FloatToByte(F(a, 1)) << 24 : 0;
  // Parts not given are sent as zero with a false flag, and their arguments are not converted,
  // since an undefined value is no number.
  GR_Draw_Clear_Ext(hasColour, word, hasDepth, hasDepth ? F(a, 2) : 0.0f, hasStencil,
                    hasStencil ? Arg_GetInt32(a, 3) : 0);
}

// ---------------------------------------------------------------------------
// Free-form primitive
// ---------------------------------------------------------------------------
void F_DrawPrimitiveBegin(RValue&, CInstance*, CInstance*, int, RValue* a) {
  // Passes -1 in the place where the textured variant puts its texture.
  GR_Draw_Primitive_Begin(Arg_GetInt32(a, 0), -1);
}
void F_DrawPrimitiveBeginTexture(RValue&, CInstance*, CInstance*, int, RValue* a) {
  const int32_t kind = Arg_GetInt32(a, 0);
  // The texture may arrive as a number or as a pointer, so the plain integer getter would not do.
  GR_Draw_Primitive_Begin(kind, Arg_GetNumberOrPtr(a, 1));
}
void F_DrawPrimitiveEnd(RValue&, CInstance*, CInstance*, int, RValue*) { GR_Draw_Primitive_End(); }
void F_DrawVertex(RValue&, CInstance*, CInstance*, int, RValue* a) { GR_Draw_Vertex(F(a, 0), F(a, 1)); }
void F_DrawVertexColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Vertex_Colour(F(a, 0), F(a, 1), C(a, 2), F(a, 3));
}
void F_DrawVertexTexture(RValue&, CInstance*, CInstance*, int, RValue* a) {
  GR_Draw_Vertex_Texture(F(a, 0), F(a, 1), F(a, 2), F(a, 3));
}
void F_DrawVertexTextureColour(RValue&, CInstance*, CInstance*, int, RValue* a) {
  // Colour and alpha follow the texture coordinates here, at positions 4 and 5, while the
  // untextured variant has them at 2 and 3.
  GR_Draw_Vertex_Texture_Colour(F(a, 0), F(a, 1), F(a, 2), F(a, 3), C(a, 4), F(a, 5));
}

// ---------------------------------------------------------------------------
// Sprites
// ---------------------------------------------------------------------------
void F_DrawSelf(RValue&, CInstance* self, CInstance*, int, RValue*) {
  if (!IsInstance(self)) {
    Error_Raise("draw_self() can only be called from an instance\n");
    return;
  }
  CSprite* s = Sprite_Get(self->sprite_index);
  // An instance without a sprite is ordinary, so nothing is raised, and its pending frame step is
  // kept.
  if (!s) return;
  // The pending step counts for one draw only. With image_index 2 and a step of 0.5, the first
  // draw_self shows 2.5 and a second one shows 2.
  const float subimg = self->image_index + self->pendingFrameStep;
  self->pendingFrameStep = 0.0f;
  // Not restored: draw_self leaves no drawn instance behind.
  g_drawnInstance = self;
  s->Draw(subimg, self->x, self->y, self->image_xscale, self->image_yscale, self->image_angle, self->image_blend,
          self->image_alpha);
  g_drawnInstance = nullptr;
}

void F_DrawSprite(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  SpriteCall call = ReadSprite(self, a);
  // The remaining arguments are read before the sprite is checked, so a bad one is met even when
  // the sprite is missing. The other sprite built-ins keep this order.
  const float x = F(a, 2), y = F(a, 3);
  if (!call.sprite) {
    Error_Raise("Unable to render sprite %d\n", call.index);
    return;
  }
  call.sprite->DrawSimple(call.subimg, x, y);
}

void F_DrawSpriteExt(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  SpriteCall call = ReadSprite(self, a);
  const float x = F(a, 2), y = F(a, 3), xs = F(a, 4), ys = F(a, 5), rot = F(a, 6);
  const uint32_t colour = C(a, 7);
  const float alpha = F(a, 8);
  if (!call.sprite) {
    Error_Raise("Unable to render sprite %d\n", call.index);
    return;
  }
  // The instance is recorded only when it draws its own sprite; for any other sprite the record is
  // null during the draw, so the sprite code does not take the caller for its owner.
  DrawnInstanceScope scope(IsInstance(self) && self->sprite_index == call.index ? self : nullptr);
  call.sprite->Draw(call.subimg, x, y, xs, ys, rot, colour, alpha);
}

void F_DrawSpriteStretched(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  SpriteCall call = ReadSprite(self, a);
  const float x = F(a, 2), y = F(a, 3), w = F(a, 4), h = F(a, 5);
  if (!call.sprite) {
    Error_Raise("Unable to render sprite %d\n", call.index);
    return;
  }
  WarnSkeletal(call.sprite, "draw_sprite_stretched");
  // The plain form has no colour or alpha argument: it uses white and the current draw alpha.
  call.sprite->DrawStretched(call.subimg, x, y, w, h, 0xFFFFFF, GR_Draw_Get_Alpha());
}

void F_DrawSpriteStretchedExt(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  SpriteCall call = ReadSprite(self, a);
  const float x = F(a, 2), y = F(a, 3), w = F(a, 4), h = F(a, 5);
  const uint32_t colour = C(a, 6);
  const float alpha = F(a, 7);
  if (!call.sprite) {
    Error_Raise("Unable to render sprite %d\n", call.index);
    return;
  }
  WarnSkeletal(call.sprite, "draw_sprite_stretched_ext");
  call.sprite->DrawStretched(call.subimg, x, y, w, h, colour, alpha);
}

void F_DrawSpritePart(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  SpriteCall call = ReadSprite(self, a);
  const float l = F(a, 2), t = F(a, 3), w = F(a, 4), h = F(a, 5), x = F(a, 6), y = F(a, 7);
  // A missing sprite ends the call without the "Unable to render" error that the stretched and
  // plain draws raise. For a freed slot, ReadSprite has already raised its own.
  if (!call.sprite || RefuseNonBitmap(call.sprite, "draw_sprite_part")) return;
  call.sprite->DrawPart(call.subimg, l, t, w, h, x, y, 1.0f, 1.0f, 0xFFFFFF, GR_Draw_Get_Alpha());
}

void F_DrawSpritePartExt(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  SpriteCall call = ReadSprite(self, a);
  const float l = F(a, 2), t = F(a, 3), w = F(a, 4), h = F(a, 5), x = F(a, 6), y = F(a, 7);
  const float xs = F(a, 8), ys = F(a, 9);
  const uint32_t colour = C(a, 10);
  const float alpha = F(a, 11);
  if (!call.sprite || RefuseNonBitmap(call.sprite, "draw_sprite_part_ext")) return;
  call.sprite->DrawPart(call.subimg, l, t, w, h, x, y, xs, ys, colour, alpha);
}

void F_DrawSpriteGeneral(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  SpriteCall call = ReadSprite(self, a);
  const float l = F(a, 2), t = F(a, 3), w = F(a, 4), h = F(a, 5), x = F(a, 6), y = F(a, 7);
  const float xs = F(a, 8), ys = F(a, 9), rot = F(a, 10);
  // The four corner colours are passed on in script order, each with the one alpha from argument
  // 15.
  const uint32_t c1 = C(a, 11), c2 = C(a, 12), c3 = C(a, 13), c4 = C(a, 14);
  const float alpha = F(a, 15);
  if (!call.sprite || RefuseNonBitmap(call.sprite, "draw_sprite_general")) return;
  call.sprite->DrawGeneral(call.subimg, l, t, w, h, x, y, xs, ys, rot, c1, c2, c3, c4, alpha);
}

void F_DrawSpritePos(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  SpriteCall call = ReadSprite(self, a);
  float p[8];
  // Arguments 2 to 9 hold the eight corner coordinates, which puts alpha at 10.
  for (int i = 0; i < 8; i++) p[i] = F(a, 2 + i);
  const float alpha = F(a, 10);
  if (!call.sprite) {
    Error_Raise("Trying to draw non-existing sprite.");
    return;
  }
  if (RefuseNonBitmap(call.sprite, "draw_sprite_pos")) return;
  call.sprite->DrawPos(call.subimg, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], alpha);
}

void F_DrawSpriteTiled(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  RoomState* room = Room_Current();
  // The tiled area comes from the room, so without one the call ends before any argument is read,
  // and a bad sprite goes unreported.
  if (!room) return;
  SpriteCall call = ReadSprite(self, a);
  const float x = F(a, 2), y = F(a, 3);
  if (!call.sprite) {
    Error_Raise("Unable to render sprite %d\n", call.index);
    return;
  }
  WarnSkeletal(call.sprite, "draw_sprite_tiled");
  // The area starts at 0, 0 and has the room's size, not the view's; scale is 1 and the colour
  // white.
  call.sprite->DrawTiled(call.subimg, x, y, 1.0f, 1.0f, true, true, 0.0f, 0.0f, float(room->width),
                         float(room->height), 0xFFFFFF, GR_Draw_Get_Alpha());
}

void F_DrawSpriteTiledExt(RValue&, CInstance* self, CInstance*, int, RValue* a) {
  RoomState* room = Room_Current();
  if (!room) return;
  SpriteCall call = ReadSprite(self, a);
  const float x = F(a, 2), y = F(a, 3), xs = F(a, 4), ys = F(a, 5);
  const uint32_t colour = C(a, 6);
  const float alpha = F(a, 7);
  if (!call.sprite) {
    Error_Raise("Unable to render sprite %d\n", call.index);
    return;
  }
  WarnSkeletal(call.sprite, "draw_sprite_tiled_ext");
  // Same room-sized area as the plain form, with the script's scale, colour and alpha in place of
  // the fixed ones.
  call.sprite->DrawTiled(call.subimg, x, y, xs, ys, true, true, 0.0f, 0.0f, float(room->width),
                         float(room->height), colour, alpha);
}

// ---------------------------------------------------------------------------
// Pixels and the screen
// ---------------------------------------------------------------------------
void F_DrawGetpixelExt(RValue& result, CInstance*, CInstance*, int, RValue* a) { ReadPixel(result, a); }

void F_DrawGetpixel(RValue& result, CInstance*, CInstance*, int, RValue* a) {
  // Takes the full pixel from ReadPixel and then removes alpha, so both built-ins agree on
  // position and on failure.
  ReadPixel(result, a);
  if ((result.kind & 0xFFFFFF) == kValueNumber) {
    // A packed pixel loses its top byte: 0xFF102030 becomes 0x102030. The 0 of a failed read stays
    // 0.
    RValue_SetReal(&result, double(uint32_t(result.real) & 0xFFFFFFu));
  } else if ((result.kind & 0xFFFFFF) == kValueArray && result.arr && result.arr->length > 3) {
    // The three channels are copied out first, because freeing the result may release the array
    // they sit in. A new three-element array then replaces the old one.
    double rgb[3] = {result.arr->items[0].real, result.arr->items[1].real, result.arr->items[2].real};
    RValue_Free(&result);
    Array_CreateReals(&result, 3, rgb);
  }
}

void F_ScreenSave(RValue&, CInstance*, CInstance*, int, RValue* a) {
  const char* name = Arg_GetString(a, 0);
  int l = 0, t = 0, r = 0, b = 0;
  // The hook gives edges, not a size, and right and bottom are exclusive: the width is r - l.
  // Without it, left and top stay 0 and the screen size serves as the other two edges.
  if (g_hooks.appSurfaceRect) {
    g_hooks.appSurfaceRect(&l, &t, &r, &b);
  } else {
    GR_D3D_GetScreenSize(&r, &b);
  }
  SaveScreenRect(name, l, t, r - l, b - t, "screen_save");
}

void F_ScreenSavePart(RValue&, CInstance*, CInstance*, int, RValue* a) {
  const char* name = Arg_GetString(a, 0);
  // Held in 64 bits so that clipping extreme 32-bit arguments cannot overflow.
  int64_t x = Arg_GetInt32(a, 1), y = Arg_GetInt32(a, 2), w = Arg_GetInt32(a, 3), h = Arg_GetInt32(a, 4);
  // The width shrinks by the part left of the screen before x is zeroed: x = -10, w = 50 becomes x
  // = 0, w = 40. Swapping the two steps would lose the offset.
  if (x < 0) w += x, x = 0;
  if (y < 0) h += y, y = 0;
  int ww = 0, wh = 0;
  ScreenSize(&ww, &wh);
  // Cuts the rectangle at the window's edge: with a window 640 wide, x = 600 and w = 100 leave 40.
  // A start beyond the edge gives zero or less, and nothing is saved.
  w = std::min<int64_t>(w, ww - x);
  h = std::min<int64_t>(h, wh - y);
  if (w <= 0 || h <= 0) return;
  SaveScreenRect(name, int(x), int(y), int(w), int(h), "screen_save_part");
}

// ---------------------------------------------------------------------------
// Switches and queries
// ---------------------------------------------------------------------------
void F_DrawEnableDrawevent(RValue&, CInstance*, CInstance*, int, RValue* a) { g_switches.drawEvent = B(a, 0); }
void F_DrawEnableSwfAa(RValue&, CInstance*, CInstance*, int, RValue* a) { g_switches.swfAA = B(a, 0); }
void F_DrawEnableSvgAa(RValue&, CInstance*, CInstance*, int, RValue* a) { g_switches.svgAA = B(a, 0); }
void F_DrawSetSwfAaLevel(RValue&, CInstance*, CInstance*, int, RValue* a) {
  // Out-of-range levels are pulled in, not refused: 2.5 is stored as 1 and -1 as 0.
  g_switches.swfLevel = std::clamp(float(Arg_GetReal(a, 0)), 0.0f, 1.0f);
}
void F_DrawSetSvgAaLevel(RValue&, CInstance*, CInstance*, int, RValue* a) {
  g_switches.svgLevel = std::clamp(float(Arg_GetReal(a, 0)), 0.0f, 1.0f);
}
void F_DrawGetSwfAaLevel(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // The level went through a float, so a script that set 0.3 reads back about 0.30000001.
  RValue_SetReal(&result, double(g_switches.swfLevel));
}
void F_DrawGetSvgAaLevel(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, double(g_switches.svgLevel));
}
void F_DrawEnableSkeletonBlendOverride(RValue&, CInstance*, CInstance*, int, RValue* a) {
  g_switches.skeletonBlendOverride = B(a, 0);
}
void F_DrawEnableSkeletonBlendmodes(RValue&, CInstance*, CInstance*, int, RValue* a) {
  g_switches.skeletonBlendModes = B(a, 0);
}
void F_DrawGetEnableSkeletonBlendOverride(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetBool(&result, g_switches.skeletonBlendOverride);
}
void F_DrawGetEnableSkeletonBlendmodes(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetBool(&result, g_switches.skeletonBlendModes);
}
void F_IsKeyboardUsedDebugOverlay(RValue& result, CInstance*, CInstance*, int, RValue*) {
  // Without the hook the answer is false, so a script may ask whether or not an overlay is
  // present.
  RValue_SetBool(&result, g_hooks.overlayWantsKeyboard && g_hooks.overlayWantsKeyboard());
}
void F_IsMouseOverDebugOverlay(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetBool(&result, g_hooks.overlayWantsMouse && g_hooks.overlayWantsMouse());
}
void F_DisplaySetWindowsAlternateSync(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, 0.0);
}
