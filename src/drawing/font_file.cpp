// File fonts (a TrueType or OpenType face rasterised by FreeType into a glyph
// cache of equal cells reused oldest-first), sprite fonts (each glyph a frame
// of a sprite), the run-time additions to the font table and the search of the
// system font folders.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/console.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "corelib/utf8.h"
#include "drawing/font.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/vertex_batch.h"
#include "io/load_save.h"

// Builds fonts as CFontVD objects and hands the finished ones to the font table by index. A file
// font reads its bytes, opens a face, records metrics and kerning for the characters, and creates
// an empty cache texture; glyph images come later, when GlyphCache_AddGlyph renders one into a
// cell. A sprite font has no face or cache and keeps frame numbers in its glyph records. The
// antialias and page-size settings are shared by the whole program and are read when a file font
// loads. A loader must return true before its font may enter the table, so a failed load never
// takes a slot.
int32_t Font_AppendSlot(CFontVD* font);
// The callers here pass a pointer released from a unique_ptr, so the table owns the font from this
// call on.
void Font_ReplaceSlot(int32_t index, CFontVD* font);

namespace {

// Starting side of the square cache texture; LoadFreeType halves it for faces with few characters.
constexpr int64_t kDefaultTexturePageSize = 1024;
// Cache texture format: 8-bit RGBA.
constexpr int kCacheFormat = 6;
// An empty cache texel: white with alpha 0, so filtering at glyph edges never
// pulls in a dark fringe.
constexpr uint32_t kEmptyTexel = 0x00FFFFFFu;
// Characters beyond this are outside the Basic Multilingual Plane that glyph
// tables can hold.
constexpr FT_ULong kPlaneEnd = 0x10000;
// The longest system-font path that is built.
constexpr size_t kSystemPathBytes = 2048;
// How deep and how far the system font folders are searched.
constexpr int kFontTreeDepth = 8;
// Counted separately for each root folder, as the counter restarts with every root.
constexpr int kFontTreeEntries = 100000;

// Copied into m_antialias when a file font loads, so a later change does not reach fonts already
// loaded through here.
bool g_addAntialias = true;
// Stored as given, even when zero, negative or huge; LoadFreeType clamps it to 1..kImageMaxSide
// before use.
int64_t g_texturePageSize = kDefaultTexturePageSize;

// Converts FreeType's 26.6 fixed point (64 units to a pixel) to whole pixels, rounding towards
// positive infinity: 64 gives 1, 65 gives 2, and -65 gives -1.
int32_t RoundUp26_6(FT_Pos v) { return int32_t((v + 63) >> 6); }

// A glyph record with room for `pairs` kerning pairs, owned by the font.
FontGlyph* NewGlyph(CFontVD* font, size_t pairs) {
  // The pairs lie directly behind the record in one allocation, which is why LoadFreeType can
  // write them at rec + 1. Moving the unique_ptr into m_glyphBlocks leaves the memory where it is,
  // so the returned pointer stays good as long as the font keeps the block.
  auto block = std::make_unique<uint8_t[]>(sizeof(FontGlyph) + pairs * sizeof(KerningPair));
  std::memset(block.get(), 0, sizeof(FontGlyph) + pairs * sizeof(KerningPair));
  auto* g = reinterpret_cast<FontGlyph*>(block.get());
  font->m_glyphBlocks.push_back(std::move(block));
  return g;
}

// The horizontal pairs of the face's TrueType `kern` table: right glyph ->
// (left glyph, value) in font units.
std::multimap<uint32_t, std::pair<uint32_t, int16_t>> ReadKernTable(FT_Face face) {
  // Keyed by the right glyph because LoadFreeType builds, for each character, the list of
  // characters that may come before it. A missing or unreadable table gives an empty map, which
  // simply means no kerning.
  std::multimap<uint32_t, std::pair<uint32_t, int16_t>> out;
  FT_ULong length = 0;
  // With a null buffer and a length of 0, FreeType only reports the table's size; the second call
  // then fetches the bytes.
  if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) || length < 4) return out;
  std::vector<uint8_t> t(length);
  if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, t.data(), &length)) return out;
  // Reads a big-endian 16-bit value and yields 0 past the end, so a truncated table cannot cause a
  // read outside the vector.
  auto u16 = [&](size_t at) -> uint32_t { return at + 2 <= t.size() ? uint32_t(t[at]) << 8 | t[at + 1] : 0; };
  uint32_t tables = u16(2);
  size_t at = 4;
  for (uint32_t k = 0; k < tables && at + 6 <= t.size(); k++) {
    size_t len = u16(at + 2);
    uint32_t coverage = u16(at + 4);
    // A subtable header takes 6 bytes, so a stated length below that is raised to 6. Without this
    // a length of 0 would leave `at` in place and parse the same subtable again and again.
    size_t end = std::min(t.size(), at + std::max<size_t>(len, 6));
    // Accepts format 0 (high byte zero) with the horizontal bit set and the minimum-values bit
    // clear: coverage 0x0001 passes, 0x0003 does not. The 14 bytes are the subtable header plus
    // the four 16-bit fields before the pairs.
    if (coverage < 0x100 && (coverage & 3) == 1 && at + 14 <= end) {
      // The stated pair count is capped by what fits: a 38-byte subtable yields at most (38 - 14)
      // / 6 = 4 pairs, whatever its count says.
      size_t pairs = std::min<size_t>(u16(at + 6), (end - (at + 14)) / 6);
      for (size_t p = 0; p < pairs; p++) {
        size_t e = at + 14 + p * 6;
        out.emplace(u16(e + 2), std::make_pair(u16(e), int16_t(u16(e + 4))));
      }
    }
    at = end;
  }
  return out;
}

// The bytes of a font file found under the save area, the bundle or the
// system font folders; false when none has it.
bool FindFontFile(const char* name, std::vector<uint8_t>* out) {
  // The save area comes before the bundle, so a saved file hides a bundled one of the same name.
  // The system folders are searched only when neither gave any data.
  int32_t size = 0;
  uint8_t* data = nullptr;
  if (LoadSave_SaveFileExists(name)) data = LoadSave_ReadSaveFile(name, &size);
  else if (LoadSave_BundleFileExists(name)) data = LoadSave_ReadBundleFile(name, &size);
  if (data) {
    out->assign(data, data + std::max(size, 0));
    // The read buffer belongs to this function, so it is freed once its bytes are copied.
    MEM_FREE(data);
    return true;
  }
  bool found = false;
  if (Font_SystemFontExists(name)) *out = Font_ReadSystemFont(name, &found);
  return found;
}

// Views the texture's CPU copy as 32-bit texels. Callers must first check that the copy exists and
// is large enough, as GlyphCache_AddGlyph does.
uint32_t* Texels(GPUTexture* t) { return reinterpret_cast<uint32_t*>(t->cpuCopy.get()); }

}  // namespace

void Font_SetAddAntialias(bool on) { g_addAntialias = on; }
bool Font_GetAddAntialias() { return g_addAntialias; }
void Font_SetTexturePageSize(int64_t size) { g_texturePageSize = size; }
int64_t Font_GetTexturePageSize() { return g_texturePageSize; }

// ===========================================================================
// Glyph cache
// ===========================================================================

void GlyphCache_Free(GlyphCache* cache) {
  // The face and texture are reset to their "none" values once released, so a second call releases
  // nothing twice. With the list empty, GlyphCache_AddGlyph returns -1 until a new layout makes
  // cells.
  if (cache->face) FT_Done_Face(cache->face);
  cache->face = nullptr;
  if (cache->texture >= 0) GR_Texture_Free(cache->texture);
  cache->texture = -1;
  cache->pool.clear();
  cache->head = cache->tail = nullptr;
  cache->slotCount = 0;
}

// Rebuilds the grid of cells for the current largest glyph size and empties it. Glyphs that held a
// cell get x = y = -1, the mark for "not in the cache", and must be rendered again. Slot indexes
// handed out earlier no longer refer to the same cells.
void GlyphCache_Layout(GlyphCache* cache) {
  VertexBuilder_Flush();  // batched quads may still sample the cells
  for (GlyphCacheSlot& s : cache->pool)
    if (s.glyph) s.glyph->x = s.glyph->y = -1;
  cache->pool.clear();
  cache->head = cache->tail = nullptr;
  cache->slotCount = 0;
  cache->layouts++;
  // The sizes start at -1, and a first glyph with no width, such as a space, still leaves no
  // usable cell size, so the cache then stays without cells.
  if (cache->largestW <= 0 || cache->largestH <= 0) return;
  const int32_t stepX = cache->largestW + 2 * cache->padX, stepY = cache->largestH + 2 * cache->padY;
  // Whole cells per column times whole cells per row. A 1024 x 1024 texture with largest glyph 20
  // x 28 and padding 2 has steps of 24 and 32, so 32 * 42 = 1344 cells. At least one cell is made
  // even if it does not fit; GlyphCache_AddGlyph detects that case.
  int64_t count = int64_t(cache->textureH / stepY) * int64_t(cache->textureW / stepX);
  count = std::max<int64_t>(count, 1);
  // Sized once before linking: the list holds pointers into the pool, so growing it later would
  // leave them dangling.
  cache->pool.resize(size_t(count));
  int32_t x = cache->padX, y = cache->padY;
  for (int64_t i = 0; i < count; i++) {
    GlyphCacheSlot& s = cache->pool[size_t(i)];
    s.x = x;
    s.y = y;
    // Cells are linked in grid order, head first. GlyphCache_AddGlyph takes from the tail, so a
    // new grid fills from its last cell backwards.
    s.prev = cache->tail;
    if (cache->tail) cache->tail->next = &s;
    else cache->head = &s;
    cache->tail = &s;
    x += stepX;
    // Starts a new row when another glyph plus its right padding would pass the edge. In the
    // example above the last column is at x = 986; the next, 1010, exceeds 1024 - 2 - 20 = 1002
    // and wraps.
    if (cache->textureW - cache->padX - cache->largestW < x) {
      x = cache->padX;
      y += stepY;
    }
  }
  cache->slotCount = int32_t(count);
}

// Renders one character into the cell at the tail of the list and returns that cell's index, or -1
// when there are no cells. When no image can be rendered the glyph still takes a cell, which is
// left clear. An index can also come back with g->x = -1, when the cell lies outside the texture,
// so callers need to look at both.
int32_t GlyphCache_AddGlyph(GlyphCache* cache, FontGlyph* g, uint64_t frame, bool antialias) {
  FT_Face face = cache->face;
  bool image = false;
  if (face) {
    // A character the face does not map gives index 0, and the face's "missing glyph" shape is
    // rendered.
    FT_UInt gi = FT_Get_Char_Index(face, g->ch);
    FT_Error e = FT_Load_Glyph(face, gi, FT_LOAD_DEFAULT);
    if (!e) e = FT_Render_Glyph(face->glyph, antialias ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO);
    image = !e;
    // A distance field is made from the coverage bitmap just rendered.
    if (image && cache->sdf) FT_Render_Glyph(face->glyph, FT_RENDER_MODE_SDF);
  }
  cache->renders++;
  const FT_Bitmap* bm = image ? &face->glyph->bitmap : nullptr;
  const FT_Glyph_Metrics* m = image ? &face->glyph->metrics : nullptr;
  const FT_Pos ascender = face && face->size ? face->size->metrics.ascender : 0;
  if (image) {
    int32_t needW = int32_t(bm->width);
    // The cell also holds the blank rows between the ascender line and the glyph's top. With an
    // ascender of 20 pixels, a bearing of 15 and 12 bitmap rows, 5 + 12 = 17 rows are needed.
    int32_t needH = std::max(0, RoundUp26_6(ascender - m->horiBearingY)) + int32_t(bm->rows);
    // A glyph larger than any before forces a new layout, which throws out the whole cache. The
    // maxima only grow, so this becomes rarer as more glyphs are seen. It must happen before a
    // slot is picked, because the pool is rebuilt.
    if (needW > cache->largestW || needH > cache->largestH) {
      cache->largestW = std::max(cache->largestW, needW);
      cache->largestH = std::max(cache->largestH, needH);
      GlyphCache_Layout(cache);
    }
  }
  if (!cache->tail) return -1;

  // The slot filled longest ago becomes the newest.
  GlyphCacheSlot* s = cache->tail;
  // Unlinks the tail and puts it at the head. With a single cell, head and tail are the same slot
  // and the links must stay as they are.
  if (s != cache->head) {
    cache->tail = s->prev;
    cache->tail->next = nullptr;
    s->prev = nullptr;
    s->next = cache->head;
    cache->head->prev = s;
    cache->head = s;
  }
  // The previous owner loses its cell and is marked as not cached, so it is not drawn with the new
  // glyph's pixels. The flush has to come before the texels change. s->frame is only compared
  // here, not set.
  if (s->glyph && s->glyph != g) {
    if (s->frame == frame) VertexBuilder_Flush();  // quads of this frame still use the cell
    s->glyph->x = s->glyph->y = -1;
  }
  s->glyph = g;
  g->x = int16_t(s->x);
  g->y = int16_t(s->y);
  const int32_t slotIndex = int32_t(s - cache->pool.data());

  // s->x and s->y mark where the glyph begins inside the padding; left and top step back to the
  // corner of the full cell.
  const int32_t left = s->x - cache->padX, top = s->y - cache->padY;
  const int32_t areaW = cache->largestW + 2 * cache->padX, areaH = cache->largestH + 2 * cache->padY;
  GPUTexture* tex = GR_Texture_GetGPU(cache->texture);
  // Guards the direct writes below: both the cell and the CPU copy must cover the area about to be
  // filled.
  if (left < 0 || top < 0 || left + areaW > cache->textureW || top + areaH > cache->textureH || !tex ||
      !tex->cpuCopy || tex->cpuCopySize < size_t(cache->textureW) * size_t(cache->textureH) * 4) {
    g_pDebugConsole->Output(
        "ERROR: Font cache too small for font glyph - cache size is %dx%d, glyph bounds are %d,%d to %d,%d\n",
        cache->textureW, cache->textureH, left, top, left + areaW, top + areaH);
    g->x = g->y = -1;
    return slotIndex;
  }
  uint32_t* px = Texels(tex);
  // Clears the padding as well as the glyph area, since the cell may still hold a larger glyph's
  // pixels.
  for (int32_t yy = top; yy < top + areaH; yy++)
    std::fill(px + size_t(yy) * size_t(cache->textureW) + size_t(left),
              px + size_t(yy) * size_t(cache->textureW) + size_t(left + areaW), kEmptyTexel);
  if (image) {
    g->w = int16_t(bm->width);
    g->shift = int16_t(RoundUp26_6(m->horiAdvance));
    g->offset = int16_t(RoundUp26_6(m->horiBearingX));
    // t is the number of blank rows above the bitmap. A glyph rising above the ascender makes it
    // negative: with an ascender of 20 and a bearing of 23, t is -3, which moves into yoffset
    // while the bitmap starts at the top of the cell.
    int32_t t = RoundUp26_6(ascender - m->horiBearingY);
    if (t < 0) {
      g->yoffset = int16_t(t);
      t = 0;
    }
    g->h = int16_t(t + int32_t(bm->rows));
    // Clips the copy to the cell, so the bitmap cannot spill into a neighbouring one.
    const int32_t rows = std::min<int32_t>(int32_t(bm->rows), cache->largestH - t);
    const int32_t cols = std::min<int32_t>(int32_t(bm->width), cache->largestW);
    const int32_t pitch = bm->pitch;
    for (int32_t r = 0; r < rows && bm->buffer; r++) {
      // A negative pitch means the buffer starts with the bottom row, so rows are taken from the
      // far end: with 10 rows and a pitch of -16, row 0 is at offset 9 * 16 = 144.
      const uint8_t* src = pitch >= 0 ? bm->buffer + size_t(r) * size_t(pitch)
                                      : bm->buffer + size_t(int32_t(bm->rows) - 1 - r) * size_t(-pitch);
      uint32_t* dst = px + size_t(s->y + t + r) * size_t(cache->textureW) + size_t(s->x);
      for (int32_t c = 0; c < cols; c++) {
        uint32_t a = 0;
        // Packed pixels are stored high bits first and scaled to 0..255: 2-bit values by 85 (3 *
        // 85 = 255), 4-bit values by 17 (15 * 17 = 255). In a mono row, column 10 is bit 5 of byte
        // 1.
        switch (bm->pixel_mode) {
          case FT_PIXEL_MODE_MONO: a = (src[c >> 3] >> (7 - (c & 7)) & 1) ? 255 : 0; break;
          case FT_PIXEL_MODE_GRAY2: a = uint32_t((src[c >> 2] >> (6 - 2 * (c & 3))) & 3) * 85; break;
          case FT_PIXEL_MODE_GRAY4: a = uint32_t((src[c >> 1] >> (4 - 4 * (c & 1))) & 15) * 17; break;
          case FT_PIXEL_MODE_GRAY:
          case FT_PIXEL_MODE_LCD:
          case FT_PIXEL_MODE_LCD_V: a = src[c]; break;
          default: a = 0; break;  // colour bitmaps leave the cell clear
        }
        dst[c] = 0x00FFFFFFu | a << 24;
      }
    }
  }
  // The loops changed only the CPU copy; this sends the rewritten cell, padding included, to the
  // GPU.
  GR_D3D_UpdateTextureRegion(tex, left, top, areaW, areaH);
  return slotIndex;
}

// ===========================================================================
// File fonts
// ===========================================================================

bool CFontVD::LoadFreeType(const char* fileName, float size, bool bold, bool italic, int32_t first, int32_t last) {
  // Prepares metrics, kerning and an empty cache, but renders no glyph. m_valid turns true only at
  // the very end, so each failure return leaves the font marked invalid.
  Clear();
  m_faceName = fileName ? fileName : "";
  m_hasFaceName = true;
  m_size = size;
  m_bold = bold;
  m_italic = italic;
  m_first = std::max(first, 0);
  // The cap of 255 lasts only if the charmap yields no usable code; otherwise m_last becomes the
  // largest code found. Characters below m_first still get glyph records, but no kerning.
  m_last = std::min(last, 255);
  m_charset = 0;
  m_antialias = g_addAntialias ? 3 : 0;
  m_valid = false;

  if (!FindFontFile(m_faceName.c_str(), &m_fileBytes)) {
    g_pDebugConsole->Output("FreeType :: unable to find font file %s\n", m_faceName.c_str());
    return false;
  }
  FT_Face face = nullptr;
  // FreeType does not copy a memory face's data, so m_fileBytes must stay alive and unchanged
  // until the face is closed.
  FT_Error e = FT_New_Memory_Face(Font_FreeTypeLibrary(), m_fileBytes.data(), FT_Long(m_fileBytes.size()), 0, &face);
  if (e) {
    g_pDebugConsole->Output("FreeType :: error = %08x(%d) :: Unable to open font file %s\n", unsigned(e), int(e),
                            m_faceName.c_str());
    return false;
  }
  // From here GlyphCache_Free is what closes the face, so the failure returns below do not call
  // FT_Done_Face.
  m_cache.face = face;
  // The size is in points, passed as 26.6 at 96 dpi: 12 points become 768 units and 12 * 96 / 72 =
  // 16 pixels per em. The range test keeps the conversion to an integer defined, and NaN fails it
  // too.
  float chars = size * 64.0f;
  e = (chars >= 1.0f && chars < 2147483647.0f) ? FT_Set_Char_Size(face, 0, FT_F26Dot6(chars), 96, 96)
                                                : FT_Err_Invalid_Pixel_Size;
  if (e) {
    g_pDebugConsole->Output("FreeType :: error = %08x(%d) :: Unable to set font pixel size\n", unsigned(e), int(e));
    return false;
  }
  e = FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  if (e) {
    g_pDebugConsole->Output("FreeType :: error = %08x(%d) :: Unable to select unicode font character map\n",
                            unsigned(e), int(e));
    return false;
  }

  // The charmap: every code the face maps, in charmap order.
  std::vector<std::pair<FT_ULong, FT_UInt>> codes;
  // Also counts codes outside the plane, which get no record; it only feeds the texture size
  // estimate below.
  int64_t visited = 0;
  FT_UInt gi = 0;
  FT_ULong largest = 0;
  // FreeType signals the end of the charmap by setting the glyph index to 0, not by the returned
  // code.
  for (FT_ULong c = FT_Get_First_Char(face, &gi); gi != 0; c = FT_Get_Next_Char(face, c, &gi)) {
    visited++;
    if (c < kPlaneEnd) {
      codes.emplace_back(c, gi);
      largest = std::max(largest, c);
    }
  }
  if (!codes.empty()) m_last = int32_t(largest);

  // Glyph 0: a space, whether or not the face maps one.
  FontGlyph* space = NewGlyph(this, 0);
  space->ch = 32;
  if (!FT_Load_Glyph(face, FT_Get_Char_Index(face, 32), FT_LOAD_DEFAULT))
    space->shift = int16_t(RoundUp26_6(face->glyph->advance.x));
  m_glyphs.push_back(space);

  std::multimap<uint32_t, std::pair<uint32_t, int16_t>> kern;
  // One glyph can serve several characters, so a single glyph pair may expand into several
  // character pairs.
  std::multimap<uint32_t, uint32_t> charsOfGlyph;  // collected characters by glyph index
  if (FT_HAS_KERNING(face)) {
    kern = ReadKernTable(face);
    for (const auto& [c, g] : codes)
      if (int64_t(c) >= m_first && int64_t(c) <= m_last) charsOfGlyph.emplace(g, uint32_t(c));
  }
  const FT_Pos ascender = face->size->metrics.ascender;
  for (const auto& [c, g] : codes) {
    FT_Error le = FT_Load_Glyph(face, g, FT_LOAD_DEFAULT);
    std::vector<KerningPair> pairs;
    if (!kern.empty() && int64_t(c) >= m_first && int64_t(c) <= m_last) {
      auto [from, to] = kern.equal_range(g);
      for (auto it = from; it != to; ++it) {
        auto [lo, hi] = charsOfGlyph.equal_range(it->second.first);
        for (auto ch = lo; ch != hi; ++ch) {
          // Scales font units to 26.6 and rounds to the nearest pixel. At 16 pixels per em with
          // 2048 units, the scale is 0.5: a value of -100 becomes -50, and (-50 + 32) >> 6 gives
          // -1.
          FT_Long amount = (FT_MulFix(it->second.second, face->size->metrics.x_scale) + 32) >> 6;
          pairs.push_back(KerningPair{int16_t(ch->second), int16_t(amount)});
        }
      }
      // The order follows the signed 16-bit value, so previous characters from 0x8000 up sort
      // before the others.
      std::sort(pairs.begin(), pairs.end(),
                [](const KerningPair& a, const KerningPair& b) { return a.previous < b.previous; });
    }
    FontGlyph* rec = NewGlyph(this, pairs.size());
    rec->ch = uint16_t(c);
    // Not in the cache yet; GlyphCache_AddGlyph sets the position when it renders the glyph.
    rec->x = rec->y = -1;
    // A glyph that fails to load keeps its record with zero sizes and advance.
    if (!le) {
      const FT_Glyph_Metrics& m = face->glyph->metrics;
      rec->w = int16_t(RoundUp26_6(m.width));
      // Height runs from the ascender line to the glyph's bottom, matching GlyphCache_AddGlyph: 20
      // + 12 - 15 = 17.
      rec->h = int16_t(RoundUp26_6(ascender + m.height - m.horiBearingY));
      rec->shift = int16_t(RoundUp26_6(m.horiAdvance));
      rec->offset = int16_t(RoundUp26_6(m.horiBearingX));
    }
    // The count is a 16-bit field, so it is capped, and the copy uses the capped count to stay in
    // step with it.
    rec->kerningCount = int16_t(std::min<size_t>(pairs.size(), 32767));
    if (!pairs.empty()) std::memcpy(rec + 1, pairs.data(), size_t(rec->kerningCount) * sizeof(KerningPair));
    m_glyphs.push_back(rec);
  }
  // The sort is stable, so the space added above stays ahead of the face's own record for code 32.
  std::stable_sort(m_glyphs.begin(), m_glyphs.end(), [](const FontGlyph* a, const FontGlyph* b) { return a->ch < b->ch; });
  m_lineHeight = RoundUp26_6(face->size->metrics.height);

  // The cache texture: at most about four cells per character.
  int64_t side = std::clamp<int64_t>(g_texturePageSize, 1, kImageMaxSide);
  const int64_t cellW = RoundUp26_6(face->size->metrics.max_advance) + 4;
  const int64_t cellH = RoundUp26_6(face->size->metrics.height) + 4;
  // The extra one is the added space. With cells of 24 x 32 and 96 codes, the limit is 4 * 97 =
  // 388 cells: side 1024 would give 1365, so it is halved to 512, which gives 341 and stops.
  const int64_t n = visited + 1;
  while (side > 1 && cellW > 0 && cellH > 0 && side * side / (cellW * cellH) > 4 * n) side /= 2;
  m_cache.spread = m_sdfSpread;
  std::vector<uint32_t> clear(size_t(side * side), kEmptyTexel);
  m_cache.texture = GR_Texture_CreateFromPixels(int(side), int(side), reinterpret_cast<uint8_t*>(clear.data()),
                                                clear.size() * 4, kCacheFormat, 0);
  m_ownTexture = m_cache.texture;
  GPUTexture* tex = GR_Texture_GetGPU(m_cache.texture);
  // The CPU copy is required as well as the texture, because glyphs are drawn into it first.
  if (!GR_Texture_Exists(m_cache.texture) || !tex || !tex->cpuCopy) {
    Error_Raise("Couldn't initialise glyph cache due to missing texture");
    return false;
  }
  m_cache.textureW = m_cache.textureH = int32_t(side);
  // -1 makes the first rendered glyph count as larger than the maximum, so that glyph triggers the
  // first layout.
  m_cache.largestW = m_cache.largestH = -1;
  m_cache.slotCount = 0;
  // One entry per glyph record, so it is sized after the last record has been added.
  m_slots.assign(m_glyphs.size(), -1);
  m_valid = true;
  return true;
}

// Returns the new font's index or -1. The unique_ptr destroys the font on failure and gives it up
// only when the table takes it.
int32_t Font_AddFile(const char* name, float size, bool bold, bool italic, int32_t first, int32_t last) {
  auto font = std::make_unique<CFontVD>();
  if (!font->LoadFreeType(name, size, bold, italic, first, last) || !font->m_valid) return -1;
  return Font_AppendSlot(font.release());
}

// ===========================================================================
// Sprite fonts
// ===========================================================================

bool CFontVD::IsSpriteFont() const { return m_sprite >= 0 && Sprite_Exists(m_sprite); }

// Pairs characters[j] with frame j, so characters without a frame are dropped. Fails when the
// sprite does not exist or has no frames or images; an empty character list is no failure and
// gives a font holding just a space.
bool CFontVD::LoadSprite(int32_t sprite, const std::vector<uint32_t>& characters, bool proportional,
                         int32_t separation) {
  Clear();
  CSprite* s = Sprite_Get(sprite);
  if (!s) {
    m_valid = false;
    return false;
  }
  const char* name = Sprite_GetName(sprite);
  m_faceName = name ? name : "";
  m_hasFaceName = true;
  if (s->m_numFrames < 1 || (!s->FrameTPE(0) && s->m_textures.empty())) {
    m_valid = false;
    return false;
  }
  m_sprite = sprite;
  size_t n = std::min<size_t>(characters.size(), size_t(s->m_numFrames));
  std::vector<uint16_t> chars;
  for (size_t j = 0; j < n; j++) chars.push_back(uint16_t(characters[j]));
  bool hasSpace = false;
  for (uint32_t c : characters) hasSpace |= uint16_t(c) == 32;
  // The added space comes last and has no frame of its own, so the loop below treats it apart. It
  // also means chars is never empty.
  if (!hasSpace) chars.push_back(32);
  n = chars.size();

  // One block serves every glyph, as sprite fonts have no kerning pairs. Sorting later reorders
  // the pointers, not the records in the block.
  auto block = std::make_unique<uint8_t[]>(n * sizeof(FontGlyph));
  int32_t widest = -999;
  bool anyNonSpace = false;
  for (size_t j = 0; j < n; j++) {
    float left = 0, top = 0, right = float(s->m_width), bottom = float(s->m_height);
    const bool appended = !hasSpace && j == n - 1;
    if (!appended && int64_t(j) < s->m_numFrames && proportional) {
      // Proportional spacing uses the cropped rectangle of the frame's texture entry for these two
      // types and the frame's computed bounds for others. Without it, the full sprite width
      // stands.
      if (s->m_type == SPRITE_BITMAP || s->m_type == SPRITE_SKELETAL) {
        if (TPE* t = s->FrameTPE(int(j))) {
          left = t->xoffset;
          right = left + t->CropWidth;
          top = t->yoffset;
          bottom = top + t->CropHeight;
        }
      } else {
        float b[4];
        s->GetFrameBounds(int(j), b);
        left = b[0], top = b[1], right = b[2], bottom = b[3];
      }
    }
    (void)top, (void)bottom;
    // The frame number j is kept in the record, so sorting by character does not lose the image.
    // With a crop starting at 6, 20 wide, and a separation of 2, the advance is 26 - 6 + 2 = 22
    // and the offset -6 takes out the blank left margin.
    FontGlyph g{chars[j], 0, 0, int16_t(j), int16_t(s->m_height), int16_t(Sprite_TruncInt(right - left + float(separation))),
                int16_t(Sprite_TruncInt(-left)), 0, 0};
    if (!appended && g.ch != 32) {
      widest = std::max<int32_t>(widest, g.shift);
      anyNonSpace = true;
    }
    std::memcpy(block.get() + j * sizeof(FontGlyph), &g, sizeof g);
    m_lineHeight = std::max<int32_t>(m_lineHeight, g.h);
  }
  // An added space has no image to measure, so it advances as far as the widest other character.
  if (!hasSpace) {
    auto* sp = reinterpret_cast<FontGlyph*>(block.get() + (n - 1) * sizeof(FontGlyph));
    sp->shift = int16_t(anyNonSpace ? widest : -999);
  }
  // The pointers must be taken before the block is moved, since block.get() is null afterwards.
  for (size_t j = 0; j < n; j++) m_glyphs.push_back(reinterpret_cast<FontGlyph*>(block.get() + j * sizeof(FontGlyph)));
  m_glyphBlocks.push_back(std::move(block));
  std::stable_sort(m_glyphs.begin(), m_glyphs.end(), [](const FontGlyph* a, const FontGlyph* b) { return a->ch < b->ch; });
  // After the sort the front record has the smallest code.
  m_first = m_glyphs.front()->ch;
  m_last = m_first + int32_t(n);
  return true;
}

namespace {

// One character per frame from `first` on; glyph tables hold 16-bit codes, so
// more than 65536 are never needed.
std::vector<uint32_t> RunOfCharacters(int32_t sprite, int32_t first) {
  // Ten frames from 48 give the codes 48 to 57. The sum is done in 64 bits so a large `first`
  // cannot overflow. A missing sprite gives an empty list, and LoadSprite then rejects the sprite
  // itself.
  std::vector<uint32_t> chars;
  const CSprite* s = Sprite_Get(sprite);
  int64_t frames = s ? std::min<int64_t>(s->m_numFrames, 65536) : 0;
  for (int64_t i = 0; i < frames; i++) chars.push_back(uint32_t(int64_t(first) + i));
  return chars;
}

// Utf8_GetChar moves p past each character it decodes, which is what advances the loop. Null text
// counts as an empty list.
std::vector<uint32_t> DecodeCharacters(const char* text) {
  std::vector<uint32_t> chars;
  if (!text) return chars;
  for (const char* p = text; *p;) chars.push_back(Utf8_GetChar(&p));
  return chars;
}

int32_t AddSpriteFont(int32_t sprite, const std::vector<uint32_t>& chars, bool proportional, int32_t separation) {
  auto font = std::make_unique<CFontVD>();
  if (!font->LoadSprite(sprite, chars, proportional, separation) || !font->m_valid) return -1;
  return Font_AppendSlot(font.release());
}

// The new font is loaded completely before the slot is touched, so a bad sprite or index leaves
// the existing font in place.
bool ReplaceSpriteFont(int32_t index, int32_t sprite, const std::vector<uint32_t>& chars, bool proportional,
                       int32_t separation) {
  if (index < 0 || index >= Font_Count()) return false;
  auto font = std::make_unique<CFontVD>();
  if (!font->LoadSprite(sprite, chars, proportional, separation) || !font->m_valid) return false;
  Font_ReplaceSlot(index, font.release());
  return true;
}

}  // namespace

int32_t Font_AddSprite(int32_t sprite, int32_t first, bool proportional, int32_t separation) {
  return AddSpriteFont(sprite, RunOfCharacters(sprite, first), proportional, separation);
}

int32_t Font_AddSpriteExt(int32_t sprite, const char* characters, bool proportional, int32_t separation) {
  return AddSpriteFont(sprite, DecodeCharacters(characters), proportional, separation);
}

bool Font_ReplaceSprite(int32_t index, int32_t sprite, int32_t first, bool proportional, int32_t separation) {
  return ReplaceSpriteFont(index, sprite, RunOfCharacters(sprite, first), proportional, separation);
}

bool Font_ReplaceSpriteExt(int32_t index, int32_t sprite, const char* characters, bool proportional,
                           int32_t separation) {
  return ReplaceSpriteFont(index, sprite, DecodeCharacters(characters), proportional, separation);
}

// ===========================================================================
// System font folders
// ===========================================================================

namespace {

// The order of the list decides which file wins when several folders hold the same name: the
// user's folders come before the shared ones.
std::vector<std::string> FontRoots() {
  std::vector<std::string> roots;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome) roots.push_back(std::string(dataHome) + "/fonts");
  else if (home && *home) roots.push_back(std::string(home) + "/.local/share/fonts");
  if (home && *home) roots.push_back(std::string(home) + "/.fonts");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  size_t at = 0;
  // Empty parts of the list are skipped: "/a::/b" gives "/a/fonts" and "/b/fonts". Stepping past
  // the end of the list is what ends the loop.
  while (at <= list.size()) {
    size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) roots.push_back(list.substr(at, end - at) + "/fonts");
    at = end + 1;
  }
  return roots;
}

// The path of the first file called `name` in the font trees, or "".
std::string FindInTrees(const std::string& name) {
  namespace fs = std::filesystem;
  for (const std::string& root : FontRoots()) {
    // The error-code overloads keep missing or unreadable folders from throwing; a root that fails
    // is passed over and the next one is tried.
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    int seen = 0;
    for (; !ec && it != end && seen < kFontTreeEntries; it.increment(ec), seen++) {
      // Entries directly in the root have depth 0, so folders at depth 8 are listed but not
      // entered.
      if (it.depth() >= kFontTreeDepth) it.disable_recursion_pending();
      // The name must match exactly, including case. An error from is_regular_file does not end
      // the walk, because increment() sets ec afresh before the loop tests it.
      if (it->path().filename() == name && it->is_regular_file(ec)) return it->path().string();
    }
  }
  return {};
}

// The system font path for a name (the name, then the name with ".ttf"); ""
// when neither exists. Names with folder parts are refused: the name only
// picks a file inside the font folders.
std::string SystemFontPath(const char* name) {
  if (!name || !*name || std::strchr(name, '/') || std::strchr(name, '\\') || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return {};
  // Leaves room for ".ttf" and a terminator: 2043 characters pass, 2044 are refused.
  if (std::strlen(name) + 4 >= kSystemPathBytes) return {};
  std::string path = FindInTrees(name);
  // The plain name is tried in every root first, so "Sans" in the last root is chosen over
  // "Sans.ttf" in the first.
  if (path.empty()) path = FindInTrees(std::string(name) + ".ttf");
  return path;
}

}  // namespace

// Walks the font folders on every call, as no result is remembered; costly to call often.
bool Font_SystemFontExists(const char* name) { return !SystemFontPath(name).empty(); }

// `found` must not be null. It turns true only after the bytes are copied, so a file that is
// located but cannot be read counts as not found.
std::vector<uint8_t> Font_ReadSystemFont(const char* name, bool* found) {
  std::vector<uint8_t> bytes;
  *found = false;
  std::string path = SystemFontPath(name);
  if (path.empty()) return bytes;
  int32_t size = 0;
  uint8_t* data = LoadSave_ReadWholeFile(path.c_str(), &size);
  if (!data) return bytes;
  bytes.assign(data, data + std::max(size, 0));
  MEM_FREE(data);
  *found = true;
  return bytes;
}
