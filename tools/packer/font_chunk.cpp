// FONT writer and the pack-time glyph-page renderer.
#include "packer/font_chunk.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include <png.h>

#include <algorithm>
#include <cmath>

namespace packer {

namespace {

// The entry layout gains ascender, spread and line height at this version.
constexpr uint8_t kModernFontVersion = 17;
// Largest page the renderer makes.
constexpr int kMaxPageSide = 4096;
// Space between cells: each side keeps one empty texel for the quad border.
constexpr int kCellGap = 2;

// Writes the fixed part of an entry and its glyph offset table. The caller must pass each label
// added to glyphLabels to EmitGlyph, or the fixups meet an unbound label.
void EmitFont(Emitter& out, const FontDesc& f, SpritePageItems* pages, bool modern, std::vector<Label>& glyphLabels) {
  out.Text(f.name);
  if (f.hasFaceName) out.Text(f.faceName);
  else out.U32(0);
  // Both forms take four bytes; the integer form drops the fraction, so 12.5 becomes 12.
  if (modern) out.F32(f.size);
  else out.I32(int32_t(f.size));
  out.U32(f.bold);
  out.U32(f.italic);
  // Stored plus one so that 0 can mean "not stored": -1 gives 0 and level 3 gives 4.
  uint32_t aa = f.antialias >= 0 ? uint32_t(f.antialias + 1) & 0xFF : 0;
  // First character in the low 16 bits, charset in the next 8, antialias on top. First 32, charset
  // 0 and level 3 give 0x04000020.
  out.U32(uint32_t(f.first) | uint32_t(f.charset) << 16 | aa << 24);
  out.U32(f.last);
  if (f.pageItem >= 0 && pages && size_t(f.pageItem) < pages->labels.size()) {
    out.Offset(pages->labels[size_t(f.pageItem)]);
  } else {
    // A negative item is a valid font without a page; only an index that cannot be found is an
    // error.
    if (f.pageItem >= 0) out.Fail("font " + f.name + " names a missing page item");
    out.U32(0);
  }
  out.F32(f.scaleX);
  out.F32(f.scaleY);
  if (modern) {
    out.I32(f.ascenderOffset);
    out.I32(f.ascender);
    out.I32(f.sdfSpread);
    out.I32(f.lineHeight);
  }
  out.U32(uint32_t(f.glyphs.size()));
  for (size_t i = 0; i < f.glyphs.size(); i++) {
    glyphLabels.push_back(out.NewLabel());
    out.Offset(glyphLabels.back());
  }
}

void EmitGlyph(Emitter& out, const FontGlyphDesc& g, Label label) {
  out.Bind(label);
  out.U16(g.ch);
  // The cast keeps the two's-complement bits, so -2 is written as 0xFFFE.
  for (int16_t v : {g.x, g.y, g.w, g.h, g.shift, g.offset, g.yoffset}) out.U16(uint16_t(v));
  out.U16(uint16_t(g.kerning.size()));
  for (const auto& [previous, amount] : g.kerning) {
    out.U16(uint16_t(previous));
    out.U16(uint16_t(amount));
  }
  // The fixed fields take 18 bytes and each pair 4, so a record needs two bytes of padding for the
  // next one to start aligned.
  out.Align(4);
}

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void PngFlush(png_structp) {}

// Turns 26.6 fixed point into whole pixels, rounding up: 64 gives 1, 65 gives 2 and -10 gives 0.
int32_t RoundUp26_6(FT_Pos v) { return int32_t((v + 63) >> 6); }

}  // namespace

bool Chunk_AddFonts(DataFile& file, const std::vector<FontDesc>& fonts, std::shared_ptr<SpritePageItems> pages) {
  const bool modern = file.BytecodeVersion() >= kModernFontVersion;
  return file.AddCustomChunk("FONT", [fonts, pages, modern](Emitter& out) {
    // Must come before the entries, because EmitFont takes its page labels from pages->labels.
    if (pages) pages->EnsureLabels(out);
    out.U32(uint32_t(fonts.size()));
    std::vector<Label> entries;
    for (const FontDesc& f : fonts) {
      // Absent fonts get a label too, which keeps entries parallel to fonts. It may stay unbound,
      // as no fixup names it.
      entries.push_back(out.NewLabel());
      if (f.present) out.Offset(entries.back());
      else out.U32(0);
    }
    for (size_t i = 0; i < fonts.size(); i++) {
      if (!fonts[i].present) continue;
      out.Bind(entries[i]);
      std::vector<Label> glyphLabels;
      EmitFont(out, fonts[i], pages.get(), modern, glyphLabels);
      for (size_t g = 0; g < fonts[i].glyphs.size(); g++) EmitGlyph(out, fonts[i].glyphs[g], glyphLabels[g]);
    }
  });
}

std::vector<uint8_t> Font_EncodePng(const std::vector<uint8_t>& rgba, int width, int height) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    if (png) png_destroy_write_struct(&png, nullptr);
    return out;
  }
  // libpng reports errors by jumping back here. The partial bytes are dropped, and
  // Font_RenderGlyphPage takes the empty result as a failure.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; y++) png_write_row(png, const_cast<png_bytep>(&rgba[size_t(y) * size_t(width) * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool Font_RenderGlyphPage(const FontRenderRequest& request, int32_t itemIndex, FontDesc* font,
                          TexturePageDesc* page, TexturePageItemDesc* item, std::string* error) {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  auto fail = [&](const std::string& why) {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
    if (error) *error = why;
    return false;
  };
  if (FT_Init_FreeType(&lib)) return fail("FreeType did not start");
  if (FT_New_Face(lib, request.facePath.c_str(), 0, &face)) return fail("cannot open " + request.facePath);
  if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(std::max(request.pixelSize, 1)))) return fail("cannot size the face");
  FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  if (request.sdfSpread > 0) {
    FT_UInt spread = FT_UInt(request.sdfSpread);
    if (FT_Property_Set(lib, "bsdf", "spread", &spread)) return fail("spread refused");
  }

  struct Rendered {
    FontGlyphDesc g;
    int w = 0, h = 0, top = 0;  // cell size and first image row inside it
    std::vector<uint8_t> alpha;  // w x rows coverage
    int rows = 0;
  };
  std::vector<Rendered> glyphs;
  const FT_Pos ascender = face->size->metrics.ascender;
  // The 0x10000 bound keeps codes within the 16-bit ch and ends the loop even when last is
  // UINT32_MAX.
  for (uint32_t c = request.first; c <= request.last && c < 0x10000; c++) {
    FT_UInt gi = FT_Get_Char_Index(face, c);
    // Index 0 is the face's missing glyph, so such characters are left out. Space is kept
    // regardless, for its advance.
    if (gi == 0 && c != 32) continue;
    if (FT_Load_Glyph(face, gi, FT_LOAD_DEFAULT)) continue;
    Rendered r;
    const FT_Glyph_Metrics& m = face->glyph->metrics;
    r.g.ch = uint16_t(c);
    r.g.shift = int16_t(RoundUp26_6(m.horiAdvance));
    r.g.offset = int16_t(RoundUp26_6(m.horiBearingX));
    // FreeType returns 0 on success. If rendering fails, the glyph is still added with its advance
    // but an empty cell.
    if (!FT_Render_Glyph(face->glyph, request.antialias ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO)) {
      // The second call converts the coverage bitmap just rendered, which is the work of the
      // "bsdf" module whose spread was set above.
      if (request.sdfSpread > 0) FT_Render_Glyph(face->glyph, FT_RENDER_MODE_SDF);
      const FT_Bitmap& bm = face->glyph->bitmap;
      // Cells start at the ascender line, so t counts the blank rows above the image. An ascender
      // of 896 (14 px) and a bearing of 640 (10 px) give t = 4, and 8 image rows then make a cell
      // 12 high. A glyph rising above the ascender has negative t, which moves to yoffset.
      int32_t t = RoundUp26_6(ascender - face->glyph->metrics.horiBearingY);
      if (t < 0) {
        r.g.yoffset = int16_t(t);
        t = 0;
      }
      r.top = t;
      r.rows = int(bm.rows);
      r.w = int(bm.width);
      r.h = bm.width > 0 && bm.rows > 0 ? t + int(bm.rows) : 0;
      r.alpha.assign(size_t(r.w) * size_t(r.rows), 0);
      for (int y = 0; y < r.rows; y++) {
        // Rows lie pitch bytes apart, which padding can make more than the width.
        const uint8_t* src = bm.buffer + size_t(y) * size_t(std::abs(bm.pitch));
        for (int x = 0; x < r.w; x++) {
          // Mono bitmaps pack eight pixels to a byte, highest bit first: x = 10 reads bit 5 of
          // byte 1.
          uint8_t a = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((src[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0) : src[x];
          r.alpha[size_t(y) * size_t(r.w) + size_t(x)] = a;
        }
      }
    }
    glyphs.push_back(std::move(r));
  }
  // Kerning pairs between the rendered characters.
  if (request.kerning && FT_HAS_KERNING(face)) {
    // Pairs are stored on the right-hand glyph and keyed by the character before it.
    for (Rendered& right : glyphs) {
      FT_UInt rg = FT_Get_Char_Index(face, right.g.ch);
      for (const Rendered& left : glyphs) {
        FT_Vector v;
        if (FT_Get_Kerning(face, FT_Get_Char_Index(face, left.g.ch), rg, FT_KERNING_DEFAULT, &v) || v.x == 0) continue;
        // Rounds to the nearest pixel, with negatives mirrored so both signs behave alike: -40
        // gives -1 and -31 gives 0.
        int16_t amount = int16_t(v.x >= 0 ? (v.x + 32) >> 6 : -((-v.x + 32) >> 6));
        if (amount != 0) right.g.kerning.emplace_back(int16_t(left.g.ch), amount);
      }
    }
  }
  // Read now because the size metrics belong to the face, which is freed next.
  const int32_t lineHeight = RoundUp26_6(face->size->metrics.height);
  const int32_t ascent = RoundUp26_6(ascender);
  FT_Done_Face(face);
  // Cleared so that a later fail() does not release the face a second time.
  face = nullptr;
  FT_Done_FreeType(lib);
  lib = nullptr;

  // Shelf packing, rows of cells as tall as their tallest.
  const int W = std::clamp(request.pageSide, 16, kMaxPageSide);
  int x = 1, y = 1, shelf = 0;
  for (Rendered& r : glyphs) {
    // Glyphs without pixels, such as space, take no room and keep a zero rectangle.
    if (r.w <= 0 || r.h <= 0) continue;
    // The extra 1 keeps the right border texel. On a 64-wide page, two 30-wide cells land at x = 1
    // and x = 33, since 33 + 30 + 1 just fits; a third starts a new shelf.
    if (x + r.w + 1 > W) {
      x = 1;
      y += shelf + kCellGap;
      shelf = 0;
    }
    if (r.w + 2 > W) return fail("glyph wider than the page");
    r.g.x = int16_t(x);
    r.g.y = int16_t(y);
    r.g.w = int16_t(r.w);
    r.g.h = int16_t(r.h);
    x += r.w + kCellGap;
    shelf = std::max(shelf, r.h);
  }
  // Doubling keeps the height a power of two: y = 1 with a shelf of 40 needs 42 rows and gets 64.
  int H = 16;
  while (H < y + shelf + 1) H *= 2;
  if (H > kMaxPageSide) return fail("glyphs do not fit a page");
  std::vector<uint8_t> rgba(size_t(W) * size_t(H) * 4, 0);
  // All texels are white and alpha alone carries coverage, so filtering at glyph edges mixes in no
  // dark colour.
  for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = rgba[i + 1] = rgba[i + 2] = 255;
  for (const Rendered& r : glyphs) {
    if (r.w <= 0 || r.h <= 0) continue;
    // Image rows start r.top below the cell's top; the rows above stay transparent.
    for (int yy = 0; yy < r.rows; yy++)
      for (int xx = 0; xx < r.w; xx++)
        rgba[(size_t(r.g.y + r.top + yy) * size_t(W) + size_t(r.g.x + xx)) * 4 + 3] =
            r.alpha[size_t(yy) * size_t(r.w) + size_t(xx)];
  }
  page->image = Font_EncodePng(rgba, W, H);
  page->width = int16_t(W);
  page->height = int16_t(H);
  *item = TexturePageItemDesc{0, 0, uint16_t(W), uint16_t(H), 0, 0, uint16_t(W), uint16_t(H), uint16_t(W), uint16_t(H),
                              request.page};
  font->glyphs.clear();
  for (Rendered& r : glyphs) {
    // Characters above 32767 turn negative as int16_t, so the order in which pairs were gathered
    // is not necessarily sorted.
    std::sort(r.g.kerning.begin(), r.g.kerning.end());
    font->glyphs.push_back(std::move(r.g));
  }
  // Name, size, style and scale are not touched here and remain the caller's to set.
  font->pageItem = itemIndex;
  font->lineHeight = lineHeight;
  font->ascender = ascent;
  font->first = uint16_t(request.first);
  font->last = request.last;
  font->sdfSpread = request.sdfSpread;
  font->antialias = request.antialias ? 3 : 0;
  // By now font, page and item have been changed, so false does not mean they are as they were.
  if (page->image.empty()) {
    if (error) *error = "PNG encoding failed";
    return false;
  }
  return true;
}

}  // namespace packer
