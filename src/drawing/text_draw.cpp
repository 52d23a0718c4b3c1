// Text drawing: the line routines of CFontVD, the text routines with their
// signed-distance passes, and the draw_text built-ins.
#include "drawing/text_draw.h"

#include <algorithm>
#include <cmath>

#include "core/arg_getters.h"
#include "core/rvalue.h"
#include "drawing/font.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kPi = 3.1415927f;

// Where a font's glyph cells lie: the texture entry and the page origin.
struct GlyphSource {
  TextureEntry* entry = nullptr;
  int32_t originX = 0, originY = 0;
};

// Glyph coordinates are relative to the font's own rectangle. When the font lies on a shared page
// its position there becomes the origin; otherwise the origin stays 0. False means there is no
// texture to draw from, and the line routines then draw nothing.
bool FontSource(const CFontVD* font, GlyphSource* out) {
  int32_t index = font->TextureIndex();
  if (index < 0) return false;
  TextureEntry* e = GR_Texture_Get(index, false, false, false, true);
  if (!e || !e->texture) return false;
  out->entry = e;
  if (font->m_tpe) {
    out->originX = font->m_tpe->x;
    out->originY = font->m_tpe->y;
  }
  return true;
}

// The colour word of the corners, with the corner-id marks when that switch is on.
void CornerWords(uint32_t colour, float alpha, uint32_t out[4]) {
  float a = alpha * 255.0f;
  // The range tests come before the cast because converting a NaN or an out-of-range float to int
  // is undefined. The fraction is cut off: alpha 0.5 gives 127.5 and so 127.
  int32_t ab = !(a == a) ? 0 : a >= 256.0f ? 255 : a < 0.0f ? 0 : std::min(int32_t(a), 255);
  const uint32_t w = uint32_t(ab) << 24 | (colour & 0xFFFFFF);
  if (!Text_CornerId()) {
    out[0] = out[1] = out[2] = out[3] = w;
    return;
  }
  // The marks sit in bits 0 and 16: neither for the top left, bit 0 for the top right, bit 16 for
  // the bottom right, both for the bottom left. White at full alpha becomes FFFEFFFE, FFFEFFFF,
  // FFFFFFFE and FFFFFFFF. The + 1 cannot carry, as bit 0 was just cleared.
  out[0] = w & ~0x10001u;
  out[1] = out[0] + 1;
  out[2] = (w & ~1u) | 0x10000u;
  out[3] = w | 0x10001u;
}

// The rectangle one texel larger than the glyph's cell on every side.
void CellUV(const GlyphSource& src, const FontGlyph* g, float uv[4]) {
  // With a page origin of 100, a glyph at x = 10 and 8 wide spans texels 109 to 119. The quads
  // built by the line routines are w + 2 and h + 2 in size to match; change both together or the
  // glyphs stretch.
  const float x = float(src.originX + g->x - 1), y = float(src.originY + g->y - 1);
  uv[0] = x * src.entry->recipWidth;
  uv[1] = y * src.entry->recipHeight;
  uv[2] = (x + float(g->w + 2)) * src.entry->recipWidth;
  uv[3] = (y + float(g->h + 2)) * src.entry->recipHeight;
}

// Six vertices TL, TR, BR, BR, BL, TL; false when the batch refused them.
bool EmitQuad(const GlyphSource& src, const float corners[8], const float uv[4], const uint32_t col[4]) {
  // A refusal is passed up as false and ends the line being drawn, while the quads already emitted
  // stay in the batch.
  auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, src.entry->texture, kBuiltinStride24, 6));
  if (!v) return false;
  const float z = GR_GetDepth();
  // The corners come as x, y pairs in the order TL, TR, BR, BL, and the colours in the same order.
  // All four share the current depth.
  const Vertex24 tl{uv[0], uv[1], col[0], corners[0], corners[1], z};
  const Vertex24 tr{uv[2], uv[1], col[1], corners[2], corners[3], z};
  const Vertex24 br{uv[2], uv[3], col[2], corners[4], corners[5], z};
  const Vertex24 bl{uv[0], uv[3], col[3], corners[6], corners[7], z};
  v[0] = tl;
  v[1] = tr;
  v[2] = br;
  v[3] = br;
  v[4] = bl;
  v[5] = tl;
  return true;
}

// For upright quads only; the rotated path of DrawLineTransformed maps its corners itself and
// calls EmitQuad directly.
bool EmitRect(const GlyphSource& src, const FontGlyph* g, float left, float top, float right, float bottom,
              const uint32_t col[4]) {
  float uv[4];
  CellUV(src, g, uv);
  const float c[8] = {left, top, right, top, right, bottom, left, bottom};
  return EmitQuad(src, c, uv, col);
}

// A file font's glyph whose cell did not fit the cache has no image.
bool HasImage(const CFontVD* font, const FontGlyph* g) {
  return g->w > 0 && g->h > 0 && (!font->IsFreeType() || (g->x >= 0 && g->y >= 0));
}

// A line of zero width gives 0 instead of a division by zero, so its glyphs take the colours of
// the line's left edge.
float Fraction(float run, float total) { return total != 0.0f ? run / total : 0.0f; }

void Gradient(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float f0, float f1, uint32_t out[4]) {
  out[0] = Text_MergeColour(c1, c2, f0);
  out[1] = Text_MergeColour(c1, c2, f1);
  out[2] = Text_MergeColour(c4, c3, f1);
  out[3] = Text_MergeColour(c4, c3, f0);
}

// Null sends the line routines down their texture path, both for a font without a sprite and for
// one whose sprite is not found.
CSprite* FontSprite(const CFontVD* font) { return font->m_sprite >= 0 ? Sprite_Get(font->m_sprite) : nullptr; }

}  // namespace

// ===========================================================================
// Line routines
// ===========================================================================

void CFontVD::DrawLine(float x, float y, const uint32_t* line, uint32_t colour, float alpha) {
  const float sx = m_scaleX, sy = m_scaleY;
  // Glyph offsets count from the top of the line after this shift, which is scaled like the glyphs
  // themselves.
  y -= float(m_ascenderOffset) * sy;
  if (CSprite* s = FontSprite(this)) {
    for (const uint32_t* p = line; *p; p++) {
      const FontGlyph* g = GetGlyph(int32_t(*p), true);
      if (!g) continue;
      // Code point 32 draws no frame but still advances by its shift; for sprite fonts the glyph's
      // w is handed over as the frame number.
      if (*p != 32) s->Draw(float(g->w), x + float(g->offset) * sx, y + float(g->yoffset) * sy, sx, sy, 0.0f, colour, alpha);
      x += float(g->shift) * sx;
    }
    return;
  }
  GlyphSource src;
  if (!FontSource(this, &src)) return;
  // For signed-distance fonts the image starts the spread further up and left, while the advance
  // between glyphs is unaffected.
  const float o = m_sdfEnabled ? float(m_sdfSpread) : 0.0f;
  uint32_t col[4];
  CornerWords(colour, alpha, col);
  const FontGlyph* prev = nullptr;
  for (const uint32_t* p = line; *p; p++) {
    const FontGlyph* g = GetGlyph(int32_t(*p), true);
    if (!g) {
      // A missing glyph breaks the kerning pair, so the next glyph is not kerned against the one
      // before the gap.
      prev = nullptr;
      continue;
    }
    // Kerning has to move the pen before the quad is placed; otherwise it would only reach the
    // following glyph.
    if (prev) x += float(FontGlyph_Kerning(g, prev->ch)) * sx;
    if (HasImage(this, g)) {
      // The margin is taken off as one unscaled unit here. With x = 50, offset 2, scale 2, w = 8
      // and no spread, left is 50 + 4 - 1 = 53 and right is 53 + 20 = 73.
      const float left = x + (float(g->offset) - o) * sx - 1.0f, top = y + (float(g->yoffset) - o) * sy - 1.0f;
      if (!EmitRect(src, g, left, top, left + float(g->w + 2) * sx, top + float(g->h + 2) * sy, col)) return;
    }
    x += float(g->shift) * sx;
    prev = g;
  }
}

void CFontVD::DrawLineColour(float x, float y, const uint32_t* line, uint32_t c1, uint32_t c2, uint32_t c3,
                             uint32_t c4, float alpha) {
  const float sx = m_scaleX, sy = m_scaleY;
  // The width of the whole line is needed before the first glyph, since each glyph's colours
  // depend on its share of it.
  const float total = float(MeasureLine(line, 0.0f));
  y -= float(m_ascenderOffset) * sy;
  float run = 0.0f;
  uint32_t col[4];
  if (CSprite* s = FontSprite(this)) {
    x -= float(s->m_xorigin) * sx;
    y -= float(s->m_yorigin) * sy;
    for (const uint32_t* p = line; *p; p++) {
      const FontGlyph* g = GetGlyph(int32_t(*p), true);
      if (!g) continue;
      const float advance = float(g->shift) * sx;
      if (*p != 32) {
        Gradient(c1, c2, c3, c4, Fraction(run, total), Fraction(advance + run, total), col);
        s->DrawGeneral(float(g->w), 0, 0, float(s->m_width), float(s->m_height), x + float(g->offset) * sx,
                       y + float(g->yoffset) * sy, sx, sy, 0.0f, col[0], col[1], col[2], col[3], alpha);
      }
      x += advance;
      run += advance;
    }
    return;
  }
  GlyphSource src;
  // The source is filled only to test that the font has a texture; the draws below take the page
  // entry or the font's own texture index directly.
  if (!FontSource(this, &src)) return;
  const float o = m_sdfEnabled ? float(m_sdfSpread) : 0.0f;
  const FontGlyph* prev = nullptr;
  for (const uint32_t* p = line; *p; p++) {
    const FontGlyph* g = GetGlyph(int32_t(*p), true);
    if (!g) continue;  // the previous glyph stays
    if (prev) x += float(FontGlyph_Kerning(g, prev->ch)) * sx;
    // The advance feeds both the pen and run, but kerning moves only the pen, so the gradient
    // follows the sum of the advances alone.
    const float advance = float(g->shift) * sx;
    if (HasImage(this, g)) {
      Gradient(c1, c2, c3, c4, Fraction(run, total), Fraction(advance + run, total), col);
      const float px = x + float(g->offset) - o - 1.0f, py = y + float(g->yoffset) - o - 1.0f;
      if (m_tpe) {
        // The cell is passed without the page origin, as this call is given the page entry itself.
        GR_TPE_DrawGeneral(m_tpe, float(g->x - 1), float(g->y - 1), float(g->w + 2), float(g->h + 2), px, py, sx, sy,
                           0.0f, col[0], col[1], col[2], col[3], alpha);
      } else {
        GR_Texture_DrawGeneral(m_ownTexture, float(g->x - 1), float(g->y - 1), float(g->w + 2), float(g->h + 2), px,
                               py, 1.0f, 1.0f, 0.0f, col[0], col[1], col[2], col[3], alpha);
      }
    }
    x += advance;
    run += advance;
    prev = g;
  }
}

void CFontVD::DrawLineSpaced(float x, float y, const uint32_t* line, uint32_t colour, float alpha, float spacing,
                             float justify, bool baseline) {
  const float sx = m_scaleX, sy = m_scaleY;
  // On the baseline setting the line moves down: with line height 20, ascender 16, ascender offset
  // 0 and scale 1 that is 4. Without it y is used as given; the ascender offset that DrawLine
  // takes off is not applied.
  if (baseline) y += float(m_lineHeight - m_ascender - m_ascenderOffset) * sy;
  if (CSprite* s = FontSprite(this)) {
    x += float(s->m_xorigin) * sx;
    y += float(s->m_yorigin) * sy;
    for (const uint32_t* p = line; *p; p++) {
      const FontGlyph* g = GetGlyph(int32_t(*p), true);
      if (!g) continue;
      if (*p != 32) s->Draw(float(g->w), x + float(g->offset) * sx, y + float(g->yoffset) * sy, sx, sy, 0.0f, colour, alpha);
      // The spacing is added after the scaled advance, so it does not grow with the font's scale.
      x += float(g->shift) * sx + spacing;
    }
    return;
  }
  GlyphSource src;
  if (!FontSource(this, &src)) return;
  const float o = m_sdfEnabled ? float(m_sdfSpread) : 0.0f;
  uint32_t col[4];
  CornerWords(colour, alpha, col);
  const FontGlyph* prev = nullptr;
  for (const uint32_t* p = line; *p; p++) {
    const FontGlyph* g = GetGlyph(int32_t(*p), true);
    if (!g) {
      // A code point without a glyph still takes its spacing, and a space its justification, so
      // the pen moves on even where nothing is drawn.
      x += spacing + (*p == 32 ? justify : 0.0f);
      prev = nullptr;
      continue;
    }
    if (prev) x += float(FontGlyph_Kerning(g, prev->ch)) * sx;
    if (HasImage(this, g)) {
      const float left = x + (float(g->offset) - o) * sx - 1.0f, top = y + float(g->yoffset) - o - 1.0f;
      if (!EmitRect(src, g, left, top, left + float(g->w + 2) * sx, top + float(g->h + 2) * sy, col)) return;
    }
    x += float(g->shift) * sx + spacing;
    // Only spaces take the extra width: a justify of 3 in a line with four spaces widens it by 12.
    if (*p == 32) x += justify;
    prev = g;
  }
}

// sx and sy must already include the font's own scale, as DrawTransformed multiplies it in; the
// scale members are not read here.
void CFontVD::DrawLineTransformed(float x, float y, const uint32_t* line, float sx, float sy, float angle,
                                  uint32_t colour, float alpha) {
  CSprite* sprite = FontSprite(this);
  GlyphSource src;
  // A sprite font skips the texture lookup and leaves the source empty. That holds only because
  // the sprite branches in both loops continue before the source is used.
  if (!sprite && !FontSource(this, &src)) return;
  const float o = m_sdfEnabled ? float(m_sdfSpread) : 0.0f;
  uint32_t col[4];
  CornerWords(colour, alpha, col);
  const FontGlyph* prev = nullptr;
  // Nearly upright text takes a path with the pen in scaled units and no corner mapping. The test
  // is on the raw degrees, so an angle of 360 goes through the rotation below.
  if (std::fabs(angle) < 0.001f) {
    y -= float(m_ascenderOffset) * sy;
    for (const uint32_t* p = line; *p; p++) {
      const FontGlyph* g = GetGlyph(int32_t(*p), true);
      if (!g) {
        prev = nullptr;
        continue;
      }
      if (sprite) {
        if (*p != 32)
          sprite->Draw(float(g->w), x + float(g->offset) * sx, y + float(g->yoffset) * sy, sx, sy, angle, colour, alpha);
        x += float(g->shift) * sx;
        continue;
      }
      if (prev) x += float(FontGlyph_Kerning(g, prev->ch)) * sx;
      if (HasImage(this, g)) {
        // Here the margin is scaled along with the offset, unlike in DrawLine: with x = 50, offset
        // 2, scale 2, w = 8 and no spread, left is 52 and right 72.
        const float left = x + (float(g->offset) - o - 1.0f) * sx, top = y + (float(g->yoffset) - o - 1.0f) * sy;
        if (!EmitRect(src, g, left, top, left + float(g->w + 2) * sx, top + float(g->h + 2) * sy, col)) return;
      }
      x += float(g->shift) * sx;
      prev = g;
    }
    return;
  }
  const float rad = angle * kDegToRad, s = std::sin(rad), k = std::cos(rad);
  // Scales a point of the unrotated line and turns it about (x, y). As y grows downwards, a
  // positive angle turns counterclockwise: at 90 degrees and scale 1 the point (10, 0) lands at
  // (x, y - 10) and (0, 10) at (x + 10, y).
  auto map = [&](float lx, float ly, float* out) {
    out[0] = x + lx * k * sx + ly * s * sy;
    out[1] = y - lx * s * sx + ly * k * sy;
  };
  // From here on the pen is in unscaled glyph units relative to (x, y). Scaling the advances or
  // the kerning as well would apply the scale twice, since map does it.
  float px = 0.0f, py = -float(m_ascenderOffset);
  if (sprite) {
    px += float(sprite->m_xorigin);
    py += float(sprite->m_yorigin);
  }
  for (const uint32_t* p = line; *p; p++) {
    const FontGlyph* g = GetGlyph(int32_t(*p), true);
    if (!g) {
      prev = nullptr;
      continue;
    }
    if (sprite) {
      if (*p != 32) {
        float at[2];
        // Only the position is mapped; the sprite is given the scale and the angle and turns its
        // own frame.
        map(px + float(g->offset), py + float(g->yoffset), at);
        sprite->Draw(float(g->w), at[0], at[1], sx, sy, angle, colour, alpha);
      }
      px += float(g->shift);
      continue;
    }
    if (prev) px += float(FontGlyph_Kerning(g, prev->ch));
    if (HasImage(this, g)) {
      const float l = px + float(g->offset) - o - 1.0f, t = py + float(g->yoffset) - o - 1.0f;
      const float r = l + float(g->w + 2), b = t + float(g->h + 2);
      float c[8];
      // The corners must be filled in the order TL, TR, BR, BL that EmitQuad pairs with the
      // texture coordinates and colours.
      map(l, t, c);
      map(r, t, c + 2);
      map(r, b, c + 4);
      map(l, b, c + 6);
      float uv[4];
      CellUV(src, g, uv);
      if (!EmitQuad(src, c, uv, col)) return;
    }
    px += float(g->shift);
    prev = g;
  }
}

void CFontVD::DrawLineTransformedColour(float x, float y, const uint32_t* line, float sx, float sy, float angle,
                                        uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha) {
  CSprite* sprite = FontSprite(this);
  // The index alone is tested, as this routine emits no quads itself and needs neither page origin
  // nor texel sizes.
  if (!sprite && TextureIndex() < 0) return;
  const float total = float(MeasureLine(line, 0.0f));
  const float rad = angle * kDegToRad, s = std::sin(rad), k = std::cos(rad);
  auto map = [&](float lx, float ly, float* out) {
    out[0] = x + lx * k * sx + ly * s * sy;
    out[1] = y - lx * s * sx + ly * k * sy;
  };
  const float o = m_sdfEnabled ? float(m_sdfSpread) : 0.0f;
  float px = 0.0f, py = -float(m_ascenderOffset), run = 0.0f;
  uint32_t col[4];
  if (sprite) {
    px -= float(sprite->m_xorigin);
    py -= float(sprite->m_yorigin);
  }
  const FontGlyph* prev = nullptr;
  for (const uint32_t* p = line; *p; p++) {
    const FontGlyph* g = GetGlyph(int32_t(*p), true);
    if (!g) continue;
    // This advance is only for the gradient and uses the font's scale, as in DrawLineColour, so
    // that it can be set against the measured total. The pen moves by the plain shift, and the
    // text's own scale does not affect the colours.
    const float advance = float(g->shift) * m_scaleX;
    if (sprite) {
      if (*p != 32) {
        Gradient(c1, c2, c3, c4, Fraction(run, total), Fraction(advance + run, total), col);
        float at[2];
        map(px + float(g->offset), py + float(g->yoffset), at);
        sprite->DrawGeneral(float(g->w), 0, 0, float(sprite->m_width), float(sprite->m_height), at[0], at[1], sx, sy,
                            angle, col[0], col[1], col[2], col[3], alpha);
        run += advance;
      }
      px += float(g->shift);
      continue;
    }
    if (prev) px += float(FontGlyph_Kerning(g, prev->ch));
    if (HasImage(this, g)) {
      Gradient(c1, c2, c3, c4, Fraction(run, total), Fraction(advance + run, total), col);
      float at[2];
      // Only the top left corner is mapped; the draw call extends the cell from there with the
      // scale and angle it is given.
      map(px + float(g->offset) - o - 1.0f, py + float(g->yoffset) - o - 1.0f, at);
      if (m_tpe) {
        // This call and the one below receive the angle in radians, whereas the sprite branch
        // passes it on in degrees.
        GR_TPE_DrawGeneral(m_tpe, float(g->x - 1), float(g->y - 1), float(g->w + 2), float(g->h + 2), at[0], at[1],
                           sx, sy, rad, col[0], col[1], col[2], col[3], alpha);
      } else {
        GR_Texture_DrawGeneral(m_ownTexture, float(g->x - 1), float(g->y - 1), float(g->w + 2), float(g->h + 2),
                               at[0], at[1], sx, sy, rad, col[0], col[1], col[2], col[3], alpha);
      }
    }
    px += float(g->shift);
    run += advance;
    prev = g;
  }
}

// ===========================================================================
// Text routines
// ===========================================================================

namespace {

// Runs `draw(dx, dy)` once, or twice with the drop shadow first; SDF fonts
// get their shader around each pass.
template <class Draw>
void Passes(CFontVD* font, const FontEffectParams* settings, float shadowDx, float shadowDy, Draw draw) {
  // The shadow goes first so that the text covers it. Its SDF_BeginDraw is closed before the main
  // pass opens its own, so the pairs do not nest. Since draw runs twice, it must not change
  // anything the second run depends on.
  const bool sdf = font->IsSDF();
  if (SDF_HasShadowPass(font, settings)) {
    SDF_BeginDraw(font, true, settings);
    draw(shadowDx, shadowDy);
    SDF_EndDraw();
  }
  if (sdf) SDF_BeginDraw(font, false, settings);
  draw(0.0f, 0.0f);
  if (sdf) SDF_EndDraw();
}

// Integer division drops the fraction towards zero: 7 gives 3 and -7 gives -3, where an arithmetic
// shift would give -4.
int32_t HalfTowardZero(int32_t v) { return v / 2; }

}  // namespace

void GR_Text_Draw(float x, float y, const char* text, int32_t separation, int32_t width) {
  CFontVD* font = Text_ResolveFont();
  TextLines lines;
  Text_SplitLines(text, width, &lines);
  const int32_t lh = font->GetLineHeight(), step = separation < 0 ? lh : separation;
  const int32_t n = int32_t(lines.Count());
  // The block is one line height plus a step for each further line. With line height 20, step 24
  // and three lines, middle alignment moves y up by 10 + 24 = 34 and bottom alignment by 20 + 48 =
  // 68. The product is taken in 64 bits because the step may come straight from a script.
  if (GR_Text_GetVAlign() == 1) {
    y -= float(HalfTowardZero(lh));
    y -= float(int64_t(step) * (n - 1) / 2);
  } else if (GR_Text_GetVAlign() == 2) {
    y -= float(int64_t(lh) + int64_t(step) * (n - 1));
  }
  const uint32_t colour = Text_DrawColour();
  const float alpha = Text_DrawAlpha();
  const int32_t halign = GR_Text_GetHAlign();
  Passes(font, nullptr, font->m_effects.dropShadowOffsetX, font->m_effects.dropShadowOffsetY, [&](float dx, float dy) {
    for (int32_t j = 0; j < n; j++) {
      const uint32_t* line = lines.Line(size_t(j));
      // Skipping an empty line costs no space: each line's y is computed from its index, not from
      // the lines drawn before it.
      if (!*line) continue;
      float ax = 0.0f;
      if (halign == 1) ax = float(-HalfTowardZero(font->MeasureLine(line, 0.0f)));
      else if (halign == 2) ax = float(-font->MeasureLine(line, 0.0f));
      font->DrawLine(x + ax + dx, y + float(j) * float(step) + dy, line, colour, alpha);
    }
  });
}

void GR_Text_DrawColour(float x, float y, const char* text, int32_t separation, int32_t width, uint32_t c1,
                        uint32_t c2, uint32_t c3, uint32_t c4, float alpha) {
  CFontVD* font = Text_ResolveFont();
  TextLines lines;
  Text_SplitLines(text, width, &lines);
  const int32_t lh = font->GetLineHeight(), step = separation < 0 ? lh : separation;
  const int32_t n = int32_t(lines.Count());
  // Every line counts as a full step here, the last one too, unlike in GR_Text_Draw: three lines
  // with step 24 move up by 36 for middle and 72 for bottom, whatever the line height is.
  if (GR_Text_GetVAlign() == 1) y -= float(int64_t(step) * n / 2);
  else if (GR_Text_GetVAlign() == 2) y -= float(int64_t(step) * n);
  const int32_t halign = GR_Text_GetHAlign();
  Passes(font, nullptr, font->m_effects.dropShadowOffsetX, font->m_effects.dropShadowOffsetY, [&](float dx, float dy) {
    for (int32_t j = 0; j < n; j++) {
      const uint32_t* line = lines.Line(size_t(j));
      if (!*line) continue;
      float ax = 0.0f;
      if (halign == 1) ax = float(-HalfTowardZero(font->MeasureLine(line, 0.0f)));
      else if (halign == 2) ax = float(-font->MeasureLine(line, 0.0f));
      // The gradient restarts on every line, since the routine measures the line it is given; the
      // four colours do not span the whole block.
      font->DrawLineColour(x + ax + dx, y + float(j) * float(step) + dy, line, c1, c2, c3, c4, alpha);
    }
  });
}

namespace {

// The transformed forms; `colours` null: the draw colour on every corner.
void DrawTransformed(float x, float y, const char* text, int32_t separation, int32_t width, float xscale,
                     float yscale, float angle, const uint32_t* colours, float alpha) {
  CFontVD* font = Text_ResolveFont();
  TextLines lines;
  Text_SplitLines(text, width, &lines);
  const float rad = angle * kPi / 180.0f, s = std::sin(rad), k = std::cos(rad);
  const int32_t lh = font->GetLineHeight(), step = separation < 0 ? lh : separation;
  const float n = float(lines.Count());
  // The way from one line to the next, turned with the text: straight down at angle 0, and to the
  // right by yscale * step at 90 degrees.
  const float vx = s * yscale * float(step), vy = k * yscale * float(step);
  // Alignment moves back along that same direction, so it stays correct for turned text. Two lines
  // with step 20 and yscale 1, centred at 90 degrees, move x left by 20 and leave y alone.
  if (GR_Text_GetVAlign() == 1) {
    x -= n * 0.5f * vx;
    y -= n * 0.5f * vy;
  } else if (GR_Text_GetVAlign() == 2) {
    x -= n * vx;
    y -= n * vy;
  }
  // The line routines below expect the text's scale and the font's scale combined into one.
  const float sx = xscale * font->m_scaleX, sy = yscale * font->m_scaleY;
  const uint32_t colour = Text_DrawColour();
  const int32_t halign = GR_Text_GetHAlign();
  // The shadow offset scales and turns with the text.
  const float ox = font->m_effects.dropShadowOffsetX * sx, oy = font->m_effects.dropShadowOffsetY * sy;
  const float shadowDx = ox * k + oy * s, shadowDy = -ox * s + oy * k;
  Passes(font, nullptr, shadowDx, shadowDy, [&](float dx, float dy) {
    // The pen is local to the pass; moving x and y instead would start the text pass where the
    // shadow pass ended.
    float penX = x + dx, penY = y + dy;
    for (size_t j = 0; j < lines.Count(); j++) {
      const uint32_t* line = lines.Line(j);
      float J = 0.0f;
      // J is a distance along the turned line and is not rounded, unlike in the plain forms. A
      // width of 100 with xscale 2, centred, gives -100; at 90 degrees the line then starts 100
      // below the pen.
      if (halign == 1) J = -(float(font->MeasureLine(line, 0.0f)) * xscale * 0.5f);
      else if (halign == 2) J = -(float(font->MeasureLine(line, 0.0f)) * xscale);
      const float lx = penX + J * k, ly = penY - J * s;
      if (colours) {
        font->DrawLineTransformedColour(lx, ly, line, sx, sy, angle, colours[0], colours[1], colours[2], colours[3],
                                        alpha);
      } else {
        font->DrawLineTransformed(lx, ly, line, sx, sy, angle, colour, Text_DrawAlpha());
      }
      // This also runs for an empty line, which draws nothing but keeps its place.
      penX += vx;
      penY += vy;
    }
  });
}

}  // namespace

void GR_Text_DrawTransformed(float x, float y, const char* text, int32_t separation, int32_t width, float xscale,
                             float yscale, float angle) {
  // The 1.0 has no effect: without colours the alpha is read from the draw state.
  DrawTransformed(x, y, text, separation, width, xscale, yscale, angle, nullptr, 1.0f);
}

void GR_Text_DrawTransformedColour(float x, float y, const char* text, int32_t separation, int32_t width,
                                   float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                                   uint32_t c4, float alpha) {
  const uint32_t colours[4] = {c1, c2, c3, c4};
  DrawTransformed(x, y, text, separation, width, xscale, yscale, angle, colours, alpha);
}

void Text_DrawLaidOut(float x, float y, const TextLayout& layout, float charSpacing, const FontEffectParams* effects,
                      bool baseline) {
  CFontVD* font = Text_ResolvedFont();
  // The shadow offsets come from the same settings that the passes use; a null is still handed on
  // to Passes as null.
  const FontEffectParams& p = effects ? *effects : font->m_effects;
  const uint32_t colour = Text_DrawColour();
  const float alpha = Text_DrawAlpha();
  Passes(font, effects, p.dropShadowOffsetX, p.dropShadowOffsetY, [&](float dx, float dy) {
    for (const TextLayoutLine& l : layout.lines) {
      if (!l.text || !*l.text) continue;
      // No alignment is worked out here: each line brings its offset, its y and its justification
      // from the layout, and the alignment state is not read.
      font->DrawLineSpaced(x + l.xOffset + dx, y + l.y + dy, l.text, colour, alpha, charSpacing, l.justify, baseline);
    }
  });
}

// ===========================================================================
// Built-ins
// ===========================================================================

void F_DrawText(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Neither this nor the other built-ins here look at argc, so args must hold every index they
  // read; for this one that is three values.
  GR_Text_Draw(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetString(args, 2), -1, -1);
}

void F_DrawTextExt(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Negative values for the separation and width pass through unchanged and select the same
  // defaults as in the short form.
  GR_Text_Draw(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetString(args, 2), Arg_GetInt32(args, 3),
               Arg_GetInt32(args, 4));
}

void F_DrawTextColour(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Arguments 3 to 6 are the corner colours TL, TR, BR, BL and 7 is the alpha. The colours are
  // read as signed integers and converted to unsigned, which keeps their bits.
  GR_Text_DrawColour(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetString(args, 2), -1, -1,
                     uint32_t(Arg_GetInt32(args, 3)), uint32_t(Arg_GetInt32(args, 4)), uint32_t(Arg_GetInt32(args, 5)),
                     uint32_t(Arg_GetInt32(args, 6)), Arg_GetFloat(args, 7));
}

void F_DrawTextExtColour(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Separation and width move the colours to arguments 5 to 8 and the alpha to 9.
  GR_Text_DrawColour(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetString(args, 2), Arg_GetInt32(args, 3),
                     Arg_GetInt32(args, 4), uint32_t(Arg_GetInt32(args, 5)), uint32_t(Arg_GetInt32(args, 6)),
                     uint32_t(Arg_GetInt32(args, 7)), uint32_t(Arg_GetInt32(args, 8)), Arg_GetFloat(args, 9));
}

void F_DrawTextTransformed(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // Arguments 3 to 5 are the two scales and the angle in degrees.
  GR_Text_DrawTransformed(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetString(args, 2), -1, -1,
                          Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetFloat(args, 5));
}

void F_DrawTextExtTransformed(RValue&, CInstance*, CInstance*, int, RValue* args) {
  GR_Text_DrawTransformed(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetString(args, 2),
                          Arg_GetInt32(args, 3), Arg_GetInt32(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 6),
                          Arg_GetFloat(args, 7));
}

void F_DrawTextTransformedColour(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // The colours follow the angle as arguments 6 to 9, with the alpha at 10.
  GR_Text_DrawTransformedColour(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetString(args, 2), -1, -1,
                                Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetFloat(args, 5),
                                uint32_t(Arg_GetInt32(args, 6)), uint32_t(Arg_GetInt32(args, 7)),
                                uint32_t(Arg_GetInt32(args, 8)), uint32_t(Arg_GetInt32(args, 9)),
                                Arg_GetFloat(args, 10));
}

void F_DrawTextExtTransformedColour(RValue&, CInstance*, CInstance*, int, RValue* args) {
  // The longest form reads thirteen arguments: the scales and angle at 5 to 7, the colours at 8 to
  // 11 and the alpha at 12.
  GR_Text_DrawTransformedColour(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetString(args, 2),
                                Arg_GetInt32(args, 3), Arg_GetInt32(args, 4), Arg_GetFloat(args, 5),
                                Arg_GetFloat(args, 6), Arg_GetFloat(args, 7), uint32_t(Arg_GetInt32(args, 8)),
                                uint32_t(Arg_GetInt32(args, 9)), uint32_t(Arg_GetInt32(args, 10)),
                                uint32_t(Arg_GetInt32(args, 11)), Arg_GetFloat(args, 12));
}
