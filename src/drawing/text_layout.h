// Text layout and measuring: the text state (current font, horizontal and
// vertical alignment, the built-in font and the font the running text routine
// resolved), UTF-8 decoding into code points, the line splitter with its
// optional wrapping that the draw_text family and string_width/height use,
// the width and height measures, and the framed layout with paragraphs, word
// wrap, spacings and justification that text elements, UI text items and
// sequence text tracks use.
//
// The draw colour and alpha belong to the draw state of the graphics
// built-ins; text reaches them through the hooks below, which that module
// installs. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CFontVD;

// ---------------------------------------------------------------------------
// Draw-state hooks
// ---------------------------------------------------------------------------

struct TextDrawStateHooks {
  uint32_t (*colour)() = nullptr;          // 24-bit draw colour; none: white
  float (*alpha)() = nullptr;              // draw alpha 0..1; none: 1
  bool (*cornerId)() = nullptr;            // corner-id switch; none: off
  void (*resetColour)() = nullptr;         // draw colour = default colour, alpha byte 255
  // Per-channel blend of two 24-bit colours; none: the same rule done here.
  uint32_t (*merge)(uint32_t c1, uint32_t c2, float amount) = nullptr;
};
void Text_SetDrawStateHooks(const TextDrawStateHooks& hooks);
uint32_t Text_DrawColour();
float Text_DrawAlpha();
bool Text_CornerId();
uint32_t Text_MergeColour(uint32_t c1, uint32_t c2, float amount);

// ---------------------------------------------------------------------------
// Text state
// ---------------------------------------------------------------------------

void GR_Text_SetFont(int32_t index);
int32_t GR_Text_GetFont();
void GR_Text_SetHAlign(int32_t value);
void GR_Text_SetVAlign(int32_t value);
int32_t GR_Text_GetHAlign();
int32_t GR_Text_GetVAlign();
// The font of the running text routine: the current font when live, else the
// built-in font (made on first need).
CFontVD* Text_ResolveFont();
CFontVD* Text_ResolvedFont();
// Current font none, alignments 0, draw colour and alpha reset.
void Text_ResetState();
// Destroys the built-in font, then resets.
void Text_Shutdown();

// ---------------------------------------------------------------------------
// Code points
// ---------------------------------------------------------------------------

// Code points before the first 0 of a code-point buffer.
int64_t Utf32_Length(const uint32_t* text);
// Decodes UTF-8 into code points followed by a 0. A sequence that is cut
// short or whose continuation bytes are wrong becomes U+25AF (drawn as the
// fallback glyph) and decoding goes on at the next byte; nothing is read past
// the terminator.
void Text_Decode(const char* text, std::vector<uint32_t>* out);
// The code points where wrapping may break.
bool Text_IsBreakSpace(uint32_t c);

// ---------------------------------------------------------------------------
// Splitting and measuring
// ---------------------------------------------------------------------------

// Lines of a text: each a 0-terminated run of the shared code-point buffer.
struct TextLines {
  std::vector<uint32_t> buffer;
  std::vector<size_t> starts;
  size_t Count() const { return starts.size(); }
  const uint32_t* Line(size_t i) const { return buffer.data() + starts[i]; }
};

// Splits with the resolved font; width < 0: no wrapping.
void Text_SplitLines(const char* text, int32_t width, TextLines* out);
int32_t GR_Text_Width(const char* text, int32_t width, float spacing);
int32_t GR_Text_Height(const char* text, int32_t separation, int32_t width);

// ---------------------------------------------------------------------------
// Framed layout
// ---------------------------------------------------------------------------

struct TextLayoutLine {
  const uint32_t* text = nullptr;  // 0-terminated, inside the layout's buffer
  size_t start = 0;                // index of the first code point in the buffer
  float xOffset = 0.0f;            // alignment
  float y = 0.0f;                  // top of the line relative to the frame's top
  float justify = 0.0f;            // extra advance at every space
  float width = 0.0f;
  bool last = false;               // ends a paragraph
  int32_t words = 0;
};

struct TextLayout {
  std::vector<uint32_t> buffer;
  std::vector<TextLayoutLine> lines;
  float maxWidth = 0.0f;
  float totalHeight = 0.0f;
};

// Alignment word: low byte horizontal (0 none, 1 centre, 2 right, 3 justify),
// second byte vertical (0 top, 1 middle, 2 bottom). Wrap mode 1 splits words
// wider than the frame.
void Text_Layout(const char* text, TextLayout* out, int32_t frameWidth, int32_t frameHeight, int32_t alignment,
                 bool wrap, int32_t wrapMode, float charSpacing, float lineSpacing, float paragraphSpacing);
void GR_Text_MeasureWithFont(const char* text, int32_t font, float charSpacing, float lineSpacing,
                             float paragraphSpacing, float* width, float* height);
void GR_Text_MeasureWithFontExt(const char* text, int32_t font, int32_t frameWidth, bool wrap, int32_t wrapMode,
                                float charSpacing, float lineSpacing, float paragraphSpacing, float* width,
                                float* height);

// ---------------------------------------------------------------------------
// Text in a frame
// ---------------------------------------------------------------------------

struct FontEffectParams;

// Draws a text laid out in its frame, the frame's top-left at (0, 0) under the
// current world matrix, in the font, colour and alpha given; the draw font,
// colour and alpha are the same afterwards. A wrapping text that overflows
// its frame by more than two pixels is clipped to the frame with the stencil,
// and the clip's render states are put back afterwards. `effects` null: the
// font's own effect settings.
void Text_DrawInFrame(const char* text, int32_t font, uint32_t colour, float alpha, float frameWidth,
                      float frameHeight, uint32_t alignment, bool wrap, int32_t wrapMode, float charSpacing,
                      float lineSpacing, float paragraphSpacing, const FontEffectParams* effects);

// ---------------------------------------------------------------------------
// Built-ins (graphics table)
// ---------------------------------------------------------------------------

struct RValue;
class CInstance;
void F_StringWidth(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_StringHeight(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_StringWidthExt(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
void F_StringHeightExt(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
