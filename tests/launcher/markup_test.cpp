/*
 * Feeds short markup strings to the parser and checks the items, formats, warnings, events,
 * regions and fatal errors that come back. Parse supplies a fixed start format and the made-up
 * assets of TestLookup, and Describe flattens a result into one string, so that a whole parse can
 * be compared with a single expected text. What that string leaves out, such as alignment, pages
 * and events, is checked on the result's own fields. Each parse is independent, so the tests share
 * no state.
 */
#include "launcher/textkit/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_backend.h"

namespace {

// Stands in for the game's assets. The names are chosen to reach each outcome: fonts that exist,
// one that lacks a space, one sprite, one sound and one macro. An index of -1 means not found.
MarkupLookup TestLookup() {
  MarkupLookup lookup;
  lookup.fontExists = [](const std::string& name) {
    return name == "fnt_main" || name == "fnt_big" || name == "fnt_bold" || name == "fnt_nospace";
  };
  // The three kinds of answer lead to different results: a usable font, a name that fontExists
  // then rejects (fnt_gone), and an empty string for a style that was never set. The last two keep
  // the current font and give different warnings.
  lookup.fontStyle = [](const std::string& family, MarkupStyle style) -> std::string {
    if (style == kStyleRegular) return family;
    if (family == "fnt_main" && style == kStyleBold) return "fnt_bold";
    if (family == "fnt_main" && style == kStyleItalic) return "fnt_gone";
    return "";
  };
  lookup.fontHasSpace = [](const std::string& name) { return name != "fnt_nospace"; };
  lookup.spriteFind = [](const std::string& name) { return name == "spr_icon" ? 0 : -1; };
  lookup.soundFind = [](const std::string& name) { return name == "snd_click" ? 0 : -1; };
  // The expansion contains a tag itself, so the expected red text proves that a macro's output is
  // parsed again and not shown as plain characters.
  lookup.macro = [](const std::string& name, const std::vector<std::string>& args) -> std::optional<std::string> {
    if (name != "greet") return std::nullopt;
    return "[c_red]hi " + (args.empty() ? std::string("you") : args[0]);
  };
  return lookup;
}

// Items as text: glyphs as themselves, "|" a line break, "<sprite n f>" a
// sprite, and "{font colour alpha scale effects}" before an item whose format
// differs from the one before it (the first compared with the start).
std::string Describe(const MarkupResult& result) {
  std::string out;
  MarkupFormat last;
  // Only the font is set, so the other fields keep the MarkupFormat defaults. These have to match
  // the format Parse starts with, or plain text would get a prefix in front of its first glyph.
  last.font = "fnt_main";
  for (const MarkupItem& item : result.items) {
    // Alignment and pin are not compared, so a change in them leaves no trace in the text. That is
    // why the row with fa_center and pin_right expects a bare "ab".
    const MarkupFormat& f = item.format;
    if (f.font != last.font || f.colour != last.colour || f.alpha != last.alpha || f.scale != last.scale ||
        f.effects != last.effects) {
      char text[96];
      std::snprintf(text, sizeof text, "{%s %u %u %g %u}", f.font.c_str(), f.colour, f.alpha, f.scale, f.effects);
      out += text;
      last = f;
    }
    switch (item.kind) {
      case kItemGlyph:
        out += RecordingTextBackend::Utf8(item.codepoint);
        break;
      case kItemLineBreak:
        out += "|";
        break;
      case kItemSprite:
        out += "<sprite " + std::to_string(item.asset) + " " + std::to_string(item.frame) +
               (item.animateSprite ? " anim>" : ">");
        break;
      // An item kind not listed above shows up as "?" and fails the comparison instead of
      // vanishing.
      default:
        out += "?";
    }
  }
  return out;
}

// With dropFatal false a fatal error ends the parse and keeps the items before it; with true the
// offending tag is dropped and the parse goes on.
MarkupResult Parse(const std::string& text, bool dropFatal = false) {
  return Markup_Parse(text, MarkupStart{"fnt_main", 16777215}, TestLookup(), dropFatal);
}

struct Case {
  const char* markup;
  const char* items;
  const char* warning;  // the one expected warning, or null for none
};

TEST(MarkupParser, TagTable) {
  // Hex colours are written red first but stored with red in the low byte, so #FF0000 gives 255;
  // decimal ones are taken as they stand. Alpha becomes 0 to 255 with the fraction cut off, 0.5
  // giving 127, and 7 is clamped to 255. Scale multiplies under scaleStack, 2 x 1.5 = 3. Effects
  // are bits: wave 1 and shake 2 make 3, and closing wave leaves 2.
  const Case cases[] = {
      {"plain #text", "plain #text", nullptr},
      {"[[c_red]", "[c_red]", nullptr},
      {"a]b", "a]b", nullptr},
      {"[c_red]ab[/c]c", "{fnt_main 255 255 1 0}ab{fnt_main 16777215 255 1 0}c", nullptr},
      {"[c_red][scale,2]a[]b", "{fnt_main 255 255 2 0}a{fnt_main 16777215 255 1 0}b", nullptr},
      {"[c_red][alpha,0.5]a[/]b", "{fnt_main 255 127 1 0}a{fnt_main 16777215 255 1 0}b", nullptr},
      {"[#FF0000]a", "{fnt_main 255 255 1 0}a", nullptr},
      {"[$00FF00]a", "{fnt_main 65280 255 1 0}a", nullptr},
      {"[d#255]a", "{fnt_main 255 255 1 0}a", nullptr},
      {"[D$16711680]a", "{fnt_main 16711680 255 1 0}a", nullptr},
      {"[#GG0000]a", "a", "Warning! Unrecognised command tag [#GG0000]"},
      {"[#FF00000]a", "a", "Warning! Unrecognised command tag [#FF00000]"},
      {"[c_coquelicot]a", "{fnt_main 14591 255 1 0}a", nullptr},
      {"[c_amaranth]a", "{fnt_main 5254117 255 1 0}a", nullptr},
      {"[alpha,0.5][c_blue]a", "{fnt_main 16711680 127 1 0}a", nullptr},
      {"[alpha,7]a[/a]b", "ab", nullptr},
      {"[scale]a", "a", "Not enough parameters for [scale] tag!"},
      {"[scaleStack]a", "a", "Not enough parameters for [scaleStack] tag!"},
      {"[scale,2][scaleStack,1.5]a[/s]b", "{fnt_main 16777215 255 3 0}a{fnt_main 16777215 255 1 0}b", nullptr},
      {"[foo,1,2]a", "a", "Warning! Unrecognised command tag [foo,1,2]"},
      {"[Wave]a", "a", "Warning! Unrecognised command tag [Wave]"},
      {"[wave]a[/wave]b", "{fnt_main 16777215 255 1 1}a{fnt_main 16777215 255 1 0}b", nullptr},
      {"[WAVE][shake]a[/WAVE]b", "{fnt_main 16777215 255 1 3}a{fnt_main 16777215 255 1 2}b", nullptr},
      {"[cycle,255,65280]a[/cycle]b", "{fnt_main 16777215 255 1 64}a{fnt_main 16777215 255 1 0}b", nullptr},
      {"[fnt_big]a[/f]b", "{fnt_big 16777215 255 1 0}a{fnt_main 16777215 255 1 0}b", nullptr},
      {"[b]a[/b]b", "{fnt_bold 16777215 255 1 0}a{fnt_main 16777215 255 1 0}b", nullptr},
      {"[fnt_big][b]a", "{fnt_big 16777215 255 1 0}a", "Bold style not set for font \"fnt_big\""},
      {"[bi]a", "a", "Bold-Italic style not set for font \"fnt_main\""},
      {"[i]a", "a", "Font \"fnt_gone\" not found (italic style of font \"fnt_main\")"},
      {"[spr_icon]", "<sprite 0 0 anim>", nullptr},
      {"[spr_icon,2]", "<sprite 0 2>", nullptr},
      {"[spr_icon,1,0.5]", "<sprite 0 1 anim>", nullptr},
      {"[snd_click]a", "a", nullptr},
      {"[pause,100]a", "a", nullptr},
      {"[nbsp,3]", "\u00a0\u00a0\u00a0", nullptr},
      {"[&nbsp;][zwsp][r2l][l2r]", "\u00a0\u200b\u200f\u200e", nullptr},
      {"a\nb\r\n", "a|b|", nullptr},
      {"ab[c_red", "ab", nullptr},
      {"a[/page]b", "a", nullptr},
      {"[greet]!", "{fnt_main 255 255 1 0}hi you!", nullptr},
      {"[greet,Ann] x", "{fnt_main 255 255 1 0}hi Ann x", nullptr},
      {"[fa_center]a[fa_justify][pin_right]b", "ab", nullptr},
  };
  for (const Case& c : cases) {
    const MarkupResult result = Parse(c.markup);
    EXPECT_EQ(Describe(result), c.items) << c.markup;
    // The streamed text is evaluated only when the check fails, so the empty optional is not
    // dereferenced on a pass. The same holds for warnings.front() below.
    EXPECT_FALSE(result.fatal) << c.markup << ": " << *result.fatal;
    if (c.warning != nullptr) {
      EXPECT_EQ(result.warnings, std::vector<std::string>{c.warning}) << c.markup;
    } else {
      EXPECT_TRUE(result.warnings.empty()) << c.markup << ": " << result.warnings.front();
    }
  }
}

TEST(MarkupParser, SideEffectsOfTags) {
  // Two breaks make three pages. The items are those of the first page, as the "a[/page]b" row of
  // the table shows.
  const MarkupResult paged = Parse("a[/page]b[/page]c");
  EXPECT_EQ(paged.pageCount, 3);
  EXPECT_FALSE(Parse("a").animated);
  EXPECT_TRUE(Parse("[rainbow]a").animated);

  const MarkupResult events = Parse("ab[pause][delay,500]c[snd_click]");
  // Asserted, not just expected, because the lines below index the list and must not run on a
  // shorter one.
  ASSERT_EQ(events.events.size(), 3u);
  EXPECT_EQ(events.events[0].name, "pause");
  EXPECT_EQ(events.events[0].position, 2);
  EXPECT_EQ(events.events[1].args, std::vector<std::string>{"500"});
  // A position is the number of items before the tag. The sound comes after "abc", so its 3 equals
  // the item count and points just past the last item.
  EXPECT_EQ(events.events[2].position, 3);

  const MarkupResult regions = Parse("a[region,first]bc[/region]d");
  ASSERT_EQ(regions.regions.size(), 1u);
  EXPECT_EQ(regions.regions[0].name, "first");
  EXPECT_EQ(regions.regions[0].first, 1);
  // The end is exclusive: a is item 0, the region holds b and c as items 1 and 2, and it ends at
  // 3.
  EXPECT_EQ(regions.regions[0].end, 3);

  // Repeating the same vertical alignment is allowed; a second, different one is the fatal clash
  // tested below.
  EXPECT_EQ(Parse("[fa_bottom]a[fa_bottom]").valign, 2);
  EXPECT_EQ(Parse("[fa_right]a").items[0].format.halign, kAlignRight);
  EXPECT_EQ(Parse("[pin_centre]a").items[0].format.pin, kPinCentre);
}

TEST(MarkupParser, FatalErrorsStopTheParseWithTheirTexts) {
  // Nine arguments are one macro call too large: the count excludes the name, and the message
  // repeats it.
  const std::string nine = "[greet,1,2,3,4,5,6,7,8,9]";
  // The alignment clash comes at its second tag.
  const MarkupResult clash = Parse("a[fa_top]b[fa_bottom]c");
  ASSERT_TRUE(clash.fatal);
  EXPECT_EQ(*clash.fatal, "In-line vertical alignment cannot be set more than once");
  EXPECT_EQ(Describe(clash), "ab");
  EXPECT_EQ(Describe(Parse("a[fa_top]b[fa_bottom]c", true)), "abc");

  const std::pair<std::string, std::string> cases[] = {
      {"a[region]c", "[region] tags must contain a name e.g. [region,This is a region]"},
      {"a[typistSound,x]c", "[typistSound] tags must use the same arguments as .sound()"},
      {"a[typistSoundPerChar]c", "[typistSoundPerChar] tags must use the same arguments as .sound_per_char()"},
      {"a" + nine + "c", "Macro argument count 9 unsupported"},
      {"a[fnt_nospace]c", "The space character is missing from font definition for \"fnt_nospace\""},
  };
  // Each markup is parsed twice, once stopping and once dropping the bad tag. Stopping leaves "a"
  // and dropping leaves "ac", while the same message is reported both times.
  for (const auto& [markup, message] : cases) {
    const MarkupResult stopped = Parse(markup);
    // Must be an assertion, since the next line dereferences the optional.
    ASSERT_TRUE(stopped.fatal) << markup;
    EXPECT_EQ(*stopped.fatal, message);
    EXPECT_EQ(Describe(stopped), "a") << markup;

    // Dropping the tag instead: the rest of the text stays, in the format before the tag.
    const MarkupResult dropped = Parse(markup, true);
    ASSERT_TRUE(dropped.fatal) << markup;
    EXPECT_EQ(*dropped.fatal, message);
    // Having no prefix before "c" also shows that fnt_nospace was not applied when its tag was
    // dropped.
    EXPECT_EQ(Describe(dropped), "ac") << markup;
  }
  // Typist sounds with the right arguments are fine.
  EXPECT_FALSE(Parse("[typistSound,s,0,1,1][typistSoundPerChar,s,1,1]").fatal);
  // A starting font without a space cannot lay anything out.
  const MarkupResult start = Markup_Parse("abc", MarkupStart{"fnt_nospace", 0}, TestLookup(), true);
  // Fatal even though dropFatal is true: there is no tag to drop and no earlier format to fall
  // back on, so the result has no items at all.
  ASSERT_TRUE(start.fatal);
  EXPECT_TRUE(start.items.empty());
}

TEST(MarkupParser, DamagedTextIsReadSafely) {
  // Broken UTF-8 becomes replacement characters; nothing reads past the end.
  const MarkupResult broken = Parse(std::string("a\xE2\x82") + "[" + std::string("\xF0", 1));
  // E2 opens a three-byte sequence of which two bytes are present, and F0 opens a four-byte one at
  // the very end of the text, behind a tag that never closes.
  EXPECT_EQ(Describe(broken), "a\uFFFD\uFFFD");
  // A macro that expands into itself ends after a bounded depth.
  MarkupLookup lookup = TestLookup();
  lookup.macro = [](const std::string& name, const std::vector<std::string>&) -> std::optional<std::string> {
    if (name != "loop") return std::nullopt;
    return std::string("x[loop]");
  };
  const MarkupResult looped = Markup_Parse("[loop]", MarkupStart{"fnt_main", 0}, lookup, false);
  // Each expansion adds one x before it calls the macro again, so 16 items mean sixteen levels
  // were expanded before the parser gave up.
  EXPECT_EQ(looped.items.size(), 16u);
  // A huge nbsp count is capped.
  EXPECT_LE(Parse("[nbsp,1e9]").items.size(), 1000u);
}

TEST(MarkupParser, ColourLiterals) {
  // Red moves to the low byte, giving 255, while blue in $0000ff moves to the high one: 255 x
  // 65536 = 16711680. Lower-case digits are accepted too.
  EXPECT_EQ(Markup_ColourLiteral("#FF0000"), 255u);
  EXPECT_EQ(Markup_ColourLiteral("$0000ff"), 16711680u);
  EXPECT_EQ(Markup_ColourLiteral("#"), std::nullopt);
  EXPECT_EQ(Markup_ColourLiteral("d#"), std::nullopt);
  // The number is larger than 32 bits can hold and has to be refused, not wrapped round to some
  // other colour.
  EXPECT_EQ(Markup_ColourLiteral("d#99999999999"), std::nullopt);
  EXPECT_EQ(Markup_ColourLiteral("x#1"), std::nullopt);
  EXPECT_EQ(Markup_CommandOf("fa_centre"), kCmdAlignCentre);
  EXPECT_EQ(Markup_CommandOf("nope"), -1);
  EXPECT_EQ(Markup_EffectOf("SLANT"), 10);
}

}  // namespace
