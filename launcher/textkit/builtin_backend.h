// A text-kit backend over the engine's own modules, called directly: fonts
// from the font table (metrics measured by the font itself), glyphs drawn as
// one-glyph lines of the font, in-line sprites from the sprite table and drawn
// by the sprite, surfaces from the surface table, and the clock from the
// built-in variable current_time. Nothing is looked up by name while drawing.
//
// Every in-line sprite and surface is checked before it is drawn: a missing
// one, or a surface that is being drawn into, is skipped, so that a text from
// outside can name any index without ending the run.
//
// Glyph metrics are cached per font and character; Forget drops the cache (a
// restart loads other fonts). Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "launcher/textkit/textkit.h"

class TextKitBuiltinBackend : public TextKitBackend {
 public:
  std::vector<std::string> FontNames() override;
  int32_t FontFind(const std::string& name) override;
  bool Glyph(int32_t font, uint32_t codepoint, TextKitGlyph* out) override;
  float LineHeight(int32_t font) override;
  int32_t SpriteFind(const std::string& name) override;
  int32_t SoundFind(const std::string& name) override;
  bool SpriteSize(int32_t sprite, float* width, float* height, int32_t* frames) override;
  bool SurfaceSize(int32_t surface, float* width, float* height) override;
  void DrawGlyph(int32_t font, uint32_t codepoint, float x, float y, float xscale, float yscale, float angle,
                 uint32_t colour, float alpha) override;
  void DrawSprite(int32_t sprite, int32_t frame, float x, float y, float xscale, float yscale, uint32_t colour,
                  float alpha) override;
  void DrawSurface(int32_t surface, float x, float y, float xscale, float yscale, uint32_t colour,
                   float alpha) override;
  double TimeMs() override;

  // Forgets the fonts and metrics read so far.
  void Forget();

 private:
  std::vector<std::string> fonts_;
  bool fontsRead_ = false;
  std::map<std::pair<int32_t, uint32_t>, TextKitGlyph> glyphs_;
  std::map<int32_t, float> lineHeights_;
  int32_t clockSlot_ = -2;  // built-in variable slot of current_time; -2 until looked up
};

// The backend the program installs (one per process).
TextKitBuiltinBackend& TextKit_BuiltinBackend();
