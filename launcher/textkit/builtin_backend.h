// A text-kit backend over the engine's own built-ins, found by name when first
// used: glyph metrics from string_width and string_height with the font set,
// glyphs drawn one by one with draw_text_transformed_colour, sprites with
// draw_sprite_ext, surfaces with draw_surface_ext, the clock from current_time.
// A built-in the runner lacks is skipped (its metric reads as none), so the
// kit works with whatever the engine has; a native backend over the font
// module may replace this one for speed.
//
// Glyph metrics are cached per font and character; TextKitBuiltinBackend_Forget
// drops the cache (a restart loads other fonts). Main thread only.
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
};

// The backend the program installs (one per process).
TextKitBuiltinBackend& TextKit_BuiltinBackend();
