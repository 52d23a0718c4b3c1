// Font built-ins and the font_texture_page_size variable.
#include "drawing/font_builtins.h"

#include <cstring>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/utf8.h"
#include "drawing/font.h"
#include "drawing/sprite_table.h"
#include "gfx/gpu_texture.h"

namespace {

// Spread range font_sdf_spread accepts.
constexpr int32_t kMinSpread = 2, kMaxSpread = 32;
// Shared by the glyph, texture and UV getters. It is passed as an argument to "%s", not as the
// format itself.
const char kNoTexture[] = "trying to get texture from non-existing font";

// A font argument: a font reference (or number) inside the table; empty slots pass.
int32_t FontArg(RValue* args, int32_t index) {
  // Because empty slots pass, callers still have to test what Font_Get or Font_Exists says about
  // the index returned.
  return Arg_GetRefIndex(args, index, kRefFont, Font_Count(), static_cast<void* const*>(nullptr), false, false);
}

void SetRef(RValue& result, int32_t kind, int32_t index) {
  // Releases whatever the result held before it is overwritten. SetPtr does the same.
  RValue_Free(&result);
  BuiltinVar_SetRef(&result, kind, index);
}

// Stores the value as a raw pointer, so a texture index and a page entry address travel in the
// same kind of value.
void SetPtr(RValue& result, intptr_t value) {
  RValue_Free(&result);
  result.ptr = reinterpret_cast<void*>(value);
  result.flags = 0;
  result.kind = kValuePtr;
}

void SetArrayReal(RValue* array, int32_t index, double v) {
  // Quietly skips the write when no element can be had.
  if (RValue* e = Array_GetElementForWrite(array, index)) RValue_SetReal(e, v);
}

}  // namespace

// ===========================================================================
// Resource table
// ===========================================================================

void F_FontAdd(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // All arguments are converted before the font is added, in script order: name, size, bold,
  // italic, first and last character.
  const char* name = Arg_GetString(args, 0);
  float size = Arg_GetFloat(args, 1);
  bool bold = Arg_GetBool(args, 2), italic = Arg_GetBool(args, 3);
  int32_t first = Arg_GetInt32(args, 4), last = Arg_GetInt32(args, 5);
  SetRef(result, kRefFont, Font_AddFile(name, size, bold, italic, first, last));
}

// Sets a module-wide switch and not a property of one font. The result is left untouched.
void F_FontAddEnableAa(RValue&, CInstance*, CInstance*, int, RValue* args) { Font_SetAddAntialias(Arg_GetBool(args, 0)); }

void F_FontAddGetEnableAa(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_SetReal(&result, Font_GetAddAntialias() ? 1.0 : 0.0);
}

void F_FontAddSprite(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t sprite = Arg_GetInt32(args, 0), first = Arg_GetInt32(args, 1);
  bool proportional = Arg_GetBool(args, 2);
  int32_t separation = Arg_GetInt32(args, 3);
  // Checked before anything is added, so a bad sprite leaves both the font table and the result as
  // they were.
  if (!Sprite_Exists(sprite)) {
    Error_Raise("Trying to create font from non-existing sprite.");
    return;
  }
  SetRef(result, kRefFont, Font_AddSprite(sprite, first, proportional, separation));
}

void F_FontAddSpriteExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t sprite = Arg_GetInt32(args, 0);
  // Takes the characters as a string, where font_add_sprite counts up from a first character. The
  // rest runs the same way.
  const char* characters = Arg_GetString(args, 1);
  bool proportional = Arg_GetBool(args, 2);
  int32_t separation = Arg_GetInt32(args, 3);
  if (!Sprite_Exists(sprite)) {
    Error_Raise("Trying to create font from non-existing sprite.");
    return;
  }
  SetRef(result, kRefFont, Font_AddSpriteExt(sprite, characters, proportional, separation));
}

void F_FontReplaceSprite(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t font = FontArg(args, 0), sprite = Arg_GetInt32(args, 1), first = Arg_GetInt32(args, 2);
  bool proportional = Arg_GetBool(args, 3);
  int32_t separation = Arg_GetInt32(args, 4);
  if (!Font_Exists(font)) Error_Raise("Trying to replace non-existing font.");
  // Unlike the add functions, a bad sprite here also sets the result to 0, matching the 1 or 0
  // given for the replacement itself.
  if (!Sprite_Exists(sprite)) {
    Error_Raise("Trying to replace font from non-existing sprite.");
    RValue_SetReal(&result, 0.0);
    return;
  }
  RValue_SetReal(&result, Font_ReplaceSprite(font, sprite, first, proportional, separation) ? 1.0 : 0.0);
}

void F_FontReplaceSpriteExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t font = FontArg(args, 0), sprite = Arg_GetInt32(args, 1);
  // The explicit character list takes the place of the first character, which is the only
  // difference from F_FontReplaceSprite.
  const char* characters = Arg_GetString(args, 2);
  bool proportional = Arg_GetBool(args, 3);
  int32_t separation = Arg_GetInt32(args, 4);
  if (!Font_Exists(font)) Error_Raise("Trying to replace non-existing font.");
  if (!Sprite_Exists(sprite)) {
    Error_Raise("Trying to replace font from non-existing sprite.");
    RValue_SetReal(&result, 0.0);
    return;
  }
  RValue_SetReal(&result, Font_ReplaceSpriteExt(font, sprite, characters, proportional, separation) ? 1.0 : 0.0);
}

void F_FontDelete(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t font = FontArg(args, 0);
  // Catches a deleted font whose index is still inside the table, which FontArg lets through.
  if (!Font_Exists(font)) {
    Error_Raise("Trying to delete non-existing font.");
    RValue_SetReal(&result, 0.0);
    return;
  }
  RValue_SetReal(&result, Font_Delete(font) ? 1.0 : 0.0);
}

void F_FontExists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // Font_Exists does the range and empty-slot tests, so an unknown index answers 0 here and raises
  // nothing of its own.
  RValue_SetReal(&result, Font_Exists(Arg_GetHandle(args, 0, kRefFont, true)) ? 1.0 : 0.0);
}

void F_FontGetName(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // A missing font gives the text "<undefined>" and not an empty string.
  RValue_SetString(&result, Font_GetName(Arg_GetHandle(args, 0, kRefFont, true)));
}

void F_FontGetFontname(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // This getter and the ones below for size, style and range raise no error for an empty slot.
  // They answer with a neutral value: an empty name, size 0, false, or -1 for the first and last
  // character.
  const CFontVD* f = Font_Get(FontArg(args, 0));
  RValue_SetString(&result, f ? f->m_faceName.c_str() : "");
}

void F_FontGetSize(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  RValue_SetReal(&result, f ? f->m_size : 0.0);
}

void F_FontGetBold(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  RValue_SetReal(&result, f && f->m_bold ? 1.0 : 0.0);
}

void F_FontGetItalic(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  RValue_SetReal(&result, f && f->m_italic ? 1.0 : 0.0);
}

void F_FontGetFirst(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  // -1 marks a missing font, since 0 could be a real character code.
  RValue_SetReal(&result, f ? f->m_first : -1.0);
}

void F_FontGetLast(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  RValue_SetReal(&result, f ? f->m_last : -1.0);
}

// Accepted for scripts that call it, but the arguments are never read and the answer is always 0.
void F_FontSetCacheSize(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_SetReal(&result, 0.0); }

// ===========================================================================
// Graphics table
// ===========================================================================

void F_FontCacheGlyph(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  CFontVD* f = Font_Get(FontArg(args, 0));
  int32_t c = Arg_GetInt32(args, 1);
  if (!f) {
    Error_Raise("%s", kNoTexture);
    return;
  }
  // Loading is on, so a file font renders the glyph into its cache now and the position below is
  // that of the rendered cell. A character the font lacks reports the fallback's cell.
  const FontGlyph* g = f->GetGlyph(c, true);
  // With neither the glyph nor the fallback there is nothing to report, and the result stays as it
  // was.
  if (!g) return;
  int32_t x = g->x, y = g->y;
  // Cells are stored relative to the font's page, so its origin is added to get texture
  // coordinates: a cell at 5, 7 on a page at 100, 200 reports 105, 207. Without a page entry the
  // cell position is reported unchanged.
  if (f->m_tpe) {
    x += f->m_tpe->x;
    y += f->m_tpe->y;
  }
  QZObjectBase* o = Struct_MakeInto(&result);
  o->AddReal("x", x);
  o->AddReal("y", y);
}

void F_FontGetTexture(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  if (!f) {
    Error_Raise("%s", kNoTexture);
    return;
  }
  // Gives the page entry's address or the font's own texture index. font_get_info reports a plain
  // texture index instead.
  SetPtr(result, f->GetTexture());
}

void F_FontGetUvs(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  if (!f) {
    Error_Raise("%s", kNoTexture);
    return;
  }
  // The whole texture is the answer for a font without a page entry, or while no GPU texture of a
  // usable size exists.
  double uv[4] = {0, 0, 1, 1};
  const TPE* t = f->m_tpe;
  GPUTexture* gpu = t ? GR_Texture_GetGPU(TPE_Texture(t)) : nullptr;
  // The size test also guards the divisions below against zero.
  if (t && gpu && gpu->width > 0 && gpu->height > 0) {
    const double W = gpu->width, H = gpu->height;
    // Left, top, right and bottom as fractions of the texture. A 128 x 64 page at 256, 0 on a 1024
    // x 512 texture gives 0.25, 0, 0.375 and 0.125.
    uv[0] = t->x / W;
    uv[1] = t->y / H;
    uv[2] = (t->x + f->m_pageW) / W;
    uv[3] = (t->y + f->m_pageH) / H;
  }
  RValue_Free(&result);
  // The result must be a valid empty value before the first element write turns it into an array.
  result.kind = kValueUndefined;
  // Starts at index 3, so the first write already brings the array to its full length.
  for (int i = 3; i >= 0; i--) SetArrayReal(&result, i, uv[i]);
}

void F_FontGetInfo(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  CFontVD* f = Font_Get(FontArg(args, 0));
  // A missing font raises no error here and leaves the result untouched.
  if (!f) return;
  QZObjectBase* o = Struct_MakeInto(&result);
  o->AddReal("ascenderOffset", f->m_ascenderOffset);
  o->AddReal("ascender", f->m_ascender);
  o->AddReal("size", f->m_size);
  // A reference packs the kind into the upper 32 bits and the index into the lower 32. The cast to
  // uint32_t matters for fonts without a sprite: -1 becomes 0xFFFFFFFF in the low half, where a
  // sign extension would overwrite the kind.
  o->AddRef("spriteIndex", int64_t(uint64_t(uint32_t(kRefSprite)) << 32 | uint32_t(f->m_sprite)));
  o->AddReal("texture", f->TextureIndex());
  o->AddString("name", f->m_faceName.c_str());
  o->AddBool("bold", f->m_bold);
  o->AddBool("italic", f->m_italic);
  o->AddBool("freetype", f->IsFreeType());
  o->AddReal("sdfSpread", f->m_sdfSpread);
  o->AddBool("sdfEnabled", f->m_sdfEnabled);
  o->AddBool("effectsEnabled", f->m_effects.enabled);
  // Nested structs are built in a local value that starts as undefined and are then attached under
  // their key. The glyph and kerning values below follow the same pattern.
  RValue made{};
  made.kind = kValueUndefined;
  FontEffects_ToStruct(f->m_effects, &made);
  Struct_AddMade(o, "effectParams", &made);

  RValue glyphs{};
  glyphs.kind = kValueUndefined;
  QZObjectBase* all = Struct_MakeInto(&glyphs);
  const bool sprite = f->m_sprite >= 0;
  // The page origin, added to each cell so that x and y are positions on the texture, as in
  // F_FontCacheGlyph.
  const int32_t ox = f->m_tpe ? f->m_tpe->x : 0, oy = f->m_tpe ? f->m_tpe->y : 0;
  for (const FontGlyph* g : f->m_glyphs) {
    // A 16-bit code takes at most 3 bytes in UTF-8, so the zeroed buffer keeps a terminator after
    // it. 0x25AF becomes E2 96 AF.
    char name[8] = {};
    Utf8_Encode(name, g->ch);
    RValue one{};
    one.kind = kValueUndefined;
    QZObjectBase* e = Struct_MakeInto(&one);
    // Sprite fonts keep the frame number in w, so that is what "char" reports for them, and the
    // cell fields are left out.
    if (sprite) {
      e->AddReal("char", g->w);
    } else {
      e->AddReal("char", g->ch);
      e->AddReal("x", g->x + ox);
      e->AddReal("y", g->y + oy);
      e->AddReal("w", g->w);
      e->AddReal("h", g->h);
      e->AddReal("shift", g->shift);
      e->AddReal("offset", g->offset);
      e->AddReal("yoffset", g->yoffset);
      // The key is present only for glyphs that have pairs, so scripts must test for it.
      if (g->kerningCount > 0) {
        RValue kerning{};
        kerning.kind = kValueUndefined;
        // The pairs become one flat array of previous, amount, previous, amount. Two pairs fill
        // indices 3, 2, 1 and 0 in that order, so the highest index is written first.
        for (int32_t k = g->kerningCount - 1; k >= 0; k--) {
          KerningPair p;
          std::memcpy(&p, g->Pairs() + k, sizeof p);
          SetArrayReal(&kerning, 2 * k + 1, p.amount);
          SetArrayReal(&kerning, 2 * k, p.previous);
        }
        Struct_AddMade(e, "kerning", &kerning);
      }
    }
    // The key is the character itself, so scripts look a glyph up by its text and not by its code.
    Struct_AddMade(all, name, &one);
  }
  Struct_AddMade(o, "glyphs", &glyphs);
}

void F_FontEnableSdf(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CFontVD* f = Font_Get(FontArg(args, 0));
  bool enable = Arg_GetBool(args, 1);
  if (!f) {
    Error_Raise("font_enable_sdf() - font not found");
    return;
  }
  // Only file fonts keep their outlines and can render their glyphs again in the other form. The
  // images of the other kinds are fixed.
  if (!f->IsFreeType()) {
    Error_Raise("font_enable_sdf() - SDF rendering mode can only be dynamically enabled\\disabled for freetype fonts "
                "added using font_add()");
    return;
  }
  f->SetSDFEnabled(enable);
}

void F_FontGetSdfEnabled(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  if (!f) {
    Error_Raise("font_get_sdf_enabled() - font not found");
    return;
  }
  // Reading the switch works for every kind of font, including data-file fonts whose stored spread
  // turned it on.
  RValue_SetReal(&result, f->m_sdfEnabled ? 1.0 : 0.0);
}

void F_FontSdfSpread(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CFontVD* f = Font_Get(FontArg(args, 0));
  int32_t spread = Arg_GetInt32(args, 1);
  if (!f) {
    Error_Raise("font_sdf_spread() - font not found");
    return;
  }
  if (!f->IsFreeType()) {
    Error_Raise("font_sdf_spread() - SDF spread value can only be changed for freetype fonts added using font_add()");
    return;
  }
  // Both limits are allowed: 2 and 32 pass, 1 and 33 don't. A bad value is reported on the console
  // without raising an error, and the font keeps its spread.
  if (spread < kMinSpread || spread > kMaxSpread) {
    g_pDebugConsole->Output("font_sdf_spread() - specified spread value %d out of range (must be between %d and %d)\n",
                            spread, kMinSpread, kMaxSpread);
    return;
  }
  f->SetSpread(spread);
}

void F_FontGetSdfSpread(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CFontVD* f = Font_Get(FontArg(args, 0));
  if (!f) {
    Error_Raise("font_get_sdf_spread() - font not found");
    return;
  }
  // The font's own spread, which may differ from the one FreeType's renderer is currently set to.
  RValue_SetReal(&result, f->m_sdfSpread);
}

void F_FontEnableEffects(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  CFontVD* f = Font_Get(Arg_GetInt32(args, 0));
  bool enable = Arg_GetBool(args, 1);
  if (!f) {
    Error_Raise("font_enable_effects() - font not found");
    return;
  }
  // The switch is set whether or not a settings struct follows.
  f->m_effects.enabled = enable;
  // The third argument is optional. Without it, or when it isn't a struct, the earlier effect
  // settings stay in force, so effects can be switched off and on again without passing them anew.
  if (argc > 2 && RValue_GetKind(&args[2]) == kValueStruct && args[2].obj)
    FontEffects_FromStruct(&f->m_effects, args[2].obj);
}

// ===========================================================================
// Registration
// ===========================================================================


namespace {

bool GetPageSize(CInstance*, int32_t, RValue* out) {
  // Releases the old value first, as the conversion below only fills in the new one.
  RValue_Free(out);
  RValue_FromInt64(out, Font_GetTexturePageSize());
  return true;
}

bool SetPageSize(CInstance*, int32_t, const RValue* value) {
  // The value is narrowed to 32 bits before it is handed on, and no range is checked at this
  // point.
  Font_SetTexturePageSize(RValue_ToInt32(value));
  return true;
}

}  // namespace

// Scripts read and write the name like any variable, and each access runs through the two
// functions above. Both ignore the instance and the array index, so there is one page size for the
// whole program.
void Font_RegisterVariables() { Variable_BuiltIn_Add("font_texture_page_size", GetPageSize, SetPageSize, 0); }
