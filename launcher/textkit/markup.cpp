// The text kit's markup parser.
#include "markup.h"  // beside it: the fuzz target builds this file on its own

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

// A macro may expand into text holding more macro tags; a chain deeper than
// this is cut so that a macro naming itself cannot hang the draw.
constexpr int kMacroDepthLimit = 16;
// Eight arguments still reach a macro. With nine, a registered macro name is a fatal error, while
// any other name goes on to the later lookups in Tag.
constexpr int kMacroArgumentLimit = 8;
// More non-breaking spaces than any line needs; a larger count is cut here.
constexpr int32_t kNbspLimit = 1000;

constexpr uint32_t kNbsp = 160;
constexpr uint32_t kZwsp = 8203;
constexpr uint32_t kRightToLeftMark = 8207;
constexpr uint32_t kLeftToRightMark = 8206;

struct NamedNumber {
  const char* name;
  int32_t value;
};

// Names match exactly, case included. The empty name makes [] a full reset, like [/]. Tag searches
// this table first, so an entry here hides an effect, macro, font or sprite of the same name:
// "cycle" is an effect too, but [cycle,...] has to arrive as a command to have its colours read.
constexpr NamedNumber kCommands[] = {
    {"", kCmdReset},
    {"/", kCmdReset},
    {"/font", kCmdFontReset},
    {"/f", kCmdFontReset},
    {"/colour", kCmdColourReset},
    {"/color", kCmdColourReset},
    {"/c", kCmdColourReset},
    {"/alpha", kCmdAlphaReset},
    {"/a", kCmdAlphaReset},
    {"/scale", kCmdScaleReset},
    {"/s", kCmdScaleReset},
    {"/page", kCmdPage},
    {"scale", kCmdScale},
    {"scaleStack", kCmdScaleStack},
    {"alpha", kCmdAlpha},
    {"fa_left", kCmdAlignLeft},
    {"fa_center", kCmdAlignCentre},
    {"fa_centre", kCmdAlignCentre},
    {"fa_right", kCmdAlignRight},
    {"fa_top", kCmdAlignTop},
    {"fa_middle", kCmdAlignMiddle},
    {"fa_bottom", kCmdAlignBottom},
    {"pin_left", kCmdPinLeft},
    {"pin_center", kCmdPinCentre},
    {"pin_centre", kCmdPinCentre},
    {"pin_right", kCmdPinRight},
    {"fa_justify", kCmdJustify},
    {"nbsp", kCmdNbsp},
    {"&nbsp", kCmdNbsp},
    {"nbsp;", kCmdNbsp},
    {"&nbsp;", kCmdNbsp},
    {"cycle", kCmdCycle},
    {"/cycle", kCmdCycleOff},
    {"r", kCmdRegular},
    {"/b", kCmdRegular},
    {"/i", kCmdRegular},
    {"/bi", kCmdRegular},
    {"b", kCmdBold},
    {"i", kCmdItalic},
    {"bi", kCmdBoldItalic},
    {"surface", kCmdSurface},
    {"region", kCmdRegion},
    {"/region", kCmdRegionEnd},
    {"zwsp", kCmdZwsp},
    {"typistSound", kCmdTypistSound},
    {"typistSoundPerChar", kCmdTypistSoundPerChar},
    {"r2l", kCmdR2L},
    {"l2r", kCmdL2R},
    {"indent", kCmdIndent},
    {"/indent", kCmdIndentEnd},
};

// The value n owns bit n - 1 of a format's effects: wave is bit 0, slant is bit 9 (0x200). Values
// must therefore start at 1 and stay unique, and 0 is left to mean "no effect".
constexpr NamedNumber kEffects[] = {
    {"wave", 1}, {"shake", 2}, {"rainbow", 3}, {"wobble", 4}, {"pulse", 5},
    {"wheel", 6}, {"cycle", 7}, {"jitter", 8}, {"blink", 9}, {"slant", 10},
};

// Colour numbers hold blue in the high byte and red in the low byte.
constexpr uint32_t Bgr(uint32_t rgb) {
  // Swaps the outer bytes and leaves green in place: 0xFF3800 becomes 0x0038FF.
  return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
}

struct NamedColour {
  const char* name;
  uint32_t colour;
};

constexpr NamedColour kColours[] = {
    {"c_aqua", 16776960},   {"c_black", 0},          {"c_blue", 16711680},      {"c_dkgray", 4210752},
    {"c_dkgrey", 4210752},  {"c_fuchsia", 16711935}, {"c_gray", 8421504},       {"c_green", 32768},
    {"c_grey", 8421504},    {"c_lime", 65280},       {"c_ltgray", 12632256},    {"c_ltgrey", 12632256},
    {"c_maroon", 128},      {"c_navy", 8388608},     {"c_olive", 32896},        {"c_orange", 4235519},
    {"c_purple", 8388736},  {"c_red", 255},          {"c_silver", 12632256},    {"c_teal", 8421376},
    {"c_white", 16777215},  {"c_yellow", 65535},
    // The kit's own, given as red-green-blue.
    {"c_coquelicot", Bgr(0xFF3800)}, {"c_smaragdine", Bgr(0x50C875)}, {"c_xanadu", Bgr(0x738678)},
    {"c_amaranth", Bgr(0xE52B50)},
};

constexpr const char* kTypistEvents[] = {"pause", "delay", "sync", "speed", "/speed"};

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The runtime's real() of a text: a number read in the C locale, 0 when the
// text holds none.
double ToReal(const std::string& text) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // strtod leaves end at begin when it finds no number. Trailing text is ignored, so "12px" gives
  // 12. It also accepts "nan" and "inf", which is why the converters below have to deal with both.
  return end == begin ? 0.0 : value;
}

// Numbers from tags come from outside: NaN and values beyond the target type
// are held at its ends instead of being converted out of range.
int32_t ToInt32(double value) {
  // This test must come before the clamp: NaN fails both comparisons there and would pass straight
  // through to the integer cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  return static_cast<int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}
float ToScale(double value) {
  // Far beyond any drawable size; keeps the float conversion in range.
  constexpr double kScaleLimit = 1e6;
  // A scale that is not a number falls back to the neutral 1 rather than to 0, which would make
  // the text vanish.
  if (std::isnan(value)) return 1.0f;
  return static_cast<float>(std::clamp(value, -kScaleLimit, kScaleLimit));
}
uint32_t ToColour(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<uint32_t>(std::clamp(value, 0.0, 16777215.0));
}

// Decodes one UTF-8 sequence at text[at]; a broken sequence gives U+FFFD and
// moves one byte on.
uint32_t DecodeUtf8(std::string_view text, size_t& at) {
  // char may be signed, so each byte is made unsigned before the comparisons and shifts.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // Reads without a bounds check: the caller must pass an index below text.size().
  const uint8_t lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  int extra = 0;
  uint32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    // Reached by a continuation byte with no lead before it, and by bytes from 0xF8 up.
    ++at;
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    // Covers both a sequence cut off by the end of the text and a wrong continuation byte. Only
    // the lead is skipped, so the bytes after it are decoded afresh: E2 41 gives U+FFFD and then
    // "A".
    if (at + i >= text.size() || (byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    // Each continuation byte adds six low bits. For E2 82 AC the lead leaves 2, then 2 * 64 + 2 =
    // 130, then 130 * 64 + 44 = 8364, the euro sign.
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  at += 1 + extra;
  return cp;
}

// Walks the text once, changing one running format as tags are met and copying it into each item
// it appends. Run hands tag bodies to Tag, which passes fixed commands to Command and feeds macro
// expansions back into Run. A false from any of them travels up and ends the whole parse. The
// lookup and the result are held by reference and must outlive the parser.
class Parser {
 public:
  Parser(const MarkupStart& start, const MarkupLookup& lookup, bool dropFatal, MarkupResult& out)
      : lookup_(lookup), dropFatal_(dropFatal), out_(out) {
    // Only font and colour come from the caller; the other fields of the starting format keep
    // their defaults. This copy is what the reset tags go back to.
    start_.font = start.font;
    start_.colour = start.colour;
    format_ = start_;
  }

  // False once a fatal error stops the parse.
  bool Run(std::string_view text, int depth) {
    size_t at = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '[') {
        // A doubled bracket is a literal one, and what follows is plain text: "[[b]" shows as
        // "[b]" and does not switch to bold.
        if (at + 1 < text.size() && text[at + 1] == '[') {
          Emit('[');
          at += 2;
          continue;
        }
        // The first closing bracket ends the tag, so tags cannot nest: "[a[b]" is one tag with the
        // body "a[b".
        const size_t close = text.find(']', at + 1);
        if (close == std::string_view::npos) return true;  // a tag still open at the end is dropped
        if (!Tag(text.substr(at + 1, close - at - 1), depth)) return false;
        at = close + 1;
        continue;
      }
      const uint32_t cp = DecodeUtf8(text, at);
      if (cp == '\n') {
        // Carriage returns are dropped below, so a CR LF pair makes one break and not two.
        LineBreak();
      } else if (cp != '\r') {
        Emit(cp);
      }
    }
    return true;
  }

 private:
  // Page tags raise the count, and from the second page on no items or events are stored. Tags
  // there are still carried out, so page counting, warnings and fatal errors cover the whole text.
  bool OnFirstPage() const { return out_.pageCount == 1; }

  void Emit(uint32_t cp) {
    if (!OnFirstPage()) return;
    MarkupItem item;
    item.kind = kItemGlyph;
    item.codepoint = cp;
    item.format = format_;
    out_.items.push_back(std::move(item));
  }

  void LineBreak() {
    if (!OnFirstPage()) return;
    MarkupItem item;
    item.kind = kItemLineBreak;
    item.format = format_;
    out_.items.push_back(std::move(item));
  }

  void Warn(std::string text) { out_.warnings.push_back(std::move(text)); }

  // A fatal error: true when parsing goes on (the tag dropped).
  bool Fatal(std::string text) {
    // The first message is kept. Later errors, possible when fatal tags are dropped, do not
    // replace it.
    if (!out_.fatal) out_.fatal = std::move(text);
    return dropFatal_;
  }

  static std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

  // Makes a font current; false (and the font unchanged) when it lacks a space.
  bool UseFont(const std::string& font, bool* keepGoing) {
    *keepGoing = true;
    // A lookup that is not set counts as passed here; the checks for styles and fonts treat theirs
    // in a similar way.
    if (lookup_.fontHasSpace && !lookup_.fontHasSpace(font)) {
      *keepGoing = Fatal("The space character is missing from font definition for " + Quoted(font));
      return false;
    }
    format_.font = font;
    return true;
  }

  // Switches to the style variant of the current family. A missing variant only warns and leaves
  // the font as it was, so parsing goes on; false comes only from a fatal error in UseFont. Both
  // name tables are indexed by the style value and must keep the order of MarkupStyle.
  bool Style(MarkupStyle style) {
    static constexpr const char* kNames[] = {"Regular", "Bold", "Italic", "Bold-Italic"};
    static constexpr const char* kLower[] = {"regular", "bold", "italic", "bold-italic"};
    // After [b] the current font is already the bold variant, so a following [i] has to look up
    // the italic from the remembered family, not from the bold font.
    const std::string family = family_.empty() ? format_.font : family_;
    const std::string variant = lookup_.fontStyle ? lookup_.fontStyle(family, style) : std::string();
    if (variant.empty()) {
      Warn(std::string(kNames[style]) + " style not set for font " + Quoted(family));
      return true;
    }
    if (lookup_.fontExists && !lookup_.fontExists(variant)) {
      Warn("Font " + Quoted(variant) + " not found (" + kLower[style] + " style of font " + Quoted(family) + ")");
      return true;
    }
    bool keepGoing = true;
    // The family and style change only once the variant has been accepted; a refused font leaves
    // all three as they were.
    if (UseFont(variant, &keepGoing)) {
      family_ = family;
      format_.style = style;
    }
    return keepGoing;
  }

  // Tries the meanings of a tag in a fixed order, and the first match wins. Moving a step changes
  // what a name means when, for example, a font and a sprite share it.
  bool Tag(std::string_view body, int depth) {
    std::vector<std::string> params;
    size_t from = 0;
    for (;;) {
      const size_t comma = body.find(',', from);
      // Pieces are neither trimmed nor skipped when empty: "a,,b" gives three parameters, the
      // middle one empty. Even an empty body gives one, so params[0] exists and the argument count
      // below cannot wrap.
      params.emplace_back(body.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    const std::string& name = params[0];
    const size_t argc = params.size() - 1;

    // 1. fixed command tags
    const int32_t command = Markup_CommandOf(name);
    if (command >= 0) return Command(command, params);

    // 2, 3. effects and their ends
    if (const int32_t effect = Markup_EffectOf(name); effect > 0) {
      format_.effects |= 1u << (effect - 1);
      out_.animated = true;
      return true;
    }
    // An upper-case end such as "/CYCLE" is handled here, since the command table holds just the
    // lower-case form.
    if (name.size() > 1 && name[0] == '/') {
      if (const int32_t effect = Markup_EffectOf(std::string_view(name).substr(1)); effect > 0) {
        format_.effects &= ~(1u << (effect - 1));
        return true;
      }
    }
    // 4. colour names keep the alpha
    if (const auto colour = Markup_ColourOf(name)) {
      format_.colour = *colour;
      return true;
    }
    // 5. typist events
    for (const char* event : kTypistEvents) {
      if (name == event) {
        Event(name, params);
        return true;
      }
    }
    // 6. macros
    if (lookup_.macro) {
      std::vector<std::string> args(params.begin() + 1, params.end());
      if (argc > static_cast<size_t>(kMacroArgumentLimit)) {
        // Only a registered macro name can have too many arguments.
        if (lookup_.macro(name, {})) {
          return Fatal("Macro argument count " + std::to_string(argc) + " unsupported");
        }
      } else if (auto expansion = lookup_.macro(name, args)) {
        // The tag expands to nothing at the limit, and the text after it is still parsed. The
        // outer text has depth 0, so sixteen expansions can be nested.
        if (depth >= kMacroDepthLimit) return true;
        // The expansion runs in this same parser, so a colour or font it sets stays in force after
        // the macro tag.
        return Run(*expansion, depth + 1);
      }
    }
    // 7. fonts
    if (lookup_.fontExists && lookup_.fontExists(name)) {
      bool keepGoing = true;
      if (UseFont(name, &keepGoing)) {
        // A font chosen by name starts a family of its own, so later style tags look up its
        // variants and not those of the font before it.
        family_.clear();
        format_.style = kStyleRegular;
      }
      return keepGoing;
    }
    // 8. sprites
    if (lookup_.spriteFind) {
      if (const int32_t sprite = lookup_.spriteFind(name); sprite >= 0) {
        MarkupItem item;
        item.kind = kItemSprite;
        item.asset = sprite;
        item.frame = argc >= 1 ? ToInt32(ToReal(params[1])) : 0;
        // One argument means a still frame: [name,3] holds frame 3. [name] animates from frame 0
        // at speed 1, and [name,3,0.5] animates from frame 3 at half speed.
        item.animateSprite = argc != 1;
        item.speed = argc >= 2 ? ToScale(ToReal(params[2])) : 1.0f;
        item.format = format_;
        // The sprite counts as recognised on later pages too, although nothing is stored;
        // otherwise the tag would fall through to the warning.
        if (OnFirstPage()) out_.items.push_back(std::move(item));
        return true;
      }
    }
    // 9. sounds
    if (lookup_.soundFind && lookup_.soundFind(name) >= 0) {
      Event("__sound", params);
      return true;
    }
    // 10. colour literals keep the alpha
    if (const auto colour = Markup_ColourLiteral(name)) {
      format_.colour = *colour;
      return true;
    }
    // 11. nothing
    std::string warning = "Warning! Unrecognised command tag [" + name;
    for (size_t i = 1; i < params.size(); ++i) warning += "," + params[i];
    Warn(warning + "]");
    return true;
  }

  void Event(const std::string& name, const std::vector<std::string>& params) {
    MarkupEvent event;
    // The position is the number of items stored so far, which places the event before the item of
    // that index: in "ab[pause]c" it is 2.
    event.position = static_cast<int32_t>(out_.items.size());
    event.name = name;
    event.args.assign(params.begin() + 1, params.end());
    // The sound's own name would otherwise be lost, because the event carries a fixed name. It
    // goes in front of the tag's arguments.
    if (name == "__sound") event.args.insert(event.args.begin(), params[0]);
    if (OnFirstPage()) out_.events.push_back(std::move(event));
  }

  bool VerticalAlign(int32_t value) {
    // Vertical alignment belongs to the whole text, not to the running format. Repeating the same
    // value is accepted; a different one is a fatal error, and the first stays.
    if (out_.valign && *out_.valign != value) {
      return Fatal("In-line vertical alignment cannot be set more than once");
    }
    out_.valign = value;
    return true;
  }

  bool Command(int32_t command, const std::vector<std::string>& params) {
    const size_t argc = params.size() - 1;
    switch (command) {
      case kCmdReset:
        // Resets the running format only. The vertical alignment, an open region and the animated
        // flag live in the result and are not undone.
        format_ = start_;
        family_.clear();
        return true;
      case kCmdFontReset:
        format_.font = start_.font;
        format_.style = kStyleRegular;
        family_.clear();
        return true;
      case kCmdColourReset:
        format_.colour = start_.colour;
        return true;
      case kCmdAlphaReset:
        format_.alpha = 255;
        return true;
      case kCmdScaleReset:
        format_.scale = 1.0f;
        return true;
      case kCmdPage:
        ++out_.pageCount;
        return true;
      case kCmdScale:
      case kCmdScaleStack:
        if (argc < 1) {
          Warn(command == kCmdScale ? "Not enough parameters for [scale] tag!"
                                    : "Not enough parameters for [scaleStack] tag!");
          return true;
        }
        if (command == kCmdScale) {
          format_.scale = ToScale(ToReal(params[1]));
        } else {
          // Multiplies the current scale where [scale] replaces it: [scale,2][scaleStack,1.5]
          // gives 3. The product is clamped again, so repeated tags cannot grow without bound.
          format_.scale = ToScale(static_cast<double>(format_.scale) * ToReal(params[1]));
        }
        return true;
      case kCmdAlpha: {
        const double read = argc >= 1 ? ToReal(params[1]) : 1.0;
        // The clamp to 0..1 keeps the result within a byte. 0.5 becomes floor(127.5) = 127, and a
        // tag without an argument gives 255.
        const double a = std::isnan(read) ? 0.0 : std::clamp(read, 0.0, 1.0);
        format_.alpha = static_cast<uint8_t>(std::floor(255.0 * a));
        return true;
      }
      case kCmdAlignLeft:
        format_.halign = kAlignLeft;
        // An alignment tag cancels a pin, while the pin tags leave halign alone.
        format_.pin = kPinNone;
        return true;
      case kCmdAlignCentre:
        format_.halign = kAlignCentre;
        format_.pin = kPinNone;
        return true;
      case kCmdAlignRight:
        format_.halign = kAlignRight;
        format_.pin = kPinNone;
        return true;
      case kCmdAlignTop:
        return VerticalAlign(0);
      case kCmdAlignMiddle:
        return VerticalAlign(1);
      case kCmdAlignBottom:
        return VerticalAlign(2);
      case kCmdPinLeft:
        format_.pin = kPinLeft;
        return true;
      case kCmdPinCentre:
        format_.pin = kPinCentre;
        return true;
      case kCmdPinRight:
        format_.pin = kPinRight;
        return true;
      case kCmdJustify:
        format_.justify = true;
        return true;
      case kCmdNbsp: {
        const int32_t n = argc >= 1 ? ToInt32(ToReal(params[1])) : 1;
        // Zero and negative counts emit nothing.
        for (int32_t i = 0; i < n && i < kNbspLimit; ++i) Emit(kNbsp);
        return true;
      }
      case kCmdCycle:
        for (int i = 0; i < 4; ++i) {
          // Arguments start at params[1], so colour i is read from params[i + 1] only when argc is
          // above i. Colours left out become 0.
          format_.cycle[i] = argc > static_cast<size_t>(i) ? ToColour(ToReal(params[i + 1])) : 0u;
        }
        format_.effects |= 1u << (Markup_EffectOf("cycle") - 1);
        out_.animated = true;
        return true;
      case kCmdCycleOff:
        format_.effects &= ~(1u << (Markup_EffectOf("cycle") - 1));
        return true;
      case kCmdRegular:
        return Style(kStyleRegular);
      case kCmdBold:
        return Style(kStyleBold);
      case kCmdItalic:
        return Style(kStyleItalic);
      case kCmdBoldItalic:
        return Style(kStyleBoldItalic);
      case kCmdSurface:
        // Without an argument the tag is ignored silently. The number is stored unchecked, so
        // whoever draws the item must test that the surface exists.
        if (argc >= 1 && OnFirstPage()) {
          MarkupItem item;
          item.kind = kItemSurface;
          item.asset = ToInt32(ToReal(params[1]));
          item.format = format_;
          out_.items.push_back(std::move(item));
        }
        return true;
      case kCmdRegion:
        if (argc < 1 || params[1].empty()) {
          return Fatal("[region] tags must contain a name e.g. [region,This is a region]");
        }
        // Regions do not nest: a new one first closes the one still open. An end of -1 marks a
        // region as open, and it stays -1 if the text never closes it. "ab[region,x]cd[/region]"
        // gives start 2 and end 4.
        CloseRegion();
        out_.regions.push_back({params[1], static_cast<int32_t>(out_.items.size()), -1});
        return true;
      case kCmdRegionEnd:
        CloseRegion();
        return true;
      case kCmdZwsp:
        Emit(kZwsp);
        return true;
      case kCmdTypistSound:
        // The same arguments as .sound(): sounds, overlap, lowest and highest pitch.
        if (argc != 4) return Fatal("[typistSound] tags must use the same arguments as .sound()");
        Event(params[0], params);
        return true;
      case kCmdTypistSoundPerChar:
        // The same as .sound_per_char(): sounds, lowest and highest pitch, optional exceptions.
        if (argc != 3 && argc != 4) {
          return Fatal("[typistSoundPerChar] tags must use the same arguments as .sound_per_char()");
        }
        Event(params[0], params);
        return true;
      case kCmdR2L:
        Emit(kRightToLeftMark);
        return true;
      case kCmdL2R:
        Emit(kLeftToRightMark);
        return true;
      case kCmdIndent:
        // Set before the item is built, so the indent item itself already carries the flag in its
        // format.
        format_.indent = true;
        if (OnFirstPage()) {
          MarkupItem item;
          item.kind = kItemIndent;
          item.format = format_;
          out_.items.push_back(std::move(item));
        }
        return true;
      case kCmdIndentEnd:
        format_.indent = false;
        return true;
      default:
        return true;
    }
  }

  void CloseRegion() {
    // The test on end makes a surplus [/region] harmless: it cannot move the end of a region
    // already closed.
    if (!out_.regions.empty() && out_.regions.back().end < 0) {
      out_.regions.back().end = static_cast<int32_t>(out_.items.size());
    }
  }

  const MarkupLookup& lookup_;
  bool dropFatal_;
  MarkupResult& out_;
  MarkupFormat start_;
  MarkupFormat format_;
  std::string family_;  // the family a style tag switched away from; "" when the font is its own
};

}  // namespace

// Returns -1 for an unknown name, and callers test for >= 0, so command values must not be
// negative.
int32_t Markup_CommandOf(std::string_view name) {
  for (const NamedNumber& entry : kCommands) {
    if (name == entry.name) return entry.value;
  }
  return -1;
}

// Accepts a name in the table's own lower-case form or fully in upper case; "Wave" matches
// neither. Returns 0 when nothing fits, which callers must test before shifting by the value less
// one.
int32_t Markup_EffectOf(std::string_view name) {
  // The upper-case forms, made once.
  static const std::vector<std::string> upper = [] {
    std::vector<std::string> names;
    for (const NamedNumber& entry : kEffects) names.push_back(ToUpper(entry.name));
    return names;
  }();
  for (size_t i = 0; i < std::size(kEffects); ++i) {
    if (name == kEffects[i].name || name == upper[i]) return kEffects[i].value;
  }
  return 0;
}

std::optional<uint32_t> Markup_ColourOf(std::string_view name) {
  for (const NamedColour& entry : kColours) {
    if (name == entry.name) return entry.colour;
  }
  return std::nullopt;
}

// Reads two forms. "$" or "#" takes up to six hex digits as red-green-blue and swaps them:
// "#FF8000" gives 0x0080FF. "d$" or "d#" (or a capital D) takes a decimal number that is already
// in the stored order, so "d$255" is red.
std::optional<uint32_t> Markup_ColourLiteral(std::string_view name) {
  const auto digits = [](std::string_view text, int base, uint32_t* out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      value = value * base + d;
      // Checked after each digit, so the 64-bit value cannot wrap however long the digit string
      // is.
      if (value > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
  };
  if (!name.empty() && name.size() <= 7 && (name[0] == '$' || name[0] == '#')) {
    uint32_t rgb = 0;
    if (digits(name.substr(1), 16, &rgb) && rgb <= 0xFFFFFF) return Bgr(rgb);
    return std::nullopt;
  }
  if (name.size() >= 2 && (name[0] == 'd' || name[0] == 'D') && (name[1] == '$' || name[1] == '#')) {
    uint32_t colour = 0;
    if (digits(name.substr(2), 10, &colour)) return colour;
  }
  return std::nullopt;
}

// Parses a whole text into items, events, regions and warnings. A starting font without a space is
// fatal even when dropFatal is set, and the result then holds no items.
MarkupResult Markup_Parse(std::string_view text, const MarkupStart& start, const MarkupLookup& lookup,
                          bool dropFatal) {
  MarkupResult result;
  if (lookup.fontHasSpace && !lookup.fontHasSpace(start.font)) {
    // Nothing can be laid out without the starting font's space.
    result.fatal = "The space character is missing from font definition for \"" + start.font + "\"";
    return result;
  }
  // At most one item per byte outside macros: one allocation instead of a
  // series of growing copies, up to a size that any news text stays under.
  constexpr size_t kReserveLimit = 1 << 16;
  result.items.reserve(std::min(text.size(), kReserveLimit));
  Parser parser(start, lookup, dropFatal, result);
  // The return value is not needed: a fatal message is already in the result, along with the items
  // stored before the error.
  parser.Run(text, 0);
  return result;
}
