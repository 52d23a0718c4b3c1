// A text-kit backend over the engine's own built-ins.
#include "launcher/textkit/builtin_backend.h"

#include "core/call.h"
#include "core/function_table.h"
#include "launcher/compiled_support.h"

namespace {

// Fonts are numbered from 0; a game holds far fewer than this.
constexpr int32_t kFontScanLimit = 256;

// Calls a built-in by name; undefined when the runner has none of that name.
Val Call(const char* name, std::initializer_list<Val> args) {
  int32_t id = -1;
  if (!Function_Find(name, &id) || id < 0 || id >= kFunctionIdScriptBase) return Val();
  const CompiledPatchRef ref{name, id};
  return Compiled_Call(ref, nullptr, nullptr, args);
}

bool Truthy(const Val& v) { return !v.IsUndefined() && v.Real() > 0.5; }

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

// Runs `measure` with the draw font switched to `font`, then puts it back.
template <typename F>
auto WithFont(int32_t font, F measure) {
  const Val previous = Call("draw_get_font", {});
  Call("draw_set_font", {Val(font)});
  auto result = measure();
  Call("draw_set_font", {previous});
  return result;
}

}  // namespace

std::vector<std::string> TextKitBuiltinBackend::FontNames() {
  if (!fontsRead_) {
    fontsRead_ = true;
    for (int32_t i = 0; i < kFontScanLimit; ++i) {
      if (!Truthy(Call("font_exists", {Val(i)}))) break;
      fonts_.push_back(Call("font_get_name", {Val(i)}).Text());
    }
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
  if (font < 0) return false;
  const auto key = std::make_pair(font, codepoint);
  auto found = glyphs_.find(key);
  if (found == glyphs_.end()) {
    const std::string text = Utf8(codepoint);
    TextKitGlyph glyph;
    glyph.advance = glyph.width = static_cast<float>(WithFont(font, [&] { return Call("string_width", {Val(text)}); }).Real());
    glyph.height = LineHeight(font);
    if (!(glyph.advance > 0)) glyph.advance = glyph.width = 0;
    found = glyphs_.emplace(key, glyph).first;
  }
  *out = found->second;
  // A character the font lacks measures nothing; a space always has width.
  return found->second.advance > 0;
}

float TextKitBuiltinBackend::LineHeight(int32_t font) {
  auto found = lineHeights_.find(font);
  if (found == lineHeights_.end()) {
    const double h = WithFont(font, [] { return Call("string_height", {Val("M")}); }).Real();
    found = lineHeights_.emplace(font, h > 0 ? static_cast<float>(h) : 0.0f).first;
  }
  return found->second;
}

int32_t TextKitBuiltinBackend::SpriteFind(const std::string& name) {
  const Val index = Call("asset_get_index", {Val(name)});
  if (index.IsUndefined() || !(index.Real() >= 0)) return -1;
  // The name may belong to another kind of asset.
  if (Call("sprite_get_name", {index}).Text() != name) return -1;
  return static_cast<int32_t>(index.Real());
}

int32_t TextKitBuiltinBackend::SoundFind(const std::string&) {
  // Sound tags act only when a typist reveals the text, which the launcher never does.
  return -1;
}

bool TextKitBuiltinBackend::SpriteSize(int32_t sprite, float* width, float* height, int32_t* frames) {
  if (!Truthy(Call("sprite_exists", {Val(sprite)}))) return false;
  *width = static_cast<float>(Call("sprite_get_width", {Val(sprite)}).Real());
  *height = static_cast<float>(Call("sprite_get_height", {Val(sprite)}).Real());
  *frames = static_cast<int32_t>(Call("sprite_get_number", {Val(sprite)}).Real());
  return true;
}

bool TextKitBuiltinBackend::SurfaceSize(int32_t surface, float* width, float* height) {
  if (!Truthy(Call("surface_exists", {Val(surface)}))) return false;
  *width = static_cast<float>(Call("surface_get_width", {Val(surface)}).Real());
  *height = static_cast<float>(Call("surface_get_height", {Val(surface)}).Real());
  return true;
}

void TextKitBuiltinBackend::DrawGlyph(int32_t font, uint32_t codepoint, float x, float y, float xscale,
                                      float yscale, float angle, uint32_t colour, float alpha) {
  // Glyph cells are placed by their top-left corner: left and top alignment
  // for the one character, the caller's alignment and font put back after.
  const Val font0 = Call("draw_get_font", {});
  const Val halign = Call("draw_get_halign", {});
  const Val valign = Call("draw_get_valign", {});
  Call("draw_set_font", {Val(font)});
  Call("draw_set_halign", {Val(0)});
  Call("draw_set_valign", {Val(0)});
  const Val c(static_cast<double>(colour));
  Call("draw_text_transformed_colour",
       {Val(x), Val(y), Val(Utf8(codepoint)), Val(xscale), Val(yscale), Val(angle), c, c, c, c, Val(alpha)});
  Call("draw_set_valign", {valign});
  Call("draw_set_halign", {halign});
  Call("draw_set_font", {font0});
}

void TextKitBuiltinBackend::DrawSprite(int32_t sprite, int32_t frame, float x, float y, float xscale, float yscale,
                                       uint32_t colour, float alpha) {
  // The kit places the frame's top-left corner; the sprite draws from its origin.
  const double ox = Call("sprite_get_xoffset", {Val(sprite)}).Real();
  const double oy = Call("sprite_get_yoffset", {Val(sprite)}).Real();
  const double dx = ox == ox ? ox * xscale : 0, dy = oy == oy ? oy * yscale : 0;
  Call("draw_sprite_ext", {Val(sprite), Val(frame), Val(x + dx), Val(y + dy), Val(xscale), Val(yscale), Val(0),
                           Val(static_cast<double>(colour)), Val(alpha)});
}

void TextKitBuiltinBackend::DrawSurface(int32_t surface, float x, float y, float xscale, float yscale,
                                        uint32_t colour, float alpha) {
  Call("draw_surface_ext", {Val(surface), Val(x), Val(y), Val(xscale), Val(yscale), Val(0),
                            Val(static_cast<double>(colour)), Val(alpha)});
}

double TextKitBuiltinBackend::TimeMs() {
  const Val now = Call("current_time", {});
  return now.IsUndefined() ? 0.0 : now.Real();
}

void TextKitBuiltinBackend::Forget() {
  fonts_.clear();
  fontsRead_ = false;
  glyphs_.clear();
  lineHeights_.clear();
}

TextKitBuiltinBackend& TextKit_BuiltinBackend() {
  static TextKitBuiltinBackend backend;
  return backend;
}
