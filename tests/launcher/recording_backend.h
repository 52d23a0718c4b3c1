// A text-kit backend for tests: three fonts with fixed metrics, one sprite,
// one sound, and a list of every draw call it was asked for, one line each.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/textkit/textkit.h"

// Answers the kit's questions from fixed tables and turns each glyph, sprite or surface draw into
// a line of text, so a test can work out the expected output by hand. A name lookup gives an
// index, and the metric and draw methods take that same index back. The clock stands still until a
// test sets timeMs. Nothing here empties calls, so a test clears it before a draw it wants to look
// at alone.
class RecordingTextBackend : public TextKitBackend {
 public:
  // fnt_main: 8 pixels a glyph, lines of 16. fnt_big: 12 and 24.
  // fnt_bold: fnt_main's bold face. fnt_nospace: no space character.
  static constexpr float kMainAdvance = 8, kMainLine = 16, kBigAdvance = 12, kBigLine = 24;

  std::vector<std::string> FontNames() override { return {"fnt_main", "fnt_big", "fnt_bold", "fnt_nospace"}; }
  int32_t FontFind(const std::string& name) override {
    // A font's handle is its place in FontNames. Glyph and LineHeight test for 1 and 3 by number,
    // so reordering the names changes which font gets which metrics.
    const std::vector<std::string> names = FontNames();
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<int32_t>(i);
    }
    return -1;
  }
  bool Glyph(int32_t font, uint32_t cp, TextKitGlyph* out) override {
    if (font < 0 || font > 3) return false;
    if (font == 3 && cp == ' ') return false;
    if (cp == 8203 || cp == 8206 || cp == 8207) return false;  // marks: no glyph
    // Fonts 2 and 3 share fnt_main's metrics; only fnt_big differs.
    out->advance = font == 1 ? kBigAdvance : kMainAdvance;
    out->width = out->advance;
    out->height = LineHeight(font);
    return true;
  }
  float LineHeight(int32_t font) override { return font == 1 ? kBigLine : kMainLine; }
  int32_t SpriteFind(const std::string& name) override { return name == "spr_icon" ? 0 : -1; }
  int32_t SoundFind(const std::string& name) override { return name == "snd_click" ? 0 : -1; }
  bool SpriteSize(int32_t sprite, float* w, float* h, int32_t* frames) override {
    if (sprite != 0) return false;
    *w = 20;
    *h = 20;
    *frames = 4;
    return true;
  }
  bool SurfaceSize(int32_t, float*, float*) override { return false; }
  void DrawGlyph(int32_t font, uint32_t cp, float x, float y, float xs, float ys, float angle, uint32_t colour,
                 float alpha) override {
    char line[160];
    // %g drops trailing zeros, so 88.0f is written as 88. Tests compare whole lines, so any change
    // to this format breaks their expected texts.
    std::snprintf(line, sizeof line, "glyph %d '%s' %g,%g scale %g,%g angle %g colour %u alpha %g", font,
                  Utf8(cp).c_str(), x, y, xs, ys, angle, colour, alpha);
    calls.emplace_back(line);
  }
  void DrawSprite(int32_t sprite, int32_t frame, float x, float y, float xs, float ys, uint32_t colour,
                  float alpha) override {
    char line[160];
    std::snprintf(line, sizeof line, "sprite %d frame %d %g,%g scale %g,%g colour %u alpha %g", sprite, frame, x, y, xs,
                  ys, colour, alpha);
    calls.emplace_back(line);
  }
  // Only the handle and position are recorded; scale, colour and alpha are left unnamed and don't
  // show in the line.
  void DrawSurface(int32_t surface, float x, float y, float, float, uint32_t, float) override {
    char line[80];
    std::snprintf(line, sizeof line, "surface %d %g,%g", surface, x, y);
    calls.emplace_back(line);
  }
  double TimeMs() override { return timeMs; }

  // Encodes one code point in one to three bytes: 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
  static std::string Utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  }

  std::vector<std::string> calls;
  double timeMs = 0;
};
