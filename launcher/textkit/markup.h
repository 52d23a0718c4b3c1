// The text kit's markup parser: turns a text with in-line command tags in
// square brackets into a flat list of items (glyphs, in-line sprites and
// surfaces, line and page breaks), each carrying the format in force where it
// stands, plus the text-wide settings (vertical alignment, regions, typist
// events). Tag names resolve in a fixed order: command tags, effects, colour
// names, typist events, macros, fonts, sprites, sounds, colour literals; what
// matches nothing is traced and ignored.
//
// Bad markup is answered in two ways: warnings are traced to the debug output
// with the prefix "Scribble Deluxe: " and parsing goes on; fatal errors stop
// the parse and are handed back in MarkupResult::fatal for the kit to report
// (textkit.h decides whether a fatal error ends the runner or is traced and
// its tag dropped).
//
// The parser knows fonts, sprites, sounds and macros only through the lookup
// table it is given, so tests parse without an engine. No state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Command numbers of the fixed tags; gaps (5, 9) have no tag.
enum MarkupCommand : int32_t {
  kCmdReset = 0,
  kCmdFontReset = 1,
  kCmdColourReset = 2,
  kCmdAlphaReset = 3,
  kCmdScaleReset = 4,
  kCmdPage = 6,
  kCmdScale = 7,
  kCmdScaleStack = 8,
  kCmdAlpha = 10,
  kCmdAlignLeft = 11,
  kCmdAlignCentre = 12,
  kCmdAlignRight = 13,
  kCmdAlignTop = 14,
  kCmdAlignMiddle = 15,
  kCmdAlignBottom = 16,
  kCmdPinLeft = 17,
  kCmdPinCentre = 18,
  kCmdPinRight = 19,
  kCmdJustify = 20,
  kCmdNbsp = 21,
  kCmdCycle = 22,
  kCmdCycleOff = 23,
  kCmdRegular = 24,
  kCmdBold = 25,
  kCmdItalic = 26,
  kCmdBoldItalic = 27,
  kCmdSurface = 28,
  kCmdRegion = 29,
  kCmdRegionEnd = 30,
  kCmdZwsp = 31,
  kCmdTypistSound = 32,
  kCmdTypistSoundPerChar = 33,
  kCmdR2L = 34,
  kCmdL2R = 35,
  kCmdIndent = 36,
  kCmdIndentEnd = 37,
};

// The command number of a fixed tag name, or -1.
int32_t Markup_CommandOf(std::string_view name);
// The effect number (1 wave .. 10 slant) of a name, its upper-case form
// included, or 0.
int32_t Markup_EffectOf(std::string_view name);
// The colour number (blue in the high byte) of a colour name, or nothing.
std::optional<uint32_t> Markup_ColourOf(std::string_view name);
// A colour literal: "$RRGGBB"/"#RRGGBB" (at most 7 characters) or "d#n"/"D$n".
// A malformed literal is no literal.
std::optional<uint32_t> Markup_ColourLiteral(std::string_view name);

// Horizontal alignment of a line; kAlignDefault follows the element's own.
enum MarkupHAlign : int8_t { kAlignDefault = -1, kAlignLeft = 0, kAlignCentre = 1, kAlignRight = 2 };
// Pinned lines align against the whole block, not against the draw point.
enum MarkupPin : int8_t { kPinNone = 0, kPinLeft = 1, kPinCentre = 2, kPinRight = 3 };
// Styles of a font family.
enum MarkupStyle : int8_t { kStyleRegular = 0, kStyleBold = 1, kStyleItalic = 2, kStyleBoldItalic = 3 };

// The format in force at an item.
struct MarkupFormat {
  std::string font;         // the kit's font name
  uint32_t colour = 0xFFFFFF;
  uint8_t alpha = 255;
  float scale = 1.0f;
  uint32_t effects = 0;     // bit (n - 1) set: effect n running
  uint32_t cycle[4] = {0, 0, 0, 0};  // colours of the cycle effect
  MarkupStyle style = kStyleRegular;
  MarkupHAlign halign = kAlignDefault;
  MarkupPin pin = kPinNone;
  bool justify = false;
  bool indent = false;      // inside an indented block
  bool operator==(const MarkupFormat&) const = default;
};

enum MarkupItemKind : uint8_t {
  kItemGlyph,    // codepoint in the format's font
  kItemSprite,   // in-line sprite
  kItemSurface,  // in-line surface
  kItemLineBreak,
  kItemIndent,   // an indented block starts here
};

struct MarkupItem {
  MarkupItemKind kind = kItemGlyph;
  uint32_t codepoint = 0;  // glyph
  int32_t asset = -1;      // sprite or surface index
  int32_t frame = 0;       // sprite: first frame
  float speed = 1.0f;      // sprite: animation speed (0 = fixed frame)
  bool animateSprite = true;
  MarkupFormat format;
};

// A typist event ([pause], [delay,..], sound events ...): it acts only when a
// typist reveals the text; kept with the glyph count where it stands.
struct MarkupEvent {
  int32_t position = 0;  // index of the item that follows
  std::string name;
  std::vector<std::string> args;
};

struct MarkupRegion {
  std::string name;
  int32_t first = 0;  // first item index
  int32_t end = -1;   // one past the last; -1 while open to the end
};

// What the parser can ask of the world around it.
struct MarkupLookup {
  // Font names known to the kit.
  std::function<bool(const std::string&)> fontExists;
  // The style variant of a family: the variant's font name, or "" when the
  // family has none of that style.
  std::function<std::string(const std::string& family, MarkupStyle style)> fontStyle;
  // True when the font has a space character.
  std::function<bool(const std::string&)> fontHasSpace;
  // Sprite and sound assets by name: index or -1.
  std::function<int32_t(const std::string&)> spriteFind;
  std::function<int32_t(const std::string&)> soundFind;
  // A registered macro: its expansion, or nothing when no macro has that name.
  std::function<std::optional<std::string>(const std::string& name, const std::vector<std::string>& args)> macro;
};

// Starting point of a parse.
struct MarkupStart {
  std::string font;
  uint32_t colour = 0xFFFFFF;
};

struct MarkupResult {
  std::vector<MarkupItem> items;            // first page only
  int32_t pageCount = 1;
  std::optional<int32_t> valign;            // 0 top, 1 middle, 2 bottom, when a tag set it
  bool animated = false;                    // some effect was used
  std::vector<MarkupEvent> events;
  std::vector<MarkupRegion> regions;
  std::vector<std::string> warnings;        // traced texts, without prefix
  std::optional<std::string> fatal;         // the fatal error that stopped the parse
};

// The trace and fatal prefixes.
constexpr const char* kMarkupTracePrefix = "Scribble Deluxe: ";
constexpr const char* kMarkupFatalPrefix = "Scribble Deluxe 9.0.0: ";

// Parses text (UTF-8). With dropFatal, a fatal error drops its tag, is kept in
// `fatal` (the first one) and parsing goes on; without, parsing stops there.
MarkupResult Markup_Parse(std::string_view text, const MarkupStart& start, const MarkupLookup& lookup,
                          bool dropFatal);
