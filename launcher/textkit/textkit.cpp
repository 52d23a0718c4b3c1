// The text kit: fonts, elements, layout and drawing.
#include "launcher/textkit/textkit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/error.h"

namespace {

// Elements kept before the least recently used one is dropped: a game draws a
// handful of distinct texts per frame, and a text that changes every frame
// must not grow the cache without end.
constexpr size_t kElementCacheLimit = 64;

// Effect timing and sizes, chosen to read well at the launcher's font size.
constexpr double kWaveSpeed = 0.006;      // radians per millisecond
// Draw also adds this amplitude, times the item's scale, to its margin around the draw band, so a
// taller wave widens that margin with it.
constexpr float kWaveAmplitude = 3.0f;    // pixels
constexpr double kWavePhase = 0.7;        // radians per item
constexpr float kShakeAmplitude = 1.0f;   // pixels
constexpr double kShakePeriodMs = 50.0;   // a new offset this often
// A full turn of the hue takes 360 / 0.1 = 3600 milliseconds, and at 12 degrees per item the
// colours repeat after 30 items.
constexpr double kRainbowSpeed = 0.1;     // degrees of hue per millisecond
constexpr double kRainbowPhase = 12.0;    // degrees per item
constexpr float kWobbleAngle = 12.0f;     // degrees either side
constexpr double kWobbleSpeed = 0.008;
constexpr float kPulseAmount = 0.15f;     // scale either side of 1
constexpr double kPulseSpeed = 0.008;
constexpr float kWheelRadius = 2.0f;
constexpr double kWheelSpeed = 0.01;
constexpr double kCycleSpeed = 0.001;     // colours per millisecond
constexpr double kCyclePhase = 0.1;       // colours per item
constexpr float kJitterAmount = 0.1f;     // scale either side of 1
constexpr double kBlinkPeriodMs = 500.0;  // on, then off, this long each
constexpr float kSlantAngle = -12.0f;

// Bits of MarkupFormat::effects. Effect number n sits at bit n - 1, so the order here must follow
// the numbers of Markup_EffectOf: wave is 1 and bit 0, slant is 10 and bit 9.
enum EffectBit : uint32_t {
  kWave = 1u << 0,
  kShake = 1u << 1,
  kRainbow = 1u << 2,
  kWobble = 1u << 3,
  kPulse = 1u << 4,
  kWheel = 1u << 5,
  kCycle = 1u << 6,
  kJitter = 1u << 7,
  kBlink = 1u << 8,
  kSlant = 1u << 9,
};

// Font names of a family's variants, handed back as they stand by the fontStyle lookup.
struct FontStyles {
  std::string bold, italic, boldItalic;
};

// Everything the kit remembers between calls, shared by the free functions and the elements.
struct KitState {
  TextKitBackend* backend = nullptr;
  std::vector<std::string> fonts;
  std::map<std::string, FontStyles> styles;
  std::map<std::string, TextKitMacro> macros;
  std::string defaultFont;
  // Goes to Markup_Parse as dropFatal, and also decides whether Parse raises the error after
  // tracing it.
  bool fatalTraced = false;
  // Rows drawn; everything when unset.
  float bandTop = -std::numeric_limits<float>::infinity();
  float bandBottom = std::numeric_limits<float>::infinity();
  // Cache of elements by text and key, with their last use for eviction.
  std::map<std::pair<std::string, std::string>, std::pair<uint64_t, std::unique_ptr<TextKitElement>>> elements;
  // Counts up by one on each TextKit_Element call. The element with the lowest stamp is the one
  // unused for longest.
  uint64_t useClock = 0;
};

// The state is built on the first call, so the kit does not depend on the order in which static
// objects start up.
KitState& State() {
  static KitState state;
  return state;
}

// Looked up by name at each use, so no font index is stored in a parse or layout. Without a
// backend the answer is -1, the same as for an unknown name.
int32_t FontIndex(const std::string& name) {
  TextKitBackend* backend = State().backend;
  return backend != nullptr ? backend->FontFind(name) : -1;
}

// Ties the parser to the kit. The functions capture nothing and read State() when called, so they
// see the fonts, styles and backend of that moment.
MarkupLookup MakeLookup() {
  MarkupLookup lookup;
  lookup.fontExists = [](const std::string& name) { return TextKit_FontExists(name); };
  lookup.fontStyle = [](const std::string& family, MarkupStyle style) -> std::string {
    // The regular style is the family itself and needs no entry in the style table.
    if (style == kStyleRegular) return family;
    const auto found = State().styles.find(family);
    if (found == State().styles.end()) return "";
    switch (style) {
      case kStyleBold:
        return found->second.bold;
      case kStyleItalic:
        return found->second.italic;
      default:
        return found->second.boldItalic;
    }
  };
  lookup.fontHasSpace = [](const std::string& name) {
    TextKitBackend* backend = State().backend;
    TextKitGlyph glyph;
    // Without a backend nothing is drawn, so there is nothing to refuse.
    return backend == nullptr || backend->Glyph(FontIndex(name), ' ', &glyph);
  };
  lookup.spriteFind = [](const std::string& name) {
    return State().backend != nullptr ? State().backend->SpriteFind(name) : -1;
  };
  lookup.soundFind = [](const std::string& name) {
    return State().backend != nullptr ? State().backend->SoundFind(name) : -1;
  };
  // With no macros registered the function stays unset. Calling an unset std::function throws, so
  // whoever uses the lookup must test it first.
  if (!State().macros.empty()) {
    lookup.macro = [](const std::string& name, const std::vector<std::string>& args) -> std::optional<std::string> {
      const auto found = State().macros.find(name);
      if (found == State().macros.end()) return std::nullopt;
      return found->second(args);
    };
  }
  return lookup;
}

uint32_t Channel(uint32_t colour, int shift) { return (colour >> shift) & 0xFF; }

// Multiplies two colours channel by channel, with 255 standing for 1. Adding 127 before the
// division rounds to nearest: 128 * 129 = 16512, plus 127 is 16639, and divided by 255 gives 65.
// White leaves the other colour unchanged.
uint32_t MultiplyColour(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) out |= ((Channel(a, shift) * Channel(b, shift) + 127) / 255) << shift;
  return out;
}

uint32_t LerpColour(uint32_t a, uint32_t b, double t) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    // The conversion to double comes before the subtraction, because unsigned channels would wrap
    // when b is darker than a. From 200 to 100 at t = 0.25 this gives 175.
    const double c = Channel(a, shift) + (static_cast<double>(Channel(b, shift)) - Channel(a, shift)) * t;
    out |= static_cast<uint32_t>(std::clamp(std::lround(c), 0L, 255L)) << shift;
  }
  return out;
}

// Hue in degrees at full saturation and value, as a colour number.
uint32_t HueColour(double hue) {
  hue = std::fmod(hue, 360.0);
  // fmod keeps the sign of its input, so a negative hue is moved up into the circle. A tiny
  // negative one can round to exactly 360, which the default case below turns into red, just as
  // hue 0 is.
  if (hue < 0) hue += 360.0;
  // x is the channel that rises or falls within a 60 degree sector. Hue 30 lies in sector 0 with x
  // = 0.5, giving red 255, green 128, blue 0, or 0x0080FF as a colour number.
  const double x = 1.0 - std::fabs(std::fmod(hue / 60.0, 2.0) - 1.0);
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(hue / 60.0)) {
    case 0: r = 1, g = x; break;
    case 1: r = x, g = 1; break;
    case 2: g = 1, b = x; break;
    case 3: g = x, b = 1; break;
    case 4: r = x, b = 1; break;
    default: r = 1, b = x; break;
  }
  const auto byte = [](double v) { return static_cast<uint32_t>(std::lround(v * 255.0)); };
  return byte(r) | (byte(g) << 8) | (byte(b) << 16);
}

// A repeatable pseudo-random value in [-1, 1] for an item and a time step.
float Noise(int32_t item, int64_t step, uint32_t salt) {
  // Depends on nothing but its arguments, so an item keeps its offset for the whole time step
  // without stored state. Different salts give one item separate values: 1 and 2 for shake, 3 for
  // jitter. The unsigned products may wrap.
  uint32_t h = static_cast<uint32_t>(item) * 2654435761u ^ static_cast<uint32_t>(step) * 40503u ^ salt;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  // The low 16 bits, 0 to 65535, divide down to 0 to 2 and then shift to -1 to 1.
  return static_cast<float>(h & 0xFFFF) / 32767.5f - 1.0f;
}

// The text goes in as an argument and not as the format, so a percent sign in a markup warning is
// printed as it is.
void Trace(const std::string& text, const char* prefix) { DebugConsole_Output("%s%s\n", prefix, text.c_str()); }

}  // namespace

// Stores the pointer and nothing more. The font names are fetched by TextKit_Start, so the backend
// has to be set before that call, and it must outlive its use here.
void TextKit_SetBackend(TextKitBackend* backend) { State().backend = backend; }
TextKitBackend* TextKit_Backend() { return State().backend; }

void TextKit_Start() {
  State().elements.clear();
  if (State().backend == nullptr) return;
  // TextKit_AddFont skips names it already has, so a second start adds no duplicates and keeps the
  // default font.
  for (const std::string& name : State().backend->FontNames()) TextKit_AddFont(name);
}

// The backend stays set, so TextKit_Start can follow directly. The use clock also runs on.
void TextKit_Reset() {
  KitState& state = State();
  state.fonts.clear();
  state.styles.clear();
  state.macros.clear();
  state.defaultFont.clear();
  state.elements.clear();
  state.fatalTraced = false;
  TextKit_ClearDrawBand();
}

void TextKit_AddFont(const std::string& name) {
  KitState& state = State();
  if (TextKit_FontExists(name)) return;
  state.fonts.push_back(name);
  if (state.defaultFont.empty()) state.defaultFont = name;
}

void TextKit_SetFontStyles(const std::string& family, const std::string& bold, const std::string& italic,
                           const std::string& boldItalic) {
  // Replaces the family's whole entry; variants from an earlier call are not merged in.
  State().styles[family] = FontStyles{bold, italic, boldItalic};
}

bool TextKit_FontExists(const std::string& name) {
  const std::vector<std::string>& fonts = State().fonts;
  return std::find(fonts.begin(), fonts.end(), name) != fonts.end();
}

const std::string& TextKit_DefaultFont() { return State().defaultFont; }

void TextKit_AddMacro(const std::string& name, TextKitMacro macro) {
  State().macros[name] = macro;
  // Parsed elements hold the old expansion, or a tag that was ignored for want of this macro, so
  // they must be made anew. This also ends the references handed out by TextKit_Element.
  State().elements.clear();
}

void TextKit_SetFatalTraced(bool on) { State().fatalTraced = on; }

// The band belongs to the kit and not to an element: it applies to each Draw until it is changed
// or cleared.
void TextKit_SetDrawBand(float top, float bottom) {
  State().bandTop = top;
  State().bandBottom = bottom;
}

void TextKit_ClearDrawBand() {
  // With infinite limits both band tests in Draw fail for finite positions, so no item is skipped.
  State().bandTop = -std::numeric_limits<float>::infinity();
  State().bandBottom = std::numeric_limits<float>::infinity();
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TextKitLayout TextKit_Layout(const MarkupResult& parse, int32_t halign, int32_t valign) {
  // Works in two passes. The first breaks the items into lines and places them from x = 0 while
  // gathering widths and heights. The second shifts each line into place, which it can do only
  // once the block's full size is known.
  TextKitBackend* backend = State().backend;
  struct Line {
    // A half-open range into layout.placed, not into parse.items: breaks and indent marks are
    // items but are not placed.
    size_t first = 0, end = 0;  // placed range
    float width = 0, height = 0;
    MarkupHAlign align = kAlignDefault;
    MarkupPin pin = kPinNone;
  };
  TextKitLayout layout;
  // Starts with one open line, so lines.back() is valid even for an empty parse.
  std::vector<Line> lines(1);
  float penX = 0;
  // Pen position where the current indented block began; lines that follow inside the block start
  // here and not at 0.
  float indentX = 0;
  bool lineHasAlign = false;

  const auto lineHeightOf = [&](const MarkupFormat& format) {
    return backend != nullptr ? backend->LineHeight(FontIndex(format.font)) * format.scale : 0.0f;
  };
  const auto endLine = [&](const MarkupFormat& format) {
    Line& line = lines.back();
    line.end = layout.placed.size();
    line.width = penX;
    // An empty line has no item to give it height, so it takes the line height of the font in
    // force at the break.
    if (line.first == line.end) line.height = lineHeightOf(format);
    // May move the vector's storage, so the reference line must not be used after this.
    lines.push_back(Line{layout.placed.size(), layout.placed.size()});
    penX = format.indent ? indentX : 0.0f;
    if (!format.indent) indentX = 0;
    lineHasAlign = false;
  };

  for (size_t i = 0; i < parse.items.size(); ++i) {
    const MarkupItem& item = parse.items[i];
    if (item.kind == kItemLineBreak) {
      endLine(item.format);
      continue;
    }
    if (item.kind == kItemIndent) {
      // Takes no room itself. After a bullet 20 pixels wide, the next lines of the block start at
      // x = 20.
      indentX = penX;
      continue;
    }
    TextKitPlaced placed;
    placed.item = static_cast<int32_t>(i);
    const float scale = item.format.scale;
    if (backend != nullptr) {
      if (item.kind == kItemGlyph) {
        TextKitGlyph glyph;
        // A glyph the font lacks keeps width 0 but is still placed, so it counts for Reveal and
        // gives the line its height.
        if (backend->Glyph(FontIndex(item.format.font), item.codepoint, &glyph)) {
          placed.width = glyph.advance * scale;
        }
        placed.height = lineHeightOf(item.format);
      } else if (item.kind == kItemSprite) {
        float w = 0, h = 0;
        int32_t frames = 0;
        if (backend->SpriteSize(item.asset, &w, &h, &frames)) {
          placed.width = w * scale;
          placed.height = h * scale;
        }
      } else if (item.kind == kItemSurface) {
        float w = 0, h = 0;
        if (backend->SurfaceSize(item.asset, &w, &h)) {
          placed.width = w * scale;
          placed.height = h * scale;
        }
      }
    }
    Line& line = lines.back();
    // The first placed item fixes alignment and pin for the whole line; a change later in the line
    // has no effect on it.
    if (!lineHasAlign) {
      line.align = item.format.halign;
      line.pin = item.format.pin;
      lineHasAlign = true;
    }
    placed.x = penX;
    penX += placed.width;
    line.height = std::max(line.height, placed.height);
    layout.placed.push_back(placed);
  }
  {
    // endLine runs only at breaks, so the last line is closed here.
    Line& last = lines.back();
    last.end = layout.placed.size();
    last.width = penX;
    if (last.first == last.end) {
      // A trailing empty line counts only when the text ended with a break.
      const bool endsWithBreak = !parse.items.empty() && parse.items.back().kind == kItemLineBreak;
      last.height = endsWithBreak ? lineHeightOf(parse.items.back().format) : 0.0f;
    }
  }

  float blockWidth = 0;
  float blockHeight = 0;
  for (const Line& line : lines) {
    blockWidth = std::max(blockWidth, line.width);
    blockHeight += line.height;
  }
  // Left edge of the whole block relative to the draw point. Only pinned lines use it.
  const float blockLeft = halign == 1 ? -blockWidth / 2 : (halign == 2 ? -blockWidth : 0.0f);
  const int32_t v = parse.valign ? *parse.valign : valign;
  float y = v == 1 ? -blockHeight / 2 : (v == 2 ? -blockHeight : 0.0f);
  for (const Line& line : lines) {
    float x0;
    if (line.pin == kPinLeft) {
      x0 = blockLeft;
    } else if (line.pin == kPinCentre) {
      x0 = blockLeft + (blockWidth - line.width) / 2;
    } else if (line.pin == kPinRight) {
      x0 = blockLeft + blockWidth - line.width;
    } else {
      // Relies on MarkupHAlign using the same numbers as halign: 0 left, 1 centre, 2 right.
      const int32_t align = line.align != kAlignDefault ? line.align : halign;
      x0 = align == 1 ? -line.width / 2 : (align == 2 ? -line.width : 0.0f);
    }
    for (size_t i = line.first; i < line.end; ++i) {
      TextKitPlaced& placed = layout.placed[i];
      placed.x += x0;
      // Items sit on the line's bottom, so a tall sprite pushes the text down with it.
      placed.y = y + line.height - placed.height;
    }
    y += line.height;
  }
  layout.width = blockWidth;
  layout.height = blockHeight;
  return layout;
}

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

void TextKitElement::StartingFormat(const std::string& font, uint32_t colour) {
  // Only stores the values; Parse compares them with those of its last run and parses again when
  // they differ.
  font_ = font;
  colour_ = colour;
}

const MarkupResult& TextKitElement::Parse() {
  // Alignment, blend and reveal are not part of this test, as they do not change the parse.
  if (parse_ && parsedFont_ == font_ && parsedColour_ == colour_) return *parse_;
  KitState& state = State();
  MarkupStart start;
  start.font = font_.empty() ? state.defaultFont : font_;
  start.colour = colour_;
  parse_ = std::make_unique<MarkupResult>(Markup_Parse(text_, start, MakeLookup(), state.fatalTraced));
  parsedFont_ = font_;
  parsedColour_ = colour_;
  // The layout holds indexes into the old parse's items, so it must go together with it.
  layout_.reset();
  // Reached only on a fresh parse, so a text drawn in many frames traces its warnings once.
  for (const std::string& warning : parse_->warnings) Trace(warning, kMarkupTracePrefix);
  if (parse_->fatal) {
    Trace(*parse_->fatal, kMarkupFatalPrefix);
    if (!state.fatalTraced) {
      // The text cannot be shown; what was parsed before the error is not drawn either.
      const std::string message = *parse_->fatal;
      // Done before the raise, so the kept parse is already empty whether or not that call comes
      // back. A later Parse with the same font and colour returns this empty result without
      // raising again.
      parse_->items.clear();
      Error_RaiseText(message.c_str());
    }
  }
  return *parse_;
}

const TextKitLayout& TextKitElement::Layout() {
  // Must come first: a new parse drops layout_, which the next test then sees.
  const MarkupResult& parse = Parse();
  if (!layout_ || laidH_ != halign_ || laidV_ != valign_) {
    layout_ = std::make_unique<TextKitLayout>(TextKit_Layout(parse, halign_, valign_));
    laidH_ = halign_;
    laidV_ = valign_;
  }
  return *layout_;
}

// The first call may parse and lay out, and so may trace warnings or raise a fatal error. Later
// calls reuse the kept layout.
float TextKitElement::Height() { return Layout().height; }
float TextKitElement::Width() { return Layout().width; }

void TextKitElement::Draw(float x, float y) {
  // Layout also makes sure parse_ is set and matches the placed indexes, which the next line
  // depends on.
  const TextKitLayout& layout = Layout();
  const MarkupResult& parse = *parse_;
  TextKitBackend* backend = State().backend;
  if (backend == nullptr) return;
  // Read once, so the items of one draw share the same moment.
  const double t = parse.animated || !parse.items.empty() ? backend->TimeMs() : 0.0;
  const float bandTop = State().bandTop, bandBottom = State().bandBottom;
  int32_t shown = 0;
  for (const TextKitPlaced& placed : layout.placed) {
    if (reveal_ >= 0 && shown >= reveal_) break;
    // Counted before the band test, so items outside the band still use up the reveal count.
    ++shown;
    const MarkupItem& item = parse.items[static_cast<size_t>(placed.item)];
    // Effects move an item by a few pixels at most; an item a whole height
    // beyond the band cannot reach it.
    const float top = y + placed.y, margin = std::fabs(placed.height) + kWaveAmplitude * std::fabs(item.format.scale) + 2.0f;
    // An item 20 high at scale 1 has a margin of 20 + 3 + 2 = 25. With bandBottom at 200 it is
    // still drawn at top 224 and skipped at 225.
    if (top + margin < bandTop || top - margin >= bandBottom) continue;
    const uint32_t fx = item.format.effects;
    // The effects change these copies only. The layout keeps the plain scale, so a pulsing glyph
    // does not push its neighbours.
    float dx = 0, dy = 0, angle = 0, scale = item.format.scale;
    uint32_t colour = item.format.colour;
    float alpha = item.format.alpha / 255.0f;
    // The index among the parse's items sets the phase, so neighbours move out of step. Wobble,
    // pulse and blink do not use it and act on the text in unison.
    const int32_t n = placed.item;
    if (fx & kWave) dy += kWaveAmplitude * scale * static_cast<float>(std::sin(t * kWaveSpeed + n * kWavePhase));
    if (fx & kShake) {
      const auto step = static_cast<int64_t>(t / kShakePeriodMs);
      dx += kShakeAmplitude * Noise(n, step, 1);
      dy += kShakeAmplitude * Noise(n, step, 2);
    }
    if (fx & kRainbow) colour = HueColour(t * kRainbowSpeed + n * kRainbowPhase);
    if (fx & kWobble) angle += kWobbleAngle * static_cast<float>(std::sin(t * kWobbleSpeed));
    if (fx & kPulse) scale *= 1.0f + kPulseAmount * static_cast<float>(std::sin(t * kPulseSpeed));
    if (fx & kWheel) {
      dx += kWheelRadius * static_cast<float>(std::cos(t * kWheelSpeed + n));
      dy += kWheelRadius * static_cast<float>(std::sin(t * kWheelSpeed + n));
    }
    if (fx & kCycle) {
      // fmod keeps the value below 4, so from is at most 3, and the last colour blends back into
      // the first. At t = 2700 and n = 5 it is 2.7 + 0.5 = 3.2, a fifth of the way from cycle[3]
      // to cycle[0]. Coming after rainbow, cycle wins when both run.
      const double at = std::fmod(t * kCycleSpeed + n * kCyclePhase, 4.0);
      const int from = static_cast<int>(at);
      colour = LerpColour(item.format.cycle[from], item.format.cycle[(from + 1) % 4], at - from);
    }
    if (fx & kJitter) scale *= 1.0f + kJitterAmount * Noise(n, static_cast<int64_t>(t / kShakePeriodMs), 3);
    // At 700 ms the count is 1 and the item is hidden; at 1000 ms it is 2 and the item shows
    // again.
    if (fx & kBlink && static_cast<int64_t>(t / kBlinkPeriodMs) % 2 == 1) alpha = 0;
    if (fx & kSlant) angle += kSlantAngle;

    // The element's blend tints the result of the effects too; its defaults, white and 1, change
    // nothing.
    const uint32_t finalColour = MultiplyColour(colour, blendColour_);
    const float finalAlpha = alpha * blendAlpha_;
    const float px = x + placed.x + dx;
    const float py = y + placed.y + dy;
    switch (item.kind) {
      case kItemGlyph: {
        const uint32_t cp = item.codepoint;
        // Missing glyphs, spaces and direction marks leave no ink.
        const bool blank = cp == ' ' || cp == 160 || cp == 8203 || cp == 8206 || cp == 8207;
        if (placed.width > 0 && !blank) {
          backend->DrawGlyph(FontIndex(item.format.font), cp, px, py, scale, scale, angle, finalColour, finalAlpha);
        }
        break;
      }
      case kItemSprite: {
        float w = 0, h = 0;
        int32_t frames = 1;
        backend->SpriteSize(item.asset, &w, &h, &frames);
        // Sprite speed counts frames per game step at 60 steps a second; the
        // frame is worked out in doubles so a huge speed cannot overflow it.
        double frame = item.frame;
        // At 1000 ms and speed 0.25 this adds 60 * 0.25 = 15 frames; a sprite of 4 frames starting
        // at 0 then shows frame 3.
        if (item.animateSprite) frame += std::floor(t * 0.06 * item.speed);
        // fmod by zero gives no number, and converting that to an integer below would be
        // undefined.
        if (frames > 0) {
          frame = std::fmod(frame, static_cast<double>(frames));
          // A negative speed or first frame counts back from the end: -1 of 4 frames becomes 3.
          if (frame < 0) frame += frames;
        }
        // Sprites and surfaces are drawn without an angle, so wobble and slant turn glyphs only.
        backend->DrawSprite(item.asset, static_cast<int32_t>(frame), px, py, scale, scale, finalColour, finalAlpha);
        break;
      }
      case kItemSurface:
        backend->DrawSurface(item.asset, px, py, scale, scale, finalColour, finalAlpha);
        break;
      default:
        break;
    }
  }
}

// The cache key lets the same text have several elements with their own settings. A cached element
// comes back with the alignment, blend and reveal of its last use, so callers set what they need
// again.
TextKitElement& TextKit_Element(const std::string& text, const std::string& cacheKey) {
  KitState& state = State();
  auto key = std::make_pair(text, cacheKey);
  const auto found = state.elements.find(key);
  if (found != state.elements.end()) {
    found->second.first = ++state.useClock;
    return *found->second.second;
  }
  // Makes room before the insert, so the cache does not grow past its limit. The erase destroys
  // the oldest element, which is why an earlier reference may end here.
  if (state.elements.size() >= kElementCacheLimit) {
    auto oldest = state.elements.begin();
    for (auto it = state.elements.begin(); it != state.elements.end(); ++it) {
      if (it->second.first < oldest->second.first) oldest = it;
    }
    state.elements.erase(oldest);
  }
  // Creates the slot with a null pointer, which is filled before the function returns.
  auto& slot = state.elements[key];
  slot.first = ++state.useClock;
  slot.second = std::make_unique<TextKitElement>(text);
  return *slot.second;
}

size_t TextKit_CachedElementCount() { return State().elements.size(); }
