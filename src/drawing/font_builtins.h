// Font built-ins: creating, replacing and deleting fonts, their properties,
// texture and glyph positions, and the distance-field and effect switches;
// the built-in variable font_texture_page_size.
//
// Seventeen of them belong to the resource table (resource_builtins.cpp
// registers them); the texture, glyph, info, SDF and effect routines belong to
// the graphics table, whose owner registers them.
#pragma once

#include <cstdint>

struct RValue;
class CInstance;

#define FONT_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
// Resource table.
FONT_BUILTIN(F_FontAdd);
FONT_BUILTIN(F_FontAddEnableAa);
FONT_BUILTIN(F_FontAddGetEnableAa);
FONT_BUILTIN(F_FontAddSprite);
FONT_BUILTIN(F_FontAddSpriteExt);
FONT_BUILTIN(F_FontReplaceSprite);
FONT_BUILTIN(F_FontReplaceSpriteExt);
FONT_BUILTIN(F_FontDelete);
FONT_BUILTIN(F_FontExists);
FONT_BUILTIN(F_FontGetName);
FONT_BUILTIN(F_FontGetFontname);
FONT_BUILTIN(F_FontGetSize);
FONT_BUILTIN(F_FontGetBold);
FONT_BUILTIN(F_FontGetItalic);
FONT_BUILTIN(F_FontGetFirst);
FONT_BUILTIN(F_FontGetLast);
FONT_BUILTIN(F_FontSetCacheSize);
// Graphics table.
FONT_BUILTIN(F_FontCacheGlyph);
FONT_BUILTIN(F_FontGetTexture);
FONT_BUILTIN(F_FontGetUvs);
FONT_BUILTIN(F_FontGetInfo);
FONT_BUILTIN(F_FontEnableSdf);
FONT_BUILTIN(F_FontGetSdfEnabled);
FONT_BUILTIN(F_FontSdfSpread);
FONT_BUILTIN(F_FontGetSdfSpread);
FONT_BUILTIN(F_FontEnableEffects);
#undef FONT_BUILTIN

// Registers the seventeen resource-table font built-ins, in table order.
// Registers font_texture_page_size (read and written as a 64-bit integer).
void Font_RegisterVariables();
