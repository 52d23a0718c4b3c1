// The built-in font's data: its 96 glyph rectangles and its 256 x 128 glyph
// image (PNG, white glyphs on transparent). Both are generated at build time
// by tools/fontgen from a Debian font and compiled into the engine.
#pragma once

#include <cstddef>
#include <cstdint>

struct BuiltinFontGlyph {
  uint16_t ch;
  int16_t x, y, w, h, shift, offset;
};

constexpr int kBuiltinFontGlyphCount = 96;  // characters 32 to 127
extern const BuiltinFontGlyph kBuiltinFontGlyphs[kBuiltinFontGlyphCount];
extern const uint8_t kBuiltinFontPng[];
extern const size_t kBuiltinFontPngSize;
