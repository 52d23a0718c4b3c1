// Fonts: the font object CFontVD shared by the four kinds of font (data-file
// fonts read from the FONT chunk, file fonts rasterised by FreeType into a
// per-font glyph cache, sprite fonts whose glyphs are sprite frames, and the
// built-in font held in the program), the glyph record with its kerning pairs,
// the font table that scripts address by index, and the FreeType library with
// its current distance-field spread.
//
// The module is cut into: the model, glyph lookup, table, chunk reader and the
// built-in font (font.cpp), file fonts with their glyph cache, sprite fonts and
// the system font search (font_file.cpp), and signed-distance rendering with
// the font effects (font_sdf.cpp). Text layout and drawing live in
// text_layout.* and text_draw.*. Main thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chunk_view.h"
#include "gfx/texture_table.h"

class QZObjectBase;
struct RValue;

// ---------------------------------------------------------------------------
// Glyph records
// ---------------------------------------------------------------------------

#pragma pack(push, 1)
// A kerning pair: when the glyph follows `previous`, the pen moves by `amount`.
struct KerningPair {
  int16_t previous;
  int16_t amount;
};
// One glyph, 18 bytes, followed in memory by its `kerningCount` pairs. The
// same layout lies in the data file, so data-file glyphs are read in place.
struct FontGlyph {
  uint16_t ch;       // UTF-16 code unit
  int16_t x, y;      // cell on the page (file fonts: in the cache; -1, -1 = not cached)
  int16_t w;         // cell width; sprite fonts: the frame
  int16_t h;         // cell height
  int16_t shift;     // pen advance after the glyph
  int16_t offset;    // pen to the cell's left edge
  int16_t yoffset;   // line top to the cell's top edge
  int16_t kerningCount;
  const KerningPair* Pairs() const { return reinterpret_cast<const KerningPair*>(this + 1); }
};
#pragma pack(pop)
static_assert(sizeof(FontGlyph) == 18, "glyph records are 18 bytes");
static_assert(sizeof(KerningPair) == 4, "kerning pairs are 4 bytes");

// The white vertical rectangle drawn for characters a font lacks.
constexpr int32_t kFallbackGlyphChar = 0x25AF;

// The kerning amount of `glyph` after character `previous` (0 without a pair).
int32_t FontGlyph_Kerning(const FontGlyph* glyph, int32_t previous);

// ---------------------------------------------------------------------------
// Effects (signed-distance fonts)
// ---------------------------------------------------------------------------

struct FontEffectParams {
  bool enabled = false;
  float thickness = 0.0f;            // -32 .. 32
  uint32_t coreColour = 0xFFFFFFFF;
  float coreAlpha = 1.0f;
  bool glowEnable = false;
  float glowStart = 0.0f;            // 0 .. 64
  float glowEnd = 32.0f;             // 0 .. 64
  uint32_t glowColour = 0xFFFFFFFF;
  float glowAlpha = 1.0f;
  bool outlineEnable = false;
  float outlineDistance = 1.0f;      // 0 .. 64
  uint32_t outlineColour = 0xFFFFFFFF;
  float outlineAlpha = 1.0f;
  bool dropShadowEnable = false;
  float dropShadowSoftness = 0.0f;   // 0 .. 64
  float dropShadowOffsetX = 0.0f;    // unclamped
  float dropShadowOffsetY = 0.0f;
  uint32_t dropShadowColour = 0xFF000000;
  float dropShadowAlpha = 1.0f;
};

// ---------------------------------------------------------------------------
// Glyph cache (file fonts)
// ---------------------------------------------------------------------------

struct GlyphCacheSlot {
  GlyphCacheSlot* next = nullptr;
  GlyphCacheSlot* prev = nullptr;
  FontGlyph* glyph = nullptr;  // the glyph it holds, or null
  int32_t x = 0, y = 0;        // cell position (the glyph image starts there)
  uint64_t frame = 0;          // frame in which its glyph was last looked up
};

struct FT_FaceRec_;
struct GlyphCache {
  // The slots of the current layout; the list links point into it, and a
  // layout replaces it whole (slot numbers held elsewhere are then checked
  // against the glyph they should hold, never followed blindly).
  std::vector<GlyphCacheSlot> pool;
  GlyphCacheSlot* head = nullptr;  // filled most recently
  GlyphCacheSlot* tail = nullptr;  // filled longest ago: the next to be reused
  FT_FaceRec_* face = nullptr;     // owned
  int32_t texture = -1;            // texture index (also the font's own texture)
  int32_t slotCount = 0;
  int32_t largestW = -1, largestH = -1;  // -1 until the first glyph is rendered
  int32_t textureW = 0, textureH = 0;
  int32_t padX = 2, padY = 2;
  bool sdf = false;   // cached images are distance fields
  int32_t spread = 8; // spread the cached images were rendered with
  // Statistics for tests and benchmarks.
  int64_t renders = 0;  // glyphs rasterised
  int64_t layouts = 0;  // times the cells were laid out again
};

// ---------------------------------------------------------------------------
// The font object
// ---------------------------------------------------------------------------

class CFontVD {
 public:
  CFontVD();
  virtual ~CFontVD();
  CFontVD(const CFontVD&) = delete;
  CFontVD& operator=(const CFontVD&) = delete;

  // Frees everything the font owns and sets the construction defaults.
  void Clear();
  // Fills the font from the FONT entry at absolute image `offset`; false when
  // the entry, a glyph or a text lies outside the image, or a glyph's cell
  // lies outside the page entry.
  bool LoadFromChunk(const ChunkView& chunk, uint32_t offset, int32_t version, std::string* name);

  // Glyph lookup with the U+25AF fallback; `load` renders a file font's glyph
  // into its cache and stamps the slot with the current frame.
  FontGlyph* GetGlyph(int32_t c, bool load);
  int32_t GetShift(int32_t c);
  int32_t GetShiftKerned(int32_t previous, int32_t c);
  int32_t GetLineHeight() const;
  // The page entry (as a pointer value) or the own texture index.
  intptr_t GetTexture() const;
  // The texture index glyphs are drawn from (page entry's or own), -1 when none.
  int32_t TextureIndex() const;

  bool IsFreeType() const { return !m_slots.empty(); }
  bool IsSDF() const { return m_sdfEnabled; }
  bool IsSpriteFont() const;
  int32_t GetSpread() const { return m_sdfSpread; }

  // Measuring (text_layout.cpp).
  int32_t MeasureLine(const uint32_t* line, float spacing);
  float MeasurePrefix(const uint32_t* line, int64_t n, float spacing);

  // Line drawing (text_draw.cpp). Colours are 24-bit, alpha 0..1.
  void DrawLine(float x, float y, const uint32_t* line, uint32_t colour, float alpha);
  void DrawLineColour(float x, float y, const uint32_t* line, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                      float alpha);
  void DrawLineSpaced(float x, float y, const uint32_t* line, uint32_t colour, float alpha, float spacing,
                      float justify, bool baseline);
  void DrawLineTransformed(float x, float y, const uint32_t* line, float sx, float sy, float angle,
                           uint32_t colour, float alpha);
  void DrawLineTransformedColour(float x, float y, const uint32_t* line, float sx, float sy, float angle,
                                 uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha);

  // File fonts (font_file.cpp).
  bool LoadFreeType(const char* fileName, float size, bool bold, bool italic, int32_t first, int32_t last);
  bool LoadSprite(int32_t sprite, const std::vector<uint32_t>& characters, bool proportional, int32_t separation);
  // Signed-distance switches of file fonts (font_sdf.cpp).
  void SetSDFEnabled(bool enable);
  void SetSpread(int32_t spread);

  // ---- fields ----
  std::string m_faceName;
  bool m_hasFaceName = false;
  TPE* m_tpe = nullptr;               // into the data file, or &m_ownTpe
  TPE m_ownTpe{};                     // the built-in font's entry
  bool m_ownsTpe = false;
  std::vector<FontGlyph*> m_glyphs;   // sorted by ch
  std::vector<std::unique_ptr<uint8_t[]>> m_glyphBlocks;  // owned glyph records
  std::vector<uint8_t> m_fileBytes;   // file fonts: the face's bytes
  GlyphCache m_cache;
  std::vector<int32_t> m_slots;       // file fonts: pool slot per glyph (-1 none); marks a file font
  float m_size = 12.0f;
  int32_t m_ascenderOffset = 0;
  int32_t m_ascender = 0;
  int32_t m_sdfSpread = 8;
  FontEffectParams m_effects;
  int32_t m_charset = 0;
  int32_t m_antialias = 0;
  int32_t m_first = 32;
  int32_t m_last = 128;
  int32_t m_sprite = -1;
  int32_t m_pageW = 0, m_pageH = 0;
  int32_t m_lineHeight = 0;
  int32_t m_ownTexture = -1;
  float m_scaleX = 1.0f, m_scaleY = 1.0f;
  bool m_bold = false, m_italic = false;
  bool m_valid = true;
  bool m_sdfEnabled = false;

 private:
  FontGlyph* Find(int32_t c, size_t* index) const;
  FontGlyph* Lookup(int32_t c, bool load);
};

// ---------------------------------------------------------------------------
// The font table
// ---------------------------------------------------------------------------

int32_t Font_Count();
bool Font_Exists(int32_t index);
CFontVD* Font_Get(int32_t index);
// Whether the page entry is a live font's (font_get_texture hands it out):
// the validator draw_primitive_begin_texture asks about entries it does not
// know (Graphics_SetTpeValidator).
bool Font_IsKnownTPE(const TPE* entry);
const char* Font_GetName(int32_t index);
int32_t Font_FindByName(const char* name);
void Font_ListIndices(std::vector<int32_t>* out);
bool Font_Delete(int32_t index);
// The live slots as a pointer table (for the reference getter's slot check).
CFontVD* const* Font_Slots();

// The FONT chunk reader; `version` is the data file's format version (the
// GEN8 version byte). False for a damaged chunk.
bool Font_LoadChunk(const ChunkView& chunk, int32_t version);
// Starts a data-file load: FreeType is initialised, the spread read, the
// table emptied. Font_Shutdown also frees every font's own texture first.
void Font_Reset();
void Font_Shutdown();

// Run-time additions (font_file.cpp).
int32_t Font_AddFile(const char* name, float size, bool bold, bool italic, int32_t first, int32_t last);
int32_t Font_AddSprite(int32_t sprite, int32_t first, bool proportional, int32_t separation);
int32_t Font_AddSpriteExt(int32_t sprite, const char* characters, bool proportional, int32_t separation);
bool Font_ReplaceSprite(int32_t index, int32_t sprite, int32_t first, bool proportional, int32_t separation);
bool Font_ReplaceSpriteExt(int32_t index, int32_t sprite, const char* characters, bool proportional,
                           int32_t separation);
// font_add_enable_aa and font_texture_page_size.
void Font_SetAddAntialias(bool on);
bool Font_GetAddAntialias();
void Font_SetTexturePageSize(int64_t size);
int64_t Font_GetTexturePageSize();

// The system font folders: the XDG data folders' "fonts" trees. A name is a
// plain file name (no folder parts); ".ttf" is tried when the name alone is
// not found.
bool Font_SystemFontExists(const char* name);
std::vector<uint8_t> Font_ReadSystemFont(const char* name, bool* found);

// The built-in font (text_layout.cpp creates it on first need).
CFontVD* Font_CreateBuiltin();

// The FreeType library (null when it failed to start) and the spread last
// given to or read from its distance-field renderer.
struct FT_LibraryRec_;
FT_LibraryRec_* Font_FreeTypeLibrary();
int32_t Font_CurrentSpread();
void Font_SetCurrentSpread(int32_t spread);

// The frame number glyph-cache slots are stamped with: the profiler's frame
// counter through a hook; without one the vertex batcher's frame count.
using FontFrameCounter = uint64_t (*)();
void Font_SetFrameCounter(FontFrameCounter counter);
uint64_t Font_FrameNumber();

// Glyph cache operations (font_file.cpp).
void GlyphCache_Layout(GlyphCache* cache);
// The pool number of the slot used, or -1 when there are no slots.
int32_t GlyphCache_AddGlyph(GlyphCache* cache, FontGlyph* glyph, uint64_t frame, bool antialias);
// Releases the face, the texture and the slots.
void GlyphCache_Free(GlyphCache* cache);

// ---------------------------------------------------------------------------
// Signed-distance drawing and effects (font_sdf.cpp)
// ---------------------------------------------------------------------------

// The distance threshold of d pixels at spread s, clamped to 0.001 .. 0.9999.
float SDF_Threshold(float d, float spread);
void SDF_InitShaders();
bool SDF_HasShadowPass(const CFontVD* font, const FontEffectParams* settings);
void SDF_BeginDraw(CFontVD* font, bool shadowPass, const FontEffectParams* settings);
void SDF_EndDraw();
// The active SDF shader kind: -1 none, 0 plain, 1 effect, 2 blur.
int32_t SDF_ActiveKind();
void FontEffects_FromStruct(FontEffectParams* params, QZObjectBase* object);
// A new struct of the effect settings in `result`.
void FontEffects_ToStruct(const FontEffectParams& params, RValue* result);
