// The font object, glyph lookup, the font table, the FONT chunk reader and the
// built-in font.
#include "drawing/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/byte_reader.h"
#include "base/console.h"
#include "drawing/font_builtin_data.h"
#include "drawing/sprite.h"
#include "gfx/vertex_batch.h"

namespace {

// FreeType's distance-field spread before it was ever read.
constexpr int32_t kDefaultSpread = 8;
// The FONT entry layout changes at this format version.
constexpr int32_t kEntryLayoutVersion = 17;
// Size of one glyph record, 18 bytes. It is both the length checked against the file and the step
// between records in the built-in font's block.
constexpr uint32_t kGlyphBytes = sizeof(FontGlyph);
// Bytes of a page entry that must lie inside the image before LoadFromChunk points m_tpe at it.
constexpr uint32_t kTpeBytes = 22;

// The three lists run in parallel: entry i of each describes font i, so code that grows, empties
// or resets one must do the same to the others.
std::vector<CFontVD*> g_fonts;        // owned; null for an empty slot
std::vector<std::string> g_names;     // "" with g_hasName false for no name
std::vector<bool> g_hasName;
// Created by the first Font_Reset that succeeds and reused by later ones.
FT_Library g_library = nullptr;
int32_t g_currentSpread = kDefaultSpread;
FontFrameCounter g_frameCounter = nullptr;

// Null slots need no test, since deleting a null pointer does nothing. Pointers from Font_Get and
// Font_Slots dangle afterwards.
void DestroyAll() {
  for (CFontVD* f : g_fonts) delete f;
  g_fonts.clear();
  g_names.clear();
  g_hasName.clear();
}

}  // namespace

// ===========================================================================
// Glyphs and kerning
// ===========================================================================

int32_t FontGlyph_Kerning(const FontGlyph* glyph, int32_t previous) {
  // Binary search over the pairs stored right behind the glyph, so they must be in ascending order
  // of `previous`. With pairs for 65, 84 and 86, a search for 86 tries 84 first, moves lo to 2 and
  // hits there.
  if (!glyph || glyph->kerningCount <= 0) return 0;
  const KerningPair* pairs = glyph->Pairs();
  int32_t lo = 0, hi = glyph->kerningCount - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    KerningPair p;
    // The pairs follow an 18-byte record at whatever address the file gave it, so each one is
    // copied out instead of being read as aligned data.
    std::memcpy(&p, pairs + mid, sizeof p);
    if (p.previous == previous) return p.amount;
    // Equality has already returned above, so this branch only sees a larger `previous`.
    if (previous >= p.previous) lo = mid + 1;
    else hi = mid - 1;
  }
  return 0;
}

// ===========================================================================
// CFontVD
// ===========================================================================

CFontVD::CFontVD() {
  // Clear leaves the spread alone, so the value taken here survives it, and LoadFromChunk keeps it
  // for entries too old to carry their own.
  m_sdfSpread = g_currentSpread;
  Clear();
}

CFontVD::~CFontVD() { Clear(); }

void CFontVD::Clear() {
  m_faceName.clear();
  m_hasFaceName = false;
  m_fileBytes.clear();
  m_fileBytes.shrink_to_fit();
  // A file font's own texture is its cache texture, which the cache frees.
  if (m_ownTexture >= 0 && m_ownTexture != m_cache.texture) GR_Texture_Free(m_ownTexture);
  // Runs after the texture test above, which needs the cache's texture index while it is still
  // set.
  GlyphCache_Free(&m_cache);
  m_cache = GlyphCache{};
  m_glyphs.clear();
  m_glyphBlocks.clear();
  m_slots.clear();
  // Only the built-in font's entry belongs to the font. An entry in the data file is merely
  // pointed at, so its texture is left alone here.
  if (m_ownsTpe) {
    if (TPE_Texture(&m_ownTpe) >= 0) GR_Texture_Free(TPE_Texture(&m_ownTpe));
    TPE_Forget(&m_ownTpe);
  }
  m_ownsTpe = false;
  m_tpe = nullptr;
  m_scaleX = m_scaleY = 1.0f;
  m_size = 12.0f;
  m_ascenderOffset = 0;
  m_ascender = 0;
  m_bold = m_italic = false;
  m_first = 32;
  m_last = 128;
  m_valid = true;
  m_sprite = -1;
  m_lineHeight = 0;
  m_ownTexture = -1;
  m_pageW = m_pageH = 0;
  m_effects.outlineColour = 0xFFFFFFFF;
}

// Binary search by character, which relies on m_glyphs being in ascending order of ch. `index` is
// written only on a hit. An empty table starts with hi at -1 and returns null at once, and a code
// above 0xFFFF can't match a 16-bit ch.
FontGlyph* CFontVD::Find(int32_t c, size_t* index) const {
  int32_t lo = 0, hi = int32_t(m_glyphs.size()) - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    FontGlyph* g = m_glyphs[size_t(mid)];
    if (int32_t(g->ch) == c) {
      *index = size_t(mid);
      return g;
    }
    if (c >= int32_t(g->ch)) lo = mid + 1;
    else hi = mid - 1;
  }
  return nullptr;
}

// The recursion is at most one level deep: a missing character retries with the fallback, and a
// missing fallback gives null. From then on the fallback glyph's own slot is the one loaded and
// stamped.
FontGlyph* CFontVD::Lookup(int32_t c, bool load) {
  size_t index = 0;  // the glyph's position in the sorted table, which gives its slot entry
  FontGlyph* g = Find(c, &index);
  if (!g) return c != kFallbackGlyphChar ? Lookup(kFallbackGlyphChar, load) : nullptr;
  // Glyphs with an empty cell, such as a space, have no image to render and take no slot.
  if (load && IsFreeType() && g->w > 0 && g->h > 0) {
    uint64_t frame = Font_FrameNumber();
    if (g->x == -1 && g->y == -1) {
      // m_slots runs parallel to m_glyphs, so the position found in one indexes the other.
      m_slots[index] = GlyphCache_AddGlyph(&m_cache, g, frame, m_antialias != 0);
    }
    int32_t s = m_slots[index];
    // The remembered slot may since have been given to another glyph or dropped by a new layout.
    // Stamping it without this test would mark the wrong glyph as recently used.
    if (s >= 0 && size_t(s) < m_cache.pool.size() && m_cache.pool[size_t(s)].glyph == g) {
      m_cache.pool[size_t(s)].frame = frame;
    }
  }
  return g;
}

FontGlyph* CFontVD::GetGlyph(int32_t c, bool load) { return Lookup(c, load); }

// Passes load = false, so measuring text neither renders glyphs nor disturbs the cache. Gives 0
// when even the fallback is missing.
int32_t CFontVD::GetShift(int32_t c) {
  const FontGlyph* g = GetGlyph(c, false);
  return g ? g->shift : 0;
}

// The kerning comes from the glyph actually found, so for a missing character the fallback's own
// pairs apply.
int32_t CFontVD::GetShiftKerned(int32_t previous, int32_t c) {
  const FontGlyph* g = GetGlyph(c, false);
  return g ? g->shift + FontGlyph_Kerning(g, previous) : 0;
}

// Scales come from the data file: any float, NaN included, truncates safely.
int32_t CFontVD::GetLineHeight() const { return Sprite_TruncInt(float(m_lineHeight) * m_scaleY); }

// Compares addresses only and never reads through `entry`, so a stale or made-up pointer can be
// passed in.
bool Font_IsKnownTPE(const TPE* entry) {
  if (entry == nullptr) return false;
  for (const CFontVD* f : g_fonts)
    if (f != nullptr && f->m_tpe == entry) return true;
  return false;
}

intptr_t CFontVD::GetTexture() const { return m_tpe ? reinterpret_cast<intptr_t>(m_tpe) : m_ownTexture; }

int32_t CFontVD::TextureIndex() const { return m_tpe ? TPE_Texture(m_tpe) : m_ownTexture; }

// ===========================================================================
// The FONT chunk
// ===========================================================================

bool CFontVD::LoadFromChunk(const ChunkView& chunk, uint32_t offset, int32_t version, std::string* name) {
  // A reused object starts from defaults. A later failure leaves the font partly filled, so the
  // caller must discard it, as Font_LoadChunk does.
  Clear();
  ByteReader file(chunk.image, chunk.imageSize);
  ByteReader r = file.At(offset);
  if (!file.Ok()) return false;
  const bool modern = version >= kEntryLayoutVersion;
  const char* assetName = r.Text();
  const char* face = r.Text();
  float size = modern ? r.F32() : float(r.S32());
  // Declarators in one declaration are initialised left to right, so these reads follow the file
  // order. Reordering them would swap fields.
  uint32_t bold = r.U32(), italic = r.U32(), rangeWord = r.U32(), last = r.U32(), tpeOffset = r.U32();
  float sx = r.F32(), sy = r.F32();
  // Entries older than the layout change lack these four words and keep the values set here.
  int32_t ascenderOffset = 0, ascender = 0, spread = m_sdfSpread, lineHeight = 0;
  if (modern) {
    ascenderOffset = r.S32();
    ascender = r.S32();
    spread = r.S32();
    lineHeight = r.S32();
  }
  uint32_t count = r.Count(4);
  // One test covers all the reads above, and no field is filled from them before it passes.
  if (!r.Ok()) return false;

  if (tpeOffset != 0) {
    if (!file.At(tpeOffset, kTpeBytes).Ok()) return false;
    // The entry is used in place, as are the glyph records below, so the chunk image must outlive
    // the font.
    m_tpe = reinterpret_cast<TPE*>(chunk.image + tpeOffset);
  }
  // The newer layout may hold a negative size, of which only the magnitude is kept: -16.0 becomes
  // 16.0.
  m_size = modern ? std::fabs(size) : size;
  if (modern) {
    m_ascenderOffset = ascenderOffset;
    m_ascender = ascender;
    m_sdfSpread = spread;
    m_sdfEnabled = spread > 0;
  }
  m_bold = bold != 0;
  m_italic = italic != 0;
  // One word packs three fields. For 0x03010020 the low half gives first = 32, the next byte
  // charset = 1 and the top byte antialias = 3 - 1 = 2. A zero in either upper byte means not
  // given and leaves that field as it was.
  m_first = int32_t(rangeWord & 0xFFFF);
  if ((rangeWord >> 16 & 0xFF) != 0) m_charset = int32_t(rangeWord >> 16 & 0xFF);
  if ((rangeWord >> 24) != 0) m_antialias = int32_t(rangeWord >> 24) - 1;
  m_last = int32_t(last);
  // The page size is needed before the glyph loop, which checks each cell against it.
  if (m_tpe) {
    TPE t;
    std::memcpy(&t, m_tpe, sizeof t);
    m_pageW = t.w;
    m_pageH = t.h;
  }
  m_scaleX = sx;
  m_scaleY = sy;
  if (modern) m_lineHeight = lineHeight;

  m_glyphs.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t at = r.U32();
    ByteReader g = file.At(at, kGlyphBytes);
    if (!r.Ok() || !file.Ok()) return false;
    FontGlyph head;
    std::memcpy(&head, g.Begin(), kGlyphBytes);
    // The kerning pairs must lie in the file too.
    if (head.kerningCount < 0 || !file.At(at, kGlyphBytes + uint64_t(head.kerningCount) * 4).Ok()) return false;
    // A cell outside its page would sample beyond the glyph image.
    if (m_tpe && head.w > 0 && head.h > 0 &&
        (head.x < 0 || head.y < 0 || head.x + head.w > m_pageW || head.y + head.h > m_pageH))
      return false;
    m_glyphs.push_back(reinterpret_cast<FontGlyph*>(chunk.image + at));
  }
  if (face) {
    m_faceName = face;
    m_hasFaceName = true;
  }
  // Without a stored height the tallest cell serves: cells of 12, 18 and 15 give 18. Entries in
  // the older layout always come this way.
  if (m_lineHeight == 0) {
    int32_t tallest = 0;
    for (const FontGlyph* g : m_glyphs) tallest = std::max<int32_t>(tallest, g->h);
    if (!m_glyphs.empty()) m_lineHeight = tallest;
  }
  if (name) *name = assetName ? assetName : "";
  return true;
}

bool Font_LoadChunk(const ChunkView& chunk, int32_t version) {
  ByteReader r = chunk.Reader();
  uint32_t n = r.Count(4);
  if (!r.Ok()) return false;
  // Dropped only after the count has been read, so a chunk that fails there leaves the previous
  // table in place.
  DestroyAll();
  g_fonts.assign(n, nullptr);
  g_names.assign(n, std::string());
  g_hasName.assign(n, false);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t offset = r.U32();
    if (!r.Ok()) return false;
    // A zero offset leaves the slot null instead of skipping it, so later fonts keep the index
    // they have in the file.
    if (offset == 0) continue;
    auto font = std::make_unique<CFontVD>();
    std::string name;
    if (!font->LoadFromChunk(chunk, offset, version, &name)) {
      // One damaged font discards the whole table, including those already loaded.
      DestroyAll();
      return false;
    }
    g_fonts[i] = font.release();
    g_names[i] = std::move(name);
    g_hasName[i] = true;
  }
  return true;
}

// ===========================================================================
// The font table
// ===========================================================================

int32_t Font_Count() { return int32_t(g_fonts.size()); }

bool Font_Exists(int32_t index) { return index >= 0 && size_t(index) < g_fonts.size() && g_fonts[size_t(index)]; }

CFontVD* Font_Get(int32_t index) { return Font_Exists(index) ? g_fonts[size_t(index)] : nullptr; }

const char* Font_GetName(int32_t index) {
  if (!Font_Exists(index) || !g_hasName[size_t(index)]) return "<undefined>";
  // Points into the table's own string, so it must not be kept across a delete, a load or an
  // append.
  return g_names[size_t(index)].c_str();
}

// Exact match, and the lowest index wins when names repeat.
int32_t Font_FindByName(const char* name) {
  if (!name) return -1;
  for (size_t i = 0; i < g_fonts.size(); i++)
    if (g_fonts[i] && g_hasName[i] && g_names[i] == name) return int32_t(i);
  return -1;
}

// Appends to `out` without clearing it.
void Font_ListIndices(std::vector<int32_t>* out) {
  for (size_t i = 0; i < g_fonts.size(); i++)
    if (g_fonts[i]) out->push_back(int32_t(i));
}

// The slot stays behind as null, so the other fonts keep their indices.
bool Font_Delete(int32_t index) {
  if (!Font_Exists(index)) return false;
  delete g_fonts[size_t(index)];
  g_fonts[size_t(index)] = nullptr;
  g_names[size_t(index)].clear();
  g_hasName[size_t(index)] = false;
  return true;
}

CFontVD* const* Font_Slots() { return g_fonts.data(); }

// Appends a slot for a run-time font (font_file.cpp).
int32_t Font_AppendSlot(CFontVD* font) {
  g_fonts.push_back(font);
  // The font is already in the list, so size - 1 is its own index: the fourth font becomes
  // "__newfont3".
  g_names.push_back("__newfont" + std::to_string(g_fonts.size() - 1));
  g_hasName.push_back(true);
  return int32_t(g_fonts.size() - 1);
}

// Replaces the object in a slot, keeping its name (font_file.cpp).
void Font_ReplaceSlot(int32_t index, CFontVD* font) {
  // The index isn't checked here, so it must lie inside the table. The slot may be empty, but
  // `font` must not be the object already in it.
  delete g_fonts[size_t(index)];
  g_fonts[size_t(index)] = font;
}

// ===========================================================================
// Life of the table and of FreeType
// ===========================================================================

void Font_Reset() {
  // After a failed start the pointer stays null, so the next reset tries again.
  if (!g_library) {
    FT_Error e = FT_Init_FreeType(&g_library);
    if (e) {
      g_library = nullptr;
      g_pDebugConsole->Output("Error while initialising FreeType %d\n", int(e));
    }
  }
  if (g_library) {
    FT_UInt spread = 0;
    FT_Error e = FT_Property_Get(g_library, "bsdf", "spread", &spread);
    if (e) g_pDebugConsole->Output("Couldn't get SDF spread value from FreeType %d\n", int(e));
    else g_currentSpread = int32_t(spread);
  }
  // Fonts built from now on take the spread read above as their starting value.
  DestroyAll();
}

void Font_Shutdown() {
  for (CFontVD* f : g_fonts) {
    if (f && f->m_ownTexture >= 0) {
      GR_Texture_Free(f->m_ownTexture);
      // The texture has just been freed, so both records of it are set to -1. Otherwise the
      // destructors that Font_Reset triggers would free it a second time.
      if (f->m_cache.texture == f->m_ownTexture) f->m_cache.texture = -1;
      f->m_ownTexture = -1;
    }
  }
  Font_Reset();
}

FT_LibraryRec_* Font_FreeTypeLibrary() { return g_library; }
int32_t Font_CurrentSpread() { return g_currentSpread; }
void Font_SetCurrentSpread(int32_t spread) { g_currentSpread = spread; }

void Font_SetFrameCounter(FontFrameCounter counter) { g_frameCounter = counter; }
uint64_t Font_FrameNumber() { return g_frameCounter ? g_frameCounter() : VertexBuilder_Stats().frame; }

// ===========================================================================
// The built-in font
// ===========================================================================

CFontVD* Font_CreateBuiltin() {
  auto font = std::make_unique<CFontVD>();
  font->m_faceName = "Roboto Mono";
  font->m_hasFaceName = true;
  font->m_size = 11.0f;
  font->m_bold = true;
  font->m_first = 32;
  font->m_charset = 1;
  font->m_antialias = 2;
  font->m_last = 127;
  int tex = GR_Texture_CreateFromBlob(kBuiltinFontPng, int32_t(kBuiltinFontPngSize));
  const TextureEntry* e = GR_Texture_Exists(tex);
  // If the image didn't load, the page size falls back to 0 by 0 and the font is still returned.
  int16_t w = e ? e->width : 0, h = e ? e->height : 0;
  font->m_ownTpe = TPE{0, 0, w, h, 0, 0, w, h, w, h, -1};
  TPE_SetTexture(&font->m_ownTpe, tex);
  font->m_ownsTpe = true;
  // Points at a member of the same object, which holds because a CFontVD can't be copied.
  font->m_tpe = &font->m_ownTpe;
  font->m_pageW = w;
  font->m_pageH = h;
  // All records share one block of 96 * 18 = 1728 bytes, and glyph i starts at i * 18. Their
  // kerning count is 0, so nothing has to follow a record. The source table must be in ascending
  // order of ch for Find to work.
  auto block = std::make_unique<uint8_t[]>(kBuiltinFontGlyphCount * kGlyphBytes);
  int32_t tallest = 0;
  for (int i = 0; i < kBuiltinFontGlyphCount; i++) {
    const BuiltinFontGlyph& src = kBuiltinFontGlyphs[i];
    FontGlyph g{src.ch, src.x, src.y, src.w, src.h, src.shift, src.offset, 0, 0};
    std::memcpy(block.get() + size_t(i) * kGlyphBytes, &g, kGlyphBytes);
    font->m_glyphs.push_back(reinterpret_cast<FontGlyph*>(block.get() + size_t(i) * kGlyphBytes));
    tallest = std::max<int32_t>(tallest, src.h);
  }
  // Moving the owner doesn't move the block, so the pointers in m_glyphs stay valid.
  font->m_glyphBlocks.push_back(std::move(block));
  font->m_lineHeight = tallest;
  return font.release();
}
