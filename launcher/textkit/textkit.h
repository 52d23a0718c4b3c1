// The text kit: draws and measures texts written in the kit's markup
// (markup.h) with the engine's fonts. It keeps the fonts it knows (by name,
// with their bold and italic variants), a default font, a cache of text
// elements, and lays a parsed text out into lines of placed glyphs and in-line
// sprites, then draws them with their colours, alpha, scale and effects.
//
// It reaches fonts, sprites and the draw calls only through TextKitBackend, a
// small interface of its own: the engine's font and draw modules fill it at
// start-up (TextKit_SetBackend), tests put a recording one in. Without a
// backend nothing is measured or drawn (every glyph counts as missing).
//
// Scripts reach it through the compiled entries of textkit_entries.h. Errors:
// warnings are traced to the debug output and drawing goes on; a fatal markup
// error either ends the run through the run-time error path (the default) or,
// while TextKit_SetFatalTraced is on, is traced and its tag dropped. Main
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/textkit/markup.h"

// Metrics of one glyph at scale 1, in pixels.
struct TextKitGlyph {
  float advance = 0;  // pen movement
  float width = 0;
  float height = 0;
};

class TextKitBackend {
 public:
  virtual ~TextKitBackend() = default;
  // Names of the fonts the data file holds, in font order.
  virtual std::vector<std::string> FontNames() = 0;
  // The engine's font index of a name, or -1.
  virtual int32_t FontFind(const std::string& name) = 0;
  // A glyph of a font; false when the font lacks it.
  virtual bool Glyph(int32_t font, uint32_t codepoint, TextKitGlyph* out) = 0;
  // Height of a line of the font at scale 1.
  virtual float LineHeight(int32_t font) = 0;
  // Sprite and sound assets by name, -1 when none.
  virtual int32_t SpriteFind(const std::string& name) = 0;
  virtual int32_t SoundFind(const std::string& name) = 0;
  // Size of a sprite's frame and its frame count; false for no sprite.
  virtual bool SpriteSize(int32_t sprite, float* width, float* height, int32_t* frames) = 0;
  // Size of a surface; false when it does not exist.
  virtual bool SurfaceSize(int32_t surface, float* width, float* height) = 0;
  // Draws: positions are the top-left corner of the glyph cell, sprite frame
  // or surface; colours are the runtime's colour numbers.
  virtual void DrawGlyph(int32_t font, uint32_t codepoint, float x, float y, float xscale, float yscale,
                         float angle, uint32_t colour, float alpha) = 0;
  virtual void DrawSprite(int32_t sprite, int32_t frame, float x, float y, float xscale, float yscale,
                          uint32_t colour, float alpha) = 0;
  virtual void DrawSurface(int32_t surface, float x, float y, float xscale, float yscale, uint32_t colour,
                           float alpha) = 0;
  // Milliseconds of the game clock, for effects and sprite animation.
  virtual double TimeMs() = 0;
};

// The backend in use (not owned; null: none).
void TextKit_SetBackend(TextKitBackend* backend);
TextKitBackend* TextKit_Backend();

// ---------------------------------------------------------------------------
// Fonts
// ---------------------------------------------------------------------------

// Registers the backend's fonts (the data file's); the first becomes the
// default font. Also clears the element cache. Start-up, after the fonts load.
void TextKit_Start();
// Forgets fonts, styles, macros and cached elements.
void TextKit_Reset();
// Adds one font by its engine name; the first added becomes the default.
void TextKit_AddFont(const std::string& name);
// Names the style variants of a family ("" leaves a style unset).
void TextKit_SetFontStyles(const std::string& family, const std::string& bold, const std::string& italic,
                           const std::string& boldItalic);
bool TextKit_FontExists(const std::string& name);
// The kit's default font name ("" before any font is known).
const std::string& TextKit_DefaultFont();

// A macro: [name,args...] is replaced by what it returns.
using TextKitMacro = std::string (*)(const std::vector<std::string>& args);
void TextKit_AddMacro(const std::string& name, TextKitMacro macro);

// On: fatal markup errors are traced and their tags dropped (for texts that
// come from outside). Off (default): they end the run.
void TextKit_SetFatalTraced(bool on);

// Items that lie wholly outside the rows [top, bottom) of the draw target are
// not drawn (a long text drawn into a small view draws only what shows).
// TextKit_ClearDrawBand draws everything again.
void TextKit_SetDrawBand(float top, float bottom);
void TextKit_ClearDrawBand();

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

// One placed item, relative to the draw point.
struct TextKitPlaced {
  int32_t item = 0;   // index into the parse's items
  float x = 0, y = 0;
  float width = 0, height = 0;
};

struct TextKitLayout {
  std::vector<TextKitPlaced> placed;
  float width = 0;   // widest line
  float height = 0;  // sum of line heights
};

// Lays out a parse: lines broken at line breaks, each line aligned by its own
// in-line alignment or else halign (0 left, 1 centre, 2 right of the draw
// point), the block moved up by the valign (0 top, 1 middle, 2 bottom) or the
// in-line vertical alignment.
TextKitLayout TextKit_Layout(const MarkupResult& parse, int32_t halign, int32_t valign);

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

class TextKitElement {
 public:
  explicit TextKitElement(std::string text) : text_(std::move(text)) {}

  void Align(int32_t halign, int32_t valign) {
    halign_ = halign;
    valign_ = valign;
  }
  void StartingFormat(const std::string& font, uint32_t colour);
  void Blend(uint32_t colour, float alpha) {
    blendColour_ = colour;
    blendAlpha_ = alpha;
  }
  // Only the first n items are drawn; negative: all.
  void Reveal(int32_t n) { reveal_ = n; }
  void Draw(float x, float y);
  // Height of the laid-out first page.
  float Height();
  // Width of the widest line.
  float Width();

  const MarkupResult& Parse();
  const TextKitLayout& Layout();
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string font_;
  uint32_t colour_ = 0xFFFFFF;
  int32_t halign_ = 0, valign_ = 0;
  uint32_t blendColour_ = 0xFFFFFF;
  float blendAlpha_ = 1.0f;
  int32_t reveal_ = -1;
  // The parse and layout for the current font, colour and alignment.
  std::unique_ptr<MarkupResult> parse_;
  std::unique_ptr<TextKitLayout> layout_;
  std::string parsedFont_;
  uint32_t parsedColour_ = 0;
  int32_t laidH_ = -1, laidV_ = -1;
};

// The cached element of a text and cache key, made when new. The reference
// stays valid until the next call of TextKit_Element or TextKit_Reset.
TextKitElement& TextKit_Element(const std::string& text, const std::string& cacheKey);
// Elements in the cache.
size_t TextKit_CachedElementCount();
