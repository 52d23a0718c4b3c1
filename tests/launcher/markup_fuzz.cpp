// Fuzzes the text kit's markup parser and its layout: any text, any tags,
// with fonts, styles, sprites, a macro and both fatal modes. The parser reads
// news that comes from outside, so nothing it is given may crash it, hang it
// or make it read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The fuzz targets link only the engine; the parser stands alone.
#include "../../launcher/textkit/markup.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool dropFatal = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  MarkupLookup lookup;
  lookup.fontExists = [](const std::string& name) { return name == "fnt_main" || name == "fnt_big"; };
  lookup.fontStyle = [](const std::string& family, MarkupStyle style) -> std::string {
    return style == kStyleBold && family == "fnt_main" ? "fnt_big" : (style == kStyleRegular ? family : "");
  };
  lookup.fontHasSpace = [](const std::string& name) { return name != "fnt_big"; };
  lookup.spriteFind = [](const std::string& name) { return name == "spr" ? 0 : -1; };
  lookup.soundFind = [](const std::string& name) { return name == "snd" ? 0 : -1; };
  lookup.macro = [](const std::string& name, const std::vector<std::string>& args) -> std::optional<std::string> {
    if (name != "m") return std::nullopt;
    return "[m," + std::to_string(args.size()) + "]x";
  };
  const MarkupResult result = Markup_Parse(text, MarkupStart{"fnt_main", 0xFFFFFF}, lookup, dropFatal);
  // Every event and region points inside the item list.
  for (const MarkupEvent& event : result.events) {
    if (event.position < 0 || static_cast<size_t>(event.position) > result.items.size()) __builtin_trap();
  }
  for (const MarkupRegion& region : result.regions) {
    if (region.first < 0 || static_cast<size_t>(region.first) > result.items.size()) __builtin_trap();
  }
  return 0;
}
