// A text-kit backend over the engine's own modules.
#include "launcher/textkit/builtin_backend.h"

#include <cmath>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "drawing/font.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "drawing/text_draw.h"
#include "drawing/text_layout.h"
#include "gfx/surface.h"

namespace {

// A font that exists in the table, or null.
CFontVD* LiveFont(int32_t font) { return font >= 0 && Font_Exists(font) ? Font_Get(font) : nullptr; }

std::string Utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

std::vector<std::string> TextKitBuiltinBackend::FontNames() {
  if (!fontsRead_) {
    fontsRead_ = true;
    // Data-file fonts fill the first slots; the kit knows those by name.
    for (int32_t i = 0; i < Font_Count() && Font_Exists(i); ++i) fonts_.emplace_back(Font_GetName(i));
  }
  return fonts_;
}

int32_t TextKitBuiltinBackend::FontFind(const std::string& name) {
  if (!fontsRead_) FontNames();
  for (size_t i = 0; i < fonts_.size(); ++i) {
    if (fonts_[i] == name) return static_cast<int32_t>(i);
  }
  return -1;
}

bool TextKitBuiltinBackend::Glyph(int32_t font, uint32_t codepoint, TextKitGlyph* out) {
  CFontVD* face = LiveFont(font);
  if (face == nullptr) return false;
  const auto key = std::make_pair(font, codepoint);
  auto found = glyphs_.find(key);
  if (found == glyphs_.end()) {
    // The width string_width gives the one character, read from the font itself.
    const uint32_t line[2] = {codepoint, 0};
    TextKitGlyph glyph;
    glyph.advance = glyph.width = static_cast<float>(face->MeasureLine(line, 0.0f));
    glyph.height = LineHeight(font);
    if (!(glyph.advance > 0)) glyph.advance = glyph.width = 0;
    found = glyphs_.emplace(key, glyph).first;
  }
  *out = found->second;
  // A character the font lacks measures nothing.
  return found->second.advance > 0;
}

float TextKitBuiltinBackend::LineHeight(int32_t font) {
  auto found = lineHeights_.find(font);
  if (found == lineHeights_.end()) {
    CFontVD* face = LiveFont(font);
    const double h = face != nullptr ? face->GetLineHeight() : 0;
    found = lineHeights_.emplace(font, h > 0 ? static_cast<float>(h) : 0.0f).first;
  }
  return found->second;
}

int32_t TextKitBuiltinBackend::SpriteFind(const std::string& name) {
  const int32_t index = Sprite_Find(name.c_str());
  return index >= 0 && Sprite_Exists(index) ? index : -1;
}

int32_t TextKitBuiltinBackend::SoundFind(const std::string&) {
  // Sound tags act only when a typist reveals the text, which the launcher never does.
  return -1;
}

bool TextKitBuiltinBackend::SpriteSize(int32_t sprite, float* width, float* height, int32_t* frames) {
  if (!Sprite_Exists(sprite)) return false;
  const CSprite* s = Sprite_Get(sprite);
  if (s == nullptr) return false;
  *width = static_cast<float>(s->m_width);
  *height = static_cast<float>(s->m_height);
  *frames = s->m_numFrames;
  return true;
}

bool TextKitBuiltinBackend::SurfaceSize(int32_t surface, float* width, float* height) {
  if (!GR_Surface_Exists(surface)) return false;
  *width = static_cast<float>(GR_Surface_GetWidth(surface));
  *height = static_cast<float>(GR_Surface_GetHeight(surface));
  return true;
}

void TextKitBuiltinBackend::DrawGlyph(int32_t font, uint32_t codepoint, float x, float y, float xscale,
                                      float yscale, float angle, uint32_t colour, float alpha) {
  CFontVD* face = LiveFont(font);
  if (face == nullptr) return;
  if (!face->IsSDF()) {
    // A glyph cell placed by its top-left corner: one line of one character,
    // scaled by the font's own scale as the text draws scale it.
    const uint32_t line[2] = {codepoint, 0};
    face->DrawLineTransformedColour(x, y, line, xscale * face->m_scaleX, yscale * face->m_scaleY, angle, colour,
                                    colour, colour, colour, alpha);
    return;
  }
  // Distance-field fonts need their shader passes: the text draw sets them up,
  // with left and top alignment for the one character; the caller's font and
  // alignment are put back after.
  const int32_t font0 = GR_Text_GetFont(), halign = GR_Text_GetHAlign(), valign = GR_Text_GetVAlign();
  GR_Text_SetFont(font);
  GR_Text_SetHAlign(0);
  GR_Text_SetVAlign(0);
  GR_Text_DrawTransformedColour(x, y, Utf8(codepoint).c_str(), -1, -1, xscale, yscale, angle, colour, colour, colour,
                                colour, alpha);
  GR_Text_SetVAlign(valign);
  GR_Text_SetHAlign(halign);
  GR_Text_SetFont(font0);
}

void TextKitBuiltinBackend::DrawSprite(int32_t sprite, int32_t frame, float x, float y, float xscale, float yscale,
                                       uint32_t colour, float alpha) {
  if (!Sprite_Exists(sprite)) return;
  CSprite* s = Sprite_Get(sprite);
  if (s == nullptr || s->m_numFrames <= 0) return;
  // The kit places the frame's top-left corner; the sprite draws from its origin.
  s->Draw(static_cast<float>(frame), x + s->m_xorigin * xscale, y + s->m_yorigin * yscale, xscale, yscale, 0.0f,
          colour, alpha);
}

void TextKitBuiltinBackend::DrawSurface(int32_t surface, float x, float y, float xscale, float yscale,
                                        uint32_t colour, float alpha) {
  // A surface that is a draw target now (the one this text is drawn into among
  // them) cannot be read while it is written.
  if (!GR_Surface_Exists(surface) || GR_Surface_InUse(surface)) return;
  GR_Surface_DrawExt(surface, x, y, xscale, yscale, 0.0f, colour, alpha);
}

double TextKitBuiltinBackend::TimeMs() {
  if (clockSlot_ == -2) clockSlot_ = Variable_BuiltIn_Find("current_time");
  if (clockSlot_ < 0 || g_BuiltinVariables[clockSlot_].getter == nullptr) return 0.0;
  RValue now{};
  now.kind = kValueUndefined;
  if (!g_BuiltinVariables[clockSlot_].getter(nullptr, kArrayWholeValue, &now)) return 0.0;
  const double ms = RValue_ToReal(&now);
  RValue_Free(&now);
  return std::isfinite(ms) ? ms : 0.0;
}

void TextKitBuiltinBackend::Forget() {
  fonts_.clear();
  fontsRead_ = false;
  glyphs_.clear();
  lineHeights_.clear();
  clockSlot_ = -2;
}

TextKitBuiltinBackend& TextKit_BuiltinBackend() {
  static TextKitBuiltinBackend backend;
  return backend;
}
